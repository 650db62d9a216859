// Who names whom, where fixes may change it (references.hpp): the
// references one of whose cells a fix edits, and their rows as the fixes in
// play leave them. Judging one is reference_judge.cpp's.
#include "fix/key_guard/references.hpp"

#include <algorithm>
#include <unordered_set>

namespace qdl::fix::detail {

const RowIndex& Reference::parent_index() {
  if (!parent_rows) parent_rows = std::make_unique<RowIndex>(parents, /*blanks=*/false);
  return *parent_rows;
}

const RowIndex& Reference::child_index() {
  if (!child_rows) child_rows = std::make_unique<RowIndex>(children, /*blanks=*/false);
  return *child_rows;
}

void Reference::move(std::uint32_t k, std::string_view after) {
  Moving& m = moving[k];
  const std::string_view now = this->after(m);
  if (now == after) return;
  if (m.parent) {
    dirty_parents.push_back(k);
    if (m.moves) dirty_values.emplace(now);
  } else {
    dirty_children.push_back(k);
  }
  m.moves = after != before(m);
  if (!m.moves) return;
  m.after_at = afters.size();
  m.after_size = std::uint32_t(after.size());
  afters.append(after);
  (m.parent ? parents_taking : children_taking).emplace(tuple_hash(after), k);
}

std::vector<std::uint32_t> Reference::taking(bool parent, std::string_view value, std::size_t hash) const {
  const auto& by_value = parent ? parents_taking : children_taking;
  std::vector<std::uint32_t> out;
  for (auto [at, end] = by_value.equal_range(hash); at != end; ++at)
    if (moving[at->second].moves && after(moving[at->second]) == value) out.push_back(at->second);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const Moving* Reference::moved(bool parent, std::uint32_t line) const {
  const auto& lines = parent ? parent_lines : child_lines;
  const auto at = std::lower_bound(lines.begin(), lines.end(), std::pair(line, std::uint32_t(0)));
  if (at == lines.end() || at->first != line || !moving[at->second].moves) return nullptr;
  return &moving[at->second];
}

std::vector<std::pair<std::size_t, std::string_view>> Reference::changed_values() const {
  std::vector<std::pair<std::size_t, std::string_view>> out;
  const auto add = [&](std::string_view value) { out.emplace_back(tuple_hash(value), value); };
  for (const std::string& value : dirty_values) add(value);
  for (std::uint32_t k : dirty_parents) {
    add(before(moving[k]));
    add(after(moving[k]));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Reference::judged() {
  dirty_parents.clear();
  dirty_values.clear();
  dirty_children.clear();
}

void Reference::restart() {
  judged();
  parents_taking = {};
  children_taking = {};
  afters = {};
  for (Moving& m : moving) m.moves = false;
}

References::References(const GroupGraph& graph, EditedRows& edited) : graph_(graph) {
  std::vector<std::uint32_t> order;
  for (const auto& entry : edited) order.push_back(graph_.index(entry.first));
  std::sort(order.begin(), order.end());
  Names edited_names;
  for (std::uint32_t g : order) {
    const Names met = names_met(g, edited.at(graph_[g].group));
    if (met.empty()) continue;
    as_child(g, met);
    if (meet(met, graph_[g].key)) as_parent(g, common(met, graph_[g].key));
    edited_names.insert(edited_names.end(), met.begin(), met.end());
  }
  add_chains(sorted_names(std::move(edited_names)));
  for (std::uint32_t r = 0; r < references_.size(); ++r) {
    find_moving(*references_[r], edited);
    for (std::uint32_t k = 0; k < references_[r]->moving.size(); ++k) {
      lines_.push_back(references_[r]->moving[k].line);
      at_line_.push_back(AtLine{references_[r]->moving[k].line, r, k});
    }
  }
  std::sort(at_line_.begin(), at_line_.end());
  std::sort(lines_.begin(), lines_.end());
  lines_.erase(std::unique(lines_.begin(), lines_.end()), lines_.end());
}

References::~References() = default;

// The KEY headings (of any group) under which the fixes of group `g` edit a cell.
Names References::names_met(std::uint32_t g, std::span<RowEdits> rows) {
  const text::ParsedGroup& group = *graph_[g].group;
  std::vector<std::size_t> columns;
  std::unordered_set<std::string_view> named;  // a name's first heading only (a wide group's looked up)
  const bool wide = group.headings.size() > 32;
  for (std::size_t c = 0; c < group.headings.size(); ++c)
    if (is_key_name(group.headings[c]) &&
        (wide ? named.insert(group.headings[c]).second : column_of(group, group.headings[c]) == c))
      columns.push_back(c);
  if (columns.empty()) return {};
  const WatchedRows met = watched_rows(columns, rows, spans_);
  Names out;
  for (std::size_t j = 0; j < columns.size(); ++j)
    if (met.changes_column[j]) out.push_back(group.headings[columns[j]]);
  return sorted_names(std::move(out));
}

bool References::is_key_name(std::string_view name) {
  if (!key_names_) {
    key_names_.emplace();
    for (std::uint32_t g = 0; g < graph_.size(); ++g) key_names_->insert(graph_[g].key.begin(), graph_[g].key.end());
  }
  return key_names_->count(name) != 0;
}

// The references in which the rows of group `c` name others by their KEY
// headings, by a cell under `met`.
void References::as_child(std::uint32_t c, const Names& met) {
  for (std::uint32_t set : graph_.named_sets(c)) {
    const Names held = held_by(graph_.names(set), *graph_[c].group);
    if (meet(held, met)) by_set(set, held, met);
  }
}

// The references in which the rows of group `p` are named by their KEY
// headings, by a cell under `met`, of its KEY headings.
void References::as_parent(std::uint32_t p, const Names& met) {
  const std::uint32_t set = graph_[p].set;
  if (set == kNone) return;
  for (const auto& [held, naming] : graph_.naming_by_held(set))
    if (meet(held, met)) by_set(set, held, met);
}

// The references joining the groups of set `set` to the groups naming them
// by their KEY headings that hold `held` of its headings, one for each set
// of headings they and the named groups both hold (where one of them is
// among `met`).
void References::by_set(std::uint32_t set, const Names& held, const Names& met) {
  std::map<Names, std::vector<std::uint32_t>> parents;  // the headings both hold -> the named groups
  for (const auto& [named_holds, groups] : graph_.named_by_held(set)) {
    std::vector<std::uint32_t>& named = parents[common(held, named_holds)];
    named.insert(named.end(), groups.begin(), groups.end());
  }
  const auto& naming = graph_.naming_by_held(set);
  const auto children = naming.find(held);
  for (auto& [names, named] : parents) {
    if (!meet(names, met)) continue;
    std::string id = std::to_string(set) + ':';
    for (const std::string& n : held) id.append(n).push_back(',');
    id.push_back(':');
    for (const std::string& n : names) id.append(n).push_back(',');
    if (!ids_.insert(std::move(id)).second) continue;
    std::sort(named.begin(), named.end());
    auto r = std::make_unique<Reference>();
    r->names = names;
    r->parents = sides(names, named);
    if (children != naming.end()) r->children = sides(names, children->second);
    references_.push_back(std::move(r));
  }
}

std::vector<Side> References::sides(const Names& names, const std::vector<std::uint32_t>& groups) const {
  std::vector<Side> out;
  for (std::uint32_t g : groups) {
    Side side{g, graph_[g].group, {}};
    const ColumnFinder column(*graph_[g].group, names.size());
    for (const std::string& name : names) side.columns.push_back(*column(name));
    out.push_back(std::move(side));
  }
  return out;
}

// The references of naming on the parent chain, on headings that meet `edited`.
void References::add_chains(const Names& edited) {
  for (ChainNaming& naming : graph_.chain_naming(edited)) {
    auto r = std::make_unique<Reference>();
    r->names = naming.names;
    r->chain = true;
    r->parents = sides(naming.names, naming.parents);
    r->parent_kinds = std::move(naming.kinds);
    std::vector<std::uint32_t> children;
    for (ChainNaming::Child& child : naming.children) {
      children.push_back(child.group);
      r->unnamed.push_back(std::move(child.unnamed));
      r->unnamed_kinds.push_back(std::move(child.unnamed_kinds));
    }
    r->children = sides(naming.names, children);
    references_.push_back(std::move(r));
  }
}

// The rows of either side whose cells of `r` a fix edits.
void References::find_moving(Reference& r, EditedRows& edited) {
  for (const bool parent : {true, false}) {
    const std::vector<Side>& sides = parent ? r.parents : r.children;
    for (std::uint32_t s = 0; s < sides.size(); ++s) {
      const auto rows = edited.find(sides[s].parsed);
      if (rows == edited.end()) continue;
      for (const text::DataRow* row : watched_rows(sides[s].columns, rows->second, spans_).rows) {
        const std::size_t at = r.befores.size();
        for (std::size_t c : sides[s].columns)
          append_value(r.befores, text::group_cell_or_empty(*sides[s].parsed, *row, c));
        (parent ? r.parent_lines : r.child_lines).emplace_back(row->line, std::uint32_t(r.moving.size()));
        r.moving.push_back(Moving{parent, false, s, row->line, row, at, std::uint32_t(r.befores.size() - at)});
      }
    }
  }
  std::sort(r.parent_lines.begin(), r.parent_lines.end());
  std::sort(r.child_lines.begin(), r.child_lines.end());
}

// A moving row's values as the fixes in play leave them (a deleted row, an
// ABBR row a recode makes one with its twin, is judged as it stood).
std::string_view References::after_of(const Play& play, const Moving& m, const Reference& r) {
  const EditedRecord* record = play.at(m.line);
  if (!record || record->deleted) return r.before(m);
  read_record_tuple(record->after, (m.parent ? r.parents : r.children)[m.side].columns, spans_, tuple_);
  return tuple_;
}

void References::start(const Play& play) {
  for (const auto& r : references_) {
    r->restart();
    for (std::uint32_t k = 0; k < r->moving.size(); ++k) r->move(k, after_of(play, r->moving[k], *r));
  }
  dirty_.clear();
  for (std::uint32_t r = 0; r < references_.size(); ++r)
    if (references_[r]->dirty()) dirty_.push_back(r);
}

void References::changed(const Play& play, std::span<const std::uint32_t> lines) {
  for (std::uint32_t line : lines) {
    for (auto at = std::lower_bound(at_line_.begin(), at_line_.end(), AtLine{line, 0, 0});
         at != at_line_.end() && at->line == line; ++at) {
      Reference& reference = *references_[at->reference];
      const bool was_dirty = reference.dirty();
      reference.move(at->moving, after_of(play, reference.moving[at->moving], reference));
      if (!was_dirty && reference.dirty()) dirty_.push_back(at->reference);
    }
  }
}

void References::finish() {
  for (const auto& r : references_) r->restart();
  dirty_.clear();
}

void References::judge(std::vector<Culprit>& culprits) {
  std::sort(dirty_.begin(), dirty_.end());
  for (std::uint32_t r : dirty_) {
    judge_reference(graph_, *references_[r], culprits);
    references_[r]->judged();
  }
  dirty_.clear();
}

}  // namespace qdl::fix::detail
