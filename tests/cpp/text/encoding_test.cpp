#include "text/encoding.hpp"

#include <gtest/gtest.h>

namespace t = qdl::text;

namespace {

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
  for (const auto& [label, want] : cases) EXPECT_EQ(name_of(label), want) << (label ? *label : "<none>");
}

TEST(Encoding, OwnDecodersFollowTheWhatwgTables) {
  auto decode = [](std::string_view label, std::string_view bytes) {
    return t::decode(*t::resolve_encoding(label), bytes);
  };
  EXPECT_EQ(decode("windows-1252", "\xE9").text, "\xC3\xA9");
  EXPECT_EQ(decode("windows-1252", "\x80\x81\x8D\x9F").text, "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC5\xB8");
  EXPECT_FALSE(decode("windows-1252", "\x81").malformed);
  EXPECT_EQ(decode("latin9", "\xA4\xBC\xE9").text, "\xE2\x82\xAC\xC5\x92\xC3\xA9");
  EXPECT_EQ(decode("x-user-defined", "a\x80\xFF").text, "a\xEF\x9E\x80\xEF\x9F\xBF");
  EXPECT_EQ(decode("replacement", "abc").text, "\xEF\xBF\xBD");
  EXPECT_TRUE(decode("replacement", "abc").malformed);
  // iconv-backed encodings.
  EXPECT_EQ(decode("koi8-r", "\xC1").text, "\xD0\xB0");
  EXPECT_EQ(decode("utf-16le", std::string_view("A\0\xE9\0", 4)).text, "A\xC3\xA9");
  auto sjis = decode("shift_jis", "\x82\xA0\xFF");
  EXPECT_TRUE(sjis.malformed);
  EXPECT_EQ(sjis.text.substr(0, 3), "\xE3\x81\x82");
}

TEST(Encoding, DecoderBorrowsWhatNeedsNoTranscoding) {
  t::Decoder utf8(t::utf8_encoding());
  auto d = utf8.decode("caf\xC3\xA9");
  EXPECT_TRUE(d.borrowed);
  EXPECT_FALSE(d.malformed);
  d = utf8.decode("\xC3\x28");
  EXPECT_FALSE(d.borrowed);
  EXPECT_TRUE(d.malformed);
  EXPECT_EQ(d.text, "\xEF\xBF\xBD(");
  t::Decoder cp(*t::resolve_encoding("cp1252"));
  EXPECT_TRUE(cp.decode("plain").borrowed);
  EXPECT_FALSE(cp.decode("\xE9").borrowed);
}

}  // namespace
