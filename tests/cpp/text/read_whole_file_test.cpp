// Whole-file reading: sizes that stat reports exactly, and files whose stat
// size is zero or stale (kernel files), which must still be read to the end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "text/document.hpp"

namespace t = qdl::text;

namespace {

std::string read_with_streams(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ReadWholeFile, ReadsExactlyTheFile) {
  const std::string path = ::testing::TempDir() + "read_whole_file_test.bin";
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(4095), std::size_t(4096),
                           std::size_t(4097), std::size_t(3 << 20)}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 23);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto read = t::read_whole_file(path);
    ASSERT_TRUE(read.has_value()) << size;
    EXPECT_EQ(*read, bytes) << size;
  }
}

TEST(ReadWholeFile, AFileWithoutAStatSizeIsReadToItsEnd) {
  // /proc files report size 0 and can be longer than one probe read.
  for (const char* path : {"/proc/self/maps", "/proc/self/status"}) {
    auto read = t::read_whole_file(path);
    ASSERT_TRUE(read.has_value()) << path;
    EXPECT_FALSE(read->empty()) << path;
    EXPECT_EQ(read->back(), '\n') << path;
  }
  // The module's own mappings are stable between two reads of the same process.
  EXPECT_EQ(t::read_whole_file("/proc/self/cmdline").value(), read_with_streams("/proc/self/cmdline"));
}

// parse_path learns whether the bytes are ASCII and well-formed UTF-8 while
// it reads them, chunk by chunk: multi-byte characters cut by a chunk's end,
// malformed sequences just before or after it, and a truncated sequence at
// the very end of the file must come out as parse_document finds them.
TEST(ParsePath, WhatTheReaderLearnsAgreesWithTheWholeInputCheck) {
  const std::string path = ::testing::TempDir() + "parse_path_facts_test.ags";
  constexpr std::size_t kChunk = std::size_t(1) << 20;  // the reader's chunk size
  const std::string head = "\"GROUP\",\"G\"\n\"HEADING\",\"A\"\n";
  struct Case {
    const char* name;
    std::string piece;
  };
  const Case cases[] = {
      {"two-byte", "\xC3\xA9"},           {"three-byte", "\xE2\x82\xAC"},   {"four-byte", "\xF0\x9F\x98\x80"},
      {"cut three-byte", "\xE2\x82"},     {"lone lead", "\xC3"},            {"stray continuation", "\xA9"},
      {"overlong", "\xC0\xAF"},           {"surrogate", "\xED\xA0\x80"},    {"ascii only", "x"},
  };
  const t::Encoding* encodings[] = {&t::utf8_encoding(), t::resolve_encoding("windows-1252")};
  ASSERT_NE(encodings[1], nullptr);
  for (const Case& c : cases) {
    // The piece at every position around the first chunk boundary, and at the end of the file.
    for (int shift = -5; shift <= 2; ++shift) {
      for (bool at_end : {false, true}) {
        std::string doc = head;
        const std::size_t at = at_end ? kChunk + 100 : std::size_t(std::int64_t(kChunk) + shift);
        while (doc.size() + 20 < at) doc += "\"DATA\",\"" + std::string(9, 'a') + "\"\n";
        doc += "\"DATA\",\"";
        doc.append(at > doc.size() ? at - doc.size() : 0, 'b');
        doc += c.piece;
        if (!at_end) doc += "\"\n\"DATA\",\"tail\"\n";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << doc;
        for (const t::Encoding* enc : encodings) {
          t::ParseOptions opt;
          opt.encoding = enc;
          opt.lossy = true;
          auto want = t::parse_document(doc, opt);
          auto got = t::parse_path(path, opt);
          ASSERT_TRUE(want.has_value() && got.has_value()) << c.name;
          EXPECT_EQ(got->text_is_source, want->text_is_source) << c.name << " shift " << shift << " end " << at_end;
          EXPECT_EQ(*got->text, *want->text) << c.name << " shift " << shift << " end " << at_end;
          const t::ParsedGroup& g = got->groups.at("G");
          const t::ParsedGroup& w = want->groups.at("G");
          ASSERT_EQ(g.rows.size(), w.rows.size());
          EXPECT_EQ(*t::group_cell(g, g.rows.back(), 0), *t::group_cell(w, w.rows.back(), 0)) << c.name;
        }
      }
    }
  }
}
