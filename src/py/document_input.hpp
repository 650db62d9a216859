// The document arguments of the functions that take an AGS4 document, as the
// loader takes them (load/load.hpp): how the binding's argument kinds fill
// them, the parameter rows the parse functions share, the parse functions'
// load under their lock rule, and the per-group metadata those functions return.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "load/load.hpp"
#include "py/bind/params.hpp"
#include "py/bind/ref.hpp"
#include "py/failures.hpp"
#include "text/model.hpp"

namespace qdl::py {

class LineNumberLists;

// A str or bytes argument as the loader's bytes: viewed where the object is
// viewed, held where it is copied.
template <>
struct Store<StrView, load::InputBytes> {
  static void into(StrView&& from, load::InputBytes& to) { to = load::InputBytes::viewed(from.value); }
};
template <>
struct Store<ExactBytes, load::InputBytes> {
  static void into(ExactBytes&& from, load::InputBytes& to) { to = load::InputBytes::viewed(from.value); }
};
template <>
struct Store<std::string, load::InputBytes> {
  static void into(std::string&& from, load::InputBytes& to) { to = load::InputBytes::held(std::move(from)); }
};
template <>
struct Store<Bytes, load::InputBytes> {
  static void into(Bytes&& from, load::InputBytes& to) { to = load::InputBytes::held(std::move(from.value)); }
};
template <>
struct Store<std::vector<Bytes>, std::vector<load::InputBytes>> {
  static void into(std::vector<Bytes>&& from, std::vector<load::InputBytes>& to) {
    to.clear();
    to.reserve(from.size());
    for (Bytes& bytes : from) to.push_back(load::InputBytes::held(std::move(bytes.value)));
  }
};
template <>
struct Store<BytesView, load::InputBytes> {
  static void into(BytesView&& from, load::InputBytes& to) {
    to = from.copied ? load::InputBytes::held(std::move(*from.copied)) : load::InputBytes::viewed(from.borrowed);
  }
};

// The four document parameters of parse_primitives, parse_arrow and
// parse_compat_arrow, first in their tables (`Args` derives from
// load::DocumentArgs): a str or bytes document is copied, and the copy parsed in place.
template <class Args>
constexpr Param document_param_path = ParamsOf<Args>::template param<&Args::path, As<Path>>("path");
template <class Args>
constexpr Param document_param_text = ParamsOf<Args>::template param<&Args::text, As<std::string>>("text");
template <class Args>
constexpr Param document_param_data = ParamsOf<Args>::template param<&Args::data, As<Bytes>>("data");
template <class Args>
constexpr Param document_param_encoding = ParamsOf<Args>::template param<&Args::encoding>("encoding");

// The bytes of the largest document argument given (a path's file as its
// size is now; 0 when it cannot be told): what decides where the call's
// engine work runs (functions/freed_memory.hpp).
[[nodiscard]] std::size_t document_bytes(const load::DocumentArgs& args);

// Whether the interpreter lock is let go while the document is decoded and
// parsed. A file is always read without it.
enum class LockWhileLoading : std::uint8_t { Keep, Release };

// Loads the document of a parse function by its plan and parses it. None
// when the call ends here: `*result` is then the failure dict.
[[nodiscard]] std::optional<text::ParsedFile> parse_for_call(const load::Plan& plan, load::DocumentArgs& args,
                                                             LockWhileLoading lock, PyObject** result);

// ---- per-group metadata ------------------------------------------------------

// Builds the per-group entries of the results: each caller puts them in the
// order its result promises. Key objects are interned once per result.
class GroupEntries {
 public:
  GroupEntries();
  // "group_line", "heading_line", "unit_line", "type_line".
  [[nodiscard]] bool lines(PyObject* dict, const text::ParsedGroup& group) const;
  // "line_numbers": one int per DATA row; the list `made` holds for the
  // group, when given and complete.
  [[nodiscard]] bool line_numbers(PyObject* dict, const text::ParsedGroup& group,
                                  LineNumberLists* made = nullptr) const;

 private:
  Ref group_line_, heading_line_, unit_line_, type_line_, line_numbers_;
};

// A document's groups in its group order (text::groups_in_order) and its
// TRAN_AGS, found without the lock in a document of many groups.
struct FoundGroups {
  std::vector<const text::ParsedGroup*> in_order;
  std::optional<std::string> tran_ags;
};
FoundGroups find_groups(const text::ParsedFile& file);

// A parse function's result dict with its first entries, in the result's key
// order: "ok" True, "group_order" (`order`, the list made from
// file.group_order) and "tran_ags"; empty with an exception set.
Ref parse_result_head(PyObject* order, const std::optional<std::string>& tran_ags);

// Calls `visit(group, code)` for the groups of `in_order` (text::groups_in_order
// of `file`), `code` being the str of the group's code taken from `order`,
// the result's "group_order" list made from file.group_order: the "groups"
// dict takes those strs as its keys, one str per code. Stops at the first
// visit that returns false, and returns false then (with an exception set).
template <class Visit>
bool for_each_group(const text::ParsedFile& file, const std::vector<const text::ParsedGroup*>& in_order,
                    PyObject* order, Visit&& visit) {
  std::size_t k = 0;
  for (const text::ParsedGroup* group : in_order) {
    while (file.group_order[k] != group->code) ++k;  // a code without a group has no visit
    // A reference of our own, checked: at a LongBuild's breaks another thread
    // can reach the list through the collector and change it.
    const Ref code = Ref::borrow(PyList_GetItem(order, Py_ssize_t(k++)));
    if (!code || !visit(*group, code.get())) return false;
  }
  return true;
}

enum class MetadataRows : std::uint8_t {
  Cells,        // "rows": [{"line", "values"}] (parse_primitives)
  LineNumbers,  // "line_numbers": [int] (parse_arrow)
};

// {"ok": True, "group_order", "tran_ags", "groups": {code: {...}}}; a new
// reference or nullptr with an exception set. With LineNumbers, the lists
// `made` holds, when given and complete.
PyObject* parsed_metadata_dict(const text::ParsedFile& file, MetadataRows rows, LineNumberLists* made = nullptr);

}  // namespace qdl::py
