// The KEY guard: a fix that changes cells may not make two rows of a group
// hold the same KEY values (on the KEY headings it holds) when they held
// different ones, nor change whom a row names (see KeyGuard in planner.hpp).
// Every fix it holds back is listed with its cells. The applier asks it once
// every fix in play can be carried out, with the records as those fixes would
// leave them; it reads the cells from the text alone, so it judges what is
// written, whichever fixes wrote it.
//
// One idea serves every relation between rows: the rows of each side of a
// reference are indexed once by their cells of it; the rows whose cells there
// the fixes change are looked up before and after, and where a row would name
// other rows than it did (or none), the fixes of the cells that differ are
// held back, and the guard is asked again until it holds nothing more.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "dict/custom.hpp"
#include "dict/file_dict.hpp"
#include "fix/planner.hpp"
#include "text/parser.hpp"
#include "unicode/unicode.hpp"
#include "validate/validate.hpp"

namespace qdl::fix {

namespace {

// The KEY headings of `names` that group `g` holds, each at the first heading
// of its name; none when it holds none of them.
std::optional<KeyColumns> key_columns_of(const std::vector<std::string>& names, const text::ParsedGroup& g) {
  KeyColumns k{&g, {}, {}};
  for (const std::string& name : names) {
    auto it = std::find(g.headings.begin(), g.headings.end(), name);
    if (it == g.headings.end()) continue;
    k.names.push_back(name);
    k.columns.push_back(std::size_t(it - g.headings.begin()));
  }
  if (k.names.empty()) return std::nullopt;
  return k;
}

}  // namespace

std::vector<KeyColumns> key_columns(const text::ParsedFile& parsed, const dict::DictionaryView& view) {
  const dict::FileDict file_dict = dict::file_dict_definitions(parsed);
  const validate::KeyHeadings key_headings = validate::cached_key_headings(dict::DictContext{view, &file_dict});
  std::vector<KeyColumns> out;
  for (const std::string& code : parsed.group_order)
    if (auto k = key_columns_of(key_headings(code), *parsed.group(code))) out.push_back(std::move(*k));
  return out;
}

namespace detail {
namespace {

// One KEY value of a tuple, length first, so that tuples compare as strings.
void append_value(std::string& key, std::string_view value) {
  const auto n = std::uint32_t(value.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(value);
}

// The hash of a tuple, value after value: eight bytes at a time, as every
// row of a guarded group is hashed once per pass.
[[gnu::always_inline]] inline std::size_t hash_after(std::size_t h, std::string_view value) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  auto mix = [](std::uint64_t x) {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    return x ^ (x >> 32);
  };
  h = mix(h ^ (value.size() * kMul));
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, value.data() + i, sizeof w);
    h = mix((h ^ w) * kMul);
  }
  // The last bytes in two loads that may overlap (one to three: the first,
  // middle and last): with the length mixed in, each tail reads differently.
  const std::size_t rest = value.size() - i;
  const char* p = value.data() + i;
  std::uint64_t tail = 0;
  if (rest >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&last, p + rest - 4, sizeof last);
    tail = std::uint64_t(last) << 32 | first;
  } else if (rest > 0) {
    const auto byte = [&](std::size_t k) { return std::uint64_t(static_cast<unsigned char>(p[k])); };
    tail = byte(0) << 16 | byte(rest / 2) << 8 | byte(rest - 1);
  }
  return mix((h ^ tail) * kMul);
}

// The hash of a tuple written by append_value.
std::size_t key_hash(std::string_view key) {
  std::size_t h = 0;
  while (key.size() >= sizeof(std::uint32_t)) {
    std::uint32_t n;
    std::memcpy(&n, key.data(), sizeof n);
    h = hash_after(h, key.substr(sizeof n, n));
    key.remove_prefix(sizeof n + n);
  }
  return h;
}

// The values of a key written by append_value.
std::vector<std::string_view> key_values(std::string_view key) {
  std::vector<std::string_view> out;
  while (key.size() >= sizeof(std::uint32_t)) {
    std::uint32_t n;
    std::memcpy(&n, key.data(), sizeof n);
    out.push_back(key.substr(sizeof n, n));
    key.remove_prefix(sizeof n + n);
  }
  return out;
}

// A few hashes, asked after by every row of a group: most rows hold none of
// them, which a bit per hash's low bits tells at once.
class HashSet {
 public:
  void add(std::size_t h) { hashes_.push_back(h); }
  void seal() {
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
    for (std::size_t h : hashes_) bits_[(h >> 6) & 63] |= std::uint64_t(1) << (h & 63);
  }
  // The place of `h` among the hashes; none when it is not one of them.
  std::optional<std::size_t> find(std::size_t h) const {
    if (!(bits_[(h >> 6) & 63] >> (h & 63) & 1)) return std::nullopt;
    auto it = std::lower_bound(hashes_.begin(), hashes_.end(), h);
    if (it == hashes_.end() || *it != h) return std::nullopt;
    return std::size_t(it - hashes_.begin());
  }
  bool contains(std::size_t h) const { return find(h).has_value(); }
  std::size_t size() const { return hashes_.size(); }

 private:
  std::vector<std::size_t> hashes_;
  std::uint64_t bits_[64] = {};
};

// The KEY values of a DATA record's text, read as the parser reads its cells
// (a missing cell reads empty).
std::string record_key(std::string_view record, std::span<const std::size_t> columns,
                       std::vector<text::FieldSpan>& spans) {
  text::scan_field_spans(record, spans);
  std::string key;
  for (std::size_t c : columns)
    append_value(key, c + 1 < spans.size() ? text::unquote_field(record, spans[c + 1]) : std::string());
  return key;
}

// The KEY values of a DATA row of the parse, encoded as record_key encodes them.
std::string row_key(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns) {
  std::string key;
  for (std::size_t c : columns) append_value(key, text::group_cell_or_empty(g, row, c));
  return key;
}

// The hash of a row's values in `columns`, as guard_group hashes them.
std::size_t row_hash(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns) {
  std::size_t h = 0;
  for (std::size_t c : columns) h = hash_after(h, text::group_cell_or_empty(g, row, c));
  return h;
}

}  // namespace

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
  for (std::size_t c : columns) {
    if (c + 1 >= spans.size()) {
      out.emplace_back(UINT32_MAX, 0);
      continue;
    }
    const text::FieldSpan& f = spans[c + 1];
    const auto start = std::uint32_t(unicode::count_chars(record.substr(0, f.start)));
    out.emplace_back(start, start + std::uint32_t(unicode::count_chars(record.substr(f.start, f.end - f.start))));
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

// The edits of `fixes` that may change values, by line.
std::vector<const TextEdit*> value_edits(std::span<const AppliedFix> fixes) {
  std::vector<const TextEdit*> edits;
  for (const AppliedFix& fix : fixes)
    if (!keeps_values(fix.kind))
      for (const TextEdit& e : fix.edits) edits.push_back(&e);
  std::sort(edits.begin(), edits.end(), [](const TextEdit* a, const TextEdit* b) { return a->line < b->line; });
  return edits;
}

// A DATA row that edits fall on, with those edits.
struct RowEdits {
  const text::DataRow* row;
  std::span<const TextEdit* const> edits;
  // The fields (counted after the row tag) before field `read` that the
  // edits meet, ascending: read as far as asked for.
  std::vector<std::size_t> met = {};
  std::size_t read = 0;
};
using EditedRows = std::map<const text::ParsedGroup*, std::vector<RowEdits>>;

// The DATA rows the edits (by line) fall on, by group.
EditedRows edited_rows(const text::ParsedFile& parsed, std::span<const TextEdit* const> edits) {
  EditedRows edited;
  for (auto from = edits.begin(); from != edits.end();) {
    auto to = from;
    while (to != edits.end() && (*to)->line == (*from)->line) ++to;
    if (const auto place = data_row_at(parsed, (*from)->line))
      edited[place->group].push_back(RowEdits{&place->group->rows[place->row], std::span(from, to)});
    from = to;
  }
  return edited;
}

// The fields of `record` before field `upto` (counted after the row tag)
// that `edits` meet, ascending: the record is read once, however many
// fields and edits it has.
std::vector<std::size_t> fields_met(std::string_view record, std::span<const TextEdit* const> edits,
                                    std::size_t upto, std::vector<text::FieldSpan>& spans) {
  text::scan_field_spans(record, spans);
  // Each field's characters, both ends counted (as field_chars gives them).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fields;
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

// The rows of a group with an edit that meets one of its fields `columns`
// (its KEY fields, or those of a link to a parent), by line: no other row's
// values there can change.
struct WatchedRows {
  std::vector<const text::DataRow*> rows;
  std::vector<bool> changes_column;  // per column: some watched row's edit meets it
};

WatchedRows watched_rows(const text::ParsedFile& parsed, std::span<const std::size_t> columns,
                         std::span<RowEdits> edited, std::vector<text::FieldSpan>& spans) {
  WatchedRows out{{}, std::vector<bool>(columns.size(), false)};
  const std::size_t upto = columns.empty() ? 0 : *std::max_element(columns.begin(), columns.end()) + 1;
  for (RowEdits& edited_row : edited) {
    const text::DataRow& row = *edited_row.row;
    if (edited_row.read < upto) {
      const auto record = std::lower_bound(parsed.records.begin(), parsed.records.end(), row.line,
                                           [](const text::RecordSpan& r, std::uint32_t l) { return r.line < l; });
      if (record == parsed.records.end() || record->line != row.line) continue;
      edited_row.met = fields_met(text::record_text(parsed, *record), edited_row.edits, upto, spans);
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

// A row can take a watched row's values only if it holds the watched row's
// value of a column no edit changes: that column, whose value tells which
// rows to hash whole; SIZE_MAX when every column changes somewhere (then
// every row is).
std::size_t anchor_column(const KeyColumns& k, const std::vector<bool>& changes_column) {
  const auto steady = std::find(changes_column.begin(), changes_column.end(), false);
  return steady == changes_column.end() ? SIZE_MAX : k.columns[steady - changes_column.begin()];
}

constexpr std::uint32_t kNone = UINT32_MAX;

// The column of the first heading of `g` named `name`; none when it has none.
std::optional<std::size_t> column_of(const text::ParsedGroup& g, std::string_view name) {
  const auto it = std::find(g.headings.begin(), g.headings.end(), name);
  if (it == g.headings.end()) return std::nullopt;
  return std::size_t(it - g.headings.begin());
}

// Sorted names, without repeats.
using Names = std::vector<std::string>;

Names sorted_names(Names names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The names of `names` (sorted) that `g` holds, sorted.
Names held_by(const Names& names, const text::ParsedGroup& g) {
  Names out;
  for (const std::string& name : names)
    if (column_of(g, name)) out.push_back(name);
  return out;
}

Names common(const Names& a, const Names& b) {
  Names out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

bool meet(const Names& a, const Names& b) {
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i == *j) return true;
    *i < *j ? ++i : ++j;
  }
  return false;
}

}  // namespace

// How the groups of a document name one another (see KeyGuard), kept by
// their distinct sets of KEY headings: a set's smaller and larger sets are
// found once, whatever its number of groups, and a group's parent chain is
// walked only where asked for.
class Relatives {
 public:
  struct Facts {
    const text::ParsedGroup* group;
    Names key;                       // its KEY headings as defined, sorted
    std::optional<KeyColumns> keys;  // those it holds, in the order defined
    std::uint32_t set = kNone;       // its KEY headings among the distinct sets
    bool defined = false;            // some dictionary lists its headings
    std::uint32_t parent = kNone;    // the nearest group of the document on its dictionary parent chain
  };

  Relatives(const text::ParsedFile& parsed, const dict::DictContext& dcx, const validate::KeyHeadings& key_headings) {
    for (std::uint32_t i = 0; i < parsed.group_order.size(); ++i) {
      const std::string& code = parsed.group_order[i];
      const text::ParsedGroup* g = parsed.group(code);
      index_.emplace(g, i);
      const std::vector<std::string>& names = key_headings(code);
      Facts f{g, sorted_names(names), key_columns_of(names, *g)};
      f.defined = !dict::group_heading_names(dcx.view, code).empty() ||
                  (dcx.file_dict && !dict::file_dict_group_headings(*dcx.file_dict, code).empty());
      if (!f.key.empty()) f.set = set_id(f.key);
      if (f.set != kNone) sets_[f.set].groups.push_back(i);
      if (!f.defined) undefined_.push_back(i);
      facts_.push_back(std::move(f));
    }
    for (std::uint32_t i = 0; i < facts_.size(); ++i) facts_[i].parent = nearest_parent(parsed, dcx, i);
  }

  std::uint32_t size() const { return std::uint32_t(facts_.size()); }
  const Facts& operator[](std::uint32_t g) const { return facts_[g]; }
  std::uint32_t index(const text::ParsedGroup* g) const { return index_.at(g); }
  const Names& names(std::uint32_t set) const { return sets_[set].names; }
  const std::vector<std::uint32_t>& groups_in(std::uint32_t set) const { return sets_[set].groups; }

  // The groups on group `g`'s parent chain, nearest first.
  std::vector<std::uint32_t> ancestors(std::uint32_t g) const {
    std::vector<std::uint32_t> out;
    const std::uint32_t walk = ++walks_;
    seen_.resize(facts_.size(), 0);
    seen_[g] = walk;
    for (std::uint32_t at = facts_[g].parent; at != kNone && seen_[at] != walk; at = facts_[at].parent) {
      seen_[at] = walk;
      out.push_back(at);
    }
    return out;
  }

  // The sets of KEY headings of the groups on group `g`'s parent chain,
  // sorted: worked out once a group, from its parent's.
  const std::vector<std::uint32_t>& chain_sets(std::uint32_t g) const {
    static const std::vector<std::uint32_t> kNoSets;
    chain_sets_.resize(facts_.size());
    seen_.resize(facts_.size(), 0);
    const std::uint32_t walk = ++walks_;
    std::vector<std::uint32_t> path;  // from `g` up to a group known (or met again, on a cycle)
    for (std::uint32_t at = g; at != kNone && !chain_sets_[at] && seen_[at] != walk; at = facts_[at].parent) {
      seen_[at] = walk;
      path.push_back(at);
    }
    for (auto at = path.rbegin(); at != path.rend(); ++at) {
      std::vector<std::uint32_t> sets;
      if (const std::uint32_t p = facts_[*at].parent; p != kNone) {
        sets = chain_sets_[p] ? *chain_sets_[p] : kNoSets;
        if (facts_[p].set != kNone && !std::binary_search(sets.begin(), sets.end(), facts_[p].set))
          sets.insert(std::upper_bound(sets.begin(), sets.end(), facts_[p].set), facts_[p].set);
      }
      chain_sets_[*at] = std::move(sets);
    }
    return *chain_sets_[g];
  }

  // Group `g`'s place in one walk of the groups' tree: where it is entered
  // and left (its descendants between); none where the chains run in a circle.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> tour(std::uint32_t g) const {
    if (!tour_) walk_tree();
    if (cyclic_) return std::nullopt;
    return (*tour_)[g];
  }

  // Whether the parent chains of some groups run in a circle.
  bool chains_circle() const {
    if (!tour_) walk_tree();
    return cyclic_;
  }

  // Whether group `p` is on group `c`'s parent chain: by the places of the
  // two in one walk of the groups' tree, unless the chains of the document
  // run in a circle (then by walking `c`'s).
  bool is_ancestor(std::uint32_t p, std::uint32_t c) const {
    if (!tour_) walk_tree();
    if (cyclic_) {
      const std::vector<std::uint32_t> up = ancestors(c);
      return std::find(up.begin(), up.end(), p) != up.end();
    }
    return (*tour_)[p].first < (*tour_)[c].first && (*tour_)[c].second <= (*tour_)[p].second;
  }

  // The sets whose groups the rows of group `g` name by their KEY headings:
  // those a strict part of its own, or, for a group no dictionary defines,
  // all of whose headings it holds.
  std::vector<std::uint32_t> named_sets(std::uint32_t g) const {
    const Facts& f = facts_[g];
    if (!f.defined) return holding(held_names(*f.group), kNone);
    return f.set == kNone ? std::vector<std::uint32_t>() : smaller(f.set);
  }
  // Whether the rows of group `g` name those of the groups of `set` by their KEY headings.
  bool names_set(std::uint32_t g, std::uint32_t set) const {
    if (set == kNone) return false;
    const std::vector<std::uint32_t> named = named_sets(g);
    return std::binary_search(named.begin(), named.end(), set);
  }
  // The groups whose rows name those of set `set`'s groups by their KEY
  // headings (the groups of its larger sets, and the groups no dictionary
  // defines that hold its headings), by the headings of the set they hold.
  const std::map<Names, std::vector<std::uint32_t>>& naming_by_held(std::uint32_t set) const {
    KeySet& s = sets_[set];
    if (!s.naming) {
      s.naming.emplace();
      std::vector<std::uint32_t> groups;
      for (std::uint32_t t : larger(set)) groups.insert(groups.end(), sets_[t].groups.begin(), sets_[t].groups.end());
      for (std::uint32_t u : undefined_)
        if (held_by(s.names, *facts_[u].group).size() == s.names.size()) groups.push_back(u);
      std::sort(groups.begin(), groups.end());
      for (std::uint32_t c : groups) (*s.naming)[held_by(s.names, *facts_[c].group)].push_back(c);
    }
    return *s.naming;
  }
  // The groups whose rows name those of set `set`'s groups on their parent
  // chain, where they do not name the set's groups by their KEY headings
  // (those below a group of the set with the same KEY headings, say), by the
  // headings of the set they hold. Found for every set at once.
  const std::map<Names, std::vector<std::uint32_t>>& chain_naming_by_held(std::uint32_t set) const {
    if (!chain_naming_) {
      chain_naming_.emplace(sets_.size());
      for (std::uint32_t c = 0; c < facts_.size(); ++c) {
        if (!facts_[c].defined) continue;
        for (std::uint32_t t : chain_sets(c))
          if (!names_set(c, t)) (*chain_naming_)[t][held_by(sets_[t].names, *facts_[c].group)].push_back(c);
      }
    }
    return (*chain_naming_)[set];
  }
  // The groups of set `set` by the headings of the set they hold.
  const std::map<Names, std::vector<std::uint32_t>>& named_by_held(std::uint32_t set) const {
    KeySet& s = sets_[set];
    if (!s.named) {
      s.named.emplace();
      for (std::uint32_t p : s.groups) (*s.named)[held_by(s.names, *facts_[p].group)].push_back(p);
    }
    return *s.named;
  }

 private:
  struct KeySet {
    Names names;
    std::vector<std::uint32_t> groups;  // in group order
    std::optional<std::vector<std::uint32_t>> smaller, larger;
    std::optional<std::map<Names, std::vector<std::uint32_t>>> naming, named;
  };

  std::uint32_t set_id(const Names& names) {
    const auto [at, added] = ids_.emplace(names, std::uint32_t(sets_.size()));
    if (added) {
      sets_.push_back(KeySet{names, {}, {}, {}, {}, {}});
      for (const std::string& name : names) holding_[name].push_back(at->second);
    }
    return at->second;
  }

  // Numbers the groups in one depth-first walk of the tree their parents
  // make: a group's descendants are entered after it and left before it.
  void walk_tree() const {
    tour_.emplace(facts_.size(), std::pair<std::uint32_t, std::uint32_t>(0, 0));
    std::vector<std::vector<std::uint32_t>> children(facts_.size());
    std::vector<std::uint32_t> next;
    for (std::uint32_t g = 0; g < facts_.size(); ++g)
      (facts_[g].parent == kNone ? next : children[facts_[g].parent]).push_back(g);
    std::uint32_t clock = 0, reached = 0;
    std::vector<std::pair<std::uint32_t, std::size_t>> stack;  // (group, its next child)
    for (std::uint32_t root : next) {
      stack.emplace_back(root, 0);
      (*tour_)[root].first = ++clock;
      ++reached;
      while (!stack.empty()) {
        auto& [g, k] = stack.back();
        if (k < children[g].size()) {
          const std::uint32_t c = children[g][k++];
          (*tour_)[c].first = ++clock;
          ++reached;
          stack.emplace_back(c, 0);
        } else {
          (*tour_)[g].second = ++clock;
          stack.pop_back();
        }
      }
    }
    cyclic_ = reached != facts_.size();  // a group whose chain never reaches a root
  }

  // The nearest group of the document on group `i`'s dictionary parent chain.
  std::uint32_t nearest_parent(const text::ParsedFile& parsed, const dict::DictContext& dcx, std::uint32_t i) const {
    std::set<std::string> seen;
    std::string code = parsed.group_order[i];
    while (seen.insert(code).second) {
      std::optional<std::string> parent = validate::declared_parent(dcx, code);
      if (!parent || parent->empty()) break;
      if (const text::ParsedGroup* p = parsed.group(*parent)) {
        const std::uint32_t at = index_.at(p);
        return at == i ? kNone : at;
      }
      code = std::move(*parent);
    }
    return kNone;
  }

  // The headings of `g` that some set holds, sorted.
  Names held_names(const text::ParsedGroup& g) const {
    Names out;
    for (const std::string& h : g.headings)
      if (holding_.count(h)) out.push_back(h);
    return sorted_names(std::move(out));
  }

  // The sets all of whose headings `names` (sorted) holds, but `except`.
  // Each set is looked for under its rarest heading only (held by the
  // fewest sets), which any such `names` holds: a heading every set holds
  // (LOCA_ID) leads to the sets that hold little else, not to all of them.
  std::vector<std::uint32_t> holding(const Names& names, std::uint32_t except) const {
    if (!by_rarest_) {
      by_rarest_.emplace();
      for (std::uint32_t t = 0; t < sets_.size(); ++t) {
        const std::string* rarest = nullptr;
        for (const std::string& name : sets_[t].names)
          if (!rarest || holding_.at(name).size() < holding_.at(*rarest).size()) rarest = &name;
        (*by_rarest_)[*rarest].push_back(t);
      }
    }
    std::vector<std::uint32_t> out;
    for (const std::string& name : names) {
      const auto candidates = by_rarest_->find(name);
      if (candidates == by_rarest_->end()) continue;
      for (std::uint32_t t : candidates->second) {
        const Names& part = sets_[t].names;
        if (t != except && std::includes(names.begin(), names.end(), part.begin(), part.end())) out.push_back(t);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The sets that are a strict part of set `s`.
  const std::vector<std::uint32_t>& smaller(std::uint32_t s) const {
    if (!sets_[s].smaller) sets_[s].smaller = holding(sets_[s].names, s);
    return *sets_[s].smaller;
  }
  // The sets of which set `s` is a strict part: among those holding its rarest heading.
  const std::vector<std::uint32_t>& larger(std::uint32_t s) const {
    if (sets_[s].larger) return *sets_[s].larger;
    const Names& small = sets_[s].names;
    const std::vector<std::uint32_t>* rarest = nullptr;
    for (const std::string& name : small)
      if (const auto& sets = holding_.at(name); !rarest || sets.size() < rarest->size()) rarest = &sets;
    std::vector<std::uint32_t> out;
    for (std::uint32_t t : *rarest) {
      const Names& big = sets_[t].names;
      if (big.size() > small.size() && std::includes(big.begin(), big.end(), small.begin(), small.end()))
        out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    return *(sets_[s].larger = std::move(out));
  }

  std::vector<Facts> facts_;
  std::unordered_map<const text::ParsedGroup*, std::uint32_t> index_;
  std::map<Names, std::uint32_t> ids_;
  mutable std::vector<KeySet> sets_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> holding_;  // heading -> the sets holding it
  mutable std::optional<std::unordered_map<std::string, std::vector<std::uint32_t>>> by_rarest_;  // heading -> the sets it is the rarest of
  std::vector<std::uint32_t> undefined_;                                 // groups no dictionary defines
  mutable std::vector<std::optional<std::vector<std::uint32_t>>> chain_sets_;
  mutable std::optional<std::vector<std::map<Names, std::vector<std::uint32_t>>>> chain_naming_;
  mutable std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tour_;  // per group: entered, left
  mutable bool cyclic_ = false;
  mutable std::vector<std::uint32_t> seen_;
  mutable std::uint32_t walks_ = 0;
};

// One side of a reference: a group and its columns of the reference's headings.
struct Side {
  std::uint32_t group;
  std::vector<std::size_t> columns;
};

// The rows of one side of a reference by the hash of their cells of it. A
// row whose cells there are all blank names no row, nor is named (as Rule
// 10c reads it), and is left out.
class SideRows {
 public:
  SideRows(const Relatives& groups, std::span<const Side> sides) : groups_(groups), sides_(sides) {
    for (std::uint32_t s = 0; s < sides.size(); ++s) {
      const text::ParsedGroup& g = *groups[sides[s].group].group;
      for (const text::DataRow& row : g.rows) {
        if (blank(g, row, sides[s].columns)) continue;
        rows_.push_back(Entry{row_hash(g, row, sides[s].columns), s, &row});
      }
    }
    std::sort(rows_.begin(), rows_.end(), [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  }
  struct Entry {
    std::size_t hash;
    std::uint32_t side;
    const text::DataRow* row;
  };
  // Calls `found` with each row whose cells hold `key`.
  template <class Found>
  void each_holding(std::string_view key, Found found) const {
    const std::size_t h = key_hash(key);
    auto it = std::lower_bound(rows_.begin(), rows_.end(), h, [](const Entry& e, std::size_t x) { return e.hash < x; });
    for (; it != rows_.end() && it->hash == h; ++it) {
      const Side& side = sides_[it->side];
      if (row_key(*groups_[side.group].group, *it->row, side.columns) == key) found(*it);
    }
  }
  static bool blank(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns) {
    return std::all_of(columns.begin(), columns.end(),
                       [&](std::size_t c) { return unicode::trim(text::group_cell_or_empty(g, row, c)).empty(); });
  }

 private:
  const Relatives& groups_;
  std::span<const Side> sides_;
  std::vector<Entry> rows_;
};

namespace {

// Whether every value of an encoded key is blank.
bool blank_key(std::string_view key) {
  const std::vector<std::string_view> values = key_values(key);
  return std::all_of(values.begin(), values.end(), [](std::string_view v) { return unicode::trim(v).empty(); });
}

}  // namespace

// Who names whom, where fixes may change it: the references (the rows of
// some groups naming those of others by the cells under some headings) one
// of whose cells a fix edits, each side's rows indexed once, when first
// needed. A reference joins the groups of a set of KEY headings to every
// group naming them by it and holding the same of its headings, or a group
// to a group on its parent chain that it names by that alone.
class KeyGuard::Relations {
 public:
  Relations(const text::ParsedFile& parsed, const dict::DictionaryView& view, EditedRows& edited)
      : parsed_(parsed),
        file_dict_(dict::file_dict_definitions(parsed)),
        dcx_{view, &file_dict_},
        groups_(parsed, dcx_, validate::cached_key_headings(dcx_)) {
    std::vector<std::uint32_t> order;
    for (const auto& entry : edited) order.push_back(groups_.index(entry.first));
    std::sort(order.begin(), order.end());
    for (std::uint32_t g : order) {
      const Names met = names_met(g, edited.at(groups_[g].group));
      if (met.empty()) continue;
      as_child(g, met);
      if (meet(met, groups_[g].key)) as_parent(g, common(met, groups_[g].key));
    }
    for (Reference& r : references_) find_moving(r, edited);
    for (const Reference& r : references_)
      for (const Moving& m : r.moving) lines_.push_back(m.line);
    std::sort(lines_.begin(), lines_.end());
    lines_.erase(std::unique(lines_.begin(), lines_.end()), lines_.end());
  }

  const Relatives& groups() const { return groups_; }
  // The lines of the rows whose references fixes may change, sorted.
  const std::vector<std::uint32_t>& lines() const { return lines_; }

  TakenOut take_out(std::span<const EditedRecord> records, std::span<const AppliedFix> fixes,
                    std::vector<bool>& in_play) const;

  // Whether group `g`'s merges wait for those of a group its rows name, of `merged`.
  bool waits(std::uint32_t g, const std::vector<bool>& merged) const {
    for (std::uint32_t p : groups_.ancestors(g))
      if (merged[p]) return true;
    for (std::uint32_t set : groups_.named_sets(g))
      for (std::uint32_t p : groups_.groups_in(set))
        if (merged[p] && p != g) return true;
    return false;
  }

 private:
  // A row whose cells of a reference a fix edits: on which side, and where.
  struct Moving {
    bool parent;
    std::uint32_t side;
    std::uint32_t line;
    const text::DataRow* row;
  };
  struct Reference {
    Names names;
    std::vector<Side> parents, children;
    // The children name the parents on their parent chains only (a group
    // names none of its set's groups but those), else every one.
    bool chain;
    std::vector<Moving> moving;
    mutable std::unique_ptr<SideRows> parent_rows, child_rows;
  };
  // A row of a reference whose cells the fixes in play change: its values before and after.
  struct Moved {
    const Moving* at;
    std::string before, after;
  };
  // A row's cells that hold a fix back.
  struct Culprit {
    std::uint32_t group;
    std::uint32_t line;
    std::vector<std::size_t> columns;
  };

  // The KEY headings (of any group) under which the fixes of group `g` edit a cell.
  Names names_met(std::uint32_t g, std::span<RowEdits> rows) {
    const text::ParsedGroup& group = *groups_[g].group;
    std::vector<std::size_t> columns;
    for (std::size_t c = 0; c < group.headings.size(); ++c)
      if (is_key_name(group.headings[c]) && column_of(group, group.headings[c]) == c) columns.push_back(c);
    if (columns.empty()) return {};
    const WatchedRows met = watched_rows(parsed_, columns, rows, spans_);
    Names out;
    for (std::size_t j = 0; j < columns.size(); ++j)
      if (met.changes_column[j]) out.push_back(group.headings[columns[j]]);
    return sorted_names(std::move(out));
  }
  bool is_key_name(std::string_view name) {
    if (!key_names_) {
      key_names_.emplace();
      for (std::uint32_t g = 0; g < groups_.size(); ++g) key_names_->insert(groups_[g].key.begin(), groups_[g].key.end());
    }
    return key_names_->count(std::string(name)) != 0;
  }

  // The references in which the rows of group `c` name others by a cell under `met`.
  void as_child(std::uint32_t c, const Names& met) {
    for (const bool chain : {false, true})
      for (std::uint32_t set : chain ? groups_.chain_sets(c) : groups_.named_sets(c)) {
        if (chain && groups_.names_set(c, set)) continue;
        const Names held = held_by(groups_.names(set), *groups_[c].group);
        if (meet(held, met)) by_set(set, held, met, chain);
      }
  }
  // The references in which the rows of group `p` are named by a cell under `met`, of its KEY headings.
  void as_parent(std::uint32_t p, const Names& met) {
    const std::uint32_t set = groups_[p].set;
    if (set == kNone) return;
    for (const bool chain : {false, true})
      for (const auto& [held, naming] : chain ? groups_.chain_naming_by_held(set) : groups_.naming_by_held(set))
        if (meet(held, met)) by_set(set, held, met, chain);
  }

  // The references joining the groups of set `set` to the groups naming them
  // that hold `held` of its headings (by their KEY headings, or with `chain`
  // on their parent chains), one for each set of headings they and the named
  // groups both hold (where one of them is among `met`).
  void by_set(std::uint32_t set, const Names& held, const Names& met, bool chain) {
    std::map<Names, std::vector<std::uint32_t>> parents;  // the headings both hold -> the named groups
    for (const auto& [named_holds, groups] : groups_.named_by_held(set)) {
      std::vector<std::uint32_t>& named = parents[common(held, named_holds)];
      named.insert(named.end(), groups.begin(), groups.end());
    }
    const auto& naming = chain ? groups_.chain_naming_by_held(set) : groups_.naming_by_held(set);
    const auto children = naming.find(held);
    for (auto& [names, named] : parents) {
      if (!meet(names, met)) continue;
      std::string id = (chain ? "chain " : "set ") + std::to_string(set) + ':';
      for (const std::string& n : held) id.append(n).push_back(',');
      id.push_back(':');
      for (const std::string& n : names) id.append(n).push_back(',');
      if (!ids_.emplace(std::move(id), references_.size()).second) continue;
      std::sort(named.begin(), named.end());
      add(names, named, children == naming.end() ? std::vector<std::uint32_t>() : children->second, chain);
    }
  }
  void add(Names names, const std::vector<std::uint32_t>& parents, const std::vector<std::uint32_t>& children,
           bool chain) {
    const auto sides = [&](const std::vector<std::uint32_t>& of) {
      std::vector<Side> out;
      for (std::uint32_t g : of) {
        Side side{g, {}};
        for (const std::string& name : names) side.columns.push_back(*column_of(*groups_[g].group, name));
        out.push_back(std::move(side));
      }
      return out;
    };
    references_.push_back(Reference{names, sides(parents), sides(children), chain, {}, nullptr, nullptr});
  }

  // The rows of either side whose cells of `r` a fix edits.
  void find_moving(Reference& r, EditedRows& edited) {
    for (const bool parent : {true, false}) {
      const std::vector<Side>& sides = parent ? r.parents : r.children;
      for (std::uint32_t s = 0; s < sides.size(); ++s) {
        const auto rows = edited.find(groups_[sides[s].group].group);
        if (rows == edited.end()) continue;
        for (const text::DataRow* row : watched_rows(parsed_, sides[s].columns, rows->second, spans_).rows)
          r.moving.push_back(Moving{parent, s, row->line, row});
      }
    }
  }

  // The rows of `r` the fixes in play change there.
  std::vector<Moved> moved(const Reference& r, std::span<const EditedRecord> records) const;
  class Judge;  // one reference judged for one call of take_out

  const text::ParsedFile& parsed_;
  const dict::FileDict file_dict_;
  const dict::DictContext dcx_;
  Relatives groups_;
  std::vector<Reference> references_;
  std::map<std::string, std::size_t> ids_;
  std::optional<std::set<std::string>> key_names_;
  std::vector<std::uint32_t> lines_;
  mutable std::vector<text::FieldSpan> spans_;
};

std::vector<KeyGuard::Relations::Moved> KeyGuard::Relations::moved(const Reference& r,
                                                                  std::span<const EditedRecord> records) const {
  std::vector<Moved> out;
  for (const Moving& m : r.moving) {
    const auto rec = std::lower_bound(records.begin(), records.end(), m.line,
                                      [](const EditedRecord& e, std::uint32_t l) { return e.line < l; });
    // A deleted row (an ABBR row a recode makes one with its twin) is judged as it stood.
    if (rec == records.end() || rec->line != m.line || rec->deleted) continue;
    const Side& side = (m.parent ? r.parents : r.children)[m.side];
    std::string before = row_key(*groups_[side.group].group, *m.row, side.columns);
    std::string after = record_key(rec->after, side.columns, spans_);
    if (before != after) out.push_back(Moved{&m, std::move(before), std::move(after)});
  }
  return out;
}

// One reference judged for one call of take_out: the children whose rows
// the fixes move, or who held or come to hold the values of a parent they
// move, each judged by whom it names before and after.
class KeyGuard::Relations::Judge {
 public:
  Judge(const Relations& relations, const Reference& r, std::span<const Moved> moved)
      : groups_(relations.groups_), r_(r) {
    for (const Moved& m : moved) {
      (m.at->parent ? parents_moved_ : children_moved_).emplace(m.at->line, &m);
      if (m.at->parent) parents_taking_.emplace(m.after, &m);
    }
    if (!r.parent_rows) r.parent_rows = std::make_unique<SideRows>(groups_, r.parents);
  }

  // Adds the cells whose fixes change whom a child names to `culprits`.
  // Children that hold one set of values before and after are judged alike,
  // once: a thousand tests of one specimen, moved together.
  void judge(std::vector<Culprit>& culprits) const {
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::uint32_t, const text::DataRow*>>> alike;
    for (const auto& [s, row] : children()) {
      const Side& side = r_.children[s];
      const auto m = children_moved_.find(row->line);
      std::string before = m == children_moved_.end() ? row_key(*groups_[side.group].group, *row, side.columns)
                                                      : m->second->before;
      std::string after = m == children_moved_.end() ? before : m->second->after;
      alike[{std::move(before), std::move(after)}].emplace_back(s, row);
    }
    for (const auto& [values, rows] : alike) {
      if (!r_.chain || groups_.chains_circle()) {
        judge_alike(values.first, values.second, rows, culprits);
        continue;
      }
      // Where the fixes move every parent the values name alike, each child
      // names what it named, whatever its chain.
      if (lines(named_before(values.first)) == lines(named_after(values.second))) continue;
      judge_on_chains(values.first, values.second, rows, culprits);
    }
  }

 private:
  // Children of any groups, each naming every parent holding its values
  // (or, where the chains run in a circle, those on its chain).
  void judge_alike(const std::string& before, const std::string& after,
                   std::span<const std::pair<std::uint32_t, const text::DataRow*>> rows,
                   std::vector<Culprit>& culprits) const {
    std::map<std::uint32_t, std::vector<std::size_t>> own;  // by the child's group (one, unless on chains)
    for (const auto& [s, row] : rows) {
      const Side& side = r_.children[s];
      const std::uint32_t group = r_.chain ? side.group : kNone;
      auto [at, added] = own.try_emplace(group);
      if (added) at->second = judge_values(before, after, group, culprits);
      add_child(side, *row, at->second, culprits);
    }
  }

  // Children naming only the parents on their chains: which parents each
  // names, by the places of their groups in the tree, not parent by parent.
  void judge_on_chains(const std::string& before, const std::string& after,
                       std::span<const std::pair<std::uint32_t, const text::DataRow*>> rows,
                       std::vector<Culprit>& culprits) const {
    // The parents it named, and those it stops or comes to name by the values
    // they take or held (the places of the child's cells that set them apart).
    Stab was;
    std::map<std::vector<std::size_t>, std::pair<Stab, std::vector<const Named*>>> lost, gained;
    for (const Named& p : named_before(before)) {
      was.add(*groups_.tour(r_.parents[p.side].group));
      if (p.after != after) lost[differing(after, p.after)].second.push_back(&p);
    }
    for (const Named& p : named_after(after))
      if (p.before != before) gained[differing(before, p.before)].second.push_back(&p);
    for (auto* classes : {&lost, &gained})
      for (auto& [places, entry] : *classes) {
        for (const Named* p : entry.second) entry.first.add(*groups_.tour(r_.parents[p->side].group));
        entry.first.seal();
      }
    was.seal();
    // Where the groups of the children that stop naming a parent (else
    // come to name one) are entered, and the places of each group's cells.
    std::vector<std::uint32_t> losing, gaining;
    std::map<std::uint32_t, std::pair<bool, std::vector<std::size_t>>> judged;  // group -> (loses, places)
    for (const auto& [s, row] : rows) {
      const Side& side = r_.children[s];
      const auto place = *groups_.tour(side.group);
      if (!was.has_ancestor_of(place)) continue;  // it named none
      auto [at, added] = judged.try_emplace(side.group);
      auto& [loses, own] = at->second;
      if (added)
        for (auto* classes : {&lost, &gained}) {
          for (const auto& [places, entry] : *classes)
            if (entry.first.has_ancestor_of(place)) own.insert(own.end(), places.begin(), places.end());
          loses = classes == &lost && !own.empty();
          if (!own.empty()) break;  // the rows it stops naming first
        }
      if (own.empty()) continue;
      (loses ? losing : gaining).push_back(place.first);
      std::sort(own.begin(), own.end());
      own.erase(std::unique(own.begin(), own.end()), own.end());
      if (before != after) add_child(side, *row, own, culprits);
    }
    // The parents the fixes move that such a child stops or comes to name:
    // those on the chain of one of them.
    for (auto* children : {&losing, &gaining}) std::sort(children->begin(), children->end());
    for (auto* classes : {&lost, &gained}) {
      const std::vector<std::uint32_t>& below_them = classes == &lost ? losing : gaining;
      for (const auto& [places, entry] : *classes)
        for (const Named* p : entry.second) {
          const auto place = *groups_.tour(r_.parents[p->side].group);
          const auto below = std::upper_bound(below_them.begin(), below_them.end(), place.first);
          if (below == below_them.end() || *below >= place.second || !parents_moved_.count(p->line)) continue;
          const Side& parent = r_.parents[p->side];
          std::vector<std::size_t> columns;
          for (std::size_t j : places) columns.push_back(parent.columns[j]);
          culprits.push_back(Culprit{parent.group, p->line, std::move(columns)});
        }
    }
  }

  // A child's cells at `places` (among the reference's headings) as a culprit, unless none.
  static void add_child(const Side& side, const text::DataRow& row, std::span<const std::size_t> places,
                        std::vector<Culprit>& culprits) {
    if (places.empty()) return;
    std::vector<std::size_t> columns;
    for (std::size_t j : places) columns.push_back(side.columns[j]);
    culprits.push_back(Culprit{side.group, row.line, std::move(columns)});
  }

  // Places in the groups' tree, (entered, left): whether one of them is an
  // ancestor of a given place, by the latest end of those entered before it.
  class Stab {
   public:
    void add(std::pair<std::uint32_t, std::uint32_t> place) { places_.push_back(place); }
    void seal() {
      std::sort(places_.begin(), places_.end());
      for (const auto& [in, out] : places_) latest_.push_back(std::max(out, latest_.empty() ? 0 : latest_.back()));
    }
    bool has_ancestor_of(std::pair<std::uint32_t, std::uint32_t> place) const {
      const auto k = std::size_t(std::lower_bound(places_.begin(), places_.end(), std::pair(place.first, 0u)) -
                                 places_.begin());
      return k > 0 && latest_[k - 1] > place.second;
    }

   private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> places_;
    std::vector<std::uint32_t> latest_;
  };

  // A parent row, with its values before the fixes and as they leave them.
  struct Named {
    std::uint32_t line, side;
    std::string before, after;
    bool operator<(const Named& o) const { return line < o.line; }
  };

  // The children to judge, as (side, row), each once.
  std::vector<std::pair<std::uint32_t, const text::DataRow*>> children() const {
    std::vector<std::pair<std::uint32_t, const text::DataRow*>> out;
    for (const auto& [line, m] : children_moved_) out.emplace_back(m->at->side, m->at->row);
    if (!parents_moved_.empty()) {
      if (!r_.child_rows) r_.child_rows = std::make_unique<SideRows>(groups_, r_.children);
      std::set<std::string_view> keys;  // each looked up once, however many parents move from or to it
      for (const auto& [line, m] : parents_moved_) keys.insert({m->before, m->after});
      for (std::string_view key : keys)
        r_.child_rows->each_holding(key, [&](const SideRows::Entry& e) { out.emplace_back(e.side, e.row); });
    }
    const auto by_line = [](const auto& a, const auto& b) { return a.second->line < b.second->line; };
    std::sort(out.begin(), out.end(), by_line);
    out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second == b.second; }),
              out.end());
    return out;
  }

  Named named(std::uint32_t side, const text::DataRow& row) const {
    if (const auto m = parents_moved_.find(row.line); m != parents_moved_.end())
      return Named{row.line, side, m->second->before, m->second->after};
    std::string key = row_key(*groups_[r_.parents[side].group].group, row, r_.parents[side].columns);
    return Named{row.line, side, key, key};
  }
  // The parent rows a child holding `key` names before the fixes, by line.
  const std::vector<Named>& named_before(const std::string& key) const {
    const auto [at, added] = before_.try_emplace(key);
    std::vector<Named>& out = at->second;
    if (added && !blank_key(key)) {
      r_.parent_rows->each_holding(key, [&](const SideRows::Entry& e) { out.push_back(named(e.side, *e.row)); });
      std::sort(out.begin(), out.end());
    }
    return out;
  }
  // The parent rows a child holding `key` names as the fixes leave them, by line.
  const std::vector<Named>& named_after(const std::string& key) const {
    auto [at, added] = after_.try_emplace(key);
    if (!added || blank_key(key)) return at->second;
    std::vector<Named>& out = at->second;
    r_.parent_rows->each_holding(key, [&](const SideRows::Entry& e) {
      if (!parents_moved_.count(e.row->line)) out.push_back(named(e.side, *e.row));
    });
    for (auto [taking, end] = parents_taking_.equal_range(key); taking != end; ++taking)
      out.push_back(named(taking->second->at->side, *taking->second->at->row));
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::uint32_t> lines(const std::vector<Named>& named) {
    std::vector<std::uint32_t> out;
    for (const Named& n : named) out.push_back(n.line);
    return out;
  }

  // The places where the values `a` and `b` differ.
  static std::vector<std::size_t> differing(std::string_view a, std::string_view b) {
    const std::vector<std::string_view> x = key_values(a), y = key_values(b);
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < x.size() && j < y.size(); ++j)
      if (x[j] != y[j]) out.push_back(j);
    return out;
  }

  // Where a child holding `before`, then `after`, names other rows than it
  // did (it named some), the cells whose fixes do it, on both sides: for the
  // rows it stops naming, the cells where the child and each differ
  // afterwards (they go together); else, for the rows it comes to name, the
  // cells where they differed before. A row it comes to name while it stops
  // naming another is judged again once the fixes of the latter are held
  // back. A child of group `child` (none: of any) names the parents on its
  // chain alone. The cells of the parents go to `culprits`; the places
  // (among the reference's headings) of the child's are returned.
  std::vector<std::size_t> judge_values(const std::string& before, const std::string& after, std::uint32_t child,
                                        std::vector<Culprit>& culprits) const {
    std::vector<std::size_t> own;
    std::vector<Named> was = named_before(before), is = named_after(after);  // copies: filtered below
    if (child != kNone)  // the parents on the child's chain alone
      for (std::vector<Named>* named : {&was, &is})
        std::erase_if(*named, [&](const Named& p) { return !groups_.is_ancestor(r_.parents[p.side].group, child); });
    if (was.empty()) return own;
    std::vector<Named> lost, gained;
    std::set_difference(was.begin(), was.end(), is.begin(), is.end(), std::back_inserter(lost));
    std::set_difference(is.begin(), is.end(), was.begin(), was.end(), std::back_inserter(gained));
    const auto judge_parent = [&](const Named& p, const std::string& mine, const std::string& theirs) {
      const std::vector<std::size_t> at = differing(mine, theirs);
      own.insert(own.end(), at.begin(), at.end());
      if (!parents_moved_.count(p.line)) return;
      const Side& parent = r_.parents[p.side];
      std::vector<std::size_t> columns;
      for (std::size_t j : at) columns.push_back(parent.columns[j]);
      culprits.push_back(Culprit{parent.group, p.line, std::move(columns)});
    };
    for (const Named& p : lost) judge_parent(p, after, p.after);
    if (lost.empty())
      for (const Named& p : gained) judge_parent(p, before, p.before);
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    return own;
  }

  const Relatives& groups_;
  const Reference& r_;
  // The rows the fixes move, by line, and the parents by the values they take.
  std::unordered_map<std::uint32_t, const Moved*> parents_moved_, children_moved_;
  std::unordered_multimap<std::string, const Moved*> parents_taking_;
  // The parent rows of each set of values, looked up once.
  mutable std::unordered_map<std::string, std::vector<Named>> before_, after_;
};

KeyGuard::TakenOut KeyGuard::Relations::take_out(std::span<const EditedRecord> records,
                                                 std::span<const AppliedFix> fixes,
                                                 std::vector<bool>& in_play) const {
  std::vector<Culprit> culprits;
  for (const Reference& r : references_) {
    if (r.moving.empty()) continue;
    const std::vector<Moved> changed = moved(r, records);
    if (!changed.empty()) Judge(*this, r, changed).judge(culprits);
  }
  TakenOut taken;
  if (culprits.empty()) return taken;
  // A parent named by many children is held once.
  std::sort(culprits.begin(), culprits.end(), [](const Culprit& a, const Culprit& b) {
    return std::tie(a.line, a.columns) < std::tie(b.line, b.columns);
  });
  culprits.erase(std::unique(culprits.begin(), culprits.end(),
                             [](const Culprit& a, const Culprit& b) {
                               return a.line == b.line && a.columns == b.columns;
                             }),
                 culprits.end());
  // The fixes in play that change values on each culprit's line, in plan order.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> editing;
  for (const Culprit& c : culprits) editing[c.line];
  for (std::uint32_t i = 0; i < fixes.size(); ++i) {
    if (!in_play[i] || keeps_values(fixes[i].kind)) continue;
    for (const TextEdit& e : fixes[i].edits)
      if (auto it = editing.find(e.line); it != editing.end() && (it->second.empty() || it->second.back() != i))
        it->second.push_back(i);
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> noted;  // (fix, line)
  for (const Culprit& c : culprits) {
    const auto rec = std::lower_bound(records.begin(), records.end(), c.line,
                                      [](const EditedRecord& e, std::uint32_t l) { return e.line < l; });
    if (rec == records.end() || rec->line != c.line) continue;
    const text::ParsedGroup& g = *groups_[c.group].group;
    const auto fields = field_chars(rec->before, c.columns, spans_);
    std::vector<std::size_t> key;
    if (const auto& k = groups_[c.group].keys) key = k->columns;
    for (std::uint32_t i : editing[c.line]) {
      if (std::none_of(fixes[i].edits.begin(), fixes[i].edits.end(),
                       [&](const TextEdit& e) { return e.line == c.line && meets(e, fields); }))
        continue;
      in_play[i] = false;
      taken.any = true;
      if (!noted.emplace(i, c.line).second) continue;
      taken.rows.push_back(HeldRow{i, c.line, c.columns,
                                   listed_cells(g, key, rec->before, c.line, fixes[i], {}, spans_)});
    }
  }
  return taken;
}

KeyGuard::KeyGuard() = default;
KeyGuard::KeyGuard(KeyGuard&&) noexcept = default;
KeyGuard& KeyGuard::operator=(KeyGuard&&) noexcept = default;
KeyGuard::~KeyGuard() = default;

KeyGuard::KeyGuard(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                   std::span<const AppliedFix> fixes) {
  const std::vector<const TextEdit*> edits = value_edits(fixes);
  if (edits.empty()) return;
  // Only the groups with edited rows are guarded, and only if an edit meets
  // a KEY cell (or a cell by which a row names another).
  EditedRows edited = edited_rows(parsed, edits);
  if (edited.empty()) return;
  relations_ = std::make_unique<Relations>(parsed, view, edited);
  const Relatives& groups = relations_->groups();
  std::vector<std::uint32_t> order;
  for (const auto& entry : edited) order.push_back(groups.index(entry.first));
  std::sort(order.begin(), order.end());
  // Each group on the KEY headings it holds.
  std::vector<text::FieldSpan> spans;
  for (std::uint32_t i : order) {
    const std::optional<KeyColumns>& k = groups[i].keys;
    if (!k) continue;
    const WatchedRows changed = watched_rows(parsed, k->columns, edited.at(k->group), spans);
    if (!changed.rows.empty()) guard_group(*k->group, *k, changed.rows, anchor_column(*k, changed.changes_column));
  }
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.line < b.line; });
  watched_ = relations_->lines();
  for (const Row& r : rows_) watched_.push_back(r.line);
  std::sort(watched_.begin(), watched_.end());
  watched_.erase(std::unique(watched_.begin(), watched_.end()), watched_.end());
}

void KeyGuard::guard_group(const text::ParsedGroup& g, const KeyColumns& k,
                           std::span<const text::DataRow* const> watched, std::size_t anchor) {
  HashSet anchors;
  if (anchor != SIZE_MAX)
    for (const text::DataRow* row : watched) anchors.add(hash_after(0, text::group_cell_or_empty(g, *row, anchor)));
  anchors.seal();

  const auto group = std::uint32_t(groups_.size());
  Group guarded{&g, k.columns, {}};
  auto next = watched.begin();
  for (const text::DataRow& row : g.rows) {
    const bool is_watched = next != watched.end() && *next == &row;
    if (!is_watched && anchor != SIZE_MAX &&
        !anchors.contains(hash_after(0, text::group_cell_or_empty(g, row, anchor))))
      continue;
    guarded.held.push_back(row_hash(g, row, k.columns));
    if (!is_watched) continue;
    rows_.push_back(Row{row.line, group, row_key(g, row, k.columns)});
    ++next;
  }
  groups_.push_back(std::move(guarded));
}

std::vector<SkippedCodeFix> listed_cells(const text::ParsedGroup& g, std::span<const std::size_t> key,
                                         std::string_view before, std::uint32_t line, const AppliedFix& fix,
                                         std::span<const std::size_t> columns, std::vector<text::FieldSpan>& spans) {
  std::vector<SkippedCodeFix> out;
  std::vector<const TextEdit*> edits;
  for (const TextEdit& e : fix.edits)
    if (e.line == line) edits.push_back(&e);
  if (fix.kind == FixKind::RecodeAbbreviation || edits.empty()) return out;
  std::vector<std::size_t> every;
  if (columns.empty())
    for (std::size_t c = 0; c < g.headings.size(); ++c) every.push_back(c);
  const std::span<const std::size_t> cells = columns.empty() ? std::span<const std::size_t>(every) : columns;
  const auto fields = field_chars(before, cells, spans);
  const std::vector<std::string> was = record_values(before, cells, spans);
  const std::vector<std::string> now = record_values(edited_record(before, edits), cells, spans);
  const std::vector<std::string> key_values = record_values(before, key, spans);
  for (std::size_t j = 0; j < cells.size(); ++j)
    if (cells[j] < g.headings.size() && was[j] != now[j] &&
        std::any_of(edits.begin(), edits.end(), [&](const TextEdit* e) { return meets(*e, std::span(&fields[j], 1)); }))
      out.push_back(SkippedCodeFix{g.headings[cells[j]], {was[j]}, now[j], g.code, key_values});
  return out;
}

// One call of take_out: the guarded rows that the fixes in play change, how
// many rows hold each of the values they take afterwards, and the fixes
// that edit each of them.
class KeyGuard::TakeOut {
 public:
  TakeOut(const KeyGuard& guard, std::span<const EditedRecord> records, std::span<const AppliedFix> fixes,
          const std::vector<bool>& in_play)
      : guard_(guard), fixes_(fixes) {
    find_changed(records);
    if (changed_.empty()) return;
    count_holders();
    find_editing(in_play);
  }

  bool changes_any() const { return !changed_.empty(); }

  // Changed rows by the values they take. Where rows that held different
  // values would take the same, a row keeps its values where no fix sets it
  // apart from the others (or no fix changes it), else where its fix comes
  // first in plan order; every other row loses its fix. The merges of a
  // group wait while a group its rows name has merges of its own: a fix
  // held back there may take a fix of theirs with it (the links are judged
  // in between), and with it the merge. Takes the fixes out of `in_play`.
  TakenOut take_out_merging(std::vector<bool>& in_play) {
    std::unordered_map<std::string, std::vector<const Changed*>> taking;
    for (const Changed& c : changed_)
      if (!c.record->deleted) taking[in_group(c.row->group, c.key)].push_back(&c);
    std::vector<const std::vector<const Changed*>*> merging;
    std::set<const text::ParsedGroup*> merged;
    for (const auto& entry : taking)
      if (merges(entry.second)) {
        merging.push_back(&entry.second);
        merged.insert(guard_.groups_[entry.second.front()->row->group].group);
      }
    std::set<const text::ParsedGroup*> waiting;
    if (guard_.relations_) {
      const Relatives& groups = guard_.relations_->groups();
      std::vector<bool> flags(groups.size(), false);
      for (const text::ParsedGroup* g : merged) flags[groups.index(g)] = true;
      for (const text::ParsedGroup* g : merged)
        if (guard_.relations_->waits(groups.index(g), flags)) waiting.insert(g);
    }
    if (waiting.size() == merged.size()) waiting.clear();  // they name one another
    TakenOut out;
    for (const auto* rows : merging)
      if (!waiting.count(guard_.groups_[rows->front()->row->group].group)) keep_one_set(*rows, out);
    for (const HeldRow& h : out.rows) in_play[h.fix] = false;
    std::sort(out.rows.begin(), out.rows.end(), [](const HeldRow& a, const HeldRow& b) { return a.line < b.line; });
    return out;
  }

 private:
  struct Changed {
    const Row* row;
    const EditedRecord* record;
    std::string key;  // the values afterwards (none when deleted)
  };

  // Values of one group, as map keys.
  static std::string in_group(std::uint32_t group, std::string_view key) {
    std::string out(reinterpret_cast<const char*>(&group), sizeof group);
    return out.append(key);
  }

  // The guarded rows whose KEY values the records change or delete.
  void find_changed(std::span<const EditedRecord> records) {
    for (const EditedRecord& rec : records) {
      auto it = std::lower_bound(guard_.rows_.begin(), guard_.rows_.end(), rec.line,
                                 [](const Row& r, std::uint32_t line) { return r.line < line; });
      if (it == guard_.rows_.end() || it->line != rec.line) continue;
      if (rec.deleted) {
        changed_.push_back(Changed{&*it, &rec, {}});
        continue;
      }
      std::string key = record_key(rec.after, guard_.groups_[it->group].columns, spans_);
      if (key != it->key) changed_.push_back(Changed{&*it, &rec, std::move(key)});
    }
  }

  // A row no fix changes holds its values afterwards: how many rows held
  // each of the values the changed rows take, and how many changed rows
  // held each value.
  void count_holders() {
    const std::size_t groups = guard_.groups_.size();
    for (const Changed& c : changed_) ++leaving_[in_group(c.row->group, c.row->key)];
    wanted_.resize(groups);
    holding_.resize(groups);
    for (const Changed& c : changed_)
      if (!c.record->deleted) wanted_[c.row->group].add(key_hash(c.key));
    for (std::size_t g = 0; g < groups; ++g) {
      wanted_[g].seal();
      holding_[g].assign(wanted_[g].size(), 0);
      if (wanted_[g].size() == 0) continue;
      for (std::size_t h : guard_.groups_[g].held)
        if (const auto at = wanted_[g].find(h)) ++holding_[g][*at];
    }
  }

  // Whether a row no fix changes holds `key` afterwards.
  bool held_after(std::uint32_t group, const std::string& key) const {
    auto l = leaving_.find(in_group(group, key));
    return holding_[group][*wanted_[group].find(key_hash(key))] > (l == leaving_.end() ? 0 : l->second);
  }

  // Whether `rows`, which take the same values, merge rows that held
  // different ones (or take those a row no fix changes holds).
  bool merges(const std::vector<const Changed*>& rows) const {
    const std::string& first = rows.front()->row->key;
    return held_after(rows.front()->row->group, rows.front()->key) ||
           std::any_of(rows.begin(), rows.end(), [&](const Changed* c) { return c->row->key != first; });
  }

  // The fixes in play that edit each changed row, in plan order.
  void find_editing(const std::vector<bool>& in_play) {
    for (const Changed& c : changed_) editing_[c.row->line];
    for (std::uint32_t i = 0; i < fixes_.size(); ++i) {
      if (!in_play[i]) continue;
      for (const TextEdit& e : fixes_[i].edits) {
        auto it = editing_.find(e.line);
        if (it != editing_.end() && (it->second.empty() || it->second.back() != i)) it->second.push_back(i);
      }
    }
  }

  // The last fix in plan order whose edits meet the row's KEY cells at
  // `at` (places among them); none when no fix does.
  std::optional<std::uint32_t> last_meeting(const Changed& c, std::span<const std::size_t> at) {
    std::vector<std::size_t> columns;
    for (std::size_t j : at) columns.push_back(guard_.groups_[c.row->group].columns[j]);
    const auto fields = field_chars(c.record->before, columns, spans_);
    const std::vector<std::uint32_t>& candidates = editing_[c.row->line];
    for (auto i = candidates.rbegin(); i != candidates.rend(); ++i) {
      if (keeps_values(fixes_[*i].kind)) continue;
      for (const TextEdit& e : fixes_[*i].edits)
        if (e.line == c.row->line && meets(e, fields)) return *i;
    }
    return std::nullopt;
  }

  // Per row of `rows`, the places among its KEY cells where it held a value
  // that another of them did not (nor the row no fix changes that holds the
  // values they take, when `held`): the cells whose fixes merge it.
  static std::vector<std::vector<std::size_t>> setting_apart(const std::vector<const Changed*>& rows, bool held) {
    std::vector<std::vector<std::string_view>> before;
    for (const Changed* c : rows) before.push_back(key_values(c->row->key));
    const std::vector<std::string_view> after = key_values(rows.front()->key);
    std::vector<std::vector<std::size_t>> out(rows.size());
    for (std::size_t j = 0; j < after.size(); ++j) {
      std::map<std::string_view, std::size_t> holding;  // value -> rows holding it here
      for (const auto& values : before) ++holding[values[j]];
      if (held) ++holding[after[j]];
      const std::size_t all = rows.size() + (held ? 1 : 0);
      for (std::size_t r = 0; r < rows.size(); ++r)
        if (holding[before[r][j]] < all) out[r].push_back(j);
    }
    return out;
  }

  // `rows`, which take the same values and merge rows: their fixes that set
  // them apart, each row's last in plan order (where no row has one, its
  // last fix of a KEY cell, else of the row), taken out into `out` but for
  // the rows that keep their values.
  void keep_one_set(const std::vector<const Changed*>& rows, TakenOut& out) {
    const bool held = held_after(rows.front()->row->group, rows.front()->key);
    const std::vector<std::vector<std::size_t>> apart = setting_apart(rows, held);
    std::vector<std::optional<std::uint32_t>> culprits;
    for (std::size_t r = 0; r < rows.size(); ++r) culprits.push_back(last_meeting(*rows[r], apart[r]));
    std::vector<std::vector<std::size_t>> cells = apart;
    if (std::none_of(culprits.begin(), culprits.end(), [](const auto& c) { return c.has_value(); }))
      for (std::size_t r = 0; r < rows.size(); ++r) {
        cells[r].resize(guard_.groups_[rows[r]->row->group].columns.size());
        for (std::size_t j = 0; j < cells[r].size(); ++j) cells[r][j] = j;
        culprits[r] = last_meeting(*rows[r], cells[r]);
        if (!culprits[r] && !editing_[rows[r]->row->line].empty()) culprits[r] = editing_[rows[r]->row->line].back();
      }
    // Rows no fix sets apart keep their values; else those of the row whose
    // fix comes first, and the rows that held the same.
    const std::string* keeper = nullptr;
    if (!held && std::all_of(culprits.begin(), culprits.end(), [](const auto& c) { return c.has_value(); })) {
      const auto first = std::min_element(culprits.begin(), culprits.end());
      keeper = &rows[std::size_t(first - culprits.begin())]->row->key;
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!culprits[r] || (keeper && rows[r]->row->key == *keeper)) continue;
      const Group& g = guard_.groups_[rows[r]->row->group];
      std::vector<std::size_t> columns;
      for (std::size_t j : cells[r]) columns.push_back(g.columns[j]);
      std::vector<SkippedCodeFix> listed = listed_cells(*g.group, g.columns, rows[r]->record->before,
                                                        rows[r]->row->line, fixes_[*culprits[r]], {}, spans_);
      out.any = true;
      out.rows.push_back(HeldRow{*culprits[r], rows[r]->row->line, std::move(columns), std::move(listed)});
    }
  }

  const KeyGuard& guard_;
  std::span<const AppliedFix> fixes_;
  std::vector<Changed> changed_;
  std::vector<text::FieldSpan> spans_;
  std::unordered_map<std::string, std::uint32_t> leaving_;  // values -> changed rows that held them
  std::vector<HashSet> wanted_;                             // per group, the values the changed rows take
  std::vector<std::vector<std::uint32_t>> holding_;         // per group, the rows holding each of them
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> editing_;  // line -> fixes in play editing it
};

bool KeyGuard::watches(std::uint32_t line) const {
  return std::binary_search(watched_.begin(), watched_.end(), line);
}

KeyGuard::TakenOut KeyGuard::take_out(std::span<const EditedRecord> records, std::span<const AppliedFix> fixes,
                                      std::vector<bool>& in_play) const {
  // The links first: a fix that goes with one held back leaves before the
  // merges it may have a part in are judged.
  if (relations_)
    if (TakenOut unlinked = relations_->take_out(records, fixes, in_play); unlinked.any) return unlinked;
  if (rows_.empty()) return TakenOut{};
  TakeOut judged(*this, records, fixes, in_play);
  return judged.changes_any() ? judged.take_out_merging(in_play) : TakenOut{};
}

}  // namespace detail
}  // namespace qdl::fix
