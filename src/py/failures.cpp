#include "py/failures.hpp"

#include <cerrno>

#include "py/bind/ref.hpp"

namespace qdl::py {
namespace {

struct KindInfo {
  FailureKind kind;
  std::string_view name;
  std::uint32_t exit_code;
};

constexpr KindInfo kKinds[] = {
    {FailureKind::NotFound, "not_found", 3},
    {FailureKind::Io, "io", 3},
    {FailureKind::NotAgs4, "not_ags4", 4},
    {FailureKind::UnsupportedEdition, "unsupported_edition", 4},
    {FailureKind::StaleCert, "stale_cert", 4},
    {FailureKind::BadDict, "bad_dict", 5},
    {FailureKind::BadArgs, "bad_args", 5},
    {FailureKind::WorldCheckRequiresSource, "world_check_requires_source", 5},
    {FailureKind::TypeConflict, "type_conflict", 6},
    {FailureKind::UnitConflict, "unit_conflict", 6},
    {FailureKind::MissingTran, "missing_tran", 6},
    {FailureKind::KeyCollision, "key_collision", 6},
    {FailureKind::EmitError, "emit_error", 6},
};

constexpr bool rows_match_enum_order() {
  for (size_t i = 0; i < std::size(kKinds); ++i)
    if (size_t(kKinds[i].kind) != i) return false;
  return std::size(kKinds) == size_t(FailureKind::EmitError) + 1;
}
static_assert(rows_match_enum_order());

PyObject* os_error_type(int code) {
  switch (code) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case EPIPE: return PyExc_BrokenPipeError;
    case EEXIST: return PyExc_FileExistsError;
    case EAGAIN: return PyExc_BlockingIOError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EINTR: return PyExc_InterruptedError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

}  // namespace

std::string_view failure_kind_name(FailureKind kind) { return kKinds[size_t(kind)].name; }
std::uint32_t failure_exit_code(FailureKind kind) { return kKinds[size_t(kind)].exit_code; }

CallFailure unknown_encoding_failure(const std::string* label) {
  return bad_args_failure("unknown encoding " + (label ? *label : std::string()));
}

CallFailure io_failure(std::string_view path, const OsError& error) {
  return {error.is_not_found() ? FailureKind::NotFound : FailureKind::Io,
          std::string(path) + ": " + error.text()};
}

PyObject* failure_dict(const CallFailure& failure) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  std::string_view kind = failure_kind_name(failure.kind);
  Ref kind_text = Ref::steal(PyUnicode_FromStringAndSize(kind.data(), Py_ssize_t(kind.size())));
  Ref error_text = Ref::steal(
      PyUnicode_DecodeUTF8(failure.error.data(), Py_ssize_t(failure.error.size()), "replace"));
  Ref exit_code = Ref::steal(PyLong_FromUnsignedLong(failure_exit_code(failure.kind)));
  if (!kind_text || !error_text || !exit_code) return nullptr;
  if (PyDict_SetItemString(dict.get(), "ok", Py_False) < 0 ||
      PyDict_SetItemString(dict.get(), "error_kind", kind_text.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "error", error_text.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "exit_code", exit_code.get()) < 0)
    return nullptr;
  return dict.release();
}

PyObject* raise_message(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_os_error(const OsError& error) {
  PyObject* type = os_error_type(error.code);
  if (type == PyExc_MemoryError) return PyErr_NoMemory();
  return raise_message(type, error.text());
}

}  // namespace qdl::py
