// The emit functions: AGS4 from Arrow tables (judged and unchecked) and the
// two compat emitters, which write line-laid-out tables verbatim.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"
#include "files/files.hpp"
#include "py/arrow_bridge.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "tables/tables.hpp"
#include "write/write.hpp"

namespace qdl::py {
namespace {

constexpr Param kEmitAgs4FromArrowParams[] = {
    unbound_param("tables"), unbound_param("edition", "None"), unbound_param("mode", "None"),
    unbound_param("units", "None"), unbound_param("types", "None"), unbound_param("synthesise_metadata", "False"),
    unbound_param("tran_issue", "None"), unbound_param("tran_date", "None"), unbound_param("tran_producer", "None"),
    unbound_param("tran_recipient", "None"), unbound_param("tran_status", "None"),
    unbound_param("tran_description", "None"), unbound_param("tran_remarks", "None"),
    unbound_param("dict_rows", "None"), unbound_param("row_order", "None")};

constexpr Param kEmitAgs4FromArrowUncheckedParams[] = {unbound_param("tables"), unbound_param("edition", "None"),
                                                       unbound_param("units", "None"),
                                                       unbound_param("types", "None")};

// ---------------------------------------------------------------------------
// The `tables` argument: a sequence (not a str) of 2-tuples (str, table), every
// table read to its end and validated while the arguments are converted.

struct NamedTable {
  std::string code;
  arrow::ImportedTable table;
};

// A type of its own, so that ArgConverter can be specialised for this argument without touching
// the conversion of other vectors.
struct NamedTables {
  // Pairs stay in the caller's order, and a repeated code is kept as a separate entry.
  std::vector<NamedTable> value;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses its primary template, so the unnamed
// namespace is closed before it and opened again after it. It must also come before the parameter
// lists that use it.
template <>
struct ArgConverter<NamedTables> {
  static bool convert(PyObject* seq, NamedTables& out) {
    // A str passes PySequence_Check, so it needs a test of its own to be refused.
    if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
      raise_wrong_type(seq, "Sequence");
      return false;
    }
    // For a class written in Python this runs its __len__, which can raise; the size is then -1
    // and the exception is already set.
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) return false;
    out.value.clear();
    // The length is read once, though importing a table can run Python code that changes the
    // sequence. If a list shrinks meanwhile, PySequence_GetItem fails with IndexError; items added
    // at the end are ignored.
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PyTuple_GetItem below only borrows the two halves, so this reference must live until both
      // are converted.
      Ref item = Ref::steal(PySequence_GetItem(seq, i));
      if (!item) return false;
      if (!PyTuple_Check(item.get())) {
        raise_wrong_type(item.get(), "tuple");
        return false;
      }
      const Py_ssize_t size = PyTuple_Size(item.get());
      if (size != 2) {
        PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd", size);
        return false;
      }
      NamedTable named;
      // The code comes first, so a bad one stops the conversion before its table's stream is read.
      // The pair is appended only when both halves are good.
      if (!ArgConverter<std::string>::convert(PyTuple_GetItem(item.get(), 0), named.code) ||
          !import_arrow_table(PyTuple_GetItem(item.get(), 1), named.table))
        return false;
      out.value.push_back(std::move(named));
    }
    return true;
  }
};

namespace {

struct EmitCompatArgs {
  NamedTables tables;
};
constexpr Param kEmitAgs4CompatParams[] = {param<&EmitCompatArgs::tables>("tables", kRequired)};

struct EmitCompatToPathArgs {
  NamedTables tables;
  Path path;
};
constexpr Param kEmitAgs4CompatToPathParams[] = {param<&EmitCompatToPathArgs::tables>("tables", kRequired),
                                                 param<&EmitCompatToPathArgs::path>("path", kRequired)};

// ---------------------------------------------------------------------------
// Compat emitters

// Writes every (code, table) through the stream: each table is stringified,
// written and released before the next one, so a streaming sink never holds
// more than one group's matrix.
template <class Sink>
Expected<Ok, write::EmitError> write_compat_groups(Sink& sink, const std::vector<NamedTable>& tables) {
  // The sink is a std::string or a staged file. A refusal returns at once and leaves the sink
  // partly written, so each caller must discard it on error: one drops the string, the other never
  // commits the file.
  write::MatrixStream<Sink> stream(sink);
  // Kept outside the loops so that its storage is reused from row to row. The views point into the
  // current group's matrix, which is gone at the end of each pass, so the vector is cleared before
  // every row.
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
  // Reached only when every group has been written; an empty list of tables comes straight here.
  // The result of finish is the result of the whole write, so callers must check it as they would
  // a refused row.
  return stream.finish();
}

// Keeps the interpreter lock while the document is written, and copies the finished text into the
// bytes object.
PyObject* emit_ags4_compat_body(PyObject*, EmitCompatArgs& a) {
  std::string out;
  if (auto r = write_compat_groups(out, a.tables.value); !r) return raise_error(r.error());
  return new_bytes(out).release();
}

PyObject* emit_ags4_compat_to_path_body(PyObject*, EmitCompatToPathArgs& a) {
  // The tables are ours by now: the file is made, written and renamed without
  // the interpreter lock.
  std::optional<files::WriteError> failed;
  // Carries a refusal out of the block below, as failed does for a file error, because a Python
  // exception may be set only with the interpreter lock held. The chain of branches takes one
  // path, so at most one of the two is filled.
  std::optional<write::EmitError> refused;
  {
    // Declared before sink and so destroyed after it: closing or removing the temporary file also
    // happens before the lock is taken back.
    GilReleased nogil;
    // The steps depend on each other: create, write every group, then commit. Each else branch is
    // tried only when the step before it worked, so path is not replaced unless the whole document
    // was written.
    auto sink = files::StagedFile::create(a.path.value, files::kCompatStage);
    if (!sink) {
      failed = std::move(sink).error();
    } else if (auto r = write_compat_groups(*sink, a.tables.value); !r) {
      refused = std::move(r).error();  // the dropped sink removes its temporary file
    } else if (auto committed = sink->commit(); !committed) {
      // The document was complete here, but putting it in place failed; this is reported as a file
      // error like one from create, not as a refused cell.
      failed = std::move(committed).error();
    }
  }
  // From here the lock is held again, so exceptions can be raised. The order of the two tests does
  // not matter, since both are never set together.
  if (failed) return raise_compat_write_error(*failed);
  if (refused) return raise_error(*refused);
  Py_RETURN_NONE;
}

}  // namespace

constinit const CallableSpec kEmitAgs4FromArrow =
    pending_function("emit_ags4_from_arrow", kEmitAgs4FromArrowParams);
constinit const CallableSpec kEmitAgs4FromArrowUnchecked =
    pending_function("emit_ags4_from_arrow_unchecked", kEmitAgs4FromArrowUncheckedParams);

constinit const CallableSpec kEmitAgs4Compat = function<EmitCompatArgs, emit_ags4_compat_body>(
    "emit_ags4_compat", kEmitAgs4CompatParams,
    "Write AGS4 bytes from (code, table) pairs whose tables are already laid out line by line:\n"
    "the column names are the HEADING line and the first column carries each row's tag.\n"
    "Every cell is written as its text, quoted, with CR LF line ends and an empty line after\n"
    "each group. A cell holding CR or LF raises ValueError.");

constinit const CallableSpec kEmitAgs4CompatToPath = function<EmitCompatToPathArgs, emit_ags4_compat_to_path_body>(
    "emit_ags4_compat_to_path", kEmitAgs4CompatToPathParams,
    "Stream the document of emit_ags4_compat into path: one group at a time into a temporary\n"
    "file beside it, synced to disk and renamed over path only when everything was written.\n"
    "A refused cell raises ValueError and leaves path untouched; a failure to create, flush or\n"
    "rename the file raises RuntimeError.");

}  // namespace qdl::py
