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
#include <set>
#include <unordered_map>
#include <unordered_set>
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

// The (heading, value) pairs of PA cells that the trim rewrites, and to what,
// in (heading, value) order.
std::map<ValueKey, std::string> planned_trims(const text::ParsedFile& doc, const validate::AbbrDeclarations& decl) {
  std::map<ValueKey, std::string> planned;
  std::set<ValueKey> seen;
  for (const std::string& code : doc.group_order) {
    const text::ParsedGroup& g = *doc.group(code);
    for (std::size_t i = 0; i < g.types.size() && i < g.headings.size(); ++i) {
      const std::string_view heading = g.headings[i];
      if (unicode::trim(g.types[i]) != "PA" || !has_declarations(decl, heading)) continue;
      for (const text::DataRow& row : g.rows) {
        const auto cell = text::group_cell(g, row, i);
        if (!cell || !seen.insert({heading, *cell}).second) continue;
        if (auto rewritten = trimmed_value(decl, heading, *cell)) planned.emplace(ValueKey{heading, *cell}, *rewritten);
      }
    }
  }
  return planned;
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
  const std::map<ValueKey, std::string> planned = planned_trims(doc, *decl);
  if (planned.empty()) return;

  // Every cell holding a value the trim rewrites, under a column of its
  // heading's name (the first of a group's so named), in one walk.
  struct Trim {
    const ValueKey* value;
    const std::string* rewritten;
    std::vector<TextEdit> edits;
    bool writable = true;  // every cell can hold the value where it stands (else the rows are quoted first)
  };
  std::vector<Trim> trims;
  std::unordered_map<ValueKey, std::size_t, dict::CodeKeyHash> trim_of;
  std::set<std::string_view, std::less<>> headings;
  trims.reserve(planned.size());
  trim_of.reserve(planned.size());
  for (const auto& [key, rewritten] : planned) {
    trim_of.emplace(key, trims.size());
    trims.push_back(Trim{&key, &rewritten, {}});
    headings.insert(key.first);
  }
  for (const std::string& code : doc.group_order) {
    const text::ParsedGroup& g = *doc.group(code);
    for (std::size_t column = 0; column < g.headings.size(); ++column) {
      const std::string_view heading = g.headings[column];
      if (!headings.count(heading) ||
          std::find(g.headings.begin(), g.headings.end(), heading) != g.headings.begin() + std::ptrdiff_t(column))
        continue;
      for (const text::DataRow& row : g.rows) {
        const auto cell = text::group_cell(g, row, column);
        const auto trim = cell ? trim_of.find(ValueKey{heading, *cell}) : trim_of.end();
        if (trim == trim_of.end()) continue;
        const auto field = cx.field_at(row.line, column);
        if (!field) continue;
        Trim& t = trims[trim->second];
        auto written = detail::field_text(cx.quoted(row.line, *field), *t.rewritten);
        t.writable = t.writable && written;
        if (written) t.edits.push_back(detail::replace(row.line, field->span, std::string(field->raw), std::move(*written)));
      }
    }
  }

  for (Trim& t : trims) {
    if (t.edits.empty() || !t.writable) continue;
    std::string label = trim_label("Trim the whitespace around abbreviation " + unicode::quoted_literal(t.value->second) +
                                       " → " + unicode::quoted_literal(*t.rewritten) + " under " +
                                       std::string(t.value->first),
                                   t.edits.size());
    const std::uint32_t line = t.edits.front().line;
    plan.push_back(AppliedFix{std::move(label), std::string(kRule16), std::move(t.edits), line, false,
                              FixKind::TrimAbbreviation});
  }
}

namespace {

// Rewrite sets given up (`sets`), with the rules they give up indexed by
// (heading, code, target): asked of every rule of a map of many codes.
class GivenUp {
 public:
  explicit GivenUp(std::vector<SkippedCodeFix>& sets) : sets_(sets) {
    for (const SkippedCodeFix& s : sets_) index(s);
  }

  // Whether a set gives up the rewrite of `code` to `target` under `heading`
  // (one of its codes, not any rewrite to its target: detail::gives_up).
  bool gives_up(std::string_view heading, std::string_view code, std::string_view target) const {
    return !rules_.empty() && rules_.count(Rule{std::string(heading), std::string(code), std::string(target)}) != 0;
  }

  void add(SkippedCodeFix s) {
    index(s);
    sets_.push_back(std::move(s));
  }

  const std::vector<SkippedCodeFix>& sets() const { return sets_; }

 private:
  struct Rule {
    std::string heading, code, target;
    bool operator==(const Rule&) const = default;
  };
  struct RuleHash {
    std::size_t operator()(const Rule& r) const noexcept {
      const std::hash<std::string> h;
      return h(r.code) ^ (h(r.target) * 0x9e3779b97f4a7c15ULL) ^ r.heading.size();
    }
  };

  void index(const SkippedCodeFix& s) {
    for (const std::string& code : s.codes) rules_.insert(Rule{s.heading, code, s.target});
  }

  std::vector<SkippedCodeFix>& sets_;
  std::unordered_set<Rule, RuleHash> rules_;
};

// The maps without every rewrite a skipped record gives up (its own codes
// only: another rewrite to the same target, a case rewrite say, stands
// apart); headings left without rewrites are dropped.
dict::RecodeMap rebuild_recode_plan(const dict::RecodeMap& maps, const GivenUp& skipped) {
  dict::RecodeMap out;
  for (const auto& entry : maps) {
    const std::string& heading = entry.first;
    dict::RecodeMap::mapped_type* kept = nullptr;  // made at the first rule kept
    for (const auto& rule : entry.second) {
      if (skipped.gives_up(heading, rule.first, rule.second)) continue;
      if (!kept) kept = &out[heading];
      kept->emplace_hint(kept->end(), rule);  // in the map's order: each goes in at the end
    }
  }
  return out;
}

// Takes the rewrites of a code to itself out of `maps`. Such a rewrite
// changes nothing, and left in it would decide the spelling of its code's
// case variants, which the code-case mode then leaves alone.
void drop_identities(dict::RecodeMap& maps) {
  for (auto h = maps.begin(); h != maps.end();) {
    for (auto r = h->second.begin(); r != h->second.end();) {
      const bool same = r->first == r->second;
      r = same ? h->second.erase(r) : std::next(r);
    }
    h = h->second.empty() ? maps.erase(h) : std::next(h);
  }
}

// Skipped records for a collision's rewrite sets, each the codes it names
// of one target (another code rewritten to that target stands apart);
// false when it names none that is not skipped already.
bool skip_collision(const dict::RecodeCollision& collision, const dict::RecodeMap& maps, GivenUp& skipped) {
  bool added = false;
  for (const auto& pair : collision.codes) {
    const std::string& heading = pair.first;
    const std::string& code = pair.second;
    auto rules = maps.find(heading);
    if (rules == maps.end()) continue;
    auto rule = rules->second.find(code);
    if (rule == rules->second.end()) continue;
    const std::string& target = rule->second;
    if (skipped.gives_up(heading, code, target)) continue;
    // The collision's codes of this heading rewritten to this target, in
    // the map's order.
    SkippedCodeFix s{heading, {}, target, collision.group, collision.key};
    for (const auto& [other_heading, other_code] : collision.codes) {
      if (other_heading != heading) continue;
      const auto other = rules->second.find(other_code);
      if (other != rules->second.end() && other->second == target) s.codes.push_back(other_code);
    }
    std::sort(s.codes.begin(), s.codes.end(), rules->second.key_comp());
    s.codes.erase(std::unique(s.codes.begin(), s.codes.end()), s.codes.end());
    skipped.add(std::move(s));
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
  GivenUp given_up(out);
  const auto concatenator = dict::tran_rcon_of(parsed);
  std::optional<std::vector<KeyColumns>> keys;  // read at the first such cell
  const dict::CodeTable<const std::string*> index = dict::index_rules(maps);
  for (const auto& column : recoded_columns(parsed)) {
    const text::ParsedGroup* const g = column.first;  // named: a lambda below uses it
    const std::size_t c = column.second;
    const std::string_view heading = g->headings[c];
    if (maps.find(heading) == maps.end()) continue;
    const auto has = [&](std::string_view code) { return index.count(dict::CodeKey{heading, code}) != 0; };
    for (const text::DataRow& row : g->rows) {
      dict::RecodeCollision padded{g->code, {}, {}, {}};
      dict::for_each_code(text::group_cell_or_empty(*g, row, c), concatenator, [&](std::string_view part) {
        if (!has(part) && has(unicode::trim(part)))
          padded.codes.emplace_back(g->headings[c], std::string(unicode::trim(part)));
      });
      if (padded.codes.empty()) continue;
      if (!keys) keys = key_columns(parsed, view);
      padded.key = key_values_of(*keys, *g, row);
      skip_collision(padded, maps, given_up);
    }
  }
  return out;
}

// A DATA row and its group.
struct RowOf {
  const text::ParsedGroup* group;
  const text::DataRow* row;
};

// The first row holding a code of each of `sets`: in a PA cell under its
// heading outside ABBR, else the ABBR row declaring it; none where no row
// does. One walk over the cells, whatever the number of sets.
std::vector<std::optional<RowOf>> first_rows_holding(const text::ParsedFile& parsed,
                                                     std::span<const SkippedCodeFix> sets,
                                                     std::optional<std::string_view> concatenator) {
  std::vector<std::optional<RowOf>> out(sets.size());
  std::map<std::pair<std::string_view, std::string_view>, std::vector<std::size_t>> holders;  // (heading, code)
  for (std::size_t i = 0; i < sets.size(); ++i)
    for (const std::string& code : sets[i].codes) holders[{sets[i].heading, code}].push_back(i);
  std::size_t left = sets.size();
  const auto found = [&](std::string_view heading, std::string_view code, const text::ParsedGroup& g,
                         const text::DataRow& row) {
    const auto it = holders.find({heading, code});
    if (it == holders.end()) return;
    for (std::size_t i : it->second)
      if (!out[i]) {
        out[i] = RowOf{&g, &row};
        --left;
      }
  };
  for (const auto& column : recoded_columns(parsed)) {
    const text::ParsedGroup* const g = column.first;  // named: a lambda below uses it
    const std::size_t c = column.second;
    if (left == 0) return out;
    for (const text::DataRow& row : g->rows)
      dict::for_each_code(text::group_cell_or_empty(*g, row, c), concatenator,
                          [&](std::string_view part) { found(g->headings[c], part, *g, row); });
  }
  const text::ParsedGroup* abbr = parsed.group("ABBR");
  if (!abbr || left == 0) return out;
  const auto heading = std::find(abbr->headings.begin(), abbr->headings.end(), "ABBR_HDNG");
  const auto code = std::find(abbr->headings.begin(), abbr->headings.end(), "ABBR_CODE");
  if (heading == abbr->headings.end() || code == abbr->headings.end()) return out;
  for (const text::DataRow& row : abbr->rows)
    found(text::group_cell_or_empty(*abbr, row, std::size_t(heading - abbr->headings.begin())),
          text::group_cell_or_empty(*abbr, row, std::size_t(code - abbr->headings.begin())), *abbr, row);
  return out;
}

// "{old} → {new} under {heading}" for every rewrite, joined by "; ".
std::string rewrite_list(const dict::RecodeMap& maps, std::size_t& count) {
  std::string out;
  count = 0;
  for (const auto& [heading, rules] : maps) {
    for (const auto& [code, target] : rules) {
      if (count++) out += "; ";
      out += unicode::quoted_literal(code);
      out += " → ";
      out += unicode::quoted_literal(target);
      out += " under ";
      out += heading;
    }
  }
  return out;
}

// The recode fix's label: its rewrites, the cells it rewrites and the ABBR
// rows it removes.
std::string recode_label(const dict::RecodeMap& maps, std::uint64_t cells, std::uint64_t rows_removed) {
  std::size_t rewrites = 0;
  const std::string list = rewrite_list(maps, rewrites);
  return "Rewrite ABBR code" + std::string(detail::plural(rewrites)) + " as asked: " + list + " (" +
         std::to_string(cells) + " cell" + std::string(detail::plural(cells)) + ", " + std::to_string(rows_removed) +
         " ABBR row" + std::string(detail::plural(rows_removed)) + " removed, Rule 16)";
}

// How give_up_collisions ends.
enum class GivingUp : std::uint8_t {
  Settled,   // `maps` cause no collision
  Replan,    // a set given up changed the case rewrites planned beside the map: plan again
  Unblamed,  // a collision no rewrite set can be blamed for
};

// Gives up, into `skipped`, the rewrite sets of each collision `maps` would
// cause, one at a time, and takes their rules out of `maps` (and out of
// `planner`, which planned them, when given): where no case rewrite
// changes, that is what planning again after each collision gives, with
// the collisions kept up to date rather than searched again.
GivingUp give_up_collisions(std::span<const text::ParsedFile* const> documents, dict::RecodeMap& maps,
                            GivenUp& skipped, dict::StandardPlan* planner) {
  dict::CollisionSearch search(documents, maps);
  for (std::optional<dict::RecodeCollision> collision = search.front(); collision; collision = search.front()) {
    const std::size_t from = skipped.sets().size();
    if (!skip_collision(*collision, maps, skipped)) return GivingUp::Unblamed;
    bool replan = false;
    for (std::size_t i = from; i < skipped.sets().size(); ++i) {
      const SkippedCodeFix& s = skipped.sets()[i];
      const auto rules = maps.find(s.heading);
      if (rules == maps.end()) continue;
      for (const std::string& code : s.codes) {
        search.drop(s.heading, code);
        rules->second.erase(code);
        if (planner) replan |= planner->give_up(s.heading, code, s.target);
      }
      if (rules->second.empty()) maps.erase(rules);
    }
    if (replan) return GivingUp::Replan;
  }
  return GivingUp::Settled;
}

// The rewrites the recode carries out (into `maps`) and their edits: the
// caller's map less the rewrite sets skipped (`skipped`, to which every set
// that would make KEY values collide is added), so that the case rewrites
// planned beside it are those a call without them would plan; checked whole,
// then planned without its rewrites of a code to itself, and planned again
// whenever a set given up changes the case rewrites planned.
Expected<dict::RecodeEdits, dict::RecodeError> planned_rewrites(std::span<const text::ParsedFile* const> documents,
                                                                const dict::DictionaryView& view,
                                                                const CodeFixOptions& code_fixes,
                                                                std::vector<SkippedCodeFix>& skipped_sets,
                                                                dict::RecodeMap& maps) {
  GivenUp skipped(skipped_sets);
  dict::RecodeMap asked = rebuild_recode_plan(code_fixes.recode, skipped);
  if (auto refused = dict::check_recode_map(documents, asked)) return unexpected(std::move(*refused));
  drop_identities(asked);
  std::optional<dict::StandardPlan> planner;
  if (code_fixes.mode == dict::CodeCaseMode::Standard && dict::case_rewrites_possible(documents, asked)) {
    // A plan of case rewrites seldom makes a collision: looked for first
    // without the search's index of every row, which would be the call's peak.
    maps = rebuild_recode_plan(dict::recode_plan(documents, view, asked, code_fixes.mode), skipped);
    if (dict::RecodeEdits edits = dict::apply_recode(documents, view, maps); edits.collisions.empty()) return edits;
    planner.emplace(documents, view, asked);
  }
  maps = std::move(asked);  // without the sets given up already
  for (;;) {
    if (planner) maps = rebuild_recode_plan(planner->plan(), skipped);
    switch (give_up_collisions(documents, maps, skipped, planner ? &*planner : nullptr)) {
      case GivingUp::Settled:
        return dict::recode_edits(documents, view, maps);
      case GivingUp::Unblamed:
        maps.clear();  // give every rewrite up
        return dict::RecodeEdits{};
      case GivingUp::Replan:
        break;
    }
  }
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
  dict::RecodeMap maps;
  QDL_TRY(edits, planned_rewrites(documents, view, code_fixes, out.skipped, maps));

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

  std::string label = recode_label(maps, cells, rows_removed);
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
  const std::vector<KeyColumns> keys = key_columns(parsed, view);
  const std::vector<std::optional<RowOf>> held = first_rows_holding(parsed, out, dict::tran_rcon_of(parsed));
  for (std::size_t i = 0; i < out.size(); ++i)
    if (held[i]) {
      out[i].group = held[i]->group->code;
      out[i].key = key_values_of(keys, *held[i]->group, *held[i]->row);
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
  GivenUp given_up(skipped);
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
    skip_collision(held, rewrites, given_up);
  }
  if (!skipped.empty()) return skipped;
  // None of its cells is among them: every rewrite set, named by the first
  // row (by a row holding its codes, where the findings stand on no row).
  const auto first = std::find_if(laid.begin(), laid.end(), [](const LaidFix& l) { return l.group != nullptr; });
  if (first == laid.end()) return named_rewrite_sets(parsed, view, rewrites);
  return rewrite_sets(rewrites, first->group->code, key_of(*first));
}

namespace {

// The recode's own cells: those its edits rewrite.
class RecodeCells {
 public:
  explicit RecodeCells(const AppliedFix& recode) {
    for (const TextEdit& e : recode.edits) edits_.push_back(&e);
    std::sort(edits_.begin(), edits_.end(), [](const TextEdit* a, const TextEdit* b) { return a->line < b->line; });
  }

  // Whether an edit of the recode meets field `column` of `record`, on `line`.
  bool rewrites(std::uint32_t line, std::string_view record, std::size_t column,
                std::vector<text::FieldSpan>& spans) const {
    auto it = std::lower_bound(edits_.begin(), edits_.end(), line,
                               [](const TextEdit* e, std::uint32_t l) { return e->line < l; });
    if (it == edits_.end() || (*it)->line != line) return false;
    const auto field = detail::field_chars(record, std::span(&column, 1), spans);
    for (; it != edits_.end() && (*it)->line == line; ++it)
      if (detail::meets(**it, field)) return true;
    return false;
  }

 private:
  std::vector<const TextEdit*> edits_;
};

// A cell under a heading the recode rewrites that another fix changes (an
// ABBR row's code counting under the heading its ABBR_HDNG names), as that
// fix leaves it.
struct ChangedCell {
  std::uint32_t line;
  const text::ParsedGroup* group;
  std::size_t column;
  std::string after;
  std::size_t fix;  // its place among the other fixes
};

// Whether two fields are written alike, and so hold the same value: only
// fields written otherwise are unquoted to be compared.
bool written_alike(std::string_view a, text::FieldSpan in_a, std::string_view b, text::FieldSpan in_b) {
  return in_a.escaped == in_b.escaped &&
         a.substr(in_a.start, in_a.end - in_a.start) == b.substr(in_b.start, in_b.end - in_b.start);
}

// The cells under the headings of `rewrites` that the edits `edits` of
// the other fix `fix` change on `line`, a DATA row of `row_group`, but
// those the recode rewrites itself (`own`): into `out`.
void cells_changed_on(const text::ParsedFile& parsed, const dict::RecodeMap& rewrites, const RecodeCells& own,
                      std::size_t fix, std::uint32_t line, const text::ParsedGroup& row_group,
                      const std::vector<const TextEdit*>& edits, std::vector<ChangedCell>& out) {
  const auto& headings = row_group.headings;
  // An ABBR row's code is a code of the heading its ABBR_HDNG names.
  const bool abbr = row_group.code == "ABBR";
  const auto declared_for = std::find(headings.begin(), headings.end(), "ABBR_HDNG");
  const auto rewritten = [&](std::string_view h) { return rewrites.find(h) != rewrites.end(); };
  if (abbr ? declared_for == headings.end() : std::none_of(headings.begin(), headings.end(), rewritten)) return;
  const std::string_view record = *detail::record_at(parsed, line);
  const std::string edited = detail::edited_record(record, edits);
  std::vector<text::FieldSpan> before, after, spans;
  text::scan_field_spans(record, before);
  text::scan_field_spans(edited, after);
  for (std::size_t h = 0; h < headings.size() && h + 1 < std::min(before.size(), after.size()); ++h) {
    if (abbr ? headings[h] != "ABBR_CODE" : !rewritten(headings[h])) continue;
    if (written_alike(record, before[h + 1], edited, after[h + 1])) continue;
    std::string value = text::unquote_field(edited, after[h + 1]);
    if (text::unquote_field(record, before[h + 1]) == value) continue;
    std::string declared;  // the heading an ABBR row's code counts under
    const std::size_t declared_at = std::size_t(declared_for - headings.begin()) + 1;
    if (abbr && declared_at < after.size()) declared = text::unquote_field(edited, after[declared_at]);
    if (!rewritten(abbr ? std::string_view(declared) : std::string_view(headings[h])) ||
        own.rewrites(line, record, h, spans))
      continue;
    out.push_back(ChangedCell{line, &row_group, h, std::move(value), fix});
  }
}

// The cells under the headings of `rewrites` that the fixes `others`
// change, but those the recode fix `recode` rewrites itself (it rewrites
// them as they stand: no other fix changes them first).
std::vector<ChangedCell> cells_changed(const text::ParsedFile& parsed, const dict::RecodeMap& rewrites,
                                       std::span<const AppliedFix> others, const AppliedFix& recode) {
  std::vector<ChangedCell> out;
  if (rewrites.empty() || others.empty()) return out;
  const RecodeCells own(recode);
  for (std::size_t i = 0; i < others.size(); ++i) {
    std::map<std::uint32_t, std::vector<const TextEdit*>> by_line;
    for (const TextEdit& e : others[i].edits) by_line[e.line].push_back(&e);
    for (const auto& [line, edits] : by_line)
      if (const auto place = detail::data_row_at(parsed, line))
        cells_changed_on(parsed, rewrites, own, i, line, *place->group, edits, out);
  }
  return out;
}

}  // namespace

std::vector<std::size_t> detail::in_recode_way(const text::ParsedFile& whole, const dict::RecodeMap& rewrites,
                                               std::span<const AppliedFix> others, const AppliedFix& recode) {
  const std::optional<text::ParsedFile> judged = judged_blocks(whole);
  std::vector<std::size_t> out;
  for (const ChangedCell& c : cells_changed(judged ? *judged : whole, rewrites, others, recode))
    if (out.empty() || out.back() != c.fix) out.push_back(c.fix);
  return out;
}

void detail::fold_into_recode(const text::ParsedFile& whole, const dict::DictionaryView& view,
                              const dict::RecodeMap& rewrites, std::span<const AppliedFix> others,
                              AppliedFix& recode) {
  const std::optional<text::ParsedFile> judged = judged_blocks(whole);
  const text::ParsedFile& parsed = judged ? *judged : whole;
  const validate::FindingsByRule no_findings;
  const PlanContext cx{parsed, no_findings, view};
  const auto concatenator = dict::tran_rcon_of(parsed);
  std::set<std::pair<std::uint32_t, std::size_t>> folded;  // (line, column)
  for (const ChangedCell& c : cells_changed(parsed, rewrites, others, recode)) {
    const text::ParsedGroup& g = *c.group;
    if (g.code == "ABBR" || c.column >= g.types.size() || unicode::trim(g.types[c.column]) != "PA") continue;
    const auto rules = rewrites.find(g.headings[c.column]);
    // A rewrite to the same code (a case rewrite to the spelling the cell
    // takes) leaves the cell to the fix that changes it.
    std::optional<std::string> value = dict::recode_cell(c.after, concatenator, rules->second);
    if (value == c.after) value.reset();
    const auto field = value ? cx.field_at(c.line, c.column) : std::nullopt;
    if (!field || !folded.emplace(c.line, c.column).second) continue;
    std::string written =
        field_text(cx.quoted(c.line, *field), *value).value_or('"' + double_quotes(*value) + '"');
    recode.edits.push_back(replace(c.line, field->span, std::string(field->raw), std::move(written)));
  }
  if (folded.empty()) return;
  // The label counts the cells it rewrites now.
  std::uint64_t cells = 0, rows_removed = 0;
  for (const TextEdit& e : recode.edits) {
    if (deletes_record(recode, e)) ++rows_removed;
    else if (const auto place = data_row_at(parsed, e.line); place && place->group->code != "ABBR") ++cells;
    recode.line = std::min(*recode.line, e.line);
  }
  recode.label = recode_label(rewrites, cells, rows_removed);
}

detail::CodeUses detail::code_use(const text::ParsedFile& whole, const dict::RecodeMap& map) {
  CodeUses out;  // the map's order is the rewrites' own
  for (const auto& [heading, rules] : map)
    for (const auto& rule : rules) out.emplace_back(MapRewrite{heading, rule.first, rule.second}, CodeUse{});
  if (map.empty()) return out;
  dict::CodeTable<CodeUse*> uses;  // by (heading, code), views into `out`
  uses.reserve(out.size());
  for (auto& [rewrite, use] : out) uses.emplace(dict::CodeKey{rewrite.heading, rewrite.code}, &use);
  const std::optional<text::ParsedFile> judged = judged_blocks(whole);
  const text::ParsedFile& parsed = judged ? *judged : whole;
  const auto concatenator = dict::tran_rcon_of(parsed);
  const auto use_at = [&](std::string_view heading, std::string_view code) -> CodeUse* {
    const auto use = uses.find(dict::CodeKey{heading, code});
    return use == uses.end() ? nullptr : use->second;
  };
  for (const auto& entry : parsed.groups) {
    const std::string_view code = entry.first;
    const text::ParsedGroup& g = entry.second;  // named: a lambda below uses it
    // The first column of each heading, as the recode service reads a group: by
    // name, made once the group has a column the map names.
    std::unordered_map<std::string_view, std::size_t> first;
    for (std::size_t c = 0; c < g.headings.size() && code != "ABBR"; ++c) {
      if (!map.count(g.headings[c]) || c >= g.types.size() || unicode::trim(g.types[c]) != "PA") continue;
      if (first.empty()) first = dict::first_columns(g);
      if (first.at(g.headings[c]) != c) continue;
      for (const text::DataRow& row : g.rows)
        dict::for_each_code(text::group_cell_or_empty(g, row, c), concatenator, [&](std::string_view part) {
          if (CodeUse* use = use_at(g.headings[c], part)) ++use->cells;
        });
    }
  }
  const text::ParsedGroup* abbr = parsed.group("ABBR");
  if (!abbr) return out;
  const auto heading = std::find(abbr->headings.begin(), abbr->headings.end(), "ABBR_HDNG");
  const auto code = std::find(abbr->headings.begin(), abbr->headings.end(), "ABBR_CODE");
  if (heading != abbr->headings.end() && code != abbr->headings.end())
    for (const text::DataRow& row : abbr->rows)
      if (CodeUse* use = use_at(text::group_cell_or_empty(*abbr, row, std::size_t(heading - abbr->headings.begin())),
                                text::group_cell_or_empty(*abbr, row, std::size_t(code - abbr->headings.begin()))))
        use->declared = true;
  return out;
}

const detail::CodeUse* detail::use_of(const CodeUses& uses, const MapRewrite& rewrite) {
  const auto at = std::lower_bound(uses.begin(), uses.end(), rewrite,
                                   [](const auto& entry, const MapRewrite& r) { return entry.first < r; });
  return at != uses.end() && at->first == rewrite ? &at->second : nullptr;
}

bool detail::gives_up(const SkippedCodeFix& s, std::string_view heading, std::string_view code,
                      std::string_view target) {
  return s.heading == heading && s.target == target && std::find(s.codes.begin(), s.codes.end(), code) != s.codes.end();
}

}  // namespace qdl::fix
