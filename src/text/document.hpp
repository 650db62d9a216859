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

// The most bytes a document file may hold when read under `label` and it
// begins with `head` (its first bytes: three are enough): more cannot decode
// into the span space (kMaxTextBytes). The head's byte-order mark chooses
// the encoding read (encoding_for_mark) and is no text: a UTF-8 mark, which
// the parse skips, adds its three bytes to the limit of UTF-8 and the
// single-byte encodings, a UTF-16 mark its two bytes to that of UTF-16. A
// byte of UTF-8 or of a single-byte encoding decodes to at least one byte;
// the other encodings are allowed two bytes per decoded byte (a UTF-16 code
// unit, a four-byte GB18030 sequence of a two-byte character). Every other
// byte counts, the line ends too, although a decoded text may leave them out:
// the limit is known from the file's size and its first bytes, before the
// rest is read.
[[nodiscard]] std::uint64_t document_byte_limit(const Encoding& label, std::string_view head);

// Why a document could not be loaded from a path.
struct LoadError {
  enum class Kind : std::uint8_t { NotFound, Io, Parse };
  Kind kind;
  std::string path;  // NotFound, Io
  OsError os;        // NotFound, Io
  ParseError parse;  // Parse; TooLarge for a file above document_byte_limit
};

// A document file's bytes, and what the reader learnt of them on the way.
struct DocumentBytes {
  std::string bytes;
  InputFacts facts;
};

// Reads a document file whole under document_byte_limit(encoding, its first
// bytes). NotFound only when the path names nothing (ENOENT, ENOTDIR); any
// other failure is Io with the system error; a file above the limit is a
// Parse error TooLarge, refused with only its first bytes read when the file
// reports its size.
[[nodiscard]] Expected<DocumentBytes, LoadError> read_document(std::string_view path, const Encoding& encoding);

// read_document, then the parse with `encoding` and the lossy flag.
[[nodiscard]] Expected<ParsedFile, LoadError> parse_path(std::string_view path, const Encoding& encoding);

// parse_path with the caller's options (their encoding, lossy flag and the rest).
[[nodiscard]] Expected<ParsedFile, LoadError> parse_path(std::string_view path, const ParseOptions& options);

// "file is not valid UTF-8" (by the encoding's canonical name): the refusal of
// a document whose bytes do not decode in the encoding it is read in.
[[nodiscard]] std::string not_valid_text(std::string_view encoding);

// The refusal of a reader that would write or compare U+FFFD where the
// document held bytes (ParsedFile::replaced): not_valid_text, then which
// document (`input`: "a", "input 1", "the document"), the first line holding
// such bytes and how to read them: "file is not valid UTF-8: b holds bytes on
// line 7 that do not decode as UTF-8 (each would stand as U+FFFD); if it is in
// another encoding, encoding= (for example windows-1252) reads it".
[[nodiscard]] std::string replaced_bytes_text(const ReplacedBytes& replaced, std::string_view input);

// Whether reading `bytes` under `label` likely garbles them: the encoding
// the reading uses (encoding_for_mark) maps each byte to a character, while
// the bytes are valid UTF-8 holding characters of two or more bytes, each of
// which then reads as two or more characters. (A document in a single-byte
// encoding is seldom valid UTF-8 once it holds a byte above 0x7F.)
[[nodiscard]] bool utf8_read_as_single_byte(const Encoding& label, std::string_view bytes);

// The warning of such a reading, naming the document (`input`: "a", "input
// 1"): "input 1 is valid UTF-8 but was read as windows-1252: its non-ASCII
// characters are likely wrong".
[[nodiscard]] std::string utf8_read_as_single_byte_text(std::string_view input, const Encoding& label);

// In group TRAN, the cell under the first heading "TRAN_AGS" in the first
// DATA row, trimmed; none when any of these is missing or the text is empty.
[[nodiscard]] std::optional<std::string> read_tran_ags(const ParsedFile& file);

}  // namespace qdl::text
