// parse_primitives, read_groups_raw, render_read_csv and render_read_json:
// the functions that hand a document's cells to Python as strings, and the
// two renderings of one group. Each holds the interpreter lock throughout.
#include <optional>
#include <vector>

#include "py/bind/ref.hpp"
#include "py/document_input.hpp"
#include "py/functions/functions.hpp"
#include "text/raw_groups.hpp"
#include "text/render.hpp"

namespace qdl::py {
namespace {

// ---- parse_primitives ----------------------------------------------------------

constexpr Param kParsePrimitivesParams[] = {
    {"path", "None"}, {"text", "None"}, {"data", "None"}, {"encoding", "None"}};

// Returns either the parsed document as a dict or whatever the loader left in early. early starts
// out null, so a load that sets nothing there makes the call return null, which Python takes as a
// raised exception.
PyObject* parse_primitives_body(PyObject*, const BoundArgs& a) {
  DocumentRequest request;
  if (!read_document_args(a, request)) return nullptr;
  PyObject* early = nullptr;
  std::optional<text::ParsedFile> file = load_document_for_call(request, LockWhileLoading::Keep, &early);
  if (!file) return early;
  // MetadataRows::Cells selects the form in which the DATA rows come back as strings.
  return parsed_metadata_dict(*file, MetadataRows::Cells);
}

// ---- read_groups_raw -------------------------------------------------------------

constexpr Param kReadGroupsRawParams[] = {
    {"path", ""}, {"recover_duplicate_headings", "False"}, {"truncate_excess_fields", "False"}};

// The explicit length lets a view that does not end in NUL, or that holds one, convert whole.
// Bytes that are not valid UTF-8 give an empty Ref with the exception set, so callers test the
// result.
Ref new_str(std::string_view s) { return Ref::steal(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()))); }

// Builds {"headings": [...], "rows": [[...], ...]} for one group. An empty Ref means a Python
// exception is pending, and the caller must pass that on.
Ref raw_group_dict(const text::RawGroup& g) {
  Ref d = Ref::steal(PyDict_New());
  Ref headings = Ref::steal(PyList_New(Py_ssize_t(g.headings.size())));
  Ref rows = Ref::steal(PyList_New(Py_ssize_t(g.parsed.rows.size())));
  if (!d || !headings || !rows) return Ref();
  for (std::size_t i = 0; i < g.headings.size(); ++i) {
    Ref s = new_str(g.headings[i]);
    if (!s) return Ref();
    // PyList_SetItem takes over the reference, hence release(). PyList_New leaves its slots null,
    // so the list must not reach Python code before the loop has filled them.
    PyList_SetItem(headings.get(), Py_ssize_t(i), s.release());
  }
  for (std::size_t r = 0; r < g.parsed.rows.size(); ++r) {
    Ref row = Ref::steal(PyList_New(Py_ssize_t(g.headings.size())));
    if (!row) return Ref();
    // The heading count, not the row's own cell count, bounds the loop, so every row list is as
    // long as headings. With 3 headings and no third cell from raw_cell, the row ends in "".
    for (std::size_t c = 0; c < g.headings.size(); ++c) {
      Ref s = new_str(text::raw_cell(g, r, c).value_or(std::string_view()));
      if (!s) return Ref();
      PyList_SetItem(row.get(), Py_ssize_t(c), s.release());
    }
    PyList_SetItem(rows.get(), Py_ssize_t(r), row.release());
  }
  // Unlike PyList_SetItem, the dict takes its own references, so these are lent with get() and the
  // Refs still drop theirs.
  if (PyDict_SetItemString(d.get(), "headings", headings.get()) < 0 ||
      PyDict_SetItemString(d.get(), "rows", rows.get()) < 0)
    return Ref();
  return d;
}

// Returns {"order": [codes], "groups": {code: group dict}}. The file is read completely before any
// Python container is made.
PyObject* read_groups_raw_body(PyObject*, const BoundArgs& a) {
  std::string path;
  text::ReadOptions options;
  bool truncate = false;
  if (!a.text("path", path) || !a.flag("recover_duplicate_headings", options.recover_duplicate_headings) ||
      !a.flag("truncate_excess_fields", truncate))
    return nullptr;
  // A std::string can hold a NUL, but a C file name ends at the first one: "a", NUL, "b" would
  // open "a". The check therefore comes before the read.
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "file name contained an unexpected NUL byte");
    add_argument_note("path");
    return nullptr;
  }
  options.excess_fields = truncate ? text::ExcessFields::Truncate : text::ExcessFields::Refuse;
  auto read = text::read_groups_raw_from_path(path, options);
  if (!read) return raise_message(PyExc_ValueError, text::core_error_message(read.error()));

  Ref result = Ref::steal(PyDict_New());
  Ref order = Ref::steal(PyList_New(Py_ssize_t(read->order.size())));
  if (!result || !order) return nullptr;
  for (std::size_t i = 0; i < read->order.size(); ++i) {
    Ref s = new_str(read->order[i]);
    if (!s) return nullptr;
    PyList_SetItem(order.get(), Py_ssize_t(i), s.release());
  }
  if (PyDict_SetItemString(result.get(), "order", order.get()) < 0) return nullptr;
  Ref groups = Ref::steal(PyDict_New());
  if (!groups) return nullptr;
  // Walking order rather than groups gives the dict the same key order as the "order" list. at()
  // throws for a code that has no entry, so each code in order needs one in groups.
  for (const std::string& code : read->order) {
    Ref key = new_str(code);
    Ref group = raw_group_dict(read->groups.at(code));
    if (!key || !group || PyDict_SetItem(groups.get(), key.get(), group.get()) < 0) return nullptr;
  }
  if (PyDict_SetItemString(result.get(), "groups", groups.get()) < 0) return nullptr;
  return result.release();
}

// ---- render_read_csv / render_read_json ---------------------------------------------

constexpr Param kRenderParams[] = {{"headings", ""}, {"rows", ""}};

// A sequence of str, copied. A str itself is refused (it would read as its characters).
bool str_sequence(PyObject* v, std::vector<std::string>& out) {
  // This test has to come first because a str also passes PySequence_Check.
  if (PyUnicode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence of str");
    return false;
  }
  if (!PySequence_Check(v)) {
    raise_wrong_type(v, "Sequence");
    return false;
  }
  const Py_ssize_t n = PySequence_Size(v);
  // A length method that raises gives -1, which must not reach the cast below, where it would
  // become a huge size.
  if (n < 0) return false;
  out.clear();
  out.reserve(std::size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The item count was fixed before the loop. A sequence that shrinks meanwhile fails here with
    // its own exception, and items added later are not read.
    Ref item = Ref::steal(PySequence_GetItem(v, i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      raise_wrong_type(item.get(), "str");
      return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = utf8_of(item.get(), &size);
    if (!utf8) return false;
    // The bytes are copied while item still holds the str, with their size, so a NUL inside the
    // text is kept.
    out.emplace_back(utf8, std::size_t(size));
  }
  return true;
}

// Converts both arguments for the two renderers. Each failure first has its exception set and then
// gets a note naming the argument at fault.
bool render_args(const BoundArgs& a, std::vector<std::string>& headings, std::vector<std::vector<std::string>>& rows) {
  if (!str_sequence(a.raw("headings"), headings)) {
    add_argument_note("headings");
    return false;
  }
  PyObject* v = a.raw("rows");
  bool ok = !PyUnicode_Check(v) && PySequence_Check(v);
  if (!ok) {
    if (PyUnicode_Check(v)) PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence of rows");
    else raise_wrong_type(v, "Sequence");
    add_argument_note("rows");
    return false;
  }
  const Py_ssize_t n = PySequence_Size(v);
  if (n < 0) {
    add_argument_note("rows");
    return false;
  }
  // Makes n empty rows up front so that str_sequence can fill each in place. Row lengths are not
  // compared with the headings here.
  rows.assign(std::size_t(n), {});
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref row = Ref::steal(PySequence_GetItem(v, i));
    // A null row stops at the first test, so str_sequence is never handed null. A row that is
    // itself a str is refused there.
    if (!row || !str_sequence(row.get(), rows[std::size_t(i)])) {
      add_argument_note("rows");
      return false;
    }
  }
  return true;
}

PyObject* render_read_csv_body(PyObject*, const BoundArgs& a) {
  std::vector<std::string> headings;
  std::vector<std::vector<std::string>> rows;
  if (!render_args(a, headings, rows)) return nullptr;
  const std::string out = text::render_rows_csv(headings, rows);
  // Text that is not valid UTF-8 makes this null with the exception set, which is returned as it
  // is.
  return PyUnicode_FromStringAndSize(out.data(), Py_ssize_t(out.size()));
}

PyObject* render_read_json_body(PyObject*, const BoundArgs& a) {
  std::vector<std::string> headings;
  std::vector<std::vector<std::string>> rows;
  if (!render_args(a, headings, rows)) return nullptr;
  const std::string out = text::render_rows_json(headings, rows);
  return PyUnicode_FromStringAndSize(out.data(), Py_ssize_t(out.size()));
}

}  // namespace

const FunctionSpec kParsePrimitives{
    .name = "parse_primitives",
    .params = kParsePrimitivesParams,
    .body = parse_primitives_body,
    .prose = "Parse an AGS4 document (the first of path, text, data given) into plain Python values:\n"
             "per group its lines, headings, units, types and every DATA row as strings; or the\n"
             "failure dict."};

// The parameter names in the table are the strings the body looks up through BoundArgs, so a
// rename has to be made in both places.
const FunctionSpec kReadGroupsRaw{
    .name = "read_groups_raw",
    .params = kReadGroupsRawParams,
    .body = read_groups_raw_body,
    .prose = "Read every group of an AGS4 file strictly as trimmed strings, rows padded to the\n"
             "headings. Raises ValueError for unreadable or malformed input."};

// Shares its parameter table with render_read_csv, so a change there alters both signatures.
const FunctionSpec kRenderReadJson{
    .name = "render_read_json",
    .params = kRenderParams,
    .body = render_read_json_body,
    .prose = "One group's rows as the JSON text of `qdl read --json`."};

const FunctionSpec kRenderReadCsv{
    .name = "render_read_csv",
    .params = kRenderParams,
    .body = render_read_csv_body,
    .prose = "One group's rows as the CSV text of `qdl read --csv`."};

}  // namespace qdl::py
