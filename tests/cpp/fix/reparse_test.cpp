// A parse mended into the fixed text's is the parse of the fixed text, field
// for field; a change it cannot follow leaves the parse as it was.
#include <algorithm>
#include <random>

#include "fix/planner.hpp"
#include "fix_fixture.hpp"
#include "text/parser.hpp"

namespace qdl::fix {
namespace {

// Every field of two parses, the text included.
void expect_same_parse(const text::ParsedFile& a, const text::ParsedFile& b, const std::string& where) {
  ASSERT_TRUE(a.text && b.text) << where;
  EXPECT_EQ(*a.text, *b.text) << where;
  EXPECT_EQ(a.input_len, b.input_len) << where;
  EXPECT_EQ(a.record_count, b.record_count) << where;
  EXPECT_EQ(a.had_bom, b.had_bom) << where;
  EXPECT_EQ(a.text_is_source, b.text_is_source) << where;
  EXPECT_EQ(a.group_order, b.group_order) << where;
  EXPECT_EQ(a.record_offsets, b.record_offsets) << where;
  ASSERT_EQ(a.records.size(), b.records.size()) << where;
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const text::RecordSpan &x = a.records[i], &y = b.records[i];
    EXPECT_TRUE(x.line == y.line && x.start == y.start && x.end == y.end && x.ended_crlf == y.ended_crlf)
        << where << ": record " << i;
  }
  ASSERT_EQ(a.group_records.size(), b.group_records.size()) << where;
  for (std::size_t i = 0; i < a.group_records.size(); ++i) {
    const text::GroupOccurrence &x = a.group_records[i], &y = b.group_records[i];
    EXPECT_TRUE(x.code == y.code && x.offset == y.offset && x.line == y.line) << where << ": GROUP row " << i;
  }
  ASSERT_EQ(a.groups.size(), b.groups.size()) << where;
  for (const auto& [code, g] : a.groups) {
    ASSERT_TRUE(b.groups.count(code)) << where << ": " << code;
    const text::ParsedGroup& h = b.groups.at(code);
    const std::string at = where + ": " + code;
    EXPECT_EQ(g.code, h.code) << at;
    EXPECT_EQ(g.headings, h.headings) << at;
    EXPECT_EQ(g.units, h.units) << at;
    EXPECT_EQ(g.types, h.types) << at;
    EXPECT_TRUE(g.heading_line == h.heading_line && g.unit_line == h.unit_line && g.type_line == h.type_line) << at;
    EXPECT_TRUE(g.group_line == h.group_line && g.group_offset == h.group_offset) << at;
    EXPECT_EQ(g.row_offsets, h.row_offsets) << at;
    EXPECT_EQ(g.text, a.text) << at;
    ASSERT_EQ(g.blocks.size(), h.blocks.size()) << at;
    for (std::size_t i = 0; i < g.blocks.size(); ++i) {
      const text::GroupBlock &x = g.blocks[i], &y = h.blocks[i];
      EXPECT_TRUE(x.group_line == y.group_line && x.first_row == y.first_row && x.headings == y.headings &&
                  x.units == y.units && x.types == y.types && x.heading_line == y.heading_line &&
                  x.unit_line == y.unit_line && x.type_line == y.type_line)
          << at << ": block " << i;
    }
    ASSERT_EQ(g.rows.size(), h.rows.size()) << at;
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
      const text::DataRow &x = g.rows[i], &y = h.rows[i];
      EXPECT_TRUE(x.line == y.line && x.first_cell == y.first_cell && x.cell_count == y.cell_count)
          << at << ": row " << i;
    }
    ASSERT_EQ(g.cells.size(), h.cells.size()) << at;
    for (std::size_t i = 0; i < g.cells.size(); ++i)
      EXPECT_TRUE(g.cells[i].start == h.cells[i].start && g.cells[i].end == h.cells[i].end) << at << ": cell " << i;
  }
}

// The parse the fix driver makes of a text.
text::ParsedFile parse_as_driver(std::string_view text) {
  auto parsed = text::parse_document(text, text::ParseOptions{}, text::InputFacts{false, true});
  if (!parsed) throw std::runtime_error("fixture does not parse");
  return std::move(parsed).value();
}

// One document: mixed line ends, a cell with doubled quotes, a quoted line
// break, a cell past the long-cell size, a non-ASCII character, a group
// written twice and rows shorter and longer than their headings.
std::string document() {
  const std::string long_cell(300, 'L');
  return "\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\r\n\"DATA\",\"P1\",\"Site\"\r\n\r\n"
         "\"GROUP\",\"LOCA\"\n\"HEADING\",\"LOCA_ID\",\"LOCA_REM\",\"LOCA_GL\"\n\"UNIT\",\"\",\"\",\"m\"\n"
         "\"TYPE\",\"ID\",\"X\",\"2DP\"\n"
         "\"DATA\",\"BH1\",\"a \"\"quoted\"\" word\",\"1.5\"\n"
         "\"DATA\",\"BH2\",\"two\r\nlines\",\"2.50\"\r\n"
         "\"DATA\",\"BH3\",\"" + long_cell + "\",\"3\"\r\n"
         "\"DATA\",\"BH4\",\"caf\xC3\xA9\",\"4.0\",\"extra\"\r\n"
         "\"DATA\",\"BH5\",\"short\"\r\n"
         "\"DATA\",BH6,unquoted,6.1\r\n\r\n"
         "\"GROUP\",\"SAMP\"\r\n\"HEADING\",\"LOCA_ID\",\"SAMP_TOP\"\r\n\"DATA\",\"BH1\",\"1.0\"\r\n"
         "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\"\r\n\"DATA\",\"BH9\"\r\n\"DATA\",\"BH10\",\"x\"\"y\"\r\n";
}

struct Cell {
  std::uint32_t line;
  std::size_t field;  // after the row tag; SIZE_MAX: the tag itself
};

// A fix replacing the whole of one field of the record on `line`.
AppliedFix replace_field(const text::ParsedFile& parsed, Cell cell, std::string new_text) {
  const auto rec = std::find_if(parsed.records.begin(), parsed.records.end(),
                                [&](const text::RecordSpan& r) { return r.line == cell.line; });
  if (rec == parsed.records.end()) throw std::runtime_error("no record on that line");
  const std::string_view record = text::record_text(parsed, *rec);
  std::pair<std::uint32_t, std::uint32_t> span{1, 5};  // the tag inside its quotes
  if (cell.field != SIZE_MAX) span = *text::field_char_span(record, cell.field);
  const std::string_view old = *detail::char_slice(record, span.first, span.second);
  return AppliedFix{"edit", "AGS Format Rule 8",
                    {detail::replace(cell.line, span, std::string(old), std::move(new_text))}, cell.line, false,
                    FixKind::ReformatNumeric};
}

// The DATA cells whose text differs between two parses of the same rows,
// row by row in text order, as "GROUP row: cells".
std::vector<std::string> changed_cells(const text::ParsedFile& before, const text::ParsedFile& after) {
  std::vector<std::pair<std::uint32_t, std::string>> rows;
  for (const auto& [code, g] : after.groups) {
    const text::ParsedGroup& was = *before.group(code);
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
      std::string cells;
      for (std::uint32_t c = 0; c < g.rows[r].cell_count; ++c)
        if (text::group_cell_or_empty(g, g.rows[r], c) != text::group_cell_or_empty(was, was.rows[r], c))
          cells += " " + std::to_string(c);
      if (!cells.empty()) rows.emplace_back(g.rows[r].line, code + " " + std::to_string(r) + ":" + cells);
    }
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> out;
  for (auto& [line, text] : rows) out.push_back(std::move(text));
  return out;
}

std::vector<std::string> described(const std::vector<validate::EditedRow>& edits) {
  std::vector<std::string> out;
  for (const validate::EditedRow& e : edits) {
    std::string text = e.group + " " + std::to_string(e.row) + ":";
    for (std::uint32_t c : e.cells) text += " " + std::to_string(c);
    out.push_back(std::move(text));
  }
  return out;
}

// Applies `fixes` as the driver does and mends the parse; the mended parse,
// when it could be mended, against a parse of the fixed text (and the cells
// it says changed against those that did), else the parse left as it was.
bool mend_and_compare(const std::string& doc, const std::vector<AppliedFix>& fixes, const std::string& where) {
  text::ParsedFile parsed = parse_as_driver(doc);
  const text::ParsedFile before = parsed;
  const std::string copies = parsed.text->substr(parsed.input_len);
  parsed.text.reset();
  for (auto& [code, g] : parsed.groups) g.text.reset();
  std::optional<std::vector<detail::RecordChange>> changes;
  TextLayerResult result = detail::apply_fixes(doc, parsed.records, false, fixes, copies.size(), {}, &changes);
  auto fixed = std::make_shared<std::string>(result.text);
  std::vector<validate::EditedRow> edits;
  if (changes && detail::mend_parse(parsed, doc, copies, *changes, fixed, edits)) {
    expect_same_parse(parsed, parse_as_driver(result.text), where);
    EXPECT_EQ(described(edits), changed_cells(before, parsed)) << where;
    return true;
  }
  EXPECT_TRUE(edits.empty()) << where;
  parsed.text = before.text;
  for (auto& [code, g] : parsed.groups) g.text = before.text;
  expect_same_parse(parsed, before, where + " (not mended)");
  return false;
}

TEST(MendParse, EditsInsideCellsMoveEverythingAfterThem) {
  const std::string doc = document();
  const text::ParsedFile parsed = parse_as_driver(doc);
  const std::string long_cell(260, 'M');
  struct Case {
    const char* name;
    std::vector<std::pair<Cell, std::string>> edits;
  };
  const Case cases[] = {
      {"a number longer", {{{9, 2}, "1.50"}}},
      {"shorter, then longer further on", {{{9, 2}, "2"}, {{13, 2}, "4.00"}, {{19, 1}, "1.00"}}},
      {"beside doubled quotes", {{{9, 0}, "BH1-renamed"}, {{23, 0}, "BH10b"}}},
      {"after and inside a quoted line break", {{{10, 2}, "2.5"}, {{10, 0}, "BH2b"}}},
      {"a cell grows past the long-cell size", {{{14, 1}, long_cell}, {{9, 2}, "1.50"}}},
      {"a long cell shrinks below it", {{{12, 1}, "short now"}}},
      {"a long cell moves", {{{9, 0}, "B"}}},
      {"a non-ASCII character made ASCII", {{{13, 1}, "cafe"}}},
      {"an unquoted field", {{{15, 1}, "unquoted-too"}}},
      {"rows of a group written twice", {{{22, 0}, "BH99"}, {{9, 0}, "B"}}},
      {"emptied cells", {{{9, 2}, ""}, {{15, 1}, ""}}},
  };
  for (const Case& c : cases) {
    std::vector<AppliedFix> fixes;
    for (const auto& [cell, text] : c.edits) fixes.push_back(replace_field(parsed, cell, text));
    EXPECT_TRUE(mend_and_compare(doc, fixes, c.name)) << c.name;
  }
}

TEST(MendParse, ChangesItCannotFollowLeaveTheParseAsItWas) {
  const std::string doc = document();
  const text::ParsedFile parsed = parse_as_driver(doc);
  struct Case {
    const char* name;
    Cell cell;
    std::string text;
  };
  const Case cases[] = {
      {"a comma", {9, 2}, "1,5"},
      {"a double quote", {9, 2}, "1\"\"5"},
      {"a line break", {9, 2}, "1\n5"},
      {"a cell with doubled quotes", {9, 1}, "a \"\"quoted\"\" term"},
      {"the row tag", {9, SIZE_MAX}, "DATX"},
      {"a HEADING row", {6, 1}, "LOCA_REMARK"},
      {"a GROUP row", {5, 0}, "LOCB"},
      {"a quoted line break", {10, 1}, "two lines"},
      {"an unquoted last field emptied", {15, 2}, ""},
  };
  for (const Case& c : cases) {
    std::vector<AppliedFix> fixes = {replace_field(parsed, {10, 0}, "BH2a"), replace_field(parsed, c.cell, c.text)};
    EXPECT_FALSE(mend_and_compare(doc, fixes, c.name)) << c.name;
  }
  // Nor a text that now starts with a byte-order mark.
  const std::string bom_first = "\"DATA\",\"x\"\r\n" + doc;
  const text::ParsedFile with_data_first = parse_as_driver(bom_first);
  AppliedFix at_start{"edit", "AGS Format Rule 1", {detail::replace(1, {0, 0}, {}, "\xEF\xBB\xBF")}, 1, false,
                      FixKind::NormalizeTypography};
  EXPECT_FALSE(mend_and_compare(bom_first, {at_start}, "a mark at the start"));
}

// Random edits of random cells: mended exactly when no edit writes a
// quote, comma or line break (nor removes a field), and the mended parse is
// always the parse.
TEST(MendParse, RandomCellEditsAgreeWithAParse) {
  const std::string doc = document();
  const text::ParsedFile parsed = parse_as_driver(doc);
  std::vector<Cell> cells;
  for (const auto& [code, g] : parsed.groups)
    for (const text::DataRow& row : g.rows)
      for (std::size_t k = 0; k < row.cell_count; ++k) {
        const std::string_view v = text::group_cell_or_empty(g, row, k);
        if (v.find_first_of("\"\r\n") == std::string_view::npos) cells.push_back({row.line, k});
      }
  const std::string values[] = {"", "1", "12.345", "\xC3\xA9\xE2\x80\x93", std::string(300, 'z'), "a,b", "q\"\"q"};
  std::mt19937 rng(7);
  std::size_t mended = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<AppliedFix> fixes;
    bool plain = true;
    std::shuffle(cells.begin(), cells.end(), rng);  // distinct cells: every fix applies
    for (std::size_t n = 1 + rng() % 4; n > 0; --n) {
      const std::string& v = values[rng() % std::size(values)];
      const Cell cell = cells[n];
      // An unquoted last field emptied is a field fewer.
      plain = plain && v.find_first_of("\",\r\n") == std::string::npos && !(cell.line == 15 && cell.field == 2 && v.empty());
      fixes.push_back(replace_field(parsed, cell, v));
    }
    const bool was_mended = mend_and_compare(doc, fixes, "trial " + std::to_string(trial));

    EXPECT_EQ(was_mended, plain) << "trial " << trial;
    mended += was_mended;
  }
  EXPECT_GT(mended, 50u);
}

}  // namespace
}  // namespace qdl::fix
