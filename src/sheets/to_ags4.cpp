// A workbook back to AGS4: every sheet whose first row holds a HEADING cell
// becomes a group named after the sheet, its tag column sorting the later
// rows into UNIT, TYPE and DATA. Works on bytes; reads and writes no files.
#include <algorithm>
#include <set>

#include "common/ascii.hpp"
#include "sheets/sheets.hpp"
#include "unicode/unicode.hpp"
#include "write/write.hpp"

namespace qdl::sheets {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kNoSheets = "No valid AGS4 data found in input file. Each sheet needs a HEADING column.";

struct SheetGroup {
  std::string name;
  std::vector<std::string> headings;
  std::vector<std::uint32_t> columns;  // range positions of the accepted header cells
  std::vector<std::string> units;
  std::vector<std::string> types;
  std::vector<std::vector<std::string>> rows;
  // The sheet rows (from 1) the lines are written from, for a refusal to name:
  // the HEADING row's (for the GROUP line too), the UNIT and TYPE rows' (0
  // for none) and each DATA row's.
  std::uint64_t heading_row = 0, unit_row = 0, type_row = 0;
  std::vector<std::uint64_t> sheet_rows;
};

// Four of A-Z or 0-9, an underscore, one to four of A-Z or 0-9.
bool is_heading_name(std::string_view s) {
  const auto ok = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (s.size() < 6 || s.size() > 9 || s[4] != '_') return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 4 && !ok(s[i])) return false;
  return true;
}

// The cell texts of one sheet row at `columns` (ascending), empty where the
// row has no cell.
std::vector<std::string> row_texts(const SheetRange& range, std::span<const Cell> row,
                                   std::span<const std::uint32_t> columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  std::size_t k = 0;
  for (const std::uint32_t c : columns) {
    while (k < row.size() && row[k].col < c) ++k;
    out.push_back(k < row.size() && row[k].col == c ? cell_text(range.value(row[k])) : std::string());
  }
  return out;
}

const Cell* cell_at(std::span<const Cell> row, std::uint32_t col) {
  const auto it = std::lower_bound(row.begin(), row.end(), col, [](const Cell& c, std::uint32_t v) { return c.col < v; });
  return it != row.end() && it->col == col ? &*it : nullptr;
}

// The cells of the row starting at `first`.
std::span<const Cell> row_from(std::span<const Cell> cells, std::size_t first) {
  std::size_t last = first;
  while (last < cells.size() && cells[last].row == cells[first].row) ++last;
  return cells.subspan(first, last - first);
}

// Spreadsheet column letters of a zero-based column: 0 is A, 26 is AA.
std::string column_letters(std::uint64_t col) {
  std::string out;
  for (std::uint64_t c = col + 1; c > 0; c = (c - 1) / 26) out.insert(out.begin(), char('A' + (c - 1) % 26));
  return out;
}

// Ascending numbers as runs, "2, 4-6, 9", each shown by `show`; past
// kShownRuns runs the list ends in ", ...".
template <class Show>
std::string runs_text(const std::set<std::uint64_t>& numbers, Show show) {
  constexpr std::size_t kShownRuns = 8;
  std::string out;
  std::size_t runs = 0;
  for (auto it = numbers.begin(); it != numbers.end();) {
    auto last = it;
    while (std::next(last) != numbers.end() && *std::next(last) == *last + 1) ++last;
    if (runs++ == kShownRuns) return out + ", ...";
    if (!out.empty()) out += ", ";
    out += show(*it);
    if (last != it) out.append("-").append(show(*last));
    it = std::next(last);
  }
  return out;
}

// The cells a sheet leaves out although they hold data: in a row whose tag
// cell is empty, in a UNIT, TYPE or DATA row under no heading (a blank header
// cell, or right of the header row), in a UNIT or TYPE row that a later one
// replaces, and formulas without a cached value wherever they stand. Cells of
// a column dropped by the heading rule, and rows dropped for their tag, have
// warnings of their own.
class LeftOut {
 public:
  explicit LeftOut(const SheetRange& range) : range_(range) {}

  // A cell of the range: counted when its text is not empty.
  void cell(const Cell& c) {
    if (cell_text(range_.value(c)).empty()) return;
    at(std::uint64_t(c.row) + range_.origin_row(), std::uint64_t(c.col) + range_.origin_col());
  }

  // The sheet's formulas without a cached value.
  void unread() {
    for (const CellPosition& p : range_.unread()) at(p.row, p.col);
  }

  // One warning for the sheet, or none.
  void warn(const std::string& sheet, ExcelStats& stats) const {
    if (count_ == 0) return;
    stats.warnings.push_back(sheet + ": left out " + std::to_string(count_) + " cell(s) holding data (rows " +
                             runs_text(rows_, [](std::uint64_t r) { return std::to_string(r + 1); }) + "; columns " +
                             runs_text(cols_, column_letters) + ")");
  }

 private:
  // A cell at this position of the sheet.
  void at(std::uint64_t row, std::uint64_t col) {
    ++count_;
    rows_.insert(row);
    cols_.insert(col);
  }

  const SheetRange& range_;
  std::uint64_t count_ = 0;
  std::set<std::uint64_t> rows_, cols_;
};

bool is_heading_tag(std::string_view text) { return text.size() == 7 && equal_ignoring_ascii_case(text, "HEADING"); }

// A later row's tag that reads HEADING but for case and surrounding white
// space: the row is a HEADING row all the same (the first row's tag must be
// exact).
bool is_later_heading_tag(std::string_view text) { return is_heading_tag(unicode::trim(text)); }

// The warning of one column's note from the numeric rewrite.
std::string numeric_note_text(const SheetGroup& g, const NumericNote& note) {
  std::string out = g.name + ": column " + g.headings[note.column] + " (TYPE " + g.types[note.column] + "): " +
                    std::to_string(note.cells) + " number(s) ";
  switch (note.kind) {
    case NumericNote::Kind::NoCount:
      return out + "written as the sheet holds them: the TYPE gives no count to round them to";
    case NumericNote::Kind::NotADouble:
      return out + "not finite or beyond a double's range written as the sheet holds them (the first: " + note.first +
             ")";
    case NumericNote::Kind::Rounded:
      return out + "rounded to the TYPE to another value (the first: " + note.first + " became " +
             note.first_written + ")";
  }
  return out;
}

// What a HEADING row names: each non-empty cell but the tag, with its column.
using HeadingNames = std::vector<std::pair<std::uint32_t, std::string>>;

HeadingNames heading_row_names(const SheetRange& range, std::span<const Cell> row, std::uint32_t tag_column) {
  HeadingNames out;
  for (const Cell& c : row) {
    std::string t = cell_text(range.value(c));
    if (c.col != tag_column && !t.empty()) out.emplace_back(c.col, std::move(t));
  }
  return out;
}

// One sheet read into its group: the header row gives the tag column and the
// headings, every later row is sorted by its tag.
class SheetReader {
 public:
  SheetReader(const std::string& name, const SheetRange& range, ExcelStats& stats)
      : range_(range), stats_(stats), left_out_(range) {
    g_.name = name;
  }

  // The group, or none (with a warning) when the sheet has no tag column.
  Expected<std::optional<SheetGroup>, CoreError> read(bool format_numeric) {
    const std::span<const Cell> cells = range_.cells();
    header_ = row_from(cells, 0);
    if (!read_header()) return std::optional<SheetGroup>();
    for (std::size_t i = header_.size(); i < cells.size();) {
      const std::span<const Cell> row = row_from(cells, i);
      i += row.size();
      QDL_TRY_OK(read_row(row));
    }
    left_out_.unread();
    left_out_.warn(g_.name, stats_);
    if (format_numeric && !g_.headings.empty() && !g_.rows.empty())
      for (const NumericNote& note : rewrite_numeric_columns(g_.types, g_.rows))
        stats_.warnings.push_back(numeric_note_text(g_, note));
    return std::optional<SheetGroup>(std::move(g_));
  }

 private:
  // The tag column and the headings; false (with a warning) without a tag column.
  bool read_header() {
    for (const Cell& c : header_) {
      if (is_heading_tag(cell_text(range_.value(c)))) {
        tag_column_ = c.col;
        break;
      }
    }
    if (!tag_column_) {
      stats_.warnings.push_back("Worksheet " + g_.name + " dropped as it does not have a HEADING column.");
      return false;
    }
    header_names_ = heading_row_names(range_, header_, *tag_column_);
    g_.heading_row = row_number(header_);
    for (const auto& [col, text] : header_names_) {
      if (!is_heading_name(text)) {
        stats_.warnings.push_back("Column " + text + " dropped as name does not conform to AGS4 Rule 19.");
        dropped_.push_back(col);
        continue;
      }
      g_.headings.push_back(text);
      g_.columns.push_back(col);
    }
    g_.units.assign(g_.headings.size(), {});
    g_.types.assign(g_.headings.size(), {});
    return true;
  }

  Expected<Ok, CoreError> read_row(std::span<const Cell> row) {
    const Cell* tag_cell = cell_at(row, *tag_column_);
    const std::string tag = tag_cell ? cell_text(range_.value(*tag_cell)) : std::string();
    const bool kept = tag == "UNIT" || tag == "TYPE" || tag == "DATA";
    if (tag.empty() || kept)
      for (const Cell& c : row)
        if (c.col != *tag_column_ && !in(dropped_, c.col) && (tag.empty() || !in(g_.columns, c.col))) left_out_.cell(c);
    if (tag.empty()) return Ok{};
    if (tag == "UNIT") {
      replace(unit_row_, row, g_.units);
      g_.unit_row = row_number(row);
    } else if (tag == "TYPE") {
      replace(type_row_, row, g_.types);
      g_.type_row = row_number(row);
    } else if (tag == "DATA") {
      g_.rows.push_back(row_texts(range_, row, g_.columns));
      g_.sheet_rows.push_back(row_number(row));
      ++stats_.rows_written;
    } else if (is_later_heading_tag(tag) && heading_row_names(range_, row, *tag_column_) != header_names_) {
      return unexpected(CoreError::schema(other_headings(row)));
    } else {
      stats_.warnings.push_back(g_.name + ": dropped row with HEADING=" + tag + " (not UNIT/TYPE/DATA)");
    }
    return Ok{};
  }

  // A UNIT or TYPE row takes the place of the one before it, whose cells
  // under the headings are then left out.
  void replace(std::span<const Cell>& last, std::span<const Cell> row, std::vector<std::string>& texts) {
    for (const Cell& c : last)
      if (in(g_.columns, c.col)) left_out_.cell(c);
    last = row;
    texts = row_texts(range_, row, g_.columns);
  }

  // The refusal of a later HEADING row that names other headings: the rows
  // after it would be read under the first row's names.
  std::string other_headings(std::span<const Cell> row) const {
    const HeadingNames names = heading_row_names(range_, row, *tag_column_);
    const HeadingNames& first = header_names_;
    const auto [here, there] = std::mismatch(names.begin(), names.end(), first.begin(), first.end());
    // The first column where the two rows differ, and what each holds there.
    const std::uint32_t col = here == names.end() ? there->first
                              : there == first.end() ? here->first
                                                     : std::min(here->first, there->first);
    const auto shown = [&](const auto& list, auto it) {
      return it != list.end() && it->first == col ? it->second : std::string("blank");
    };
    const auto sheet_row = [&](std::span<const Cell> r) {
      return std::to_string(std::uint64_t(r.front().row) + range_.origin_row() + 1);
    };
    return "read sheet " + g_.name + ": the HEADING row at row " + sheet_row(row) + " differs from the one at row " +
           sheet_row(header_) + " (column " + column_letters(std::uint64_t(col) + range_.origin_col()) + ": " +
           shown(names, here) + ", not " + shown(first, there) +
           "); a sheet holds one group, so the rows after it cannot be read under their own headings";
  }

  // A row's number as the spreadsheet shows it, from 1.
  std::uint64_t row_number(std::span<const Cell> row) const {
    return std::uint64_t(row.front().row) + range_.origin_row() + 1;
  }

  static bool in(const std::vector<std::uint32_t>& sorted, std::uint32_t col) {
    return std::binary_search(sorted.begin(), sorted.end(), col);
  }

  const SheetRange& range_;
  ExcelStats& stats_;
  LeftOut left_out_;
  SheetGroup g_;
  std::span<const Cell> header_;
  HeadingNames header_names_;
  std::optional<std::uint32_t> tag_column_;
  std::vector<std::uint32_t> dropped_;  // ascending, as the header row's cells
  std::span<const Cell> unit_row_, type_row_;  // the UNIT and TYPE rows read so far
};

// A line the writer refuses (a cell holding CR or LF), named by the sheet and
// the row it was read from after the writer's words.
CoreError unwritable(const write::EmitError& error, const SheetGroup& g, std::uint64_t sheet_row) {
  return CoreError::schema("ags4 write: " + write::emit_error_message(error) + " (sheet " + g.name + ", row " +
                           std::to_string(sheet_row) + ")");
}

Expected<Ok, CoreError> write_group(std::string& out, const SheetGroup& g) {
  const auto line = [&](const auto& cells, std::uint64_t sheet_row) -> Expected<Ok, CoreError> {
    if (auto r = write::write_ags_line(out, cells); !r) return unexpected(unwritable(r.error(), g, sheet_row));
    return Ok{};
  };
  const std::size_t n = g.headings.size();
  const std::string_view group_line[] = {"GROUP", g.name};
  QDL_TRY_OK(line(group_line, g.heading_row));
  std::vector<std::string_view> fields;
  fields.reserve(n + 1);
  fields.push_back("HEADING");
  fields.insert(fields.end(), g.headings.begin(), g.headings.end());
  QDL_TRY_OK(line(fields, g.heading_row));
  QDL_TRY_OK(line(write::tagged_row("UNIT", g.units, n, ""), g.unit_row));
  QDL_TRY_OK(line(write::tagged_row("TYPE", g.types, n, "X"), g.type_row));
  for (std::size_t i = 0; i < g.rows.size(); ++i) {
    fields.clear();
    fields.push_back("DATA");
    fields.insert(fields.end(), g.rows[i].begin(), g.rows[i].end());
    QDL_TRY_OK(line(fields, g.sheet_rows[i]));
  }
  return Ok{};
}

}  // namespace

Expected<Ags4Output, CoreError> spreadsheet_to_ags4(std::string_view bytes, bool format_numeric_columns) {
  auto book = Workbook::open(bytes);
  if (!book) return unexpected(CoreError::schema("open xlsx: " + book.error().message));
  Ags4Output out;
  std::vector<SheetGroup> groups;
  const std::vector<std::string>& names = book->sheet_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto range = book->read_sheet(i);
    if (!range) return unexpected(CoreError::schema("read sheet " + names[i] + ": " + range.error().message));
    if (range->empty()) {
      out.stats.warnings.push_back(names[i] + ": empty sheet, skipped");
      LeftOut left_out(*range);
      left_out.unread();
      left_out.warn(names[i], out.stats);
      continue;
    }
    QDL_TRY(g, SheetReader(names[i], *range, out.stats).read(format_numeric_columns));
    if (g) groups.push_back(std::move(*g));
  }
  if (groups.empty()) return unexpected(CoreError::schema(std::string(kNoSheets)));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out.ags4.append("\r\n");
    QDL_TRY_OK(write_group(out.ags4, groups[i]));
  }
  out.stats.sheets_written = groups.size();
  return out;
}

}  // namespace qdl::sheets
