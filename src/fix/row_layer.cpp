// The fix planner: its frame (the sections run in the order of the kind
// table, model.cpp), and the structure fixes (line endings, byte-order mark,
// line breaks inside fields, duplicate headings, the record-link defaults of
// TRAN, short DATA rows, unquoted DATA rows). The value fixes are in
// value.cpp, the abbreviation whitespace in abbreviation.cpp. Reads the parse
// and the findings under the rule labels it answers; never the warning or FYI
// labels.
#include <algorithm>

#include "fix/planner.hpp"
#include "text/blocks.hpp"
#include "text/parser.hpp"
#include "unicode/unicode.hpp"
#include "validate/validate.hpp"

namespace qdl::fix {
namespace detail {

CharOffsets::CharOffsets(std::string_view text) : ascii_(unicode::is_ascii(text)) {
  if (ascii_) {
    count_ = std::uint32_t(text.size());
    return;
  }
  starts_.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    starts_.push_back(pos);
    pos += next_char(text, pos).len;
  }
  count_ = std::uint32_t(starts_.size());
  starts_.push_back(text.size());
}

std::optional<std::string_view> char_slice(std::string_view text, std::uint32_t start, std::uint32_t end) {
  const CharOffsets offsets(text);
  if (start > end || end > offsets.count()) return std::nullopt;
  return text.substr(offsets.at(start), offsets.at(end) - offsets.at(start));
}

bool line_break_would_end(std::string_view record) {
  std::string probe;
  probe.reserve(record.size() + 2);
  probe.append(record).append("\r\n");
  text::RecordCursor cursor(probe);
  const auto first = text::next_record(cursor);
  return first && first->end == record.size() && first->line_end == text::LineEnd::CrLf;
}

std::string double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out;
}

std::optional<std::string> field_text(bool quoted, std::string_view value) {
  if (quoted) return double_quotes(value);
  if (value.find_first_of("\",\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(value);
}

bool PlanContext::quoted(std::uint32_t line, const Field& field) const {
  const std::string_view record = *record_at(line);
  // The content of a quoted field starts right after its opening quote; an
  // unquoted field's after a comma, or at the record's start.
  const std::size_t at = std::size_t(field.raw.data() - record.data());
  return at > 0 && record[at - 1] == '"';
}

std::span<const validate::Finding> PlanContext::under(std::string_view label) const {
  auto it = findings.find(label);
  if (it == findings.end()) return {};
  return it->second;
}

std::optional<std::string_view> PlanContext::record_at(std::uint32_t line) const {
  return fix::detail::record_at(parsed, line);
}

std::optional<std::string_view> record_at(const text::ParsedFile& parsed, std::uint32_t line) {
  const auto& records = parsed.records;
  auto it = std::lower_bound(records.begin(), records.end(), line,
                             [](const text::RecordSpan& r, std::uint32_t l) { return r.line < l; });
  if (it == records.end() || it->line != line) return std::nullopt;
  return text::record_text(parsed, *it);
}

std::optional<PlanContext::Field> PlanContext::field_at(std::uint32_t line, std::size_t n) const {
  const auto record = record_at(line);
  if (!record) return std::nullopt;
  auto known = fields_read.find(line);
  if (known == fields_read.end()) {
    RecordFields fields;
    std::vector<text::FieldSpan> spans;
    text::scan_field_spans(*record, spans);
    const bool ascii = unicode::is_ascii(*record);
    std::uint32_t counted_to = 0, chars = 0;  // characters before byte `counted_to`
    const auto chars_before = [&](std::uint32_t byte) {
      if (ascii) return byte;
      chars += std::uint32_t(unicode::count_chars(record->substr(counted_to, byte - counted_to)));
      counted_to = byte;
      return chars;
    };
    for (std::size_t i = 1; i < spans.size(); ++i) {
      fields.bytes.emplace_back(spans[i].start, spans[i].end);
      const std::uint32_t start = chars_before(spans[i].start);
      fields.chars.emplace_back(start, chars_before(spans[i].end));
    }
    known = fields_read.emplace(line, std::move(fields)).first;
  }
  const RecordFields& fields = known->second;
  if (n >= fields.bytes.size()) return std::nullopt;
  const auto [start, end] = fields.bytes[n];
  return Field{fields.chars[n], record->substr(start, end - start)};
}

TextEdit replace(std::uint32_t line, std::pair<std::uint32_t, std::uint32_t> span, std::string old_text,
                 std::string new_text) {
  return TextEdit{std::move(new_text), std::move(old_text), line, span.first, span.second};
}

std::optional<text::ParsedFile> judged_blocks(const text::ParsedFile& parsed) {
  if (!text::block_clash(parsed)) return std::nullopt;
  return validate::first_blocks_only(parsed);
}

}  // namespace detail

namespace {

using detail::PlanContext;

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule1 = "AGS Format Rule 1";
constexpr std::string_view kRule2a = "AGS Format Rule 2a";
constexpr std::string_view kRule4 = "AGS Format Rule 4";
constexpr std::string_view kRule5 = "AGS Format Rule 5";
constexpr std::string_view kRule6 = "AGS Format Rule 6";
constexpr std::string_view kRule7 = "AGS Format Rule 7";
constexpr std::string_view kRule11a = "AGS Format Rule 11a";
constexpr std::string_view kRule11b = "AGS Format Rule 11b";
constexpr std::string_view kNotQuoted = "Row has field(s) not enclosed in double quotes.";

constexpr std::string_view kNormaliseLabel = "Normalise all line endings to CRLF (Rule 2a)";
constexpr std::string_view kStripBomLabel = "Strip the UTF-8 byte-order mark (Rule 1)";
constexpr std::string_view kDlimLabel = "Insert the default record-link delimiter \"|\" into TRAN_DLIM (Rule 11a)";
constexpr std::string_view kRconLabel =
    "Insert the default record-link concatenator \"+\" into TRAN_RCON (Rule 11b)";

AppliedFix make_fix(FixKind kind, std::string label, std::optional<std::uint32_t> line, bool risky,
                    std::vector<TextEdit> edits = {}) {
  return AppliedFix{std::move(label), std::string(fix_kind_rule(kind)), std::move(edits), line, risky, kind};
}

// The DATA row of `g` on `line`.
const text::DataRow* row_on_line(const text::ParsedGroup& g, std::uint32_t line) {
  auto it = std::lower_bound(g.rows.begin(), g.rows.end(), line,
                             [](const text::DataRow& r, std::uint32_t l) { return r.line < l; });
  return it != g.rows.end() && it->line == line ? &*it : nullptr;
}

// Every field that opens with a double quote closes it ("" inside is text)
// right before a comma or the end; other fields hold no comma by definition.
bool is_well_quoted(std::string_view line) {
  std::size_t pos = 0;
  const std::size_t n = line.size();
  for (;;) {
    if (pos == n) return true;
    if (line[pos] != '"') {
      const std::size_t comma = line.find(',', pos);
      if (comma == std::string_view::npos) return true;
      pos = comma + 1;
      continue;
    }
    ++pos;
    for (;;) {
      const std::size_t q = line.find('"', pos);
      if (q == std::string_view::npos) return false;
      if (q + 1 < n && line[q + 1] == '"') {
        pos = q + 2;
        continue;
      }
      pos = q + 1;
      break;
    }
    if (pos == n) return true;
    if (line[pos] != ',') return false;
    ++pos;
  }
}

}  // namespace

// ---- Line endings (normalize_crlf) ----
//
// One fix for every line ending at once, when some record can
// end with CR LF and does not (a last record inside an open quote cannot:
// the line break would join the quoted field).
void detail::plan_line_endings(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  if (cx.under(kRule2a).empty()) return;
  const auto& records = cx.parsed.records;
  const auto fixable = std::find_if(records.begin(), records.end(), [&](const text::RecordSpan& r) {
    return !r.ended_crlf && (&r != &records.back() || detail::line_break_would_end(text::record_text(cx.parsed, r)));
  });
  if (fixable == records.end()) return;
  plan.push_back(make_fix(FixKind::NormalizeCrlf, std::string(kNormaliseLabel), std::nullopt, false));
}

// ---- The byte-order mark (strip_bom) ----
void detail::plan_bom(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  if (!cx.parsed.had_bom || cx.under(kRule1).empty()) return;
  plan.push_back(make_fix(FixKind::StripBom, std::string(kStripBomLabel), std::nullopt, false));
}

// ---- Line breaks inside fields (strip_embedded_cr) ----
//
// Every line break inside the fields of a record a finding points
// at (all of a record's line breaks are: one outside quotes would end it)
// becomes one space, a CR LF pair as one break, so that words on two lines
// stay apart and the record keeps its fields.
void detail::plan_embedded_breaks(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  for (const validate::Finding& f : cx.under(kRule6)) {
    if (!f.line) continue;
    const auto record = cx.record_at(*f.line);
    if (!record) continue;
    std::vector<TextEdit> edits;
    std::uint32_t chars = 0;  // characters before `pos`
    for (std::size_t pos = 0; pos < record->size();) {
      const char c = (*record)[pos];
      if (c != '\r' && c != '\n') {
        chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        ++pos;
        continue;
      }
      const std::uint32_t len = c == '\r' && pos + 1 < record->size() && (*record)[pos + 1] == '\n' ? 2 : 1;
      edits.push_back(detail::replace(*f.line, {chars, chars + len}, std::string(record->substr(pos, len)), " "));
      chars += len;
      pos += len;
    }
    if (edits.empty()) continue;
    plan.push_back(make_fix(FixKind::StripEmbeddedCr,
                            "Replace line breaks inside fields with spaces on line " +
                                std::to_string(cx.caller_line(*f.line)) + " (Rule 6)",
                            f.line, false, std::move(edits)));
  }
}

// ---- Duplicate headings (rename_duplicate_heading) ----
//
// The second occurrence of a duplicated heading gets the first
// free name NAME_n.
void detail::plan_duplicate_headings(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  std::optional<std::unordered_map<std::uint32_t, std::vector<const text::ParsedGroup*>>> heading_at;
  for (const validate::Finding& f : cx.under(kRule7)) {
    if (f.location.target != validate::LocationTarget::Heading || !f.line || !f.location.heading) continue;
    const std::string& name = *f.location.heading;
    if (!heading_at) heading_at = groups_by_heading_line(cx.parsed, false);
    const auto at = heading_at->find(*f.line);
    if (at == heading_at->end()) continue;
    const text::ParsedGroup* group = at->second.front();
    const auto& headings = group->headings;
    auto first = std::find(headings.begin(), headings.end(), name);
    auto second = first == headings.end() ? first : std::find(first + 1, headings.end(), name);
    if (second == headings.end()) continue;
    std::string renamed;
    for (std::uint64_t n = 1;; ++n) {
      renamed = name + "_" + std::to_string(n);
      if (std::find(headings.begin(), headings.end(), renamed) == headings.end()) break;
    }
    const auto field = cx.field_at(*f.line, std::size_t(second - headings.begin()));
    if (!field) continue;
    // The field as written with the suffix reads as the new name, however it is quoted.
    std::string label = "Rename duplicate heading " + name + "→" + renamed +
                        " (may surface a Rule 9 unknown-heading finding)";
    plan.push_back(make_fix(FixKind::RenameDuplicateHeading, std::move(label), f.line, true,
                            {detail::replace(*f.line, field->span, std::string(field->raw),
                                             std::string(field->raw) + renamed.substr(name.size()))}));
  }
}

// ---- TRAN's record-link characters (insert_tran_dlim, insert_tran_rcon) ----

namespace {

// The default character into an empty cell of TRAN's first row.
void insert_tran_default(const PlanContext& cx, std::string_view heading, std::string_view character, FixKind kind,
                         std::string_view label, std::vector<AppliedFix>& plan) {
  const text::ParsedGroup* tran = cx.parsed.group("TRAN");
  if (!tran || tran->rows.empty()) return;
  auto h = std::find(tran->headings.begin(), tran->headings.end(), heading);
  if (h == tran->headings.end()) return;
  const std::size_t index = std::size_t(h - tran->headings.begin());
  const text::DataRow& row = tran->rows.front();
  const auto cell = text::group_cell(*tran, row, index);
  if (!cell || !cell->empty()) return;
  const auto field = cx.field_at(row.line, index);
  if (!field) return;
  const std::uint32_t at = field->span.first;
  plan.push_back(make_fix(kind, std::string(label), row.line, false,
                          {detail::replace(row.line, {at, at}, {}, std::string(character))}));
}

}  // namespace

void detail::plan_tran_defaults(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  if (!cx.under(kRule11a).empty()) insert_tran_default(cx, "TRAN_DLIM", "|", FixKind::InsertTranDlim, kDlimLabel, plan);
  if (!cx.under(kRule11b).empty()) insert_tran_default(cx, "TRAN_RCON", "+", FixKind::InsertTranRcon, kRconLabel, plan);
}

// ---- Short rows (pad_short_row) ----
//
// Empty quoted fields up to the heading count.
void detail::plan_short_rows(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  for (const validate::Finding& f : cx.under(kRule4)) {
    if (!f.line) continue;
    const text::ParsedGroup* g = cx.parsed.group(f.group);
    const text::DataRow* row = g ? row_on_line(*g, *f.line) : nullptr;
    if (!row || row->cell_count >= g->headings.size()) continue;
    const std::size_t missing = g->headings.size() - row->cell_count;
    const auto record = cx.record_at(*f.line);
    if (!record || !is_well_quoted(*record)) continue;
    // A final comma opens no field of its own: the padding fills it first.
    std::string padding;
    const bool ends_with_comma = record->ends_with(',');
    for (std::size_t k = 0; k < missing; ++k) padding += k == 0 && ends_with_comma ? "\"\"" : ",\"\"";
    const std::uint32_t end = detail::CharOffsets(*record).count();
    std::string label = "Pad DATA row on line " + std::to_string(cx.caller_line(*f.line)) + " with " + std::to_string(missing) +
                        " empty field" + std::string(detail::plural(missing)) + " to match the " +
                        std::to_string(g->headings.size()) + "-column HEADING (Rule 4)";
    plan.push_back(make_fix(FixKind::PadShortRow, std::move(label), f.line, false,
                            {detail::replace(*f.line, {end, end}, {}, std::move(padding))}));
  }
}

// ---- Unquoted rows (quote_unquoted_row) ----

namespace {

// The edits that put every unquoted field of a well-quoted record in double
// quotes (its quotes doubled) and drop a final comma: insertions around each
// field rather than one rewrite of the record, so that edits of other fixes
// inside the fields (a number reformatted, a character replaced) still apply.
std::vector<TextEdit> quoting_edits(std::uint32_t line, std::string_view record) {
  std::vector<TextEdit> edits;
  std::uint32_t chars = 0;  // characters before `pos`
  auto advance = [&](std::size_t from, std::size_t to) {
    for (std::size_t b = from; b < to; ++b)
      if ((static_cast<unsigned char>(record[b]) & 0xC0) != 0x80) ++chars;
  };
  std::size_t pos = 0;
  for (;;) {
    if (pos < record.size() && record[pos] == '"') {  // quoted: to its closing quote
      std::size_t q = pos + 1;
      while ((q = record.find('"', q)) != std::string_view::npos && q + 1 < record.size() && record[q + 1] == '"') q += 2;
      const std::size_t end = q == std::string_view::npos ? record.size() : q + 1;
      advance(pos, end);
      pos = end;
    } else {
      const std::size_t comma = std::min(record.find(',', pos), record.size());
      edits.push_back(detail::replace(line, {chars, chars}, {}, "\""));
      for (std::size_t b = pos; b < comma; ++b) {
        if (record[b] == '"') edits.push_back(detail::replace(line, {chars, chars + 1}, "\"", "\"\""));
        advance(b, b + 1);
      }
      edits.push_back(detail::replace(line, {chars, chars}, {}, "\""));
      pos = comma;
    }
    if (pos >= record.size()) break;
    if (pos + 1 == record.size()) {  // a final comma opens no field: it goes
      // Before the quotes inserted at the same place (the closing one, and the
      // opening one too when the last field is empty): the applier takes
      // edits of equal start in plan order, and an insertion applied first
      // would block the deletion that reaches past it.
      auto at = edits.end();
      while (at != edits.begin() && (at - 1)->start == chars) --at;
      edits.insert(at, detail::replace(line, {chars, chars + 1}, ",", {}));
      break;
    }
    advance(pos, pos + 1);
    ++pos;
  }
  return edits;
}

}  // namespace

// Every field of a DATA row in double quotes, when the row reads
// back with the same values. Not a row whose first field is more than its
// tag (a character before it): the parser reads it as a DATA row, but quoted
// whole that field would be a text holding the tag, and the group would
// lose the row.
void detail::plan_unquoted_rows(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  for (const validate::Finding& f : cx.under(kRule5)) {
    if (!f.line || f.desc != kNotQuoted) continue;
    const auto place = detail::data_row_at(cx.parsed, *f.line);
    if (!place) continue;
    const text::ParsedGroup* group = place->group;
    const text::DataRow* row = &group->rows[place->row];
    if (row->cell_count > group->headings.size()) continue;
    const auto record = cx.record_at(*f.line);
    if (!record || !is_well_quoted(*record)) continue;
    if (record->ends_with(',') && row->cell_count < group->headings.size()) continue;
    const std::vector<std::string> values = text::split_line_fields(*record);
    if (values.empty() || values.front() != "DATA") continue;
    std::string quoted;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) quoted += ',';
      quoted += '"' + detail::double_quotes(values[i]) + '"';
    }
    if (quoted == *record || text::split_line_fields(quoted) != values) continue;
    std::string label = "Enclose the " + std::to_string(values.size()) + " field" +
                        std::string(detail::plural(values.size())) + " of the DATA row on line " +
                        std::to_string(cx.caller_line(*f.line)) + " in double quotes (Rule 5)";
    plan.push_back(make_fix(FixKind::QuoteUnquotedRow, std::move(label), f.line, false,
                            quoting_edits(*f.line, *record)));
  }
}

std::vector<AppliedFix> fix_row_layer(const text::ParsedFile& parsed, const validate::FindingsByRule& findings,
                                      const dict::DictionaryView& view, const CallerLines* caller,
                                      RiskyTypography typography) {
  std::vector<AppliedFix> plan;
  if (findings.empty()) return plan;
  const std::optional<text::ParsedFile> judged = detail::judged_blocks(parsed);
  const PlanContext cx{judged ? *judged : parsed, findings, view, caller, typography};
  detail::plan_sections(cx, plan);
  // Kept through the pass's apply, which peaks: not with room for as many again.
  plan.shrink_to_fit();
  return plan;
}

}  // namespace qdl::fix
