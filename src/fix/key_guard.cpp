// The KEY guard: a fix that changes cells may not make two rows of a group
// hold the same KEY values when they held different ones. The applier asks
// it once every fix in play can be carried out, with the records as those
// fixes would leave them; it reads KEY cells from the text alone, so it
// judges what is written, whichever fixes wrote it.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "dict/custom.hpp"
#include "dict/file_dict.hpp"
#include "fix/planner.hpp"
#include "text/parser.hpp"
#include "unicode/unicode.hpp"

namespace qdl::fix {

namespace {

// The KEY headings of group `g`, when every one of them is among its headings.
std::optional<KeyColumns> key_columns_of(const dict::DictContext& dcx, const text::ParsedGroup& g) {
  KeyColumns k{&g, dict::headings_with_status(dcx, g.code, "KEY"), {}};
  if (k.names.empty()) return std::nullopt;
  for (const std::string& name : k.names) {
    auto it = std::find(g.headings.begin(), g.headings.end(), name);
    if (it == g.headings.end()) return std::nullopt;
    k.columns.push_back(std::size_t(it - g.headings.begin()));
  }
  return k;
}

}  // namespace

std::vector<KeyColumns> key_columns(const text::ParsedFile& parsed, const dict::DictionaryView& view) {
  const dict::FileDict file_dict = dict::file_dict_definitions(parsed);
  const dict::DictContext dcx{view, &file_dict};
  std::vector<KeyColumns> out;
  for (const std::string& code : parsed.group_order)
    if (auto k = key_columns_of(dcx, *parsed.group(code))) out.push_back(std::move(*k));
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

}  // namespace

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

std::vector<std::string> record_values(std::string_view record, std::span<const std::size_t> columns,
                                       std::vector<text::FieldSpan>& spans) {
  text::scan_field_spans(record, spans);
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (std::size_t c : columns)
    out.push_back(c + 1 < spans.size() ? text::unquote_field(record, spans[c + 1]) : std::string());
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

// The rows of a group with an edit that meets a KEY field, by line: no
// other row's values can change.
struct WatchedRows {
  std::vector<const text::DataRow*> rows;
  std::vector<bool> changes_column;  // per KEY column: some watched row's edit meets it
};

WatchedRows watched_rows(const text::ParsedFile& parsed, const KeyColumns& k, std::span<const RowEdits> edited,
                         std::vector<text::FieldSpan>& spans) {
  WatchedRows out{{}, std::vector<bool>(k.columns.size(), false)};
  for (const RowEdits& edited_row : edited) {
    const text::DataRow& row = *edited_row.row;
    const auto record = std::lower_bound(parsed.records.begin(), parsed.records.end(), row.line,
                                         [](const text::RecordSpan& r, std::uint32_t l) { return r.line < l; });
    if (record == parsed.records.end() || record->line != row.line) continue;
    const auto fields = field_chars(text::record_text(parsed, *record), k.columns, spans);
    bool meets_any = false;
    for (const TextEdit* e : edited_row.edits)
      for (std::size_t j = 0; j < fields.size(); ++j)
        if (meets(*e, std::span(&fields[j], 1))) meets_any = out.changes_column[j] = true;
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

}  // namespace

KeyGuard::KeyGuard(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                   std::span<const AppliedFix> fixes) {
  const std::vector<const TextEdit*> edits = value_edits(fixes);
  if (edits.empty()) return;
  // Only the groups with edited rows are guarded, and only if an edit meets a KEY cell.
  const EditedRows edited = edited_rows(parsed, edits);
  if (edited.empty()) return;
  const dict::FileDict file_dict = dict::file_dict_definitions(parsed);
  const dict::DictContext dcx{view, &file_dict};
  std::vector<text::FieldSpan> spans;
  for (const std::string& code : parsed.group_order) {
    const text::ParsedGroup* g = parsed.group(code);
    const auto rows = edited.find(g);
    if (rows == edited.end()) continue;
    const std::optional<KeyColumns> k = key_columns_of(dcx, *g);
    if (!k) continue;
    const WatchedRows watched = watched_rows(parsed, *k, rows->second, spans);
    if (!watched.rows.empty()) guard_group(*g, *k, watched.rows, anchor_column(*k, watched.changes_column));
  }
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.line < b.line; });
}

void KeyGuard::guard_group(const text::ParsedGroup& g, const KeyColumns& k,
                           std::span<const text::DataRow* const> watched, std::size_t anchor) {
  HashSet anchors;
  if (anchor != SIZE_MAX)
    for (const text::DataRow* row : watched) anchors.add(hash_after(0, text::group_cell_or_empty(g, *row, anchor)));
  anchors.seal();

  const auto group = std::uint32_t(groups_.size());
  Group guarded{k.columns, {}};
  std::string key;
  auto next = watched.begin();
  for (const text::DataRow& row : g.rows) {
    const bool is_watched = next != watched.end() && *next == &row;
    if (!is_watched && anchor != SIZE_MAX &&
        !anchors.contains(hash_after(0, text::group_cell_or_empty(g, row, anchor))))
      continue;
    std::size_t h = 0;
    for (std::size_t c : k.columns) h = hash_after(h, text::group_cell_or_empty(g, row, c));
    guarded.held.push_back(h);
    if (!is_watched) continue;
    key.clear();
    for (std::size_t c : k.columns) append_value(key, text::group_cell_or_empty(g, row, c));
    rows_.push_back(Row{row.line, group, key});
    ++next;
  }
  groups_.push_back(std::move(guarded));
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
  // values would take the same, the rows that held one set of them keep
  // it: the unchanged row's, else those of the row whose last fix comes
  // first in plan order. Every other row loses its last fix. The fixes to
  // take out, perhaps more than once.
  std::vector<std::uint32_t> fixes_merging_keys() {
    std::unordered_map<std::string, std::vector<const Changed*>> taking;
    for (const Changed& c : changed_)
      if (!c.record->deleted) taking[in_group(c.row->group, c.key)].push_back(&c);
    std::vector<std::uint32_t> out;
    for (const auto& entry : taking) keep_one_set(entry.second, out);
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

  // The last fix in plan order whose edits meet the row's KEY cells (any
  // fix editing the row, if none does).
  std::optional<std::uint32_t> last_culprit(const Changed& c) {
    const auto fields = field_chars(c.record->before, guard_.groups_[c.row->group].columns, spans_);
    const std::vector<std::uint32_t>& candidates = editing_[c.row->line];
    for (auto i = candidates.rbegin(); i != candidates.rend(); ++i) {
      if (keeps_values(fixes_[*i].kind)) continue;
      for (const TextEdit& e : fixes_[*i].edits)
        if (e.line == c.row->line && meets(e, fields)) return *i;
    }
    return candidates.empty() ? std::nullopt : std::optional(candidates.back());
  }

  // `rows`, which take the same values: unless they merge rows that held
  // different ones (or a row no fix changes holds them), nothing; else the
  // last fixes of every row but those that keep their values.
  void keep_one_set(const std::vector<const Changed*>& rows, std::vector<std::uint32_t>& out) {
    const bool held = held_after(rows.front()->row->group, rows.front()->key);
    const bool merges = held || std::any_of(rows.begin(), rows.end(), [&](const Changed* c) {
                          return c->row->key != rows.front()->row->key;
                        });
    if (!merges) return;
    std::vector<std::optional<std::uint32_t>> culprits;
    const std::string* keeper = nullptr;  // the values before of the rows that keep theirs
    std::optional<std::uint32_t> earliest;
    for (const Changed* c : rows) {
      culprits.push_back(last_culprit(*c));
      if (!held && culprits.back() && (!earliest || *culprits.back() < *earliest)) {
        earliest = culprits.back();
        keeper = &c->row->key;
      }
    }
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (culprits[r] && !(keeper && rows[r]->row->key == *keeper)) out.push_back(*culprits[r]);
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
  return it != rows_.end() && it->line == line;
}

bool KeyGuard::take_out(std::span<const EditedRecord> records, std::span<const AppliedFix> fixes,
                        std::vector<bool>& in_play) const {
  if (rows_.empty()) return false;
  TakeOut judged(*this, records, fixes, in_play);
  if (!judged.changes_any()) return false;
  const std::vector<std::uint32_t> out = judged.fixes_merging_keys();
  for (std::uint32_t i : out) in_play[i] = false;
  return !out.empty();
}

}  // namespace detail
}  // namespace qdl::fix
