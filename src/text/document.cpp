// Whole-file reading and parse_path.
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

}  // namespace

Expected<std::string, OsError> read_whole_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return unexpected(OsError{EINVAL, kNulInPath});
  const std::string p(path);
  Fd f;
  f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return unexpected(OsError{errno, {}});
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return unexpected(OsError{errno, {}});
  if (S_ISDIR(st.st_mode)) return unexpected(OsError{EISDIR, {}});
  std::string data;
  const std::size_t size = st.st_size > 0 ? std::size_t(st.st_size) : 0;
  // Spare capacity for the unescaped copies a parse adds after the text;
  // capacity that is never written costs no memory.
  data.reserve(size + size / 16 + 64);
  detail::advise_huge_pages(data.data(), data.capacity());
  data.resize(size);
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // Probe for the end with a small read before growing: the usual file
      // ends exactly at its stat size, and growing would copy it.
      char probe[4096];
      ssize_t n;
      do n = ::read(f.fd, probe, sizeof probe);
      while (n < 0 && errno == EINTR);
      if (n < 0) return unexpected(OsError{errno, {}});
      if (n == 0) break;
      data.append(probe, std::size_t(n));
      have = data.size();
      data.resize(data.size() * 2);
      continue;
    }
    const ssize_t n = ::read(f.fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(OsError{errno, {}});
    }
    if (n == 0) break;
    have += std::size_t(n);
  }
  data.resize(have);
  return data;
}

Expected<ParsedFile, LoadError> parse_path(std::string_view path, const Encoding& encoding) {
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
  auto bytes = read_whole_file(path);
  if (!bytes) {
    err.os = std::move(bytes).error();
    return unexpected(std::move(err));
  }
  ParseOptions options;
  options.encoding = &encoding;
  options.lossy = true;
  auto parsed = parse_owned_document(std::move(bytes).value(), options);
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
