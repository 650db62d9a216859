// The one error type of the validation side, with its message, failure kind and
// exit code. The module surface maps it to a failure record; nothing here
// touches Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/os_error.hpp"

namespace qdl::validate {

// Declaration order is part of the interface: it indexes the kind table.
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
// "not_found", "io", "not_ags4", "bad_dict", "unsupported_edition", "world_check_requires_source".
std::string_view validator_error_kind(ValidatorErrc code);
// 3, 3, 4, 5, 4, 5.
std::uint32_t validator_error_exit_code(ValidatorErrc code);

}  // namespace qdl::validate
