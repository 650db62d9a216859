// Encodings named by WHATWG labels, and the per-record decoder of the parser.
// UTF-8, UTF-16 and the single-byte encodings are decoded here (windows-1252,
// ISO-8859-15 and x-user-defined from tables of our own, the others from
// tables read from glibc iconv once and mended to the WHATWG indexes); the
// multi-byte encodings go through glibc iconv. Nothing is guessed: a label
// names the encoding, and only a whole input's byte-order mark switches it
// (encoding_for_mark), as a WHATWG decoder's does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qdl::text {

enum class EncodingId : std::uint8_t {
  Utf8,
  Windows1252,
  Iso8859_15,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
  Count,  // closes the enum (common/enum_table.hpp): add an encoding before it
};

// One static, immutable encoding description; compare by address or id.
struct Encoding {
  EncodingId id;
  std::string_view name;   // canonical WHATWG name: "UTF-8", "windows-1252", ...
  const char* iconv_name;  // glibc iconv name; nullptr for the encodings decoded here
};

[[nodiscard]] const Encoding& utf8_encoding();

// The encoding a label names, or none when it is refused. No label, or one
// that is empty after trimming Unicode white space, is UTF-8. The label is
// trimmed, ASCII-lower-cased and looked up in the fixed table ("utf8",
// "latin-1", "latin9", ...) and then in the WHATWG label table.
[[nodiscard]] const Encoding* resolve_encoding(std::optional<std::string_view> label);

// The encoding a whole input is read in, as a WHATWG decoder reads its
// byte-order mark: a UTF-16 mark (`utf16_mark` bytes, to be dropped before
// decoding) selects UTF-16 in its byte order whatever the label (no AGS4 text
// begins with those bytes), and a UTF-8 mark selects UTF-8 under a UTF-16
// label; otherwise the label holds.
struct MarkedEncoding {
  const Encoding* encoding;
  std::size_t utf16_mark = 0;
};
[[nodiscard]] MarkedEncoding encoding_for_mark(const Encoding& label, std::string_view input);

// Decoded bytes: `text` is either a view of the input (borrowed, byte-identical)
// or of the decoder's scratch buffer, valid until the next decode call.
struct Decoded {
  std::string_view text;
  bool malformed = false;  // some input was replaced by U+FFFD
  bool borrowed = false;   // text is the input itself
};

// Decodes records one at a time without byte-order-mark handling. Holds an
// iconv handle for the encodings that need one (opened on first use), so one
// decoder serves one thread.
class Decoder {
 public:
  explicit Decoder(const Encoding& encoding);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const Encoding& encoding() const { return *encoding_; }
  Decoded decode(std::string_view bytes);

 private:
  Decoded decode_single_byte(std::string_view bytes, const char32_t* high_table);
  Decoded decode_iconv(std::string_view bytes);

  const Encoding* encoding_;
  std::string scratch_;
  void* iconv_ = nullptr;  // iconv_t
  bool iconv_failed_ = false;
};

// One-shot decode of a whole byte string (text owned by the result).
struct DecodedText {
  std::string text;
  bool malformed = false;
};
[[nodiscard]] DecodedText decode(const Encoding& encoding, std::string_view bytes);

// Whether `encoding` maps each byte to one character from a table of its
// own (windows-1252, the ISO-8859 and KOI8 families, x-user-defined, ...).
[[nodiscard]] bool is_single_byte(const Encoding& encoding);

// Decodes `text`, in a single-byte encoding read from a table, to UTF-8
// where it lies, as `decode` would: true when every byte is defined in the
// encoding and the decoded text fits the string's capacity; false, the text
// unchanged, otherwise (and for every other encoding).
[[nodiscard]] bool decode_single_byte_in_place(const Encoding& encoding, std::string& text);

}  // namespace qdl::text
