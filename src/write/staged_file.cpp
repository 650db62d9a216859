// The temporary file behind the compatibility path writer: exclusive creation
// under a random name beside the destination, buffered writes, and a commit
// that reaches stable storage before and after the rename.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "write/write.hpp"

namespace qdl::write {
namespace {

// The temporary file's name is this prefix, six random characters and the suffix; on Unix the
// leading dot keeps it out of plain directory listings.
constexpr std::string_view kTempPrefix = ".quendril-compat-";
constexpr std::string_view kTempSuffix = ".tmp";
// Only a name that already exists uses up an attempt; any other open error ends `create` at once.
constexpr int kMaxNameAttempts = 65536;
// Holds 62 characters; `random_name_part` depends on that count in both its `% 62` and its cut-off
// of 248, so the three change together.
constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Must run before another call can overwrite errno. In `fail(stage, last_error())` the argument is
// evaluated first, so the close and unlink in `discard` cannot disturb it.
OsError last_error() { return OsError{errno, {}}; }

// The directory part of the destination; "." when there is none.
std::string directory_of(std::string_view path) {
  // "out/a.ags" gives "out", "/a.ags" gives "/", and "a.ags" has no slash.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Six characters from A-Z, a-z, 0-9, drawn without modulo bias from the
// operating system's randomness.
Expected<std::string, OsError> random_name_part() {
  std::string out;
  while (out.size() < 6) {
    unsigned char bytes[16];
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    // Uses just the `n` bytes delivered, which may be fewer than asked for. Byte 247 gives index
    // 61, the last character; 248 to 255 would give A to H an extra chance, so they are dropped
    // and the outer loop draws again if needed.
    for (ssize_t i = 0; i < n && out.size() < 6; ++i)
      if (bytes[i] < 248) out.push_back(kNameAlphabet[bytes[i] % 62]);  // 248 = 4 * 62
  }
  return out;
}

Expected<Ok, OsError> write_all(int fd, std::string_view data) {
  // A write may take part of the data: if 4 of 10 bytes go out, the next round starts at the
  // fifth.
  while (!data.empty()) {
    const std::size_t chunk = data.size() < std::size_t(INT_MAX) ? data.size() : std::size_t(INT_MAX);
    const ssize_t n = ::write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    // No progress on a non-empty chunk would repeat forever, so it becomes an error.
    if (n == 0) return unexpected(OsError{EIO, "failed to write whole buffer"});
    data.remove_prefix(std::size_t(n));
  }
  return Ok{};
}

}  // namespace

std::string compat_write_error_message(const CompatWriteError& error) {
  const char* prefix = "compat write: temp file: ";
  if (error.stage == CompatStage::Flush) prefix = "compat write: flush: ";
  if (error.stage == CompatStage::Rename) prefix = "compat write: rename into place: ";
  return prefix + error.error.text();
}

Expected<StagedFileSink, CompatWriteError> StagedFileSink::create(std::string_view destination) {
  // `c_str()` paths end at the first NUL, so such a name would silently reach a different, shorter
  // path.
  if (destination.find('\0') != std::string_view::npos)
    return unexpected(CompatWriteError{CompatStage::TempFile, {EINVAL, "file name contained an unexpected NUL byte"}});
  StagedFileSink sink;
  sink.destination_ = std::string(destination);
  // The temporary file sits in the destination's own directory because rename cannot move a file
  // across file systems.
  sink.directory_ = directory_of(destination);
  const std::string stem = sink.directory_ == "/" ? "/" : sink.directory_ + "/";
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto part = random_name_part();
    if (!part) return unexpected(CompatWriteError{CompatStage::TempFile, std::move(part).error()});
    std::string candidate = stem;
    candidate.append(kTempPrefix).append(*part).append(kTempSuffix);
    // O_EXCL makes the open fail with EEXIST instead of reusing a file or following a link of that
    // name. Mode 0600 keeps the unfinished contents to the owner.
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      sink.fd_ = fd;
      sink.temp_path_ = std::move(candidate);
      sink.buffer_.reserve(kBufferSize);
      return sink;
    }
    if (errno != EEXIST) return unexpected(CompatWriteError{CompatStage::TempFile, last_error()});
  }
  return unexpected(CompatWriteError{CompatStage::TempFile, {EEXIST, "too many temporary files exist"}});
}

// A moved-from string has no guaranteed value, so the source's path is cleared explicitly;
// otherwise its destructor could unlink the file this sink now owns.
StagedFileSink::StagedFileSink(StagedFileSink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      destination_(std::move(other.destination_)),
      directory_(std::move(other.directory_)),
      temp_path_(std::move(other.temp_path_)),
      buffer_(std::move(other.buffer_)),
      failure_(std::move(other.failure_)) {
  other.temp_path_.clear();
}

// A sink destroyed without a successful `commit` removes its temporary file; after one, there is
// nothing left to close or unlink.
StagedFileSink::~StagedFileSink() { discard(); }

// Can run repeatedly, since the descriptor and path are reset once dealt with. Bytes still in
// `buffer_` are not written.
void StagedFileSink::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

// The buffer is emptied on failure too, so a partly written block is not sent twice; `failure_`
// then makes `put` and `commit` refuse.
bool StagedFileSink::drain() {
  if (buffer_.empty()) return true;
  auto written = write_all(fd_, buffer_);
  buffer_.clear();
  if (!written) {
    failure_ = std::move(written).error();
    return false;
  }
  return true;
}

// True may mean that the bytes are only buffered, so a write error can surface in a later `put` or
// in `commit`.
bool StagedFileSink::put(std::string_view bytes) {
  if (failure_ || fd_ < 0) return false;
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return true;
  }
  // Earlier bytes must go out first, or a large piece written directly would overtake them.
  if (!drain()) return false;
  if (bytes.size() >= kBufferSize) {  // larger than the buffer: straight through
    auto written = write_all(fd_, bytes);
    if (!written) {
      failure_ = std::move(written).error();
      return false;
    }
    return true;
  }
  buffer_.append(bytes);
  return true;
}

// A failure up to and including the rename leaves the destination's contents as they were and
// removes the temporary file.
Expected<Ok, CompatWriteError> StagedFileSink::commit() {
  auto fail = [this](CompatStage stage, OsError error) {
    discard();
    return unexpected(CompatWriteError{stage, std::move(error)});
  };
  // Reached on a second `commit` or on a sink that was moved from.
  if (fd_ < 0) return fail(CompatStage::Flush, {EBADF, {}});
  if (failure_) return fail(CompatStage::Flush, *failure_);
  if (!drain()) return fail(CompatStage::Flush, *failure_);
  // Sync before the rename, or a crash can leave a renamed but empty file.
  if (::fsync(fd_) != 0) return fail(CompatStage::Flush, last_error());
  // A replaced destination keeps its permission bits.
  struct stat existing {};
  if (::stat(destination_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(fd_, existing.st_mode & 07777) != 0)
    return fail(CompatStage::Rename, last_error());
  if (::rename(temp_path_.c_str(), destination_.c_str()) != 0) return fail(CompatStage::Rename, last_error());
  // With the path empty, a later `discard` cannot unlink whatever may by then carry the old
  // temporary name.
  temp_path_.clear();  // the file now is the destination
  const int fd = std::exchange(fd_, -1);
  ::close(fd);
  // Sync the directory too, or a crash can lose the rename.
  const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Ok{};
}

}  // namespace qdl::write
