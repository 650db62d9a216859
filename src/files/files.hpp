// The one file layer under the engines: whole files read under a size limit,
// and staged writes that never leave a destination half-written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/os_error.hpp"
#include "common/read_limit.hpp"

namespace qdl::files {

// The text of the refusal of a path that holds a NUL byte (EINVAL): nothing
// truncates a path.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

// ---------------------------------------------------------------------------
// Reading a whole file

enum class ReadErrc : std::uint8_t {
  NotFound,  // the path names nothing (ENOENT, ENOTDIR)
  Io,        // any other failure, with the system's error
  TooLarge,  // the file holds more bytes than the limit
};

struct ReadError {
  ReadErrc code;
  OsError os;               // NotFound and Io: the system error; TooLarge: EFBIG
  std::uint64_t limit = 0;  // TooLarge

  // The system's text; for TooLarge "file too large: more than {limit} bytes".
  [[nodiscard]] std::string text() const;
};

// Sees the bytes of a file while it is read, chunk by chunk.
class ReadObserver {
 public:
  virtual ~ReadObserver() = default;
  // Before the first read: `buffer` is empty and about `expected` bytes will
  // arrive (the size the file reports; 0 when it reports none). The default
  // reserves exactly that.
  virtual void prepare(std::string& buffer, std::size_t expected);
  // After each read: `so_far` is every byte read until now.
  virtual void arrived(std::string_view so_far) {}
};

// A read limit that the caller leaves unset.
inline constexpr std::uint64_t kNoReadLimit = std::numeric_limits<std::uint64_t>::max();

// The most bytes taken from a file that reports no size (a FIFO, a character
// device, a kernel file) when the caller sets no limit: such a file may never
// end (/dev/zero), and nothing else would stop the read before memory does.
// The limit of every read (the span space of a document): no reader keeps more
// of one file.
inline constexpr std::uint64_t kUnsizedReadLimit = kMaxReadBytes;

// The first bytes of a file that a limit by its head is given: enough for
// any byte-order mark.
inline constexpr std::size_t kHeadBytes = 4;

struct ReadOptions {
  // The most bytes the caller takes. A regular file whose size is above it is
  // refused before anything is read; any other file (a FIFO, a character
  // device) as soon as more than this has arrived. Until then the buffer
  // holds no more than the limit: it grows by doubling, but not past it.
  std::uint64_t limit = kNoReadLimit;
  // The limit of a file that reports no size while `limit` is unset. A
  // regular file is bounded by its own size.
  std::uint64_t unsized_limit = kUnsizedReadLimit;
  ReadObserver* observer = nullptr;
  // Where the limit depends on how the file begins (a byte-order mark that is
  // not content): the limit of a file whose first bytes are `head`
  // (kHeadBytes of them, or the whole of a shorter file). Those bytes are read
  // first, and the smaller of this and `limit` holds from then on: a regular
  // file above it is refused with only its head read.
  std::function<std::uint64_t(std::string_view head)> limit_by_head = nullptr;
};

// Reads the file at `path` whole. A file that grows or shrinks while it is
// read gives the bytes that were there to read, up to the limit. A directory
// is an I/O error (EISDIR); a NUL in the path is an I/O error (EINVAL,
// kNulInPath); more bytes than the limit is TooLarge.
[[nodiscard]] Expected<std::string, ReadError> read_file(std::string_view path, const ReadOptions& options = {});

// ---------------------------------------------------------------------------
// Staged writes

// How a temporary file is named while it has a name: in the fallback where
// the file system cannot make an unnamed one, and for the instant between
// linking the finished file and renaming it over an existing destination.
enum class TempNameForm : std::uint8_t {
  PidClock,  // prefix, the process id, "-", the clock's nanoseconds (0 to 999,999,999), ".tmp"
  Random,    // prefix, six random letters or digits, ".tmp"
};

struct StageOptions {
  std::string_view temp_prefix = ".quendril-build-";
  TempNameForm temp_form = TempNameForm::PidClock;
  // The permission bits of a new destination, before the umask. An existing
  // destination keeps its own bits (without setuid and setgid).
  mode_t new_file_mode = 0666;
  // Stage in an unnamed file (O_TMPFILE) where the file system offers one.
  // Off: the named temporary file, as on file systems without it.
  bool unnamed_temp = true;
};

// The temporary names of the module's plain staged write and of the compat
// path writer.
inline constexpr StageOptions kBuildStage{};
inline constexpr StageOptions kCompatStage{".quendril-compat-", TempNameForm::Random, 0600, true};

// Where a staged write failed.
enum class WriteStage : std::uint8_t {
  Create,  // the temporary file could not be made; nothing was written
  Flush,   // writing or syncing the data
  Place,   // the destination refused, or moving the file into place
};

struct WriteError {
  WriteStage stage;
  OsError os;
};

// The message of an existing destination that is neither a regular file nor
// a directory (a directory is EISDIR).
inline constexpr std::string_view kNotRegularFile = "destination exists and is not a regular file";

// The messages of a destination reached through a symbolic link that another
// user planted in a shared sticky folder (EACCES): the link is not followed,
// whether it is the destination itself or a folder on its path.
inline constexpr std::string_view kForeignLinkInSharedFolder =
    "destination is a symbolic link owned by another user in a shared sticky folder";
inline constexpr std::string_view kForeignFolderLinkInSharedFolder =
    "a folder on the destination's path is a symbolic link owned by another user in a shared sticky folder";

// A file being written in the folder of its destination, put in place by
// `commit` only when every byte is on disk. The destination's path is walked
// one part at a time, following symbolic links (at most 40 in all), folders'
// and the destination's alike, to the file they name, which is the one
// replaced; the links stay. A link is followed only where the kernel would
// follow it with fs.protected_symlinks=1, whatever the machine's setting: not
// in a sticky world-writable folder (/tmp) when the link's owner is neither
// this process's user nor the folder's owner. The walk ends in an open folder
// that every later step works in, so that nothing on the path can be swapped
// for a link between the walk and the write. An existing destination that is
// not a regular file is refused at `create`. On commit the file is synced,
// given an existing destination's owner and group (where the process may set
// them) and permission bits (without setuid and setgid), moved over the
// destination in one step, and the folder is synced. On any failure, and when
// dropped without a commit, the temporary file is removed and the destination
// keeps what it held.
class StagedFile {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Create stage: a NUL in the path (EINVAL, kNulInPath), an empty path
  // (ENOENT), a folder on the path that is missing (ENOENT) or is not one
  // (ENOTDIR), too many links (ELOOP), a link not to be followed (EACCES,
  // kForeignLinkInSharedFolder or kForeignFolderLinkInSharedFolder), a
  // temporary file that cannot be created (the system's error; EEXIST "too
  // many temporary files exist" when 65,536 names are all taken). Place
  // stage: a destination that is a directory (EISDIR) or another kind of file
  // (EINVAL, kNotRegularFile).
  [[nodiscard]] static Expected<StagedFile, WriteError> create(std::string_view destination,
                                                              const StageOptions& options = kBuildStage);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  // Buffers `bytes` (8 KiB), writing full buffers through; false once a write
  // failed: the failure is kept in `failure()` and every later put is refused.
  bool put(std::string_view bytes);
  [[nodiscard]] const std::optional<OsError>& failure() const { return failure_; }

  // Flush stage: a failed put, the last write or the sync. Place stage: the
  // owner, the permission bits, the link or the rename.
  [[nodiscard]] Expected<Ok, WriteError> commit();

  // The file that commit replaces: the destination with its links followed.
  [[nodiscard]] const std::string& target() const { return target_; }
  // Whether the data is staged in an unnamed file.
  [[nodiscard]] bool unnamed() const { return unnamed_; }

 private:
  StagedFile() = default;
  bool drain();
  void discard();

  int fd_ = -1;
  int folder_fd_ = -1;  // the destination's folder (O_PATH), where every name below lives
  bool unnamed_ = false;
  std::string target_;
  std::string name_;       // the destination's name in its folder
  std::string temp_name_;  // the named temporary file, or empty
  StageOptions options_;
  struct Existing {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  std::optional<Existing> existing_;
  std::string buffer_;
  std::optional<OsError> failure_;
};

// `data` staged into `destination` whole.
[[nodiscard]] Expected<Ok, WriteError> write_file(std::string_view destination, std::string_view data,
                                                  const StageOptions& options = kBuildStage);

}  // namespace qdl::files

// ---------------------------------------------------------------------------
// Unnamed files

namespace qdl::files {

// A file with no name in a folder, for a library that writes only to named
// files: `proc_path()` opens it through /proc. It is closed when dropped, and
// the kernel removes it then, or at a crash. Where the file system makes no
// unnamed files (O_TMPFILE), a fresh name is made and removed at once, before
// anything is written.
class UnnamedFile {
 public:
  [[nodiscard]] static Expected<UnnamedFile, OsError> create(std::string_view folder);

  UnnamedFile(UnnamedFile&& other) noexcept;
  UnnamedFile& operator=(UnnamedFile&&) = delete;
  ~UnnamedFile();

  // "/proc/self/fd/N": opening it opens this file.
  [[nodiscard]] std::string proc_path() const;

  // Syncs the file: its data is on disk, or the system's error (a write the
  // kernel could not carry out after it accepted it).
  [[nodiscard]] Expected<Ok, OsError> sync() const;

  // Writes `bytes` at `offset`, growing the file (sparse where nothing was
  // written); the system's error when any byte is not written.
  [[nodiscard]] Expected<Ok, OsError> write_at(std::uint64_t offset, std::string_view bytes) const;

 private:
  explicit UnnamedFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qdl::files
