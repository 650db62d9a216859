// ValidatorError: messages and the kind / exit-code table indexed by variant.
#include "validate/errors.hpp"

#include <iterator>

namespace qdl::validate {
namespace {

struct ErrcInfo {
  ValidatorErrc code;
  std::string_view kind;
  std::uint32_t exit_code;
};

constexpr ErrcInfo kErrcInfo[] = {
    {ValidatorErrc::NotFound, "not_found", 3},
    {ValidatorErrc::Io, "io", 3},
    {ValidatorErrc::NotAgs4, "not_ags4", 4},
    {ValidatorErrc::Dict, "bad_dict", 5},
    {ValidatorErrc::UnsupportedEdition, "unsupported_edition", 4},
    {ValidatorErrc::CheckFilesNeedsSource, "world_check_requires_source", 5},
};

constexpr bool rows_match_enum_order() {
  for (std::size_t i = 0; i < std::size(kErrcInfo); ++i)
    if (std::size_t(kErrcInfo[i].code) != i) return false;
  return std::size(kErrcInfo) == std::size_t(ValidatorErrc::CheckFilesNeedsSource) + 1;
}
static_assert(rows_match_enum_order());

}  // namespace

std::string validator_error_message(const ValidatorError& e) {
  // The texts are fixed; the command-line tool and users match on them.
  switch (e.code) {
    case ValidatorErrc::NotFound: return "file not found: " + e.subject;
    case ValidatorErrc::Io: return "read error on " + e.subject + ": " + e.os.text();
    case ValidatorErrc::NotAgs4: return "not a parseable AGS4 file: " + e.subject;
    case ValidatorErrc::Dict: return "custom dictionary " + e.subject + ": " + e.detail;
    case ValidatorErrc::UnsupportedEdition:
      return "AGS edition " + e.subject +
             " is not supported \u2014 only AGS4 editions 4.0.3/4.0.4/4.1/4.1.1/4.2 are bundled";
    case ValidatorErrc::CheckFilesNeedsSource:
      return "the on-disk FILE/ check (check_files) needs a source path to look beside \u2014 it cannot be run "
             "against bytes or text";
  }
  return {};
}

std::string_view validator_error_kind(ValidatorErrc code) { return kErrcInfo[std::size_t(code)].kind; }
std::uint32_t validator_error_exit_code(ValidatorErrc code) { return kErrcInfo[std::size_t(code)].exit_code; }

}  // namespace qdl::validate
