// Whole-file reading under a size limit. A regular file is measured before
// it is read and read to the size it reports; anything else (a FIFO, a
// character device, a kernel file that reports no size) is read in chunks
// until it ends or passes the limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files/files.hpp"
#include "files/owned_fd.hpp"

namespace qdl::files {
namespace {

constexpr std::size_t kChunk = std::size_t(1) << 20;

ReadError system_error(int code) {
  OsError os{code, {}};
  return ReadError{os.is_not_found() ? ReadErrc::NotFound : ReadErrc::Io, std::move(os)};
}

ReadError too_large(std::uint64_t limit) { return ReadError{ReadErrc::TooLarge, OsError{EFBIG, {}}, limit}; }

// One read into `into`, repeated when a signal interrupts it.
ssize_t read_some(int fd, char* into, std::size_t want) {
  ssize_t n;
  do n = ::read(fd, into, want);
  while (n < 0 && errno == EINTR);
  return n;
}

// Sets the size of `buffer` to `n` without clearing the bytes it adds, which
// the caller reads into at once: clearing them first would write every byte
// of a large file twice. Where the standard library lacks the means (before
// C++23, which this file is compiled as where the compiler has it), they are
// cleared.
void resize_for_reading(std::string& buffer, std::size_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  buffer.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
#else
  buffer.resize(n);
#endif
}

// Reads until the end of the file into `data`, which holds `have` bytes read
// so far, with room for more up to its size. The first read after the room is
// used up is a small probe: the usual file ends exactly at its reported size,
// and growing the buffer would copy it. Past the probe the buffer grows by
// doubling, but never past the limit: a probe that would pass it is refused
// before the buffer holds its bytes.
Expected<Ok, ReadError> read_to_end(int fd, std::string& data, std::size_t have, std::uint64_t limit,
                                    ReadObserver* observer) {
  for (;;) {
    if (have == data.size()) {
      char probe[4096];
      const ssize_t n = read_some(fd, probe, sizeof probe);
      if (n < 0) return unexpected(system_error(errno));
      if (n == 0) break;
      if (std::uint64_t(have) + std::size_t(n) > limit) return unexpected(too_large(limit));
      data.resize(have);
      grow_within(data, have + std::size_t(n), limit);
      data.append(probe, std::size_t(n));
      have = data.size();
      if (observer) observer->arrived(std::string_view(data.data(), have));
      resize_for_reading(data, std::min(data.capacity(), have + kChunk));
      continue;
    }
    const std::size_t want = data.size() - have < kChunk ? data.size() - have : kChunk;
    const ssize_t n = read_some(fd, data.data() + have, want);
    if (n < 0) return unexpected(system_error(errno));
    if (n == 0) break;
    have += std::size_t(n);
    if (std::uint64_t(have) > limit) return unexpected(too_large(limit));
    if (observer) observer->arrived(std::string_view(data.data(), have));
  }
  data.resize(have);
  return Ok{};
}

// Reads the first bytes of a file into `head` (all of them, or to its end).
Expected<std::size_t, ReadError> read_head(int fd, char (&head)[kHeadBytes]) {
  std::size_t have = 0;
  while (have < kHeadBytes) {
    const ssize_t n = read_some(fd, head + have, kHeadBytes - have);
    if (n < 0) return unexpected(system_error(errno));
    if (n == 0) break;
    have += std::size_t(n);
  }
  return have;
}

}  // namespace

std::string ReadError::text() const {
  if (code == ReadErrc::TooLarge) return too_large_text(limit);
  return os.text();
}

void ReadObserver::prepare(std::string& buffer, std::size_t expected) { buffer.reserve(expected); }

Expected<std::string, ReadError> read_file(std::string_view path, const ReadOptions& options) {
  if (path.find('\0') != std::string_view::npos)
    return unexpected(ReadError{ReadErrc::Io, OsError{EINVAL, std::string(kNulInPath)}});
  const std::string p(path);
  const detail::OwnedFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.ok()) return unexpected(system_error(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return unexpected(system_error(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(ReadError{ReadErrc::Io, OsError{EISDIR, {}}});
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  std::uint64_t limit = options.limit;
  if (sized && std::uint64_t(st.st_size) > limit) return unexpected(too_large(limit));
  char head[kHeadBytes];
  std::size_t head_size = 0;
  if (options.limit_by_head) {
    QDL_TRY(got, read_head(f.get(), head));
    head_size = got;
    limit = std::min(limit, options.limit_by_head(std::string_view(head, head_size)));
    if (std::uint64_t(head_size) > limit) return unexpected(too_large(limit));
  }
  std::size_t expected = 0;
  if (sized) {
    if (std::uint64_t(st.st_size) > limit) return unexpected(too_large(limit));
    expected = std::size_t(st.st_size);
  } else if (limit == kNoReadLimit) {
    limit = options.unsized_limit;  // a file of no reported size may never end
  }
  ReadObserver plain;
  ReadObserver* observer = options.observer ? options.observer : &plain;
  std::string data;
  observer->prepare(data, expected);
  resize_for_reading(data, std::max(expected, head_size));
  std::copy_n(head, head_size, data.data());
  if (head_size != 0 && options.observer) options.observer->arrived(std::string_view(data.data(), head_size));
  QDL_TRY_OK(read_to_end(f.get(), data, head_size, limit, options.observer));
  return data;
}

}  // namespace qdl::files
