// Abbreviation fixes (rule 16). The trim, the planner's last section: a PA
// value whose undeclared parts are declared codes with white space around
// them is rewritten without it, in every cell holding the same value under
// the same heading (the KEY guard holds back each cell where that would give
// two rows of a group the same KEY values, and lists it). The recode (fix_abbreviations), only when asked: the caller's
// rewrites through the recode service, less every rewrite set that would make
// KEY values collide, which is reported as skipped.
#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "fix/planner.hpp"
#include "text/parser.hpp"
#include "unicode/unicode.hpp"

namespace qdl::fix {
namespace {

using detail::PlanContext;

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule16 = "AGS Format Rule 16";

using ValueKey = std::pair<std::string_view, std::string_view>;  // (heading, value): views into the document

bool is_declared(const validate::AbbrDeclarations& decl, std::string_view heading, std::string_view code) {
  return decl.declared.count({heading, code}) != 0;
}

bool has_declarations(const validate::AbbrDeclarations& decl, std::string_view heading) {
  auto it = decl.declared.lower_bound({heading, std::string_view()});
  return it != decl.declared.end() && it->first == heading;
}

// The value with its undeclared parts trimmed to declared codes; none when a
// part stays undeclared or nothing changes.
std::optional<std::string> trimmed_value(const validate::AbbrDeclarations& decl, std::string_view heading,
                                         std::string_view value) {
  std::vector<std::string_view> parts = dict::split_codes(value, decl.tran_rcon);
  bool changed = false;
  for (std::string_view& part : parts) {
    if (part.empty() || is_declared(decl, heading, part)) continue;
    const std::string_view trimmed = unicode::trim(part);
    if (trimmed.empty() || !is_declared(decl, heading, trimmed)) return std::nullopt;
    part = trimmed;
    changed = true;
  }
  if (!changed) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i && decl.tran_rcon) joined += *decl.tran_rcon;
    joined += parts[i];
  }
  return joined;
}

// The trim's label: what it rewrites (`what`), then how many cells.
std::string trim_label(std::string_view what, std::size_t cells) {
  return std::string(what) + " (" + std::to_string(cells) + " cell" + std::string(detail::plural(cells)) + ", Rule 16)";
}

}  // namespace

std::string detail::trim_part_label(const AppliedFix& whole, std::span<const TextEdit> kept) {
  // What it rewrites is the whole fix's, as its label names it before the count.
  return trim_label(std::string_view(whole.label).substr(0, whole.label.rfind(" (")), kept.size());
}

void detail::plan_abbreviation_trim(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  if (cx.under(kRule16).empty()) return;
  const auto decl = validate::read_abbr_declarations(cx.parsed);
  if (!decl) return;
  const text::ParsedFile& doc = cx.parsed;

  std::map<ValueKey, std::string> planned;
  std::set<ValueKey> seen;
  for (const std::string& code : doc.group_order) {
    const text::ParsedGroup& g = *doc.group(code);
    for (std::size_t i = 0; i < g.types.size() && i < g.headings.size(); ++i) {
      const std::string_view heading = g.headings[i];
      if (unicode::trim(g.types[i]) != "PA" || !has_declarations(*decl, heading)) continue;
      for (const text::DataRow& row : g.rows) {
        const auto cell = text::group_cell(g, row, i);
        if (!cell || !seen.insert({heading, *cell}).second) continue;
        if (auto rewritten = trimmed_value(*decl, heading, *cell)) planned.emplace(ValueKey{heading, *cell}, *rewritten);
      }
    }
  }

  for (const auto& [key, rewritten] : planned) {
    const auto& [heading, value] = key;
    std::vector<TextEdit> edits;
    bool writable = true;  // every cell can hold the value where it stands (else the rows are quoted first)
    for (const std::string& code : doc.group_order) {
      const text::ParsedGroup& g = *doc.group(code);
      auto h = std::find(g.headings.begin(), g.headings.end(), heading);
      if (h == g.headings.end()) continue;
      const std::size_t column = std::size_t(h - g.headings.begin());
      for (const text::DataRow& row : g.rows) {
        if (text::group_cell(g, row, column) != value) continue;
        const auto field = cx.field_at(row.line, column);
        if (!field) continue;
        auto written = detail::field_text(cx.quoted(row.line, *field), rewritten);
        writable = writable && written;
        if (written) edits.push_back(detail::replace(row.line, field->span, std::string(field->raw), std::move(*written)));
      }
    }
    if (edits.empty() || !writable) continue;
    std::string label = trim_label("Trim the whitespace around abbreviation " + unicode::quoted_literal(value) +
                                       " → " + unicode::quoted_literal(rewritten) + " under " + std::string(heading),
                                   edits.size());
    const std::uint32_t line = edits.front().line;
    plan.push_back(AppliedFix{std::move(label), std::string(kRule16), std::move(edits), line, false,
                              FixKind::TrimAbbreviation});
  }
}

namespace {

// The maps without every rewrite a skipped record gives up; headings left
// without rewrites are dropped.
dict::RecodeMap rebuild_recode_plan(const dict::RecodeMap& maps, const std::vector<SkippedCodeFix>& skipped) {
  dict::RecodeMap out;
  for (const auto& entry : maps) {
    const std::string& heading = entry.first;
    for (const auto& rule : entry.second) {
      const bool given_up = std::any_of(skipped.begin(), skipped.end(), [&](const SkippedCodeFix& s) {
        return s.heading == heading && s.target == rule.second;
      });
      if (!given_up) out[heading].insert(rule);
    }
  }
  return out;
}

// Skipped records for the first collision's rewrite sets; false when it
// names none that is not skipped already.
bool skip_collision(const dict::RecodeCollision& collision, const dict::RecodeMap& maps,
                    std::vector<SkippedCodeFix>& skipped) {
  bool added = false;
  for (const auto& pair : collision.codes) {
    const std::string& heading = pair.first;
    const std::string& code = pair.second;
    auto rules = maps.find(heading);
    if (rules == maps.end()) continue;
    auto rule = rules->second.find(code);
    if (rule == rules->second.end()) continue;
    const std::string& target = rule->second;
    if (std::any_of(skipped.begin(), skipped.end(),
                    [&](const SkippedCodeFix& s) { return s.heading == heading && s.target == target; }))
      continue;
    SkippedCodeFix s{heading, {}, target, collision.group, collision.key};
    for (const auto& [old_code, new_code] : rules->second)
      if (new_code == target) s.codes.push_back(old_code);
    skipped.push_back(std::move(s));
    added = true;
  }
  return added;
}

// The KEY values of a row of `g` as they stand (none when `g` has no KEY
// columns among `keys`).
std::vector<std::string> key_values_of(std::span<const KeyColumns> keys, const text::ParsedGroup& g,
                                       const text::DataRow& row) {
  std::vector<std::string> out;
  for (const KeyColumns& k : keys)
    if (k.group == &g)
      for (std::size_t c : k.columns) out.emplace_back(text::group_cell_or_empty(g, row, c));
  return out;
}

// Each PA column outside ABBR, as (group, column), in group order: the
// cells a recode rewrites.
std::vector<std::pair<const text::ParsedGroup*, std::size_t>> recoded_columns(const text::ParsedFile& parsed) {
  std::vector<std::pair<const text::ParsedGroup*, std::size_t>> out;
  for (const std::string& code : parsed.group_order) {
    const text::ParsedGroup& g = *parsed.group(code);
    for (std::size_t c = 0; c < g.headings.size() && c < g.types.size() && code != "ABBR"; ++c)
      if (unicode::trim(g.types[c]) == "PA") out.emplace_back(&g, c);
  }
  return out;
}

// The rewrite sets of `maps` that would leave a PA cell (outside ABBR)
// holding a code they rewrite with white space around it, which the
// recode, rewriting whole codes, would leave as it is: named by the first
// row holding one, with its KEY values as they stand.
std::vector<SkippedCodeFix> codes_left_behind(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                                              const dict::RecodeMap& maps) {
  std::vector<SkippedCodeFix> out;
  const auto concatenator = dict::tran_rcon_of(parsed);
  std::optional<std::vector<KeyColumns>> keys;  // read at the first such cell
  for (const auto& [g, c] : recoded_columns(parsed)) {
    const auto rules = maps.find(g->headings[c]);
    if (rules == maps.end()) continue;
    for (const text::DataRow& row : g->rows) {
      dict::RecodeCollision padded{g->code, {}, {}, {}};
      for (std::string_view part : dict::split_codes(text::group_cell_or_empty(*g, row, c), concatenator))
        if (!rules->second.count(part) && rules->second.count(unicode::trim(part)))
          padded.codes.emplace_back(g->headings[c], std::string(unicode::trim(part)));
      if (padded.codes.empty()) continue;
      if (!keys) keys = key_columns(parsed, view);
      padded.key = key_values_of(*keys, *g, row);
      skip_collision(padded, maps, out);
    }
  }
  return out;
}

// A DATA row and its group.
struct RowOf {
  const text::ParsedGroup* group;
  const text::DataRow* row;
};

// The first row holding a code of `set`: in a PA cell under its heading
// outside ABBR, else the ABBR row declaring it; none when no row does.
std::optional<RowOf> first_row_holding(const text::ParsedFile& parsed, const SkippedCodeFix& set,
                                       std::optional<std::string_view> concatenator) {
  const auto in_set = [&](std::string_view code) {
    return std::find(set.codes.begin(), set.codes.end(), code) != set.codes.end();
  };
  for (const auto& [g, c] : recoded_columns(parsed)) {
    if (g->headings[c] != set.heading) continue;
    for (const text::DataRow& row : g->rows)
      for (std::string_view part : dict::split_codes(text::group_cell_or_empty(*g, row, c), concatenator))
        if (in_set(part)) return RowOf{g, &row};
  }
  const text::ParsedGroup* abbr = parsed.group("ABBR");
  if (!abbr) return std::nullopt;
  const auto heading = std::find(abbr->headings.begin(), abbr->headings.end(), "ABBR_HDNG");
  const auto code = std::find(abbr->headings.begin(), abbr->headings.end(), "ABBR_CODE");
  if (heading == abbr->headings.end() || code == abbr->headings.end()) return std::nullopt;
  for (const text::DataRow& row : abbr->rows)
    if (text::group_cell_or_empty(*abbr, row, std::size_t(heading - abbr->headings.begin())) == set.heading &&
        in_set(text::group_cell_or_empty(*abbr, row, std::size_t(code - abbr->headings.begin()))))
      return RowOf{abbr, &row};
  return std::nullopt;
}

// "{old} → {new} under {heading}" for every rewrite, joined by "; ".
std::string rewrite_list(const dict::RecodeMap& maps, std::size_t& count) {
  std::string out;
  count = 0;
  for (const auto& [heading, rules] : maps) {
    for (const auto& [code, target] : rules) {
      if (count++) out += "; ";
      out += unicode::quoted_literal(code) + " → " + unicode::quoted_literal(target) + " under " + heading;
    }
  }
  return out;
}

}  // namespace

Expected<AbbreviationFixes, dict::RecodeError> fix_abbreviations(const text::ParsedFile& whole,
                                                                 const dict::DictionaryView& view,
                                                                 const CodeFixOptions& code_fixes,
                                                                 std::span<const SkippedCodeFix> given_up) {
  // A group written in blocks with different header rows is recoded in its
  // first block only, the one the rules judge.
  const std::optional<text::ParsedFile> judged = detail::judged_blocks(whole);
  const text::ParsedFile& parsed = judged ? *judged : whole;
  const std::array<const text::ParsedFile*, 1> documents{&parsed};
  AbbreviationFixes out;
  out.skipped.assign(given_up.begin(), given_up.end());
  // The caller's map less the rewrite sets given up, so that the case
  // rewrites planned beside it are those a call without them would plan.
  QDL_TRY(planning,
          dict::plan_recode(documents, view, rebuild_recode_plan(code_fixes.recode, out.skipped), code_fixes.mode));

  dict::RecodeMap maps = rebuild_recode_plan(planning.plan, out.skipped);
  dict::RecodeEdits edits;
  for (;;) {
    edits = dict::apply_recode(documents, view, maps);
    if (edits.collisions.empty()) break;
    if (skip_collision(edits.collisions.front(), maps, out.skipped))
      maps = rebuild_recode_plan(maps, out.skipped);
    else
      maps.clear();  // a collision no rewrite set can be blamed for: give every rewrite up
  }

  const validate::FindingsByRule no_findings;
  const detail::PlanContext cx{parsed, no_findings, view};
  std::vector<TextEdit> text_edits;
  std::uint64_t cells = 0, rows_removed = 0;
  for (const dict::CellEdit& e : edits.cell_edits) {
    const text::ParsedGroup* g = parsed.group(e.group);
    if (!g || e.row >= g->rows.size()) continue;
    const std::uint32_t line = g->rows[e.row].line;
    const auto field = cx.field_at(line, e.column);
    if (!field) continue;
    // An unquoted cell that cannot hold the code as it is takes it in quotes.
    std::string written =
        detail::field_text(cx.quoted(line, *field), e.value).value_or('"' + detail::double_quotes(e.value) + '"');
    // A rewrite to the same text changes nothing and is no edit, nor counted:
    // a recode of such rewrites only would be a fix every run plans again,
    // and fixing a fixed document would never come to rest.
    if (field->raw == written) continue;
    text_edits.push_back(detail::replace(line, field->span, std::string(field->raw), std::move(written)));
    if (e.group != "ABBR") ++cells;
  }
  for (const dict::RowDrop& d : edits.row_drops) {
    const text::ParsedGroup* g = parsed.group(d.group);
    if (!g || d.row >= g->rows.size()) continue;
    const std::uint32_t line = g->rows[d.row].line;
    const auto record = cx.record_at(line);
    if (!record) continue;
    text_edits.push_back(
        detail::replace(line, {0, detail::CharOffsets(*record).count()}, std::string(*record), {}));
    ++rows_removed;
  }
  if (text_edits.empty()) return out;
  out.left_behind = codes_left_behind(parsed, view, maps);

  std::size_t rewrites = 0;
  const std::string list = rewrite_list(maps, rewrites);
  std::string label = "Rewrite ABBR code" + std::string(detail::plural(rewrites)) + " as asked: " + list + " (" +
                      std::to_string(cells) + " cell" + std::string(detail::plural(cells)) + ", " +
                      std::to_string(rows_removed) + " ABBR row" + std::string(detail::plural(rows_removed)) +
                      " removed, Rule 16)";
  std::uint32_t line = text_edits.front().line;
  for (const TextEdit& e : text_edits) line = std::min(line, e.line);
  out.fix = AppliedFix{std::move(label), std::string(kRule16), std::move(text_edits), line, false,
                       FixKind::RecodeAbbreviation};
  out.rewrites = std::move(maps);
  return out;
}

std::vector<SkippedCodeFix> detail::rewrite_sets(const dict::RecodeMap& rewrites, const std::string& group,
                                                const std::vector<std::string>& key) {
  std::vector<SkippedCodeFix> out;
  for (const auto& [heading, rules] : rewrites) {
    std::map<std::string_view, std::vector<std::string>> by_target;
    for (const auto& [code, target] : rules) by_target[target].push_back(code);
    for (auto& [target, codes] : by_target)
      out.push_back(SkippedCodeFix{heading, std::move(codes), std::string(target), group, key});
  }
  return out;
}

std::vector<SkippedCodeFix> detail::named_rewrite_sets(const text::ParsedFile& parsed,
                                                      const dict::DictionaryView& view,
                                                      const dict::RecodeMap& rewrites) {
  std::vector<SkippedCodeFix> out = rewrite_sets(rewrites, {}, {});
  if (out.empty()) return out;
  const auto concatenator = dict::tran_rcon_of(parsed);
  const std::vector<KeyColumns> keys = key_columns(parsed, view);
  for (SkippedCodeFix& set : out)
    if (const std::optional<RowOf> held = first_row_holding(parsed, set, concatenator)) {
      set.group = held->group->code;
      set.key = key_values_of(keys, *held->group, *held->row);
    }
  return out;
}

std::vector<SkippedCodeFix> detail::recode_held_back(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                                                     const dict::RecodeMap& rewrites, const AppliedFix& recode,
                                                     std::span<const LaidFix> laid) {
  const auto concatenator = dict::tran_rcon_of(parsed);
  const std::vector<KeyColumns> keys = key_columns(parsed, view);
  auto key_of = [&](const LaidFix& l) { return key_values_of(keys, *l.group, l.group->rows[l.row]); };
  std::vector<SkippedCodeFix> skipped;
  std::vector<text::FieldSpan> spans;
  for (const LaidFix& l : laid) {
    if (!l.group) continue;
    const text::ParsedGroup& g = *l.group;
    const text::DataRow& row = g.rows[l.row];
    // The codes the recode rewrites in the fields it was laid to.
    dict::RecodeCollision held{g.code, key_of(l), {}, {}};
    for (std::size_t c = 0; c < g.headings.size(); ++c) {
      const auto rules = rewrites.find(g.headings[c]);
      if (rules == rewrites.end() ||
          (!l.columns.empty() && std::find(l.columns.begin(), l.columns.end(), c) == l.columns.end()))
        continue;
      const auto field = field_chars(*record_at(parsed, row.line), std::span(&c, 1), spans);
      if (std::none_of(recode.edits.begin(), recode.edits.end(),
                       [&](const TextEdit& e) { return e.line == row.line && meets(e, field); }))
        continue;
      for (std::string_view code : dict::split_codes(text::group_cell_or_empty(g, row, c), concatenator))
        if (rules->second.count(code)) held.codes.emplace_back(g.headings[c], std::string(code));
    }
    skip_collision(held, rewrites, skipped);
  }
  if (!skipped.empty()) return skipped;
  // None of its cells is among them: every rewrite set, named by the first
  // row (by a row holding its codes, where the findings stand on no row).
  const auto first = std::find_if(laid.begin(), laid.end(), [](const LaidFix& l) { return l.group != nullptr; });
  if (first == laid.end()) return named_rewrite_sets(parsed, view, rewrites);
  return rewrite_sets(rewrites, first->group->code, key_of(*first));
}

bool detail::recode_waits(const text::ParsedFile& whole, const dict::RecodeMap& rewrites,
                          std::span<const AppliedFix> others) {
  if (rewrites.empty()) return false;
  const std::optional<text::ParsedFile> judged = judged_blocks(whole);
  const text::ParsedFile& parsed = judged ? *judged : whole;
  for (const AppliedFix& fix : others) {
    std::map<std::uint32_t, std::vector<const TextEdit*>> by_line;
    for (const TextEdit& e : fix.edits) by_line[e.line].push_back(&e);
    for (const auto& [line, edits] : by_line) {
      const auto place = data_row_at(parsed, line);
      if (!place) continue;
      const std::string_view record = *detail::record_at(parsed, line);
      const std::vector<std::string> before = text::split_line_fields(record);
      const std::vector<std::string> after = text::split_line_fields(detail::edited_record(record, edits));
      const auto& headings = place->group->headings;
      // An ABBR row's code is a code of the heading its ABBR_HDNG names.
      const bool abbr = place->group->code == "ABBR";
      const auto declared_for = std::find(headings.begin(), headings.end(), "ABBR_HDNG");
      for (std::size_t h = 0; h < headings.size() && h + 1 < std::min(before.size(), after.size()); ++h) {
        if (before[h + 1] == after[h + 1]) continue;
        std::string_view heading = headings[h];
        if (abbr) {
          if (heading != "ABBR_CODE" || declared_for == headings.end()) continue;
          const std::size_t at = std::size_t(declared_for - headings.begin()) + 1;
          heading = at < after.size() ? std::string_view(after[at]) : std::string_view();
        }
        if (rewrites.count(std::string(heading))) return true;
      }
    }
  }
  return false;
}

}  // namespace qdl::fix
