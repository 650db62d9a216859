// `Reading`: a parsed AGS4 file held natively, made by `parse_arrow`.
// Python receives only per-group metadata; typed tables are built per group on
// request and the file re-emits from the same parse.
#include <memory>
#include <new>
#include <string>

#include "common/give_back.hpp"
#include "py/arrow_bridge.hpp"
#include "py/bind/callable.hpp"
#include "py/bind/objects.hpp"
#include "py/bind/params.hpp"
#include "py/bind/types.hpp"
#include "py/failures.hpp"
#include "py/reading.hpp"
#include "tables/tables.hpp"
#include "write/write.hpp"

namespace qdl::py {
namespace {

// ---- object layout -------------------------------------------------------

struct ReadingObject {
  PyObject_HEAD
  text::ParsedFile* file;  // owned
  // Both methods take this shared before they touch the parse, and return nullptr when it cannot
  // be had. It is made by placement new in new_reading, so reading_dealloc has to destroy it by
  // hand.
  BorrowFlag borrow;
  // Built from `*file`, so it must be replaced or deleted together with that parse.
  tables::FileDefinitions* definitions;  // owned: the file's DICT, read once for table_for
};

// An unchecked cast: `self` must be an instance of the type built by reading_build_type, whose
// basic_size leaves room for these members.
ReadingObject* as_reading(PyObject* self) { return reinterpret_cast<ReadingObject*>(self); }

// ---- lifecycle -----------------------------------------------------------

// A large document's parse goes back to the system a while after the Reading
// goes (common/give_back.hpp): the Reading may go in the middle of any code
// of the caller's.
void reading_dealloc(PyObject* self) {
  ReadingObject* reading = as_reading(self);
  // The definitions were made from the parse, so they go before it. The object's own memory goes
  // last, since the pointers and the borrow flag lie inside it.
  delete reading->definitions;
  delete reading->file;
  reading->borrow.~BorrowFlag();
  free_instance(self);
}

// ---- methods -------------------------------------------------------------

PyObject* reading_emit(PyObject* self, NoArgs&) {
  // Held until the method returns, so it covers the whole use of `file` below.
  SharedBorrow borrow;
  if (!SharedBorrow::acquire(as_reading(self)->borrow, borrow)) return nullptr;
  const text::ParsedFile& file = *as_reading(self)->file;
  auto text = write::reemit_parsed(file);
  // A refusal to write becomes a ValueError that carries the writer's own text.
  if (!text) return raise_value_error(text.error().text);
  return new_str(*text).release();
}

// The initialisers are the defaults of the optional arguments: a call with only `code` gets no
// content hash and has its keys.
struct TableForArgs {
  std::string code;
  bool content_hash = false;
  bool with_keys = true;
};

constexpr Param kTableForParams[] = {param<&TableForArgs::code>("code", kRequired),
                                     param<&TableForArgs::content_hash>("content_hash"),
                                     param<&TableForArgs::with_keys>("with_keys")};

PyObject* reading_table_for(PyObject* self, TableForArgs& a) {
  SharedBorrow borrow;
  if (!SharedBorrow::acquire(as_reading(self)->borrow, borrow)) return nullptr;
  const text::ParsedFile& file = *as_reading(self)->file;
  // Three outcomes come back: an error, which is raised; success with no table, which becomes
  // None; and a table. Test the outer result before the inner one, because `*table` has a value
  // only on success.
  auto table = tables::table_for_group(file, a.code, a.content_hash, a.with_keys, as_reading(self)->definitions);
  if (!table) return raise_error(table.error());
  if (!*table) Py_RETURN_NONE;
  // The fields and the batch are moved out of the local result, which is not read again.
  return table_from_batch(std::move((*table)->fields), std::move((*table)->batch));
}

constinit const CallableSpec kReadingEmit = method<NoArgs, reading_emit>(
    "Reading", "emit", {},
    "The AGS4 text of the retained parse: CR LF line ends, every field quoted, a blank line\n"
    "between groups, each DATA value as the source held it (a short row padded with empty\n"
    "cells). A group written in blocks is written as table_for reads it (each block's rows by\n"
    "heading name). What cannot be written as it was read raises ValueError naming where it\n"
    "is: bytes that did not decode (read as U+FFFD; parse again with the file's encoding=),\n"
    "blocks table_for refuses, a group without headings, a DATA, UNIT or TYPE row with text\n"
    "past its HEADING row, a second HEADING, UNIT or TYPE row in a block, a line with another\n"
    "tag or before the first GROUP row, text after a GROUP row's code, text after a field's\n"
    "closing quote or a quote left open to the line's end, a cell holding CR or LF.");

constinit const CallableSpec kReadingTableFor = method<TableForArgs, reading_table_for>(
    "Reading", "table_for", kTableForParams,
    "The typed Arrow table of one group, built on first touch (None when the file lacks the\n"
    "group): row identifiers \"_id\"/\"_parent_id\" first when the group has KEY headings, one\n"
    "column per heading typed by its TYPE, and \"_content_hash\" last when asked.");

// ---- class ---------------------------------------------------------------

const CallableRow kReadingMethods[] = {callable_row<kReadingEmit>(), callable_row<kReadingTableFor>()};

constexpr const char kReadingDoc[] =
    "A parsed AGS4 file held natively. parse_arrow passes only cheap per-group metadata to\n"
    "Python; the parse stays here and serves table_for (one group's typed Arrow table, built\n"
    "on first use) and emit (byte-faithful AGS4 re-emission). No per-cell object crosses to\n"
    "Python. The Python Ags4File keeps one as its _handle.";

// The spec names no constructor; the instances made here come from new_reading, which fills every
// member that reading_dealloc later releases.
PyObject* reading_build_type() {
  static const ClassSpec spec{
      .name = "Reading",
      .doc = kReadingDoc,
      .basic_size = int(sizeof(ReadingObject)),
      .dealloc = reading_dealloc,
      .methods = kReadingMethods,
  };
  return build_type(spec);
}

TypeCell g_reading_type;

}  // namespace

PyObject* new_reading(text::ParsedFile&& file) {
  results_handed_over();  // the document stays ours until the caller drops the Reading
  PyObject* type = require_type_object(g_reading_type, "Reading", reading_build_type);
  // The parse moves to its final heap address before the definitions are built from it. Releasing
  // the pointer into the object later leaves that address unchanged.
  auto owned = std::make_unique<text::ParsedFile>(std::move(file));
  auto definitions = std::make_unique<tables::FileDefinitions>(*owned);
  PyObject* self = allocate_instance(type);
  // Both unique_ptrs still own their objects here, so a failed allocation frees the definitions
  // and then the parse, the same order as in reading_dealloc.
  if (!self) return nullptr;
  // Ownership passes only once the object exists. All three members must be set before `self` can
  // be released, since reading_dealloc deletes both pointers and destroys the flag without
  // checking whether they were filled.
  as_reading(self)->file = owned.release();
  as_reading(self)->definitions = definitions.release();
  new (&as_reading(self)->borrow) BorrowFlag();
  return self;
}

}  // namespace qdl::py
