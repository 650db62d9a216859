// The emit functions: AGS4 from Arrow tables (judged and unchecked) and the
// two compat emitters, which write line-laid-out tables verbatim.
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"
#include "py/arrow_bridge.hpp"
#include "py/bind/ref.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "tables/tables.hpp"
#include "write/write.hpp"

namespace qdl::py {
namespace {

constexpr Param kEmitAgs4FromArrowParams[] = {
    {"tables", ""}, {"edition", "None"}, {"mode", "None"}, {"units", "None"}, {"types", "None"}, {"synthesise_metadata", "False"}, {"tran_issue", "None"}, {"tran_date", "None"}, {"tran_producer", "None"}, {"tran_recipient", "None"}, {"tran_status", "None"}, {"tran_description", "None"}, {"tran_remarks", "None"}, {"dict_rows", "None"}, {"row_order", "None"}};

constexpr Param kEmitAgs4FromArrowUncheckedParams[] = {
    {"tables", ""}, {"edition", "None"}, {"units", "None"}, {"types", "None"}};

constexpr Param kEmitAgs4CompatParams[] = {
    {"tables", ""}};

constexpr Param kEmitAgs4CompatToPathParams[] = {
    {"tables", ""}, {"path", ""}};

// ---------------------------------------------------------------------------
// The `tables` argument: a sequence (not a str) of 2-tuples (str, table), every
// table read to its end and validated while the arguments are extracted.

struct NamedTable {
  std::string code;
  arrow::ImportedTable table;
};

bool extract_named_tables(const BoundArgs& a, std::string_view name, std::vector<NamedTable>& out) {
  PyObject* seq = a.raw(name);
  auto fail = [&] {
    add_argument_note(name);
    return false;
  };
  if (!seq) seq = Py_None;
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    raise_wrong_type(seq, "Sequence");
    return fail();
  }
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return fail();
  out.clear();
  out.reserve(std::size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return fail();
    if (!PyTuple_Check(item.get())) {
      raise_wrong_type(item.get(), "tuple");
      return fail();
    }
    const Py_ssize_t size = PyTuple_Size(item.get());
    if (size != 2) {
      PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd", size);
      return fail();
    }
    PyObject* code = PyTuple_GetItem(item.get(), 0);
    if (!PyUnicode_Check(code)) {
      raise_wrong_type(code, "str");
      return fail();
    }
    Py_ssize_t len = 0;
    const char* text = utf8_of(code, &len);
    if (!text) return fail();
    NamedTable named;
    named.code.assign(text, std::size_t(len));
    if (!import_arrow_table(PyTuple_GetItem(item.get(), 1), named.table)) return fail();
    out.push_back(std::move(named));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Compat emitters

PyObject* raise_emit_error(const write::EmitError& error) {
  return raise_message(PyExc_ValueError, write::emit_error_message(error));
}

// Writes every (code, table) through the stream: each table is stringified,
// written and released before the next one, so a streaming sink never holds
// more than one group's matrix.
template <class Sink>
Expected<Ok, write::EmitError> write_compat_groups(Sink& sink, const std::vector<NamedTable>& tables) {
  write::MatrixStream<Sink> stream(sink);
  std::vector<std::string_view> cells;
  for (const NamedTable& named : tables) {
    if (auto r = stream.begin_group(named.code); !r) return r;
    const tables::StringMatrix matrix = tables::frame_to_string_matrix(named.table);
    for (std::size_t row = 0; row < matrix.rows(); ++row) {
      cells.clear();
      for (std::size_t col = 0; col < matrix.columns(); ++col) cells.push_back(matrix.cell(row, col));
      if (auto r = stream.write_row(cells); !r) return r;
    }
  }
  return stream.finish();
}

PyObject* emit_ags4_compat_body(PyObject*, const BoundArgs& a) {
  std::vector<NamedTable> tables;
  if (!extract_named_tables(a, "tables", tables)) return nullptr;
  std::string out;
  if (auto r = write_compat_groups(out, tables); !r) return raise_emit_error(r.error());
  return PyBytes_FromStringAndSize(out.data(), Py_ssize_t(out.size()));
}

PyObject* emit_ags4_compat_to_path_body(PyObject*, const BoundArgs& a) {
  std::vector<NamedTable> tables;
  if (!extract_named_tables(a, "tables", tables)) return nullptr;
  std::string path;
  if (!a.text("path", path)) return nullptr;
  // Nothing truncates a path: an embedded NUL is the path argument's error.
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "file name contained an unexpected NUL byte");
    add_argument_note("path");
    return nullptr;
  }
  auto sink = write::StagedFileSink::create(path);
  if (!sink) return raise_message(PyExc_RuntimeError, write::compat_write_error_message(sink.error()));
  // On a refusal the sink is dropped, which removes its temporary file.
  if (auto r = write_compat_groups(*sink, tables); !r) return raise_emit_error(r.error());
  if (auto committed = sink->commit(); !committed)
    return raise_message(PyExc_RuntimeError, write::compat_write_error_message(committed.error()));
  Py_RETURN_NONE;
}

}  // namespace

const FunctionSpec kEmitAgs4FromArrow{.name = "emit_ags4_from_arrow", .params = kEmitAgs4FromArrowParams, .pending = true};
const FunctionSpec kEmitAgs4FromArrowUnchecked{.name = "emit_ags4_from_arrow_unchecked", .params = kEmitAgs4FromArrowUncheckedParams, .pending = true};

const FunctionSpec kEmitAgs4Compat{
    .name = "emit_ags4_compat",
    .params = kEmitAgs4CompatParams,
    .body = emit_ags4_compat_body,
    .prose = "Write AGS4 bytes from (code, table) pairs whose tables are already laid out line by line:\n"
             "the column names are the HEADING line and the first column carries each row's tag.\n"
             "Every cell is written as its text, quoted, with CR LF line ends and an empty line after\n"
             "each group. A cell holding CR or LF raises ValueError."};

const FunctionSpec kEmitAgs4CompatToPath{
    .name = "emit_ags4_compat_to_path",
    .params = kEmitAgs4CompatToPathParams,
    .body = emit_ags4_compat_to_path_body,
    .prose = "Stream the document of emit_ags4_compat into path: one group at a time into a temporary\n"
             "file beside it, synced to disk and renamed over path only when everything was written.\n"
             "A refused cell raises ValueError and leaves path untouched; a failure to create, flush or\n"
             "rename the file raises RuntimeError."};

}  // namespace qdl::py
