// The ASCII transliteration table: the rows users rely on, the code points
// without a replacement, and the table's promise of ASCII only.
#include <gtest/gtest.h>

#include "unicode/unicode.hpp"

namespace qdl::unicode {
namespace {

TEST(AsciiTransliteration, KeepsTheRowsUsersRelyOn) {
  struct Row {
    char32_t cp;
    // An empty string here still means the code point has a replacement, namely nothing: U+0080
    // and U+FEFF expect "" and must pass the presence check below, unlike code points for which
    // the lookup returns no value.
    std::string_view ascii;
  };
  const Row rows[] = {
      {0x00A0, " "},   {0x00A9, "(c)"}, {0x00AB, "<<"},  {0x00BB, ">>"},     {0x00B0, "deg"}, {0x00B1, "+-"},
      {0x00B2, "2"},   {0x00B3, "3"},   {0x00B5, "u"},   {0x00B7, "*"},      {0x00BC, "1/4"}, {0x00BD, "1/2"},
      {0x00BE, "3/4"}, {0x00C6, "AE"},  {0x00D7, "x"},   {0x00DF, "ss"},     {0x00E9, "e"},   {0x00FC, "u"},
      {0x00F8, "o"},   {0x00A3, "PS"},  {0x00A5, "Y="},  {0x20AC, "EUR"},    {0x2010, "-"},   {0x2011, "-"},
      {0x2012, "-"},   {0x2013, "-"},   {0x2014, "--"},  {0x2015, "--"},     {0x2018, "'"},   {0x2019, "'"},
      {0x201A, ","},   {0x201E, ",,"},  {0x201C, "\""},  {0x201D, "\""},     {0x2022, "*"},   {0x2026, "..."},
      {0x2032, "'"},   {0x2033, "''"},  {0x2122, "tm"},  {0x2126, "Ohm"},    {0x2212, "-"},   {0x2248, "~"},
      {0x2264, "<="},  {0x2265, ">="},  {0x0080, ""},    {0xFEFF, ""},       {0xFFFD, "?"},   {0x1F600, "grinning "},
      {0x4E00, "Yi "},
  };
  for (const Row& r : rows) {
    auto got = ascii_transliteration(r.cp);
    ASSERT_TRUE(got) << std::hex << unsigned(r.cp);
    EXPECT_EQ(*got, r.ascii) << std::hex << unsigned(r.cp);
  }
  // Rows the data set fills on its own.
  EXPECT_EQ(ascii_transliteration(0x00C5).value_or("?"), "A");
  // The "?" fallback makes a missing row fail the comparison, since "Zh" is expected. It could not
  // do so for U+FFFD, whose genuine replacement is "?".
  EXPECT_EQ(ascii_transliteration(0x0416).value_or("?"), "Zh");
}

TEST(AsciiTransliteration, MarksCodePointsWithoutAReplacement) {
  // Private use, a surrogate, noncharacters and the unassigned U+0378 must all give no value
  // rather than an empty string. U+222DE is the first code point past the range the next test
  // walks.
  for (char32_t cp : {char32_t(0xE000), char32_t(0xD800), char32_t(0xFDD0), char32_t(0xFFFF), char32_t(0x0378),
                      char32_t(0x222DE), char32_t(0x10FFFF), char32_t(0x12000)})
    EXPECT_FALSE(ascii_transliteration(cp)) << std::hex << unsigned(cp);
}

TEST(AsciiTransliteration, EveryReplacementIsAsciiWithoutLineBreaks) {
  for (char32_t cp = 0; cp <= 0x222DD; ++cp) {
    auto got = ascii_transliteration(cp);
    if (!got) continue;
    for (char c : *got) {
      // Where char is signed, a byte such as 0xC3 is negative and would pass a plain comparison
      // with 0x80, so it is converted to unsigned first.
      ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << std::hex << unsigned(cp);
      ASSERT_TRUE(c != '\r' && c != '\n') << std::hex << unsigned(cp);
    }
  }
  EXPECT_EQ(ascii_transliteration(U'A').value_or("?"), "A");
  // A line feed becomes a space, which is how it meets the rule on line breaks checked above.
  EXPECT_EQ(ascii_transliteration(U'\n').value_or("?"), " ");
}

}  // namespace
}  // namespace qdl::unicode
