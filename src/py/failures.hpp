// Failures of module calls: the failure dict, and every mapping of an engine's
// error to a failure kind or a Python exception. The only place that turns an
// engine's error into Python; the mappings are tables keyed on the engines' enums.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
struct LoadError;
}
namespace write {
struct EmitError;
}
namespace files {
struct WriteError;
}
namespace emit {
struct IncompleteTran;
}
namespace cert {
struct CheckError;
struct MintError;
}  // namespace cert
namespace transport {
struct TransportError;
}
namespace fix {
struct FixError;
}
namespace merge {
struct MergeError;
}
namespace tables {
struct TableError;
}
}  // namespace qdl

namespace qdl::py {

// The failure kinds with their exit codes; declaration order indexes the table.
enum class FailureKind : std::uint8_t {
  NotFound,
  Io,
  NotAgs4,
  UnsupportedEdition,
  StaleCert,
  BadDict,
  BadArgs,
  WorldCheckRequiresSource,
  TypeConflict,
  UnitConflict,
  MissingTran,
  KeyCollision,
  EmitError,
};

struct CallFailure {
  FailureKind kind;
  std::string error;
};

std::string_view failure_kind_name(FailureKind kind);
std::uint32_t failure_exit_code(FailureKind kind);

// ---- engine errors as call failures (the functions that return failure dicts)

CallFailure failure_of(const validate::ValidatorError& error);
CallFailure failure_of(const dict::OptionError& error);
CallFailure failure_of(const cert::CheckError& error);
// A refused edition option (`dict_version`) of a function that returns failure
// dicts: "bad_dict" whatever the option's own kind, with its message.
CallFailure edition_option_failure(const dict::OptionError& error);
// A document file that could not be read: io_failure for a missing or
// unreadable file, the validator's refusal of a file too large.
CallFailure failure_of(const text::LoadError& error);
// The fix driver: a validation error as failure_of gives it; a refused recode
// map "bad_args" with its message.
CallFailure failure_of(const fix::FixError& error);
// The merge: the kind of the error's variant ("type_conflict", ..., a refused
// recode map "bad_args") with its display text.
CallFailure failure_of(const merge::MergeError& error);
inline CallFailure bad_args_failure(std::string message) { return {FailureKind::BadArgs, std::move(message)}; }
inline CallFailure bad_dict_failure(std::string message) { return {FailureKind::BadDict, std::move(message)}; }
inline CallFailure not_ags4_failure(std::string message) { return {FailureKind::NotAgs4, std::move(message)}; }
// "unknown encoding " and the label (nothing without one).
CallFailure unknown_encoding_failure(const std::string* label);
// "{path}: {system text}", "not_found" for ENOENT/ENOTDIR, "io" otherwise.
CallFailure io_failure(std::string_view path, const OsError& error);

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
// A refused mode or edition of the Arrow emitters: RuntimeError.
PyObject* raise_emit_option_error(const dict::OptionError& error);
PyObject* raise_error(const emit::IncompleteTran& error);      // ValueError
// A group whose blocks cannot be read as one table: ValueError; a batch that
// could not be assembled: RuntimeError.
PyObject* raise_error(const tables::TableError& error);
PyObject* raise_error(const cert::MintError& error);           // ValueError with its message
// ValueError "unknown encoding " and the label (nothing without one).
PyObject* raise_unknown_encoding(const std::string* label);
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
