// The cells the fixes edit (edited_cells.hpp), and the helpers over one
// record's cells that the guards share (planner.hpp).
#include "fix/key_guard/edited_cells.hpp"

#include <algorithm>

#include "text/parser.hpp"
#include "unicode/unicode.hpp"

namespace qdl::fix::detail {

namespace {

// The first of [from, to) whose line is `line` or more, for lines asked in
// ascending order: most are a step or two past the one found before.
template <class It, class LineOf>
It next_at(It from, It to, std::uint32_t line, LineOf line_of) {
  for (int step = 0; step < 4 && from != to; ++step, ++from)
    if (line_of(*from) >= line) return from;
  return std::lower_bound(from, to, line, [&](const auto& x, std::uint32_t l) { return line_of(x) < l; });
}

// The DATA rows the edits (by line) fall on, by group, with their records:
// the GROUP rows, a group's rows and the records are each walked once.
EditedRows edited_rows(const text::ParsedFile& parsed, std::span<const TextEdit* const> edits) {
  EditedRows edited;
  const auto& occurrences = parsed.group_records;
  auto below = occurrences.begin();  // the first GROUP row below the line
  const text::ParsedGroup* group = nullptr;
  std::vector<RowEdits>* group_rows = nullptr;
  auto row = std::vector<text::DataRow>::const_iterator();
  auto record = parsed.records.begin();
  for (auto from = edits.begin(); from != edits.end();) {
    const std::uint32_t line = (*from)->line;
    auto to = from;
    while (to != edits.end() && (*to)->line == line) ++to;
    const std::span<const TextEdit* const> on_line(from, to);
    from = to;
    if (below != occurrences.end() && below->line <= line) {
      below = std::upper_bound(below, occurrences.end(), line,
                               [](std::uint32_t l, const text::GroupOccurrence& o) { return l < o.line; });
      group = parsed.group(std::prev(below)->code);
      group_rows = nullptr;
      if (group) row = group->rows.begin();
    }
    if (!group) continue;
    row = next_at(row, group->rows.end(), line, [](const text::DataRow& r) { return r.line; });
    record = next_at(record, parsed.records.end(), line, [](const text::RecordSpan& r) { return r.line; });
    if (row == group->rows.end() || row->line != line || record == parsed.records.end() || record->line != line)
      continue;
    if (!group_rows) group_rows = &edited[group];
    group_rows->push_back(RowEdits{&*row, text::record_text(parsed, *record), on_line});
  }
  return edited;
}

// Each field's characters, both ends counted (as field_chars gives them).
using FieldChars = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The fields of `record` before field `upto` (counted after the row tag)
// that `edits` meet, ascending: the record is read once, however many
// fields and edits it has. `spans` and `fields` are scratch.
std::vector<std::size_t> fields_met(std::string_view record, std::span<const TextEdit* const> edits,
                                    std::size_t upto, std::vector<text::FieldSpan>& spans, FieldChars& fields) {
  text::scan_field_spans(record, spans);
  fields.clear();
  std::uint32_t chars = 0;
  std::size_t at = 0;
  for (std::size_t f = 1; f < spans.size() && f <= upto; ++f) {
    chars += std::uint32_t(unicode::count_chars(record.substr(at, spans[f].start - at)));
    const auto start = chars;
    chars += std::uint32_t(unicode::count_chars(record.substr(spans[f].start, spans[f].end - spans[f].start)));
    at = spans[f].end;
    fields.emplace_back(start, chars);
  }
  std::vector<std::size_t> out;
  for (const TextEdit* e : edits) {
    auto f = std::lower_bound(fields.begin(), fields.end(), e->start,
                              [](const auto& field, std::uint32_t start) { return field.second < start; });
    for (; f != fields.end() && f->first <= e->end; ++f) out.push_back(std::size_t(f - fields.begin()));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

EditedCells::EditedCells(const text::ParsedFile& parsed, std::span<const AppliedFix> fixes) {
  for (const AppliedFix& fix : fixes) {
    if (keeps_values(fix.kind)) continue;
    for (const TextEdit& e : fix.edits) value_edits_.push_back(&e);
  }
  // Fixes are planned row after row: most calls' edits come in line order.
  const auto by_line = [](const TextEdit* a, const TextEdit* b) { return a->line < b->line; };
  if (!std::is_sorted(value_edits_.begin(), value_edits_.end(), by_line))
    std::stable_sort(value_edits_.begin(), value_edits_.end(), by_line);
  rows_ = edited_rows(parsed, value_edits_);
}

void EditedCells::index_by_line(std::span<const AppliedFix> fixes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changing;  // (line, fix)
  for (std::uint32_t i = 0; i < fixes.size(); ++i) {
    const bool changes = !keeps_values(fixes[i].kind);
    for (const TextEdit& e : fixes[i].edits) {
      all_.push_back(LineEdit{e.line, i, &e});
      if (changes && (changing.empty() || changing.back() != std::pair(e.line, i))) changing.emplace_back(e.line, i);
    }
  }
  const auto by_line = [](const LineEdit& a, const LineEdit& b) { return a.line < b.line; };
  if (!std::is_sorted(all_.begin(), all_.end(), by_line)) std::stable_sort(all_.begin(), all_.end(), by_line);
  std::sort(changing.begin(), changing.end());
  changing.erase(std::unique(changing.begin(), changing.end()), changing.end());
  for (const auto& [line, fix] : changing) {
    changing_lines_.push_back(line);
    changing_fixes_.push_back(fix);
  }
}

std::span<const LineEdit> EditedCells::on(std::uint32_t line) const {
  const auto [from, to] = std::equal_range(all_.begin(), all_.end(), LineEdit{line, 0, nullptr},
                                           [](const LineEdit& a, const LineEdit& b) { return a.line < b.line; });
  return std::span(from, to);
}

std::span<const std::uint32_t> EditedCells::fixes_on(std::uint32_t line) const {
  const auto [from, to] = std::equal_range(changing_lines_.begin(), changing_lines_.end(), line);
  return std::span(changing_fixes_).subspan(std::size_t(from - changing_lines_.begin()), std::size_t(to - from));
}

WatchedRows watched_rows(std::span<const std::size_t> columns,
                         std::span<RowEdits> edited, std::vector<text::FieldSpan>& spans) {
  WatchedRows out{{}, std::vector<bool>(columns.size(), false)};
  const std::size_t upto = columns.empty() ? 0 : *std::max_element(columns.begin(), columns.end()) + 1;
  FieldChars fields;
  for (RowEdits& edited_row : edited) {
    const text::DataRow& row = *edited_row.row;
    if (edited_row.read < upto) {
      edited_row.met = fields_met(edited_row.record, edited_row.edits, upto, spans, fields);
      edited_row.read = upto;
    }
    bool meets_any = false;
    for (std::size_t j = 0; j < columns.size(); ++j)
      if (std::binary_search(edited_row.met.begin(), edited_row.met.end(), columns[j]))
        meets_any = out.changes_column[j] = true;
    if (meets_any) out.rows.push_back(&row);
  }
  return out;
}

// ---- The helpers over one record's cells (planner.hpp) -----------------------

std::vector<std::string> record_values(std::string_view record, std::span<const std::size_t> columns,
                                       std::vector<text::FieldSpan>& spans) {
  text::scan_field_spans(record, spans);
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (std::size_t c : columns)
    out.push_back(c + 1 < spans.size() ? text::unquote_field(record, spans[c + 1]) : std::string());
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> field_chars(std::string_view record,
                                                                 std::span<const std::size_t> columns,
                                                                 std::vector<text::FieldSpan>& spans) {
  text::scan_field_spans(record, spans);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // Characters are counted once along the record, however many columns: from
  // the last column's start when they come in order (else from the start).
  std::size_t counted_to = 0;
  std::uint32_t chars = 0;
  for (std::size_t c : columns) {
    if (c + 1 >= spans.size()) {
      out.emplace_back(UINT32_MAX, 0);
      continue;
    }
    const text::FieldSpan& f = spans[c + 1];
    if (f.start < counted_to) counted_to = 0, chars = 0;
    chars += std::uint32_t(unicode::count_chars(record.substr(counted_to, f.start - counted_to)));
    counted_to = f.start;
    out.emplace_back(chars, chars + std::uint32_t(unicode::count_chars(record.substr(f.start, f.end - f.start))));
  }
  return out;
}

std::string edited_record(std::string_view record, std::vector<const TextEdit*> edits) {
  // Right to left; of equal starts (insertions), in the order given, as the applier writes them.
  std::stable_sort(edits.begin(), edits.end(), [](const TextEdit* a, const TextEdit* b) { return a->start > b->start; });
  const CharOffsets offsets(record);
  std::string out(record);
  for (const TextEdit* e : edits) {
    if (e->start > e->end || e->end > offsets.count()) continue;
    std::string written;
    append_new_text(*e, written);
    out.replace(offsets.at(e->start), offsets.at(e->end) - offsets.at(e->start), written);
  }
  return out;
}

bool meets(const TextEdit& e, std::span<const std::pair<std::uint32_t, std::uint32_t>> fields) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return e.start <= f.second && e.end >= f.first; });
}

bool keeps_values(FixKind kind) { return kind == FixKind::PadShortRow || kind == FixKind::QuoteUnquotedRow; }

namespace {

// A record's field `c` (counted after the row tag) as written, and whether
// its quotes are doubled: two fields alike so hold the same value.
std::pair<std::string_view, bool> written_field(std::string_view record, std::span<const text::FieldSpan> spans,
                                                std::size_t c) {
  if (c + 1 >= spans.size()) return {};
  return {record.substr(spans[c + 1].start, spans[c + 1].end - spans[c + 1].start), spans[c + 1].escaped};
}

std::string field_value(std::string_view record, std::span<const text::FieldSpan> spans, std::size_t c) {
  return c + 1 < spans.size() ? text::unquote_field(record, spans[c + 1]) : std::string();
}

}  // namespace

std::vector<SkippedCodeFix> listed_cells(const text::ParsedGroup& g, std::span<const std::size_t> key,
                                         std::string_view before, std::uint32_t line, const AppliedFix& fix,
                                         std::span<const std::size_t> columns, std::vector<text::FieldSpan>& spans) {
  std::vector<SkippedCodeFix> out;
  if (fix.kind == FixKind::RecodeAbbreviation) return out;  // before walking its edits: it has one a cell
  std::vector<const TextEdit*> edits;
  for (const TextEdit& e : fix.edits)
    if (e.line == line) edits.push_back(&e);
  if (edits.empty()) return out;
  std::vector<std::size_t> every;
  if (columns.empty())
    for (std::size_t c = 0; c < g.headings.size(); ++c) every.push_back(c);
  const std::span<const std::size_t> cells = columns.empty() ? std::span<const std::size_t>(every) : columns;
  // Each record read once: the cells written alike are passed over unread.
  const std::string after = edited_record(before, edits);
  std::vector<text::FieldSpan> after_spans;
  text::scan_field_spans(after, after_spans);
  text::scan_field_spans(before, spans);
  std::vector<std::string> key_values;
  for (const std::size_t c : cells) {
    if (c >= g.headings.size() || written_field(before, spans, c) == written_field(after, after_spans, c)) continue;
    std::string was = field_value(before, spans, c), now = field_value(after, after_spans, c);
    if (was == now || c + 1 >= spans.size()) continue;  // (no edit meets a field missing before)
    // The characters of the field, both ends counted (as field_chars gives them).
    const text::FieldSpan& f = spans[c + 1];
    const auto start = std::uint32_t(unicode::count_chars(before.substr(0, f.start)));
    const std::pair<std::uint32_t, std::uint32_t> chars{
        start, start + std::uint32_t(unicode::count_chars(before.substr(f.start, f.end - f.start)))};
    if (std::none_of(edits.begin(), edits.end(), [&](const TextEdit* e) { return meets(*e, std::span(&chars, 1)); }))
      continue;
    if (key_values.empty())
      for (const std::size_t k : key) key_values.push_back(field_value(before, spans, k));
    out.push_back(SkippedCodeFix{g.headings[c], {std::move(was)}, std::move(now), g.code, key_values});
  }
  return out;
}

}  // namespace qdl::fix::detail
