#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "write/write.hpp"

using namespace qdl::write;

namespace {

std::string line_of(const std::vector<std::string>& cells) {
  std::string out;
  EXPECT_TRUE(write_ags_line(out, cells));
  return out;
}

}  // namespace

TEST(LineWriter, QuotesEveryFieldAndDoublesInnerQuotes) {
  struct Case {
    std::vector<std::string> cells;
    std::string expected;
  };
  const Case cases[] = {
      {{"GROUP", "LOCA"}, "\"GROUP\",\"LOCA\"\r\n"},
      {{"DATA", "a\"b"}, "\"DATA\",\"a\"\"b\"\r\n"},          // three characters become six inside the quotes
      {{"DATA", "\"\"", ""}, "\"DATA\",\"\"\"\"\"\",\"\"\r\n"},
      {{"DATA", "", " "}, "\"DATA\",\"\",\" \"\r\n"},          // empty and blank cells stay as they are
      {{"DATA", "x,y", "\xc2\xb5m"}, "\"DATA\",\"x,y\",\"\xc2\xb5m\"\r\n"},
      {{}, "\r\n"},
      {{"DATA", std::string(40, 'q') + "\"" + std::string(40, 'r')},
       "\"DATA\",\"" + std::string(40, 'q') + "\"\"" + std::string(40, 'r') + "\"\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.cells), c.expected);
  EXPECT_EQ(double_quotes("say \"hi\""), "say \"\"hi\"\"");
}

TEST(LineWriter, RefusesLineBreaksAndWritesNothing) {
  struct Case {
    std::vector<std::string> cells;
    std::string tag;
    std::size_t field;
  };
  const Case cases[] = {
      {{"DATA", "a", "b", "c\nd"}, "DATA", 3},
      {{"GROUP", "LO\rCA"}, "GROUP", 1},
      {{"DATA", "ok", std::string(30, 'x') + "\r\n" + std::string(30, 'y'), "x\ny"}, "DATA", 2},
      {{"line\nbreak", "x"}, "line\nbreak", 0},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    auto r = write_ags_line(out, c.cells);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EmitErrc::EmbeddedNewline);
    EXPECT_EQ(r.error().tag, c.tag);
    EXPECT_EQ(r.error().field, c.field);
    EXPECT_EQ(out, "kept");
  }
  EXPECT_FALSE(find_newline_cell(std::vector<std::string>{}));
}

TEST(EmitError, DisplayTexts) {
  EXPECT_EQ(emit_error_message(EmitError::embedded_newline("DATA", 3)),
            "ags4 emit: cell contains an embedded CR/LF (field 3 of a \"DATA\" row); AGS4 Rule 6 forbids newlines "
            "within a field and there is no in-field escape \xe2\x80\x94 fix the value (fold CR/LF to a space) before "
            "emitting");
  EXPECT_EQ(emit_error_message(EmitError::write("disk full")), "ags4 emit: write failed: disk full");
  EXPECT_EQ(emit_error_message(EmitError::reparse("NotUtf8")),
            "ags4 emit: building the output's verdict failed: NotUtf8");
  EXPECT_EQ(emit_error_message(EmitError::invalid(7)), "ags4 emit: strict mode rejected output (7 finding(s))");
  EXPECT_EQ(emit_error_message(emit_write_error(qdl::OsError{28, {}})),
            "ags4 emit: write failed: No space left on device (os error 28)");
}

TEST(TaggedRow, PadsEmptyAndMissingCellsAndCutsToWidth) {
  const std::vector<std::string> types = {"ID", "", "  ", "2DP", "extra"};
  const auto row = tagged_row("TYPE", types, 4, "X");
  EXPECT_EQ(row, (std::vector<std::string_view>{"TYPE", "ID", "X", "  ", "2DP"}));
  const std::vector<std::string> units = {"m"};  // the row views these cells
  const auto wide = tagged_row("UNIT", units, 3, "");
  EXPECT_EQ(wide, (std::vector<std::string_view>{"UNIT", "m", "", ""}));
  EXPECT_EQ(tagged_row("TYPE", {}, 0, "X"), (std::vector<std::string_view>{"TYPE"}));
}

TEST(MatrixStream, EmptyLineBetweenGroupsAndAfterTheLast) {
  std::string out;
  MatrixStream<std::string> stream(out);
  const std::vector<std::vector<std::string>> loca = {
      {"HEADING", "LOCA_ID"}, {"UNIT", ""}, {"TYPE", "ID"}, {"DATA", "BH1"}};
  const std::vector<std::vector<std::string>> proj = {{"HEADING", "PROJ_ID"}, {"DATA", "P\"1"}};
  ASSERT_TRUE(stream.write_group("LOCA", loca));
  ASSERT_TRUE(stream.write_group("PROJ", proj));
  ASSERT_TRUE(stream.finish());
  EXPECT_EQ(out,
            "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"ID\"\r\n\"DATA\",\"BH1\"\r\n"
            "\r\n"
            "\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\"\r\n\"DATA\",\"P\"\"1\"\r\n"
            "\r\n");

  std::string empty;
  MatrixStream<std::string> none(empty);
  ASSERT_TRUE(none.finish());
  EXPECT_EQ(empty, "");

  std::string bare;
  MatrixStream<std::string> no_final(bare, false);
  ASSERT_TRUE(no_final.write_group("A", std::vector<std::vector<std::string>>{}));
  ASSERT_TRUE(no_final.finish());
  EXPECT_EQ(bare, "\"GROUP\",\"A\"\r\n");
}

TEST(MatrixStream, GroupCodeWithLineBreakIsRefusedOnTheGroupLine) {
  std::string out;
  MatrixStream<std::string> stream(out);
  auto r = stream.write_group("LO\nCA", std::vector<std::vector<std::string>>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tag, "GROUP");
  EXPECT_EQ(r.error().field, 1u);
}

TEST(DataRows, SelectingRowsAndColumnsKeepsEveryCellWhole) {
  const DataRows rows{{"a", "", "ccc"}, {}, {"d", "ee"}, {"", "", ""}};
  auto cells = [](const DataRows& r) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < r.size(); ++i) {
      out.emplace_back();
      for (std::size_t k = 0; k < r.width(i); ++k) out.back().emplace_back(r.cell(i, k));
    }
    return out;
  };
  const std::size_t reversed[] = {3, 2, 1, 0};
  EXPECT_EQ(cells(rows.select_rows(reversed)),
            (std::vector<std::vector<std::string>>{{"", "", ""}, {"d", "ee"}, {}, {"a", "", "ccc"}}));
  const std::size_t some[] = {2, 0};
  EXPECT_EQ(cells(rows.select_rows(some)), (std::vector<std::vector<std::string>>{{"d", "ee"}, {"a", "", "ccc"}}));
  const DataRows square{{"a", "b", "c"}, {"d", "e", "f"}};
  const std::size_t columns[] = {2, 0};
  EXPECT_EQ(cells(square.select_columns(columns)), (std::vector<std::vector<std::string>>{{"c", "a"}, {"f", "d"}}));
  // Byte offsets of all_text() ("accc" then "dee") map back to their rows.
  EXPECT_EQ(rows.all_text(), "acccdee");
  EXPECT_EQ(rows.row_at_text_offset(0), 0u);
  EXPECT_EQ(rows.row_at_text_offset(3), 0u);
  EXPECT_EQ(rows.row_at_text_offset(4), 2u);
  EXPECT_EQ(rows.row_at_text_offset(6), 2u);
}
