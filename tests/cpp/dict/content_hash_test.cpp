#include "dict/content_hash.hpp"

#include <gtest/gtest.h>

using namespace qdl::dict;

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
  RowUuid u = row_uuid_from_digest(digest);
  EXPECT_EQ(uuid_text(u), "ffffffff-ffff-8fff-bfff-ffffffffffff");
  digest.fill(0x00);
  EXPECT_EQ(uuid_text(row_uuid_from_digest(digest)), "00000000-0000-8000-8000-000000000000");
}
