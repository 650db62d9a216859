#include "tables/tables.hpp"

#include <gtest/gtest.h>
#include "../hand_group.hpp"

using namespace qdl::tables;

namespace {

std::string hash_of(std::string_view code, std::vector<ContentEntry> entries) {
  return uuid_text(content_hash(code, entries));
}

}  // namespace

TEST(ContentHash, PublishedVectors) {
  // LOCA_ID " BH1 " (ID, no unit) and LOCA_GL "12.50" (2DP, m); the others blank.
  std::vector<ContentEntry> row = {
      {"LOCA_ID", "", "ID", " BH1 "}, {"LOCA_TYPE", "", "PA", ""}, {"LOCA_GL", "m", "2DP", "12.50"},
      {"LOCA_REM", "", "X", std::nullopt}};
  auto items = content_items(row);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value, "\"BH1\"");
  EXPECT_EQ(items[1].value, "12.5");
  EXPECT_EQ(hash_of("LOCA", row), "9ff6c88d-ff3c-8de5-bea8-85177d39519d");
  std::vector<ContentEntry> blank = {{"LOCA_ID", "", "ID", ""}, {"LOCA_GL", "m", "2DP", " "}};
  EXPECT_EQ(hash_of("LOCA", blank), "8c922d2a-7d11-892c-b01c-4bfac2b010ae");
  EXPECT_EQ(hash_of("LOCA", {}), "8c922d2a-7d11-892c-b01c-4bfac2b010ae");
}

TEST(ContentHash, WhatChangesAndWhatDoesNot) {
  const std::string base = hash_of("LOCA", {{"LOCA_ID", "", "ID", "BH1"}, {"LOCA_GL", "m", "2DP", "12.50"}});
  // Column order, blank extra columns, equal typed values, unit blanks: same.
  EXPECT_EQ(hash_of("LOCA", {{"LOCA_GL", "m", "2DP", "12.5"}, {"LOCA_ID", "", "ID", "BH1"}, {"LOCA_X", "", "X", ""}}), base);
  EXPECT_EQ(hash_of("LOCA", {{"LOCA_ID", "", "ID", "BH1"}, {"LOCA_GL", " m ", "2DP", "12.500"}}), base);
  EXPECT_EQ(hash_of("LOCA", {{"LOCA_ID", "", "ID", "BH1"}, {"LOCA_GL", "m", "2DP", "12.50"}, {"LOCA_N", "", "2DP", "abc"}}),
            base);  // unparseable under 2DP counts as blank
  // Heading name, unit, value or group: different.
  EXPECT_NE(hash_of("LOCA", {{"LOCA_ID", "", "ID", "BH1"}, {"LOCA_GM", "m", "2DP", "12.50"}}), base);
  EXPECT_NE(hash_of("LOCA", {{"LOCA_ID", "", "ID", "BH1"}, {"LOCA_GL", "mm", "2DP", "12.50"}}), base);
  EXPECT_NE(hash_of("LOCA", {{"LOCA_ID", "", "ID", "BH1"}, {"LOCA_GL", "m", "X", "12.50"}}), base);
  EXPECT_NE(hash_of("GEOL", {{"LOCA_ID", "", "ID", "BH1"}, {"LOCA_GL", "m", "2DP", "12.50"}}), base);
  // Yes/no words read alike; texts under X are distinct.
  EXPECT_EQ(hash_of("X", {{"A", "", "YN", "Y"}}), hash_of("X", {{"A", "", "YN", "yes"}}));
  EXPECT_NE(hash_of("X", {{"A", "", "X", "1.50"}}), hash_of("X", {{"A", "", "X", "1.5"}}));
  // A text with a quote or a control character is hashed in its escaped JSON form.
  auto quoted = content_items(std::vector<ContentEntry>{{"A", "", "X", "a\"b\x01"}});
  EXPECT_EQ(quoted[0].value, "\"a\\\"b\\u0001\"");
}

TEST(ContentHash, UuidForm) {
  std::array<std::uint8_t, 32> digest;
  digest.fill(0xFF);
  RowUuid u = uuid_from_digest(digest);
  EXPECT_EQ(uuid_text(u), "ffffffff-ffff-8fff-bfff-ffffffffffff");
  digest.fill(0x00);
  EXPECT_EQ(uuid_text(uuid_from_digest(digest)), "00000000-0000-8000-8000-000000000000");
}

// The per-group hasher gives exactly the per-row hash of the same entries, for
// every TYPE reading, escapes, duplicate names, short rows and blank cells.
TEST(ContentHash, GroupHasherAgreesWithTheRowHash) {
  const std::vector<ContentEntry> headings = {
      {"ZZ_B", " m ", "2DP", {}}, {"ZZ_A", "", "ID", {}},   {"ZZ_DT", "yyyy-mm-dd", "DT", {}},
      {"ZZ_N", "", "0DP", {}},    {"ZZ_YN", "", " yn", {}}, {"ZZ_A", "kPa", "", {}},
      {"ZZ_S", "", "3SCI", {}},   {"ZZ_Q", "", "ZZ", {}}};
  const std::vector<std::vector<std::string>> rows = {
      {"12.50", " BH1 ", "2024-05-01", "7", "Y", "a\"b\\c\td\x01", "1.5e3", "free text"},
      {"0.1", "BH1", "2024-05-01 10:07:09.120", "-9223372036854775808", "no", "", "1e-7", ""},
      {"abc", "", "31/12/1999", "1.9", "maybe", " x ", "1e400", "\xC3\xA9"},
      {"-0.00", "BH2", "not a date", "99999999999999999999", "TRUE"},
      {" ", "\t"},
      {},
      {"123456789012345678", "BH4", "2024-02-30", "+12", "0", "\r\n", "0.000012", "\xE2\x80\x83"},
  };
  auto text = std::make_shared<std::string>();
  qdl::text::ParsedGroup g;
  for (const auto& row : rows) qdl::testing::append_row(g, *text, row);
  g.text = text;

  GroupContentHasher group_hasher("ZZZZ", headings);
  std::vector<std::string> seen;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<ContentEntry> entries = headings;
    for (std::size_t j = 0; j < entries.size(); ++j) {
      if (j < rows[r].size()) entries[j].cell = rows[r][j];
      else entries[j].cell = std::nullopt;
    }
    const std::string want = hash_of("ZZZZ", entries);
    EXPECT_EQ(uuid_text(group_hasher.hash(g, g.rows[r])), want) << r;
    seen.push_back(want);
  }
  EXPECT_EQ(seen[4], seen[5]);  // blank cells and a row without cells: no items either way
  EXPECT_NE(seen[0], seen[1]);
}
