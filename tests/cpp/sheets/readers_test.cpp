/*
 * Opens sample workbooks in XLSX, XLS, XLSB and ODS and compares the cells read from them with a
 * fixed table. fx::cells_of flattens a sheet into row, column and "kind:text", and as_map keys
 * these by position, so one table with a few changes for each format serves them all. Other tests
 * check formulas without a stored value and repeated reads. The last ones feed foreign, damaged or
 * hostile bytes and expect a set error or bounded work, some of them through spreadsheet_to_ags4
 * as well, where the reader's error gains a prefix.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "sheet_fixtures.hpp"

namespace s = qdl::sheets;
namespace fx = sheet_fixtures;
using Strings = std::vector<std::string>;
using Cells = std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>;

namespace {

// The "Kinds" sheet as LibreOffice saves it to XLSX; other formats differ where noted.
const Cells kKinds = {
    {{0, 0}, "text:text"}, {{0, 1}, "text:rich bold"}, {{0, 2}, "text: pad "},
    {{0, 3}, "text:\xC2\xB0" "C \xC2\xB5m \xE4\xB8\xAD \xF0\x9F\x98\x80"}, {{0, 4}, "text:_x0041_"},
    {{1, 0}, "float:7"}, {{1, 1}, "float:7.25"}, {{1, 2}, "float:-0.5"}, {{1, 3}, "float:0.0000001"},
    {{1, 4}, "float:10000000000000000000"},
    {{2, 0}, "bool:true"}, {{2, 1}, "bool:false"},
    {{3, 0}, "date:45306"}, {{3, 1}, "date:45306.5"}, {{3, 2}, "date:0.520833333333333"}, {{3, 3}, "date:1.5"},
    {{4, 0}, "error:Div0"}, {{4, 1}, "error:NA"}, {{4, 2}, "error:Value"}, {{4, 3}, "float:2"}, {{4, 4}, "text:ab"},
    {{4, 5}, "bool:true"}, {{4, 6}, "error:Name"}, {{4, 7}, "error:Value"},
    {{8, 7}, "text:far"},
};

// Takes the base by value, so the shared table stays as it is and calls can be nested. Changes are
// applied before removals: a position named in both ends up removed.
Cells with(Cells base, const Cells& changes, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& gone = {}) {
  for (const auto& [pos, v] : changes) base[pos] = v;
  for (const auto& pos : gone) base.erase(pos);
  return base;
}

Cells as_map(const std::vector<fx::Triple>& cells) {
  Cells out;
  // A position listed twice would keep its last value only, and the order of the cells is lost, so
  // comparing maps checks contents alone.
  for (const auto& [r, c, v] : cells) out[{r, c}] = v;
  return out;
}

TEST(Readers, EveryCellKindInEveryFormat) {
  // Half past twelve is 12.5 / 24 of a day. The shared table has it cut to 15 digits, as the
  // LibreOffice XLSX stores it; the formats that use this change give the full double.
  const Cells exact_time = {{{3, 2}, "date:0.5208333333333334"}};
  // The ODS changes show the same moments in another form: day 45306.5 is noon on 2024-01-15, and
  // 1.5 days is PT36H00M00S.
  const std::tuple<std::string, s::WorkbookFormat, Cells> cases[] = {
      {"kinds.xlsx", s::WorkbookFormat::Xlsx, kKinds},
      // openpyxl leaves formulas without results, and writes "_x0041_" unescaped, so it reads as an escape.
      {"kinds_openpyxl.xlsx", s::WorkbookFormat::Xlsx,
       with(with(kKinds, exact_time), {{{0, 4}, "text:A"}}, {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}, {4, 6}, {4, 7}})},
      // RK integers are integers; the rest as in XLSX, at full precision.
      {"kinds.xls", s::WorkbookFormat::Xls, with(with(kKinds, exact_time), {{{1, 0}, "int:7"}})},
      {"kinds.xlsb", s::WorkbookFormat::Xlsb, with(with(kKinds, exact_time), {{{4, 2}, "error:Num"}})},
      // Dates and durations as ISO texts; LibreOffice's own booleans are numbers and its Err:502 a text.
      {"kinds.ods", s::WorkbookFormat::Ods,
       with(kKinds, {{{2, 0}, "float:1"}, {{2, 1}, "float:0"}, {{3, 0}, "iso:2024-01-15"},
                     {{3, 1}, "iso:2024-01-15T12:00:00"}, {{3, 2}, "duration:PT12H30M00S"},
                     {{3, 3}, "duration:PT36H00M00S"}, {{4, 2}, "text:Err:502"}, {{4, 5}, "float:1"}})},
  };
  for (const auto& [name, format, want] : cases) {
    SCOPED_TRACE(name);
    const std::string bytes = fx::fixture(name);
    auto book = s::Workbook::open(bytes);
    ASSERT_TRUE(book.has_value()) << book.error().message;
    EXPECT_EQ(book->format(), format);
    // A sheet without cells still has its name and its index.
    EXPECT_EQ(book->sheet_names(), (Strings{"Kinds", "Second", "Empty"}));
    auto kinds = book->read_sheet(0);
    ASSERT_TRUE(kinds.has_value()) << kinds.error().message;
    EXPECT_EQ(as_map(fx::cells_of(*kinds)), want);
    // The cell at (8, 7) alone sets this size, counted from zero: 9 rows and 8 columns, although
    // rows 5 to 7 hold nothing.
    EXPECT_EQ(kinds->height(), 9u);
    EXPECT_EQ(kinds->width(), 8u);
    // The range starts at its first cell: B2 is (0, 0).
    auto second = book->read_sheet(1);
    EXPECT_EQ(fx::cells_of(*second), (std::vector<fx::Triple>{{0, 0, "text:only"}}));
    EXPECT_TRUE(book->read_sheet(2)->empty());
    // One past the last sheet is an error, unlike the empty sheet at index 2, which reads well and
    // holds no cells.
    EXPECT_EQ(book->read_sheet(3).error().code, s::ReadErrc::NoSuchSheet);
  }
}

// Formulas whose value the file does not hold are named, at their places in
// the sheet, not read: openpyxl saves every formula so; an XLS string formula
// whose STRING record is missing (retyped here) has none either. Every other
// formula of the fixtures comes with its value.
TEST(Readers, FormulasWithoutAValueAreNamedNotRead) {
  using Positions = std::vector<s::CellPosition>;
  std::string xls = fx::fixture("kinds.xls");
  // The length is given because the bytes contain zeros, at the first of which a plain C string
  // would end. The literal is split before "ab" since those letters would otherwise be read as
  // more hex digits of the escape.
  const std::string string_record("\x07\x02\x05\x00\x02\x00\x00" "ab", 9);  // E5's text
  const std::size_t at = xls.find(string_record);
  ASSERT_NE(at, std::string::npos);
  // The bytes must occur exactly once, or the change below might hit some other part of the file.
  ASSERT_EQ(xls.find(string_record, at + 1), std::string::npos);
  // Only the two bytes of the record's type change; its length stays, so the records after it are
  // still found where they were.
  xls[at] = xls[at + 1] = '\0';
  const std::tuple<std::string, std::string, Positions> cases[] = {
      {"kinds_openpyxl.xlsx", fx::fixture("kinds_openpyxl.xlsx"),
       {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}, {4, 6}, {4, 7}}},
      {"kinds.xls without a STRING record", xls, {{4, 4}}},
      {"kinds.xls", fx::fixture("kinds.xls"), {}},
      {"kinds.xlsx", fx::fixture("kinds.xlsx"), {}},
      {"kinds.xlsb", fx::fixture("kinds.xlsb"), {}},
      {"kinds.ods", fx::fixture("kinds.ods"), {}},
  };
  for (const auto& [name, bytes, unread] : cases) {
    SCOPED_TRACE(name);
    auto book = s::Workbook::open(bytes);
    ASSERT_TRUE(book.has_value()) << book.error().message;
    auto kinds = book->read_sheet(0);
    ASSERT_TRUE(kinds.has_value()) << kinds.error().message;
    // The order counts too: positions are expected row by row, then by column.
    EXPECT_EQ(Positions(kinds->unread().begin(), kinds->unread().end()), unread);
    // Such a cell must be absent from the cells as well, not present as an empty text.
    for (const s::CellPosition& p : unread) EXPECT_FALSE(as_map(fx::cells_of(*kinds)).count({p.row, p.col}));
  }
}

TEST(Readers, ASheetReadTwiceReadsTheSame) {
  for (const char* name : {"kinds.ods", "kinds.xlsx", "kinds.xls", "kinds.xlsb"}) {
    const std::string bytes = fx::fixture(name);
    auto book = s::Workbook::open(bytes);
    // Reading a sheet must not use up anything in the open workbook, so the same object is asked a
    // second time.
    const auto first = fx::cells_of(*book->read_sheet(0));
    EXPECT_EQ(fx::cells_of(*book->read_sheet(0)), first) << name;
  }
}

s::ReadError open_error(const std::string& bytes) {
  auto book = s::Workbook::open(bytes);
  EXPECT_FALSE(book.has_value());
  // Bytes that open after all are recorded as a failure above; the made-up error then lets the
  // caller's comparisons fail normally, since there is no real error to return.
  return book ? s::ReadError{s::ReadErrc::NoSuchSheet, "<opened>"} : book.error();
}

TEST(Readers, UnknownAndDamagedBytes) {
  const std::string ags = "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\"\r\n";
  // This is a ZIP package with relationships, as XLSX is, but its main part is a text document, so
  // the ZIP signature alone must not decide the format.
  const std::string docx = fx::stored_zip({{"[Content_Types].xml", "<Types/>"},
                                           {"_rels/.rels",
                                            "<Relationships><Relationship Id=\"r\" Type=\"http://schemas.openxmlformats.org/"
                                            "officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/>"
                                            "</Relationships>"},
                                           {"word/document.xml", "<document/>"}});
  const std::string odt = fx::stored_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}});
  for (const std::string& bytes : {ags, std::string(), std::string("PK"), docx, odt, fx::stored_zip({})}) {
    const s::ReadError e = open_error(bytes);
    EXPECT_EQ(e.code, s::ReadErrc::UnknownFormat);
    EXPECT_EQ(e.message, "Cannot detect file format");
  }
  std::string xlsx = fx::fixture("kinds.xlsx");
  // A ZIP archive keeps its directory at the end, so half a file has lost it. Unlike the bare "PK"
  // above, this much is taken for a damaged workbook, not for an unknown format.
  EXPECT_EQ(open_error(xlsx.substr(0, xlsx.size() / 2)).code, s::ReadErrc::Corrupt);
  const std::string xls = fx::fixture("kinds.xls");
  // The cut leaves the 512-byte header whole but ends inside the first sector after it.
  EXPECT_EQ(open_error(xls.substr(0, 600)).code, s::ReadErrc::Corrupt);
  // A DOCTYPE never reaches the parser's entity machinery.
  const std::string doctype = fx::stored_zip(
      {{"_rels/.rels", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaa\">]><Relationships/>"}});
  EXPECT_EQ(open_error(doctype).message, "XML document type declarations are not read");
}

// ---- Hostile inputs: each is a clean error or bounded work ---------------------------

TEST(HostileInputs, AFarAwayCellCostsOneCell) {
  const std::string bytes = fx::fixture("far_cell.xlsx");
  auto book = s::Workbook::open(bytes);
  auto range = book->read_sheet(0);
  ASSERT_TRUE(range.has_value());
  // The sheet spans 1048576 x 16384 places, about 17 billion, so storage has to follow the five
  // filled cells and not the extent.
  EXPECT_EQ(range->cells().size(), 5u);
  EXPECT_EQ(range->height(), 1048576u);
  EXPECT_EQ(range->width(), 16384u);
  EXPECT_EQ(fx::cells_of(*range).back(), (fx::Triple{1048575, 16383, "text:far"}));
  auto ags = s::spreadsheet_to_ags4(bytes, true);
  ASSERT_TRUE(ags.has_value());
  // The far cell stands under no heading and therefore does not reach the AGS4 text.
  EXPECT_EQ(ags->ags4, "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n\"DATA\",\"BH1\"\r\n");
}

TEST(HostileInputs, RepeatCountsAreBounded) {
  // Empty rows and cells repeated trillions of times cost nothing.
  const auto start = std::chrono::steady_clock::now();
  auto ags = s::spreadsheet_to_ags4(fx::fixture("ods_empty_repeats.ods"), true);
  ASSERT_TRUE(ags.has_value()) << qdl::text::core_error_message(ags.error());
  EXPECT_EQ(ags->ags4, "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n\"DATA\",\"true\"\r\n");
  // The limit is generous; it is there to catch code that walks through the repeats one by one. A
  // steady clock does not jump when the system time is set.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A value repeated over every cell of a sheet is refused before it is expanded.
  const s::ReadError e = open_error(fx::fixture("ods_repeat_bomb.ods"));
  EXPECT_EQ(e.code, s::ReadErrc::TooLarge);
  EXPECT_EQ(e.message, "ODS workbook: repeated cells in sheet LOCA exceed the limit for a file of this size");
}

TEST(HostileInputs, ZipBombStopsAtTheAllowance) {
  const std::string bytes = fx::fixture("zip_bomb.xlsx");
  // Makes sure the fixture itself is small, so that the refusal is about the inflated size.
  ASSERT_LT(bytes.size(), 32u * 1024);
  auto book = s::Workbook::open(bytes);
  // Opening still works: the oversized entry is the sheet's own XML, and the error comes only when
  // that sheet is read. The ODS above is refused on opening.
  ASSERT_TRUE(book.has_value());
  auto range = book->read_sheet(0);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().code, s::ReadErrc::TooLarge);
  auto ags = s::spreadsheet_to_ags4(bytes, true);
  EXPECT_EQ(qdl::text::core_error_message(ags.error()),
            "schema error: read sheet LOCA: zip entry xl/worksheets/sheet1.xml inflates to more than the archive's "
            "size allows");
}

TEST(HostileInputs, LoopingSectorChainIsAnError) {
  // A chain that leads back to one of its own sectors has no end, so following it without a check
  // would never finish.
  const s::ReadError e = open_error(fx::fixture("loop_chain.xls"));
  EXPECT_EQ(e.code, s::ReadErrc::Corrupt);
  EXPECT_EQ(e.message, "XLS workbook: a sector chain loops");
}

}  // namespace
