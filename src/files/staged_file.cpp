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
#include <deque>
#include <utility>
#include <vector>

#include "files/files.hpp"
#include "files/owned_fd.hpp"

namespace qdl::files {
namespace {

using detail::OwnedFd;

constexpr int kMaxNameAttempts = 65536;
constexpr int kMaxLinkHops = 40;
constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

OsError last_error() { return OsError{errno, {}}; }

WriteError fail_at(WriteStage stage, OsError os) { return WriteError{stage, std::move(os)}; }

// `name` after the folder `folder`, as a path; `name` alone when the folder is
// the current one ("").
std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out.push_back('/');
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
    QDL_TRY(letters, random_letters());
    name += letters;
  } else {
    struct timespec now {};
    const long nanos = ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0 ? now.tv_nsec : 0;
    name += std::to_string(::getpid()) + "-" + std::to_string(nanos);
  }
  return name + ".tmp";
}

// Tries fresh temporary names until `attempt(name)` succeeds or fails
// otherwise than with EEXIST; the name it took.
template <class Attempt>
Expected<std::string, OsError> with_fresh_name(const StageOptions& options, Attempt attempt) {
  for (int i = 0; i < kMaxNameAttempts; ++i) {
    QDL_TRY(name, temp_name(options));
    if (attempt(name)) return name;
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

// Where a destination leads once every link on its path is followed: its
// folder, open, and its name there; the path as the caller would write it;
// the status of what the name holds, when it holds something. A path that
// names a folder (a trailing "/", ".", "..") leads to that folder's status.
struct Resolved {
  OwnedFd folder;
  std::string name;
  std::string path;
  std::optional<struct stat> st;
};

// The folder `name` in the folder open as `at`, open for walking (O_PATH).
Expected<OwnedFd, OsError> open_folder(int at, const char* name) {
  OwnedFd folder(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return unexpected(last_error());
  return folder;
}

// The parts of `path` put before those still to walk, in order. Empty parts
// and "." are dropped, but a path that ends in a folder ("/", "/.") keeps a
// last "." to say so: the kernel wants a folder there.
void put_parts_before(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  if (!path.empty() && (path.back() == '/' || path.ends_with("/.") || path == ".")) parts.emplace_back(".");
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// Whether the kernel with fs.protected_symlinks=1 would follow the link whose
// own status is `link`, in the folder open as `folder`: in a sticky
// world-writable folder only a link of the follower's or of the folder's
// owner. Links are followed here in user space, where the machine's setting
// would not guard them.
Expected<Ok, OsError> may_follow(int folder, const struct stat& link, bool last) {
  if (link.st_uid == ::geteuid()) return Ok{};
  struct stat st {};
  if (::fstat(folder, &st) != 0) return unexpected(last_error());
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((st.st_mode & kShared) != kShared || st.st_uid == link.st_uid) return Ok{};
  return unexpected(
      OsError{EACCES, std::string(last ? kForeignLinkInSharedFolder : kForeignFolderLinkInSharedFolder)});
}

// The text of the link open (O_PATH, not followed) as `link`, whose size the
// status says.
Expected<std::string, OsError> link_text(int link, const struct stat& st) {
  std::string text(std::size_t(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
    if (n < 0) return unexpected(last_error());
    if (std::size_t(n) < text.size()) {
      text.resize(std::size_t(n));
      return text;
    }
    text.resize(text.size() * 2);  // the size was not the text's: read it again
  }
}

// Walks `destination` one part at a time, as the kernel does, but judging
// every link before it is followed. Each folder is opened from the one before
// it without following a link (O_NOFOLLOW), so what was judged is what is
// used.
Expected<Resolved, OsError> resolve(std::string_view destination) {
  if (destination.empty()) return unexpected(OsError{ENOENT, {}});
  std::deque<std::string> pending;
  put_parts_before(pending, destination);
  const bool absolute = destination.front() == '/';
  Resolved r;
  std::string folder_path = absolute ? "/" : "";
  QDL_TRY(start, open_folder(AT_FDCWD, absolute ? "/" : "."));
  r.folder = std::move(start);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (part == ".") continue;  // after a trailing "/": a folder, which the next part or the end needs
    if (part == "..") {         // never a link
      QDL_TRY(parent, open_folder(r.folder.get(), ".."));
      r.folder = std::move(parent);
      folder_path = joined(folder_path, part);
      continue;
    }
    OwnedFd at(::openat(r.folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (at.ok() && ::fstat(at.get(), &st) != 0) return unexpected(last_error());
    if (!at.ok() || !S_ISLNK(st.st_mode)) {
      if (last) {
        // A destination that cannot be looked up is new, or its folder is
        // closed to this user: creating the temporary file reports which.
        if (at.ok()) r.st = st;
        r.name = part;
        r.path = joined(folder_path, part);
        return r;
      }
      if (!at.ok()) return unexpected(last_error());
      if (!S_ISDIR(st.st_mode)) return unexpected(OsError{ENOTDIR, {}});
      r.folder = std::move(at);
      folder_path = joined(folder_path, part);
      continue;
    }
    if (++links > kMaxLinkHops) return unexpected(OsError{ELOOP, {}});
    QDL_TRY_OK(may_follow(r.folder.get(), st, last));
    QDL_TRY(text, link_text(at.get(), st));
    if (text.empty()) return unexpected(OsError{ENOENT, {}});
    put_parts_before(pending, text);
    if (text.front() == '/') {
      QDL_TRY(root, open_folder(AT_FDCWD, "/"));
      r.folder = std::move(root);
      folder_path.assign(1, '/');
    }
  }
  // The path names a folder.
  struct stat st {};
  if (::fstat(r.folder.get(), &st) != 0) return unexpected(last_error());
  r.st = st;
  r.path = folder_path;
  return r;
}

// The unnamed file's path for linkat, through /proc.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the unnamed file open as `fd` the name `name` in the folder open as
// `folder`; fails with EEXIST when the name is taken.
bool link_unnamed(int fd, int folder, const std::string& name) {
  if (::linkat(AT_FDCWD, proc_fd_path(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  // No /proc: the direct form, which needs CAP_DAC_READ_SEARCH.
  return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

void sync_folder(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename stands; only its durability is left to the system
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Expected<StagedFile, WriteError> StagedFile::create(std::string_view destination, const StageOptions& options) {
  if (destination.find('\0') != std::string_view::npos)
    return unexpected(fail_at(WriteStage::Create, OsError{EINVAL, std::string(kNulInPath)}));
  auto resolved = resolve(destination);
  if (!resolved) return unexpected(fail_at(WriteStage::Create, std::move(resolved).error()));
  StagedFile file;
  file.options_ = options;
  file.folder_fd_ = resolved->folder.release();
  file.target_ = std::move(resolved->path);
  file.name_ = std::move(resolved->name);
  if (const auto& st = resolved->st) {
    if (S_ISDIR(st->st_mode)) return unexpected(fail_at(WriteStage::Place, OsError{EISDIR, {}}));
    if (!S_ISREG(st->st_mode))
      return unexpected(fail_at(WriteStage::Place, OsError{EINVAL, std::string(kNotRegularFile)}));
    file.existing_ = Existing{st->st_uid, st->st_gid, st->st_mode};
  }

  if (options.unnamed_temp) {
    file.fd_ = ::openat(file.folder_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, options.new_file_mode);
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
  const int folder = file.folder_fd_;
  auto named = with_fresh_name(options, [&](const std::string& name) {
    fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, options.new_file_mode);
    return fd >= 0;
  });
  if (!named) return unexpected(fail_at(WriteStage::Create, std::move(named).error()));
  file.fd_ = fd;
  file.temp_name_ = std::move(*named);
  return file;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      unnamed_(other.unnamed_),
      target_(std::move(other.target_)),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      options_(other.options_),
      existing_(other.existing_),
      buffer_(std::move(other.buffer_)),
      failure_(std::move(other.failure_)) {}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (fd_ >= 0) ::close(fd_);  // an unnamed file goes with its last descriptor
  fd_ = -1;
  if (!temp_name_.empty()) ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
  temp_name_.clear();
  if (folder_fd_ >= 0) ::close(folder_fd_);
  folder_fd_ = -1;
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
    bool placed = !existing_ && link_unnamed(fd_, folder_fd_, name_);
    if (!placed && (existing_ || errno == EEXIST)) {
      const int fd = fd_, folder = folder_fd_;
      auto named = with_fresh_name(options_, [fd, folder](const std::string& name) {
        return link_unnamed(fd, folder, name);
      });
      if (!named) return fail(WriteStage::Place, std::move(named).error());
      temp_name_ = std::move(*named);
    } else if (!placed) {
      return fail(WriteStage::Place, last_error());
    }
  }
  if (!temp_name_.empty()) {
    if (::renameat(folder_fd_, temp_name_.c_str(), folder_fd_, name_.c_str()) != 0)
      return fail(WriteStage::Place, last_error());
    temp_name_.clear();  // the file now is the destination
  }
  ::close(std::exchange(fd_, -1));
  // Sync the folder too, or a crash can lose the new name.
  sync_folder(folder_fd_);
  discard();
  return Ok{};
}

Expected<Ok, WriteError> write_file(std::string_view destination, std::string_view data, const StageOptions& options) {
  QDL_TRY(file, StagedFile::create(destination, options));
  file.put(data);
  return file.commit();
}

}  // namespace qdl::files
