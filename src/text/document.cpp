// Whole-file reading and parse_path. parse_path learns whether the bytes are
// ASCII and well-formed UTF-8 while it reads them, so the parse does not pass
// over the whole document again to find out.
#include "text/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "unicode/unicode.hpp"

namespace qdl::text {
namespace {

constexpr const char kNulInPath[] = "file name contained an unexpected NUL byte";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the reader learns of the bytes while they are still in the cache:
// whether they are all ASCII and whether they are well-formed UTF-8. The
// check runs on each chunk as it arrives; a sequence cut by the chunk's end
// is taken up again with the next one.
class ByteFacts {
 public:
  // The first `have` bytes of `data` have arrived.
  void add(const std::string& data, std::size_t have) {
    if (!utf8_) return;
    const std::string_view rest = std::string_view(data.data() + checked_, have - checked_);
    if (ascii_ && unicode::is_ascii(rest)) {
      checked_ = have;
      return;
    }
    ascii_ = false;
    checked_ += unicode::valid_prefix_length(rest);
    // A sequence is at most four bytes: a stop with four or more bytes
    // after it is a malformed sequence, not one the next chunk completes.
    if (have - checked_ >= 4) utf8_ = false;
  }
  InputFacts finish(std::size_t size) const {
    const bool utf8 = utf8_ && checked_ == size;
    return InputFacts{ascii_ && utf8, utf8};
  }

 private:
  std::size_t checked_ = 0;
  bool ascii_ = true, utf8_ = true;
};

// Reads the open file whole, in chunks small enough that `facts`, when
// given, sees each one while it is still in the cache.
Expected<std::string, OsError> read_open_file(int fd, std::size_t size_hint, ByteFacts* facts) {
  constexpr std::size_t kChunk = std::size_t(1) << 20;
  std::string data;
  // Spare capacity for the unescaped copies a parse adds after the text;
  // capacity that is never written costs no memory.
  data.reserve(size_hint + size_hint / 16 + 64);
  detail::advise_huge_pages(data.data(), data.capacity());
  data.resize(size_hint);
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // Probe for the end with a small read before growing: the usual file
      // ends exactly at its stat size, and growing would copy it.
      char probe[4096];
      ssize_t n;
      do n = ::read(fd, probe, sizeof probe);
      while (n < 0 && errno == EINTR);
      if (n < 0) return unexpected(OsError{errno, {}});
      if (n == 0) break;
      data.resize(have);
      data.append(probe, std::size_t(n));
      have = data.size();
      if (facts) facts->add(data, have);
      data.resize(data.size() * 2);
      continue;
    }
    const std::size_t want = data.size() - have < kChunk ? data.size() - have : kChunk;
    const ssize_t n = ::read(fd, data.data() + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(OsError{errno, {}});
    }
    if (n == 0) break;
    have += std::size_t(n);
    if (facts) facts->add(data, have);
  }
  data.resize(have);
  return data;
}

Expected<std::string, OsError> read_file(std::string_view path, ByteFacts* facts) {
  if (path.find('\0') != std::string_view::npos) return unexpected(OsError{EINVAL, kNulInPath});
  const std::string p(path);
  Fd f;
  f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return unexpected(OsError{errno, {}});
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return unexpected(OsError{errno, {}});
  if (S_ISDIR(st.st_mode)) return unexpected(OsError{EISDIR, {}});
  return read_open_file(f.fd, st.st_size > 0 ? std::size_t(st.st_size) : 0, facts);
}

}  // namespace

Expected<std::string, OsError> read_whole_file(std::string_view path) { return read_file(path, nullptr); }

Expected<ParsedFile, LoadError> parse_path(std::string_view path, const Encoding& encoding) {
  ParseOptions options;
  options.encoding = &encoding;
  options.lossy = true;
  return parse_path(path, options);
}

Expected<ParsedFile, LoadError> parse_path(std::string_view path, const ParseOptions& options) {
  LoadError err{LoadError::Kind::Io, std::string(path), {}, {}};
  if (path.find('\0') != std::string_view::npos) {
    err.os = OsError{EINVAL, kNulInPath};
    return unexpected(std::move(err));
  }
  struct stat st {};
  if (::stat(err.path.c_str(), &st) != 0) {
    err.os = OsError{errno, {}};
    if (err.os.is_not_found()) err.kind = LoadError::Kind::NotFound;
    return unexpected(std::move(err));
  }
  ByteFacts facts;
  auto bytes = read_file(path, &facts);
  if (!bytes) {
    err.os = std::move(bytes).error();
    return unexpected(std::move(err));
  }
  const InputFacts known = facts.finish(bytes->size());
  auto parsed = parse_owned_document(std::move(bytes).value(), options, &known);
  if (!parsed) {
    err.kind = LoadError::Kind::Parse;
    err.parse = std::move(parsed).error();
    return unexpected(std::move(err));
  }
  return std::move(parsed).value();
}

std::optional<std::string> read_tran_ags(const ParsedFile& file) {
  const ParsedGroup* tran = file.group("TRAN");
  if (!tran || tran->rows.empty()) return std::nullopt;
  for (std::size_t i = 0; i < tran->headings.size(); ++i) {
    if (tran->headings[i] != "TRAN_AGS") continue;
    auto cell = group_cell(*tran, tran->rows.front(), i);
    if (!cell) return std::nullopt;
    std::string_view trimmed = unicode::trim(*cell);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace qdl::text
