// The KEY guard: a fix that changes cells may not make two rows of a group
// hold the same KEY values (on the KEY headings it holds) when they held
// different ones, nor part a row from a row it named (of a group on its
// dictionary parent chain, or whose KEY headings are a strict part of its
// own). Every fix it holds back is listed with its cells. The applier
// asks it once every fix in play can be carried out, with the records as
// those fixes would leave them; it reads KEY cells from the text alone, so it
// judges what is written, whichever fixes wrote it.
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

// Which groups of a document a group's rows name: those on its dictionary
// parent chain, and those whose KEY headings are a strict part of its own
// (two groups with the same KEY headings that are not parent and child name
// their common parent, not each other). Groups are found by their sets of KEY
// headings and their parents, never group by group: a set's smaller sets by
// its parts, its larger ones among the sets holding its rarest heading.
class Naming {
 public:
  Naming(const text::ParsedFile& parsed, const dict::DictContext& dcx, const validate::KeyHeadings& key_headings)
      : parsed_(parsed), dcx_(dcx) {
    for (std::size_t i = 0; i < parsed.group_order.size(); ++i) {
      const text::ParsedGroup* g = parsed.group(parsed.group_order[i]);
      index_.emplace(g, i);
      std::vector<std::string> names = key_headings(g->code);
      keys_.push_back(key_columns_of(names, *g));
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      set_of_.push_back(names.empty() ? SIZE_MAX : set_id(std::move(names)));
      if (set_of_.back() != SIZE_MAX) groups_in_[set_of_.back()].push_back(i);
    }
  }

  std::size_t index(const text::ParsedGroup* g) const { return index_.at(g); }
  const text::ParsedGroup& group(std::size_t i) const { return *parsed_.group(parsed_.group_order[i]); }
  // The KEY headings group `i` holds.
  const std::optional<KeyColumns>& keys(std::size_t i) const { return keys_[i]; }

  // The groups whose rows the rows of group `i` may name (or, `naming`, the
  // groups whose rows may name its rows), in group order; by the sets of KEY
  // headings only with `by_keys` (else the parent chain alone).
  std::vector<std::size_t> related(std::size_t i, bool naming, bool by_keys) {
    std::vector<std::size_t> out = naming ? descendants(i) : ancestors(i);
    if (by_keys && set_of_[i] != SIZE_MAX)
      for (std::size_t t : naming ? larger(set_of_[i]) : smaller(set_of_[i]))
        out.insert(out.end(), groups_in_[t].begin(), groups_in_[t].end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    out.erase(std::remove(out.begin(), out.end(), i), out.end());
    return out;
  }

 private:
  // The place of a set of KEY headings (sorted) among the distinct sets.
  std::size_t set_id(std::vector<std::string> names) {
    const auto [at, added] = ids_.emplace(std::move(names), sets_.size());
    if (added) {
      sets_.push_back(&at->first);
      for (const std::string& name : at->first) holding_[name].push_back(at->second);
      groups_in_.emplace_back();
    }
    return at->second;
  }

  // The groups of the document on group `i`'s dictionary parent chain.
  std::vector<std::size_t> ancestors(std::size_t i) const {
    std::vector<std::size_t> out;
    std::set<std::string> seen;
    std::string code = parsed_.group_order[i];
    while (seen.insert(code).second) {
      std::optional<std::string> parent = validate::declared_parent(dcx_, code);
      if (!parent || parent->empty()) break;
      if (const text::ParsedGroup* p = parsed_.group(*parent)) out.push_back(index_.at(p));
      code = std::move(*parent);
    }
    return out;
  }

  // The groups of the document whose chain group `i` is on.
  std::vector<std::size_t> descendants(std::size_t i) {
    if (!descendants_) {
      descendants_.emplace(keys_.size());
      for (std::size_t j = 0; j < keys_.size(); ++j)
        for (std::size_t a : ancestors(j)) (*descendants_)[a].push_back(j);
    }
    return (*descendants_)[i];
  }

  // The sets that are a strict part of set `s`: each part of a set of up to
  // kEnumerated headings looked up, else the sets all of whose headings it holds.
  static constexpr std::size_t kEnumerated = 12;
  std::vector<std::size_t> smaller(std::size_t s) const {
    const std::vector<std::string>& big = *sets_[s];
    std::vector<std::size_t> out;
    if (big.size() <= kEnumerated) {
      std::vector<std::string> part;
      for (std::uint32_t mask = 1; mask + 1 < (std::uint32_t(1) << big.size()); ++mask) {
        part.clear();
        for (std::size_t k = 0; k < big.size(); ++k)
          if (mask >> k & 1) part.push_back(big[k]);
        if (const auto it = ids_.find(part); it != ids_.end()) out.push_back(it->second);
      }
      return out;
    }
    std::unordered_map<std::size_t, std::size_t> held;  // set -> its headings among `big`'s
    for (const std::string& name : big)
      for (std::size_t t : holding_.at(name)) ++held[t];
    for (const auto& [t, count] : held)
      if (t != s && count == sets_[t]->size()) out.push_back(t);
    return out;
  }
  // The sets of which set `s` is a strict part: among those holding its rarest heading.
  std::vector<std::size_t> larger(std::size_t s) const {
    const std::vector<std::string>& small = *sets_[s];
    const std::vector<std::size_t>* rarest = nullptr;
    for (const std::string& name : small)
      if (const auto& sets = holding_.at(name); !rarest || sets.size() < rarest->size()) rarest = &sets;
    std::vector<std::size_t> out;
    for (std::size_t t : *rarest) {
      const std::vector<std::string>& big = *sets_[t];
      if (big.size() > small.size() && std::includes(big.begin(), big.end(), small.begin(), small.end()))
        out.push_back(t);
    }
    return out;
  }

  const text::ParsedFile& parsed_;
  const dict::DictContext& dcx_;
  std::unordered_map<const text::ParsedGroup*, std::size_t> index_;
  std::vector<std::optional<KeyColumns>> keys_;
  std::vector<std::size_t> set_of_;  // per group: its set of KEY headings, SIZE_MAX for none
  std::map<std::vector<std::string>, std::size_t> ids_;
  std::vector<const std::vector<std::string>*> sets_;  // the distinct sets (keys of ids_), sorted
  std::unordered_map<std::string, std::vector<std::size_t>> holding_;  // heading -> the sets holding it
  std::vector<std::vector<std::size_t>> groups_in_;  // per set, its groups
  std::optional<std::vector<std::vector<std::size_t>>> descendants_;
};

// Rows of one side of a relation by the hash of their cells of it.
class RowsByHash {
 public:
  RowsByHash(const text::ParsedGroup& g, std::span<const std::size_t> columns,
             std::span<const text::DataRow* const> rows)
      : g_(g), columns_(columns) {
    for (const text::DataRow* row : rows) {
      // A row whose cells of the link are all blank names no parent (as
      // Rule 10c reads it), nor is named by a child.
      if (std::all_of(columns.begin(), columns.end(), [&](std::size_t c) {
            return unicode::trim(text::group_cell_or_empty(g, *row, c)).empty();
          }))
        continue;
      const std::size_t h = row_hash(g, *row, columns);
      hashes_.add(h);
      rows_.emplace_back(h, row);
    }
    hashes_.seal();
    std::sort(rows_.begin(), rows_.end());
  }
  bool empty() const { return rows_.empty(); }
  // Whether a row's values may be those hashed `h`.
  bool may_hold(std::size_t h) const { return hashes_.contains(h); }
  // Calls `found` with each row whose values are `key` (hashed `h`).
  template <class Found>
  void each_holding(std::size_t h, std::string_view key, Found found) const {
    for (auto it = std::lower_bound(rows_.begin(), rows_.end(), std::pair(h, (const text::DataRow*)nullptr));
         it != rows_.end() && it->first == h; ++it)
      if (row_key(g_, *it->second, columns_) == key) found(*it->second);
  }

 private:
  const text::ParsedGroup& g_;
  std::span<const std::size_t> columns_;
  HashSet hashes_;
  std::vector<std::pair<std::size_t, const text::DataRow*>> rows_;
};

}  // namespace

// The links of a guard: for each pair of groups where one names the other and
// a fix edits a cell of the relation (the naming cells of the child, the KEY
// cells of the parent), the rows linked. A named group's rows are indexed
// once, whatever number of groups name it.
class KeyGuard::Linker {
 public:
  Linker(KeyGuard& guard, const text::ParsedFile& parsed, Naming& naming, EditedRows& edited)
      : guard_(guard), parsed_(parsed), naming_(naming), edited_(edited) {}

  // Relations of the edited group `i` to the groups it names and, where fixes
  // edit its KEY cells, to the groups that name it.
  void link(std::size_t i) {
    // A group names by KEY-heading set only by its own KEY cells: where no
    // fix edits one, its parent chain alone.
    const bool keys_edited = naming_.keys(i) && !edited_parents(i).empty();
    for (std::size_t p : naming_.related(i, false, keys_edited)) relate(i, p);
    if (keys_edited)
      for (std::size_t c : naming_.related(i, true, true)) relate(c, i);
  }

 private:
  // The rows of group `i` whose edits meet `columns`.
  std::vector<const text::DataRow*> watched(std::size_t i, std::span<const std::size_t> columns) {
    const auto found = edited_.find(&naming_.group(i));
    return found == edited_.end() ? std::vector<const text::DataRow*>()
                                  : watched_rows(parsed_, columns, found->second, spans_).rows;
  }
  const std::vector<const text::DataRow*>& edited_parents(std::size_t p) {
    auto it = parents_.find(p);
    if (it == parents_.end()) it = parents_.emplace(p, watched(p, naming_.keys(p)->columns)).first;
    return it->second;
  }
  const RowsByHash& all_rows(std::size_t p) {
    auto it = indexed_.find(p);
    if (it == indexed_.end()) {
      const text::ParsedGroup& g = naming_.group(p);
      std::vector<const text::DataRow*> rows;
      for (const text::DataRow& row : g.rows) rows.push_back(&row);
      it = indexed_.emplace(p, std::make_unique<RowsByHash>(g, naming_.keys(p)->columns, rows)).first;
    }
    return *it->second;
  }

  // Group `c`'s rows naming group `p`'s by `p`'s KEY headings, when `c` holds them all.
  void relate(std::size_t c, std::size_t p) {
    const std::optional<KeyColumns>& named = naming_.keys(p);
    if (!named || !done_.emplace(c, p).second) return;
    const text::ParsedGroup& child = naming_.group(c);
    std::vector<std::size_t> in_child;
    for (const std::string& name : named->names) {
      auto it = std::find(child.headings.begin(), child.headings.end(), name);
      if (it == child.headings.end()) return;
      in_child.push_back(std::size_t(it - child.headings.begin()));
    }
    const std::vector<const text::DataRow*> children = watched(c, in_child);
    const std::vector<const text::DataRow*>& parents = edited_parents(p);
    if (children.empty() && parents.empty()) return;
    const std::optional<KeyColumns>& own = naming_.keys(c);
    std::vector<std::size_t> child_key = own ? own->columns : in_child;
    guard_.relations_.push_back(Relation{&child, named->group, std::move(in_child), named->columns, std::move(child_key)});
    link_rows(children, parents, children.empty() ? nullptr : &all_rows(p));
  }

  // Links the last relation's `children` (rows of the child whose cells naming
  // the parent fixes edit, in row order) to the parent rows holding their
  // values (`named`, every row of the parent), and its `parents` (rows whose
  // KEY cells fixes edit) to the other children holding theirs.
  void link_rows(std::span<const text::DataRow* const> children, std::span<const text::DataRow* const> parents,
                 const RowsByHash* named) {
    const auto relation = std::uint32_t(guard_.relations_.size() - 1);
    const Relation& r = guard_.relations_.back();
    const text::ParsedGroup& child = *r.child;
    for (const text::DataRow* c : children) {
      const std::size_t h = row_hash(child, *c, r.in_child);
      if (!named->may_hold(h)) continue;
      const std::string key = row_key(child, *c, r.in_child);
      named->each_holding(h, key, [&](const text::DataRow& p) {
        guard_.links_.push_back(Link{relation, c->line, p.line, key});
      });
    }
    const RowsByHash edited_parents(*r.parent, r.in_parent, parents);
    if (edited_parents.empty()) return;
    auto next_edited = children.begin();
    for (const text::DataRow& c : child.rows) {
      if (next_edited != children.end() && *next_edited == &c) {
        ++next_edited;
        continue;
      }
      const std::size_t h = row_hash(child, c, r.in_child);
      if (!edited_parents.may_hold(h)) continue;
      const std::string key = row_key(child, c, r.in_child);
      edited_parents.each_holding(h, key, [&](const text::DataRow& p) {
        guard_.links_.push_back(Link{relation, c.line, p.line, key});
      });
    }
  }

  KeyGuard& guard_;
  const text::ParsedFile& parsed_;
  Naming& naming_;
  EditedRows& edited_;
  std::vector<text::FieldSpan> spans_;
  std::set<std::pair<std::size_t, std::size_t>> done_;  // (child, parent)
  std::map<std::size_t, std::vector<const text::DataRow*>> parents_;
  std::map<std::size_t, std::unique_ptr<RowsByHash>> indexed_;
};

KeyGuard::KeyGuard(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                   std::span<const AppliedFix> fixes) {
  const std::vector<const TextEdit*> edits = value_edits(fixes);
  if (edits.empty()) return;
  // Only the groups with edited rows are guarded, and only if an edit meets
  // a KEY cell (or a cell naming another group's row).
  EditedRows edited = edited_rows(parsed, edits);
  if (edited.empty()) return;
  const dict::FileDict file_dict = dict::file_dict_definitions(parsed);
  const dict::DictContext dcx{view, &file_dict};
  Naming naming(parsed, dcx, validate::cached_key_headings(dcx));
  std::vector<std::size_t> edited_groups;
  for (const auto& entry : edited) edited_groups.push_back(naming.index(entry.first));
  std::sort(edited_groups.begin(), edited_groups.end());
  // Each group on the KEY headings it holds.
  std::vector<text::FieldSpan> spans;
  for (std::size_t i : edited_groups) {
    const std::optional<KeyColumns>& k = naming.keys(i);
    if (!k) continue;
    const WatchedRows changed = watched_rows(parsed, k->columns, edited.at(k->group), spans);
    if (!changed.rows.empty()) guard_group(*k->group, *k, changed.rows, anchor_column(*k, changed.changes_column));
  }
  Linker linker(*this, parsed, naming, edited);
  for (std::size_t i : edited_groups) linker.link(i);
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.line < b.line; });
  // The links of one parent row together: its values are read once.
  std::sort(links_.begin(), links_.end(), [](const Link& a, const Link& b) {
    return std::tie(a.relation, a.parent_line, a.child_line) < std::tie(b.relation, b.parent_line, b.child_line);
  });
  for (const Link& l : links_) linked_.insert(linked_.end(), {l.child_line, l.parent_line});
  std::sort(linked_.begin(), linked_.end());
  linked_.erase(std::unique(linked_.begin(), linked_.end()), linked_.end());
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
    for (const Relation& r : guard_.relations_)
      if (r.child != r.parent && merged.count(r.child) && merged.count(r.parent)) waiting.insert(r.child);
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
                                                        rows[r]->row->line, fixes_[*culprits[r]], columns, spans_);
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
  const auto it = std::lower_bound(rows_.begin(), rows_.end(), line,
                                   [](const Row& r, std::uint32_t l) { return r.line < l; });
  return (it != rows_.end() && it->line == line) || std::binary_search(linked_.begin(), linked_.end(), line);
}

KeyGuard::TakenOut KeyGuard::take_out(std::span<const EditedRecord> records, std::span<const AppliedFix> fixes,
                                      std::vector<bool>& in_play) const {
  // The links first: a fix that goes with one held back leaves before the
  // merges it may have a part in are judged.
  if (!links_.empty())
    if (TakenOut unlinked = take_out_unlinked(records, fixes, in_play); unlinked.any) return unlinked;
  if (rows_.empty()) return TakenOut{};
  TakeOut judged(*this, records, fixes, in_play);
  return judged.changes_any() ? judged.take_out_merging(in_play) : TakenOut{};
}

namespace {

// One row of a link as the fixes in play leave it: its record (none when no
// fix edits it), its line and the columns of the link's cells.
struct LinkSide {
  const EditedRecord* record;
  std::uint32_t line;
  const std::vector<std::size_t>& columns;
  const text::ParsedGroup& group;
  const std::vector<std::size_t>& key;  // the row's own KEY cells
};

}  // namespace

KeyGuard::TakenOut KeyGuard::take_out_unlinked(std::span<const EditedRecord> records,
                                               std::span<const AppliedFix> fixes, std::vector<bool>& in_play) const {
  const auto record_on = [&](std::uint32_t line) -> const EditedRecord* {
    auto it = std::lower_bound(records.begin(), records.end(), line,
                               [](const EditedRecord& r, std::uint32_t l) { return r.line < l; });
    return it != records.end() && it->line == line ? &*it : nullptr;
  };
  // The fixes in play that change values on each linked line, in plan order.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> editing;
  for (std::uint32_t i = 0; i < fixes.size(); ++i) {
    if (!in_play[i] || keeps_values(fixes[i].kind)) continue;
    for (const TextEdit& e : fixes[i].edits) {
      if (!std::binary_search(linked_.begin(), linked_.end(), e.line)) continue;
      auto& on = editing[e.line];
      if (on.empty() || on.back() != i) on.push_back(i);
    }
  }
  std::vector<text::FieldSpan> spans;
  std::string child_key, parent_key;
  const Link* parent_read = nullptr;  // the link whose parent row parent_key holds
  std::set<std::pair<std::uint32_t, std::uint32_t>> noted;  // (fix, line)
  TakenOut taken;
  // Takes out the fixes of one side of a link whose edits meet its cells at
  // `differ` (every fix changing values on the row for none), noting each.
  const auto take_side = [&](const LinkSide& side, const std::vector<std::size_t>& differ) {
    if (!side.record) return false;
    std::vector<std::size_t> columns;
    for (std::size_t j : differ) columns.push_back(side.columns[j]);
    const auto fields = field_chars(side.record->before, columns, spans);
    bool took = false;
    for (std::uint32_t i : editing[side.line]) {
      if (!differ.empty() && std::none_of(fixes[i].edits.begin(), fixes[i].edits.end(), [&](const TextEdit& e) {
            return e.line == side.line && meets(e, fields);
          }))
        continue;
      took = true;
      taken.any = taken.any || in_play[i];
      in_play[i] = false;
      if (noted.emplace(i, side.line).second)
        taken.rows.push_back(HeldRow{
            i, side.line, columns,
            listed_cells(side.group, side.key, side.record->before, side.line, fixes[i], columns, spans)});
    }
    return took;
  };
  for (const Link& link : links_) {
    const Relation& r = relations_[link.relation];
    const LinkSide child{record_on(link.child_line), link.child_line, r.in_child, *r.child, r.child_key};
    const LinkSide parent{record_on(link.parent_line), link.parent_line, r.in_parent, *r.parent, r.in_parent};
    if ((child.record && child.record->deleted) || (parent.record && parent.record->deleted)) continue;
    // A row no fix edits holds the values the link was found by.
    child_key = child.record ? record_key(child.record->after, r.in_child, spans) : link.key;
    if (!parent_read || parent_read->relation != link.relation || parent_read->parent_line != link.parent_line)
      parent_key = parent.record ? record_key(parent.record->after, r.in_parent, spans) : link.key;
    parent_read = &link;
    if (child_key == parent_key) continue;
    const std::vector<std::string_view> in_child = key_values(child_key), in_parent = key_values(parent_key);
    std::vector<std::size_t> differ;
    for (std::size_t j = 0; j < in_child.size() && j < in_parent.size(); ++j)
      if (in_child[j] != in_parent[j]) differ.push_back(j);
    // Both sides are taken from; where no fix meets a cell that differs, every fix of the two rows.
    const bool took_from_child = take_side(child, differ);
    const bool took_from_parent = take_side(parent, differ);
    if (!took_from_child && !took_from_parent) {
      take_side(child, {});
      take_side(parent, {});
    }
  }
  return taken;
}

}  // namespace detail
}  // namespace qdl::fix
