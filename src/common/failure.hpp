// Why a call that takes an AGS4 document refused it: the failure kinds with
// their names and exit codes, and the failure itself. Engines return it; the
// Python surface turns it into the failure dict {ok, error_kind, error,
// exit_code}, and the command-line tool exits with the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "common/enum_table.hpp"

namespace qdl {

// Declaration order indexes kFailureKinds.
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
  Count,  // closes the enum (common/enum_table.hpp): add a kind before it
};

// The classes of exit code the command-line tool exits with, for a failure
// dict's kind and for the "quendril error (exit N): ..." of the functions
// that raise (py/failures.cpp).
enum class ExitClass : std::uint32_t { FileSystem = 3, Document = 4, Arguments = 5, Operation = 6 };

struct FailureKindRow {
  FailureKind kind;
  std::string_view name;
  ExitClass exit_class;
};

// The names and exit codes are fixed: the command-line tool and users match on them.
inline constexpr FailureKindRow kFailureKinds[] = {
    {FailureKind::NotFound, "not_found", ExitClass::FileSystem},
    {FailureKind::Io, "io", ExitClass::FileSystem},
    {FailureKind::NotAgs4, "not_ags4", ExitClass::Document},
    {FailureKind::UnsupportedEdition, "unsupported_edition", ExitClass::Document},
    {FailureKind::StaleCert, "stale_cert", ExitClass::Document},
    {FailureKind::BadDict, "bad_dict", ExitClass::Arguments},
    {FailureKind::BadArgs, "bad_args", ExitClass::Arguments},
    {FailureKind::WorldCheckRequiresSource, "world_check_requires_source", ExitClass::Arguments},
    {FailureKind::TypeConflict, "type_conflict", ExitClass::Operation},
    {FailureKind::UnitConflict, "unit_conflict", ExitClass::Operation},
    {FailureKind::MissingTran, "missing_tran", ExitClass::Operation},
    {FailureKind::KeyCollision, "key_collision", ExitClass::Operation},
    {FailureKind::EmitError, "emit_error", ExitClass::Operation},
};
static_assert(rows_match_enum(kFailureKinds, &FailureKindRow::kind),
              "kFailureKinds has one row per FailureKind, in declaration order");

constexpr std::string_view failure_kind_name(FailureKind kind) { return kFailureKinds[std::size_t(kind)].name; }
constexpr std::uint32_t exit_code(ExitClass exit_class) { return std::uint32_t(exit_class); }
constexpr std::uint32_t failure_exit_code(FailureKind kind) {
  return exit_code(kFailureKinds[std::size_t(kind)].exit_class);
}

struct CallFailure {
  FailureKind kind;
  std::string error;  // the message, as the failure dict's "error" carries it

  friend bool operator==(const CallFailure&, const CallFailure&) = default;
};

}  // namespace qdl
