// The compat emitters: emit_ags4_compat and emit_ags4_compat_to_path write
// tables already laid out line by line, verbatim.
#include <string>
#include <variant>

#include "emit/emit.hpp"
#include "files/files.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "py/functions/named_tables.hpp"
#include "write/write.hpp"

namespace qdl::py {
namespace {

// The tables are converted from Python objects before the body runs, so the body works on C++ data
// alone until it makes its result.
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

// Builds the whole document in memory and then copies it into the bytes object, so both exist for
// a moment. The interpreter lock stays held throughout, unlike in the variant that writes to a
// path.
PyObject* emit_ags4_compat_body(PyObject*, EmitCompatArgs& a) {
  std::string out;
  // A refused cell can leave the groups before it in out; that partial text is dropped with the
  // string and the caller sees only the exception.
  if (auto r = emit::write_compat_groups(out, a.tables.value); !r) return raise_error(r.error());
  return new_bytes(out).release();
}

PyObject* emit_ags4_compat_to_path_body(PyObject*, EmitCompatToPathArgs& a) {
  // The tables are ours by now: the file is made, written and put in place
  // without the interpreter lock.
  auto written = without_lock([&] { return emit::write_compat_file(a.path.value, a.tables.value); });
  // The error is either a file failure or a refused cell, and each has its own Python exception.
  // Both are raised here, after without_lock has returned, because setting an exception needs the
  // interpreter lock.
  if (!written) {
    if (const auto* file = std::get_if<files::WriteError>(&written.error())) return raise_compat_write_error(*file);
    // std::get throws when the variant holds another type, so a further kind of error would need
    // its own branch before this line.
    return raise_error(std::get<write::EmitError>(written.error()));
  }
  Py_RETURN_NONE;
}

}  // namespace

constinit const CallableSpec kEmitAgs4Compat = function<EmitCompatArgs, emit_ags4_compat_body>(
    "emit_ags4_compat", kEmitAgs4CompatParams,
    "Write AGS4 bytes from (code, table) pairs whose tables are already laid out line by line:\n"
    "the column names are the HEADING line and the first column carries each row's tag.\n"
    "Every cell is written as its text, quoted, with CR LF line ends and an empty line after\n"
    "each group; a NaN is an empty cell. A cell holding CR or LF raises ValueError, as does an\n"
    "infinite float; an exception raised by your own code inside a table's stream propagates\n"
    "unchanged.");

constinit const CallableSpec kEmitAgs4CompatToPath = function<EmitCompatToPathArgs, emit_ags4_compat_to_path_body>(
    "emit_ags4_compat_to_path", kEmitAgs4CompatToPathParams,
    "Stream the document of emit_ags4_compat into path: one group at a time into a temporary\n"
    "file beside it, synced to disk and renamed over path only when everything was written.\n"
    "A refused cell raises ValueError and leaves path untouched; a failure to create, flush or\n"
    "rename the file raises RuntimeError.");

}  // namespace qdl::py
