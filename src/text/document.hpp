// Documents from files: whole-file reading and parse_path, and what every
// caller reads of a parsed document's header (TRAN_AGS).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/os_error.hpp"
#include "text/encoding.hpp"
#include "text/model.hpp"
#include "text/parser.hpp"

namespace qdl::text {

// The whole file. A path holding a NUL byte is refused with EINVAL
// "file name contained an unexpected NUL byte"; other failures carry errno.
[[nodiscard]] Expected<std::string, OsError> read_whole_file(std::string_view path);

// Why a document could not be loaded from a path.
struct LoadError {
  enum class Kind : std::uint8_t { NotFound, Io, Parse };
  Kind kind;
  std::string path;  // NotFound, Io
  OsError os;        // NotFound, Io
  ParseError parse;  // Parse
};

// Looks the file up, reads it whole and parses it with `encoding` and the
// lossy flag. NotFound only when the lookup fails with ENOENT or ENOTDIR;
// any other lookup or read failure is Io with the system error.
[[nodiscard]] Expected<ParsedFile, LoadError> parse_path(std::string_view path, const Encoding& encoding);

// parse_path with the caller's options (their encoding, lossy flag and the rest).
[[nodiscard]] Expected<ParsedFile, LoadError> parse_path(std::string_view path, const ParseOptions& options);

// In group TRAN, the cell under the first heading "TRAN_AGS" in the first
// DATA row, trimmed; none when any of these is missing or the text is empty.
[[nodiscard]] std::optional<std::string> read_tran_ags(const ParsedFile& file);

}  // namespace qdl::text
