// The document arguments shared by the functions that take an AGS4 document:
// `path`, `text` and `data` (the first present wins) with an `encoding` label;
// loading the document; and the per-group metadata those functions return.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "py/bind/params.hpp"
#include "py/bind/ref.hpp"
#include "py/failures.hpp"
#include "text/encoding.hpp"
#include "text/model.hpp"
#include "text/parser.hpp"
#include "validate/errors.hpp"

namespace qdl::py {

// The four document parameters, first in the tables of parse_primitives,
// parse_arrow and parse_compat_arrow (a derived struct adds the rest).
struct DocumentArgs {
  std::optional<Path> path;
  std::optional<std::string> text;
  std::optional<Bytes> data;
  std::optional<std::string> encoding;
};

template <class Args>
constexpr Param document_param_path = param<&Args::path, Args>("path");
template <class Args>
constexpr Param document_param_text = param<&Args::text, Args>("text");
template <class Args>
constexpr Param document_param_data = param<&Args::data, Args>("data");
template <class Args>
constexpr Param document_param_encoding = param<&Args::encoding, Args>("encoding");

struct DocumentRequest {
  enum class Source : std::uint8_t { Path, Text, Data };
  Source source = Source::Data;
  std::string path;   // Source::Path
  std::string bytes;  // Source::Text (its UTF-8) or Source::Data
  const text::Encoding* encoding = nullptr;
  // Set when the call fails before any reading: an unknown encoding label
  // (checked first) or no document at all.
  std::optional<CallFailure> failure;
};

// Takes the converted arguments over (their strings move into the request).
DocumentRequest document_request(DocumentArgs& args);

// Whether the interpreter lock is let go while the document is decoded and
// parsed. A file is always read without it.
enum class LockWhileLoading : std::uint8_t { Keep, Release };

// Decodes a document's bytes with `encoding`, undecodable input replaced, and
// parses them without the per-record index (the Python paths read groups
// only); the bytes become the parsed text, so the document is not copied. A
// parse failure is the validation side's failure ("not_ags4",
// "unsupported_edition"). Touches no Python object: runs without the lock.
[[nodiscard]] Expected<text::ParsedFile, CallFailure> parse_document_bytes(std::string&& bytes,
                                                                          const text::Encoding& encoding,
                                                                          const text::InputFacts* known = nullptr);

// Loads the document of a request: reads it, decodes it with undecodable input
// replaced, and parses it without the per-record index (the Python parse paths
// read groups only). None when the call ends here: `*result` is then the
// failure dict of the request's own failure or of the load.
[[nodiscard]] std::optional<text::ParsedFile> load_document_for_call(DocumentRequest& request, LockWhileLoading lock,
                                                                     PyObject** result);

// ---- per-group metadata ------------------------------------------------------

// Builds the per-group entries of the results: each caller puts them in the
// order its result promises. Key objects are interned once per result.
class GroupEntries {
 public:
  GroupEntries();
  // "group_line", "heading_line", "unit_line", "type_line".
  [[nodiscard]] bool lines(PyObject* dict, const text::ParsedGroup& group) const;
  // "line_numbers": one int per DATA row.
  [[nodiscard]] bool line_numbers(PyObject* dict, const text::ParsedGroup& group) const;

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
// reference or nullptr with an exception set.
PyObject* parsed_metadata_dict(const text::ParsedFile& file, MetadataRows rows);

}  // namespace qdl::py
