// The one-pass record screen must never call a record clean that the
// field-by-field reading would report (quotes, commas, line breaks, non-ASCII),
// and should pass every record that reading finds nothing in.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "validate/rules/line_scan.hpp"

namespace qdl::validate {
namespace {

// The obvious reading: fields `"..."` with doubled inner quotes, separated by
// single commas, nothing else; plain ASCII, no CR or LF.
bool reference_clean(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r' || c == '\n') return false;
  std::size_t i = 0;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    for (;;) {
      if (i >= s.size()) return false;
      if (s[i] != '"') {
        ++i;
        continue;
      }
      if (i + 1 < s.size() && s[i + 1] == '"') {
        i += 2;
        continue;
      }
      break;
    }
    ++i;  // the closing quote
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

TEST(RecordScreen, Cases) {
  struct Case {
    std::string text;
    bool clean;
  };
  const Case cases[] = {
      {R"("DATA","a","b")", true},
      {R"("")", true},
      {R"("""")", true},                   // one field holding a doubled quote
      {R"("a""b","")", true},
      {R"("a",",b")", true},               // a comma inside a field
      {R"(")", false},
      {R"("a""")", true},                  // the field a" then the closing quote
      {R"("a"")", false},                  // left open
      {R"("a","b",)", false},              // final comma
      {R"("a",,"b")", false},              // two commas
      {R"("a" ,"b")", false},              // a space outside the fields
      {R"("a"b")", false},                 // embedded quote not doubled
      {R"(DATA,"a")", false},              // unquoted field
      {"\"a\r\",\"b\"", false},            // CR inside a field
      {"\"a\n\",\"b\"", false},            // LF inside a field
      {"\"caf\xc3\xa9\"", false},          // non-ASCII
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::record_is_clean(c.text), c.clean) << c.text;
    EXPECT_EQ(reference_clean(c.text), c.clean) << c.text;
  }
}

TEST(RecordScreen, DescriptorOfACleanRecord) {
  struct Case {
    std::string text;
    bool descriptor;
  };
  const Case cases[] = {
      {R"("DATA","a")", true},    {R"("GROUP")", true},      {R"("HEADING","X")", true},
      {R"("UNIT","")", true},     {R"("TYPE","ID")", true},  {R"("DATA""","a")", false},  // the field is DATA"
      {R"("data","a")", false},   {R"("DATAX","a")", false}, {R"(" DATA","a")", false},
      {R"("","DATA")", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(detail::record_is_clean(c.text)) << c.text;
    EXPECT_EQ(detail::clean_record_has_descriptor(c.text), c.descriptor) << c.text;
  }
}

// A record inside a larger text is read in whole blocks past its end: the
// bytes after it must not change the answer.
TEST(RecordScreen, BytesAfterTheRecordDoNotCount) {
  const std::string record = R"("DATA","BH01","CP","523456.00")";
  for (const std::string& after : {std::string(100, '"'), std::string(101, '"'), "\"" + std::string(99, 'x'),
                                   std::string(100, '\xff'), std::string(100, ','),
                                   "\r\n" + record + "\r\n" + std::string(80, 'x')}) {
    const std::string text = record + after;
    EXPECT_TRUE(detail::record_is_clean(std::string_view(text).substr(0, record.size()), text.size()));
    const std::string bad = R"("DATA","BH"01")" + after;
    EXPECT_FALSE(detail::record_is_clean(std::string_view(bad).substr(0, 14), bad.size()));
  }
}

// Every string up to seven characters over the characters that matter.
TEST(RecordScreen, AgreesWithTheReferenceOnEveryShortString) {
  const char alphabet[] = {'"', ',', 'a', '\n', '\x80'};
  std::string s;
  std::size_t checked = 0;
  for (std::size_t len = 0; len <= 7; ++len) {
    std::size_t total = 1;
    for (std::size_t k = 0; k < len; ++k) total *= std::size(alphabet);
    for (std::size_t code = 0; code < total; ++code) {
      s.clear();
      for (std::size_t k = 0, c = code; k < len; ++k, c /= std::size(alphabet)) s.push_back(alphabet[c % std::size(alphabet)]);
      ASSERT_EQ(detail::record_is_clean(s), reference_clean(s)) << s;
      ++checked;
    }
  }
  EXPECT_GT(checked, 90000u);
}

// Long records cross the 64-byte blocks: quote state, a comma ending one
// block and a fault in the partial last block must all carry over.
TEST(RecordScreen, AgreesWithTheReferenceAcrossBlocks) {
  std::mt19937 rng(20240501);
  std::size_t clean = 0, faulty = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string s;
    const int fields = 1 + int(rng() % 12);
    for (int f = 0; f < fields; ++f) {
      if (f) s += ',';
      s += '"';
      const int len = int(rng() % 30);
      for (int k = 0; k < len; ++k) s += (rng() % 9 == 0) ? std::string("\"\"") : std::string(1, char('a' + rng() % 26));
      s += '"';
    }
    if (trial % 2) {  // one damaged byte somewhere
      const char damage[] = {'"', ',', ' ', '\r', '\n', '\xe2'};
      s[rng() % s.size()] = damage[rng() % std::size(damage)];
    }
    const bool expected = reference_clean(s);
    ASSERT_EQ(detail::record_is_clean(s), expected) << s;
    (expected ? clean : faulty)++;
  }
  EXPECT_GT(clean, 9000u);
  EXPECT_GT(faulty, 5000u);
}

}  // namespace
}  // namespace qdl::validate
