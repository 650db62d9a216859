// Document files: read whole under the span-space limit, and parse_path; the
// refusal of a document whose bytes do not decode. The reader learns whether
// the bytes are ASCII and well-formed UTF-8 while it reads them, so the parse
// does not pass over the whole document again to find out.
#include "text/document.hpp"

#include "files/files.hpp"
#include "unicode/unicode.hpp"

namespace qdl::text {
namespace {

// What the reader learns of the bytes while they are still in the cache:
// whether they are all ASCII and whether they are well-formed UTF-8. The
// check runs on each chunk as it arrives; a sequence cut by the chunk's end
// is taken up again with the next one.
class ByteFacts final : public files::ReadObserver {
 public:
  // Spare capacity for the unescaped copies a parse adds after the text;
  // capacity that is never written costs no memory. The buffer of a text
  // freed lately, when one fits.
  void prepare(std::string& buffer, std::size_t expected) override {
    const std::size_t capacity = expected + expected / 16 + 64;
    buffer = take_kept_text(capacity);
    buffer.reserve(capacity);
    detail::advise_huge_pages(buffer.data(), buffer.capacity());
  }
  void arrived(std::string_view so_far) override {
    if (!utf8_) return;
    const std::string_view rest = so_far.substr(checked_);
    if (ascii_ && unicode::is_ascii(rest)) {
      checked_ = so_far.size();
      return;
    }
    ascii_ = false;
    checked_ += unicode::valid_prefix_length(rest);
    // A sequence is at most four bytes: a stop with four or more bytes
    // after it is a malformed sequence, not one the next chunk completes.
    if (so_far.size() - checked_ >= 4) utf8_ = false;
  }
  InputFacts finish(std::size_t size) const {
    const bool utf8 = utf8_ && checked_ == size;
    return InputFacts{ascii_ && utf8, utf8};
  }

 private:
  std::size_t checked_ = 0;
  bool ascii_ = true, utf8_ = true;
};

// Every byte of these decodes to at least one byte of text.
bool byte_per_character(const Encoding& encoding) {
  return encoding.id == EncodingId::Utf8 || is_single_byte(encoding);
}

}  // namespace

std::uint64_t document_byte_limit(const Encoding& encoding) {
  constexpr std::uint64_t kByteOrderMark = 3;
  return (byte_per_character(encoding) ? kMaxTextBytes : 2 * kMaxTextBytes) + kByteOrderMark;
}

Expected<DocumentBytes, LoadError> read_document(std::string_view path, const Encoding& encoding) {
  ByteFacts facts;
  files::ReadOptions options;
  options.limit = document_byte_limit(encoding);
  options.observer = &facts;
  auto read = files::read_file(path, options);
  if (!read) {
    files::ReadError& e = read.error();
    LoadError err{LoadError::Kind::Io, std::string(path), std::move(e.os), {}};
    if (e.code == files::ReadErrc::NotFound) err.kind = LoadError::Kind::NotFound;
    if (e.code == files::ReadErrc::TooLarge) {
      err.kind = LoadError::Kind::Parse;
      err.parse = ParseError{ParseErrc::TooLarge, {}};
    }
    return unexpected(std::move(err));
  }
  const InputFacts known = facts.finish(read->size());
  return DocumentBytes{std::move(read).value(), known};
}

Expected<ParsedFile, LoadError> parse_path(std::string_view path, const Encoding& encoding) {
  ParseOptions options;
  options.encoding = &encoding;
  options.lossy = true;
  return parse_path(path, options);
}

Expected<ParsedFile, LoadError> parse_path(std::string_view path, const ParseOptions& options) {
  QDL_TRY(read, read_document(path, *options.encoding));
  auto parsed = parse_owned_document(std::move(read.bytes), options, &read.facts);
  if (!parsed) {
    LoadError err{LoadError::Kind::Parse, std::string(path), {}, std::move(parsed).error()};
    return unexpected(std::move(err));
  }
  return std::move(parsed).value();
}

std::string not_valid_text(std::string_view encoding) { return "file is not valid " + std::string(encoding); }

std::string replaced_bytes_text(const ReplacedBytes& replaced, std::string_view input) {
  return not_valid_text(replaced.encoding) + ": " + std::string(input) + " holds bytes on line " +
         std::to_string(replaced.line) + " that do not decode as " + std::string(replaced.encoding) +
         " (each would stand as U+FFFD); if it is in another encoding, encoding= (for example windows-1252) reads it";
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
