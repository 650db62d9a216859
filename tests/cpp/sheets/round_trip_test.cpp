#include <gtest/gtest.h>

#include "sheets/sheets.hpp"

namespace s = qdl::sheets;

namespace {

TEST(RoundTrip, Small) {
  const std::string ags =
      "\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\r\n\"UNIT\",\"\",\"\"\r\n\"TYPE\",\"ID\",\"X\"\r\n"
      "\"DATA\",\"P1\",\"Name \"\"q\"\"\"\r\n\r\n"
      "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_FDEP\"\r\n\"UNIT\",\"\",\"m\"\r\n\"TYPE\",\"ID\",\"2DP\"\r\n"
      "\"DATA\",\"BH1\",\"1.5\"\r\n";
  auto x = s::ags4_to_xlsx(ags, std::nullopt, {});
  ASSERT_TRUE(x.has_value()) << qdl::text::core_error_message(x.error());
  auto back = s::spreadsheet_to_ags4(x->workbook, true);
  ASSERT_TRUE(back.has_value()) << qdl::text::core_error_message(back.error());
  EXPECT_EQ(back->ags4, "\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\r\n\"UNIT\",\"\",\"\"\r\n\"TYPE\",\"ID\",\"X\"\r\n"
      "\"DATA\",\"P1\",\"Name \"\"q\"\"\"\r\n\r\n"
      "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_FDEP\"\r\n\"UNIT\",\"\",\"m\"\r\n\"TYPE\",\"ID\",\"2DP\"\r\n"
      "\"DATA\",\"BH1\",\"1.50\"\r\n");
}

}  // namespace
