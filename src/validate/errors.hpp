// The one error type of the validation side, with its message and its failure
// kind; nothing here touches Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/os_error.hpp"

namespace qdl::validate {

enum class ValidatorErrc : std::uint8_t {
  NotFound,               // subject: the path
  Io,                     // subject: the path; os: the system error
  NotAgs4,                // subject: the parser's text
  Dict,                   // subject: the dictionary's name; detail: the load error's message
  UnsupportedEdition,     // subject: the edition text found
  CheckFilesNeedsSource,  // nothing
};

struct ValidatorError {
  ValidatorErrc code;
  std::string subject;
  std::string detail;
  OsError os;

  static ValidatorError not_found(std::string path) { return {ValidatorErrc::NotFound, std::move(path), {}, {}}; }
  static ValidatorError io(std::string path, OsError os) { return {ValidatorErrc::Io, std::move(path), {}, std::move(os)}; }
  static ValidatorError not_ags4(std::string text) { return {ValidatorErrc::NotAgs4, std::move(text), {}, {}}; }
  static ValidatorError dict(std::string name, std::string message) {
    return {ValidatorErrc::Dict, std::move(name), std::move(message), {}};
  }
  static ValidatorError unsupported_edition(std::string found) {
    return {ValidatorErrc::UnsupportedEdition, std::move(found), {}, {}};
  }
  static ValidatorError check_files_needs_source() { return {ValidatorErrc::CheckFilesNeedsSource, {}, {}, {}}; }
};

// The display text, e.g. "file not found: a.ags".
std::string validator_error_message(const ValidatorError& error);

// The failure of a call that returns failure dicts: the code's kind, the display text.
CallFailure validator_failure(const ValidatorError& error);

}  // namespace qdl::validate
