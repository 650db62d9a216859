// The parse of a fixed text mended from the parse of the text it was fixed
// from. The record scanner cuts records and fields at double quotes, commas
// and line breaks alone: a rewrite that keeps a record's sequence of those
// bytes keeps every record and field where a parse would find it, only
// moved. The rows the changes touch are read again; everything else moves by
// the bytes the changes before it added or removed.
#include <algorithm>

#include "fix/planner.hpp"
#include "text/parser.hpp"

namespace qdl::fix::detail {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool structural(char c) { return c == '"' || c == ',' || c == '\r' || c == '\n'; }

// Whether `a` and `b` hold the same double quotes, commas and line breaks in
// the same order.
bool same_structure(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && !structural(a[i])) ++i;
    while (j < b.size() && !structural(b[j])) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i] != b[j]) return false;
    ++i;
    ++j;
  }
}

// The bytes a change added (or, below 0, removed).
std::int64_t delta(const RecordChange& c) {
  return std::int64_t(c.new_end - c.new_start) - std::int64_t(c.old_end - c.old_start);
}

// A field's content as written (inside its quotes, if quoted).
std::string_view field(std::string_view record, const text::FieldSpan& f) {
  return record.substr(f.start, f.end - f.start);
}

// A changed DATA row: its change and its fields as they now read.
struct ChangedRow {
  std::size_t change;  // index into the changes
  std::vector<text::FieldSpan> fields;
};

// The changed rows, each checked, with the cells whose text changed; none
// when some change does not qualify.
std::optional<std::vector<ChangedRow>> changed_rows(const text::ParsedFile& parsed, std::string_view old_text,
                                                   std::string_view new_text, std::span<const RecordChange> changes,
                                                   std::vector<validate::EditedRow>& edits) {
  std::vector<ChangedRow> rows;
  rows.reserve(changes.size());  // a change a row at most: no room for as many again
  edits.reserve(edits.size() + changes.size());
  std::vector<text::FieldSpan> old_fields;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const RecordChange& c = changes[i];
    const std::string_view before = old_text.substr(c.old_start, c.old_end - c.old_start);
    const std::string_view after = new_text.substr(c.new_start, c.new_end - c.new_start);
    if (before == after) continue;
    if (!same_structure(before, after)) return std::nullopt;
    ChangedRow row{i, {}};
    text::scan_field_spans(before, old_fields);
    text::scan_field_spans(after, row.fields);
    const std::optional<RowPlace> place = data_row_at(parsed, c.line);
    if (old_fields.empty() || old_fields.size() != row.fields.size() || !place ||
        place->group->rows[place->row].cell_count != old_fields.size() - 1)
      return std::nullopt;
    // The row tag, and every cell read from an unescaped copy, as they were.
    if (text::row_tag(before) != text::row_tag(after) || field(before, old_fields[0]) != field(after, row.fields[0]))
      return std::nullopt;
    validate::EditedRow edit{place->group->code, place->row, {}};
    for (std::size_t k = 1; k < old_fields.size(); ++k) {
      if (old_fields[k].escaped != row.fields[k].escaped) return std::nullopt;
      const bool same = field(before, old_fields[k]) == field(after, row.fields[k]);
      if (old_fields[k].escaped && !same) return std::nullopt;
      if (!same) edit.cells.push_back(std::uint32_t(k - 1));
    }
    edits.push_back(std::move(edit));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Whether mend_parse can mend `parsed` into the parse of `new_text`: the
// parse no longer holds its text, read `old_text` as its input and found its
// records itself; and a parse of `new_text` would keep it whole.
bool mendable(const text::ParsedFile& parsed, std::string_view old_text, std::string_view new_text,
              std::string_view copies) {
  if (parsed.text || !parsed.text_is_source || parsed.input_len != old_text.size() || !parsed.record_offsets.empty())
    return false;
  // A parse sets a leading mark aside, and reads a text past the offsets'
  // range otherwise.
  return !new_text.starts_with(kBom) && new_text.size() + copies.size() <= text::kMaxTextBytes;
}

std::uint64_t moved(std::uint64_t offset, std::int64_t d) { return std::uint64_t(std::int64_t(offset) + d); }

// The bytes the changes (in text order) added or removed before each: an
// offset moves by the sum of those before it, found by a binary search.
class Shifts {
 public:
  explicit Shifts(std::span<const RecordChange> changes) : changes_(changes), before_(changes.size() + 1, 0) {
    for (std::size_t i = 0; i < changes.size(); ++i) before_[i + 1] = before_[i] + delta(changes[i]);
  }
  // An offset into the old text moved by the bytes the changes before it added or removed.
  std::uint64_t moved_offset(std::uint64_t offset) const {
    const auto first = std::partition_point(changes_.begin(), changes_.end(),
                                            [&](const RecordChange& c) { return c.old_start < offset; });
    return moved(offset, before_[std::size_t(first - changes_.begin())]);
  }
  // The first change on `line` or after, and the bytes those before it added or removed.
  std::pair<std::size_t, std::int64_t> from_line(std::uint32_t line) const {
    const auto first = std::partition_point(changes_.begin(), changes_.end(),
                                            [&](const RecordChange& c) { return c.line < line; });
    const auto j = std::size_t(first - changes_.begin());
    return {j, before_[j]};
  }

 private:
  std::span<const RecordChange> changes_;
  std::vector<std::int64_t> before_;
};

// Every record where the fixed text holds it: a changed one where its change
// wrote it, the others moved.
void move_records(std::vector<text::RecordSpan>& records, std::span<const RecordChange> changes) {
  std::size_t j = 0;
  std::int64_t d = 0;
  for (text::RecordSpan& r : records) {
    for (; j < changes.size() && changes[j].old_start < r.start; ++j) d += delta(changes[j]);
    if (j < changes.size() && changes[j].old_start == r.start) {
      r.start = std::uint32_t(changes[j].new_start);
      r.end = std::uint32_t(changes[j].new_end);
    } else {
      r.start = std::uint32_t(moved(r.start, d));
      r.end = std::uint32_t(moved(r.end, d));
    }
  }
}

// Every cell of group `g` where the fixed text holds it: the cells of a
// changed row (`by_change`, per change) as they now read, the others moved.
// Cells read from the unescaped copies move with them: the copies come
// after the text, from `copies_at` in the old one, and the fixed text is
// `total` bytes longer.
void move_cells(text::ParsedGroup& g, std::span<const RecordChange> changes, const Shifts& shifts,
                std::span<const ChangedRow* const> by_change, std::uint32_t copies_at, std::int64_t total) {
  if (g.rows.empty()) return;
  // From the group's first row: the changes before it are no concern of its cells.
  auto [j, d] = shifts.from_line(g.rows.front().line);
  // The cells of unchanged rows move in runs: rows that follow each other
  // and move alike.
  std::size_t run_from = 0, run_to = 0;
  std::int64_t run_by = 0;
  text::CellTable& cells = g.cells;
  const auto move_run = [&] {
    if (run_to > run_from) cells.shift(run_from, run_to, run_by, copies_at, total);
    run_from = run_to = 0;
  };
  for (const text::DataRow& row : g.rows) {
    for (; j < changes.size() && changes[j].line < row.line; ++j) d += delta(changes[j]);
    const ChangedRow* changed = j < changes.size() && changes[j].line == row.line ? by_change[j] : nullptr;
    if (!changed) {
      if (run_to != row.first_cell || run_by != d) {
        move_run();
        run_from = row.first_cell;
        run_by = d;
      }
      run_to = row.first_cell + row.cell_count;
      continue;
    }
    move_run();
    const std::size_t at = changes[j].new_start;
    for (std::size_t k = 1; k < changed->fields.size(); ++k) {
      const std::size_t cell = row.first_cell + k - 1;
      const text::FieldSpan& f = changed->fields[k];
      if (f.escaped)
        g.cells.shift(cell, cell + 1, d, copies_at, total);
      else
        g.cells.set(cell, text::Span{std::uint32_t(at + f.start), std::uint32_t(at + f.end)});
    }
  }
  move_run();
}

}  // namespace

bool mend_parse(text::ParsedFile& parsed, std::string_view old_text, std::string_view copies,
                std::span<const RecordChange> changes, const std::shared_ptr<std::string>& fixed,
                std::vector<validate::EditedRow>& edits) {
  const std::string_view new_text = *fixed;
  if (!mendable(parsed, old_text, new_text, copies)) return false;
  std::vector<validate::EditedRow> edited;
  const auto rows = changed_rows(parsed, old_text, new_text, changes, edited);
  if (!rows) return false;
  std::vector<const ChangedRow*> by_change(changes.size(), nullptr);
  for (const ChangedRow& row : *rows) by_change[row.change] = &row;

  move_records(parsed.records, changes);
  const Shifts shifts(changes);
  for (text::GroupOccurrence& g : parsed.group_records) g.offset = shifts.moved_offset(g.offset);
  const std::int64_t total = std::int64_t(new_text.size()) - std::int64_t(old_text.size());
  for (auto& [code, g] : parsed.groups) {
    g.group_offset = shifts.moved_offset(g.group_offset);
    move_cells(g, changes, shifts, by_change, std::uint32_t(old_text.size()), total);
  }

  // The parse takes the fixed text, with the unescaped copies after it.
  fixed->append(copies);
  parsed.input_len = new_text.size();
  parsed.text = fixed;
  for (auto& [code, g] : parsed.groups) g.text = fixed;
  edits = std::move(edited);
  return true;
}

}  // namespace qdl::fix::detail
