// The readers the group family shares with the row-layer fixes: one column's
// distinct values and the ABBR declarations.
#include <gtest/gtest.h>

#include "parse_fixture.hpp"

#include "validate/rules/groups.hpp"

namespace qdl::validate {
namespace {

// Checks two readers that return views of cell text from a parsed document. The first collects the
// distinct values of a column given by index, in byte order, skipping empty cells and rows too
// short to reach it. The second gathers heading and code pairs from ABBR, plus the concatenator
// from TRAN.
TEST(DistinctColumnValues, ByteOrderEmptyCellsAndShortRowsLeftOut) {
  text::ParsedFile doc = parse(
      "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_TYPE\"\r\n"
      "\"DATA\",\"1\",\"b\"\r\n\"DATA\",\"2\",\"\xC3\xA9\"\r\n\"DATA\",\"3\",\"B\"\r\n\"DATA\",\"4\",\"\"\r\n"
      "\"DATA\",\"5\"\r\n\"DATA\",\"6\",\"b\"\r\n\"DATA\",\"7\",\" b\"\r\n");
  const text::ParsedGroup& loca = *doc.group("LOCA");
  // Bytes compare unsigned: the two-byte letter sorts after every ASCII text.
  EXPECT_EQ(distinct_column_values(loca, 1), (std::vector<std::string_view>{" b", "B", "b", "\xC3\xA9"}));
  // A column beyond the headings gives an empty result rather than an error.
  EXPECT_TRUE(distinct_column_values(loca, 5).empty());
}

TEST(ReadAbbrDeclarations, PairsUntrimmedOrderedAndMerged) {
  text::ParsedFile doc = parse(
      "\"GROUP\",\"TRAN\"\r\n\"HEADING\",\"TRAN_ISNO\",\"TRAN_RCON\"\r\n\"DATA\",\"1\",\" + \"\r\n"
      "\"GROUP\",\"ABBR\"\r\n\"HEADING\",\"ABBR_CODE\",\"ABBR_HDNG\"\r\n"
      "\"DATA\",\"CP\",\"SAMP_TYPE\"\r\n\"DATA\",\"CP \",\"LOCA_TYPE\"\r\n\"DATA\",\"CP\",\"SAMP_TYPE\"\r\n"
      "\"DATA\",\"\",\"LOCA_TYPE\"\r\n\"DATA\",\"RC\"\r\n");
  std::optional<AbbrDeclarations> decl = read_abbr_declarations(doc);
  ASSERT_TRUE(decl);
  EXPECT_EQ(decl->tran_rcon, std::optional<std::string_view>(" + "));
  using Pair = std::pair<std::string_view, std::string_view>;
  const std::vector<Pair> declared(decl->declared.begin(), decl->declared.end());
  // Pairs hold the heading first, though the file has the code first. Of five rows, the repeated
  // CP merges, "CP " stays separate because nothing is trimmed, the empty code is kept, and RC
  // drops out for lack of a heading cell.
  EXPECT_EQ(declared, (std::vector<Pair>{{"LOCA_TYPE", ""}, {"LOCA_TYPE", "CP "}, {"SAMP_TYPE", "CP"}}));
}

TEST(ReadAbbrDeclarations, AbsentWithoutTheColumnsAndNoConcatenatorWhenEmpty) {
  EXPECT_FALSE(read_abbr_declarations(parse("\"GROUP\",\"ABBR\"\r\n\"HEADING\",\"ABBR_HDNG\",\"ABBR_DESC\"\r\n")));
  EXPECT_FALSE(read_abbr_declarations(parse("\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\"\r\n")));
  // The parsed document is a temporary that ends with this statement, so the checks below read no
  // cell text.
  std::optional<AbbrDeclarations> decl = read_abbr_declarations(
      parse("\"GROUP\",\"TRAN\"\r\n\"HEADING\",\"TRAN_RCON\"\r\n\"DATA\",\"\"\r\n"
            "\"GROUP\",\"ABBR\"\r\n\"HEADING\",\"ABBR_HDNG\",\"ABBR_CODE\"\r\n"));
  ASSERT_TRUE(decl);
  EXPECT_FALSE(decl->tran_rcon);
  // ABBR with both columns but no rows gives an empty set, unlike the missing result above.
  EXPECT_TRUE(decl->declared.empty());
}

}  // namespace
}  // namespace qdl::validate
