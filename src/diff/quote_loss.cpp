// The text a document's quoting lost (text after a field's closing quote,
// which the field's parse drops), row by row, and the check that holds a
// comparison to it: two documents are compared only where they lost the
// same text.
#include <algorithm>
#include <span>
#include <tuple>

#include "diff/diff.hpp"
#include "text/blocks.hpp"
#include "text/parser.hpp"
#include "text/raw_groups.hpp"

namespace qdl::diff {
namespace {

// Where a line of a group stands: its tag and the headings of its block
// (none on a GROUP row); no tag for a line the comparison does not read.
struct LinePlace {
  std::string_view tag;
  std::span<const std::string> headings;
};

// The header row of `block` (a GroupBlock, or a group written once) on `line`.
template <class Block>
std::optional<LinePlace> header_row_at(const Block& block, std::uint32_t line) {
  if (block.heading_line == line) return LinePlace{"HEADING", block.headings};
  if (block.unit_line == line) return LinePlace{"UNIT", block.headings};
  if (block.type_line == line) return LinePlace{"TYPE", block.headings};
  return std::nullopt;
}

// The place of `line` in `group`, whose GROUP row above it stands on `group_line`.
LinePlace place_of(const text::ParsedGroup& group, std::uint32_t group_line, std::uint32_t line) {
  if (line == group_line) return {"GROUP", {}};
  const auto row = std::lower_bound(group.rows.begin(), group.rows.end(), line,
                                    [](const text::DataRow& r, std::uint32_t at) { return r.line < at; });
  if (row != group.rows.end() && row->line == line)
    return {"DATA", text::row_block_headings(group, static_cast<std::uint32_t>(row - group.rows.begin()))};
  if (group.blocks.empty()) return header_row_at(group, line).value_or(LinePlace{});
  for (const text::GroupBlock& block : group.blocks)
    if (auto at = header_row_at(block, line)) return *at;
  return {};
}

// A lost field as two rows' fields are matched: by its column, by its place
// where it has no column name, and by its text.
std::tuple<const std::string&, std::uint32_t, const std::string&> key(const LostField& f) {
  return {f.column, f.column.empty() ? f.field : 0, f.text};
}

bool same_fields(const LostRow& x, const LostRow& y) {
  return std::equal(x.fields.begin(), x.fields.end(), y.fields.begin(), y.fields.end(),
                    [](const LostField& p, const LostField& q) { return key(p) == key(q); });
}

// Rows by group, tag, then their lost fields.
bool row_less(const LostRow& x, const LostRow& y) {
  if (std::tie(x.group, x.tag) != std::tie(y.group, y.tag)) return std::tie(x.group, x.tag) < std::tie(y.group, y.tag);
  return std::lexicographical_compare(x.fields.begin(), x.fields.end(), y.fields.begin(), y.fields.end(),
                                      [](const LostField& p, const LostField& q) { return key(p) < key(q); });
}

// The first field of `x` (by place) whose lost text `y` does not lose too.
std::uint32_t first_unmatched(const LostRow& x, const LostRow& y) {
  std::uint32_t first = UINT32_MAX;
  for (const LostField& f : x.fields) {
    const bool in_y = std::any_of(y.fields.begin(), y.fields.end(), [&](const LostField& g) { return key(f) == key(g); });
    if (!in_y) first = std::min(first, f.field);
  }
  return first == UINT32_MAX ? x.named_field : first;
}

LostRow* row_on(std::vector<LostRow>& rows, std::uint32_t line) {
  const auto at = std::lower_bound(rows.begin(), rows.end(), line,
                                   [](const LostRow& r, std::uint32_t l) { return r.line < l; });
  return at != rows.end() && at->line == line ? &*at : nullptr;
}

// The rows other than DATA rows, sorted by row_less.
std::vector<LostRow*> header_rows(std::vector<LostRow>& rows) {
  std::vector<LostRow*> out;
  for (LostRow& r : rows)
    if (r.tag != "DATA") out.push_back(&r);
  std::sort(out.begin(), out.end(), [](const LostRow* x, const LostRow* y) { return row_less(*x, *y); });
  return out;
}

// Settles each header row that a row of the other document matches one for one.
void settle_header_rows(std::vector<LostRow>& a, std::vector<LostRow>& b) {
  const std::vector<LostRow*> x = header_rows(a), y = header_rows(b);
  for (std::size_t i = 0, j = 0; i < x.size() && j < y.size();) {
    if (row_less(*x[i], *y[j])) {
      ++i;
    } else if (row_less(*y[j], *x[i])) {
      ++j;
    } else {
      x[i++]->settled = true;
      y[j++]->settled = true;
    }
  }
}

}  // namespace

std::vector<LostRow> lost_to_quoting(const text::ParsedFile& document) {
  std::vector<LostRow> out;
  const std::vector<text::GroupOccurrence>& occurrences = document.group_records;
  for (const text::RecordSpan& record : document.quote_loss_records) {
    // The GROUP row at or above the line names its group.
    const auto after = std::upper_bound(occurrences.begin(), occurrences.end(), record.line,
                                        [](std::uint32_t line, const text::GroupOccurrence& g) { return line < g.line; });
    if (after == occurrences.begin()) continue;
    const text::GroupOccurrence& occurrence = *std::prev(after);
    const text::ParsedGroup* group = document.group(occurrence.code);
    if (!group) continue;
    const LinePlace place = place_of(*group, occurrence.line, record.line);
    if (place.tag.empty()) continue;
    LostRow row{record.line, occurrence.code, place.tag, {}, UINT32_MAX, false};
    for (const text::TextAfterQuote& lost : text::text_after_closing_quotes(text::record_text(document, record))) {
      const bool named = lost.field >= 1 && lost.field <= place.headings.size();
      row.fields.push_back({named ? place.headings[lost.field - 1] : std::string(), lost.field, std::string(lost.text)});
      row.named_field = std::min(row.named_field, lost.field);
    }
    if (row.fields.empty()) continue;  // a quote left open: its cell holds the rest of the line
    std::sort(row.fields.begin(), row.fields.end(), [](const LostField& p, const LostField& q) { return key(p) < key(q); });
    out.push_back(std::move(row));
  }
  return out;
}

QuoteLossCheck::QuoteLossCheck(std::vector<LostRow> a, std::vector<LostRow> b) : a_(std::move(a)), b_(std::move(b)) {}

void QuoteLossCheck::pair(std::uint32_t line_a, std::uint32_t line_b) {
  LostRow* x = row_on(a_, line_a);
  LostRow* y = row_on(b_, line_b);
  if (!x || !y) return;  // a row that lost text beside one that lost none stays unsettled
  if (same_fields(*x, *y)) {
    x->settled = y->settled = true;
    return;
  }
  x->named_field = first_unmatched(*x, *y);
  y->named_field = first_unmatched(*y, *x);
}

std::optional<std::string> QuoteLossCheck::refusal() {
  settle_header_rows(a_, b_);
  for (const auto& [rows, name] : {std::pair{&a_, "a"}, std::pair{&b_, "b"}}) {
    for (const LostRow& row : *rows) {
      if (row.settled) continue;
      const text::LostText lost{.kind = text::LostText::Kind::AfterQuote,
                                .line = row.line,
                                .group = row.group,
                                .tag = row.tag,
                                .field = row.named_field};
      return std::string(name) + ": " + text::lost_text_refusal(lost, "compared");
    }
  }
  return std::nullopt;
}

}  // namespace qdl::diff
