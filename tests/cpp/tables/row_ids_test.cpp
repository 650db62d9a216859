// Row identifiers: version-8 UUIDs over the group code and key values.
#include <gtest/gtest.h>

#include <memory>

#include "arrow/arrow.hpp"
#include "tables/row_id_builder.hpp"
#include "tables/tables.hpp"
#include "../hand_group.hpp"

using namespace qdl::arrow;
using namespace qdl::tables;

namespace {

using qdl::testing::make_group;

std::vector<std::string> ids(std::string_view leading, const std::vector<KeyHeading>& keys,
                             const qdl::text::ParsedGroup& g) {
  auto col = row_id_column(leading, keys, g);
  EXPECT_TRUE(col);
  EXPECT_EQ(col->null_count, 0);
  std::vector<std::string> out;
  const auto* offsets = reinterpret_cast<const std::int32_t*>(col->values.data());
  const auto* data = reinterpret_cast<const char*>(col->data.data());
  for (std::int64_t i = 0; i < col->length; ++i) out.emplace_back(data + offsets[i], data + offsets[i + 1]);
  return out;
}

}  // namespace

TEST(RowIds, KnownVectors) {
  auto loca = make_group("LOCA", {"LOCA_ID", "LOCA_TYPE"}, {{" BH1 ", "CP"}, {"BH1"}, {"BH2", "CP"}});
  const std::vector<KeyHeading> own = {{"LOCA_ID", 0}};
  auto got = ids("LOCA", own, loca);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "a7025a6f-d9b8-83b6-8fad-81c0c744edbc");
  EXPECT_EQ(got[1], got[0]);  // trimmed key values: padding does not matter
  EXPECT_NE(got[2], got[0]);

  // The parent PROJ is keyed by PROJ_ID, which LOCA does not carry: an empty value on every row.
  const std::vector<KeyHeading> parent = {{"PROJ_ID", std::nullopt}};
  for (const std::string& id : ids("PROJ", parent, loca)) EXPECT_EQ(id, "69cf6838-e79e-810a-bbf3-45bbf31790c7");
}

TEST(RowIds, ShapeOrderAndParentMatch) {
  auto geol = make_group("GEOL", {"LOCA_ID", "GEOL_TOP", "GEOL_BASE"},
                         {{"BH1", "0.00", "1.20"}, {"BH1", "1.20", "3.00"}, {" BH1", "0.00", "1.20"}, {}});
  const std::vector<KeyHeading> keys = {{"LOCA_ID", 0}, {"GEOL_TOP", 1}, {"GEOL_BASE", 2}};
  auto got = ids("GEOL", keys, geol);
  ASSERT_EQ(got.size(), 4u);
  for (const std::string& id : got) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[14], '8');  // version nibble: 13th hex digit
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // variant: 17th hex digit
  }
  EXPECT_EQ(got[0], got[2]);
  EXPECT_NE(got[0], got[1]);

  // Key order is part of the identity.
  const std::vector<KeyHeading> swapped = {{"LOCA_ID", 0}, {"GEOL_BASE", 2}, {"GEOL_TOP", 1}};
  EXPECT_NE(ids("GEOL", swapped, geol)[0], got[0]);

  // A GEOL row's parent id equals the LOCA row's id with the same LOCA_ID.
  auto loca = make_group("LOCA", {"LOCA_ID"}, {{"BH1"}});
  const std::vector<KeyHeading> loca_keys = {{"LOCA_ID", 0}};
  EXPECT_EQ(ids("LOCA", loca_keys, geol)[0], ids("LOCA", loca_keys, loca)[0]);
  // A row that ends before its key column hashes an empty value, like a missing heading.
  const std::vector<KeyHeading> missing = {{"LOCA_ID", std::nullopt}};
  EXPECT_EQ(ids("LOCA", loca_keys, geol)[3], ids("LOCA", missing, geol)[3]);
}

TEST(RowIds, HexDigits) {
  RowUuid u{};
  for (std::size_t i = 0; i < 16; ++i) u[i] = static_cast<std::uint8_t>(0xA0 + i);
  char lower[32], upper[32];
  uuid_hex_digits(u, false, lower);
  uuid_hex_digits(u, true, upper);
  EXPECT_EQ(std::string(lower, 32), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(std::string(upper, 32), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  std::string text;
  append_uuid_text(u, text);
  EXPECT_EQ(text, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

TEST(RowIds, ManyRowsMatchOneRowAtATime) {
  // Runs of equal keys cross the boundaries of the batches in which a
  // column's identifiers are hashed together, and message lengths of one,
  // two and three SHA-256 blocks sit side by side; every identifier must be
  // the one the row gets on its own.
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < 700; ++r) {
    const std::string hole = "BH" + std::to_string(r / 37);
    std::string depth = std::to_string(r % 11) + ".50";
    if (r % 13 == 0) depth = std::string(70, 'x');    // a long value: more blocks
    if (r % 29 == 0) depth = "  " + depth + "\t";      // padding that trimming removes
    if (r % 41 == 0) rows.push_back({hole});           // a short row: empty depth
    else rows.push_back({hole, depth});
  }
  auto samp = make_group("SAMP", {"LOCA_ID", "SAMP_TOP"}, rows);
  const std::vector<KeyHeading> own = {{"LOCA_ID", 0}, {"SAMP_TOP", 1}};
  const std::vector<KeyHeading> parent = {{"LOCA_ID", 0}};
  RowHasher hasher;
  for (const auto& [leading, keys] : {std::pair{"SAMP", own}, std::pair{"LOCA", parent}}) {
    const std::vector<std::string> got = ids(leading, keys, samp);
    ASSERT_EQ(got.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::string expected;
      append_uuid_text(hasher.row_uuid(leading, keys, samp, r), expected);
      ASSERT_EQ(got[r], expected) << leading << " row " << r;
    }
  }
}

TEST(RowIds, ParentRunsOfEveryLengthInATable) {
  // "_parent_id" rows come in runs that share one identifier: a run longer
  // than the blocks the table is built in, runs of one row (a new parent on
  // every row of a block), and a run that goes on into the next block.
  // "_id" rows whose keys repeat the previous row's get the same identifier.
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < 300; ++r) rows.push_back({"BH-LONG", std::to_string(r) + ".00"});
  for (int r = 0; r < 300; ++r) rows.push_back({"BH" + std::to_string(r), "1.00"});
  for (int r = 0; r < 300; ++r) rows.push_back({"BH" + std::to_string(r / 5), std::to_string(r / 2) + ".50"});
  rows.push_back({"BH-LAST"});  // no depth: an empty key value
  auto g = make_group("SAMP", {"LOCA_ID", "SAMP_TOP"}, rows);
  g.types = {"ID", "2DP"};
  g.units = {"", "m"};
  GroupKeys keys{{{"LOCA_ID", 0}, {"SAMP_TOP", 1}}, std::string("LOCA"), {{"LOCA_ID", 0}}};
  auto t = typed_group_table(g, &keys, std::nullopt);
  ASSERT_TRUE(t) << t.error();
  RowHasher hasher;
  for (std::size_t c = 0; c < 2; ++c) {
    const Column& col = t->batch.columns[c];
    ASSERT_EQ(col.length, static_cast<std::int64_t>(rows.size()));
    const auto* offsets = reinterpret_cast<const std::int32_t*>(col.values.data());
    const auto* data = reinterpret_cast<const char*>(col.data.data());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::string expected;
      if (c == 0) append_uuid_text(hasher.row_uuid("SAMP", keys.own, g, r), expected);
      else append_uuid_text(hasher.row_uuid("LOCA", keys.parent, g, r), expected);
      ASSERT_EQ(std::string(data + offsets[r], data + offsets[r + 1]), expected) << "column " << c << " row " << r;
    }
  }
}

TEST(RowIds, RowsThatShareLeadingBlocksHashThemOnce) {
  // A test's readings: rows under one specimen share every key but the
  // last, so their messages begin with the same blocks. Runs of one to
  // forty rows cross the chunks in which identifiers are hashed; a new
  // hole, a new specimen and a value that grows inside the shared part end
  // a run. Each identifier is the one the row gets on its own; the blocks
  // a run shares are hashed once.
  const std::vector<std::string> headings = {"LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE",
                                             "SAMP_ID", "SPEC_REF", "SPEC_DPTH", "GRAT_SIZE"};
  std::vector<std::vector<std::string>> rows;
  for (int s = 0; rows.size() < 1500; ++s) {
    const int run = (s * 7) % 41 + 1;
    for (int r = 0; r < run; ++r) {
      std::string spec_ref = s % 9 == 0 ? std::string(r % 3 + 1, 'A') : "1";  // grows inside a run
      rows.push_back({"BH-" + std::to_string(s / 5), std::to_string(s % 5) + ".00",
                      "REF" + std::to_string(s), "B", "S" + std::to_string(s), spec_ref, "1.50",
                      std::to_string(r * 7 % 100) + ".063"});
    }
  }
  auto g = make_group("GRAT", headings, rows);
  std::vector<KeyHeading> keys;
  for (std::uint32_t k = 0; k < headings.size(); ++k) keys.push_back({headings[k], k});
  const qdl::tables::detail::IdKeys spec{"GRAT", keys};
  qdl::tables::detail::RowIdBuilder builder(g, std::span<const qdl::tables::detail::IdKeys>(&spec, 1));
  builder.fill_rows(0, rows.size());
  auto col = builder.finish(0);
  ASSERT_TRUE(col) << col.error();
  const auto* offsets = reinterpret_cast<const std::int32_t*>(col->values.data());
  const auto* data = reinterpret_cast<const char*>(col->data.data());
  RowHasher hasher;
  std::size_t every_block = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string expected;
    append_uuid_text(hasher.row_uuid("GRAT", keys, g, r), expected);
    ASSERT_EQ(std::string(data + offsets[r], data + offsets[r + 1]), expected) << "row " << r;
    std::size_t size = 12;
    for (std::size_t k = 0; k < keys.size(); ++k) size += 8 + keys[k].name.size() + rows[r][k].size();
    every_block += (size + 9 + 63) / 64;
  }
  // Three blocks a row, of which the first two are shared within a run.
  EXPECT_EQ(every_block, 3 * rows.size());
  EXPECT_LT(builder.blocks_hashed(0), every_block / 2);
}

TEST(RowIds, PartsFilledInAnyOrderGiveTheSameTexts) {
  // A large group's identifiers are filled in parts by two threads at once:
  // parts that cut runs of equal parent keys, runs of shared leading blocks
  // and chunk edges, filled last part first, give every row the text that
  // filling the rows in order gives, with long keys (rows sharing leading
  // blocks) and with short ones (whose texts are written straight into the
  // column, where no text may reach into the next part).
  const std::vector<std::string> headings = {"LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE",
                                             "SAMP_ID", "SPEC_REF", "SPEC_DPTH", "GRAT_SIZE"};
  std::vector<std::vector<std::string>> rows;
  for (int s = 0; rows.size() < 2000; ++s)
    for (int r = 0; r < (s * 11) % 37 + 1; ++r)
      rows.push_back({"BH-" + std::to_string(s / 4), std::to_string(s % 4) + ".00", "R" + std::to_string(s), "B",
                      "S" + std::to_string(s), "1", "1.50", std::to_string(r) + ".063"});
  auto g = make_group("GRAT", headings, rows);
  std::vector<KeyHeading> own, parent;
  for (std::uint32_t k = 0; k < headings.size(); ++k) own.push_back({headings[k], k});
  for (std::uint32_t k = 0; k + 1 < headings.size(); ++k) parent.push_back({headings[k], k});
  const std::vector<KeyHeading> short_own = {{"LOCA_ID", 0}, {"GRAT_SIZE", 7}}, short_parent = {{"LOCA_ID", 0}};
  const qdl::tables::detail::IdKeys long_keys[] = {{"GRAT", own}, {"GRAG", parent}};
  const qdl::tables::detail::IdKeys short_keys[] = {{"GRAT", short_own}, {"LOCA", short_parent}};
  auto texts = [](const Column& c) { return std::string(reinterpret_cast<const char*>(c.data.data()), c.data.size()); };
  for (const auto* specs : {long_keys, short_keys}) {
    const std::span<const qdl::tables::detail::IdKeys> columns(specs, 2);
    qdl::tables::detail::RowIdBuilder in_order(g, columns);
    for (std::size_t at = 0; at < rows.size(); at += 64) in_order.fill_rows(at, std::min(rows.size(), at + 64));
    std::string want[2];
    for (std::size_t c = 0; c < 2; ++c) {
      auto col = in_order.finish(c);
      ASSERT_TRUE(col);
      want[c] = texts(*col);
    }
    for (std::size_t part : {300u, 128u, 1024u, 1u << 20}) {
      qdl::tables::detail::RowIdBuilder in_parts(g, columns);
      const std::size_t parts = (rows.size() + part - 1) / part;
      for (std::size_t p = parts; p-- > 0;) in_parts.fill_part(p * part, std::min(rows.size(), (p + 1) * part));
      for (std::size_t c = 0; c < 2; ++c) {
        auto col = in_parts.finish(c);
        ASSERT_TRUE(col);
        ASSERT_EQ(texts(*col), want[c]) << specs[c].leading << ", parts of " << part;
      }
    }
    RowHasher hasher;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t c = 0; c < 2; ++c) {
        std::string expected;
        append_uuid_text(hasher.row_uuid(specs[c].leading, specs[c].keys, g, r), expected);
        ASSERT_EQ(want[c].substr(36 * r, 36), expected) << specs[c].leading << " row " << r;
      }
    }
  }
}
