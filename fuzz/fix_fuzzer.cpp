// libFuzzer target: any bytes through the fix engine with risky fixes on
// (the first byte picks UTF-8 or windows-1252). A crash, a sanitizer report
// or a hang is a bug, and so is a broken promise of a fix run: the residual
// findings must be what a new validation finds in the fixed text; every
// record keeps its number of fields (a padded row excepted); no two rows of
// a group whose KEY values differed hold equal ones; the fixed text has no
// finding the source lacked (told apart by rule, group and DATA row place;
// what a rename of a duplicate heading announces aside) and every group
// keeps its DATA rows; and fixing again may only take the next rename of a
// heading written three times (and what it brings to light). Where the
// fixes changed DATA cells only, the validation of the fixed text made from
// the source's by validate_edited is the whole one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fix/fix.hpp"
#include "text/parser.hpp"
#include "validate/validate.hpp"

namespace {

using namespace qdl;

void require(bool ok) {
  if (!ok) std::abort();
}

// The fields of every record, trailing empty records left out (the line
// ending fix drops them).
std::vector<std::vector<std::string>> record_fields(const text::ParsedFile& parsed) {
  std::vector<std::vector<std::string>> out;
  for (const text::RecordSpan& r : parsed.records) out.push_back(text::split_line_fields(text::record_text(parsed, r)));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The index of the record that starts on `line`.
std::size_t record_on(const text::ParsedFile& parsed, std::uint32_t line) {
  auto it = std::lower_bound(parsed.records.begin(), parsed.records.end(), line,
                             [](const text::RecordSpan& r, std::uint32_t l) { return r.line < l; });
  require(it != parsed.records.end() && it->line == line);
  return std::size_t(it - parsed.records.begin());
}

// Records line up one to one, and keep their fields' count unless padded.
void check_fields(const text::ParsedFile& source, const text::ParsedFile& fixed, const fix::FixOutcome& outcome,
                  const std::vector<std::vector<std::string>>& before) {
  const std::vector<std::vector<std::string>> after = record_fields(fixed);
  require(before.size() == after.size());
  std::vector<bool> padded(before.size(), false);
  for (const fix::AppliedFix& f : outcome.applied)
    if (f.kind == fix::FixKind::PadShortRow) padded[record_on(source, *f.line)] = true;
  for (std::size_t k = 0; k < before.size(); ++k) require(padded[k] || before[k].size() == after[k].size());
}

// No fix makes two rows' KEY values equal that differed: a DATA row of a
// keyed group of the fixed text, read at the same columns of its record in
// the source, held the values of every row that now holds the same.
void check_keys(const text::ParsedFile& fixed, const fix::FixOutcome& outcome,
                const std::vector<std::vector<std::string>>& before) {
  const auto view = dict::DictionaryView::standard(outcome.edition);
  for (const fix::KeyColumns& k : fix::key_columns(fixed, view)) {
    std::map<std::vector<std::string>, std::vector<std::string>> was;  // values now -> values before
    for (const text::DataRow& row : k.group->rows) {
      const std::vector<std::string>& old_fields = before[record_on(fixed, row.line)];
      if (old_fields.empty() || old_fields.front() != "DATA") continue;  // a row the fixes made one
      std::vector<std::string> now, then;
      for (std::size_t c : k.columns) {
        now.emplace_back(text::group_cell_or_empty(*k.group, row, c));
        then.push_back(c + 1 < old_fields.size() ? old_fields[c + 1] : std::string());
      }
      auto [it, first] = was.emplace(std::move(now), then);
      require(first || it->second == then);
    }
  }
}

// A finding told apart from others: rule label, group (known by its GROUP
// row: a fix may change the code) and its DATA row's place in the group
// (-1 for none; a line-level finding counts by the row its line falls in).
using FindingKey = std::tuple<std::string, std::string, std::int64_t>;

std::map<FindingKey, int> finding_keys(const text::ParsedFile& parsed, const validate::FindingsByRule& findings,
                                       const text::ParsedFile& source, std::map<std::string, std::size_t>& rows) {
  std::map<std::string, std::string> was;
  if (source.group_records.size() == parsed.group_records.size())
    for (std::size_t k = 0; k < parsed.group_records.size(); ++k)
      was[parsed.group_records[k].code] = source.group_records[k].code;
  auto code_of = [&](const std::string& code) {
    auto it = was.find(code);
    return it == was.end() ? code : it->second;
  };
  std::map<std::uint32_t, std::pair<std::string, std::int64_t>> row_at;  // record line -> (group, row)
  for (const auto& [code, g] : parsed.groups) {
    rows[code_of(code)] = g.rows.size();
    for (std::size_t r = 0; r < g.rows.size(); ++r) row_at[g.rows[r].line] = {code, std::int64_t(r)};
  }
  std::map<FindingKey, int> out;
  for (const auto& [label, list] : findings) {
    for (const validate::Finding& f : list) {
      std::string group = f.group;
      std::int64_t row = -1;
      if (f.line) {
        auto record = std::upper_bound(parsed.records.begin(), parsed.records.end(), *f.line,
                                       [](std::uint32_t l, const text::RecordSpan& r) { return l < r.line; });
        const std::uint32_t line = record == parsed.records.begin() ? *f.line : std::prev(record)->line;
        auto it = row_at.find(line);
        if (it != row_at.end() && (group.empty() || group == it->second.first)) {
          group = it->second.first;
          row = it->second.second;
        }
      }
      ++out[{label, group.empty() ? group : code_of(group), row}];
    }
  }
  return out;
}

// Nothing the fixed text's validation finds that the source's lacked, but
// what a rename announces (rules 9, 7 and 19b in its group, Rule 18); the
// groups keep their DATA rows.
void check_no_new_finding(const text::ParsedFile& source, const validate::FindingsByRule& before,
                          const text::ParsedFile& fixed, const validate::FindingsByRule& after,
                          const fix::FixOutcome& outcome) {
  std::set<std::string> renamed;
  for (const fix::AppliedFix& f : outcome.applied) {
    if (f.kind != fix::FixKind::RenameDuplicateHeading) continue;
    for (const auto& [code, g] : source.groups) {
      bool heads = g.heading_line == f.line;
      for (const text::GroupBlock& b : g.blocks) heads = heads || b.heading_line == f.line;
      if (heads) renamed.insert(code);
    }
  }
  std::map<std::string, std::size_t> rows_before, rows_after;
  const auto was = finding_keys(source, before, source, rows_before);
  const auto now = finding_keys(fixed, after, source, rows_after);
  require(rows_before == rows_after);
  for (const auto& [key, n] : now) {
    auto it = was.find(key);
    if (it != was.end() && it->second >= n) continue;
    const auto& [rule, group, row] = key;
    const bool follows = rule == "AGS Format Rule 9" || rule == "AGS Format Rule 7" || rule == "AGS Format Rule 19b";
    require(!renamed.empty() && (rule == "AGS Format Rule 18" || (follows && renamed.count(group))));
  }
}

// The DATA rows of `fixed` whose cells differ from `source`'s, in text order,
// when the two differ in nothing else (the same records on the same lines
// with the same endings, each differing record a DATA row of the same
// group, place and cell count, some cell of it changed); none otherwise.
std::optional<std::vector<validate::EditedRow>> cell_edits(const text::ParsedFile& source,
                                                           const text::ParsedFile& fixed) {
  if (source.had_bom != fixed.had_bom || source.records.size() != fixed.records.size()) return std::nullopt;
  std::map<std::uint32_t, std::pair<std::string, std::uint32_t>> row_at;  // record line -> (group, row)
  for (const auto& [code, g] : fixed.groups) {
    const text::ParsedGroup* was = source.group(code);
    if (!was || was->rows.size() != g.rows.size()) return std::nullopt;
    for (std::uint32_t r = 0; r < g.rows.size(); ++r) row_at[g.rows[r].line] = {code, r};
  }
  std::vector<validate::EditedRow> out;
  for (std::size_t k = 0; k < fixed.records.size(); ++k) {
    const text::RecordSpan &a = source.records[k], &b = fixed.records[k];
    if (a.line != b.line || a.ended_crlf != b.ended_crlf) return std::nullopt;
    if (text::record_text(source, a) == text::record_text(fixed, b)) continue;
    const auto place = row_at.find(b.line);
    if (place == row_at.end()) return std::nullopt;
    const auto& [code, r] = place->second;
    const text::ParsedGroup &g = *fixed.group(code), &was = *source.group(code);
    if (was.rows[r].line != b.line || was.rows[r].cell_count != g.rows[r].cell_count) return std::nullopt;
    validate::EditedRow edit{code, r, {}};
    for (std::uint32_t c = 0; c < g.rows[r].cell_count; ++c)
      if (text::group_cell_or_empty(g, g.rows[r], c) != text::group_cell_or_empty(was, was.rows[r], c))
        edit.cells.push_back(c);
    if (edit.cells.empty()) return std::nullopt;
    out.push_back(std::move(edit));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  fix::FixOptions options;
  options.validate.include_warnings = true;
  options.include_risky = true;
  if (data[0] & 1) options.validate.encoding = text::resolve_encoding("windows-1252");
  auto first = fix::fix_document(bytes, options);
  if (!first) return 0;

  text::ParseOptions parse_options;
  auto parsed = text::parse_document(first->fixed, parse_options);
  require(parsed.has_value());
  auto again = validate::validate_parsed(*parsed, options.validate);
  require(again.has_value());
  require(validate::write_findings_json(again->findings) == validate::write_findings_json(first->findings));

  text::ParseOptions source_options;
  if (options.validate.encoding) source_options.encoding = options.validate.encoding;
  auto source = text::parse_document(bytes, source_options);
  require(source.has_value());
  const std::vector<std::vector<std::string>> before = record_fields(*source);
  check_fields(*source, *parsed, *first, before);
  check_keys(*parsed, *first, before);
  auto judged = validate::validate_parsed(*source, options.validate);
  require(judged.has_value());
  check_no_new_finding(*source, judged->findings, *parsed, again->findings, *first);
  // Where the fixes changed DATA cells only, the validation made from the
  // source's is the whole one, as the passes take it.
  if (const auto edits = cell_edits(*source, *parsed)) {
    auto edited = validate::validate_edited(*parsed, options.validate, *judged, *edits, true);
    require(edited.has_value());
    require(validate::write_findings_json(edited->findings) == validate::write_findings_json(again->findings));
  }

  options.validate.encoding = nullptr;
  // Fixing again applies nothing but the next rename of a heading written
  // three times, and what that brings to light.
  auto second = fix::fix_document(first->fixed, options);
  require(second.has_value());
  require(second->applied.empty() ||
          std::any_of(second->applied.begin(), second->applied.end(), [](const fix::AppliedFix& f) {
            return f.kind == fix::FixKind::RenameDuplicateHeading;
          }));
  (void)fix::write_skipped_json(first->skipped);
  return 0;
}
