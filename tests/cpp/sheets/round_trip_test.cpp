/*
 * Takes AGS4 text into a workbook and back, and turns small hand-made sheets into AGS4, comparing
 * complete texts and warnings. One fixture goes through every supported format; after that, real
 * deliveries from the corpus folder are compared field by field. The SheetToAgs tests build
 * workbooks with fx::hand_xlsx to pin which columns and rows are kept, which are dropped and how
 * the losses are reported. The helpers at the top return the text or the error message of a
 * conversion, and layout_back() builds the text expected from the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "sheet_fixtures.hpp"

namespace s = qdl::sheets;
namespace fx = sheet_fixtures;
using qdl::text::core_error_message;
using Strings = std::vector<std::string>;

namespace {

std::string ags_of(const std::string& workbook, bool format_numeric = true) {
  auto r = s::spreadsheet_to_ags4(workbook, format_numeric);
  EXPECT_TRUE(r.has_value()) << core_error_message(r.error());
  // After the failure recorded above, an empty text is returned, so the caller's comparison fails
  // too instead of reading a missing result.
  return r ? r->ags4 : std::string();
}

std::string error_of(const std::string& workbook) {
  auto r = s::spreadsheet_to_ags4(workbook, true);
  EXPECT_FALSE(r.has_value());
  // A conversion that succeeds against expectation gives a text that matches no error message.
  return r ? "<converted>" : core_error_message(r.error());
}

std::string lines(const Strings& ls) {
  std::string out;
  // The last line gets its CR LF too, and an empty string in the list becomes the blank line
  // between two groups.
  for (const std::string& l : ls) out += l + "\r\n";
  return out;
}

// ags_layout.ags as it comes back: the empty TYPE as X; with the numeric
// columns formatted, SAMP_TOP (2DP) and SAMP_DIA (3SF) rewritten.
std::string layout_back(bool formatted) {
  // Only these three cells depend on the formatting: 1.5 and 1e3 get two decimals under 2DP, and
  // 0.012345 is cut to three figures under 3SF. The other numbers, 12.25, 102 and -0, already have
  // the form of their TYPE.
  const std::string top1 = formatted ? "1.50" : "1.5", top3 = formatted ? "1000.00" : "1e3";
  const std::string dia2 = formatted ? "0.0123" : "0.012345";
  return lines({"\"GROUP\",\"PROJ\"", "\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\",\"PROJ_LOC\"", "\"UNIT\",\"\",\"\",\"\"",
                "\"TYPE\",\"ID\",\"X\",\"X\"", "\"DATA\",\"P-01\",\"Site \"\"North\"\" \xC2\xBD\",\"Z\xC3\xBCrich \xE4\xB8\xAD\"",
                "", "\"GROUP\",\"SAMP\"",
                "\"HEADING\",\"LOCA_ID\",\"SAMP_TOP\",\"SAMP_REF\",\"SAMP_TYPE\",\"SAMP_DIA\",\"SAMP_REM\"",
                "\"UNIT\",\"\",\"m\",\"\",\"\",\"mm\",\"\"", "\"TYPE\",\"ID\",\"2DP\",\"X\",\"PA\",\"3SF\",\"X\"",
                "\"DATA\",\"BH1\",\"" + top1 + "\",\"\",\"U\",\"102\",\"\"",
                "\"DATA\",\"BH1\",\"12.25\",\"S1\",\"B\",\"" + dia2 + "\",\"_x0041_ kept\"",
                "\"DATA\",\"BH2\",\"" + top3 + "\",\"S2\",\"\",\"-0\",\"n/a\"", "", "\"GROUP\",\"GEOL\"",
                "\"HEADING\",\"LOCA_ID\",\"GEOL_TOP\",\"GEOL_GEOL\"", "\"UNIT\",\"\",\"m\",\"\"", "\"TYPE\",\"ID\",\"2SCI\",\"PA\""});
}

TEST(RoundTrip, OurWorkbookInEveryFormat) {
  auto ours = s::ags4_to_xlsx(fx::fixture("ags_layout.ags"), std::nullopt, {});
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(ours->stats.sheets_written, 3u);
  // One PROJ row and three SAMP rows make the four; GEOL has no data but still gets its sheet.
  EXPECT_EQ(ours->stats.rows_written, 4u);
  // Made by LibreOffice from our XLSX, and by hand for XLSB.
  const std::pair<std::string, std::string> workbooks[] = {
      {"ours", ours->workbook},
      {"ags_layout.xlsx", fx::fixture("ags_layout.xlsx")},
      {"ags_layout.ods", fx::fixture("ags_layout.ods")},
      {"ags_layout.xls", fx::fixture("ags_layout.xls")},
      {"ags_layout.xlsb", fx::fixture("ags_layout.xlsb")},
  };
  for (const auto& [name, bytes] : workbooks) {
    SCOPED_TRACE(name);
    // Without formatting even "1e3" returns as written, so the numbers must be stored as text in
    // the workbook: a numeric cell would come back as 1000.
    EXPECT_EQ(ags_of(bytes, false), layout_back(false));
    auto back = s::spreadsheet_to_ags4(bytes, true);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ags4, layout_back(true));
    EXPECT_EQ(back->stats.sheets_written, 3u);
    EXPECT_EQ(back->stats.rows_written, 4u);
    // The one rounding that changes a value is named; the others change the form only.
    EXPECT_EQ(back->stats.warnings, Strings{"SAMP: column SAMP_DIA (TYPE 3SF): 1 number(s) rounded to the TYPE to "
                                            "another value (the first: 0.012345 became 0.0123)"});
  }
}

// The UNIT and TYPE lines expected from a sheet with one heading and neither of these rows: the
// unit is empty and the type is filled in as X.
const std::string kHead = "\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n";

TEST(SheetToAgs, TagColumnHeadingsAndRows) {
  using Row = Strings;
  // Each entry holds a description, the sheets, the expected AGS4 and the expected warnings. The
  // prefixes #n:, #b: and #e: make number, boolean and error cells. The tag column is found in
  // upper, lower or mixed case, but " HEADING" with a space is not accepted, and row tags must
  // match exactly, so "data" is dropped. In the second entry the two cells left out are the "3"
  // with no tag in row 4 and the X in row 5, which the later 1DP replaces.
  const std::tuple<std::string, std::vector<fx::HandSheet>, std::string, Strings> cases[] = {
      {"tag column in C; A and B are header cells judged by the heading rule",
       {{"Sheet1", {Row{"LOCA_ID", "bad name", "heading", "LOCA_REMARKS"}, Row{"BH1", "x", "DATA", "y"}}}},
       lines({"\"GROUP\",\"Sheet1\"", "\"HEADING\",\"LOCA_ID\""}) + kHead + lines({"\"DATA\",\"BH1\""}),
       {"Column bad name dropped as name does not conform to AGS4 Rule 19.",
        "Column LOCA_REMARKS dropped as name does not conform to AGS4 Rule 19."}},
      {"row tags: exact UNIT/TYPE/DATA only; a row with an empty tag is left out; the last TYPE wins, the one it "
       "replaces left out; UNIT after DATA counts; a later HEADING row naming the same headings is dropped",
       {{"G", {Row{"Heading", "ABCD_E"}, Row{"DATA", "1"}, Row{"data", "2"}, Row{"", "3"}, Row{"TYPE", "X"},
               Row{"GROUP", "4"}, Row{"TYPE", "1DP"}, Row{"UNIT", "m"}, Row{"HEADING", "ABCD_E"}}}},
       lines({"\"GROUP\",\"G\"", "\"HEADING\",\"ABCD_E\"", "\"UNIT\",\"m\"", "\"TYPE\",\"1DP\"", "\"DATA\",\"1.0\""}),
       {"G: dropped row with HEADING=data (not UNIT/TYPE/DATA)", "G: dropped row with HEADING=GROUP (not UNIT/TYPE/DATA)",
        "G: dropped row with HEADING=HEADING (not UNIT/TYPE/DATA)",
        "G: left out 2 cell(s) holding data (rows 4-5; columns B)"}},
      {"short rows read empty; cells right of the last heading are left out; quotes doubled",
       {{"G", {Row{"HEADING", "ABCD_E", "ABCD_F"}, Row{"DATA", "say \"hi\""}, Row{"DATA", "a", "b", "c"}}}},
       lines({"\"GROUP\",\"G\"", "\"HEADING\",\"ABCD_E\",\"ABCD_F\"", "\"UNIT\",\"\",\"\"", "\"TYPE\",\"X\",\"X\"",
              "\"DATA\",\"say \"\"hi\"\"\",\"\"", "\"DATA\",\"a\",\"b\""}),
       {"G: left out 1 cell(s) holding data (rows 3; columns D)"}},
      {"a header row with the tag alone",
       {{"G", {Row{"HEADING"}, Row{"DATA", "x"}}}},
       lines({"\"GROUP\",\"G\"", "\"HEADING\"", "\"UNIT\"", "\"TYPE\"", "\"DATA\""}),
       {"G: left out 1 cell(s) holding data (rows 2; columns B)"}},
      {"numbers, booleans and errors as their texts; a leading empty row and column do not count",
       {{"G", {Row{}, Row{"", "HEADING", "ABCD_E", "ABCD_F", "ABCD_G"}, Row{"", "DATA", "#n:7", "#b:1", "#e:#DIV/0!"},
               Row{"", "DATA", "#n:7.25", "#b:0", "#e:#N/A"}}}},
       lines({"\"GROUP\",\"G\"", "\"HEADING\",\"ABCD_E\",\"ABCD_F\",\"ABCD_G\"", "\"UNIT\",\"\",\"\",\"\"",
              "\"TYPE\",\"X\",\"X\",\"X\"", "\"DATA\",\"7\",\"true\",\"Div0\"", "\"DATA\",\"7.25\",\"false\",\"NA\""}),
       {}},
      {"sheets without a tag column or without cells are reported and skipped",
       {{"Notes", {Row{"just", "notes"}}}, {"Blank", {}}, {"G", {Row{"HEADING"}}}, {" HEADING", {Row{" HEADING"}}}},
       lines({"\"GROUP\",\"G\"", "\"HEADING\"", "\"UNIT\"", "\"TYPE\""}),
       {"Worksheet Notes dropped as it does not have a HEADING column.", "Blank: empty sheet, skipped",
        "Worksheet  HEADING dropped as it does not have a HEADING column."}},
  };
  for (const auto& [what, sheets, want, warnings] : cases) {
    SCOPED_TRACE(what);
    // The group takes the name of its sheet, and since formatting is on, the 1DP column turns "1"
    // into "1.0".
    auto r = s::spreadsheet_to_ags4(fx::hand_xlsx(sheets), true);
    ASSERT_TRUE(r.has_value()) << core_error_message(r.error());
    EXPECT_EQ(r->ags4, want);
    // The warnings are compared in order, sheet after sheet, so a change in the order of reporting
    // fails here as well.
    EXPECT_EQ(r->stats.warnings, warnings);
  }
}

// The warning of the cells a sheet leaves out: spreadsheet rows and column
// letters wherever the sheet's cells start, runs of neighbours joined, eight
// runs at most; empty texts, blank rows and cells other warnings name count
// for nothing.
TEST(SheetToAgs, CellsLeftOutAreCountedOncePerSheet) {
  using Row = Strings;
  // In the first entry the headings start at B2. Left out are D3, F3, D4, C6 and I7, which makes
  // five; D4 holds a single space, and that counts as data. E3 is not counted because the warning
  // about the column "bad" already covers it. In the last entry the eleven cells form nine runs of
  // rows: 2-4, then 6, 8, 10, 12, 14, 16, 18 and 20. Eight are shown, and the dots take the place
  // of row 20.
  const std::pair<std::vector<fx::HandSheet>, Strings> cases[] = {
      {{{"G", {Row{}, Row{"", "HEADING", "ABCD_E", "", "bad"}, Row{"", "DATA", "1", "under blank", "under bad", "right"},
               Row{"", "", "", " "}, Row{}, Row{"", "", "orphan"}, Row{"", "TYPE", "X", "", "", "", "", "", "far"}}}},
       {"Column bad dropped as name does not conform to AGS4 Rule 19.",
        "G: left out 5 cell(s) holding data (rows 3-4, 6-7; columns C-D, F, I)"}},
      {{{"G", {Row{"HEADING", "ABCD_E"}, Row{"DATA", "1", ""}, Row{""}, Row{"", ""}, Row{"DATA", "2"}}}}, {}},
      {{{"G", {Row{"HEADING"}, Row{"", "1"}, Row{"", "2"}, Row{"", "", "3"}, Row{}, Row{"", "5"}, Row{}, Row{"", "7"},
               Row{}, Row{"", "9"}, Row{}, Row{"", "11"}, Row{}, Row{"", "13"}, Row{}, Row{"", "15"}, Row{},
               Row{"", "17"}, Row{}, Row{"", "19"}}}},
       {"G: left out 11 cell(s) holding data (rows 2-4, 6, 8, 10, 12, 14, 16, 18, ...; columns B-C)"}},
  };
  for (const auto& [sheets, warnings] : cases) {
    // Formatting is off, so notes about rounded numbers cannot mix with the warnings under test.
    auto r = s::spreadsheet_to_ags4(fx::hand_xlsx(sheets), false);
    ASSERT_TRUE(r.has_value()) << core_error_message(r.error());
    EXPECT_EQ(r->stats.warnings, warnings);
  }
}

TEST(SheetToAgs, TwoGroupsAreSeparatedByOneEmptyLine) {
  auto r = s::spreadsheet_to_ags4(
      fx::hand_xlsx({{"A", {{"HEADING", "ABCD_E"}, {"DATA", "1"}, {"DATA", "2"}}}, {"B", {{"HEADING"}}}}), false);
  ASSERT_TRUE(r.has_value());
  // The empty line comes only between the groups, none after the last. Sheet B has the tag alone,
  // so its HEADING, UNIT and TYPE lines hold no further field.
  EXPECT_EQ(r->ags4, lines({"\"GROUP\",\"A\"", "\"HEADING\",\"ABCD_E\""}) + kHead +
                         lines({"\"DATA\",\"1\"", "\"DATA\",\"2\"", "", "\"GROUP\",\"B\"", "\"HEADING\"", "\"UNIT\"", "\"TYPE\""}));
  // Sheet B counts as written although it has no data row; the two rows both come from A.
  EXPECT_EQ(r->stats.sheets_written, 2u);
  EXPECT_EQ(r->stats.rows_written, 2u);
}

TEST(SheetToAgs, Failures) {
  EXPECT_EQ(error_of("\"GROUP\",\"LOCA\"\r\n"), "schema error: open xlsx: Cannot detect file format");
  // A workbook whose sheets are all skipped fails in the same way as one with no sheets at all,
  // instead of giving an empty text.
  EXPECT_EQ(error_of(fx::hand_xlsx({{"Notes", {{"a"}}}, {"Blank", {}}})),
            "schema error: No valid AGS4 data found in input file. Each sheet needs a HEADING column.");
  EXPECT_EQ(error_of(fx::hand_xlsx({})),
            "schema error: No valid AGS4 data found in input file. Each sheet needs a HEADING column.");
  // A workbook cell may hold a line break but an AGS4 field may not, so the writer refuses it. The
  // conversion adds the sheet and its row, counted from 1 with the heading row included, so that
  // the cell can be found.
  EXPECT_EQ(error_of(fx::hand_xlsx({{"G", {{"HEADING", "ABCD_E"}, {"DATA", "two\nlines"}}}})),
            "schema error: ags4 write: ags4 emit: cell contains an embedded CR/LF (field 1 of a \"DATA\" row); AGS4 "
            "Rule 6 forbids newlines within a field and there is no in-field escape \u2014 fix the value (fold CR/LF "
            "to a space) before emitting (sheet G, row 2)");
  // The prefix says xlsx for an XLS file too; what follows it is the reader's own message,
  // unchanged.
  EXPECT_EQ(error_of(fx::fixture("loop_chain.xls")), "schema error: open xlsx: XLS workbook: a sector chain loops");
}

// ---- The corpus: CR LF copies of the deliveries whose headings all follow the heading rule ----

bool follows_heading_rule(const std::string& h) {
  const auto ok = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Four characters, an underscore and one to four more: LOCA_ID passes with 7, LOCA_REMARKS fails
  // with 12. The length is tested first, so h[4] is never read from a shorter text.
  if (h.size() < 6 || h.size() > 9 || h[4] != '_') return false;
  for (std::size_t i = 0; i < h.size(); ++i)
    if (i != 4 && !ok(h[i])) return false;
  return true;
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a bare LF gets a CR, so "a\nb\r\n" becomes "a\r\nb\r\n". The test for i == 0 keeps the
    // look back from reaching before the start of the text.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

TEST(RoundTrip, CorpusDeliveries) {
  const std::filesystem::path dir = std::filesystem::path(QDL_CORPUS_DIR) / "real";
  // The corpus need not be present; without it the test is skipped, not failed.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus";
  int qualifying = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string ags = with_crlf(fx::slurp(entry.path().string()));
    auto raw = qdl::text::read_groups_raw_from_bytes(ags, {});
    // A delivery that cannot be parsed or holds no group has nothing to compare, so it is passed
    // over.
    if (!raw || raw->order.empty()) continue;
    // Valid AGS4 holds no line break inside a field (the format cannot write one).
    bool qualifies = true;
    for (const auto& [code, g] : raw->groups) {
      // A heading outside the rule loses its column on the way back, as the SheetToAgs tests show,
      // so such a delivery could not return equal.
      for (const std::string& h : g.headings) qualifies = qualifies && follows_heading_rule(h);
      for (std::size_t r = 0; r < g.parsed.rows.size(); ++r)
        for (std::size_t c = 0; c < g.headings.size(); ++c)
          qualifies = qualifies && qdl::text::raw_cell(g, r, c)->find_first_of("\r\n") == std::string_view::npos;
    }
    if (!qualifies) continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++qualifying;
    auto xlsx = s::ags4_to_xlsx(ags, std::nullopt, {});
    ASSERT_TRUE(xlsx.has_value()) << core_error_message(xlsx.error());
    // The first pass expects the texts exactly as written; the second expects them after the
    // numeric rewriting.
    for (const bool formatted : {false, true}) {
      auto back = s::spreadsheet_to_ags4(xlsx->workbook, formatted);
      ASSERT_TRUE(back.has_value()) << core_error_message(back.error());
      EXPECT_EQ(back->stats.sheets_written, raw->order.size());
      auto again = qdl::text::read_groups_raw_from_bytes(back->ags4, {});
      ASSERT_TRUE(again.has_value());
      // The loop below looks up each code of the first reading in the second, where at() would
      // throw for a group that is missing.
      ASSERT_EQ(again->order, raw->order);
      for (const std::string& code : raw->order) {
        const auto& a = raw->groups.at(code);
        const auto& b = again->groups.at(code);
        ASSERT_EQ(b.headings, a.headings) << code;
        const std::size_t n = a.headings.size();
        // Units, types and cells come back as the file holds them, white space kept.
        Strings units = a.units_as_written, types = a.types_as_written;
        // A UNIT or TYPE row may be missing or shorter than the headings; the gaps are filled with
        // empty texts to give one for each heading.
        units.resize(n);
        types.resize(n);
        // Has to follow the resize, so that the types just added become X as well, as the
        // conversion writes them.
        for (std::string& t : types)
          if (t.empty()) t = "X";
        EXPECT_EQ(b.units_as_written, units) << code;
        EXPECT_EQ(b.types_as_written, types) << code;
        std::vector<Strings> rows;
        for (std::size_t r = 0; r < a.parsed.rows.size(); ++r) {
          Strings row;
          // Copies the cells into strings of their own, because the rewriting changes its rows in
          // place and the parsed group must stay as read.
          for (std::size_t c = 0; c < n; ++c) row.emplace_back(*qdl::text::raw_cell_as_written(a, r, c));
          rows.push_back(std::move(row));
        }
        // The expected rows go through the same function that is tested on its own in
        // cells_test.cpp, so this checks that it is applied to the right columns and types, not
        // how it rounds. The notes it returns are not needed here.
        if (formatted && !rows.empty()) static_cast<void>(s::rewrite_numeric_columns(types, rows));
        // The row counts must agree before the loops index both sides with the same r.
        ASSERT_EQ(b.parsed.rows.size(), rows.size()) << code;
        for (std::size_t r = 0; r < rows.size(); ++r)
          for (std::size_t c = 0; c < n; ++c)
            ASSERT_EQ(*qdl::text::raw_cell_as_written(b, r, c), rows[r][c]) << code << " row " << r << " column " << c;
      }
    }
  }
  // Without a minimum the test would pass even if each delivery had been passed over and nothing
  // compared.
  EXPECT_GE(qualifying, 5);
}

}  // namespace
