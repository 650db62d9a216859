#include "py/document_input.hpp"

#include <cstring>
#include <vector>

#include "py/bind/gil.hpp"
#include "py/bind/ref.hpp"
#include "py/validator_failures.hpp"
#include "text/document.hpp"
#include "text/parser.hpp"
#include "validate/validate.hpp"

namespace qdl::py {
namespace {

PyObject* str_of(std::string_view s) { return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace"); }

// Inserts and releases `value`; false with the exception set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = str_of(items[i]);
    if (!s) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(i), s);
  }
  return list.release();
}

PyObject* optional_line(const std::optional<std::uint32_t>& line) {
  if (!line) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*line);
}

// The two keys of every row dict, made once per call: a key given as a C
// string would be a new str, hashed again, for every row.
struct RowKeys {
  Ref line = Ref::steal(PyUnicode_InternFromString("line"));
  Ref values = Ref::steal(PyUnicode_InternFromString("values"));
  bool ok() const { return line && values; }
};

class StrCache;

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
  Ref values = Ref::steal(PyList_New(Py_ssize_t(row.cell_count)));
  if (!values) return nullptr;
  const std::string& text = *group.text;
  for (std::uint32_t i = 0; i < row.cell_count; ++i) {
    PyObject* s = cache.get(text::span_text(text, group.cells[row.first_cell + i]));
    if (!s) return nullptr;
    PyList_SetItem(values.get(), Py_ssize_t(i), s);
  }
  return values.release();
}

PyObject* rows_list(const text::ParsedGroup& group, const RowKeys& keys, StrCache& cache) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(group.rows.size())));
  if (!list) return nullptr;
  for (size_t r = 0; r < group.rows.size(); ++r) {
    Ref row = Ref::steal(PyDict_New());
    if (!row) return nullptr;
    Ref line = Ref::steal(PyLong_FromUnsignedLong(group.rows[r].line));
    Ref values = Ref::steal(row_cells(group, group.rows[r], cache));
    if (!line || !values || PyDict_SetItem(row.get(), keys.line.get(), line.get()) < 0 ||
        PyDict_SetItem(row.get(), keys.values.get(), values.get()) < 0)
      return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(r), row.release());
  }
  return list.release();
}

// Pauses the cyclic collector while the result is built: the result holds
// only new, acyclic containers, and collections triggered by each new list
// and dict would walk the growing result again and again.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

// One int per row. Line numbers fit a C long, whose conversion has the
// interpreter's fast path for one-digit values (the unsigned one has none).
PyObject* line_numbers(const text::ParsedGroup& group) {
  static_assert(sizeof(long) > sizeof(std::uint32_t), "line numbers must fit a C long");
  Ref list = Ref::steal(PyList_New(Py_ssize_t(group.rows.size())));
  if (!list) return nullptr;
  for (size_t r = 0; r < group.rows.size(); ++r) {
    PyObject* n = PyLong_FromLong(long(group.rows[r].line));
    if (!n) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(r), n);
  }
  return list.release();
}

PyObject* group_dict(const text::ParsedGroup& group, MetadataRows rows, const RowKeys& keys, StrCache& cache) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "group_line", PyLong_FromUnsignedLong(group.group_line)) ||
      !set_item(dict.get(), "heading_line", optional_line(group.heading_line)) ||
      !set_item(dict.get(), "unit_line", optional_line(group.unit_line)) ||
      !set_item(dict.get(), "type_line", optional_line(group.type_line)) ||
      !set_item(dict.get(), "headings", str_list(group.headings)) ||
      !set_item(dict.get(), "units", str_list(group.units)) ||
      !set_item(dict.get(), "types", str_list(group.types)))
    return nullptr;
  bool ok = rows == MetadataRows::Cells ? set_item(dict.get(), "rows", rows_list(group, keys, cache))
                                        : set_item(dict.get(), "line_numbers", line_numbers(group));
  return ok ? dict.release() : nullptr;
}

}  // namespace

bool read_document_args(const BoundArgs& a, DocumentRequest& out, const char* order) {
  std::optional<std::string> path, text, label;
  std::optional<std::string> data;
  // Conversion follows the signature order; a wrong type raises before any work.
  std::string_view names(order);
  for (size_t start = 0; start < names.size();) {
    size_t comma = names.find(',', start);
    std::string_view name = names.substr(start, comma == std::string_view::npos ? names.npos : comma - start);
    bool ok = name == "path" ? a.opt_text("path", path) : name == "text" ? a.opt_text("text", text)
                                                                          : a.opt_bytes("data", data);
    if (!ok) return false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!a.opt_text("encoding", label)) return false;
  // A path is never truncated at a NUL byte: it is refused like any bad path argument.
  if (path && path->find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "file name contained an unexpected NUL byte");
    add_argument_note("path");
    return false;
  }

  out.encoding = text::resolve_encoding(label ? std::optional<std::string_view>(*label) : std::nullopt);
  if (!out.encoding) {
    out.failure = unknown_encoding_failure(label ? &*label : nullptr);
    return true;
  }
  // The first present document in `order` wins.
  for (size_t start = 0; start < names.size();) {
    size_t comma = names.find(',', start);
    std::string_view name = names.substr(start, comma == std::string_view::npos ? names.npos : comma - start);
    if (name == "path" && path) {
      out.source = DocumentRequest::Source::Path;
      out.path = std::move(*path);
      return true;
    }
    if (name == "text" && text) {
      out.source = DocumentRequest::Source::Text;
      out.bytes = std::move(*text);
      return true;
    }
    if (name == "data" && data) {
      out.source = DocumentRequest::Source::Data;
      out.bytes = std::move(*data);
      return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out.failure = bad_args_failure("one of path, text, or data is required");
  return true;
}

Expected<text::ParsedFile, validate::ValidatorError> load_document(DocumentRequest& request) {
  text::ParseOptions options;
  options.lossy = true;
  // The Python parse paths read groups only: no per-record index.
  options.keep_records = false;
  if (request.source == DocumentRequest::Source::Path) {
    options.encoding = request.encoding;
    return validate::parse_path(request.path, options);
  }
  // A str argument is UTF-8 whatever the encoding label says.
  options.encoding = request.source == DocumentRequest::Source::Text ? &text::utf8_encoding() : request.encoding;
  // The argument's copy becomes the parsed text: no second copy of the document.
  auto parsed = text::parse_owned_document(std::move(request.bytes), options);
  if (!parsed) return unexpected(validate::validator_error_from_parse(parsed.error()));
  return std::move(parsed).value();
}

PyObject* validator_failure_dict(const validate::ValidatorError& error) { return failure_dict(host_failure(error)); }

std::optional<text::ParsedFile> load_document_for_call(DocumentRequest& request, LockWhileLoading lock,
                                                      PyObject** result) {
  if (request.failure) {
    *result = failure_dict(*request.failure);
    return std::nullopt;
  }
  std::optional<GilReleased> nogil;  // read, decode and parse without the interpreter lock when asked
  if (lock == LockWhileLoading::Release) nogil.emplace();
  Expected<text::ParsedFile, validate::ValidatorError> parsed = load_document(request);
  nogil.reset();
  if (!parsed) {
    *result = validator_failure_dict(parsed.error());
    return std::nullopt;
  }
  return std::move(parsed).value();
}

PyObject* parsed_metadata_dict(const text::ParsedFile& file, MetadataRows rows) {
  RowKeys keys;
  if (!keys.ok()) return nullptr;
  StrCache cache;
  CollectorPause pause;
  Ref result = Ref::steal(PyDict_New());
  if (!result || PyDict_SetItemString(result.get(), "ok", Py_True) < 0) return nullptr;
  if (!set_item(result.get(), "group_order", str_list(file.group_order))) return nullptr;
  std::optional<std::string> tran_ags = text::read_tran_ags(file);
  PyObject* tran = tran_ags ? str_of(*tran_ags) : Py_NewRef(Py_None);
  if (!set_item(result.get(), "tran_ags", tran)) return nullptr;
  Ref groups = Ref::steal(PyDict_New());
  if (!groups) return nullptr;
  for (const std::string& code : file.group_order) {
    const text::ParsedGroup* group = file.group(code);
    if (!group) continue;
    Ref key = Ref::steal(str_of(code));
    Ref value = Ref::steal(group_dict(*group, rows, keys, cache));
    if (!key || !value || PyDict_SetItem(groups.get(), key.get(), value.get()) < 0) return nullptr;
  }
  if (PyDict_SetItemString(result.get(), "groups", groups.get()) < 0) return nullptr;
  return result.release();
}

}  // namespace qdl::py
