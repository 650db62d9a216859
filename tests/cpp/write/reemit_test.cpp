#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/parser.hpp"
#include "write/write.hpp"

using namespace qdl;

namespace {

text::ParsedFile parse(std::string_view bytes) {
  text::ParseOptions options;
  options.lossy = true;
  auto parsed = text::parse_document(bytes, options);
  EXPECT_TRUE(parsed);
  return std::move(parsed).value();
}

std::string reemit(std::string_view bytes) {
  auto out = write::reemit_parsed(parse(bytes));
  EXPECT_TRUE(out);
  return out ? *out : std::string();
}

}  // namespace

TEST(Reemit, NormalisesLayoutButNotValues) {
  // LF line ends, unquoted fields, a BOM, blank lines, a ragged UNIT row, no
  // TYPE row, long and short DATA rows, a repeated group and a doubled quote.
  const std::string source =
      "\xEF\xBB\xBF\"GROUP\",\"PROJ\"\n"
      "\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\n"
      "\"UNIT\",\"\"\n"
      "\"DATA\",P1,\" 1.50 \",\"extra\"\n"
      "\n\n"
      "\"GROUP\",\"LOCA\"\n"
      "\"HEADING\",\"LOCA_ID\"\n"
      "\"UNIT\",\"\",\"m\"\n"
      "\"TYPE\",\"ID\"\n"
      "\"DATA\",\"say \"\"hi\"\"\"\n"
      "\"DATA\"\n"
      "\"GROUP\",\"PROJ\"\n"
      "\"DATA\",\"P2\",\"again\"\n";
  EXPECT_EQ(reemit(source),
            "\"GROUP\",\"PROJ\"\r\n"
            "\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\r\n"
            "\"UNIT\",\"\",\"\"\r\n"
            "\"TYPE\",\"\",\"\"\r\n"
            "\"DATA\",\"P1\",\" 1.50 \"\r\n"
            "\"DATA\",\"P2\",\"again\"\r\n"
            "\r\n"
            "\"GROUP\",\"LOCA\"\r\n"
            "\"HEADING\",\"LOCA_ID\"\r\n"
            "\"UNIT\",\"\"\r\n"
            "\"TYPE\",\"ID\"\r\n"
            "\"DATA\",\"say \"\"hi\"\"\"\r\n"
            "\"DATA\",\"\"\r\n");
}

TEST(Reemit, MatricesHoldTheSameLines) {
  const auto file = parse("\"GROUP\",\"A\"\r\n\"HEADING\",\"X\",\"Y\"\r\n\"DATA\",\"1\"\r\n\"DATA\",\"2\",\"3\",\"4\"\r\n");
  const auto groups = write::matrices_from_parsed(file);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].code, "A");
  const std::vector<std::vector<std::string>> expected = {
      {"HEADING", "X", "Y"}, {"UNIT", "", ""}, {"TYPE", "", ""}, {"DATA", "1", ""}, {"DATA", "2", "3"}};
  EXPECT_EQ(groups[0].lines, expected);
}

TEST(Reemit, ReemitReadsBackToTheSameGroups) {
  const std::string source =
      "\"GROUP\",\"TRAN\"\r\n\"HEADING\",\"TRAN_AGS\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n\"DATA\",\"4.1\"\r\n"
      "\r\n"
      "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_NATE\"\r\n\"UNIT\",\"\",\"m\"\r\n"
      "\"TYPE\",\"ID\",\"2DP\"\r\n\"DATA\",\"BH \"\"1\"\"\",\"0.10\"\r\n";
  const std::string once = reemit(source);
  EXPECT_EQ(once, source);  // already in the written form: nothing changes
  EXPECT_EQ(reemit(once), once);
}

TEST(Reemit, CellHoldingALineBreakRefusesTheWholeText) {
  auto out = write::reemit_parsed(parse("\"GROUP\",\"A\"\r\n\"HEADING\",\"X\"\r\n\"DATA\",\"two\r\nlines\"\r\n"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, write::EmitErrc::EmbeddedNewline);
  EXPECT_EQ(out.error().tag, "DATA");
  EXPECT_EQ(out.error().field, 1u);
}
