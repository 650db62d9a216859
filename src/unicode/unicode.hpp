// Unicode helpers over UTF-8 text: decoding and validation, White_Space and
// trimming, case mapping, general categories, Grapheme_Extend, the quoted
// literal used in messages and the ASCII transliteration of a code point.
// Tables are generated at build time from the Unicode Character Database (and
// a transliteration data set); nothing here allocates except the functions
// that return a std::string. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qdl::unicode {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// ---- UTF-8 ---------------------------------------------------------------

// One decoded code point. `len` is the number of bytes consumed (1 to 4).
// For ill-formed input `valid` is false, `cp` is U+FFFD and `len` is the length
// of the maximal subpart (WHATWG/Unicode "substitution of maximal subparts"),
// so replacing each ill-formed step by U+FFFD matches the WHATWG decoder.
struct Decoded {
  char32_t cp;
  std::uint8_t len;
  bool valid;
};

// Decodes the code point starting at `pos` (< s.size()).
[[nodiscard]] Decoded decode_at(std::string_view s, std::size_t pos) noexcept;

// True when every byte is below 0x80. Fast path: scans 8 bytes at a time.
[[nodiscard]] bool is_ascii(std::string_view s) noexcept;

// Length of the longest prefix of `s` whose bytes are all below 0x80 (as
// is_ascii reads them, in wide steps).
[[nodiscard]] std::size_t ascii_prefix_length(std::string_view s) noexcept;

// Length of the longest prefix of `s` that is well-formed UTF-8.
[[nodiscard]] std::size_t valid_prefix_length(std::string_view s) noexcept;

[[nodiscard]] inline bool is_valid_utf8(std::string_view s) noexcept {
  return valid_prefix_length(s) == s.size();
}

// Appends `s` with every ill-formed subpart replaced by U+FFFD; returns true
// when something was replaced.
bool append_replacing_invalid(std::string& out, std::string_view s);

// Writes the UTF-8 encoding of `cp` (a surrogate or value above U+10FFFF is
// written as U+FFFD) into `out`, which has room for four bytes; its length.
std::size_t encode_utf8(char32_t cp, char* out) noexcept;

// Appends the UTF-8 encoding of `cp`, as encode_utf8 writes it.
void append_utf8(std::string& out, char32_t cp);

// Number of code points; an ill-formed subpart counts as one.
[[nodiscard]] std::size_t count_chars(std::string_view utf8) noexcept;

// ---- White space ----------------------------------------------------------

// The Unicode White_Space property (25 code points).
[[nodiscard]] bool is_white_space(char32_t cp) noexcept;

// `utf8` without leading / trailing White_Space characters (a view into it).
[[nodiscard]] std::string_view trim(std::string_view utf8) noexcept;
[[nodiscard]] std::string_view trim_start(std::string_view utf8) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view utf8) noexcept;

// ---- Case mapping ---------------------------------------------------------

// Simple (one-to-one) case mappings of UnicodeData.txt; unchanged when none.
[[nodiscard]] char32_t simple_lower(char32_t cp) noexcept;
[[nodiscard]] char32_t simple_upper(char32_t cp) noexcept;

// Full, language-independent case mapping of a UTF-8 string (SpecialCasing's
// unconditional mappings; lower case applies the Final_Sigma rule to U+03A3).
// Ill-formed input is mapped as U+FFFD. ASCII text takes a byte-wise fast path.
[[nodiscard]] std::string to_lower(std::string_view utf8);
[[nodiscard]] std::string to_upper(std::string_view utf8);

// The Cased and Case_Ignorable derived properties (used by Final_Sigma).
[[nodiscard]] bool is_cased(char32_t cp) noexcept;
[[nodiscard]] bool is_case_ignorable(char32_t cp) noexcept;

// ---- Categories -----------------------------------------------------------

// General_Category values; the order is fixed by the generated tables.
enum class GeneralCategory : std::uint8_t {
  Lu, Ll, Lt, Lm, Lo,
  Mn, Mc, Me,
  Nd, Nl, No,
  Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So,
  Zs, Zl, Zp,
  Cc, Cf, Cs, Co, Cn,
};

// Category of `cp`; Cn for unassigned code points and values above U+10FFFF.
[[nodiscard]] GeneralCategory general_category(char32_t cp) noexcept;

// The Grapheme_Extend derived property.
[[nodiscard]] bool is_grapheme_extend(char32_t cp) noexcept;

// ---- ASCII transliteration ------------------------------------------------

// The ASCII text that stands for `cp` (possibly empty: the character is left
// out), from a table generated from a transliteration data set; none when
// the code point has no replacement: unassigned, private-use, a surrogate,
// above U+222DD, or in a block the data set does not cover.
[[nodiscard]] std::optional<std::string_view> ascii_transliteration(char32_t cp) noexcept;

// ---- Quoted literal -------------------------------------------------------

// The text between double quotes, with \t \r \n \0 \" \\ escaped and \u{hex}
// (lower-case hex, no leading zeros) for every character of category Cc, Cf,
// Cs, Co, Cn, Zl, Zp, Zs other than U+0020, and for Grapheme_Extend
// characters; everything else as it is. Messages show caller-supplied text
// this way. Ill-formed input bytes are shown as \u{fffd}.
[[nodiscard]] std::string quoted_literal(std::string_view utf8);

}  // namespace qdl::unicode
