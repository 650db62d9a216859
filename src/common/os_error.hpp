// Operating-system errors, carried as values with their errno untouched.
#pragma once

#include <string>

namespace qdl {

struct OsError {
  int code = 0;             // errno value; 0 with a message for errors of our own
  std::string message;      // set only when it differs from os_error_text(code)

  // "No such file or directory (os error 2)", or the custom message.
  std::string text() const;
  bool is_not_found() const;  // ENOENT or ENOTDIR
};

// strerror text followed by " (os error N)".
std::string os_error_text(int code);

}  // namespace qdl
