// ValidatorError: the display texts and the failure kinds.
#include "validate/errors.hpp"

namespace qdl::validate {
namespace {

// A switch, so that a new code without a kind does not compile quietly (-Wswitch).
FailureKind failure_kind(ValidatorErrc code) {
  switch (code) {
    case ValidatorErrc::NotFound: return FailureKind::NotFound;
    case ValidatorErrc::Io: return FailureKind::Io;
    case ValidatorErrc::NotAgs4: return FailureKind::NotAgs4;
    case ValidatorErrc::Dict: return FailureKind::BadDict;
    case ValidatorErrc::UnsupportedEdition: return FailureKind::UnsupportedEdition;
    case ValidatorErrc::CheckFilesNeedsSource: return FailureKind::WorldCheckRequiresSource;
  }
  return FailureKind::NotAgs4;
}

}  // namespace

CallFailure validator_failure(const ValidatorError& error) {
  return {failure_kind(error.code), validator_error_message(error)};
}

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


}  // namespace qdl::validate
