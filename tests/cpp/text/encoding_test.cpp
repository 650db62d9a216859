/*
 * Checks how encoding labels resolve, how bytes become UTF-8 text with a malformed flag, how a
 * byte order mark overrides a label, and when a decoder hands its input back unconverted. Tables
 * drive the larger tests: a label goes through resolve_encoding, and the encoding found is passed
 * on to decode or encoding_for_mark. Outside name_of the lookup is dereferenced unchecked, so
 * labels in those tests must be ones that resolve. Expected texts are spelt as UTF-8 bytes: C3 A9
 * stands for U+00E9.
 */
#include "text/encoding.hpp"

#include <gtest/gtest.h>

#include <span>

namespace t = qdl::text;

namespace {

// A refused label comes back as a null pointer; mapping it to a fixed text lets refusals sit in
// the same table as names.
std::string name_of(std::optional<std::string_view> label) {
  const t::Encoding* e = t::resolve_encoding(label);
  return e ? std::string(e->name) : "<refused>";
}

TEST(Encoding, LabelsResolveToTheirEncodings) {
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {std::nullopt, "UTF-8"},
      {"", "UTF-8"},
      {"  \t ", "UTF-8"},
      {" utf8 ", "UTF-8"},
      {"Utf-8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"latin-1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"LATIN1", "windows-1252"},
      {"cp1252", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"Latin9", "ISO-8859-15"},
      {"latin-9", "ISO-8859-15"},
      {"l9", "ISO-8859-15"},
      {"koi8-r", "KOI8-R"},
      {"shift_jis", "Shift_JIS"},
      {"utf-16", "UTF-16LE"},
      {"iso-2022-kr", "replacement"},
      {"\xC2\xA0gbk\xE3\x80\x80", "GBK"},  // trimmed of Unicode white space
      {"cp1252x", "<refused>"},
      {"utf_8", "<refused>"},
      {"latin 1", "<refused>"},
  };
  // The parentheses are needed: << binds tighter than ?:, so without them the optional itself
  // would be streamed.
  for (const auto& [label, want] : cases) EXPECT_EQ(name_of(label), want) << (label ? *label : "<none>");
}

TEST(Encoding, OwnDecodersFollowTheWhatwgTables) {
  auto decode = [](std::string_view label, std::string_view bytes) {
    return t::decode(*t::resolve_encoding(label), bytes);
  };
  EXPECT_EQ(decode("windows-1252", "\xE9").text, "\xC3\xA9");
  // 0x80 and 0x9F have characters of their own (U+20AC, U+0178), while 0x81 and 0x8D pass through
  // as the controls U+0081 and U+008D.
  EXPECT_EQ(decode("windows-1252", "\x80\x81\x8D\x9F").text, "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC5\xB8");
  EXPECT_FALSE(decode("windows-1252", "\x81").malformed);
  EXPECT_EQ(decode("latin9", "\xA4\xBC\xE9").text, "\xE2\x82\xAC\xC5\x92\xC3\xA9");
  // ASCII stays, and upper bytes land in the private use area at U+F780 + (byte - 0x80): 0x80
  // gives U+F780, 0xFF gives U+F7FF.
  EXPECT_EQ(decode("x-user-defined", "a\x80\xFF").text, "a\xEF\x9E\x80\xEF\x9F\xBF");
  // The input as a whole yields one U+FFFD, not one for each of its three bytes.
  EXPECT_EQ(decode("replacement", "abc").text, "\xEF\xBF\xBD");
  EXPECT_TRUE(decode("replacement", "abc").malformed);
  // Multi-byte encodings through iconv. EUC-JP and Shift_JIS read JIS X 0208
  // alike: the wave dash is U+FF5E in both.
  EXPECT_EQ(decode("euc-jp", "\xA1\xC1\xA1\xDD").text, "\xEF\xBD\x9E\xEF\xBC\x8D");
  EXPECT_EQ(decode("shift_jis", "\x81\x60\x81\x7C").text, "\xEF\xBD\x9E\xEF\xBC\x8D");
  EXPECT_EQ(decode("shift_jis", "a\x80").text, "a\xC2\x80");
  EXPECT_FALSE(decode("shift_jis", "a\x80").malformed);
  auto sjis = decode("shift_jis", "\x82\xA0\xFF");
  EXPECT_TRUE(sjis.malformed);
  // Only the valid character (82 A0 is U+3042) is compared, which leaves open what text follows
  // for the stray 0xFF.
  EXPECT_EQ(sjis.text.substr(0, 3), "\xE3\x81\x82");
}

// The views do not own their bytes; the tables fill them from string literals, which outlive each
// test.
struct DecodeCase {
  std::string_view label, bytes, text;
  bool malformed;
};

void expect_decodes(std::span<const DecodeCase> cases) {
  for (const DecodeCase& c : cases) {
    const t::DecodedText d = t::decode(*t::resolve_encoding(c.label), c.bytes);
    EXPECT_EQ(d.text, c.text) << c.label;
    EXPECT_EQ(d.malformed, c.malformed) << c.label;
  }
}

TEST(Encoding, SingleByteTablesReadFromIconvFollowTheWhatwgIndexes) {
  // A malformed byte costs one U+FFFD and nothing around it: x, A5, y gives x, U+FFFD, y.
  const DecodeCase cases[] = {
      {"koi8-r", "\xC1", "\xD0\xB0", false},
      // Bytes of 0x80..0x9F a Windows code page leaves undefined are C1 controls.
      {"windows-1250", "\x81\x83\x88\x90\x98", "\xC2\x81\xC2\x83\xC2\x88\xC2\x90\xC2\x98", false},
      {"windows-874", "\x81", "\xC2\x81", false},
      // A letter and the accent after it stay two characters.
      {"windows-1258", "a\xEC", "a\xCC\x81", false},
      {"windows-1255", "\xE0\xC8\xCA", "\xD7\x90\xD6\xB8\xD6\xBA", false},
      // Where glibc's tables differ from the indexes.
      {"koi8-u", "\xAE\xBE", "\xD1\x9E\xD0\x8E", false},
      {"macintosh", "\xC6\xF0\xDB", "\xE2\x88\x86\xEF\xA3\xBF\xE2\x82\xAC", false},
      {"x-mac-cyrillic", "\xFF", "\xE2\x82\xAC", false},
      // A byte the index leaves undefined is malformed.
      {"iso-8859-3", "x\xA5y", "x\xEF\xBF\xBDy", true},
      {"windows-1253", "\xAA", "\xEF\xBF\xBD", true},
  };
  expect_decodes(cases);
}

TEST(Encoding, Utf16ReplacesEachBrokenCodeUnitAndReadsOn) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero bytes; built from a plain literal, the view would end at
  // the first one. The pair D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600. Some
  // expected texts are split in two because a hex escape would otherwise swallow the letters A and
  // B as further digits.
  const DecodeCase cases[] = {
      {"utf-16le", "A\0\xE9\0"sv, "A\xC3\xA9", false},
      {"utf-16be", "\0A\0\xE9"sv, "A\xC3\xA9", false},
      {"utf-16le", "\x3D\xD8\x00\xDE"sv, "\xF0\x9F\x98\x80", false},  // a surrogate pair
      // A lone lead surrogate: the unit after it is read afresh.
      {"utf-16le", "G\0\0\xD8\x41\0\x42\0\x22\0"sv, "G\xEF\xBF\xBD" "AB\"", true},
      {"utf-16le", "\0\xDC\x41\0"sv, "\xEF\xBF\xBD" "A", true},  // a lone trail surrogate
      {"utf-16le", "A\0B"sv, "A\xEF\xBF\xBD", true},                 // an odd byte at the end
      {"utf-16be", "\xD8\x3D"sv, "\xEF\xBF\xBD", true},             // a lead surrogate at the end
  };
  expect_decodes(cases);
}

TEST(Encoding, AWholeInputsMarkSelectsItsEncoding) {
  struct Case {
    std::string_view label, input, chosen;
    // Bytes taken by a UTF-16 mark. It stays 0 for a UTF-8 mark, even where that mark changes the
    // encoding.
    std::size_t utf16_mark;
  };
  // A UTF-16 mark wins over the UTF-8, windows-1252 and opposite UTF-16 labels, but a UTF-8 mark
  // does not displace windows-1252. A lone 0xFF is half a mark and changes nothing.
  const Case cases[] = {
      {"utf-8", "\xFF\xFE\"", "UTF-16LE", 2},       {"windows-1252", "\xFE\xFF\"", "UTF-16BE", 2},
      {"utf-16le", "\xFE\xFF\"", "UTF-16BE", 2},    {"utf-16", "\xEF\xBB\xBF\"", "UTF-8", 0},
      {"utf-16be", "\xEF\xBB\xBF\"", "UTF-8", 0},     {"windows-1252", "\xEF\xBB\xBF\"", "windows-1252", 0},
      {"utf-16le", "\"", "UTF-16LE", 0},             {"utf-8", "\xFF", "UTF-8", 0},
  };
  for (const Case& c : cases) {
    const auto [encoding, mark] = t::encoding_for_mark(*t::resolve_encoding(c.label), c.input);
    EXPECT_EQ(encoding->name, c.chosen) << c.label;
    EXPECT_EQ(mark, c.utf16_mark) << c.label;
  }
}

TEST(Encoding, DecoderBorrowsWhatNeedsNoTranscoding) {
  t::Decoder utf8(t::utf8_encoding());
  auto d = utf8.decode("caf\xC3\xA9");
  EXPECT_TRUE(d.borrowed);
  EXPECT_FALSE(d.malformed);
  // C3 needs a continuation byte and 28 is none, so C3 alone is replaced and 28 is kept as an
  // opening parenthesis.
  d = utf8.decode("\xC3\x28");
  EXPECT_FALSE(d.borrowed);
  EXPECT_TRUE(d.malformed);
  EXPECT_EQ(d.text, "\xEF\xBF\xBD(");
  t::Decoder cp(*t::resolve_encoding("cp1252"));
  // ASCII bytes are the same in windows-1252 and UTF-8, so even a non-UTF-8 decoder can lend them
  // out; E9 has to grow to two bytes.
  EXPECT_TRUE(cp.decode("plain").borrowed);
  EXPECT_FALSE(cp.decode("\xE9").borrowed);
}

}  // namespace
