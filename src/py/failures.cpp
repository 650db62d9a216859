/*
 * Turns error values of the engines into what Python sees: a failure dict returned as an ordinary
 * result, or a pending exception with nullptr returned. Tables keyed on the engines' enums give
 * the exception type or the exit class, and most raising functions hand that type and the error's
 * text to raise_message. A transport error is first recast as a core error, then leaves through
 * raise_exit_error, which puts the exit code into the text. Everything here creates Python
 * objects, so the interpreter lock must be held.
 */
#include "py/failures.hpp"

#include <cerrno>
#include <string>

#include "cert/cert.hpp"
#include "common/enum_table.hpp"
#include "dict/host_options.hpp"
#include "emit/emit.hpp"
#include "py/bind/objects.hpp"
#include "tables/tables.hpp"
#include "text/raw_groups.hpp"
#include "transport/transport.hpp"
#include "validate/errors.hpp"
#include "write/write.hpp"

namespace qdl::py {
namespace {

// The exception an emit error raises, by the door it leaves through: the
// Arrow emitters raise RuntimeError, the compat writers ValueError.
struct EmitRow {
  write::EmitErrc code;
  // The address of the PyExc_ variable, not its value: the interpreter fills the variable at run
  // time, while its address is a constant that a constexpr table can hold. Readers dereference it
  // when they raise.
  PyObject* const* arrow;
  PyObject* const* compat;
};
constexpr EmitRow kEmitExceptions[] = {
    {write::EmitErrc::Write, &PyExc_RuntimeError, &PyExc_ValueError},
    {write::EmitErrc::Reparse, &PyExc_RuntimeError, &PyExc_ValueError},
    {write::EmitErrc::Invalid, &PyExc_RuntimeError, &PyExc_ValueError},
    {write::EmitErrc::EmbeddedNewline, &PyExc_RuntimeError, &PyExc_ValueError},
    {write::EmitErrc::UnwritableColumn, &PyExc_RuntimeError, &PyExc_ValueError},
};
static_assert(rows_match_enum(kEmitExceptions));

// Takes the row by the enum's value and does not look at its code, so the rows must stand in the
// enum's order, and a new code needs its row at the matching place.
const EmitRow& emit_row(write::EmitErrc code) { return kEmitExceptions[std::size_t(code)]; }

// The exception a refused Arrow emit request raises: a mode or an edition as
// the emit's failures do, the TRAN values and the row options as refused values.
struct EmitRequestRow {
  emit::RequestErrc code;
  PyObject* const* type;
};
constexpr EmitRequestRow kEmitRequestExceptions[] = {
    {emit::RequestErrc::Mode, &PyExc_RuntimeError},
    {emit::RequestErrc::Edition, &PyExc_RuntimeError},
    {emit::RequestErrc::Tran, &PyExc_ValueError},
    {emit::RequestErrc::Rows, &PyExc_ValueError},
};
static_assert(rows_match_enum(kEmitRequestExceptions));

struct CoreExitRow {
  text::CoreError::Kind code;
  ExitClass exit_class;
};
// The exit codes that "quendril error (exit {}): ..." reports; the command-line tool exits with them.
constexpr CoreExitRow kCoreExitCodes[] = {
    {text::CoreError::Kind::NotFound, ExitClass::FileSystem},
    {text::CoreError::Kind::Schema, ExitClass::Operation},
    {text::CoreError::Kind::DuplicateHeading, ExitClass::Operation},
    {text::CoreError::Kind::RaggedRow, ExitClass::Operation},
    {text::CoreError::Kind::UnreadableBlocks, ExitClass::Operation},
    {text::CoreError::Kind::Unwritable, ExitClass::Operation},
};
static_assert(rows_match_enum(kCoreExitCodes));

// raise_error asks only whether the kind is NotFound: a row given a third kind would still be
// raised as Schema.
struct TransportRow {
  transport::TransportErrc code;
  text::CoreError::Kind kind;
};
constexpr TransportRow kTransportKinds[] = {
    {transport::TransportErrc::NotFound, text::CoreError::Kind::NotFound},
    {transport::TransportErrc::Read, text::CoreError::Kind::Schema},
    {transport::TransportErrc::Write, text::CoreError::Kind::Schema},
    {transport::TransportErrc::Zstd, text::CoreError::Kind::Schema},
    {transport::TransportErrc::Age, text::CoreError::Kind::Schema},
    {transport::TransportErrc::KeyRecipient, text::CoreError::Kind::Schema},
};
static_assert(rows_match_enum(kTransportKinds));

// Errno values are sparse and differ between platforms, so this table is searched by code, not
// indexed like those above.
struct ErrnoRow {
  int code;
  PyObject* const* type;
};
// System error kinds passed through as exceptions; every other errno is OSError.
const ErrnoRow kErrnoTypes[] = {
    {ENOENT, &PyExc_FileNotFoundError},       {EACCES, &PyExc_PermissionError},
    {EPERM, &PyExc_PermissionError},          {ECONNREFUSED, &PyExc_ConnectionRefusedError},
    {ECONNRESET, &PyExc_ConnectionResetError}, {ECONNABORTED, &PyExc_ConnectionAbortedError},
    {EPIPE, &PyExc_BrokenPipeError},          {EEXIST, &PyExc_FileExistsError},
    {EAGAIN, &PyExc_BlockingIOError},         {ENOTDIR, &PyExc_NotADirectoryError},
    {EISDIR, &PyExc_IsADirectoryError},       {ETIMEDOUT, &PyExc_TimeoutError},
    {EINTR, &PyExc_InterruptedError},
};

// PyErr_SetObject takes its own reference to the message, so the temporary may go at the end of
// the statement. The nullptr lets a caller raise and return in one expression.
PyObject* raise_message(PyObject* type, std::string_view message) {
  PyErr_SetObject(type, new_str(message).get());
  return nullptr;
}

}  // namespace

// Dicts keep insertion order, so the order of this chain is the key order callers see. The chain
// stops at the first insertion that fails; the partly filled dict is then dropped with its Ref.
PyObject* failure_dict(const CallFailure& failure) {
  Ref dict = new_dict();
  PyObject* d = dict.get();
  if (!set_item(d, "ok", new_bool(false)) || !set_item(d, "error_kind", new_str(failure_kind_name(failure.kind))) ||
      !set_item(d, "error", new_str(failure.error)) ||
      !set_item(d, "exit_code", new_uint(failure_exit_code(failure.kind))))
    return nullptr;
  return dict.release();
}

PyObject* raise_os_error(const OsError& error) {
  // MemoryError is no subclass of OSError: an `except OSError` in the caller's code does not catch
  // this case.
  if (error.code == ENOMEM) return PyErr_NoMemory();
  // OSError picks its own subclass only when called with errno and text as two arguments. The call
  // below passes one, so the table has to choose: EISDIR gives IsADirectoryError, while ENOSPC has
  // no row and stays OSError.
  PyObject* type = PyExc_OSError;
  for (const ErrnoRow& row : kErrnoTypes)
    if (row.code == error.code) type = *row.type;
  // One argument keeps the message exactly the system text; the errno goes on
  // the attribute, where callers look for it.
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(type, new_str(error.text()).get(), nullptr));
  if (!exc) return nullptr;
  // Code 0 means there is no errno to report; the attribute then keeps the None that a
  // one-argument OSError starts with.
  if (error.code != 0 && PyObject_SetAttrString(exc.get(), "errno", new_int(error.code).get()) < 0) return nullptr;
  // Steals the reference, hence the release.
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

PyObject* raise_value_error(std::string_view message) { return raise_message(PyExc_ValueError, message); }
PyObject* raise_runtime_error(std::string_view message) { return raise_message(PyExc_RuntimeError, message); }

PyObject* raise_error(const tables::TableError& error) {
  using Kind = tables::TableError::Kind;
  return raise_message(error.kind == Kind::Blocks ? PyExc_ValueError : PyExc_RuntimeError, error.text);
}

PyObject* raise_error(const validate::ValidatorError& error) {
  return raise_value_error(validate::validator_error_message(error));
}
PyObject* raise_error(const dict::OptionError& error) { return raise_value_error(error.message); }
PyObject* raise_error(const text::CoreError& error) { return raise_value_error(text::core_error_message(error)); }
// This overload always means the compat column. An Arrow emitter has to call
// raise_arrow_emit_error by name, or its callers would get ValueError instead of RuntimeError.
PyObject* raise_error(const write::EmitError& error) {
  return raise_message(*emit_row(error.kind).compat, write::emit_error_message(error));
}
PyObject* raise_arrow_emit_error(const write::EmitError& error) {
  return raise_message(*emit_row(error.kind).arrow, write::emit_error_message(error));
}
PyObject* raise_error(const emit::RequestError& error) {
  return raise_message(*kEmitRequestExceptions[std::size_t(error.code)].type, error.message);
}
PyObject* raise_error(const cert::MintError& error) { return raise_value_error(error.message); }
PyObject* raise_compat_write_error(const files::WriteError& error) {
  return raise_runtime_error(write::compat_write_error_message(error));
}

// The kind indexes kCoreExitCodes and its class gives the number: NotFound maps to FileSystem, so
// the text starts "quendril error (exit 3): ".
PyObject* raise_exit_error(const text::CoreError& error) {
  const std::uint32_t code = exit_code(kCoreExitCodes[std::size_t(error.kind)].exit_class);
  return raise_runtime_error("quendril error (exit " + std::to_string(code) +
                             "): " + text::core_error_message(error));
}

PyObject* raise_error(const transport::TransportError& error) {
  // NotFound carries the path as the caller passed it; the others their display text.
  if (kTransportKinds[std::size_t(error.code)].kind == text::CoreError::Kind::NotFound)
    return raise_exit_error(text::CoreError::not_found(error.message));
  // A Zstd failure, for example, becomes Schema, whose class is Operation, and is reported with
  // exit 6.
  return raise_exit_error(text::CoreError::schema(transport::transport_error_text(error)));
}

PyObject* raise_missing_pyarrow() {
  // Takes the pending exception, if there is one, out of the interpreter before raise_message sets
  // the new one, which would otherwise replace it and lose the reason the import failed.
  PyObject* cause = PyErr_GetRaisedException();
  raise_message(PyExc_ImportError,
                "tables need the pyarrow package: install it with `pip install pyarrow` "
                "(or `pip install quendril-native[arrow]`)");
  if (cause) {
    // A cause can be set only on an exception object in hand, so the ImportError is fetched,
    // linked and put back. Fetching gives us its reference and putting it back hands that over, so
    // nothing is left to release.
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, cause);  // steals cause
    PyErr_SetRaisedException(error);
  }
  return nullptr;
}

}  // namespace qdl::py
