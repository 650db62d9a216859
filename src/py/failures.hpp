// Failures of module calls: the failure dict and the mapping of engine errors
// to Python exceptions. The only place that turns an engine's error into Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/os_error.hpp"
#include "py/bind/python.hpp"

namespace qdl::py {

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

inline CallFailure bad_args_failure(std::string message) { return {FailureKind::BadArgs, std::move(message)}; }
inline CallFailure bad_dict_failure(std::string message) { return {FailureKind::BadDict, std::move(message)}; }
CallFailure unknown_encoding_failure(const std::string* label);
// "{path}: {system text}", "not_found" for ENOENT/ENOTDIR, "io" otherwise.
CallFailure io_failure(std::string_view path, const OsError& error);

// {"ok": False, "error_kind", "error", "exit_code"} in that order; nullptr with an exception on failure.
PyObject* failure_dict(const CallFailure& failure);

// Raises the OSError subclass that matches the error's errno, with the system text.
PyObject* raise_os_error(const OsError& error);

// Raises `type` with a UTF-8 message.
PyObject* raise_message(PyObject* type, std::string_view message);

}  // namespace qdl::py
