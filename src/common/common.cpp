#include "common/fault.hpp"
#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace qdl {

void fault(std::string message) { throw Fault(std::move(message)); }

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string OsError::text() const { return message.empty() ? os_error_text(code) : message; }

bool OsError::is_not_found() const { return code == ENOENT || code == ENOTDIR; }

}  // namespace qdl
