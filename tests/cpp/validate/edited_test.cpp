// validate_edited: the validation of a document rewritten in some DATA cells,
// made from the validation of the text before, is the whole validation of the
// rewritten text, finding for finding; on documents written here for each
// rule that reads cells, on the rule fixtures and on the corpus with faults
// injected into its cells.
#include <gtest/gtest.h>

#include "parse_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "validate/validate.hpp"

namespace qdl::validate {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A document made of the decoded records of a parse, each with its line
// ending (CR LF or LF), its byte-order mark first; the start of each record.
std::string text_of(const text::ParsedFile& parsed, std::vector<std::size_t>* starts = nullptr) {
  std::string out = parsed.had_bom ? std::string(kBom) : std::string();
  for (std::size_t i = 0; i < parsed.records.size(); ++i) {
    if (starts) starts->push_back(out.size());
    out += text::record_text(parsed, parsed.records[i]);
    if (parsed.records[i].ended_crlf)
      out += "\r\n";
    else if (i + 1 < parsed.records.size())
      out += '\n';
  }
  return out;
}

// The DATA cells whose text differs between two parses of the same shape.
std::vector<EditedRow> edited_rows(const text::ParsedFile& before, const text::ParsedFile& after) {
  std::vector<EditedRow> out;
  for (const auto& [code, g] : after.groups) {
    const text::ParsedGroup& was = *before.group(code);
    for (std::uint32_t r = 0; r < g.rows.size(); ++r) {
      EditedRow e{code, r, {}};
      for (std::uint32_t c = 0; c < g.rows[r].cell_count; ++c)
        if (text::group_cell_or_empty(g, g.rows[r], c) != text::group_cell_or_empty(was, was.rows[r], c))
          e.cells.push_back(c);
      if (!e.cells.empty()) out.push_back(std::move(e));
    }
  }
  std::sort(out.begin(), out.end(), [&](const EditedRow& a, const EditedRow& b) {
    return after.group(a.group)->rows[a.row].line < after.group(b.group)->rows[b.row].line;
  });
  return out;
}

// One cell's new text: its group, its DATA row and its place in the row.
struct CellText {
  std::string group;
  std::uint32_t row;
  std::uint32_t cell;
  std::string value;
};

// `doc` (as text_of makes it) with the cells rewritten where they stand. A
// value must hold no quote, comma or line break.
std::string rewrite(const std::string& doc, const std::vector<CellText>& cells) {
  const text::ParsedFile parsed = parse(doc);
  std::vector<std::size_t> starts;
  std::string out = text_of(parsed, &starts);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // of each cell's content
  std::vector<text::FieldSpan> fields;
  for (const CellText& c : cells) {
    const std::uint32_t line = parsed.group(c.group)->rows[c.row].line;
    const auto record = std::lower_bound(parsed.records.begin(), parsed.records.end(), line,
                                         [](const text::RecordSpan& r, std::uint32_t l) { return r.line < l; });
    text::scan_field_spans(text::record_text(parsed, *record), fields);
    const std::size_t at = starts[std::size_t(record - parsed.records.begin())];
    ranges.emplace_back(at + fields[c.cell + 1].start, at + fields[c.cell + 1].end);
  }
  std::vector<std::size_t> order(cells.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranges[a] > ranges[b]; });
  for (std::size_t k : order) out.replace(ranges[k].first, ranges[k].second - ranges[k].first, cells[k].value);
  return out;
}

ValidateOptions every_tier() {
  ValidateOptions options;
  options.include_warnings = true;
  options.include_fyi = true;
  return options;
}

// validate_edited of `after` from the validation of `before`, with and
// without the key checks, against the whole validation of `after`.
void expect_whole(const std::string& before, const std::string& after, const std::string& where,
                  const ValidateOptions& options = every_tier()) {
  SCOPED_TRACE(where);
  const text::ParsedFile old_doc = parse(before);
  const text::ParsedFile new_doc = parse(after);
  const std::vector<EditedRow> edits = edited_rows(old_doc, new_doc);
  for (bool with_keys : {false, true}) {
    auto prior = with_keys ? validate_parsed(old_doc, options) : validate_parsed_without_keys(old_doc, options);
    auto whole = with_keys ? validate_parsed(new_doc, options) : validate_parsed_without_keys(new_doc, options);
    ASSERT_TRUE(prior && whole);
    auto edited = validate_edited(new_doc, options, *prior, edits, with_keys);
    ASSERT_TRUE(edited);
    EXPECT_EQ(write_findings_json(edited->findings), write_findings_json(whole->findings))
        << (with_keys ? "with" : "without") << " the key checks";
    EXPECT_EQ(edited->edition, whole->edition);
    EXPECT_EQ(edited->resolution, whole->resolution);
  }
}

std::string record(std::initializer_list<std::string_view> cells) {
  std::string out;
  for (std::string_view c : cells) {
    if (!out.empty()) out += ',';
    out += '"';
    out += c;
    out += '"';
  }
  return out + "\r\n";
}

// A document with a finding of every rule that reads DATA cells, and rows to
// rewrite into and out of each: LOCA parents SAMP, whose SAMP_ID is an ID of
// its own; ABBR declares the PA codes, one without its REQUIRED description;
// SAMP_LINK is a record link.
const std::string kDoc =
    record({"GROUP", "PROJ"}) + record({"HEADING", "PROJ_ID"}) + record({"UNIT", ""}) + record({"TYPE", "ID"}) +
    record({"DATA", "P1"}) + record({"GROUP", "TRAN"}) +
    record({"HEADING", "TRAN_ISNO", "TRAN_AGS", "TRAN_DLIM", "TRAN_RCON"}) + record({"UNIT", "", "", "", ""}) +
    record({"TYPE", "X", "X", "X", "X"}) + record({"DATA", "1", "4.1.1", "|", "+"}) + record({"GROUP", "UNIT"}) +
    record({"HEADING", "UNIT_UNIT"}) + record({"UNIT", ""}) + record({"TYPE", "X"}) + record({"DATA", "m"}) +
    record({"GROUP", "TYPE"}) + record({"HEADING", "TYPE_TYPE"}) + record({"UNIT", ""}) + record({"TYPE", "X"}) +
    record({"DATA", "ID"}) + record({"DATA", "X"}) + record({"DATA", "2DP"}) + record({"DATA", "PA"}) +
    record({"DATA", "DT"}) + record({"DATA", "RL"}) + record({"GROUP", "ABBR"}) +
    record({"HEADING", "ABBR_HDNG", "ABBR_CODE", "ABBR_DESC", "ABBR_REM"}) + record({"UNIT", "", "", "", ""}) +
    record({"TYPE", "X", "X", "X", "X"}) + record({"DATA", "LOCA_TYPE", "CP", "cable percussion", ""}) +
    record({"DATA", "SAMP_TYPE", "B", "bulk", ""}) + record({"DATA", "SAMP_TYPE", "U", "undisturbed", ""}) +
    record({"DATA", "SAMP_TYPE", "W", "", "no description"}) +
    record({"GROUP", "LOCA"}) + record({"HEADING", "LOCA_ID", "LOCA_TYPE", "LOCA_GL", "LOCA_STAR"}) +
    record({"UNIT", "", "", "m", "yyyy-mm-dd"}) + record({"TYPE", "ID", "PA", "2DP", "DT"}) +
    record({"DATA", "BH1", "CP", "1.00", "2021-01-02"}) + record({"DATA", "BH2", "CP", "1.5", "2021-13-02"}) +
    record({"DATA", "BH3", "X\xE2\x80\x99", "2.00", ""}) + record({"DATA", "BH3", "CP", "3.00", "2021-01-03"}) +
    record({"GROUP", "SAMP"}) +
    record({"HEADING", "LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID", "SAMP_BASE", "SAMP_LINK"}) +
    record({"UNIT", "", "m", "", "", "", "m", ""}) + record({"TYPE", "ID", "2DP", "X", "PA", "ID", "2DP", "RL"}) +
    record({"DATA", "BH1", "1.00", "1", "B", "S1", "1.50", ""}) +
    record({"DATA", "BH1", "2.00", "1", "B", "S2", "2.5", "LOCA|BH2"}) +
    record({"DATA", "BH2", "1.00", "1", "U", "S2", "", "LOCA|BH9"}) +
    record({"DATA", "BH9", "1.00", "1", "B", "S4", "1.20", ""}) +
    record({"DATA", "BH1", "", "2", "B", "S5", "x", ""});

TEST(ValidateEdited, EditedCellsGiveTheWholeValidation) {
  struct Case {
    std::string_view name;
    std::vector<CellText> cells;
  };
  const Case cases[] = {
      {"a value mended and one spoilt", {{"LOCA", 1, 2, "1.50"}, {"LOCA", 0, 2, "1"}}},
      {"a date spoilt and one mended", {{"LOCA", 0, 3, "2021-01-32"}, {"LOCA", 1, 3, "2021-12-02"}}},
      {"a value in a row with a finding elsewhere", {{"SAMP", 1, 5, "2.50"}}},
      {"an ID made unique", {{"SAMP", 2, 4, "S3"}}},
      {"an ID made repeated", {{"SAMP", 0, 4, "S4"}}},
      {"a KEY made unique", {{"LOCA", 3, 0, "BH4"}}},
      {"a KEY made a duplicate", {{"SAMP", 1, 1, "1.00"}}},
      {"a parent KEY changed under its children", {{"LOCA", 0, 0, "BH0"}}},
      {"a child finding its parent", {{"SAMP", 3, 0, "BH2"}}},
      {"a KEY cell blanked", {{"SAMP", 0, 2, ""}}},
      {"a KEY cell filled", {{"SAMP", 4, 1, "3.00"}}},
      {"a REQUIRED cell blanked", {{"ABBR", 0, 2, ""}}},
      {"a REQUIRED cell filled", {{"ABBR", 3, 2, "water"}}},
      {"a cell of a row missing a REQUIRED cell", {{"ABBR", 3, 3, "none"}}},
      {"REQUIRED cells blanked, filled and kept blank", {{"ABBR", 1, 2, ""}, {"ABBR", 2, 3, "x"}, {"ABBR", 3, 3, ""}}},
      {"a code declared", {{"LOCA", 2, 1, "CP"}}},
      {"a code undeclared", {{"SAMP", 0, 3, "Q"}}},
      {"an ABBR row rewritten", {{"ABBR", 1, 1, "BB"}}},
      {"a record link mended", {{"SAMP", 2, 6, "LOCA|BH1"}}},
      {"a unit undeclared", {{"UNIT", 0, 0, "mm"}}},
      {"a character made non-ASCII", {{"LOCA", 1, 1, "C\xC3\xA9"}}},
      {"a character made ASCII", {{"LOCA", 2, 1, "X'"}}},
      {"the edition", {{"TRAN", 0, 1, "4.0.4"}}},
      {"the record-link delimiter", {{"TRAN", 0, 2, "/"}}},
      {"the project", {{"PROJ", 0, 0, "P2"}}},
      {"many cells of many groups", {{"LOCA", 0, 0, "BH0"}, {"LOCA", 1, 2, "1.50"}, {"SAMP", 0, 4, "S4"},
                                     {"SAMP", 3, 0, "BH2"}, {"SAMP", 4, 5, "9.99"}, {"ABBR", 0, 1, "CPX"}, {"ABBR", 3, 3, "x"}}},
  };
  for (const Case& c : cases) expect_whole(kDoc, rewrite(kDoc, c.cells), std::string(c.name));

  // A byte-order mark, a custom dictionary, no warnings.
  expect_whole(std::string(kBom) + kDoc, std::string(kBom) + rewrite(kDoc, cases[0].cells), "a marked document");
  ValidateOptions errors_only;
  expect_whole(kDoc, rewrite(kDoc, cases[7].cells), "errors only", errors_only);
  expect_whole(kDoc, rewrite(kDoc, cases[12].cells), "errors only, rule 10b", errors_only);
  // A group written in two blocks is read by its first block.
  const std::string blocks = kDoc + record({"GROUP", "LOCA"}) + record({"HEADING", "LOCA_ID"}) +
                             record({"UNIT", ""}) + record({"TYPE", "ID"}) + record({"DATA", "BH7"});
  expect_whole(blocks, rewrite(blocks, {{"LOCA", 4, 0, "BH1"}}), "a group in two blocks");
}

// Faults injected into random cells, one at a time and several together:
// each text a cell could take on that keeps its record's quotes and commas.
void inject_faults(const std::string& doc, std::uint32_t seed, const std::string& where) {
  const std::string base = text_of(parse(doc));
  const text::ParsedFile parsed = parse(base);
  if (!validate_parsed(parsed, every_tier())) return;  // an edition not bundled
  struct Cell {
    const text::ParsedGroup* group;
    std::uint32_t row, cell;
  };
  std::vector<Cell> cells;
  for (const auto& [code, g] : parsed.groups) {
    for (std::uint32_t r = 0; r < g.rows.size(); ++r) {
      for (std::uint32_t c = 0; c < g.rows[r].cell_count; ++c) {
        const std::string_view v = text::group_cell_or_empty(g, g.rows[r], c);
        if (v.find_first_of("\",\r\n") == std::string_view::npos) cells.push_back(Cell{&g, r, c});
      }
    }
  }
  if (cells.empty()) return;
  std::mt19937 random(seed);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  auto fault = [&](const Cell& at) {
    const text::ParsedGroup& g = *at.group;
    std::string v(text::group_cell_or_empty(g, g.rows[at.row], at.cell));
    switch (pick(6)) {
      case 0: v = v.empty() ? "1.5" : v.substr(0, v.size() - 1); break;  // a digit lost
      case 1: v.clear(); break;                                           // blanked
      case 2: {  // another row's value of the column: a duplicate
        const text::DataRow& other = g.rows[pick(g.rows.size())];
        v = std::string(text::group_cell_or_empty(g, other, at.cell));
        if (v.find_first_of("\",\r\n") != std::string::npos) v = "1";
        break;
      }
      case 3: v += "\xE2\x80\x99"; break;  // a curly quote
      case 4: v = "16/11/2015"; break;     // a date in another form
      default: v += "0"; break;            // a digit more
    }
    return CellText{g.code, at.row, at.cell, v};
  };
  for (int round = 0; round < 6; ++round) {
    std::vector<CellText> edits;
    const std::size_t count = round < 4 ? 1 : 1 + pick(8);
    for (std::size_t k = 0; k < count; ++k) {
      CellText edit = fault(cells[pick(cells.size())]);
      if (std::none_of(edits.begin(), edits.end(), [&](const CellText& e) {
            return e.group == edit.group && e.row == edit.row && e.cell == edit.cell;
          }))
        edits.push_back(std::move(edit));
    }
    expect_whole(base, rewrite(base, edits), where + ", round " + std::to_string(round));
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> ags_files(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.path().extension() == ".ags") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ValidateEdited, FaultsInjectedIntoTheRuleFixtures) {
  std::uint32_t seed = 1;
  for (const fs::path& file : ags_files(fs::path(QDL_FIXTURES_DIR) / "rules")) {
    const std::string doc = read_file(file);
    text::ParseOptions options;
    options.lossy = true;
    if (!text::parse_document(doc, options)) continue;  // fixtures of parse failures
    inject_faults(doc, seed++, file.filename().string());
  }
  EXPECT_GT(seed, 20u);
}

TEST(ValidateEdited, FaultsInjectedIntoTheCorpus) {
  const fs::path corpus = QDL_CORPUS_DIR;
  std::uint32_t seed = 1;
  for (const char* folder : {"real", "python-ags4-tests", "odd"}) {
    for (const fs::path& file : ags_files(corpus / folder)) {
      const std::string doc = read_file(file);
      text::ParseOptions options;
      options.lossy = true;
      if (!text::parse_document(doc, options)) continue;  // not AGS4 at all
      inject_faults(doc, seed++, file.filename().string());
    }
  }
  if (seed == 1) GTEST_SKIP() << "no corpus at " << corpus;
}

}  // namespace
}  // namespace qdl::validate
