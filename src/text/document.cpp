// Document files: read whole under the span-space limit, and parse_path; the
// refusal of a document whose bytes do not decode. The reader learns whether
// the bytes are ASCII and well-formed UTF-8 while it reads them, so the parse
// does not pass over the whole document again to find out.
#include "text/document.hpp"

#include "common/huge_pages.hpp"
#include "files/files.hpp"
#include "unicode/unicode.hpp"

namespace qdl::text {
namespace {

// What the reader learns of the bytes while they are still in the cache:
// whether they are all ASCII and whether they are well-formed UTF-8, and if
// not, where the malformed sequences begin and end, so that a parse reads
// the rest as it stands. The check runs on each chunk as it arrives; a
// sequence cut by the chunk's end is taken up again with the next one. Past
// a few malformed stretches it stops, their end left unsaid: each stretch
// costs a restart of the check, and a parse of a text with many of them
// reads every byte from the first anyway.
class ByteFacts final : public files::ReadObserver {
 public:
  // Spare capacity for the unescaped copies a parse adds after the text, and
  // for the replacement characters of a text decoded where it lies; capacity
  // that is never written costs no memory. The buffer of a text freed lately,
  // when one fits.
  void prepare(std::string& buffer, std::size_t expected) override {
    const std::size_t capacity = expected + expected / 16 + 64;
    buffer = take_kept_text(capacity);
    buffer.reserve(capacity);
    advise_huge_pages_if_large(buffer.data(), buffer.capacity());
  }
  void arrived(std::string_view so_far) override {
    if (stretches_ > kMostStretches) return;
    if (ascii_) {
      if (unicode::is_ascii(so_far.substr(checked_))) {
        checked_ = so_far.size();
        return;
      }
      ascii_ = false;
    }
    for (;;) {
      if (skipping_ && !skip_to_ascii(so_far)) return;
      checked_ += unicode::valid_prefix_length(so_far.substr(checked_));
      // A sequence is at most four bytes: a stop with four or more bytes
      // after it is a malformed sequence, not one the next chunk completes.
      if (so_far.size() - checked_ < 4) return;
      if (!malformed_) prefix_ = checked_;
      malformed_ = skipping_ = true;
      if (++stretches_ > kMostStretches) return;
    }
  }
  InputFacts finish(std::size_t size) const {
    // The input ends in a malformed stretch, or in a sequence cut short (or
    // where the check stopped, for all it knows).
    const bool bad_end = skipping_ || checked_ != size || stretches_ > kMostStretches;
    if (!malformed_ && !bad_end) return InputFacts{ascii_, true};
    return InputFacts{false, false, malformed_ ? prefix_ : checked_, bad_end ? size : suffix_};
  }

 private:
  // Past the non-ASCII bytes of a malformed stretch: false when they run to
  // the end of what has arrived.
  bool skip_to_ascii(std::string_view so_far) {
    while (checked_ < so_far.size() && static_cast<unsigned char>(so_far[checked_]) >= 0x80) ++checked_;
    if (checked_ == so_far.size()) return false;
    skipping_ = false;
    suffix_ = checked_;
    return true;
  }

  static constexpr std::size_t kMostStretches = 64;

  std::size_t checked_ = 0;
  std::size_t stretches_ = 0;  // malformed stretches met
  bool ascii_ = true;
  bool malformed_ = false;  // a malformed sequence was met
  bool skipping_ = false;   // inside the non-ASCII stretch that holds one
  std::size_t prefix_ = 0, suffix_ = 0;
};

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// Every byte of these decodes to at least one byte of text.
bool byte_per_character(const Encoding& encoding) {
  return encoding.id == EncodingId::Utf8 || is_single_byte(encoding);
}

}  // namespace

std::uint64_t document_byte_limit(const Encoding& label, std::string_view head) {
  const MarkedEncoding read_as = encoding_for_mark(label, head);
  if (!byte_per_character(*read_as.encoding)) return 2 * kMaxTextBytes + read_as.utf16_mark;
  return kMaxTextBytes + (head.starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0);
}

Expected<DocumentBytes, LoadError> read_document(std::string_view path, const Encoding& encoding) {
  ByteFacts facts;
  files::ReadOptions options;
  options.limit_by_head = [&encoding](std::string_view head) { return document_byte_limit(encoding, head); };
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
  if (parsed) return std::move(parsed).value();
  LoadError err;
  err.kind = LoadError::Kind::Parse;
  err.path = path;
  err.parse = std::move(parsed).error();
  return unexpected(std::move(err));
}

std::string not_valid_text(std::string_view encoding) { return "file is not valid " + std::string(encoding); }

std::string replaced_bytes_text(const ReplacedBytes& replaced, std::string_view input) {
  return not_valid_text(replaced.encoding) + ": " + std::string(input) + " holds bytes on line " +
         std::to_string(replaced.line) + " that do not decode as " + std::string(replaced.encoding) +
         " (each would stand as U+FFFD); if it is in another encoding, encoding= (for example windows-1252) reads it";
}

bool utf8_read_as_single_byte(const Encoding& label, std::string_view bytes) {
  if (!is_single_byte(*encoding_for_mark(label, bytes).encoding)) return false;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);  // the parse skips a UTF-8 mark in any encoding
  return !unicode::is_ascii(bytes) && unicode::is_valid_utf8(bytes);
}

std::string utf8_read_as_single_byte_text(std::string_view input, const Encoding& label) {
  return std::string(input) + " is valid UTF-8 but was read as " + std::string(label.name) +
         ": its non-ASCII characters are likely wrong";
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
