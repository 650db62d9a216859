#include "py/document_input.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "py/bind/gil.hpp"
#include "py/bind/guard.hpp"
#include "py/bind/objects.hpp"
#include "py/functions/freed_memory.hpp"
#include "py/line_numbers.hpp"
#include "text/document.hpp"

namespace qdl::py {
namespace {

PyObject* str_of(std::string_view s) { return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace"); }

// The two keys of every row dict, made once per call: a key given as a C
// string would be a new str, hashed again, for every row.
struct RowKeys {
  Ref line = interned_str("line");
  Ref values = interned_str("values");
};
// Short cells repeat down a column (hole ids, codes, depths, empty cells):
// one str per distinct recent value instead of one per cell. A direct-mapped
// table of the last value per hash slot; entries view the document's text,
// which outlives the cache.
class StrCache {
 public:
  StrCache() : slots_(kSlots) {}
  ~StrCache() {
    for (Slot& s : slots_) Py_XDECREF(s.str);
  }
  StrCache(const StrCache&) = delete;
  StrCache& operator=(const StrCache&) = delete;

  // A new reference, or nullptr with the exception set.
  PyObject* get(std::string_view v) {
    if (v.size() > kMaxLength) return str_of(v);
    std::uint32_t h = 2166136261u ^ std::uint32_t(v.size());
    for (char c : v) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    Slot& slot = slots_[h & (kSlots - 1)];
    if (slot.str && slot.size == v.size() && std::memcmp(slot.data, v.data(), v.size()) == 0)
      return Py_NewRef(slot.str);
    PyObject* str = str_of(v);
    if (!str) return nullptr;
    Py_XDECREF(slot.str);
    slot = Slot{v.data(), std::uint32_t(v.size()), Py_NewRef(str)};
    return str;
  }

 private:
  static constexpr std::size_t kSlots = 4096;
  static constexpr std::size_t kMaxLength = 24;
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size = 0;
    PyObject* str = nullptr;
  };
  std::vector<Slot> slots_;
};

PyObject* row_cells(const text::ParsedGroup& group, const text::DataRow& row, StrCache& cache) {
  Ref values = new_list(row.cell_count);
  const std::string& text = *group.text;
  for (std::uint32_t i = 0; i < row.cell_count; ++i) {
    PyObject* s = cache.get(text::span_text(text, group.cells[row.first_cell + i]));
    if (!s) fault_from_python("cell");
    PyList_SetItem(values.get(), Py_ssize_t(i), s);
  }
  return values.release();
}

PyObject* rows_list(const text::ParsedGroup& group, const RowKeys& keys, StrCache& cache, LongBuild& build) {
  Ref list = filled_list(group.rows.size());
  for (std::size_t r = 0; r < group.rows.size(); ++r) {
    Ref row = new_dict();
    Ref line = new_uint(group.rows[r].line);
    Ref values = Ref::steal(row_cells(group, group.rows[r], cache));
    if (!set_item(row.get(), keys.line.get(), line.get()) || !set_item(row.get(), keys.values.get(), values.get()))
      return nullptr;
    list_set(list.get(), r, std::move(row));
    build.step();
  }
  return list.release();
}

PyObject* group_dict(const text::ParsedGroup& group, MetadataRows rows, const GroupEntries& entries,
                     const RowKeys& keys, StrCache* cache, LineNumberLists* made, LongBuild& build) {
  Ref dict = new_dict();
  if (!entries.lines(dict.get(), group) || !set_item(dict.get(), "headings", str_list(group.headings)) ||
      !set_item(dict.get(), "units", str_list(group.units)) || !set_item(dict.get(), "types", str_list(group.types)))
    return nullptr;
  if (rows == MetadataRows::Cells) {
    Ref list = Ref::steal(rows_list(group, keys, *cache, build));
    if (!list || !set_item(dict.get(), "rows", std::move(list))) return nullptr;
  } else if (!entries.line_numbers(dict.get(), group, made)) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

std::size_t document_bytes(const load::DocumentArgs& args) {
  std::size_t bytes = 0;
  if (args.text) bytes = args.text->view().size();
  if (args.data) bytes = std::max(bytes, args.data->view().size());
  struct stat file;
  if (args.path && ::stat(args.path->c_str(), &file) == 0) bytes = std::max(bytes, std::size_t(file.st_size));
  return bytes;
}

std::optional<text::ParsedFile> parse_for_call(const load::Plan& plan, load::DocumentArgs& args,
                                               LockWhileLoading lock, PyObject** result) {
  auto parsed = [&]() -> Expected<text::ParsedFile, CallFailure> {
    auto load_and_parse = [&]() -> Expected<text::ParsedFile, CallFailure> {
      QDL_TRY(loaded, load::load_document(plan, args));
      return load::parse_loaded_document(std::move(loaded.document));
    };
    if (lock == LockWhileLoading::Release) return engine_phase(load_and_parse);
    // A file is read without the lock whatever the call's rule: a FIFO or a
    // slow disk must not stop every other thread.
    auto load = [&] { return load::load_document(plan, args); };
    QDL_TRY(loaded, load::first_present(plan, args) == load::Input::Path ? engine_phase(load) : load());
    return load::parse_loaded_document(std::move(loaded.document));
  }();
  if (!parsed) {
    *result = failure_dict(parsed.error());
    return std::nullopt;
  }
  return std::move(parsed).value();
}

GroupEntries::GroupEntries()
    : group_line_(interned_str("group_line")),
      heading_line_(interned_str("heading_line")),
      unit_line_(interned_str("unit_line")),
      type_line_(interned_str("type_line")),
      line_numbers_(interned_str("line_numbers")) {}

bool GroupEntries::lines(PyObject* dict, const text::ParsedGroup& group) const {
  return set_item(dict, group_line_.get(), new_uint(group.group_line).get()) &&
         set_item(dict, heading_line_.get(), optional_uint(group.heading_line).get()) &&
         set_item(dict, unit_line_.get(), optional_uint(group.unit_line).get()) &&
         set_item(dict, type_line_.get(), optional_uint(group.type_line).get());
}

bool GroupEntries::line_numbers(PyObject* dict, const text::ParsedGroup& group, LineNumberLists* made) const {
  if (made && made->complete()) {
    Ref list = made->take(group);
    return list && set_item(dict, line_numbers_.get(), list.get());
  }
  // Line numbers fit a C long, whose conversion has the interpreter's fast
  // path for one-digit values (the unsigned one has none).
  static_assert(sizeof(long) > sizeof(std::uint32_t), "line numbers must fit a C long");
  Ref list = new_list(group.rows.size());
  for (std::size_t r = 0; r < group.rows.size(); ++r) {
    PyObject* n = PyLong_FromLong(long(group.rows[r].line));
    if (!n) fault_from_python("line number");
    PyList_SetItem(list.get(), Py_ssize_t(r), n);
  }
  return set_item(dict, line_numbers_.get(), list.get());
}

FoundGroups find_groups(const text::ParsedFile& file) {
  // Letting go of the lock would cost more than the search among a few groups.
  constexpr std::size_t kManyGroups = 64;
  std::optional<GilReleased> nogil;
  if (file.groups.size() > kManyGroups) nogil.emplace();
  return {text::groups_in_order(file), text::read_tran_ags(file)};
}

Ref parse_result_head(PyObject* order, const std::optional<std::string>& tran_ags) {
  Ref result = new_dict();
  if (!order || !set_item(result.get(), "ok", new_bool(true)) ||
      !set_item(result.get(), "group_order", Ref::borrow(order)) ||
      !set_item(result.get(), "tran_ags", tran_ags ? new_str(*tran_ags) : new_none()))
    return Ref();
  return result;
}

PyObject* parsed_metadata_dict(const text::ParsedFile& file, MetadataRows rows, LineNumberLists* made) {
  const auto [in_order, tran_ags] = find_groups(file);
  RowKeys keys;
  GroupEntries entries;
  std::optional<StrCache> cache;  // its table is 96 kB: made only for the cells
  if (rows == MetadataRows::Cells) cache.emplace();
  LongBuild build;
  Ref order = str_list(file.group_order, build);
  Ref result = parse_result_head(order.get(), tran_ags);
  if (!result) return nullptr;
  Ref groups = new_dict();
  const bool whole = for_each_group(file, in_order, order.get(), [&](const text::ParsedGroup& group, PyObject* code) {
    Ref value = Ref::steal(group_dict(group, rows, entries, keys, cache ? &*cache : nullptr, made, build));
    if (!value || !set_item(groups.get(), code, value.get())) return false;
    build.step();
    return true;
  });
  if (!whole || !set_item(result.get(), "groups", std::move(groups))) return nullptr;
  return result.release();
}

}  // namespace qdl::py
