// parse_compat_arrow: one all-text Arrow table per group in the compat layer's
// line shape (a HEADING column carrying UNIT, TYPE, DATA, then one column per
// heading), with the GROUP rows and ragged DATA rows the Python side checks.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arrow/arrow.hpp"
#include "py/arrow_bridge.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/ref.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "text/document.hpp"
#include "text/parser.hpp"

namespace qdl::py {
namespace {

constexpr Param kParseCompatArrowParams[] = {
    {"path", "None"}, {"text", "None"}, {"data", "None"}, {"encoding", "None"}, {"only_groups", "None"}};

// ---------------------------------------------------------------------------
// Arguments and parsing

// `only_groups`: a sequence (not a str) of str. False with the exception set.
bool extract_only_groups(const BoundArgs& a, std::set<std::string, std::less<>>& out) {
  PyObject* seq = a.raw("only_groups");
  if (!seq) return true;
  auto fail = [] {
    add_argument_note("only_groups");
    return false;
  };
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    raise_wrong_type(seq, "Sequence");
    return fail();
  }
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return fail();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return fail();
    if (!PyUnicode_Check(item.get())) {
      raise_wrong_type(item.get(), "str");
      return fail();
    }
    Py_ssize_t len = 0;
    const char* s = utf8_of(item.get(), &len);
    if (!s) return fail();
    out.emplace(s, std::size_t(len));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Result building. A failed object creation is a fault: the dict is small and
// fixed, so nothing but memory exhaustion can make it fail.

void set_item(PyObject* dict, const char* key, Ref value) {
  if (!value) fault_from_python(key);
  if (PyDict_SetItemString(dict, key, value.get()) < 0) fault_from_python(key);
}

Ref str_of(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace"));
}

Ref opt_line(const std::optional<std::uint32_t>& line) {
  if (!line) return Ref::borrow(Py_None);
  return Ref::steal(PyLong_FromUnsignedLong(*line));
}

Ref str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(items.size())));
  if (!list) fault_from_python("list");
  for (std::size_t i = 0; i < items.size(); ++i) {
    Ref s = str_of(items[i]);
    if (!s) fault_from_python("list item");
    PyList_SetItem(list.get(), Py_ssize_t(i), s.release());
  }
  return list;
}

Ref pair_of(Ref a, Ref b) {
  if (!a || !b) fault_from_python("tuple item");
  Ref t = Ref::steal(PyTuple_New(2));
  if (!t) fault_from_python("tuple");
  PyTuple_SetItem(t.get(), 0, a.release());
  PyTuple_SetItem(t.get(), 1, b.release());
  return t;
}

PyObject* raise_compat_failure(const std::string& code, const std::string& error) {
  std::string message = "compat arrow for ";
  message.append(code).append(": ").append(error);
  return raise_message(PyExc_RuntimeError, message);
}

// The group's table: HEADING, c0, c1, ... all non-nullable Utf8; rows UNIT,
// TYPE, then one per DATA row, cut or padded with "" to the heading count.
// Cell text goes straight from the parsed text into the value buffers.
PyObject* compat_table(const text::ParsedGroup& group) {
  const std::size_t width = group.headings.size();
  const std::size_t rows = 2 + group.rows.size();
  const std::string& text = *group.text;
  std::vector<arrow::Field> fields;
  fields.reserve(width + 1);
  fields.push_back({"HEADING", arrow::ColumnType::Utf8, false});
  for (std::size_t i = 0; i < width; ++i) fields.push_back({"c" + std::to_string(i), arrow::ColumnType::Utf8, false});

  std::vector<arrow::Column> columns;
  columns.reserve(width + 1);
  {
    arrow::Utf8Builder tags(rows, rows * 4);
    tags.append("UNIT");
    tags.append("TYPE");
    for (std::size_t r = 0; r < group.rows.size(); ++r) tags.append("DATA");
    auto column = tags.finish();
    if (!column) return raise_compat_failure(group.code, column.error());
    columns.push_back(std::move(column).value());
  }
  for (std::size_t i = 0; i < width; ++i) {
    arrow::Utf8Builder cells(rows, rows * 8);
    cells.append(i < group.units.size() ? std::string_view(group.units[i]) : std::string_view());
    cells.append(i < group.types.size() ? std::string_view(group.types[i]) : std::string_view());
    for (const text::DataRow& row : group.rows)
      cells.append(i < row.cell_count ? text::span_text(text, group.cells[row.first_cell + i]) : std::string_view());
    auto column = cells.finish();
    if (!column) return raise_compat_failure(group.code, column.error());
    columns.push_back(std::move(column).value());
  }
  auto batch = arrow::make_batch(fields, std::move(columns));
  if (!batch) return raise_compat_failure(group.code, batch.error());
  return table_from_batch(std::move(fields), std::move(batch).value());
}

// The group dict; nullptr with an exception when its table cannot be made.
PyObject* group_dict(const text::ParsedGroup& group, bool with_table) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) fault_from_python("group dict");
  set_item(dict.get(), "headings", str_list(group.headings));
  set_item(dict.get(), "group_line", Ref::steal(PyLong_FromUnsignedLong(group.group_line)));
  set_item(dict.get(), "heading_line", opt_line(group.heading_line));
  set_item(dict.get(), "unit_line", opt_line(group.unit_line));
  set_item(dict.get(), "type_line", opt_line(group.type_line));
  Ref lines = Ref::steal(PyList_New(Py_ssize_t(group.rows.size())));
  if (!lines) fault_from_python("line_numbers");
  Ref ragged = Ref::steal(PyList_New(0));
  if (!ragged) fault_from_python("ragged");
  for (std::size_t r = 0; r < group.rows.size(); ++r) {
    const text::DataRow& row = group.rows[r];
    PyObject* line = PyLong_FromUnsignedLong(row.line);
    if (!line) fault_from_python("line number");
    PyList_SetItem(lines.get(), Py_ssize_t(r), line);
    if (row.cell_count != group.headings.size()) {
      Ref entry = pair_of(Ref::steal(PyLong_FromUnsignedLong(row.line)),
                          Ref::steal(PyLong_FromUnsignedLong(row.cell_count)));
      if (PyList_Append(ragged.get(), entry.get()) < 0) fault_from_python("ragged");
    }
  }
  set_item(dict.get(), "line_numbers", std::move(lines));
  set_item(dict.get(), "ragged", std::move(ragged));
  if (with_table) {
    Ref table = Ref::steal(compat_table(group));
    if (!table) return nullptr;
    set_item(dict.get(), "table", std::move(table));
  }
  return dict.release();
}

PyObject* parse_compat_arrow_body(PyObject*, const BoundArgs& a) {
  DocumentRequest request;
  std::set<std::string, std::less<>> only;
  if (!read_document_args(a, request) || !extract_only_groups(a, only)) return nullptr;
  PyObject* early = nullptr;
  std::optional<text::ParsedFile> parsed = load_document_for_call(request, LockWhileLoading::Release, &early);
  if (!parsed) return early;
  const text::ParsedFile& file = *parsed;

  Ref result = Ref::steal(PyDict_New());
  if (!result) fault_from_python("result");
  set_item(result.get(), "ok", Ref::borrow(Py_True));
  set_item(result.get(), "group_order", str_list(file.group_order));
  const auto tran_ags = text::read_tran_ags(file);
  set_item(result.get(), "tran_ags", tran_ags ? str_of(*tran_ags) : Ref::borrow(Py_None));
  Ref records = Ref::steal(PyList_New(Py_ssize_t(file.group_records.size())));
  if (!records) fault_from_python("group_records");
  for (std::size_t i = 0; i < file.group_records.size(); ++i) {
    const text::GroupOccurrence& occurrence = file.group_records[i];
    Ref entry = pair_of(str_of(occurrence.code), Ref::steal(PyLong_FromUnsignedLong(occurrence.line)));
    PyList_SetItem(records.get(), Py_ssize_t(i), entry.release());
  }
  set_item(result.get(), "group_records", std::move(records));

  Ref groups = Ref::steal(PyDict_New());
  if (!groups) fault_from_python("groups");
  for (const std::string& code : file.group_order) {
    const text::ParsedGroup* group = file.group(code);
    if (!group) continue;
    const bool selected = only.empty() || only.count(code) != 0;
    Ref dict = Ref::steal(group_dict(*group, selected));
    if (!dict) return nullptr;
    Ref key = str_of(code);
    if (!key || PyDict_SetItem(groups.get(), key.get(), dict.get()) < 0) fault_from_python("groups");
  }
  set_item(result.get(), "groups", std::move(groups));
  return result.release();
}

}  // namespace

const FunctionSpec kParseCompatArrow{
    .name = "parse_compat_arrow",
    .params = kParseCompatArrowParams,
    .body = parse_compat_arrow_body,
    .prose = "Parse an AGS4 document into one all-text Arrow table per group in the compat layer's\n"
             "shape: a HEADING column carrying UNIT, TYPE and DATA, then columns c0, c1, ... by heading\n"
             "position. Also lists every GROUP row and, per group, the DATA rows whose field count\n"
             "differs from the heading count. only_groups limits which groups get a table. Read and\n"
             "parse failures come back as the failure dict."};

}  // namespace qdl::py
