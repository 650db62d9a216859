#include "py/failures.hpp"

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include "cert/cert.hpp"
#include "common/enum_table.hpp"
#include "dict/host_options.hpp"
#include "emit/emit.hpp"
#include "fix/fix.hpp"
#include "merge/merge.hpp"
#include "py/bind/objects.hpp"
#include "tables/tables.hpp"
#include "text/document.hpp"
#include "text/raw_groups.hpp"
#include "transport/transport.hpp"
#include "validate/errors.hpp"
#include "validate/validate.hpp"
#include "write/write.hpp"

namespace qdl::py {
namespace {

struct KindRow {
  FailureKind code;
  std::string_view name;
  std::uint32_t exit_code;
};

// The texts and exit codes are fixed: the command-line tool and users match on them.
constexpr KindRow kKinds[] = {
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
static_assert(rows_match_enum(kKinds, FailureKind::EmitError));

struct ValidatorRow {
  validate::ValidatorErrc code;
  FailureKind kind;
};
constexpr ValidatorRow kValidatorKinds[] = {
    {validate::ValidatorErrc::NotFound, FailureKind::NotFound},
    {validate::ValidatorErrc::Io, FailureKind::Io},
    {validate::ValidatorErrc::NotAgs4, FailureKind::NotAgs4},
    {validate::ValidatorErrc::Dict, FailureKind::BadDict},
    {validate::ValidatorErrc::UnsupportedEdition, FailureKind::UnsupportedEdition},
    {validate::ValidatorErrc::CheckFilesNeedsSource, FailureKind::WorldCheckRequiresSource},
};
static_assert(rows_match_enum(kValidatorKinds, validate::ValidatorErrc::CheckFilesNeedsSource));

struct OptionRow {
  dict::OptionError::Kind code;
  FailureKind kind;
};
constexpr OptionRow kOptionKinds[] = {
    {dict::OptionError::Kind::BadArgs, FailureKind::BadArgs},
    {dict::OptionError::Kind::BadDict, FailureKind::BadDict},
};
static_assert(rows_match_enum(kOptionKinds, dict::OptionError::Kind::BadDict));

// The exception an emit error raises, by the door it leaves through: the
// Arrow emitters raise RuntimeError, the compat writers ValueError.
struct EmitRow {
  write::EmitErrc code;
  PyObject* const* arrow;
  PyObject* const* compat;
};
const EmitRow kEmitExceptions[] = {
    {write::EmitErrc::Write, &PyExc_RuntimeError, &PyExc_ValueError},
    {write::EmitErrc::Reparse, &PyExc_RuntimeError, &PyExc_ValueError},
    {write::EmitErrc::Invalid, &PyExc_RuntimeError, &PyExc_ValueError},
    {write::EmitErrc::EmbeddedNewline, &PyExc_RuntimeError, &PyExc_ValueError},
    {write::EmitErrc::UnwritableColumn, &PyExc_RuntimeError, &PyExc_ValueError},
};
static_assert(std::size(kEmitExceptions) == std::size_t(write::EmitErrc::UnwritableColumn) + 1);

const EmitRow& emit_row(write::EmitErrc code) {
  for (const EmitRow& row : kEmitExceptions)
    if (row.code == code) return row;
  return kEmitExceptions[0];
}

struct CheckRow {
  cert::CheckErrc code;
  FailureKind kind;
};
constexpr CheckRow kCheckKinds[] = {
    {cert::CheckErrc::NotFound, FailureKind::NotFound},
    {cert::CheckErrc::Io, FailureKind::Io},
    {cert::CheckErrc::NotAgs4, FailureKind::NotAgs4},
    {cert::CheckErrc::UnsupportedEdition, FailureKind::UnsupportedEdition},
    {cert::CheckErrc::StaleCert, FailureKind::StaleCert},
    {cert::CheckErrc::BadDict, FailureKind::BadDict},
    {cert::CheckErrc::BadArgs, FailureKind::BadArgs},
    {cert::CheckErrc::WorldCheckRequiresSource, FailureKind::WorldCheckRequiresSource},
};
static_assert(rows_match_enum(kCheckKinds, cert::CheckErrc::WorldCheckRequiresSource));

// A row without a kind passes the error on to the mapping of the error it carries.
struct LoadRow {
  text::LoadError::Kind code;
  std::optional<FailureKind> kind;  // none: the parse error's
};
constexpr LoadRow kLoadKinds[] = {
    {text::LoadError::Kind::NotFound, FailureKind::NotFound},
    {text::LoadError::Kind::Io, FailureKind::Io},
    {text::LoadError::Kind::Parse, std::nullopt},
};
static_assert(rows_match_enum(kLoadKinds, text::LoadError::Kind::Parse));

struct FixRow {
  fix::FixErrc code;
  std::optional<FailureKind> kind;  // none: the validator error's
};
constexpr FixRow kFixKinds[] = {
    {fix::FixErrc::Validator, std::nullopt},
    {fix::FixErrc::Recode, FailureKind::BadArgs},
};
static_assert(rows_match_enum(kFixKinds, fix::FixErrc::Recode));

struct MergeRow {
  merge::MergeErrc code;
  FailureKind kind;
};
constexpr MergeRow kMergeKinds[] = {
    {merge::MergeErrc::TypeConflict, FailureKind::TypeConflict},
    {merge::MergeErrc::UnitConflict, FailureKind::UnitConflict},
    {merge::MergeErrc::MissingTran, FailureKind::MissingTran},
    {merge::MergeErrc::Recode, FailureKind::BadArgs},
    {merge::MergeErrc::KeyCollision, FailureKind::KeyCollision},
    {merge::MergeErrc::Emit, FailureKind::EmitError},
    {merge::MergeErrc::BlockHeadings, FailureKind::NotAgs4},
    {merge::MergeErrc::LineBreak, FailureKind::EmitError},
};
static_assert(rows_match_enum(kMergeKinds, merge::MergeErrc::LineBreak));

struct CoreExitRow {
  text::CoreError::Kind code;
  std::uint32_t exit_code;
};
// The exit codes that "quendril error (exit {}): ..." reports; the command-line tool exits with them.
constexpr CoreExitRow kCoreExitCodes[] = {
    {text::CoreError::Kind::NotFound, 3},
    {text::CoreError::Kind::Schema, 6},
    {text::CoreError::Kind::DuplicateHeading, 6},
    {text::CoreError::Kind::RaggedRow, 6},
};
static_assert(rows_match_enum(kCoreExitCodes, text::CoreError::Kind::RaggedRow));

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
static_assert(rows_match_enum(kTransportKinds, transport::TransportErrc::KeyRecipient));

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

PyObject* raise_message(PyObject* type, std::string_view message) {
  PyErr_SetObject(type, new_str(message).get());
  return nullptr;
}

}  // namespace

std::string_view failure_kind_name(FailureKind kind) { return kKinds[std::size_t(kind)].name; }
std::uint32_t failure_exit_code(FailureKind kind) { return kKinds[std::size_t(kind)].exit_code; }

CallFailure failure_of(const validate::ValidatorError& error) {
  return {kValidatorKinds[std::size_t(error.code)].kind, validate::validator_error_message(error)};
}

CallFailure failure_of(const dict::OptionError& error) {
  return {kOptionKinds[std::size_t(error.kind)].kind, error.message};
}

CallFailure failure_of(const cert::CheckError& error) {
  return {kCheckKinds[std::size_t(error.code)].kind, error.message};
}

CallFailure edition_option_failure(const dict::OptionError& error) {
  return bad_dict_failure(error.message);
}

CallFailure failure_of(const text::LoadError& error) {
  const std::optional<FailureKind> kind = kLoadKinds[std::size_t(error.kind)].kind;
  if (!kind) return failure_of(validate::validator_error_from_parse(error.parse));
  return {*kind, error.path + ": " + error.os.text()};
}

CallFailure failure_of(const fix::FixError& error) {
  const std::optional<FailureKind> kind = kFixKinds[std::size_t(error.code)].kind;
  if (!kind) return failure_of(error.validator);
  return {*kind, fix::fix_error_message(error)};
}

CallFailure failure_of(const merge::MergeError& error) {
  return {kMergeKinds[std::size_t(error.code)].kind, merge::merge_error_message(error)};
}

CallFailure unknown_encoding_failure(const std::string* label) {
  return bad_args_failure("unknown encoding " + (label ? *label : std::string()));
}

CallFailure io_failure(std::string_view path, const OsError& error) {
  return {error.is_not_found() ? FailureKind::NotFound : FailureKind::Io, std::string(path) + ": " + error.text()};
}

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
  if (error.code == ENOMEM) return PyErr_NoMemory();
  PyObject* type = PyExc_OSError;
  for (const ErrnoRow& row : kErrnoTypes)
    if (row.code == error.code) type = *row.type;
  // One argument keeps the message exactly the system text; the errno goes on
  // the attribute, where callers look for it.
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(type, new_str(error.text()).get(), nullptr));
  if (!exc) return nullptr;
  if (error.code != 0 && PyObject_SetAttrString(exc.get(), "errno", new_int(error.code).get()) < 0) return nullptr;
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
PyObject* raise_error(const write::EmitError& error) {
  return raise_message(*emit_row(error.kind).compat, write::emit_error_message(error));
}
PyObject* raise_arrow_emit_error(const write::EmitError& error) {
  return raise_message(*emit_row(error.kind).arrow, write::emit_error_message(error));
}
PyObject* raise_emit_option_error(const dict::OptionError& error) { return raise_runtime_error(error.message); }
PyObject* raise_error(const emit::IncompleteTran& error) {
  return raise_value_error(emit::incomplete_tran_message(error));
}
PyObject* raise_error(const cert::MintError& error) { return raise_value_error(error.message); }
PyObject* raise_unknown_encoding(const std::string* label) {
  return raise_value_error(unknown_encoding_failure(label).error);
}
PyObject* raise_compat_write_error(const files::WriteError& error) {
  return raise_runtime_error(write::compat_write_error_message(error));
}

PyObject* raise_exit_error(const text::CoreError& error) {
  const std::uint32_t exit_code = kCoreExitCodes[std::size_t(error.kind)].exit_code;
  return raise_runtime_error("quendril error (exit " + std::to_string(exit_code) +
                             "): " + text::core_error_message(error));
}

PyObject* raise_error(const transport::TransportError& error) {
  // NotFound carries the path as the caller passed it; the others their display text.
  if (kTransportKinds[std::size_t(error.code)].kind == text::CoreError::Kind::NotFound)
    return raise_exit_error(text::CoreError::not_found(error.message));
  return raise_exit_error(text::CoreError::schema(transport::transport_error_text(error)));
}

PyObject* raise_missing_pyarrow() {
  PyObject* cause = PyErr_GetRaisedException();
  raise_message(PyExc_ImportError,
                "tables need the pyarrow package: install it with `pip install pyarrow` "
                "(or `pip install quendril-native[arrow]`)");
  if (cause) {
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, cause);  // steals cause
    PyErr_SetRaisedException(error);
  }
  return nullptr;
}

}  // namespace qdl::py
