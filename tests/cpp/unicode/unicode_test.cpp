/*
 * Checks UTF-8 decoding and repair, white space, case mapping, general categories and the quoting
 * of text for display against fixed expectations. Inputs are mostly written as raw bytes, so the
 * expected results do not depend on the encoding of the source. Ill-formed input runs through many
 * of the tests: it is replaced, counted, kept by trimming or escaped, depending on the function.
 * The tests share no state and can run in any order.
 */
#include "unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace u = qdl::unicode;
using u::GeneralCategory;

namespace {

// Encodes a single code point by appending to an empty string, which lets the decoding test check
// the opposite direction on the same rows.
std::string utf8(char32_t cp) {
  std::string s;
  u::append_utf8(s, cp);
  return s;
}

TEST(Utf8, DecodesWellFormedSequences) {
  struct Case {
    std::string bytes;
    char32_t cp;
    int len;
  };
  // One row or more for each sequence length, up to the last code point. For E4 B8 AD the payload
  // bits are 4, 38 and 2D in hex, and 0x4000 + 0xE00 + 0x2D gives 0x4E2D.
  const Case cases[] = {
      {"A", U'A', 1},           {"\xC3\xA9", 0xE9, 2},         {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4}, {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
  };
  for (const auto& c : cases) {
    auto d = u::decode_at(c.bytes, 0);
    EXPECT_TRUE(d.valid) << c.bytes;
    EXPECT_EQ(d.cp, c.cp);
    EXPECT_EQ(d.len, c.len);
    EXPECT_EQ(utf8(c.cp), c.bytes);
  }
}

TEST(Utf8, IllFormedInputIsReplacedByMaximalSubparts) {
  // Each case: input, expected text after replacement (WHATWG decoder output).
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3\x28", "\xEF\xBF\xBD("},                             // truncated 2-byte sequence
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                         // truncated 4-byte at end: one U+FFFD
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    // The result tells whether anything was replaced, so it is true for these inputs and false for
    // the well-formed text below.
    EXPECT_TRUE(u::append_replacing_invalid(out, in));
    EXPECT_EQ(out, want);
    EXPECT_FALSE(u::is_valid_utf8(in));
  }
  std::string out;
  EXPECT_FALSE(u::append_replacing_invalid(out, "plain \xC3\xA9 text"));
}

TEST(Utf8, ValidPrefixCrossesTheAsciiFastPath) {
  // The 37 ASCII bytes are no multiple of 8 or 16, so the two-byte character starts in the middle
  // of a wide step. The stray 0x80 lands at index 59 of 60, and the valid prefix must be 59.
  std::string s(37, 'x');
  s += "\xC3\xA9";
  s += std::string(20, 'y');
  EXPECT_TRUE(u::is_valid_utf8(s));
  EXPECT_FALSE(u::is_ascii(s));
  s += "\x80";
  EXPECT_EQ(u::valid_prefix_length(s), s.size() - 1);
  EXPECT_TRUE(u::is_ascii(std::string(100, 'q')));
}

TEST(Utf8, LongInputsFindTheFirstHighByteWherever) {
  // Long enough for the widest step; the odd byte before, at and after each
  // step boundary, and the scan started off alignment.
  for (std::size_t size : {std::size_t(1023), std::size_t(1024), std::size_t(5000)}) {
    for (std::size_t at : {std::size_t(0), std::size_t(63), std::size_t(64), std::size_t(127), std::size_t(128),
                           std::size_t(129), std::size_t(1000), size - 2, size - 1}) {
      // The extra leading byte is cut off by the view, so the scan starts one byte into the
      // buffer, and offset `at` in the view is index 1 + at in the string.
      std::string s(size + 1, 'a');
      s[1 + at] = '\xE9';  // a lone Latin-1 byte: not ASCII, not UTF-8
      const std::string_view v = std::string_view(s).substr(1);
      EXPECT_FALSE(u::is_ascii(v)) << size << " " << at;
      EXPECT_EQ(u::valid_prefix_length(v), at) << size << " " << at;
      // Writing in place does not reallocate, so the view stays valid and sees the change. With
      // the odd byte gone, the prefix must reach the full size.
      s[1 + at] = 'b';
      EXPECT_TRUE(u::is_ascii(v)) << size << " " << at;
      EXPECT_EQ(u::valid_prefix_length(v), size) << size << " " << at;
    }
  }
}

TEST(Utf8, CountsCodePoints) {
  EXPECT_EQ(u::count_chars(""), 0u);
  EXPECT_EQ(u::count_chars("abc"), 3u);
  EXPECT_EQ(u::count_chars("\xC3\xA4" "b\xF0\x9F\x98\x80"), 3u);
  // An ill-formed byte counts as one character.
  EXPECT_EQ(u::count_chars("a\xFF"), 2u);
}

TEST(WhiteSpace, IsExactlyTheTwentyFiveCodePoints) {
  int count = 0;
  // The walk covers every value up to U+10FFFF, surrogates included. The total alone would miss
  // one code point swapped for another, so members and near misses are also checked by name.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) count += u::is_white_space(cp);
  EXPECT_EQ(count, 25);
  for (char32_t cp : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                      0x205F, 0x3000})
    EXPECT_TRUE(u::is_white_space(cp)) << std::hex << uint32_t(cp);
  for (char32_t cp : {0x200B, 0xFEFF, 0x180E, 0x1C}) EXPECT_FALSE(u::is_white_space(cp)) << std::hex << uint32_t(cp);
}

TEST(WhiteSpace, TrimRemovesUnicodeSpaceOnBothEnds) {
  EXPECT_EQ(u::trim("  x  "), "x");
  EXPECT_EQ(u::trim("\xC2\xA0x\xE3\x80\x80"), "x");          // NBSP, ideographic space
  EXPECT_EQ(u::trim("\t\r\n a b \xE2\x80\xA8"), "a b");
  EXPECT_EQ(u::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");      // zero-width space is not White_Space
  EXPECT_EQ(u::trim(" \xC2\xA0 "), "");
  EXPECT_EQ(u::trim("\xFF "), "\xFF");                         // ill-formed bytes stay
}

TEST(CaseMapping, FullMappingsAndFinalSigma) {
  EXPECT_EQ(u::to_upper("2dp"), "2DP");
  EXPECT_EQ(u::to_upper("stra\xC3\x9F" "e"), "STRASSE");                 // ß -> SS
  EXPECT_EQ(u::to_upper("\xEF\xAC\x81"), "FI");                           // ﬁ ligature
  EXPECT_EQ(u::to_upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  EXPECT_EQ(u::to_lower("\xC4\xB0"), "i\xCC\x87");                        // İ -> i + combining dot
  // ΟΔΟΣ -> οδος with a final sigma; Σ alone and inside a word stay σ.
  EXPECT_EQ(u::to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  // A sigma turns final only when a cased letter comes before it and none follows, so this one,
  // with nothing before it, stays ordinary.
  EXPECT_EQ(u::to_lower("\xCE\xA3"), "\xCF\x83");
  EXPECT_EQ(u::to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");
  EXPECT_EQ(u::to_lower("A\xCE\xA3'"), "a\xCF\x82'");                     // apostrophe is case-ignorable
  // The apostrophe is skipped in both directions: the B behind it still counts as following the
  // sigma, which therefore is not final.
  EXPECT_EQ(u::to_lower("A\xCE\xA3'B"), "a\xCF\x83'b");
  // A simple mapping returns exactly one code point. U+00DF, whose full uppercase is two letters,
  // comes back unchanged, and U+0130 becomes a plain i without the combining dot that to_lower
  // adds.
  EXPECT_EQ(u::simple_upper(U'\u00DF'), U'\u00DF');                      // no simple mapping
  EXPECT_EQ(u::simple_lower(U'\u0130'), U'i');
  EXPECT_EQ(u::simple_upper(U'\u01C6'), U'\u01C4');
}

TEST(Categories, RepresentativeCodePoints) {
  // Surrogates and values past U+10FFFF are accepted as input too: U+D800 gives Cs, and 0x110000
  // gives Cn like an unassigned code point.
  const std::pair<char32_t, GeneralCategory> cases[] = {
      {U'A', GeneralCategory::Lu},      {U'a', GeneralCategory::Ll},     {0x01C5, GeneralCategory::Lt},
      {U'0', GeneralCategory::Nd},      {U' ', GeneralCategory::Zs},     {0x0000, GeneralCategory::Cc},
      {0x200B, GeneralCategory::Cf},    {0xD800, GeneralCategory::Cs},   {0xE000, GeneralCategory::Co},
      {0x0378, GeneralCategory::Cn},    {0x2028, GeneralCategory::Zl},   {0x2029, GeneralCategory::Zp},
      {0x0301, GeneralCategory::Mn},    {0x4E2D, GeneralCategory::Lo},   {0x9FFF, GeneralCategory::Lo},
      {0x10FFFF, GeneralCategory::Cn},  {0x110000, GeneralCategory::Cn}, {U'$', GeneralCategory::Sc},
      {0xF0000, GeneralCategory::Co},   {U'(', GeneralCategory::Ps},
  };
  for (auto [cp, cat] : cases) EXPECT_EQ(u::general_category(cp), cat) << std::hex << uint32_t(cp);
  EXPECT_TRUE(u::is_grapheme_extend(0x0301));
  // U+200C is a format character, not a mark, so this property cannot be derived from the mark
  // categories alone.
  EXPECT_TRUE(u::is_grapheme_extend(0x200C));
  EXPECT_FALSE(u::is_grapheme_extend(U'e'));
}

TEST(QuotedLiteral, EscapesControlsFormatsSeparatorsAndMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"4.3", "\"4.3\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x1F\x7F", "\"\\u{1f}\\u{7f}\""},
      {"a b", "\"a b\""},
      {"\xC2\xA0", "\"\\u{a0}\""},                  // Zs other than space
      {"\xE2\x80\xA8", "\"\\u{2028}\""},            // Zl
      {"\xE2\x80\x8B", "\"\\u{200b}\""},            // Cf
      {"e\xCC\x81", "\"e\\u{301}\""},               // Grapheme_Extend
      {"\xC3\xA9\xE4\xB8\xAD'", "\"\xC3\xA9\xE4\xB8\xAD'\""},
      {"\xCD\xB8", "\"\\u{378}\""},                 // unassigned
      {"\xFF", "\"\\u{fffd}\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(u::quoted_literal(in), want);
}

}  // namespace
