// Failures of module calls as Python: the failure dict of a CallFailure (the
// engines map their own errors to one), and the exception of every error a
// raising function passes on. The only place that turns an engine's error into
// Python; the exception mappings are tables keyed on the engines' enums.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/os_error.hpp"
#include "py/bind/python.hpp"

namespace qdl {
namespace validate {
struct ValidatorError;
}
namespace dict {
struct OptionError;
}
namespace text {
struct CoreError;
}
namespace write {
struct EmitError;
}
namespace files {
struct WriteError;
}
namespace emit {
struct RequestError;
}
namespace cert {
struct MintError;
}
namespace transport {
struct TransportError;
}
namespace tables {
struct TableError;
}
}  // namespace qdl

namespace qdl::py {

// {"ok": False, "error_kind", "error", "exit_code"} in that order; nullptr with
// an exception when an insertion fails.
PyObject* failure_dict(const CallFailure& failure);

// ---- engine errors as exceptions (the functions that raise); each returns nullptr

// The OSError subclass that matches the errno, with the system text as its
// message and the errno in its `errno` attribute.
PyObject* raise_os_error(const OsError& error);
PyObject* raise_value_error(std::string_view message);
PyObject* raise_runtime_error(std::string_view message);
PyObject* raise_error(const validate::ValidatorError& error);  // ValueError with its display text
PyObject* raise_error(const dict::OptionError& error);         // ValueError
PyObject* raise_error(const text::CoreError& error);           // ValueError
PyObject* raise_error(const write::EmitError& error);          // the compat writers: ValueError
// The Arrow emitters: RuntimeError for every emit error.
PyObject* raise_arrow_emit_error(const write::EmitError& error);
// A refused request of the Arrow emitters: RuntimeError for a mode or an
// edition, ValueError for the TRAN values, dict_rows or row_order.
PyObject* raise_error(const emit::RequestError& error);
// A group whose blocks cannot be read as one table: ValueError; a batch that
// could not be assembled: RuntimeError.
PyObject* raise_error(const tables::TableError& error);
PyObject* raise_error(const cert::MintError& error);           // ValueError with its message
// A staged write of the compat writer: RuntimeError with its stage and system text.
PyObject* raise_compat_write_error(const files::WriteError& error);
// RuntimeError "quendril error (exit {}): {}": the exit code of the error's kind
// (3 for NotFound, 6 otherwise), then its display text. The functions that
// convert or move whole files raise their failures this way, a missing source
// included.
PyObject* raise_exit_error(const text::CoreError& error);
// A transport failure as a CoreError (NotFound keeps the path, every other
// code is Schema with the transport text), raised by raise_exit_error.
PyObject* raise_error(const transport::TransportError& error);

// The ImportError of a function that returns tables when pyarrow is missing.
PyObject* raise_missing_pyarrow();

}  // namespace qdl::py
