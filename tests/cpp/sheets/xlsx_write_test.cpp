#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "sheet_fixtures.hpp"
#include "sheets/zip.hpp"
#include "sheets/zip_end.hpp"

namespace s = qdl::sheets;
namespace fx = sheet_fixtures;
using qdl::text::core_error_message;
using Strings = std::vector<std::string>;

namespace {

// An AGS4 document of one group: headings, then rows (UNIT, TYPE, DATA ...) as given.
std::string group(const std::string& code, const Strings& headings, const std::vector<Strings>& rows = {}) {
  const auto line = [](const std::string& tag, const Strings& cells) {
    std::string out = "\"" + tag + "\"";
    for (const std::string& c : cells) out += ",\"" + c + "\"";
    return out + "\r\n";
  };
  std::string out = line("GROUP", {code}) + line("HEADING", headings);
  for (const Strings& r : rows) out += line(r[0], Strings(r.begin() + 1, r.end()));
  return out;
}

std::string write_error_of(const std::string& ags, const std::optional<Strings>& keys = std::nullopt,
                     qdl::text::ReadOptions options = {}) {
  auto r = s::ags4_to_xlsx(ags, keys, options);
  EXPECT_FALSE(r.has_value());
  return r ? "<written>" : core_error_message(r.error());
}

s::XlsxOutput written(const std::string& ags, const std::optional<Strings>& keys = std::nullopt) {
  auto r = s::ags4_to_xlsx(ags, keys, {});
  EXPECT_TRUE(r.has_value()) << core_error_message(r.error());
  return r ? std::move(*r) : s::XlsxOutput{};
}

std::vector<fx::Triple> sheet_cells(const std::string& workbook, std::size_t index) {
  auto book = s::Workbook::open(workbook);
  EXPECT_TRUE(book.has_value());
  auto range = book->read_sheet(index);
  EXPECT_TRUE(range.has_value());
  return fx::cells_of(*range);
}

TEST(SheetNames, WriterRefusalsInOrder) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"LOCA", std::nullopt},
      {"\xC3\xA9" + std::string(30, 'A'), std::nullopt},  // 31 characters in 32 bytes
      {"", "Worksheet name 'worksheet.set_name(\"\")' cannot be blank."},
      {std::string(32, 'A'),
       "Worksheet name 'worksheet.set_name(\"" + std::string(32, 'A') + "\")' exceeds Excel's limit of 31 characters."},
      {std::string(32, ':'),  // too long wins over a bad character
       "Worksheet name 'worksheet.set_name(\"" + std::string(32, ':') + "\")' exceeds Excel's limit of 31 characters."},
      {"A[B", "Worksheet name 'worksheet.set_name(\"A[B\")' cannot contain invalid characters: '[ ] : * ? / \\'."},
      {"A\\B", "Worksheet name 'worksheet.set_name(\"A\\B\")' cannot contain invalid characters: '[ ] : * ? / \\'."},
      {"'A?", "Worksheet name 'worksheet.set_name(\"'A?\")' cannot contain invalid characters: '[ ] : * ? / \\'."},
      {"'AB", "Worksheet name 'worksheet.set_name(\"'AB\")' cannot start or end with an apostrophe."},
      {"AB'", "Worksheet name 'worksheet.set_name(\"AB'\")' cannot start or end with an apostrophe."},
      {"A'B", std::nullopt},
      // Written into an attribute as it is: XML holds no C0 control there (a tab reads back as a
      // space) and no U+FFFE or U+FFFF; checked after the writer's own rules.
      {"A\tB", "the name holds U+0009, a character XML cannot hold"},
      {std::string("A\0B", 3), "the name holds U+0000, a character XML cannot hold"},
      {"A\xEF\xBF\xBF", "the name holds U+FFFF, a character XML cannot hold"},
      {"A\xEF\xBF\xBE:", "Worksheet name 'worksheet.set_name(\"A\xEF\xBF\xBE:\")' cannot contain invalid characters: '[ ] : * ? / \\'."},
      {"A\xEF\xBF\xBD\x7F\xC2\x85", std::nullopt},  // U+FFFD, DEL and NEL are characters XML holds
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(s::sheet_name_refusal(name), want) << name;
}

TEST(AgsToXlsx, Failures) {
  const std::string loca = group("LOCA", {"LOCA_ID"}, {{"DATA", "BH1"}});
  const std::string long_code(40, 'G');
  const std::string huge_text(32768, 'x');
  Strings many_headings;
  for (int i = 0; i < 16384; ++i) many_headings.push_back("H" + std::to_string(i));
  const std::tuple<std::string, std::optional<Strings>, std::string> cases[] = {
      {loca, Strings{}, "schema error: No valid AGS4 data found in input file."},
      {"", std::nullopt, "schema error: No valid AGS4 data found in input file."},
      {group(long_code, {"A"}), std::nullopt,
       "schema error: sheet name " + long_code + ": Worksheet name 'worksheet.set_name(\"" + long_code +
           "\")' exceeds Excel's limit of 31 characters."},
      {group("LO/CA", {"A"}), std::nullopt,
       "schema error: sheet name LO/CA: Worksheet name 'worksheet.set_name(\"LO/CA\")' cannot contain invalid "
       "characters: '[ ] : * ? / \\'."},
      {loca, Strings{"LOCA", "LOCA"},
       "schema error: build xlsx: Worksheet name 'loca' has already been used in this workbook."},
      // Equal after Unicode lower-casing.
      {group("\xC3\x84" "B", {"A"}) + group("\xC3\xA4" "B", {"A"}), std::nullopt,
       "schema error: build xlsx: Worksheet name '\xC3\xA4" "b' has already been used in this workbook."},
      // A repeated name fails only at saving: a later refusal comes first.
      {loca + group(long_code, {"A"}), Strings{"LOCA", "LOCA", long_code},
       "schema error: sheet name " + long_code + ": Worksheet name 'worksheet.set_name(\"" + long_code +
           "\")' exceeds Excel's limit of 31 characters."},
      {group("G", many_headings), std::nullopt,
       "schema error: write heading: Row or column exceeds Excel's allowed limits (1,048,576 x 16,384)."},
      {group("G", {"A"}, {{"DATA", huge_text}}), std::nullopt,
       "schema error: write cell: String exceeds Excel's limit of 32,767 characters."},
      {group("G", {"A"}, {{"UNIT", huge_text}}), std::nullopt,
       "schema error: write UNIT cell: String exceeds Excel's limit of 32,767 characters."},
      {group("G", {huge_text}), std::nullopt,
       "schema error: write heading: String exceeds Excel's limit of 32,767 characters."},
      {group("G", {"A", "A"}), std::nullopt,
       "duplicate heading A in group G (AGS4 Rule 7) \u2014 reading it would silently merge two columns; re-read in "
       "recovery mode to keep both, suffixed __2, __3, \u2026"},
  };
  for (const auto& [ags, keys, want] : cases) EXPECT_EQ(write_error_of(ags, keys), want);
}

TEST(AgsToXlsx, ReadOptionsReachTheReader) {
  qdl::text::ReadOptions recover;
  recover.recover_duplicate_headings = true;
  auto r = s::ags4_to_xlsx(group("G", {"A", "A"}, {{"DATA", "1", "2"}}), std::nullopt, recover);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sheet_cells(r->workbook, 0)[2], (fx::Triple{0, 2, "text:A__2"}));

  const std::string ragged = group("G", {"A"}, {{"DATA", "1", "2"}});
  EXPECT_EQ(write_error_of(ragged).substr(0, 40), "row at line 3 in group G has 2 field(s) ");
  qdl::text::ReadOptions truncate;
  truncate.excess_fields = qdl::text::ExcessFields::Truncate;
  EXPECT_TRUE(s::ags4_to_xlsx(ragged, std::nullopt, truncate).has_value());
}

TEST(AgsToXlsx, KeysAndWarnings) {
  const std::string doc = group("PROJ", {"PROJ_ID"}, {{"DATA", "P"}}) +
                          group("LOCA", {"LOCA_ID"}, {{"DATA", "BH1"}, {"DATA", "BH2"}});
  auto all = written(doc);
  EXPECT_EQ(all.stats.sheets_written, 2u);
  EXPECT_EQ(all.stats.rows_written, 3u);
  EXPECT_TRUE(all.stats.warnings.empty());
  EXPECT_EQ(s::Workbook::open(all.workbook)->sheet_names(), (Strings{"PROJ", "LOCA"}));

  auto picked = written(doc, Strings{"LOCA", "loca", "NOPE", "PROJ"});
  EXPECT_EQ(s::Workbook::open(picked.workbook)->sheet_names(), (Strings{"LOCA", "PROJ"}));
  EXPECT_EQ(picked.stats.warnings,
            (Strings{"skip loca: not in parsed AGS4 input", "skip NOPE: not in parsed AGS4 input"}));
  EXPECT_EQ(picked.stats.rows_written, 3u);

  // Only absent codes: the writer's single blank default sheet.
  auto none = written(doc, Strings{"NOPE"});
  EXPECT_EQ(none.stats.sheets_written, 0u);
  EXPECT_EQ(none.stats.rows_written, 0u);
  EXPECT_EQ(none.stats.warnings, (Strings{"skip NOPE: not in parsed AGS4 input"}));
  auto book = s::Workbook::open(none.workbook);
  EXPECT_EQ(book->sheet_names(), (Strings{"Sheet1"}));
  EXPECT_TRUE(book->read_sheet(0)->empty());
}

TEST(AgsToXlsx, LayoutLeavesEmptyTextsBlank) {
  const std::string doc = group("G", {"A", "B", "C"}, {{"UNIT", "", "m"}, {"TYPE", "X", "", "2DP"}, {"DATA", "", "v"}}) +
                          group("H", {"A"}) + "\"UNIT\"\r\n";
  auto out = written(doc);
  EXPECT_EQ(sheet_cells(out.workbook, 0),
            (std::vector<fx::Triple>{{0, 0, "text:HEADING"}, {0, 1, "text:A"}, {0, 2, "text:B"}, {0, 3, "text:C"},
                                     {1, 0, "text:UNIT"}, {1, 2, "text:m"},
                                     {2, 0, "text:TYPE"}, {2, 1, "text:X"}, {2, 3, "text:2DP"},
                                     {3, 0, "text:DATA"}, {3, 2, "text:v"}}));
  // No DATA rows and an empty UNIT row: three rows, the tags alone where nothing is given.
  EXPECT_EQ(sheet_cells(out.workbook, 1), (std::vector<fx::Triple>{{0, 0, "text:HEADING"}, {0, 1, "text:A"},
                                                                   {1, 0, "text:UNIT"}, {2, 0, "text:TYPE"}}));
}

// The value of attribute `name` in the text of one XML element.
std::string attribute(std::string_view element, const std::string& name) {
  const std::string opening = " " + name + "=\"";
  const std::size_t start = element.find(opening);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + opening.size();
  return std::string(element.substr(from, element.find('"', from) - from));
}

// Column widths in character units, read from the sheet part's <col> elements
// ("width" less the writer's fixed padding, which it adds below one unit).
// Read without std::regex: GCC 12's draws -Wmaybe-uninitialized warnings from its
// own code in sanitizer builds.
std::map<int, int> column_widths(const std::string& workbook, int sheet) {
  auto zip = s::detail::ZipArchive::open(workbook);
  const std::string part = "xl/worksheets/sheet" + std::to_string(sheet) + ".xml";
  auto xml = zip->read(*zip->find(part), part);
  std::map<int, int> out;
  for (std::size_t at = xml->find("<col "); at != std::string::npos; at = xml->find("<col ", at + 1)) {
    const std::string_view element = std::string_view(*xml).substr(at, xml->find('>', at) - at);
    out[std::stoi(attribute(element, "min")) - 1] = int(std::floor(std::stod(attribute(element, "width"))));
  }
  return out;
}

TEST(AgsToXlsx, ColumnWidthsCountBytes) {
  const std::string e7 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 7 characters, 14 bytes
  const std::string doc = group("G", {"AAAA_B", "AAAA_C", "AAAA_D", "AAAA_E", "LOCA_ID", "AAAA_F", "AAAA_G"},
                                {{"UNIT", "", "", "", "", "", "\xC2\xB0" "C"},
                                 {"DATA", "12345", std::string(12, 'x'), std::string(13, 'x'), std::string(200, 'x'),
                                  std::string(20, 'x'), "", e7}});
  EXPECT_EQ(column_widths(written(doc).workbook, 1),
            (std::map<int, int>{{0, 13}, {1, 13}, {2, 13}, {3, 14}, {4, 75}, {5, 21}, {6, 13}, {7, 15}}));
  // The tag column measures the heading named HEADING when there is one.
  EXPECT_EQ(column_widths(written(group("G", {"HEADING"}, {{"DATA", std::string(30, 'x')}})).workbook, 1),
            (std::map<int, int>{{0, 31}, {1, 31}}));
}

// Units, types and DATA cells go as the file holds them, white space kept,
// and are measured so; headings are the raw reader's names, trimmed.
TEST(AgsToXlsx, WhiteSpaceAroundCellsIsKept) {
  const std::string doc = group("G", {" AAAA_B ", "AAAA_C"},
                                {{"UNIT", " m", ""}, {"TYPE", "X ", " "}, {"DATA", "a ", std::string(15, ' ') + "x"}});
  const std::string workbook = written(doc).workbook;
  EXPECT_EQ(sheet_cells(workbook, 0),
            (std::vector<fx::Triple>{{0, 0, "text:HEADING"}, {0, 1, "text:AAAA_B"}, {0, 2, "text:AAAA_C"},
                                     {1, 0, "text:UNIT"}, {1, 1, "text: m"},
                                     {2, 0, "text:TYPE"}, {2, 1, "text:X "}, {2, 2, "text: "},
                                     {3, 0, "text:DATA"}, {3, 1, "text:a "},
                                     {3, 2, "text:" + std::string(15, ' ') + "x"}}));
  EXPECT_EQ(column_widths(workbook, 1), (std::map<int, int>{{0, 13}, {1, 13}, {2, 17}}));
}

// The writer's zip library counts at most 65,535 entries in the end record
// and writes no ZIP64 records for a count alone; a workbook of more parts
// gains them. Any other archive stays byte for byte as it was.
TEST(AgsToXlsx, MorePartsThanAnEndRecordCountsGainTheZip64Records) {
  const auto archive = [](std::size_t entries, bool saturated) {
    std::vector<std::pair<std::string, std::string>> parts;
    for (std::size_t i = 0; i < entries; ++i) parts.emplace_back("p" + std::to_string(i), "x");
    std::string zip = fx::stored_zip(parts);
    if (saturated) zip.replace(zip.size() - 14, 4, "\xFF\xFF\xFF\xFF");  // the two counts of the end record
    return zip;
  };
  std::string many = archive(70000, true);
  EXPECT_FALSE(s::detail::ZipArchive::open(many).has_value());
  s::detail::record_entry_count(many);
  auto zip = s::detail::ZipArchive::open(many);
  ASSERT_TRUE(zip.has_value()) << zip.error().message;
  EXPECT_EQ(zip->name(69999), "p69999");
  EXPECT_FALSE(zip->name(70000).has_value());
  const std::string once = many;
  s::detail::record_entry_count(many);  // the records are there: nothing to add
  EXPECT_EQ(many, once);
  for (std::string other : {archive(3, false), archive(65535, false), archive(65535, true), archive(70000, false),
                            archive(70000, true) + "comment"}) {
    const std::string before = other;
    s::detail::record_entry_count(other);
    EXPECT_EQ(other, before);
  }
}

TEST(AgsToXlsx, TextsThatLookLikeEscapesComeBackUnchanged) {
  const Strings values{"_x0041_", "a_x005F_b", "tab\there", "bell\x07", "_x12_", "\xF0\x9F\x98\x80"};
  std::vector<Strings> rows;
  for (const std::string& v : values) rows.push_back({"DATA", v});
  auto out = written(group("G", {"GRPX_V"}, rows));
  auto back = s::spreadsheet_to_ags4(out.workbook, false);
  ASSERT_TRUE(back.has_value());
  std::string want = "\"GROUP\",\"G\"\r\n\"HEADING\",\"GRPX_V\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n";
  for (const std::string& v : values) want += "\"DATA\",\"" + v + "\"\r\n";
  EXPECT_EQ(back->ags4, want);
}

}  // namespace

namespace {

// Nothing of the writer stays in the temporary folder (its parts' files are
// unlinked as soon as made, its output has no name) after any conversion,
// saved or failed.
TEST(AgsToXlsx, LeavesNoTemporaryFiles) {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("sheets-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string doc = group("LOCA", {"LOCA_ID"}, {{"DATA", "BH1"}});
  EXPECT_TRUE(s::ags4_to_xlsx(doc, std::nullopt, {}).has_value());
  EXPECT_FALSE(s::ags4_to_xlsx(doc, Strings{"LOCA", "LOCA"}, {}).has_value());      // refused at saving
  EXPECT_FALSE(s::ags4_to_xlsx(group("G", {std::string(40000, 'x')}), std::nullopt, {}).has_value());  // mid-sheet
  if (before) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::filesystem::remove_all(tmp);
}

}  // namespace
