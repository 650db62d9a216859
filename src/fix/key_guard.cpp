// The KEY guard (KeyGuard in planner.hpp): a fix that changes cells may not
// make two rows of a group hold the same KEY values (on the KEY headings it
// holds) when they held different ones, nor change whom a row names. Every
// fix it holds back is listed with its cells. The applier asks it once every
// fix in play can be carried out, with the records as those fixes would
// leave them; it reads the cells from the text alone, so it judges what is
// written, whichever fixes wrote it.
//
// This file drives one call; the pieces are in key_guard/: the cells the
// fixes edit (edited_cells), key tuples (tuples), the one index of rows
// (row_index), how groups name one another (group_graph, chain_naming), the
// references and their judge (references, reference_judge), merges
// (merges), and the fixes in play with the records as they leave them
// (play). A call judges the references first, taking out the fixes of the
// cells that change whom a row names until none does; then settles the
// merges of the groups that name no group with merges still to settle (a
// fix held back there may take one of theirs with it), and judges again
// what that changed; and so on, parents before children, until nothing
// changes. Only what a fix taken out changed is judged again.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "dict/file_dict.hpp"
#include "fix/key_guard/edited_cells.hpp"
#include "fix/key_guard/group_graph.hpp"
#include "fix/key_guard/merges.hpp"
#include "fix/key_guard/play.hpp"
#include "fix/key_guard/references.hpp"
#include "fix/planner.hpp"
#include "validate/validate.hpp"

namespace qdl::fix::detail {

struct KeyGuard::Parts {
  Parts(const text::ParsedFile& parsed, const dict::DictionaryView& view, std::span<const AppliedFix> fixes)
      : cells(parsed, fixes), file_dict(dict::file_dict_definitions(parsed)), dcx{view, &file_dict} {}

  EditedCells cells;
  const dict::FileDict file_dict;
  const dict::DictContext dcx;
  std::unique_ptr<GroupGraph> graph;
  std::unique_ptr<References> references;
  std::unique_ptr<Merges> merges;
};

namespace {

// One call of take_out.
class Settle {
 public:
  Settle(const GroupGraph& graph, References& references, Merges& merges, Play& play)
      : graph_(graph), references_(references), merges_(merges), play_(play) {
    for (std::uint32_t g : merges.groups()) pending_.emplace(graph.level(g), g);
  }

  // Settles the call; the group of each row taken out for goes to `groups`.
  KeyGuard::TakenOut run(std::vector<std::uint32_t>& groups) {
    references_.start(play_);
    for (;;) {
      settle_references();
      if (pending_.empty()) break;
      settle_merges();
      follow();
    }
    taken_.any = play_.any();
    groups = std::move(groups_);
    return std::move(taken_);
  }

 private:
  // The references judged, and the fixes whose cells change whom a row
  // names taken out, until none does.
  void settle_references() {
    for (;;) {
      std::vector<Culprit> culprits;
      references_.judge(culprits);
      if (culprits.empty()) return;
      take_out(std::move(culprits));
      follow();
    }
  }

  // The merges of the pending groups of the lowest level, judged on one
  // state and taken out together.
  void settle_merges() {
    const std::uint32_t level = pending_.begin()->first;
    std::vector<std::pair<KeyGuard::HeldRow, std::uint32_t>> held;  // with the row's group
    std::vector<KeyGuard::HeldRow> rows;
    while (!pending_.empty() && pending_.begin()->first == level) {
      const std::uint32_t g = pending_.begin()->second;
      merges_.settle(g, play_, rows);
      for (KeyGuard::HeldRow& h : rows) held.emplace_back(std::move(h), g);
      rows.clear();
      pending_.erase(pending_.begin());
    }
    std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first.line < b.first.line; });
    for (auto& [h, g] : held) {
      play_.take_out(h.fix);
      taken_.rows.push_back(std::move(h));
      groups_.push_back(g);
    }
  }


  // The fixes in play that change values on each culprit's cells, taken
  // out; each listed once for each row it edits that holds it back.
  void take_out(std::vector<Culprit> culprits) {
    // A parent named by many children is held once.
    const auto order = [](const Culprit& a, const Culprit& b) {
      return std::tie(a.line, a.columns) < std::tie(b.line, b.columns);
    };
    std::sort(culprits.begin(), culprits.end(), order);
    culprits.erase(std::unique(culprits.begin(), culprits.end(),
                               [](const Culprit& a, const Culprit& b) {
                                 return a.line == b.line && a.columns == b.columns;
                               }),
                   culprits.end());
    // The fixes editing each culprit's line, as they stood before any is taken out.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> editing;
    for (const Culprit& c : culprits)
      if (!editing.count(c.line)) editing.emplace(c.line, play_.editing(c.line));
    std::set<std::pair<std::uint32_t, std::uint32_t>> noted;  // (fix, line)
    for (const Culprit& c : culprits) {
      const EditedRecord* record = play_.at(c.line);
      if (!record) continue;
      const auto fields = field_chars(record->before, c.columns, spans_);
      const std::span<const LineEdit> on_line = play_.edits_on(c.line);  // not each fix's every edit
      for (std::uint32_t i : editing.at(c.line)) {
        if (std::none_of(on_line.begin(), on_line.end(),
                         [&](const LineEdit& e) { return e.fix == i && meets(*e.edit, fields); }))
          continue;
        play_.take_out(i);
        if (!noted.emplace(i, c.line).second) continue;
        taken_.rows.push_back(KeyGuard::HeldRow{i, c.line, c.columns});
        groups_.push_back(c.group);
      }
    }
  }

  // The rows the fixes taken out changed: read again by the references, and
  // their groups' merges to be settled (again).
  void follow() {
    const std::vector<std::uint32_t> lines = play_.changed();
    references_.changed(play_, lines);
    for (std::uint32_t line : lines)
      if (const auto g = merges_.group_at(line)) pending_.emplace(graph_.level(*g), *g);
  }

  const GroupGraph& graph_;
  References& references_;
  Merges& merges_;
  Play& play_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> pending_;  // (level, group): merges to settle
  KeyGuard::TakenOut taken_;
  std::vector<std::uint32_t> groups_;  // the group of each row of taken_
  std::vector<text::FieldSpan> spans_;
};

// The cells of each row taken out for (of group `groups[i]`), listed once
// the call is settled and what it judged on let go: the listing is the
// call's output, and is made (its columns too, made again) where what was
// let go lay, not scattered among what judging held, whose pages it would
// keep from going back. `records` are by line.
void list_cells(const GroupGraph& graph, std::span<const EditedRecord> records, std::span<const AppliedFix> fixes,
                std::span<const std::uint32_t> groups, std::vector<KeyGuard::HeldRow>& rows) {
  std::vector<text::FieldSpan> spans;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    KeyGuard::HeldRow& h = rows[i];
    const auto record = std::lower_bound(records.begin(), records.end(), h.line,
                                         [](const EditedRecord& r, std::uint32_t line) { return r.line < line; });
    const std::optional<KeyColumns>& key = graph[groups[i]].keys;
    h.columns = std::vector<std::size_t>(h.columns);  // (see above)
    h.listed = listed_cells(*graph[groups[i]].group,
                            key ? std::span<const std::size_t>(key->columns) : std::span<const std::size_t>(),
                            record->before, h.line, fixes[h.fix], {}, spans);
  }
}

}  // namespace

KeyGuard::KeyGuard() = default;
KeyGuard::KeyGuard(KeyGuard&&) noexcept = default;
KeyGuard& KeyGuard::operator=(KeyGuard&&) noexcept = default;
KeyGuard::~KeyGuard() = default;

KeyGuard::KeyGuard(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                   std::span<const AppliedFix> fixes) {
  auto parts = std::make_unique<Parts>(parsed, view, fixes);
  // Only the groups with edited rows are guarded, and only if an edit meets
  // a KEY cell (or a cell by which a row names another).
  if (parts->cells.rows().empty()) return;
  parts->graph = std::make_unique<GroupGraph>(parsed, parts->dcx, validate::cached_key_headings(parts->dcx));
  parts->references = std::make_unique<References>(*parts->graph, parts->cells.rows());
  parts->merges = std::make_unique<Merges>(*parts->graph, parts->cells.rows());
  watched_ = parts->references->lines();
  watched_.insert(watched_.end(), parts->merges->lines().begin(), parts->merges->lines().end());
  std::sort(watched_.begin(), watched_.end());
  watched_.erase(std::unique(watched_.begin(), watched_.end()), watched_.end());
  if (watched_.empty()) return;
  parts->cells.index_by_line(fixes);
  parts_ = std::move(parts);
}

bool KeyGuard::watches(std::uint32_t line) const {
  return std::binary_search(watched_.begin(), watched_.end(), line);
}

KeyGuard::TakenOut KeyGuard::take_out(std::span<const EditedRecord> records, std::span<const AppliedFix> fixes,
                                      std::vector<bool>& in_play) const {
  if (!parts_ || in_play == settled_) return TakenOut{};
  TakenOut taken;
  std::vector<std::uint32_t> groups;
  {
    Play play(records, fixes, in_play, parts_->cells);
    taken = Settle(*parts_->graph, *parts_->references, *parts_->merges, play).run(groups);
  }
  parts_->references->finish();
  list_cells(*parts_->graph, records, fixes, groups, taken.rows);
  settled_ = in_play;
  return taken;
}

}  // namespace qdl::fix::detail
