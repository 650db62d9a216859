// Merges of KEY values (merges.hpp).
#include "fix/key_guard/merges.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace qdl::fix::detail {

// A group whose KEY cells fixes edit: its KEY columns, its rows whose KEY
// cells an edit meets (by line, with their values), and the column that
// tells which other rows could take their values.
struct Merges::Guarded {
  std::uint32_t group;
  const text::ParsedGroup* parsed;
  std::vector<Side> side;  // the group on its KEY columns, the index's one side
  struct Row {
    std::uint32_t line;
    std::string key;
  };
  std::vector<Row> rows;  // by line
  // A row can take a watched row's values only if it holds the watched
  // row's value of a column no edit changes: that column, and the hashes of
  // the watched rows' values there; none when every column changes somewhere.
  std::optional<std::size_t> anchor;
  HashSet anchors;
  std::unique_ptr<RowIndex> index;

  const RowIndex& holders() {
    if (!index)
      index = std::make_unique<RowIndex>(side, /*blanks=*/true,
                                         anchor ? std::optional(RowIndex::Admit{*anchor, &anchors}) : std::nullopt);
    return *index;
  }
};

Merges::Merges(const GroupGraph& graph, EditedRows& edited) {
  std::vector<text::FieldSpan> spans;
  std::vector<std::uint32_t> order;
  for (const auto& entry : edited) order.push_back(graph.index(entry.first));
  std::sort(order.begin(), order.end());
  for (std::uint32_t g : order) {
    const std::optional<KeyColumns>& k = graph[g].keys;
    if (!k) continue;
    const WatchedRows changed = watched_rows(k->columns, edited.at(k->group), spans);
    if (changed.rows.empty()) continue;
    auto guarded = std::make_unique<Guarded>();
    guarded->group = g;
    guarded->parsed = k->group;
    guarded->side.push_back(Side{g, k->group, k->columns});
    for (const text::DataRow* row : changed.rows)
      guarded->rows.push_back(Guarded::Row{row->line, row_tuple(*k->group, *row, k->columns)});
    const auto steady = std::find(changed.changes_column.begin(), changed.changes_column.end(), false);
    if (steady != changed.changes_column.end()) {
      guarded->anchor = k->columns[std::size_t(steady - changed.changes_column.begin())];
      for (const text::DataRow* row : changed.rows)
        guarded->anchors.add(hash_after(0, text::group_cell_or_empty(*k->group, *row, *guarded->anchor)));
    }
    guarded->anchors.seal();
    by_group_.emplace(g, std::uint32_t(guarded_.size()));
    for (const Guarded::Row& row : guarded->rows) {
      at_.emplace_back(row.line, std::uint32_t(guarded_.size()));
      lines_.push_back(row.line);
    }
    guarded_.push_back(std::move(guarded));
  }
  std::sort(at_.begin(), at_.end());
  std::sort(lines_.begin(), lines_.end());
}

Merges::~Merges() = default;

std::vector<std::uint32_t> Merges::groups() const {
  std::vector<std::uint32_t> out;
  for (const auto& g : guarded_) out.push_back(g->group);
  return out;
}

std::optional<std::uint32_t> Merges::group_at(std::uint32_t line) const {
  const auto it = std::lower_bound(at_.begin(), at_.end(), std::pair(line, 0u));
  if (it == at_.end() || it->first != line) return std::nullopt;
  return guarded_[it->second]->group;
}

// One settling of one group: its rows that the fixes in play change, how
// many rows held each of the values they take, and the fixes that edit each.
class Merges::Settling {
 public:
  Settling(Guarded& g, const Play& play) : g_(g), play_(play) {
    for (const Guarded::Row& row : g.rows) {
      const EditedRecord* record = play.at(row.line);
      if (!record) continue;
      if (record->deleted) {
        changed_.push_back(Changed{&row, record, {}});
        continue;
      }
      std::string key = record_tuple(record->after, g.side.front().columns, spans_);
      if (key != row.key) changed_.push_back(Changed{&row, record, std::move(key)});
    }
    for (const Changed& c : changed_) ++leaving_[c.row->key];
  }

  // Of the changed rows by the values they take, those that merge rows that
  // held different values (or take those of a row no fix changes): the
  // fixes set apart, into `held`.
  void settle(std::vector<KeyGuard::HeldRow>& held) {
    // (In any order: each row is in one set, and the rows held are put in line order.)
    std::unordered_map<std::string_view, std::vector<const Changed*>> taking;
    for (const Changed& c : changed_)
      if (!c.record->deleted) taking[c.key].push_back(&c);
    if (taking.empty()) return;
    // How many rows hold each of the values taken, the changed rows that held them aside.
    std::vector<std::string_view> values;
    for (const auto& [key, rows] : taking) values.push_back(key);
    const std::vector<std::size_t> holding = g_.holders().count_each(values);
    std::vector<KeyGuard::HeldRow> out;
    std::size_t k = 0;
    for (const auto& [key, rows] : taking) {
      const auto leaving = leaving_.find(key);
      const bool held = holding[k++] > (leaving == leaving_.end() ? 0 : leaving->second);  // by a row no fix changes
      if (held || merges_apart(rows)) keep_one_set(rows, held, out);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
    held.insert(held.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  }

 private:
  struct Changed {
    const Guarded::Row* row;
    const EditedRecord* record;
    std::string key;  // the values afterwards (none when deleted)
  };

  // Whether `rows`, which take the same values, held different ones.
  static bool merges_apart(const std::vector<const Changed*>& rows) {
    const std::string& first = rows.front()->row->key;
    return std::any_of(rows.begin(), rows.end(), [&](const Changed* c) { return c->row->key != first; });
  }

  // The last fix in play in plan order whose edits meet the row's KEY cells
  // at `at` (places among them); none when no fix does.
  std::optional<std::uint32_t> last_meeting(const Changed& c, std::span<const std::size_t> at) {
    std::vector<std::size_t> columns;
    for (std::size_t j : at) columns.push_back(g_.side.front().columns[j]);
    const auto fields = field_chars(c.record->before, columns, spans_);
    const std::vector<std::uint32_t> candidates = play_.editing(c.row->line);
    const std::span<const LineEdit> on_line = play_.edits_on(c.row->line);  // not the fix's every edit
    for (auto i = candidates.rbegin(); i != candidates.rend(); ++i)
      for (const LineEdit& e : on_line)
        if (e.fix == *i && meets(*e.edit, fields)) return *i;
    return std::nullopt;
  }

  // Per row of `rows`, the places among its KEY cells where it held a value
  // that another of them did not (nor the row no fix changes that holds the
  // values they take, when `held`): the cells whose fixes merge it.
  static std::vector<std::vector<std::size_t>> setting_apart(const std::vector<const Changed*>& rows, bool held) {
    std::vector<std::vector<std::string_view>> before;
    for (const Changed* c : rows) before.push_back(tuple_values(c->row->key));
    const std::vector<std::string_view> after = tuple_values(rows.front()->key);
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

  // Each row's culprit: its last fix of the cells that set it apart; where
  // no row has one, its last fix of a KEY cell, else of the row (`cells`
  // then every KEY cell).
  std::vector<std::optional<std::uint32_t>> culprits(const std::vector<const Changed*>& rows,
                                                      std::vector<std::vector<std::size_t>>& cells) {
    std::vector<std::optional<std::uint32_t>> out;
    for (std::size_t r = 0; r < rows.size(); ++r) out.push_back(last_meeting(*rows[r], cells[r]));
    if (std::any_of(out.begin(), out.end(), [](const auto& c) { return c.has_value(); })) return out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      cells[r].resize(g_.side.front().columns.size());
      for (std::size_t j = 0; j < cells[r].size(); ++j) cells[r][j] = j;
      out[r] = last_meeting(*rows[r], cells[r]);
      if (!out[r])
        if (const std::vector<std::uint32_t> all = play_.editing(rows[r]->row->line, /*values_only=*/false); !all.empty())
          out[r] = all.back();
    }
    return out;
  }

  // `rows`, which take the same values and merge rows (with one no fix
  // changes, when `held`): their fixes that set them apart, each row's
  // culprit, taken out into `out` but for the rows that keep their values.
  void keep_one_set(const std::vector<const Changed*>& rows, bool held, std::vector<KeyGuard::HeldRow>& out) {
    std::vector<std::vector<std::size_t>> cells = setting_apart(rows, held);
    const std::vector<std::optional<std::uint32_t>> culprit = culprits(rows, cells);
    // Rows no fix sets apart keep their values; else those of the row whose
    // fix comes first, and the rows that held the same.
    const std::string* keeper = nullptr;
    if (!held && std::all_of(culprit.begin(), culprit.end(), [](const auto& c) { return c.has_value(); })) {
      const auto first = std::min_element(culprit.begin(), culprit.end());
      keeper = &rows[std::size_t(first - culprit.begin())]->row->key;
    }
    const std::vector<std::size_t>& key = g_.side.front().columns;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!culprit[r] || (keeper && rows[r]->row->key == *keeper)) continue;
      std::vector<std::size_t> columns;
      for (std::size_t j : cells[r]) columns.push_back(key[j]);
      out.push_back(KeyGuard::HeldRow{*culprit[r], rows[r]->row->line, std::move(columns)});
    }
  }

  Guarded& g_;
  const Play& play_;
  std::vector<Changed> changed_;
  std::unordered_map<std::string_view, std::uint32_t> leaving_;  // values -> changed rows that held them
  std::vector<text::FieldSpan> spans_;
};

void Merges::settle(std::uint32_t g, const Play& play, std::vector<KeyGuard::HeldRow>& held) {
  const auto it = by_group_.find(g);
  if (it == by_group_.end()) return;
  Settling settling(*guarded_[it->second], play);
  settling.settle(held);
}

}  // namespace qdl::fix::detail
