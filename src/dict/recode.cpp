// Code recoding: checking a recode map, planning case standardisation and
// turning a plan into edits, drops and key collisions.
#include "dict/recode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "dict/registry.hpp"
#include "text/model.hpp"
#include "unicode/unicode.hpp"

namespace qdl::dict {
namespace {

using Rules = std::map<std::string, std::string, std::less<>>;

std::optional<std::size_t> heading_position(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

std::string_view cell_or_empty(const text::ParsedGroup& g, const text::DataRow& row, std::size_t column) {
  return text::group_cell_or_empty(g, row, column);
}

bool column_is_pa(const text::ParsedGroup& g, std::size_t column) {
  return column < g.types.size() && unicode::trim(g.types[column]) == "PA";
}

struct AbbrRow {
  std::string_view heading;
  std::uint32_t row;
  std::string_view code;
};

std::vector<AbbrRow> abbr_rows(const text::ParsedFile& doc) {
  std::vector<AbbrRow> out;
  const text::ParsedGroup* abbr = doc.group("ABBR");
  if (!abbr) return out;
  auto h = heading_position(abbr->headings, "ABBR_HDNG"), c = heading_position(abbr->headings, "ABBR_CODE");
  if (!h || !c) return out;
  for (std::size_t r = 0; r < abbr->rows.size(); ++r) {
    std::string_view heading = cell_or_empty(*abbr, abbr->rows[r], *h);
    std::string_view code = cell_or_empty(*abbr, abbr->rows[r], *c);
    if (!heading.empty() && !code.empty()) out.push_back({heading, std::uint32_t(r), code});
  }
  return out;
}

std::optional<std::string> standard_spelling(const DictionaryView& view, std::string_view heading,
                                             std::string_view code) {
  auto codes = case_variant_codes(view, heading, code);
  if (codes.size() != 1) return std::nullopt;
  return std::string(codes[0]);
}

// Spellings grouped by (heading, lower-cased effective code), in order of
// first appearance; views into the documents and the map.
struct Spelling {
  std::string_view code;
  std::string_view effective;
  std::vector<std::uint32_t> inputs;
};
struct SpellingGroup {
  std::string_view heading;
  std::vector<Spelling> spellings;
};

// (heading, lower-cased code): the heading a view into a document.
using SpellingKey = std::pair<std::string_view, std::string>;
struct SpellingKeyHash {
  std::size_t operator()(const SpellingKey& key) const noexcept { return CodeKeyHash{}(CodeKey{key.first, key.second}); }
};

std::vector<SpellingGroup> collect_spellings(std::span<const text::ParsedFile* const> docs, const RecodeMap* map) {
  std::vector<SpellingGroup> groups;
  std::unordered_map<SpellingKey, std::size_t, SpellingKeyHash> index;
  const CodeTable<const std::string*> rules = map ? index_rules(*map) : CodeTable<const std::string*>();
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    const std::vector<AbbrRow> rows = abbr_rows(*docs[i]);
    index.reserve(index.size() + rows.size());
    for (const AbbrRow& r : rows) {
      std::string_view effective = r.code;
      if (const auto c = rules.find(CodeKey{r.heading, r.code}); c != rules.end()) effective = *c->second;
      auto [it, added] = index.try_emplace(SpellingKey{r.heading, unicode::to_lower(effective)}, groups.size());
      if (added) groups.push_back(SpellingGroup{r.heading, {}});
      auto& spellings = groups[it->second].spellings;
      auto s = std::find_if(spellings.begin(), spellings.end(), [&](const Spelling& x) { return x.code == r.code; });
      if (s == spellings.end()) {
        spellings.push_back(Spelling{r.code, effective, {i}});
      } else if (s->inputs.back() != i) {
        s->inputs.push_back(i);
      }
    }
  }
  return groups;
}

std::optional<RecodeError> check_map(std::span<const text::ParsedFile* const> docs, const RecodeMap& map) {
  const CodeTable<const std::string*> index = index_rules(map);
  // Each heading of the map by its place in it: whether a PA column carries
  // it, and the targets of its rules that cells or ABBR rows use. Every
  // group and ABBR row is read once, whatever the map's headings.
  std::unordered_map<std::string_view, std::size_t> slot;
  for (const auto& entry : map) slot.emplace(entry.first, slot.size());
  std::vector<bool> carried(map.size(), false);
  std::vector<std::unordered_set<const std::string*>> used(map.size());  // the targets of the rules used
  const auto use = [&](std::size_t at, std::string_view heading, std::string_view code) {
    if (const auto rule = index.find(CodeKey{heading, code}); rule != index.end()) used[at].insert(rule->second);
  };
  for (const text::ParsedFile* doc : docs) {
    const auto concat = tran_rcon_of(*doc);
    for (const auto& [code, group] : doc->groups) {
      if (code == "ABBR") continue;
      std::unordered_set<std::string_view> seen;  // a heading named twice: its first column
      for (std::size_t pos = 0; pos < group.headings.size(); ++pos) {
        const std::string_view heading = group.headings[pos];
        const auto at = slot.find(heading);
        if (at == slot.end() || !seen.insert(heading).second || !column_is_pa(group, pos)) continue;
        carried[at->second] = true;
        for (const text::DataRow& row : group.rows)
          for_each_code(cell_or_empty(group, row, pos), concat,
                        [&](std::string_view c) { use(at->second, heading, c); });
      }
    }
    for (const AbbrRow& r : abbr_rows(*doc))
      if (const auto at = slot.find(r.heading); at != slot.end()) use(at->second, r.heading, r.code);
  }
  for (const auto& [heading, rules] : map) {
    const std::size_t at = slot.at(heading);
    if (!carried[at]) return RecodeError{RecodeErrc::NotPaHeading, heading, {}};
    for (const auto& [code, target] : rules) {
      if (!used[at].count(&target)) return RecodeError{RecodeErrc::CodeNotUsed, heading, code};
      if (target.empty()) return RecodeError{RecodeErrc::EmptyTarget, heading, code};
      if (target.find_first_of("\r\n") != std::string::npos)
        return RecodeError{RecodeErrc::LineBreakTarget, heading, code};
    }
  }
  return std::nullopt;
}

// Views into the documents and the edits, which outlive the search for collisions.
using KeyValues = std::vector<std::string_view>;

std::vector<std::string> owned(const KeyValues& values) { return {values.begin(), values.end()}; }

// KEY values hashed, for the searches that group rows by them.
struct KeyValuesHash {
  std::size_t operator()(const KeyValues& values) const noexcept {
    std::size_t h = 0;
    for (std::string_view v : values) h = hash_after(h, v);
    return h;
  }
};

struct RowKey {
  std::uint32_t input;
  std::uint32_t row;
  KeyValues before;
  KeyValues after;
  std::vector<std::pair<std::string, std::string>> codes;
};

// A collision and the number of KEY columns it was found by, which orders
// the collisions.
struct FoundCollision {
  std::size_t key_columns;
  RecodeCollision collision;
};

// The groups other than ABBR whose cells the edits rewrite, in code order.
std::set<std::string, std::less<>> edited_groups(std::span<const CellEdit> edits) {
  std::set<std::string, std::less<>> out;
  for (const CellEdit& e : edits) {
    if (e.group != "ABBR") out.insert(e.group);
  }
  return out;
}

// The edits of group `g`: `edits` are sorted by (group, input, row, column).
std::span<const CellEdit> edits_of(std::span<const CellEdit> edits, std::string_view g) {
  const auto [from, to] = std::equal_range(edits.begin(), edits.end(), g, [](const auto& a, const auto& b) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, CellEdit>) return std::string_view(a.group) < b;
    else return a < std::string_view(b.group);
  });
  return {from, to};
}

// The edits of row `r` of input `i` among the edits of its group (sorted by
// input, row and column), from `from` on: the rows asked for in (input,
// row) order, each search goes on where the one before stopped.
std::span<const CellEdit> edits_of_row(std::span<const CellEdit> edits, std::span<const CellEdit>::iterator& from,
                                       std::uint32_t i, std::uint32_t r) {
  const auto before = [&](const CellEdit& e) { return std::tie(e.input, e.row) < std::tie(i, r); };
  while (from != edits.end() && before(*from)) ++from;
  auto to = from;
  while (to != edits.end() && to->input == i && to->row == r) ++to;
  return {from, to};
}

// Headings of a group, all inputs together, up to which a walk finds one
// sooner than a hash.
constexpr std::size_t kWalkedHeadings = 32;

// The columns a group's rows are told apart by: the dictionary's KEY
// headings that some input carries, else every heading any input carries
// (in order of first appearance).
std::vector<std::string> collision_key_columns(std::span<const text::ParsedFile* const> docs, const std::string& g) {
  std::vector<std::string> union_headings;
  std::size_t written = 0;
  for (const text::ParsedFile* doc : docs)
    if (const text::ParsedGroup* pg = doc->group(g)) written += pg->headings.size();
  // A wide group's headings are looked up by hash, a narrow one's walked.
  std::unordered_set<std::string_view> held;  // views into the documents
  const auto holds = [&](std::string_view h) {
    if (written > kWalkedHeadings) return held.count(h) != 0;
    return std::find(union_headings.begin(), union_headings.end(), h) != union_headings.end();
  };
  for (const text::ParsedFile* doc : docs) {
    if (const text::ParsedGroup* pg = doc->group(g)) {
      for (const std::string& h : pg->headings) {
        if (holds(h)) continue;
        union_headings.push_back(h);
        if (written > kWalkedHeadings) held.insert(h);
      }
    }
  }
  std::vector<std::string> key_columns;
  if (const GroupDescriptor* d = registry_lookup(g)) {
    for (const std::string& k : key_heading_names(*d)) {
      if (holds(k)) key_columns.push_back(k);
    }
  }
  if (key_columns.empty()) key_columns = union_headings;
  return key_columns;
}

// Where the KEY columns of a group stand in each input (empty for an input
// without the group), and each input's concatenator.
struct KeyPlaces {
  std::vector<std::vector<std::optional<std::size_t>>> positions;
  std::vector<std::optional<std::string_view>> concat;
};

KeyPlaces key_places(std::span<const text::ParsedFile* const> docs, const std::string& g,
                     const std::vector<std::string>& key_columns) {
  KeyPlaces out{std::vector<std::vector<std::optional<std::size_t>>>(docs.size()),
                std::vector<std::optional<std::string_view>>(docs.size())};
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    const text::ParsedGroup* pg = docs[i]->group(g);
    if (!pg) continue;
    out.concat[i] = tran_rcon_of(*docs[i]);
    for (const std::string& k : key_columns) out.positions[i].push_back(heading_position(pg->headings, k));
  }
  return out;
}

// Row `r` of `pg` in input `i`, with its KEY values before and after the
// plan and the (heading, code) pairs the plan rewrites in them:
// `rewritten(column, before)` is what the plan makes of a cell (null when it
// leaves the cell alone), a string that outlives the row.
template <class Rewritten>
RowKey row_key(const text::ParsedGroup& pg, std::uint32_t i, std::uint32_t r, const std::vector<std::string>& key_columns,
               const KeyPlaces& places, const CodeTable<const std::string*>& rules, const Rewritten& rewritten) {
  RowKey rk{i, r, {}, {}, {}};
  rk.before.reserve(key_columns.size());
  rk.after.reserve(key_columns.size());
  for (std::size_t k = 0; k < key_columns.size(); ++k) {
    const std::optional<std::size_t> at = places.positions[i][k];
    const std::string_view before = at ? cell_or_empty(pg, pg.rows[r], *at) : std::string_view();
    rk.before.emplace_back(before);
    const std::string* after = at ? rewritten(std::uint32_t(*at), before) : nullptr;
    rk.after.push_back(after ? std::string_view(*after) : before);
    if (!after) continue;
    for_each_code(before, places.concat[i], [&](std::string_view c) {
      if (rules.count(CodeKey{key_columns[k], c})) rk.codes.emplace_back(key_columns[k], std::string(c));
    });
  }
  return rk;
}

// Every row of group `g` in every input, as row_key reads it under the
// edits of the plan `rules`.
std::vector<RowKey> row_keys(std::span<const text::ParsedFile* const> docs, const std::string& g,
                             const std::vector<std::string>& key_columns, const CodeTable<const std::string*>& rules,
                             std::span<const CellEdit> edits) {
  std::vector<RowKey> rows;
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    if (const text::ParsedGroup* pg = docs[i]->group(g)) rows.reserve(rows.size() + pg->rows.size());
  }
  const KeyPlaces places = key_places(docs, g, key_columns);
  auto next = edits.begin();
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    const text::ParsedGroup* pg = docs[i]->group(g);
    if (!pg) continue;
    for (std::uint32_t r = 0; r < pg->rows.size(); ++r) {
      const std::span<const CellEdit> row_edits = edits_of_row(edits, next, i, r);
      const auto edited = [&](std::uint32_t column, std::string_view) -> const std::string* {
        const auto e =
            std::find_if(row_edits.begin(), row_edits.end(), [&](const CellEdit& x) { return x.column == column; });
        return e == row_edits.end() ? nullptr : &e->value;
      };
      rows.push_back(row_key(*pg, i, r, key_columns, places, rules, edited));
    }
  }
  return rows;
}

// Whether rows sharing KEY values after the edits held different ones before.
bool keys_differ(std::span<const RowKey* const> rows) {
  for (const RowKey* r : rows.subspan(1)) {
    if (r->before != rows[0]->before) return true;
  }
  return false;
}

// The collision of rows of group `g` that share KEY values after the edits,
// in (input, row) order.
RecodeCollision collision_of(const std::string& g, std::span<const RowKey* const> rows) {
  RecodeCollision c{g, owned(rows[0]->after), {}, {}};
  for (const RowKey* r : rows) {
    c.rows.push_back(CollidingRow{r->input, r->row, owned(r->before)});
    for (const auto& pair : r->codes) {
      if (std::find(c.codes.begin(), c.codes.end(), pair) == c.codes.end()) c.codes.push_back(pair);
    }
  }
  return c;
}

// The rows that share KEY values after the edits where they held different
// ones before, a list for each such KEY values, each list in (input, row)
// order (the order `rows` come in). The rows are put in order by the hash
// of their values: only rows of one hash are compared value by value.
std::vector<std::vector<const RowKey*>> shared_keys(const std::vector<RowKey>& rows) {
  std::vector<std::pair<std::size_t, const RowKey*>> order;
  order.reserve(rows.size());
  for (const RowKey& r : rows) order.emplace_back(KeyValuesHash{}(r.after), &r);
  std::sort(order.begin(), order.end());
  const auto by_values = [](const auto& a, const auto& b) {
    return std::tie(a.second->after, a.second) < std::tie(b.second->after, b.second);
  };
  std::vector<std::vector<const RowKey*>> out;
  for (auto run = order.begin(); run != order.end();) {
    const auto run_end = std::find_if(run, order.end(), [&](const auto& x) { return x.first != run->first; });
    std::sort(run, run_end, by_values);
    for (auto same = run; same != run_end;) {
      const auto same_end =
          std::find_if(same, run_end, [&](const auto& x) { return x.second->after != same->second->after; });
      if (same_end - same > 1) {
        std::vector<const RowKey*> holders;
        for (auto it = same; it != same_end; ++it) holders.push_back(it->second);
        if (keys_differ(holders)) out.push_back(std::move(holders));
      }
      same = same_end;
    }
    run = run_end;
  }
  return out;
}

// The rows of group `g` that would share KEY values after the edits where
// they held different ones before, one collision per shared key, in key
// order.
void collisions_among(const std::string& g, const std::vector<RowKey>& rows, std::size_t key_columns,
                      std::vector<FoundCollision>& found) {
  std::vector<std::vector<const RowKey*>> shared = shared_keys(rows);
  std::sort(shared.begin(), shared.end(),
            [](const auto& a, const auto& b) { return a.front()->after < b.front()->after; });
  for (const auto& same : shared) found.push_back(FoundCollision{key_columns, collision_of(g, same)});
}

// The KEY collisions the edits would cause, those found by fewer KEY
// columns first.
void find_collisions(std::span<const text::ParsedFile* const> docs, const CodeTable<const std::string*>& rules,
                     RecodeEdits& edits) {
  std::vector<FoundCollision> found;
  for (const std::string& g : edited_groups(edits.cell_edits)) {
    const std::vector<std::string> key_columns = collision_key_columns(docs, g);
    collisions_among(g, row_keys(docs, g, key_columns, rules, edits_of(edits.cell_edits, g)), key_columns.size(),
                     found);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundCollision& a, const FoundCollision& b) { return a.key_columns < b.key_columns; });
  for (FoundCollision& f : found) edits.collisions.push_back(std::move(f.collision));
}

// recode_cell with the lookup `target_of` (a code's target, null when it has
// no rule). A cell without the concatenator is one code: no split.
template <class TargetOf>
std::optional<std::string> recode_with(std::string_view cell, std::optional<std::string_view> concat,
                                       const TargetOf& target_of) {
  if (!concat || concat->empty() || cell.find(*concat) == std::string_view::npos) {
    const std::string* target = target_of(cell);
    return target ? std::optional<std::string>(*target) : std::nullopt;
  }
  auto codes = split_codes(cell, concat);
  bool any = false;
  for (std::string_view c : codes) any |= target_of(c) != nullptr;
  if (!any) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i) out.append(*concat);
    const std::string* target = target_of(codes[i]);
    out.append(target ? std::string_view(*target) : codes[i]);
  }
  return out;
}

// Whether two values that column `heading` of group `code` holds are
// rewritten alike by the rules `rules` holds (or one to another it holds
// and keeps); `columns` are the group's first_columns in each input.
bool rewrites_alike(std::span<const text::ParsedFile* const> docs, std::string_view code, const std::string& heading,
                    std::span<const std::unordered_map<std::string_view, std::size_t>> columns,
                    const CodeTable<const std::string*>& rules) {
  const auto target_of = [&](std::string_view c) -> const std::string* {
    const auto rule = rules.find(CodeKey{heading, c});
    return rule == rules.end() ? nullptr : rule->second;
  };
  std::unordered_map<std::string_view, std::string_view> source_of;  // a value after, and the value it was
  std::deque<std::string> rewritten;                                 // the values after that a rule made
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const text::ParsedGroup* pg = docs[i]->group(code);
    if (!pg) continue;
    const auto column = columns[i].find(heading);
    const std::optional<std::size_t> at =
        column == columns[i].end() ? std::nullopt : std::optional<std::size_t>(column->second);
    const bool pa = at && column_is_pa(*pg, *at);
    const auto concat = tran_rcon_of(*docs[i]);
    for (const text::DataRow& row : pg->rows) {
      const std::string_view before = at ? cell_or_empty(*pg, row, *at) : std::string_view();
      std::optional<std::string> after = pa ? recode_with(before, concat, target_of) : std::nullopt;
      const std::string_view value = after ? std::string_view(rewritten.emplace_back(std::move(*after))) : before;
      const auto [seen, fresh] = source_of.try_emplace(value, before);
      if (!fresh && seen->second != before) return true;
    }
  }
  return false;
}

// Whether the plan whose rules `rules` holds may make rows of a group share
// KEY values they did not share before. It cannot where, in every KEY column
// it rewrites, no two values the column holds are rewritten alike: rows then
// share KEY values after exactly when they did before. One walk over those
// columns, where the search for collisions indexes every row of their groups.
bool may_collide(std::span<const text::ParsedFile* const> docs, const RecodePlan& plan,
                 const CodeTable<const std::string*>& rules) {
  // Only a group holding a heading of the plan can hold a KEY column it rewrites.
  std::set<std::string_view> codes;  // views into the documents
  for (const text::ParsedFile* doc : docs)
    for (const auto& [code, group] : doc->groups)
      if (code != "ABBR" && std::any_of(group.headings.begin(), group.headings.end(),
                                        [&](const std::string& h) { return plan.count(h) != 0; }))
        codes.insert(code);
  for (const std::string_view code : codes) {
    std::vector<std::unordered_map<std::string_view, std::size_t>> columns(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i)
      if (const text::ParsedGroup* pg = docs[i]->group(code)) columns[i] = first_columns(*pg);
    for (const std::string& heading : collision_key_columns(docs, std::string(code)))
      if (plan.count(heading) && rewrites_alike(docs, code, heading, columns, rules)) return true;
  }
  return false;
}

// A group the collision search reads: its rows, and their places by KEY
// values after the rules left (ascending).
struct SearchGroup {
  std::string code;
  std::vector<std::string> key_columns;
  KeyPlaces places;
  std::vector<const text::ParsedGroup*> inputs;  // the group in each input, or null
  std::vector<RowKey> rows;
  // The rows sharing each KEY values after the rules, and whether those
  // values stand among the search's collisions.
  struct Sharing {
    std::vector<std::uint32_t> rows;
    bool colliding = false;
  };
  std::unordered_map<KeyValues, Sharing, KeyValuesHash> by_after;
};

}  // namespace

std::string recode_error_message(const RecodeError& e) {
  switch (e.code) {
    case RecodeErrc::NotPaHeading:
      return "recode names " + e.heading + ", which no input carries as a PA heading; only PA codes can be recoded";
    case RecodeErrc::CodeNotUsed:
      return "recode maps " + e.code_text + " under " + e.heading +
             ", but no input uses that code there (codes are matched exactly, letter case included)";
    case RecodeErrc::EmptyTarget:
      return "recode maps " + e.code_text + " under " + e.heading + " to an empty code; name the code to rewrite it to";
    case RecodeErrc::LineBreakTarget:
      return "recode maps " + e.code_text + " under " + e.heading +
             " to a code holding a line break (CR or LF), which no AGS4 cell may hold; name the code without it";
  }
  return {};
}

std::optional<std::string_view> tran_rcon_of(const text::ParsedFile& doc) {
  const text::ParsedGroup* tran = doc.group("TRAN");
  if (!tran || tran->rows.empty()) return std::nullopt;
  auto pos = heading_position(tran->headings, "TRAN_RCON");
  if (!pos) return std::nullopt;
  auto cell = text::group_cell(*tran, tran->rows[0], *pos);
  if (!cell || cell->empty()) return std::nullopt;
  return cell;
}

std::vector<std::string_view> split_codes(std::string_view cell, std::optional<std::string_view> concat) {
  std::vector<std::string_view> out;
  for_each_code(cell, concat, [&](std::string_view code) { out.push_back(code); });
  return out;
}

std::optional<std::string> recode_cell(std::string_view cell, std::optional<std::string_view> concat, const Rules& rules) {
  return recode_with(cell, concat, [&](std::string_view code) -> const std::string* {
    const auto it = rules.find(code);
    return it == rules.end() ? nullptr : &it->second;
  });
}

std::unordered_map<std::string_view, std::size_t> first_columns(const text::ParsedGroup& pg) {
  std::unordered_map<std::string_view, std::size_t> out;
  for (std::size_t c = 0; c < pg.headings.size(); ++c) out.try_emplace(pg.headings[c], c);
  return out;
}

CodeTable<const std::string*> index_rules(const RecodePlan& plan) {
  CodeTable<const std::string*> out;
  std::size_t rules = 0;
  for (const auto& entry : plan) rules += entry.second.size();
  out.reserve(rules);
  for (const auto& [heading, codes] : plan)
    for (const auto& [code, target] : codes) out.emplace(CodeKey{heading, code}, &target);
  return out;
}

std::optional<RecodeError> check_recode_map(std::span<const text::ParsedFile* const> docs, const RecodeMap& map) {
  return check_map(docs, map);
}

RecodePlan recode_plan(std::span<const text::ParsedFile* const> docs, const DictionaryView& view,
                       const RecodeMap& map, CodeCaseMode mode) {
  if (mode != CodeCaseMode::Standard) return map;
  return StandardPlan(docs, view, map).plan();
}

// The ABBR spellings of each heading grouped by their reading under the
// rules left, lower-cased. A group of two spellings or more, none of them
// ruled and none read as a rule's target (the caller's rules decide those),
// is rewritten whole to the view's one standard spelling of its first.
struct StandardPlan::State {
  struct Spelling {
    std::string_view heading, code;  // views into the documents
    std::size_t group = 0;
  };
  struct Group {
    std::vector<std::size_t> spellings;  // in the order they are first written
    std::size_t ruled = 0;               // spellings whose code has a rule left
    std::optional<std::string> standard;  // what every spelling is rewritten to, when planned
  };

  const DictionaryView& view;
  RecodeMap rules;
  std::vector<Spelling> spellings;  // in the order they are first written
  std::vector<Group> groups;
  std::unordered_map<SpellingKey, std::size_t, SpellingKeyHash> group_of;  // (heading, lower-cased reading)
  CodeTable<std::size_t> spelling_of;                                      // (heading, code)
  std::map<std::pair<std::string, std::string>, std::size_t, std::less<>> targets;  // rules left to each

  State(const DictionaryView& v, RecodeMap map) : view(v), rules(std::move(map)) {}

  const std::string* rule_of(std::string_view heading, std::string_view code) const {
    const auto h = rules.find(heading);
    if (h == rules.end()) return nullptr;
    const auto r = h->second.find(code);
    return r == h->second.end() ? nullptr : &r->second;
  }
  std::size_t group_for(std::string_view heading, std::string_view reading) {
    const auto [it, added] = group_of.try_emplace(SpellingKey{heading, unicode::to_lower(reading)}, groups.size());
    if (added) groups.emplace_back();
    return it->second;
  }
  void join(std::size_t s, std::size_t g) {
    spellings[s].group = g;
    std::vector<std::size_t>& list = groups[g].spellings;
    list.insert(std::lower_bound(list.begin(), list.end(), s), s);
  }
  std::optional<std::string> planned(const Group& g) const {
    if (g.ruled || g.spellings.size() < 2) return std::nullopt;
    const std::string_view heading = spellings[g.spellings.front()].heading;
    for (std::size_t s : g.spellings)
      if (targets.count(std::pair(std::string(heading), std::string(spellings[s].code)))) return std::nullopt;
    return standard_spelling(view, heading, spellings[g.spellings.front()].code);
  }
  // Plans group `g` again: true when its rewrites change (`moved`: a spelling joined it).
  bool replan(std::size_t g, bool moved) {
    std::optional<std::string> now = planned(groups[g]);
    const bool changed = now != groups[g].standard || (now && moved);
    groups[g].standard = std::move(now);
    return changed;
  }
};

StandardPlan::StandardPlan(std::span<const text::ParsedFile* const> docs, const DictionaryView& view, RecodeMap map)
    : state_(std::make_unique<State>(view, std::move(map))) {
  State& s = *state_;
  for (const text::ParsedFile* doc : docs)
    for (const AbbrRow& r : abbr_rows(*doc))
      if (s.spelling_of.try_emplace(CodeKey{r.heading, r.code}, s.spellings.size()).second)
        s.spellings.push_back({r.heading, r.code});
  for (const auto& [heading, codes] : s.rules)
    for (const auto& rule : codes) ++s.targets[{heading, rule.second}];
  for (std::size_t i = 0; i < s.spellings.size(); ++i) {
    const std::string* rule = s.rule_of(s.spellings[i].heading, s.spellings[i].code);
    const std::size_t g = s.group_for(s.spellings[i].heading, rule ? std::string_view(*rule) : s.spellings[i].code);
    s.spellings[i].group = g;
    s.groups[g].spellings.push_back(i);
    s.groups[g].ruled += rule != nullptr;
  }
  for (State::Group& g : s.groups) g.standard = s.planned(g);
}

StandardPlan::~StandardPlan() = default;

RecodePlan StandardPlan::plan() const {
  RecodePlan plan = state_->rules;
  for (const State::Group& g : state_->groups) {
    if (!g.standard) continue;
    for (std::size_t i : g.spellings) {
      const State::Spelling& s = state_->spellings[i];
      plan[std::string(s.heading)][std::string(s.code)] = *g.standard;
    }
  }
  return plan;
}

bool StandardPlan::give_up(std::string_view heading, std::string_view code, std::string_view target) {
  State& s = *state_;
  const auto rules = s.rules.find(heading);
  if (rules == s.rules.end()) return false;
  const auto rule = rules->second.find(code);
  if (rule == rules->second.end() || rule->second != target) return false;
  const auto count = s.targets.find(std::pair(std::string(heading), std::string(target)));
  if (--count->second == 0) s.targets.erase(count);
  const auto target_group = s.group_of.find(SpellingKey{heading, unicode::to_lower(target)});
  const auto spelling = s.spelling_of.find(CodeKey{heading, code});
  rules->second.erase(rule);  // `heading`, `code` and `target` may be views into it: read no more
  if (rules->second.empty()) s.rules.erase(rules);
  bool changed = false;
  if (spelling != s.spelling_of.end()) {  // read as written again, in the group of its own reading
    const std::size_t i = spelling->second;
    State::Group& from = s.groups[s.spellings[i].group];
    from.spellings.erase(std::find(from.spellings.begin(), from.spellings.end(), i));
    --from.ruled;
    changed |= s.replan(s.spellings[i].group, false);
    s.join(i, s.group_for(s.spellings[i].heading, s.spellings[i].code));
    changed |= s.replan(s.spellings[i].group, true);
  } else if (target_group != s.group_of.end()) {  // a rule of a code no ABBR row declares
    changed |= s.replan(target_group->second, false);
  }
  return changed;
}

Expected<RecodePlanning, RecodeError> plan_recode(std::span<const text::ParsedFile* const> docs,
                                                  const DictionaryView& view, const RecodeMap& map, CodeCaseMode mode) {
  if (auto refused = check_recode_map(docs, map)) return unexpected(std::move(*refused));
  RecodePlanning out;
  out.plan = recode_plan(docs, view, map, mode);
  for (const SpellingGroup& g : collect_spellings(docs, nullptr)) {
    if (g.spellings.size() < 2) continue;
    CodeCaseFinding f{std::string(g.heading), {}, standard_spelling(view, g.heading, g.spellings[0].code), std::nullopt};
    auto rules = out.plan.find(g.heading);
    std::optional<std::string> common;
    bool same = true;
    for (const Spelling& s : g.spellings) {
      f.spellings.push_back(CodeSpelling{std::string(s.code), s.inputs});
      std::string mapped(s.code);
      if (rules != out.plan.end()) {
        auto it = rules->second.find(s.code);
        if (it != rules->second.end()) mapped = it->second;
      }
      if (!common) common = mapped;
      else same &= *common == mapped;
    }
    if (same) f.resolved = common;
    out.findings.push_back(std::move(f));
  }
  return out;
}

namespace {

// The edits that carry out `plan`, whose rules `index` holds, without the
// collisions they cause.
RecodeEdits edits_under(std::span<const text::ParsedFile* const> docs, const DictionaryView& view,
                        const RecodePlan& plan, const CodeTable<const std::string*>& index) {
  RecodeEdits edits;
  auto rewrite_of = [&](std::string_view heading, std::string_view code) -> const std::string* {
    const auto rule = index.find(CodeKey{heading, code});
    return rule == index.end() ? nullptr : rule->second;
  };

  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    const auto concat = tran_rcon_of(*docs[i]);
    for (const auto& [code, group] : docs[i]->groups) {  // ascending group code
      if (code == "ABBR") continue;
      for (std::size_t c = 0; c < group.headings.size(); ++c) {
        auto rules = plan.find(group.headings[c]);
        if (rules == plan.end() || !column_is_pa(group, c)) continue;
        const std::string_view heading = rules->first;
        const auto target_of = [&](std::string_view part) { return rewrite_of(heading, part); };
        for (std::uint32_t r = 0; r < group.rows.size(); ++r) {
          if (auto value = recode_with(cell_or_empty(group, group.rows[r], c), concat, target_of))
            edits.cell_edits.push_back(CellEdit{code, std::move(*value), i, r, std::uint32_t(c)});
        }
      }
    }
  }

  std::unordered_set<CodeKey, CodeKeyHash> kept, rewritten;  // views into the documents and the plan
  for (const text::ParsedFile* doc : docs) {
    for (const AbbrRow& r : abbr_rows(*doc)) {
      if (!rewrite_of(r.heading, r.code)) kept.emplace(r.heading, r.code);
    }
  }
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    const text::ParsedGroup* abbr = docs[i]->group("ABBR");
    if (!abbr) continue;
    auto code_col = heading_position(abbr->headings, "ABBR_CODE");
    auto desc_col = heading_position(abbr->headings, "ABBR_DESC");
    for (const AbbrRow& r : abbr_rows(*docs[i])) {
      const std::string* target = rewrite_of(r.heading, r.code);
      if (!target) continue;
      const CodeKey pair{r.heading, *target};
      if (kept.count(pair) || rewritten.count(pair)) {
        edits.row_drops.push_back(RowDrop{"ABBR", i, r.row});
        continue;
      }
      rewritten.insert(pair);
      edits.cell_edits.push_back(CellEdit{"ABBR", *target, i, r.row, std::uint32_t(*code_col)});
      auto description = lookup_abbreviation(view, r.heading, *target);
      if (description && desc_col && cell_or_empty(*abbr, abbr->rows[r.row], *desc_col) != *description)
        edits.cell_edits.push_back(CellEdit{"ABBR", std::string(*description), i, r.row, std::uint32_t(*desc_col)});
    }
  }

  std::stable_sort(edits.cell_edits.begin(), edits.cell_edits.end(), [](const CellEdit& a, const CellEdit& b) {
    return std::tie(a.group, a.input, a.row, a.column) < std::tie(b.group, b.input, b.row, b.column);
  });
  return edits;
}

}  // namespace

RecodeEdits apply_recode(std::span<const text::ParsedFile* const> docs, const DictionaryView& view,
                         const RecodePlan& plan) {
  if (plan.empty()) return {};
  const CodeTable<const std::string*> index = index_rules(plan);
  RecodeEdits edits = edits_under(docs, view, plan, index);
  if (may_collide(docs, plan, index)) find_collisions(docs, index, edits);
  return edits;
}

RecodeEdits recode_edits(std::span<const text::ParsedFile* const> docs, const DictionaryView& view,
                         const RecodePlan& plan) {
  if (plan.empty()) return {};
  return edits_under(docs, view, plan, index_rules(plan));
}


bool case_rewrites_possible(std::span<const text::ParsedFile* const> docs, const RecodeMap& map) {
  const CodeTable<const std::string*> rules = index_rules(map);
  // The first spelling read under each (heading, lower-cased code), and
  // whether every spelling since had its code or its reading.
  struct Seen {
    std::string_view code, effective;
    bool one_code = true, one_effective = true;
  };
  std::unordered_map<SpellingKey, Seen, SpellingKeyHash> seen;
  for (const text::ParsedFile* doc : docs) {
    for (const AbbrRow& r : abbr_rows(*doc)) {
      const auto rule = rules.find(CodeKey{r.heading, r.code});
      const std::array<std::string_view, 2> readings{r.code, rule == rules.end() ? r.code : *rule->second};
      for (std::string_view e : readings) {
        Seen& s = seen.try_emplace(SpellingKey{r.heading, unicode::to_lower(e)}, Seen{r.code, e}).first->second;
        s.one_code = s.one_code && s.code == r.code;
        s.one_effective = s.one_effective && s.effective == e;
        if (!s.one_code && !s.one_effective) return true;  // two spellings differing in both
      }
    }
  }
  return false;
}

struct CollisionSearch::State {
  std::vector<const text::ParsedFile*> docs;
  RecodePlan plan;
  bool indexed = false;  // the groups read: not until the rules may make rows collide
  CodeTable<const std::string*> rules;  // views into `plan`, less the rules taken out
  std::vector<SearchGroup> groups;      // in group code order
  // The rows each rule (by its target) rewrites a KEY cell of, as (group, row).
  std::unordered_map<const std::string*, std::vector<std::pair<std::uint32_t, std::uint32_t>>> holders;
  std::deque<std::string> written;  // the KEY cells as rewritten, which the rows' views name
  // The colliding KEY values, in the order apply_recode lists their
  // collisions: (KEY columns, group, KEY values).
  std::set<std::tuple<std::size_t, std::size_t, KeyValues>> colliding;

  RowKey read(const SearchGroup& g, std::uint32_t i, std::uint32_t r);
  void add_group(std::span<const text::ParsedFile* const> docs, const std::string& code,
                 std::vector<std::string> key_columns);
  void settle(std::uint32_t g, const KeyValues& key, SearchGroup::Sharing& sharing);
  void reread(std::uint32_t g, std::uint32_t r);
  void index();
};

// Row `r` of the group in input `i` under the rules left, read for every row
// the search indexes and again for every row a rule taken out rewrote. A
// cell holding one code takes its rule's target as it stands in the plan; a
// joined one is written out.
RowKey CollisionSearch::State::read(const SearchGroup& g, std::uint32_t i, std::uint32_t r) {
  const text::ParsedGroup& pg = *g.inputs[i];
  const std::optional<std::string_view> concat = g.places.concat[i];
  const auto rewritten = [&](std::uint32_t column, std::string_view before) -> const std::string* {
    if (!column_is_pa(pg, column)) return nullptr;
    const std::string_view heading = pg.headings[column];
    const auto target_of = [&](std::string_view code) -> const std::string* {
      const auto rule = rules.find(CodeKey{heading, code});
      return rule == rules.end() ? nullptr : rule->second;
    };
    if (!concat || concat->empty() || before.find(*concat) == std::string_view::npos) return target_of(before);
    auto value = recode_with(before, concat, target_of);
    if (!value) return nullptr;
    return &written.emplace_back(std::move(*value));
  };
  return row_key(pg, i, r, g.key_columns, g.places, rules, rewritten);
}

void CollisionSearch::State::add_group(std::span<const text::ParsedFile* const> docs, const std::string& code,
                                       std::vector<std::string> key_columns) {
  const auto gi = std::uint32_t(groups.size());
  SearchGroup& g = groups.emplace_back();
  g.code = code;
  g.places = key_places(docs, code, key_columns);
  g.key_columns = std::move(key_columns);
  for (const text::ParsedFile* doc : docs) g.inputs.push_back(doc->group(code));
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    for (std::uint32_t r = 0; g.inputs[i] && r < g.inputs[i]->rows.size(); ++r) {
      const auto ri = std::uint32_t(g.rows.size());
      g.rows.push_back(read(g, i, r));
      g.by_after[g.rows.back().after].rows.push_back(ri);
      for (const auto& [heading, c] : g.rows.back().codes) {
        auto& held = holders[rules.at(CodeKey{heading, c})];
        if (held.empty() || held.back() != std::pair(gi, ri)) held.emplace_back(gi, ri);
      }
    }
  }
  // KEY values that one row holds alone collide with nothing.
  for (auto& entry : g.by_after)
    if (entry.second.rows.size() > 1) settle(gi, entry.first, entry.second);
}

// Lists the KEY values `key` of group `g`, which `sharing` rows hold, as
// colliding or not, as those rows stand: the ordered list is touched only
// where that changes.
void CollisionSearch::State::settle(std::uint32_t g, const KeyValues& key, SearchGroup::Sharing& sharing) {
  const std::vector<RowKey>& rows = groups[g].rows;
  const RowKey& first = rows[sharing.rows.front()];
  const bool colliding_now = std::any_of(sharing.rows.begin() + 1, sharing.rows.end(),
                                         [&](std::uint32_t r) { return rows[r].before != first.before; });
  if (colliding_now == sharing.colliding) return;
  sharing.colliding = colliding_now;
  auto entry = std::make_tuple(groups[g].key_columns.size(), std::size_t(g), key);
  if (colliding_now) colliding.insert(std::move(entry));
  else colliding.erase(entry);
}

// Reads row `r` of group `g` again, and moves it to its KEY values.
void CollisionSearch::State::reread(std::uint32_t g, std::uint32_t r) {
  SearchGroup& group = groups[g];
  RowKey& row = group.rows[r];
  RowKey fresh = read(group, row.input, row.row);
  if (fresh.after == row.after) {
    row.codes = std::move(fresh.codes);
    return;
  }
  const KeyValues before = std::move(row.after);
  row = std::move(fresh);
  const auto from = group.by_after.find(before);
  from->second.rows.erase(std::find(from->second.rows.begin(), from->second.rows.end(), r));
  if (!from->second.rows.empty()) {
    settle(g, before, from->second);
  } else {
    if (from->second.colliding) colliding.erase(std::make_tuple(group.key_columns.size(), std::size_t(g), before));
    group.by_after.erase(from);
  }
  const auto to = group.by_after.try_emplace(row.after).first;
  to->second.rows.insert(std::lower_bound(to->second.rows.begin(), to->second.rows.end(), r), r);
  settle(g, to->first, to->second);
}

CollisionSearch::CollisionSearch(std::span<const text::ParsedFile* const> docs, const RecodePlan& plan)
    : state_(std::make_unique<State>()) {
  state_->docs.assign(docs.begin(), docs.end());
  state_->plan = plan;
  state_->rules = index_rules(state_->plan);
  if (may_collide(docs, state_->plan, state_->rules)) state_->index();
}

// Every group whose KEY cells the plan rewrites, its rows read: only such a
// group can have rows collide.
void CollisionSearch::State::index() {
  indexed = true;
  std::set<std::string, std::less<>> codes;
  for (const text::ParsedFile* doc : docs) {
    for (const auto& entry : doc->groups) {
      if (entry.first != "ABBR") codes.insert(entry.first);
    }
  }
  for (const std::string& code : codes) {
    std::vector<std::string> key_columns = collision_key_columns(docs, code);
    if (std::any_of(key_columns.begin(), key_columns.end(), [&](const std::string& k) { return plan.count(k) != 0; }))
      add_group(docs, code, std::move(key_columns));
  }
}

CollisionSearch::~CollisionSearch() = default;

std::optional<RecodeCollision> CollisionSearch::front() const {
  if (state_->colliding.empty()) return std::nullopt;
  const auto& [key_columns, g, key] = *state_->colliding.begin();
  const SearchGroup& group = state_->groups[g];
  std::vector<const RowKey*> shared;
  for (std::uint32_t r : group.by_after.at(key).rows) shared.push_back(&group.rows[r]);
  return collision_of(group.code, shared);
}

void CollisionSearch::drop(std::string_view heading, std::string_view code) {
  const auto rule = state_->rules.find(CodeKey{heading, code});
  if (rule == state_->rules.end()) return;
  const std::string* target = rule->second;
  state_->rules.erase(rule);
  // Rules left out can make values alike that were not: the rows are read
  // once the rules left may make them collide.
  if (!state_->indexed) {
    if (may_collide(state_->docs, state_->plan, state_->rules)) state_->index();
    return;
  }
  const auto held = state_->holders.find(target);
  if (held == state_->holders.end()) return;
  for (const auto& [g, r] : held->second) state_->reread(g, r);
  state_->holders.erase(held);
}

}  // namespace qdl::dict
