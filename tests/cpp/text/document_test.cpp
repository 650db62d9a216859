// Document files: the span-space limit, and what the reader learns of the
// bytes on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "files/files.hpp"
#include "text/document.hpp"
#include "text/raw_groups.hpp"

namespace t = qdl::text;

namespace {

// Group G of two parses has the same rows, each with the same first cell.
void expect_same_first_cells(const t::ParsedFile& got, const t::ParsedFile& want, const std::string& label) {
  const t::ParsedGroup& g = got.groups.at("G");
  const t::ParsedGroup& w = want.groups.at("G");
  ASSERT_EQ(g.rows.size(), w.rows.size()) << label;
  for (std::size_t r = 0; r < g.rows.size(); ++r)
    ASSERT_EQ(*t::group_cell(g, g.rows[r], 0), *t::group_cell(w, w.rows[r], 0)) << label << " row " << r;
}

}  // namespace

// A file above the span space, without the disk space it would take: a
// sparse file one byte above the limit, with and without a byte-order mark.
TEST(ReadDocument, AFileAboveTheSpanSpaceIsRefusedUnread) {
  // Named by the process: other checkouts may run these tests at once.
  const std::string path = ::testing::TempDir() + "read_document_sparse." + std::to_string(::getpid()) + ".ags";
  for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << mark << "\"GROUP\",\"PROJ\"\r\n";
    std::filesystem::resize_file(path, t::document_byte_limit(t::utf8_encoding(), mark) + 1);
    auto read = t::read_document(path, t::utf8_encoding());
    ASSERT_FALSE(read.has_value()) << mark.size();
    EXPECT_EQ(read.error().kind, t::LoadError::Kind::Parse);
    EXPECT_EQ(read.error().parse.code, t::ParseErrc::TooLarge);
    auto parsed = t::parse_path(path, t::utf8_encoding());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().parse.code, t::ParseErrc::TooLarge);
    auto raw = t::read_groups_raw_from_path(path, {});
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(t::core_error_message(raw.error()),
              "schema error: file too large: decoded text exceeds the 4 GiB span space");
  }
  std::filesystem::remove(path);
}

namespace {

// Stops a read where its buffer would be reserved: the file was let through.
struct Reserved {
  std::size_t expected;
};
struct StopAtReserve : qdl::files::ReadObserver {
  bool arrived_any = false;
  void prepare(std::string&, std::size_t expected) override { throw Reserved{expected}; }
  void arrived(std::string_view) override { arrived_any = true; }
};

}  // namespace

// Whether a document file is read is decided from its size and its first
// bytes: a byte-order mark is no text, so a file may hold it beyond the span
// space (4,294,967,295 bytes; twice that in UTF-16). Sparse files at each
// side of the limits, read as read_document reads them up to where the
// buffer would be reserved (the rest would take the whole file in memory).
TEST(ReadDocument, TheLimitOfAFileIsDecidedFromItsSizeAndItsByteOrderMark) {
  constexpr std::uint64_t kSpan = 0xFFFFFFFFull;
  const std::string utf8 = "\xEF\xBB\xBF", le = "\xFF\xFE", be = "\xFE\xFF";
  struct Case {
    std::string head;
    const char* label;
    std::uint64_t limit;
    std::vector<std::uint64_t> sizes;
  };
  const Case cases[] = {
      {"", "utf-8", kSpan, {kSpan, kSpan + 1, kSpan + 3, kSpan + 4}},
      // The text after the mark at 2^32 bytes: 4,294,967,293 bytes.
      {utf8, "utf-8", kSpan + 3, {kSpan, kSpan + 1, kSpan + 3, kSpan + 4}},
      {utf8, "windows-1252", kSpan + 3, {kSpan + 3, kSpan + 4}},  // the parse skips a UTF-8 mark in any encoding
      {utf8, "utf-16le", kSpan + 3, {kSpan + 3, kSpan + 4}},      // which reads a file labelled UTF-16 as UTF-8
      {"", "utf-16le", 2 * kSpan, {2 * kSpan, 2 * kSpan + 1}},
      {le, "utf-8", 2 * kSpan + 2, {2 * kSpan + 2, 2 * kSpan + 3}},  // a UTF-16 mark reads a file as UTF-16
      {be, "windows-1252", 2 * kSpan + 2, {2 * kSpan + 2, 2 * kSpan + 3}},
      {utf8, "shift_jis", 2 * kSpan, {2 * kSpan, 2 * kSpan + 1}},  // two bytes a decoded byte: the mark counts
  };
  const std::string path = ::testing::TempDir() + "read_document_marks." + std::to_string(::getpid()) + ".ags";
  for (const Case& c : cases) {
    const t::Encoding& label = *t::resolve_encoding(c.label);
    EXPECT_EQ(t::document_byte_limit(label, c.head), c.limit) << c.label << " " << c.head.size();
    for (const std::uint64_t size : c.sizes) {
      const std::string what = std::string(c.label) + ", a head of " + std::to_string(c.head.size()) + ", " +
                               std::to_string(size) + " bytes";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.head << "\"GROUP\",\"PROJ\"\r\n";
      std::filesystem::resize_file(path, size);
      StopAtReserve stop;
      qdl::files::ReadOptions options;
      options.limit_by_head = [&label](std::string_view head) { return t::document_byte_limit(label, head); };
      options.observer = &stop;
      try {
        auto read = qdl::files::read_file(path, options);
        ASSERT_FALSE(read.has_value()) << what;
        EXPECT_GT(size, c.limit) << what;
        EXPECT_EQ(read.error().code, qdl::files::ReadErrc::TooLarge) << what;
        EXPECT_EQ(read.error().limit, c.limit) << what;
        // read_document decides alike.
        auto document = t::read_document(path, label);
        ASSERT_FALSE(document.has_value()) << what;
        EXPECT_EQ(document.error().parse.code, t::ParseErrc::TooLarge) << what;
      } catch (const Reserved& reserved) {
        EXPECT_LE(size, c.limit) << what;
        EXPECT_EQ(reserved.expected, size) << what;
      }
      EXPECT_FALSE(stop.arrived_any) << what;
    }
  }
  std::filesystem::remove(path);
}

// parse_path learns whether the bytes are ASCII and well-formed UTF-8 while
// it reads them, chunk by chunk: multi-byte characters cut by a chunk's end,
// malformed sequences just before or after it, and a truncated sequence at
// the very end of the file must come out as parse_document finds them.
TEST(ParsePath, WhatTheReaderLearnsAgreesWithTheWholeInputCheck) {
  const std::string path = ::testing::TempDir() + "parse_path_facts_test." + std::to_string(::getpid()) + ".ags";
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
          // A text read in a single-byte encoding is decoded where it was read
          // (line breaks and all); the records and their cells are the same.
          if (enc == encodings[0]) {
            EXPECT_EQ(*got->text, *want->text) << c.name << " shift " << shift << " end " << at_end;
          }
          expect_same_first_cells(*got, *want, c.name);
        }
      }
    }
  }
  std::filesystem::remove(path);
}

// Past the first malformed sequence the reader goes on checking, so that it
// can tell where the last one ends: a parse then reads every byte after that
// as it stands. Stretches of bytes that are not UTF-8 around the chunks' ends
// and far from them come out as parse_document finds them.
TEST(ParsePath, TheReaderFindsTheFirstAndTheLastBytesThatAreNotUtf8) {
  const std::string path = ::testing::TempDir() + "parse_path_stretches." + std::to_string(::getpid()) + ".ags";
  constexpr std::size_t kChunk = std::size_t(1) << 20;  // the reader's chunk size
  const std::string row = "\"DATA\",\"abcdefghi\"\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::string>> bad;  // where, what
  };
  const Case cases[] = {
      {"one", {{1000, "\xB0"}}},
      {"either side of a chunk's end", {{kChunk - 2, "\xE2\x82"}, {kChunk + 1, "\xC3"}}},
      {"a stretch across a chunk's end", {{kChunk - 3, "\xFF\xC3\xA9\xFE\xFD\xFC"}}},
      {"near both ends", {{40, "\xC0\xAF"}, {kChunk + 500, "\xED\xA0\x80"}, {2 * kChunk + 100, "\xF8"}}},
  };
  for (const Case& c : cases) {
    std::string doc = "\"GROUP\",\"G\"\n\"HEADING\",\"A\"\n";
    std::size_t first = 0, after_last = 0;  // where the bad bytes begin, and the quote after the last
    for (const auto& [at, bytes] : c.bad) {
      while (doc.size() + row.size() < at) doc += row;
      doc += "\"DATA\",\"";
      doc.append(at > doc.size() ? at - doc.size() : 0, 'b');
      if (first == 0) first = doc.size();
      doc += bytes;
      after_last = doc.size();
      doc += "\"\n";
    }
    for (int i = 0; i < 1000; ++i) doc += row;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << doc;
    auto read = t::read_document(path, t::utf8_encoding());
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_FALSE(read->facts.utf8) << c.name;
    EXPECT_EQ(read->facts.utf8_prefix, first) << c.name;
    EXPECT_EQ(read->facts.utf8_suffix, after_last) << c.name;
    t::ParseOptions opt;
    opt.lossy = true;
    auto want = t::parse_document(doc, opt);
    auto got = t::parse_path(path, opt);
    ASSERT_TRUE(want.has_value() && got.has_value()) << c.name;
    EXPECT_EQ(got->replaced->line, want->replaced->line) << c.name;
    expect_same_first_cells(*got, *want, c.name);
  }
  std::filesystem::remove(path);
}

// A parsed document's text, once freed, is the buffer the next document of
// its size is read into (its pages are in place already), and that document
// parses as if the buffer were new; a small one is not kept.
TEST(ParsePath, TheNextDocumentIsReadIntoTheTextLastFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer nothing freed is kept";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "under AddressSanitizer nothing freed is kept";
#endif
#endif
  const std::string path = ::testing::TempDir() + "kept_text." + std::to_string(::getpid()) + ".ags";
  auto write = [&](char value) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "\"GROUP\",\"G\"\r\n\"HEADING\",\"A\"\r\n";
    for (int r = 0; r < 150000; ++r) out << "\"DATA\",\"" << value << r % 10 << "\"\r\n";  // 2.4 MB
  };
  write('a');
  const char* first_text = nullptr;
  {
    auto f = t::parse_path(path, t::utf8_encoding());
    ASSERT_TRUE(f.has_value());
    first_text = f->text->data();
  }
  write('b');  // the same size, other bytes
  auto g = t::parse_path(path, t::utf8_encoding());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->text->data(), first_text);
  const t::ParsedGroup& group = g->groups.at("G");
  ASSERT_EQ(group.rows.size(), 150000u);
  EXPECT_EQ(*t::group_cell(group, group.rows[149999], 0), "b9");
  std::filesystem::remove(path);

  t::SharedText small = t::share_text(std::string(1000, 'x'));
  small.reset();
  EXPECT_LT(t::take_kept_text(1000).capacity(), 1000u);
}

TEST(Utf8ReadAsSingleByte, OnlyValidUtf8WithCharactersOfSeveralBytesUnderASingleByteReading) {
  struct Case {
    const char* label;
    std::string bytes;
    bool garbled;
  };
  const std::string cafe = "\"Caf\xC3\xA9\"";  // UTF-8
  const Case cases[] = {
      {"windows-1252", cafe, true},
      {"iso-8859-2", cafe, true},
      {"windows-1252", "\xEF\xBB\xBF" + cafe, true},
      {"windows-1252", "\"Caf\xE9\"", false},            // windows-1252 itself
      {"windows-1252", "\"Cafe\"", false},               // ASCII reads the same
      {"windows-1252", "\xEF\xBB\xBF\"Cafe\"", false},   // the parse skips the mark
      {"utf-8", cafe, false},
      {"shift_jis", cafe, false},                         // not single-byte
      {"windows-1252", std::string("\xFF\xFE\"\0", 4), false},  // a UTF-16 mark reads UTF-16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.bytes);
    EXPECT_EQ(t::utf8_read_as_single_byte(*t::resolve_encoding(c.label), c.bytes), c.garbled);
  }
  EXPECT_EQ(t::utf8_read_as_single_byte_text("input 1", *t::resolve_encoding("latin1")),
            "input 1 is valid UTF-8 but was read as windows-1252: its non-ASCII characters are likely wrong");
}
