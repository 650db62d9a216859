// A group written in blocks: when its blocks are one table, its rows read by
// heading name (or the reason they cannot be), and the faults that keep a
// document's groups out of tables of named columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/blocks.hpp"
#include "text/parser.hpp"

namespace t = qdl::text;

namespace {

t::ParsedFile parse(const std::string& text) {
  auto parsed = t::parse_document(text, {});
  EXPECT_TRUE(parsed);
  return std::move(parsed).value();
}

// The cells of every row of `group`, as texts.
std::vector<std::vector<std::string>> cells_of(const t::ParsedGroup& group) {
  std::vector<std::vector<std::string>> out;
  for (const t::DataRow& row : group.rows) {
    auto& cells = out.emplace_back();
    for (std::uint32_t i = 0; i < row.cell_count; ++i) cells.emplace_back(*t::group_cell(group, row, i));
  }
  return out;
}

// GROUP, HEADING, UNIT and TYPE rows of "G" (a row left out when its cells are
// none), then the DATA rows.
std::string block(const std::vector<std::string>& headings, const std::vector<std::string>& units,
                  const std::vector<std::string>& types, const std::vector<std::string>& rows) {
  auto line = [](const std::string& tag, const std::vector<std::string>& cells) {
    std::string out = "\"" + tag + "\"";
    for (const std::string& c : cells) out += ",\"" + c + "\"";
    return out + "\r\n";
  };
  std::string out = "\"GROUP\",\"G\"\r\n";
  if (!headings.empty()) out += line("HEADING", headings);
  if (!units.empty()) out += line("UNIT", units);
  if (!types.empty()) out += line("TYPE", types);
  for (const std::string& r : rows) out += "\"DATA\"," + r + "\r\n";
  return out;
}

TEST(RowsByHeadingName, BlocksAlikeAreReadAsTheyStand) {
  const t::ParsedFile file =
      parse(block({"A", "B"}, {"", "m"}, {"X", "2DP"}, {"\"a\",\"1.00\""}) +
            block({"A", "B"}, {"", "m"}, {"X", "2DP"}, {"\"b\",\"2.00\",\"extra\""}));
  auto read = t::rows_by_heading_name(*file.group("G"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);  // no copy: the parse serves
  EXPECT_FALSE(t::block_clash(file));
  EXPECT_EQ(t::row_block_headings(*file.group("G"), 1).size(), 2u);
}

TEST(RowsByHeadingName, EachBlockByNameWithTheCellsPastItsHeadingsKept) {
  const t::ParsedFile file = parse(block({"B", "A"}, {"m", ""}, {"2DP", "X"}, {"\"1.00\",\"a\",\"past\""}) +
                                   block({"A", "B", "C"}, {"", "m", ""}, {"X", "2DP", "X"}, {"\"b\",\"2.00\",\"c\""}));
  const t::ParsedGroup& g = *file.group("G");
  EXPECT_EQ(t::row_block_headings(g, 0).size(), 2u);
  EXPECT_EQ(t::row_block_headings(g, 1).size(), 3u);
  auto read = t::rows_by_heading_name(g);
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  // The columns are the last HEADING row's; C, which the first block lacks, is empty there.
  EXPECT_EQ((*read)->headings, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(cells_of(**read), (std::vector<std::vector<std::string>>{{"a", "1.00", "", "past"}, {"b", "2.00", "c"}}));
  EXPECT_TRUE((*read)->blocks.empty());
}

TEST(RowsByHeadingName, ALaterBlockOfHeaderRowsAloneLeavesTheColumnsTheirOwn) {
  // The second block brings a TYPE row and nothing else: the rows keep 2DP.
  const t::ParsedFile file =
      parse(block({"A", "B"}, {"", "m"}, {"X", "2DP"}, {"\"a\",\"1.00\""}) + block({}, {}, {"X", "0DP"}, {}));
  const t::ParsedGroup& g = *file.group("G");
  EXPECT_EQ(g.types, (std::vector<std::string>{"X", "0DP"}));
  auto read = t::rows_by_heading_name(g);
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->types, (std::vector<std::string>{"X", "2DP"}));
  EXPECT_EQ((*read)->type_line, 4u);
  EXPECT_EQ(cells_of(**read), (std::vector<std::vector<std::string>>{{"a", "1.00"}}));
  // The merge and the comparison refuse it: its blocks' HEADING rows differ.
  const auto clash = t::block_clash(file);
  ASSERT_TRUE(clash);
  EXPECT_EQ(t::block_clash_text(*clash),
            "group G is written in blocks with different HEADING rows (GROUP rows on lines 1 and 6)");
}

TEST(BlockClash, TheFirstDifferingBlockInTheFileAndItsFirstDifferingRow) {
  // G's third block differs in its UNIT and TYPE rows; H's second block, the
  // earlier in the file, in its TYPE row.
  const std::string h = "\"GROUP\",\"H\"\r\n\"HEADING\",\"A\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n";
  const std::string g_block = block({"A", "B"}, {"", "m"}, {"X", "2DP"}, {});
  const t::ParsedFile file =
      parse(g_block + h + g_block + "\"GROUP\",\"H\"\r\n\"HEADING\",\"A\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"ID\"\r\n" +
            block({"A", "B"}, {"", "mm"}, {"X", "0DP"}, {}));
  const auto clash = t::block_clash(file);
  ASSERT_TRUE(clash);
  EXPECT_EQ(t::block_clash_text(*clash),
            "group H is written in blocks with different TYPE rows (GROUP rows on lines 5 and 13)");
}

// G's first block (A, B with a row), then `second`: whether
// read_reordered_blocks reads the group as one table (its headings and rows
// then) or leaves it as it stands, and the header row the clash that keeps it
// from the merge and the comparison names then (none for blocks alike).
struct ReorderCase {
  const char* name;
  std::string second;
  bool read;
  std::vector<std::string> headings;
  std::vector<std::vector<std::string>> rows;
  const char* clash = nullptr;
};

class ReadReorderedBlocks : public ::testing::TestWithParam<ReorderCase> {};

TEST_P(ReadReorderedBlocks, OnlyBlocksThatDifferInHeadingOrderAreOneTable) {
  const ReorderCase& c = GetParam();
  const std::string first = block({"A", "B"}, {"", "m"}, {"X", "2DP"}, {"\"a\",\"1.00\",\"past\""});
  t::ParsedFile file = parse(first + c.second);
  const t::ParsedGroup before = *file.group("G");
  t::read_reordered_blocks(file);
  const t::ParsedGroup& g = *file.group("G");
  const auto clash = t::block_clash(file);
  if (!c.read) {
    EXPECT_EQ(g.blocks.size(), before.blocks.size());
    EXPECT_EQ(cells_of(g), cells_of(before));
    EXPECT_EQ(clash ? t::header_row_tag(clash->row) : "none", c.clash ? c.clash : "none");
    return;
  }
  EXPECT_TRUE(g.blocks.empty());
  EXPECT_FALSE(clash);
  EXPECT_EQ(g.headings, c.headings);
  EXPECT_EQ(cells_of(g), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReorderedBlocks,
    ::testing::Values(
        ReorderCase{"other_order", block({"B", "A"}, {"m", ""}, {"2DP", "X"}, {"\"2.00\",\"b\""}), true,
                    {"B", "A"}, {{"1.00", "a", "past"}, {"2.00", "b"}}},
        ReorderCase{"other_order_without_rows_last", block({"B", "A"}, {"m", ""}, {"2DP", "X"}, {}), true,
                    {"B", "A"}, {{"1.00", "a", "past"}}},
        // Every row already stands under the last HEADING row: the group is one table as it stands.
        ReorderCase{"other_order_without_rows_between",
                    block({"B", "A"}, {"m", ""}, {"2DP", "X"}, {}) +
                        block({"A", "B"}, {"", "m"}, {"X", "2DP"}, {"\"c\",\"3.00\""}),
                    true, {"A", "B"}, {{"a", "1.00", "past"}, {"c", "3.00"}}},
        ReorderCase{"alike", block({"A", "B"}, {"", "m"}, {"X", "2DP"}, {"\"b\",\"2.00\""}), false, {}, {}},
        // In another order, the row named is the one that differs by name.
        ReorderCase{"unit_differs", block({"B", "A"}, {"mm", ""}, {"2DP", "X"}, {"\"2.00\",\"b\""}), false, {}, {},
                    "UNIT"},
        ReorderCase{"type_differs", block({"B", "A"}, {"m", ""}, {"0DP", "X"}, {"\"2\",\"b\""}), false, {}, {},
                    "TYPE"},
        ReorderCase{"no_unit_row", block({"B", "A"}, {}, {"2DP", "X"}, {"\"2.00\",\"b\""}), false, {}, {}, "UNIT"},
        ReorderCase{"unit_row_longer", block({"B", "A"}, {"m", "", "x"}, {"2DP", "X"}, {"\"2.00\",\"b\""}), false,
                    {}, {}, "UNIT"},
        ReorderCase{"heading_more",
                    block({"B", "A", "C"}, {"m", "", ""}, {"2DP", "X", "X"}, {"\"2.00\",\"b\",\"c\""}), false, {},
                    {}, "HEADING"},
        ReorderCase{"heading_fewer", block({"B"}, {"m"}, {"2DP"}, {"\"2.00\""}), false, {}, {}, "HEADING"},
        ReorderCase{"heading_twice", block({"B", "B"}, {"m", "m"}, {"2DP", "2DP"}, {}), false, {}, {}, "HEADING"},
        // A third block that differs otherwise keeps the reordered one from being read; the clash names it.
        ReorderCase{"then_one_that_differs",
                    block({"B", "A"}, {"m", ""}, {"2DP", "X"}, {"\"2.00\",\"b\""}) +
                        block({"A", "B"}, {"", "mm"}, {"X", "2DP"}, {"\"c\",\"3\""}),
                    false, {}, {}, "UNIT"}),
    [](const ::testing::TestParamInfo<ReorderCase>& info) { return std::string(info.param.name); });

}  // namespace
