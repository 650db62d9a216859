// The identity keys of a group: from the registry for the groups an edition
// defines, from the file's own DICT for the others, with or without a parent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tables/tables.hpp"
#include "text/parser.hpp"

using namespace qdl::tables;

namespace {

// PROJ, LOCA and GEOL are standard groups; ZZAA to ZZAD are defined by the
// file's DICT only. The file also redeclares LOCA with another KEY heading.
constexpr char kDocument[] =
    "\"GROUP\",\"DICT\"\r\n"
    "\"HEADING\",\"DICT_TYPE\",\"DICT_GRP\",\"DICT_HDNG\",\"DICT_STAT\",\"DICT_PGRP\"\r\n"
    "\"UNIT\",\"\",\"\",\"\",\"\",\"\"\r\n"
    "\"TYPE\",\"PA\",\"X\",\"X\",\"X\",\"X\"\r\n"
    "\"DATA\",\"GROUP\",\"ZZAA\",\"\",\"\",\"LOCA\"\r\n"
    "\"DATA\",\"HEADING\",\"ZZAA\",\"ZZAA_ID\",\"KEY\",\"\"\r\n"
    "\"DATA\",\"HEADING\",\"ZZAA\",\"ZZAA_REM\",\"OTHER\",\"\"\r\n"
    "\"DATA\",\"HEADING\",\"ZZAA\",\"ZZAA_N\",\"key+REQUIRED\",\"\"\r\n"
    "\"DATA\",\"GROUP\",\"ZZAB\",\"\",\"\",\"-\"\r\n"
    "\"DATA\",\"HEADING\",\"ZZAB\",\"ZZAB_ID\",\"KEYS\",\"\"\r\n"
    "\"DATA\",\"GROUP\",\"ZZAC\",\"\",\"\",\"ZZAB\"\r\n"
    "\"DATA\",\"HEADING\",\"ZZAC\",\"ZZAC_X\",\"REQUIRED\",\"\"\r\n"
    "\"DATA\",\"GROUP\",\"ZZAD\",\"\",\"\",\"ZZAC\"\r\n"
    "\"DATA\",\"HEADING\",\"ZZAD\",\"ZZAD_ID\",\"KEY\",\"\"\r\n"
    "\"DATA\",\"HEADING\",\"LOCA\",\"LOCA_GL\",\"KEY\",\"\"\r\n"
    "\r\n"
    "\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"ID\"\r\n\"DATA\",\"P1\"\r\n\r\n"
    "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_GL\",\"LOCA_ID\"\r\n\"UNIT\",\"m\",\"\"\r\n\"TYPE\",\"2DP\",\"ID\"\r\n"
    "\"DATA\",\"1.00\",\"BH1\"\r\n\r\n"
    "\"GROUP\",\"GEOL\"\r\n\"HEADING\",\"GEOL_TOP\",\"LOCA_ID\",\"LOCA_ID\"\r\n\"UNIT\",\"m\",\"\",\"\"\r\n"
    "\"TYPE\",\"2DP\",\"ID\",\"ID\"\r\n\"DATA\",\"0.00\",\"BH1\",\"BH1\"\r\n\r\n"
    "\"GROUP\",\"ZZAA\"\r\n\"HEADING\",\"ZZAA_N\",\"LOCA_ID\",\"ZZAA_ID\"\r\n\"UNIT\",\"\",\"\",\"\"\r\n"
    "\"TYPE\",\"X\",\"ID\",\"X\"\r\n\"DATA\",\"1\",\"BH1\",\"A\"\r\n\r\n"
    "\"GROUP\",\"ZZAB\"\r\n\"HEADING\",\"ZZAB_ID\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n\"DATA\",\"B\"\r\n\r\n"
    "\"GROUP\",\"ZZAC\"\r\n\"HEADING\",\"ZZAC_X\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n\"DATA\",\"C\"\r\n\r\n"
    "\"GROUP\",\"ZZAD\"\r\n\"HEADING\",\"ZZAD_ID\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n\"DATA\",\"D\"\r\n";

using Keys = std::vector<std::pair<std::string, std::optional<std::uint32_t>>>;

Keys flat(const std::vector<KeyHeading>& keys) {
  Keys out;
  for (const KeyHeading& k : keys) out.emplace_back(k.name, k.position);
  return out;
}

}  // namespace

TEST(GroupKeys, FromTheRegistryOrTheFilesDict) {
  auto file = qdl::text::parse_document(kDocument, {});
  ASSERT_TRUE(file);
  const struct Case {
    const char* code;
    Keys own;
    std::optional<std::string> parent_code;
    Keys parent;
  } cases[] = {
      // No parent in the registry.
      {"PROJ", {{"PROJ_ID", 0}}, std::nullopt, {}},
      // The parent's key is missing here (no position); the file's DICT does
      // not change a standard group's keys.
      {"LOCA", {{"LOCA_ID", 1}}, "PROJ", {{"PROJ_ID", std::nullopt}}},
      // A repeated heading: the later column carries the key.
      {"GEOL", {{"LOCA_ID", 2}, {"GEOL_TOP", 0}, {"GEOL_BASE", std::nullopt}}, "LOCA", {{"LOCA_ID", 2}}},
      // DICT keys in DICT order, any letter case; a standard parent keyed by the registry.
      {"ZZAA", {{"ZZAA_ID", 2}, {"ZZAA_N", 0}}, "LOCA", {{"LOCA_ID", 1}}},
      // "KEYS" counts as KEY; the parent "-" is no parent.
      {"ZZAB", {{"ZZAB_ID", 0}}, std::nullopt, {}},
      // No KEY heading: no identity, and no parent looked for.
      {"ZZAC", {}, std::nullopt, {}},
      // A parent without KEY headings of its own is no parent.
      {"ZZAD", {{"ZZAD_ID", 0}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const qdl::text::ParsedGroup* group = file->group(c.code);
    ASSERT_NE(group, nullptr) << c.code;
    const GroupKeys keys = group_keys(*file, *group);
    EXPECT_EQ(flat(keys.own), c.own) << c.code;
    EXPECT_EQ(keys.parent_code, c.parent_code) << c.code;
    EXPECT_EQ(flat(keys.parent), c.parent) << c.code;
  }
}

TEST(GroupKeys, ParentIdentifierIsTheParentRowsIdentifier) {
  auto file = qdl::text::parse_document(kDocument, {});
  ASSERT_TRUE(file);
  const qdl::text::ParsedGroup& loca = *file->group("LOCA");
  const qdl::text::ParsedGroup& zzaa = *file->group("ZZAA");
  const GroupKeys loca_keys = group_keys(*file, loca), zzaa_keys = group_keys(*file, zzaa);
  RowHasher hasher;
  const RowUuid loca_id = hasher.row_uuid(loca.code, loca_keys.own, loca, 0);
  EXPECT_EQ(hasher.row_uuid(*zzaa_keys.parent_code, zzaa_keys.parent, zzaa, 0), loca_id);
  EXPECT_NE(hasher.row_uuid(zzaa.code, zzaa_keys.own, zzaa, 0), loca_id);
}
