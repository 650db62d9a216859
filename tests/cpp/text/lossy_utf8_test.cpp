#include "text/lossy_utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "unicode/unicode.hpp"

namespace d = qdl::text::detail;

namespace {

// Text of every kind a delivery read as UTF-8 may hold: ASCII with line
// breaks, characters of two to four bytes, and ill-formed subparts of one to
// three bytes (stray continuation bytes, Windows-1252 letters, overlong forms,
// surrogates, sequences cut short by ASCII or by the end).
std::string mixed_text(std::mt19937& rng, std::size_t size) {
  static const std::vector<std::string> pieces = {
      "\"DATA\",\"", "\",\"", "\"\r\n", "\n", "\r", "plain text ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xB0", "\xE9", "\x80\x80", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF0\x9F\x98", "\xF4\x90\x80\x80", "\xFF",
  };
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string out;
  while (out.size() < size) out += pieces[pick(rng)];
  return out;
}

// Where two long texts first differ (their common length when one is the
// other's start); npos when they are equal. Printed instead of the texts.
std::size_t first_difference(std::string_view a, std::string_view b) {
  if (a == b) return std::string_view::npos;
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::string replaced(std::string_view bytes) {
  std::string out;
  qdl::unicode::append_replacing_invalid(out, bytes);
  return out;
}

// The source offset of each decoded offset that starts a character, walking
// the source one character or ill-formed subpart at a time.
std::vector<std::pair<std::size_t, std::size_t>> decoded_to_source(std::string_view source) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t decoded = 0;
  for (std::size_t i = 0; i < source.size();) {
    out.emplace_back(decoded, i);
    const qdl::unicode::Decoded c = qdl::unicode::decode_at(source, i);
    decoded += c.valid ? c.len : 3;
    i += c.len;
  }
  return out;
}

void expect_offsets_map_back(const d::Growth& growth, std::string_view source, std::string_view text,
                             const std::string& where) {
  d::Growth::Reader reader(growth, text);
  for (const auto& [decoded, at] : decoded_to_source(source))
    ASSERT_EQ(reader.source_offset(decoded), at) << where << " decoded offset " << decoded;
}

// A Windows-1252 text read as UTF-8: accented words, each accent a byte
// alone, and rows with a degree sign or a stray continuation byte.
std::string windows_1252_text(std::mt19937& rng, std::size_t size) {
  static const std::vector<std::string> pieces = {
      "\"DATA\",\"", "\",\"", "\"\r\n", "r\xE9sum\xE9 ", "\xE9t\xE9 ", "cr\xE9\xE9 ", "20\xB0" "C ", "gr\xE8s ",
      "\xE0 ", "sand ", "\x80", "\xC0\xAF", "\xC3\xA9", "\xEF\xBF\xBD",
  };
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string out;
  while (out.size() < size) out += pieces[pick(rng)];
  return out;
}

// A text whose stray bytes lie where a look at sixteen steps spread over it
// does not see them: in each sixteenth, one such byte in the first 64 KiB,
// and a run of them after.
std::string hidden_stray_bytes(std::size_t size) {
  std::string out;
  const std::size_t part = size / 16;
  for (std::size_t k = 0; k < 16; ++k) {
    out += "\xB0" + std::string((std::size_t(64) << 10) + 63, 'a');
    out += std::string(part - (std::size_t(64) << 10) - 64, '\xFF');
  }
  return out;
}

// Decoded where it lies, in steps, whatever the room the buffer has, or
// into a buffer of its own: what the whole input decoded at once gives, and
// each offset of the decoded text leads back to its source byte. Long runs
// of ill-formed bytes make the text grow by more than a step's worth, and
// past the buffer's room; in texts of a few MiB, the growth is judged ahead
// from part of the text, rightly or (the hidden stray bytes) wrongly.
TEST(LossyUtf8, DecodingWhereTheTextLiesGivesTheWholeDecode) {
  std::mt19937 rng(20240501);
  struct Input {
    const char* name;
    std::string bytes;
  };
  std::string digits;
  for (std::size_t i = 0; i < 140'000; ++i) digits.push_back(char('0' + i % 10));
  std::vector<Input> inputs = {
      {"mixed, 300 kB", mixed_text(rng, 300'000)},
      {"a long run of stray bytes", "\"GROUP\",\"G\"\r\n" + std::string(200'000, '\xB0') + "\r\n\"DATA\",\"x\""},
      {"text, then a long run of stray bytes", digits.substr(0, 100'000) + std::string(100'000, '\xFF')},
      {"a cut sequence at the end", "\"DATA\",\"a\"\r\n\"DATA\",\"\xE2\x82"},
      // The text one or two bytes longer than its source at each step's end.
      {"one byte longer after a cut sequence", "\xE2\x82" + digits},
      {"two bytes longer after a stray byte", "\xFF" + digits},
      // The steps are 64 KiB of source from the first byte that does not decode.
      {"a character, then a cut sequence, across a step's end",
       "\xB0" + std::string(65'534, 'a') + "\xE2\x82\xAC" + std::string(65'535, 'b') + "\xE2\x82x"},
      {"Windows-1252, 2.5 MiB", windows_1252_text(rng, 2'600'000)},
      {"stray bytes the look ahead misses, 2.5 MiB", hidden_stray_bytes(2'600'000)},
  };
  for (const Input& input : inputs) {
    const std::string want = replaced(input.bytes);
    const std::size_t first = qdl::unicode::valid_prefix_length(input.bytes);
    ASSERT_LT(first, input.bytes.size()) << input.name;
    // No room, room for half the growth (the text passes the source's end, then the room),
    // the room the reader leaves, and room enough.
    const std::size_t grown = want.size() - input.bytes.size();
    for (const std::size_t room : {std::size_t(0), grown / 2, input.bytes.size() / 16 + 64, 2 * grown}) {
      const std::string where = std::string(input.name) + ", room " + std::to_string(room);
      std::string text;
      text.reserve(input.bytes.size() + room);
      text = input.bytes;
      if (room == 0) text.shrink_to_fit();
      d::Growth growth;
      d::decode_replacing_in_place(text, first, growth);
      ASSERT_EQ(first_difference(text, want), std::string_view::npos) << where;
      expect_offsets_map_back(growth, input.bytes, text, where);
    }
    d::Growth growth;
    const std::string text = d::decode_replacing(input.bytes, first, growth);
    ASSERT_EQ(first_difference(text, want), std::string_view::npos) << input.name << ", into a buffer of its own";
    expect_offsets_map_back(growth, input.bytes, text, std::string(input.name) + ", into a buffer of its own");
  }
}

// Each line that holds bytes that do not decode counts once and whole, from
// the line break before it to the one after it; `to` ends the search.
TEST(LossyUtf8, UndecodableLinesAreCountedWhole) {
  const std::string input = "ok\r\n\xB0" "abc\nfine\rx\xB0\xB0y\r\nlast \xE2\x82";
  struct Case {
    std::size_t to, budget;
    bool exceeds;
  };
  // The lines: "\xB0abc" (4 bytes), "x\xB0\xB0y" (4), "last \xE2\x82" (7).
  const Case cases[] = {
      {input.size(), 14, true}, {input.size(), 15, false}, {input.size() - 7, 7, true}, {input.size() - 7, 8, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(d::undecodable_lines_exceed(input, 4, c.to, c.budget), c.exceeds) << c.to << " " << c.budget;
}

TEST(LossyUtf8, LinesCountEachLineBreakOnce) {
  const std::string text = "a\r\nb\rc\nd\r\r\ne";
  const std::uint32_t want[] = {1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6};
  for (std::size_t at = 0; at < text.size(); ++at) EXPECT_EQ(d::line_of(text, at), want[at]) << at;
}

}  // namespace
