// `Reading`: a parsed AGS4 file held natively, and `parse_arrow`, which makes it.
// Python receives only per-group metadata; typed tables are built per group on
// request and the file re-emits from the same parse.
#include <memory>

#include "py/arrow_bridge.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/guard.hpp"
#include "py/bind/ref.hpp"
#include "py/bind/types.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "py/reading.hpp"
#include "tables/tables.hpp"
#include "write/write.hpp"

namespace qdl::py {
namespace {

// ---- object layout -------------------------------------------------------

struct ReadingObject {
  PyObject_HEAD
  text::ParsedFile* file;  // owned
  BorrowFlag borrow;
};

ReadingObject* as_reading(PyObject* self) { return reinterpret_cast<ReadingObject*>(self); }

// ---- lifecycle -----------------------------------------------------------

void reading_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_reading(self)->file;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// ---- methods -------------------------------------------------------------

PyObject* reading_emit(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow;
    if (!SharedBorrow::acquire(as_reading(self)->borrow, borrow)) return nullptr;
    auto text = write::reemit_parsed(*as_reading(self)->file);
    // A cell holding a line break is the only refusal of a re-emit.
    if (!text) return raise_message(PyExc_ValueError, write::kReemitNewlineMessage);
    return PyUnicode_DecodeUTF8(text->data(), Py_ssize_t(text->size()), "strict");
  });
}

constexpr Param kTableForParams[] = {{"code", ""}, {"content_hash", "False"}, {"with_keys", "True"}};

PyObject* reading_table_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    BoundArgs a("Reading.table_for", kTableForParams);
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    std::string code;
    bool content_hash = false, with_keys = true;
    if (!a.text("code", code) || !a.flag("content_hash", content_hash) || !a.flag("with_keys", with_keys))
      return nullptr;
    SharedBorrow borrow;
    if (!SharedBorrow::acquire(as_reading(self)->borrow, borrow)) return nullptr;
    auto table = tables::table_for_group(*as_reading(self)->file, code, content_hash, with_keys);
    if (!table) return raise_message(PyExc_RuntimeError, table.error());
    if (!*table) Py_RETURN_NONE;
    return table_from_batch(std::move((*table)->fields), std::move((*table)->batch));
  });
}

// ---- tables --------------------------------------------------------------

PyMethodDef kReadingMethods[] = {
    {"emit", reading_emit, METH_NOARGS,
     "emit($self)\n--\n\n"
     "Reconstruct spec-correct AGS4 text from the retained parse: CR LF line ends, every field\n"
     "quoted, a blank line between groups, byte-faithful to the source DATA values it re-emits."},
    {"table_for", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reading_table_for)),
     METH_FASTCALL | METH_KEYWORDS,
     "table_for($self, code, content_hash=False, with_keys=True)\n--\n\n"
     "The typed Arrow table of one group, built on first touch (None when the file lacks the\n"
     "group): row identifiers \"_id\"/\"_parent_id\" first when the group has KEY headings, one\n"
     "column per heading typed by its TYPE, and \"_content_hash\" last when asked."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kReadingDoc[] =
    "A parsed AGS4 file held natively. parse_arrow passes only cheap per-group metadata to\n"
    "Python; the parse stays here and serves table_for (one group's typed Arrow table, built\n"
    "on first use) and emit (byte-faithful AGS4 re-emission). No per-cell object crosses to\n"
    "Python. The Python Ags4File keeps one as its _handle.";

PyObject* reading_build_type() {
  static const TypeDecl decl{
      .full_name = "builtins.Reading",
      .doc = kReadingDoc,
      .basic_size = int(sizeof(ReadingObject)),
      .dealloc = reading_dealloc,
      .methods = kReadingMethods,
      .slots = {},
  };
  return build_type(decl);
}

TypeCell g_reading_type;

}  // namespace

PyObject* new_reading(text::ParsedFile&& file) {
  PyObject* type = require_type_object(g_reading_type, "Reading", reading_build_type);
  auto owned = std::make_unique<text::ParsedFile>(std::move(file));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!self) return nullptr;
  as_reading(self)->file = owned.release();
  as_reading(self)->borrow = BorrowFlag{};
  return self;
}

// ---- parse_arrow -----------------------------------------------------------

namespace {

constexpr Param kParseArrowParams[] = {{"path", "None"}, {"text", "None"}, {"data", "None"}, {"encoding", "None"}};

PyObject* parse_arrow_body(PyObject*, const BoundArgs& a) {
  DocumentRequest request;
  if (!read_document_args(a, request)) return nullptr;
  PyObject* early = nullptr;
  std::optional<text::ParsedFile> file = load_document_for_call(request, LockWhileLoading::Release, &early);
  if (!file) return early;
  Ref result = Ref::steal(parsed_metadata_dict(*file, MetadataRows::LineNumbers));
  if (!result) return nullptr;
  Ref handle = Ref::steal(new_reading(std::move(*file)));
  if (!handle || PyDict_SetItemString(result.get(), "_handle", handle.get()) < 0) return nullptr;
  return result.release();
}

}  // namespace

const FunctionSpec kParseArrow{
    .name = "parse_arrow",
    .params = kParseArrowParams,
    .body = parse_arrow_body,
    .prose = "Parse an AGS4 document without the interpreter lock. Returns per-group metadata and\n"
             "line numbers and a Reading under \"_handle\" that builds typed Arrow tables per group\n"
             "on demand; or the failure dict."};

}  // namespace qdl::py
