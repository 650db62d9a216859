// Structure: how the document is built from rows. Reports rules 2, 2a, 2b and 4.
// A group written as several blocks is reported here and judged by its first
// block only.
// Reads the record list (lines, line-ending flags), the group order and each
// group's header rows, lines and DATA rows; no dictionary, no options.
#include <algorithm>

#include "unicode/unicode.hpp"
#include "validate/rules/families.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule2 = "AGS Format Rule 2";
constexpr std::string_view kRule2a = "AGS Format Rule 2a";
constexpr std::string_view kRule2b = "AGS Format Rule 2b";
constexpr std::string_view kRule4 = "AGS Format Rule 4";

constexpr std::string_view kRowBeforeGroup =
    " row before any GROUP — every header and data row must belong to a GROUP.";  // after the row tag
constexpr std::string_view kNotCrlf = "Line is not terminated by a carriage return + line feed (CR LF).";
constexpr std::string_view kNoData = "Group has no DATA rows (a group must contain one or more).";
constexpr std::string_view kRepeatedGroup[] = {
    "Group appears again (its first GROUP row is on line ",
    ") — a group must be written once, as one block; the rows of this block are not checked."};
constexpr std::string_view kUnitMissing = "UNIT row missing from group.";
constexpr std::string_view kUnitMisplaced = "UNIT row is misplaced — it must be immediately below the HEADING row.";
constexpr std::string_view kTypeMissing = "TYPE row missing from group.";
constexpr std::string_view kTypeMisplaced = "TYPE row is misplaced — it must be immediately below the UNIT row.";
constexpr std::string_view kGroupTooMany =
    "GROUP row has more than one data field (only the group name is allowed).";
constexpr std::string_view kGroupMalformed = "GROUP row is malformed (missing the group name).";
constexpr std::string_view kHeadingMissing = "HEADING row missing from group.";
constexpr std::string_view kUnitCount = "UNIT row field count does not match the HEADING row.";
constexpr std::string_view kTypeCount = "TYPE row field count does not match the HEADING row.";
constexpr std::string_view kDataCount = "DATA row field count does not match the HEADING row.";

void add(FindingsByRule& out, std::string_view label, std::optional<std::uint32_t> line, std::string group,
         std::string_view desc) {
  add_finding(out, label, line, std::move(group), std::string(desc));
}

// Rule 2: header or data rows in front of the first GROUP row.
void report_rows_before_first_group(const text::ParsedFile& doc, FindingsByRule& out) {
  for (const text::RecordSpan& rec : doc.records) {
    std::string_view text = text::record_text(doc, rec);
    if (unicode::trim(text).empty()) continue;
    std::vector<std::string> fields = text::split_line_fields(text);
    if (fields.empty()) continue;
    const std::string& tag = fields.front();
    if (tag == "GROUP") return;
    if (tag == "HEADING" || tag == "UNIT" || tag == "TYPE" || tag == "DATA")
      add_finding(out, kRule2, rec.line, {}, tag + std::string(kRowBeforeGroup));
  }
}

// Rule 4: the GROUP row's field count (the tag included).
void report_group_row(const text::ParsedFile& doc, const text::ParsedGroup& g, FindingsByRule& out) {
  auto it = std::lower_bound(doc.records.begin(), doc.records.end(), g.group_line,
                             [](const text::RecordSpan& r, std::uint32_t line) { return r.line < line; });
  if (it == doc.records.end() || it->line != g.group_line) return;
  std::size_t fields = text::split_line_fields(text::record_text(doc, *it)).size();
  if (fields > 2) add(out, kRule4, g.group_line, g.code, kGroupTooMany);
  if (fields < 2) add(out, kRule4, g.group_line, g.code, kGroupMalformed);
}

void check_group(const text::ParsedFile& doc, const text::ParsedGroup& g, FindingsByRule& out) {
  // Rule 2: a group written as several blocks. Only the first block is
  // judged below (the driver cuts the others off).
  for (std::size_t k = 1; k < g.blocks.size(); ++k) {
    std::string desc(kRepeatedGroup[0]);
    desc += std::to_string(g.group_line);
    desc += kRepeatedGroup[1];
    add_finding(out, kRule2, g.blocks[k].group_line, g.code, std::move(desc));
  }
  if (g.rows.empty()) add(out, kRule2, g.group_line, g.code, kNoData);

  if (!g.unit_line)
    add(out, kRule2b, g.group_line, g.code, kUnitMissing);
  else if (g.heading_line && *g.unit_line != *g.heading_line + 1)
    add(out, kRule2b, g.unit_line, g.code, kUnitMisplaced);

  if (!g.type_line)
    add(out, kRule2b, g.group_line, g.code, kTypeMissing);
  else if (g.unit_line && *g.type_line != *g.unit_line + 1)
    add(out, kRule2b, g.type_line, g.code, kTypeMisplaced);

  report_group_row(doc, g, out);

  if (!g.heading_line) {
    add(out, kRule4, std::nullopt, g.code, kHeadingMissing);
    return;
  }
  const std::size_t headings = g.headings.size();
  if (g.unit_line && g.units.size() != headings) add(out, kRule4, g.unit_line, g.code, kUnitCount);
  if (g.type_line && g.types.size() != headings) add(out, kRule4, g.type_line, g.code, kTypeCount);
  for (const text::DataRow& row : g.rows)
    if (row.cell_count != headings) add(out, kRule4, row.line, g.code, kDataCount);
}

}  // namespace

void check_structure(const RuleContext& cx, FindingsByRule& out) {
  const text::ParsedFile& doc = cx.parsed;
  report_rows_before_first_group(doc, out);
  for (const text::RecordSpan& rec : doc.records)
    if (!rec.ended_crlf) add(out, kRule2a, rec.line, {}, kNotCrlf);
  for (const text::ParsedGroup* g : cx.groups) check_group(doc, *g, out);
}

}  // namespace qdl::validate
