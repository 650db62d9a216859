// Staged writes. The data goes to a temporary file in the folder of the file
// it replaces, unnamed (O_TMPFILE) where the file system allows, so that a
// crash while it is written leaves nothing behind; it is synced, given the
// replaced file's owner and permission bits, and put in place in one step: a
// new destination is linked to it; an existing one is replaced by renaming a
// temporary name of it over the destination (Linux cannot link over a name),
// so a crash between the two leaves the complete file under that name.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include "files/files.hpp"

namespace qdl::files {
namespace {

constexpr int kMaxNameAttempts = 65536;
constexpr int kMaxLinkHops = 40;
constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

OsError last_error() { return OsError{errno, {}}; }

WriteError fail_at(WriteStage stage, OsError os) { return WriteError{stage, std::move(os)}; }

// The folder part of a path; "." when there is none.
std::string directory_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string joined(const std::string& directory, std::string_view name) {
  std::string out = directory;
  if (out != "/") out.push_back('/');
  out.append(name);
  return out;
}

// Six characters from A-Z, a-z, 0-9, drawn without modulo bias from the
// operating system's randomness.
Expected<std::string, OsError> random_letters() {
  std::string out;
  while (out.size() < 6) {
    unsigned char bytes[16];
    const ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    for (ssize_t i = 0; i < n && out.size() < 6; ++i)
      if (bytes[i] < 248) out.push_back(kNameAlphabet[bytes[i] % 62]);  // 248 = 4 * 62
  }
  return out;
}

Expected<std::string, OsError> temp_name(const StageOptions& options) {
  std::string name(options.temp_prefix);
  if (options.temp_form == TempNameForm::Random) {
    auto letters = random_letters();
    if (!letters) return unexpected(std::move(letters).error());
    name += *letters;
  } else {
    struct timespec now {};
    const long nanos = ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0 ? now.tv_nsec : 0;
    name += std::to_string(::getpid()) + "-" + std::to_string(nanos);
  }
  return name + ".tmp";
}

// Tries fresh temporary names in `directory` until `attempt(path)` succeeds
// or fails otherwise than with EEXIST; the name it took.
template <class Attempt>
Expected<std::string, OsError> with_fresh_name(const std::string& directory, const StageOptions& options,
                                               Attempt attempt) {
  for (int i = 0; i < kMaxNameAttempts; ++i) {
    auto name = temp_name(options);
    if (!name) return unexpected(std::move(name).error());
    std::string path = joined(directory, *name);
    if (attempt(path)) return path;
    if (errno != EEXIST) return unexpected(last_error());
  }
  return unexpected(OsError{EEXIST, "too many temporary files exist"});
}

Expected<Ok, OsError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const std::size_t chunk = data.size() < std::size_t(INT_MAX) ? data.size() : std::size_t(INT_MAX);
    const ssize_t n = ::write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (n == 0) return unexpected(OsError{EIO, "failed to write whole buffer"});
    data.remove_prefix(std::size_t(n));
  }
  return Ok{};
}

// The file a destination names: symbolic links followed to their end. The
// lstat of the result, when it exists.
struct Resolved {
  std::string path;
  std::optional<struct stat> st;
};

// Whether the kernel with fs.protected_symlinks=1 would follow the link at
// `path`, whose own status is `link`: in a sticky world-writable folder only
// a link of the follower's or of the folder's owner. Links are followed here
// in user space, where the machine's setting would not guard them.
Expected<Ok, OsError> may_follow(const std::string& path, const struct stat& link) {
  if (link.st_uid == ::geteuid()) return Ok{};
  struct stat folder {};
  if (::stat(directory_of(path).c_str(), &folder) != 0) return unexpected(last_error());
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((folder.st_mode & kShared) != kShared || folder.st_uid == link.st_uid) return Ok{};
  return unexpected(OsError{EACCES, std::string(kForeignLinkInSharedFolder)});
}

Expected<Resolved, OsError> follow_links(std::string_view destination) {
  Resolved r{std::string(destination), std::nullopt};
  for (int hop = 0;; ++hop) {
    struct stat st {};
    // A destination that cannot be looked up is new, or its folder is
    // missing or closed: creating the temporary file reports which.
    if (::lstat(r.path.c_str(), &st) != 0) return r;
    if (!S_ISLNK(st.st_mode)) {
      r.st = st;
      return r;
    }
    if (hop == kMaxLinkHops) return unexpected(OsError{ELOOP, {}});
    if (auto allowed = may_follow(r.path, st); !allowed) return unexpected(std::move(allowed).error());
    std::string link(std::size_t(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    for (;;) {
      const ssize_t n = ::readlink(r.path.c_str(), link.data(), link.size());
      if (n < 0) return unexpected(last_error());
      if (std::size_t(n) < link.size()) {
        link.resize(std::size_t(n));
        break;
      }
      link.resize(link.size() * 2);  // the link changed and grew: read it again
    }
    r.path = !link.empty() && link.front() == '/' ? link : joined(directory_of(r.path), link);
  }
}

// The unnamed file's path for linkat, through /proc.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the unnamed file open as `fd` the name `path`; fails with EEXIST when
// the name is taken.
bool link_unnamed(int fd, const std::string& path) {
  if (::linkat(AT_FDCWD, proc_fd_path(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  // No /proc: the direct form, which needs CAP_DAC_READ_SEARCH.
  return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

void sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename stands; only its durability is left to the system
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Expected<StagedFile, WriteError> StagedFile::create(std::string_view destination, const StageOptions& options) {
  if (destination.find('\0') != std::string_view::npos)
    return unexpected(fail_at(WriteStage::Create, OsError{EINVAL, std::string(kNulInPath)}));
  auto resolved = follow_links(destination);
  if (!resolved) return unexpected(fail_at(WriteStage::Create, std::move(resolved).error()));
  StagedFile file;
  file.options_ = options;
  file.target_ = std::move(resolved->path);
  file.directory_ = directory_of(file.target_);
  if (const auto& st = resolved->st) {
    if (S_ISDIR(st->st_mode)) return unexpected(fail_at(WriteStage::Place, OsError{EISDIR, {}}));
    if (!S_ISREG(st->st_mode))
      return unexpected(fail_at(WriteStage::Place, OsError{EINVAL, std::string(kNotRegularFile)}));
    file.existing_ = Existing{st->st_uid, st->st_gid, st->st_mode};
  }

  if (options.unnamed_temp) {
    file.fd_ = ::open(file.directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, options.new_file_mode);
    if (file.fd_ >= 0) {
      file.unnamed_ = true;
      return file;
    }
    // File systems without unnamed files answer one of these; the named
    // temporary file serves there. Any other failure is the folder's.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return unexpected(fail_at(WriteStage::Create, last_error()));
  }
  int fd = -1;
  auto named = with_fresh_name(file.directory_, options, [&](const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, options.new_file_mode);
    return fd >= 0;
  });
  if (!named) return unexpected(fail_at(WriteStage::Create, std::move(named).error()));
  file.fd_ = fd;
  file.temp_path_ = std::move(*named);
  return file;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      unnamed_(other.unnamed_),
      target_(std::move(other.target_)),
      directory_(std::move(other.directory_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      options_(other.options_),
      existing_(other.existing_),
      buffer_(std::move(other.buffer_)),
      failure_(std::move(other.failure_)) {}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (fd_ >= 0) ::close(fd_);  // an unnamed file goes with its last descriptor
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

bool StagedFile::drain() {
  if (buffer_.empty()) return true;
  auto written = write_all(fd_, buffer_);
  buffer_.clear();
  if (!written) {
    failure_ = std::move(written).error();
    return false;
  }
  return true;
}

bool StagedFile::put(std::string_view bytes) {
  if (failure_ || fd_ < 0) return false;
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
    buffer_.append(bytes);
    return true;
  }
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

Expected<Ok, WriteError> StagedFile::commit() {
  auto fail = [this](WriteStage stage, OsError error) {
    discard();
    return unexpected(fail_at(stage, std::move(error)));
  };
  if (fd_ < 0) return fail(WriteStage::Flush, {EBADF, {}});
  if (failure_ || !drain()) return fail(WriteStage::Flush, *failure_);
  // Sync before the file takes the destination's place, or a crash can leave
  // the destination empty.
  if (::fsync(fd_) != 0) return fail(WriteStage::Flush, last_error());
  if (existing_) {
    // Owner and group where the process may set them; when it may not set
    // the owner, at least the group. EPERM: not allowed; EINVAL: an id this
    // user namespace does not map.
    const auto refused = [] { return errno == EPERM || errno == EINVAL; };
    if (::fchown(fd_, existing_->uid, existing_->gid) != 0) {
      if (!refused()) return fail(WriteStage::Place, last_error());
      if (::fchown(fd_, uid_t(-1), existing_->gid) != 0 && !refused()) return fail(WriteStage::Place, last_error());
    }
    if (::fchmod(fd_, existing_->mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0)
      return fail(WriteStage::Place, last_error());
  }
  if (unnamed_) {
    // A new destination takes the file's name in one step; an existing one
    // is replaced by renaming a name of the file over it.
    bool placed = !existing_ && link_unnamed(fd_, target_);
    if (!placed && (existing_ || errno == EEXIST)) {
      const int fd = fd_;
      auto named = with_fresh_name(directory_, options_, [fd](const std::string& path) { return link_unnamed(fd, path); });
      if (!named) return fail(WriteStage::Place, std::move(named).error());
      temp_path_ = std::move(*named);
    } else if (!placed) {
      return fail(WriteStage::Place, last_error());
    }
  }
  if (!temp_path_.empty()) {
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) return fail(WriteStage::Place, last_error());
    temp_path_.clear();  // the file now is the destination
  }
  ::close(std::exchange(fd_, -1));
  // Sync the folder too, or a crash can lose the new name.
  sync_directory(directory_);
  return Ok{};
}

Expected<Ok, WriteError> write_file(std::string_view destination, std::string_view data, const StageOptions& options) {
  auto file = StagedFile::create(destination, options);
  if (!file) return unexpected(std::move(file).error());
  file->put(data);
  return file->commit();
}

}  // namespace qdl::files
