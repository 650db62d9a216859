// A workbook back to AGS4: every sheet whose first row holds a HEADING cell
// becomes a group named after the sheet, its tag column sorting the later
// rows into UNIT, TYPE and DATA. Works on bytes; reads and writes no files.
#include <algorithm>
#include <set>

#include "common/ascii.hpp"
#include "sheets/sheets.hpp"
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
    if (last != it) out += "-" + show(*last);
    it = std::next(last);
  }
  return out;
}

// The cells a sheet leaves out although they hold text: in a row whose tag
// cell is empty, or in a UNIT, TYPE or DATA row under no heading (a blank
// header cell, or right of the header row). Cells of a column dropped by the
// heading rule, and rows dropped for their tag, have warnings of their own.
class LeftOut {
 public:
  explicit LeftOut(const SheetRange& range) : range_(range) {}

  void cell(const Cell& c) {
    if (cell_text(range_.value(c)).empty()) return;
    ++count_;
    rows_.insert(std::uint64_t(c.row) + range_.origin_row());
    cols_.insert(std::uint64_t(c.col) + range_.origin_col());
  }

  // One warning for the sheet, or none.
  void warn(const std::string& sheet, ExcelStats& stats) const {
    if (count_ == 0) return;
    stats.warnings.push_back(sheet + ": left out " + std::to_string(count_) + " cell(s) holding data (rows " +
                             runs_text(rows_, [](std::uint64_t r) { return std::to_string(r + 1); }) + "; columns " +
                             runs_text(cols_, column_letters) + ")");
  }

 private:
  const SheetRange& range_;
  std::uint64_t count_ = 0;
  std::set<std::uint64_t> rows_, cols_;
};

// The group of one sheet, or none (with a warning) when it has no tag column.
std::optional<SheetGroup> collect_sheet(const std::string& name, const SheetRange& range, bool format_numeric,
                                        ExcelStats& stats) {
  const std::span<const Cell> cells = range.cells();
  const std::span<const Cell> header = row_from(cells, 0);
  std::optional<std::uint32_t> tag_column;
  for (const Cell& c : header) {
    const std::string t = cell_text(range.value(c));
    if (t.size() == 7 && equal_ignoring_ascii_case(t, "HEADING")) {
      tag_column = c.col;
      break;
    }
  }
  if (!tag_column) {
    stats.warnings.push_back("Worksheet " + name + " dropped as it does not have a HEADING column.");
    return std::nullopt;
  }
  SheetGroup g;
  g.name = name;
  std::vector<std::uint32_t> dropped;  // ascending, as the header row's cells
  for (const Cell& c : header) {
    if (c.col == *tag_column) continue;
    std::string t = cell_text(range.value(c));
    if (t.empty()) continue;
    if (!is_heading_name(t)) {
      stats.warnings.push_back("Column " + t + " dropped as name does not conform to AGS4 Rule 19.");
      dropped.push_back(c.col);
      continue;
    }
    g.headings.push_back(std::move(t));
    g.columns.push_back(c.col);
  }
  const std::size_t n = g.headings.size();
  g.units.assign(n, {});
  g.types.assign(n, {});
  const auto in = [](const std::vector<std::uint32_t>& sorted, std::uint32_t col) {
    return std::binary_search(sorted.begin(), sorted.end(), col);
  };
  LeftOut left_out(range);
  for (std::size_t i = header.size(); i < cells.size();) {
    const std::span<const Cell> row = row_from(cells, i);
    i += row.size();
    const Cell* tag_cell = cell_at(row, *tag_column);
    const std::string tag = tag_cell ? cell_text(range.value(*tag_cell)) : std::string();
    const bool kept = tag == "UNIT" || tag == "TYPE" || tag == "DATA";
    if (tag.empty() || kept)
      for (const Cell& c : row)
        if (c.col != *tag_column && !in(dropped, c.col) && (tag.empty() || !in(g.columns, c.col))) left_out.cell(c);
    if (tag.empty()) continue;
    if (tag == "UNIT") {
      g.units = row_texts(range, row, g.columns);
    } else if (tag == "TYPE") {
      g.types = row_texts(range, row, g.columns);
    } else if (tag == "DATA") {
      g.rows.push_back(row_texts(range, row, g.columns));
      ++stats.rows_written;
    } else {
      stats.warnings.push_back(name + ": dropped row with HEADING=" + tag + " (not UNIT/TYPE/DATA)");
    }
  }
  left_out.warn(name, stats);
  if (format_numeric && n > 0 && !g.rows.empty()) rewrite_numeric_columns(g.types, g.rows);
  return g;
}

Expected<Ok, write::EmitError> write_group(std::string& out, const SheetGroup& g) {
  const std::size_t n = g.headings.size();
  const std::string_view group_line[] = {"GROUP", g.name};
  if (auto r = write::write_ags_line(out, group_line); !r) return r;
  std::vector<std::string_view> fields;
  fields.reserve(n + 1);
  fields.push_back("HEADING");
  fields.insert(fields.end(), g.headings.begin(), g.headings.end());
  if (auto r = write::write_ags_line(out, fields); !r) return r;
  if (auto r = write::write_ags_line(out, write::tagged_row("UNIT", g.units, n, "")); !r) return r;
  if (auto r = write::write_ags_line(out, write::tagged_row("TYPE", g.types, n, "X")); !r) return r;
  for (const std::vector<std::string>& row : g.rows) {
    fields.clear();
    fields.push_back("DATA");
    fields.insert(fields.end(), row.begin(), row.end());
    if (auto r = write::write_ags_line(out, fields); !r) return r;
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
      continue;
    }
    if (auto g = collect_sheet(names[i], *range, format_numeric_columns, out.stats)) groups.push_back(std::move(*g));
  }
  if (groups.empty()) return unexpected(CoreError::schema(std::string(kNoSheets)));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out.ags4.append("\r\n");
    if (auto r = write_group(out.ags4, groups[i]); !r)
      return unexpected(CoreError::schema("ags4 write: " + write::emit_error_message(r.error())));
  }
  out.stats.sheets_written = groups.size();
  return out;
}

}  // namespace qdl::sheets
