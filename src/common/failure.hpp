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
};

struct FailureKindRow {
  FailureKind kind;
  std::string_view name;
  std::uint32_t exit_code;
};

// The names and exit codes are fixed: the command-line tool and users match on them.
inline constexpr FailureKindRow kFailureKinds[] = {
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
static_assert(rows_match_enum(kFailureKinds, &FailureKindRow::kind, FailureKind::EmitError),
              "kFailureKinds follows FailureKind's declaration order");

constexpr std::string_view failure_kind_name(FailureKind kind) { return kFailureKinds[std::size_t(kind)].name; }
constexpr std::uint32_t failure_exit_code(FailureKind kind) { return kFailureKinds[std::size_t(kind)].exit_code; }

struct CallFailure {
  FailureKind kind;
  std::string error;  // the message, as the failure dict's "error" carries it

  friend bool operator==(const CallFailure&, const CallFailure&) = default;
};

}  // namespace qdl
