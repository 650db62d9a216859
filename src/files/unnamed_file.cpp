// Unnamed files: O_TMPFILE where the folder's file system has it, otherwise a
// fresh name unlinked before the file is used.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files/files.hpp"

namespace qdl::files {

Expected<UnnamedFile, OsError> UnnamedFile::create(std::string_view folder) {
  const std::string dir(folder);
  if (dir.find('\0') != std::string::npos) return unexpected(OsError{EINVAL, std::string(kNulInPath)});
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return UnnamedFile(fd);
  // File systems without unnamed files answer one of these; any other failure is the folder's.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return unexpected(OsError{errno, {}});
  std::string pattern = dir + "/.quendril-unnamed-XXXXXX";
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named < 0) return unexpected(OsError{errno, {}});
  if (::unlink(pattern.c_str()) != 0) {
    const int code = errno;
    ::close(named);
    return unexpected(OsError{code, {}});
  }
  return UnnamedFile(named);
}

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UnnamedFile::proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

Expected<Ok, OsError> UnnamedFile::sync() const {
  if (::fsync(fd_) != 0) return unexpected(OsError{errno, {}});
  return Ok{};
}

Expected<Ok, OsError> UnnamedFile::write_at(std::uint64_t offset, std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(OsError{errno, {}});
    }
    bytes.remove_prefix(std::size_t(n));
    offset += std::uint64_t(n);
  }
  return Ok{};
}

}  // namespace qdl::files
