// The whole-text record screen must judge every record of a document as the
// one-record screen does, whatever the records before it held: odd quotes, a
// final comma, records that end mid-block or span many blocks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "validate/rules/line_scan.hpp"

namespace qdl::validate {
namespace {

struct Doc {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> records;
};

Doc make_doc(const std::vector<std::string>& records, std::string_view terminator = "\r\n") {
  Doc d;
  for (const std::string& r : records) {
    d.records.emplace_back(d.text.size(), d.text.size() + r.size());
    d.text += r;
    d.text += terminator;
  }
  return d;
}

void expect_agrees(const Doc& d) {
  detail::RecordScreen screen(d.text);
  for (const auto& [start, end] : d.records) {
    const std::string_view rec = std::string_view(d.text).substr(start, end - start);
    const bool expected = detail::record_is_clean(rec);
    ASSERT_EQ(screen.clean(start, end), expected) << rec;
  }
}

TEST(WholeTextScreen, RecordsAfterFaultyOnes) {
  const std::string long_field = "\"" + std::string(150, 'x') + "\"";
  expect_agrees(make_doc({
      R"("GROUP","LOCA")",
      R"("DATA","a"b")",           // odd quotes: the next record must not inherit them
      R"("DATA","ok")",
      R"("DATA","a",)",            // a final comma before the next record's opening quote
      R"("DATA","ok")",
      "",                          // a blank record
      R"(DATA,"x")",
      "\"DATA\",\"caf\xc3\xa9\"",  // non-ASCII
      "\"DATA\",\"a\tb\"",         // a tab inside a field: clean
      "\"DATA\",\"a\rb\"",         // CR inside a field: not clean
      "\"DATA\"," + long_field + "," + long_field,
      R"("DATA",""""",""")",       // odd quotes, unclosed
      R"("DATA","ok""")",
      R"("")",
      R"(")",
  }));
}

TEST(WholeTextScreen, AgreesOnRandomDocuments) {
  std::mt19937 rng(7041);
  std::size_t clean = 0, total = 0;
  for (int doc = 0; doc < 300; ++doc) {
    std::vector<std::string> records;
    const int count = 1 + int(rng() % 40);
    for (int r = 0; r < count; ++r) {
      std::string s;
      const int fields = 1 + int(rng() % 10);
      for (int f = 0; f < fields; ++f) {
        if (f) s += ',';
        s += '"';
        const int len = int(rng() % (rng() % 4 == 0 ? 90 : 12));
        for (int k = 0; k < len; ++k) s += (rng() % 11 == 0) ? std::string("\"\"") : std::string(1, char('a' + rng() % 26));
        s += '"';
      }
      if (rng() % 3 == 0) {
        const char damage[] = {'"', ',', ' ', '\t', '\xe2'};
        s[rng() % s.size()] = damage[rng() % std::size(damage)];
      }
      records.push_back(std::move(s));
    }
    const Doc d = make_doc(records, doc % 2 ? "\r\n" : "\n");
    expect_agrees(d);
    for (const auto& [start, end] : d.records) {
      const std::string_view rec = std::string_view(d.text).substr(start, end - start);
      clean += detail::record_is_clean(rec);
      ++total;
    }
  }
  EXPECT_GT(clean, total / 3);
  EXPECT_LT(clean, total);
}

TEST(WholeTextScreen, RecordBehindTheScanIsLeftToTheFullReading) {
  const Doc d = make_doc({std::string(R"("DATA","a")"), "\"DATA\",\"" + std::string(200, 'y') + "\""});
  detail::RecordScreen screen(d.text);
  ASSERT_TRUE(screen.clean(d.records[1].first, d.records[1].second));
  EXPECT_FALSE(screen.clean(d.records[0].first, d.records[0].second));
}

}  // namespace
}  // namespace qdl::validate
