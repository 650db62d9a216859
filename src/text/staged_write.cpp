/*
 * Replaces a file's contents by writing the data to a temporary sibling and renaming it over the
 * destination. staged_write_io builds a temporary name from the process id and the clock's
 * nanoseconds, and staged_write_named does the work. A TempFile owns the descriptor and the
 * temporary path, so an early error return closes and unlinks through its destructor.
 */
#include "text/staged_write.hpp"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qdl::text {
namespace {

// Call this right after the failing call, because later calls may overwrite errno. Return values
// are built before ~TempFile runs, so its cleanup cannot alter the reported error.
OsError last_error() { return OsError{errno, {}}; }

// "a.txt" gives ".", "/a.txt" gives "/" and "d/a.txt" gives "d". The temporary file goes there
// because rename cannot cross file systems.
std::string parent_directory(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Removes the temporary file when the write does not complete.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
  }
};

Expected<Ok, OsError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    size_t chunk = data.size() < size_t(INT_MAX) ? data.size() : size_t(INT_MAX);
    ssize_t n = ::write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (n == 0) return unexpected(OsError{EIO, "failed to write whole buffer"});
    data.remove_prefix(size_t(n));
  }
  return Ok{};
}

}  // namespace

Expected<Ok, OsError> staged_write_named(std::string_view path, std::string_view data,
                                         std::string_view temp_name) {
  if (path.find('\0') != std::string_view::npos)
    return unexpected(OsError{EINVAL, "file name contained an unexpected NUL byte"});
  const std::string dest(path);
  const std::string dir = parent_directory(path);
  TempFile temp;
  temp.path = (dir == "/" ? std::string("/") : dir + "/") + std::string(temp_name);

  // A replaced destination keeps its permission bits; a new one gets 0666 & ~umask.
  struct stat existing {};
  const bool has_existing = ::stat(dest.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  // O_EXCL fails if the name is already taken, so the error branch must not unlink: that file
  // belongs to someone else.
  temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (temp.fd < 0) {
    temp.keep = true;  // nothing was created
    return unexpected(last_error());
  }
  if (auto w = write_all(temp.fd, data); !w) return w;
  if (has_existing && ::fchmod(temp.fd, existing.st_mode & 07777) != 0) return unexpected(last_error());
  // Flush before the rename, or a crash can leave a renamed but empty file.
  if (::fsync(temp.fd) != 0) return unexpected(last_error());
  // The guard gives up the descriptor before close, so a failed close is not followed by a second
  // one in the destructor.
  int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) return unexpected(last_error());
  if (::rename(temp.path.c_str(), dest.c_str()) != 0) return unexpected(last_error());
  temp.keep = true;
  // Flush the directory too, or a crash can lose the rename.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok{};
}

Expected<Ok, OsError> staged_write_io(std::string_view path, std::string_view data) {
  struct timespec now {};
  long nanos = ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0 ? now.tv_nsec : 0;
  std::string name = ".quendril-build-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + ".tmp";
  return staged_write_named(path, data, name);
}

}  // namespace qdl::text
