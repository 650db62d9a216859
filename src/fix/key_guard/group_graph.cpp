// How the groups of a document name one another (group_graph.hpp): the
// groups and their sets of KEY headings, the tree of dictionary parents,
// naming by KEY headings and the order merges settle in. Naming on the
// parent chain is chain_naming.cpp's.
#include "fix/key_guard/group_graph.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "dict/custom.hpp"
#include "validate/validate.hpp"

namespace qdl::fix {

std::vector<KeyColumns> key_columns(const text::ParsedFile& parsed, const dict::DictionaryView& view) {
  const dict::FileDict file_dict = dict::file_dict_definitions(parsed);
  const validate::KeyHeadings key_headings = validate::cached_key_headings(dict::DictContext{view, &file_dict});
  std::vector<KeyColumns> out;
  for (const std::string& code : parsed.group_order)
    if (auto k = detail::key_columns_of(key_headings(code), *parsed.group(code))) out.push_back(std::move(*k));
  return out;
}

namespace detail {

Names sorted_names(Names names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Names common(const Names& a, const Names& b) {
  Names out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

bool meet(const Names& a, const Names& b) {
  // A few names against many (a child's headings against every heading edited): each looked up.
  const Names& few = a.size() <= b.size() ? a : b;
  const Names& many = a.size() <= b.size() ? b : a;
  if (few.size() * 8 < many.size())
    return std::any_of(few.begin(), few.end(),
                       [&](const std::string& n) { return std::binary_search(many.begin(), many.end(), n); });
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i == *j) return true;
    *i < *j ? ++i : ++j;
  }
  return false;
}

std::optional<std::size_t> column_of(const text::ParsedGroup& g, std::string_view name) {
  const auto it = std::find(g.headings.begin(), g.headings.end(), name);
  if (it == g.headings.end()) return std::nullopt;
  return std::size_t(it - g.headings.begin());
}

ColumnFinder::ColumnFinder(const text::ParsedGroup& g, std::size_t names) : g_(g) {
  if (names * g.headings.size() <= 1024) return;  // the usual few: searched
  first_.emplace();
  first_->reserve(g.headings.size());
  for (std::size_t c = 0; c < g.headings.size(); ++c) first_->emplace(g.headings[c], c);
}

std::optional<std::size_t> ColumnFinder::operator()(std::string_view name) const {
  if (!first_) return column_of(g_, name);
  const auto at = first_->find(name);
  return at == first_->end() ? std::nullopt : std::optional(at->second);
}

Names held_by(const Names& names, const text::ParsedGroup& g) {
  Names out;
  const ColumnFinder column(g, names.size());
  for (const std::string& name : names)
    if (column(name)) out.push_back(name);
  return out;
}

std::optional<KeyColumns> key_columns_of(const std::vector<std::string>& names, const text::ParsedGroup& g) {
  KeyColumns k{&g, {}, {}};
  const ColumnFinder column_of_name(g, names.size());
  for (const std::string& name : names) {
    const auto column = column_of_name(name);
    if (!column) continue;
    k.names.push_back(name);
    k.columns.push_back(*column);
  }
  if (k.names.empty()) return std::nullopt;
  return k;
}

struct GroupGraph::KeySet {
  Names names;
  std::vector<std::uint32_t> groups;  // in group order
  std::optional<std::vector<std::uint32_t>> smaller, larger;
  std::optional<std::map<Names, std::vector<std::uint32_t>>> naming, named;
};

GroupGraph::GroupGraph(const text::ParsedFile& parsed, const dict::DictContext& dcx,
                       const validate::KeyHeadings& key_headings) {
  for (std::uint32_t i = 0; i < parsed.group_order.size(); ++i) {
    const std::string& code = parsed.group_order[i];
    const text::ParsedGroup* g = parsed.group(code);
    index_.emplace(g, i);
    const std::vector<std::string>& names = key_headings(code);
    Facts f{g, sorted_names(names), key_columns_of(names, *g), {}};
    if (f.keys) f.held_key = sorted_names(f.keys->names);
    f.defined = !dict::group_heading_names(dcx.view, code).empty() ||
                (dcx.file_dict && !dict::file_dict_group_headings(*dcx.file_dict, code).empty());
    if (!f.key.empty()) f.set = set_id(f.key);
    if (f.set != kNone) sets_[f.set].groups.push_back(i);
    if (!f.defined) undefined_.push_back(i);
    facts_.push_back(std::move(f));
  }
  for (std::uint32_t i = 0; i < facts_.size(); ++i) facts_[i].parent = nearest_parent(parsed, dcx, i);
  named_sets_.resize(facts_.size());
  walk_tree();
}

GroupGraph::~GroupGraph() = default;

const Names& GroupGraph::names(std::uint32_t set) const { return sets_[set].names; }
const std::vector<std::uint32_t>& GroupGraph::groups_in(std::uint32_t set) const { return sets_[set].groups; }

std::uint32_t GroupGraph::set_id(const Names& names) {
  const auto [at, added] = ids_.emplace(names, std::uint32_t(sets_.size()));
  if (added) {
    sets_.push_back(KeySet{names, {}, {}, {}, {}, {}});
    for (const std::string& name : names) holding_[name].push_back(at->second);
  }
  return at->second;
}

// The nearest group of the document on group `i`'s dictionary parent chain.
std::uint32_t GroupGraph::nearest_parent(const text::ParsedFile& parsed, const dict::DictContext& dcx,
                                         std::uint32_t i) const {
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

// Numbers the groups in one depth-first walk of the tree their parents make:
// a group's descendants are entered after it and left before it.
void GroupGraph::walk_tree() {
  tour_.assign(facts_.size(), {0, 0});
  children_.assign(facts_.size(), {});
  for (std::uint32_t g = 0; g < facts_.size(); ++g)
    (facts_[g].parent == kNone ? roots_ : children_[facts_[g].parent]).push_back(g);
  circular_.assign(facts_.size(), true);  // till the walk reaches it
  std::uint32_t clock = 0;
  walk_down(
      [&](std::uint32_t g) {
        tour_[g].first = ++clock;
        circular_[g] = false;
      },
      [&](std::uint32_t g) { tour_[g].second = ++clock; });
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> GroupGraph::tour(std::uint32_t g) const {
  if (circular_[g]) return std::nullopt;
  return tour_[g];
}

std::vector<std::uint32_t> GroupGraph::ancestors(std::uint32_t g) const {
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

// The headings of `g` that some set holds, sorted.
Names GroupGraph::held_names(const text::ParsedGroup& g) const {
  Names out;
  for (const std::string& h : g.headings)
    if (holding_.count(h)) out.push_back(h);
  return sorted_names(std::move(out));
}

// The sets all of whose headings `names` (sorted) holds, but `except`.
// Each set is looked for under its rarest heading only (held by the fewest
// sets), which any such `names` holds: a heading every set holds (LOCA_ID)
// leads to the sets that hold little else, not to all of them.
std::vector<std::uint32_t> GroupGraph::holding(const Names& names, std::uint32_t except) const {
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
const std::vector<std::uint32_t>& GroupGraph::smaller(std::uint32_t s) const {
  if (!sets_[s].smaller) sets_[s].smaller = holding(sets_[s].names, s);
  return *sets_[s].smaller;
}

// The sets of which set `s` is a strict part: among those holding its rarest heading.
const std::vector<std::uint32_t>& GroupGraph::larger(std::uint32_t s) const {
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

const std::vector<std::uint32_t>& GroupGraph::named_sets(std::uint32_t g) const {
  std::optional<std::vector<std::uint32_t>>& known = named_sets_[g];
  if (!known) {
    const Facts& f = facts_[g];
    if (!f.defined)
      known = holding(held_names(*f.group), kNone);
    else
      known = f.set == kNone ? std::vector<std::uint32_t>() : smaller(f.set);
  }
  return *known;
}

// The groups no dictionary defines that hold every heading of set `set`:
// each such group's sets found once, from its own headings, whatever the
// number of sets.
const std::vector<std::uint32_t>& GroupGraph::undefined_holding(std::uint32_t set) const {
  if (!undefined_holding_) {
    undefined_holding_.emplace(sets_.size());
    for (std::uint32_t u : undefined_)
      for (std::uint32_t t : named_sets(u)) (*undefined_holding_)[t].push_back(u);
  }
  return (*undefined_holding_)[set];
}

const std::map<Names, std::vector<std::uint32_t>>& GroupGraph::naming_by_held(std::uint32_t set) const {
  KeySet& s = sets_[set];
  if (!s.naming) {
    s.naming.emplace();
    std::vector<std::uint32_t> groups;
    for (std::uint32_t t : larger(set)) groups.insert(groups.end(), sets_[t].groups.begin(), sets_[t].groups.end());
    const std::vector<std::uint32_t>& undefined = undefined_holding(set);
    groups.insert(groups.end(), undefined.begin(), undefined.end());
    std::sort(groups.begin(), groups.end());
    for (std::uint32_t c : groups) (*s.naming)[held_by(s.names, *facts_[c].group)].push_back(c);
  }
  return *s.naming;
}

const std::map<Names, std::vector<std::uint32_t>>& GroupGraph::named_by_held(std::uint32_t set) const {
  KeySet& s = sets_[set];
  if (!s.named) {
    s.named.emplace();
    for (std::uint32_t p : s.groups) (*s.named)[held_by(s.names, *facts_[p].group)].push_back(p);
  }
  return *s.named;
}

// The levels of the groups: a group's above those of its parent and of the
// groups of its named sets, found in one walk over groups and sets (a set
// stands between the groups naming it and its own groups, so that a set of
// many groups named by many others is walked once).
class GroupGraph::Levels {
 public:
  explicit Levels(const GroupGraph& graph) : graph_(graph) {
    const std::size_t nodes = graph.facts_.size() + graph.sets_.size();
    level_.assign(nodes, 0);
    state_.assign(nodes, 0);
    for (std::uint32_t g = 0; g < graph.facts_.size(); ++g) visit(g);
  }
  std::uint32_t of(std::uint32_t g) const { return level_[g]; }

 private:
  // The nodes a node's level is above: a group's parent and named sets, a set's groups.
  std::vector<std::uint32_t> below(std::uint32_t node) const {
    const auto groups = std::uint32_t(graph_.facts_.size());
    if (node >= groups) return graph_.groups_in(node - groups);
    std::vector<std::uint32_t> out;
    if (graph_.facts_[node].parent != kNone) out.push_back(graph_.facts_[node].parent);
    for (std::uint32_t s : graph_.named_sets(node)) out.push_back(groups + s);
    return out;
  }
  // Depth first, without recursion (chains run thousands deep); an edge back
  // to a node on the walk (a circle) is left out.
  void visit(std::uint32_t start) {
    if (state_[start] != 0) return;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> stack;
    stack.emplace_back(start, below(start));
    state_[start] = 1;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next.empty()) {
        state_[node] = 2;
        const std::uint32_t done = node;
        stack.pop_back();
        if (!stack.empty()) raise(stack.back().first, done);
        continue;
      }
      const std::uint32_t to = next.back();
      next.pop_back();
      if (state_[to] == 2) raise(node, to);
      if (state_[to] != 0) continue;
      state_[to] = 1;
      stack.emplace_back(to, below(to));
    }
  }
  // A node's level after one below it is known: a group's one above, a set's the same.
  void raise(std::uint32_t node, std::uint32_t under) {
    const bool group = node < graph_.facts_.size();
    level_[node] = std::max(level_[node], level_[under] + (group ? 1 : 0));
  }

  const GroupGraph& graph_;
  std::vector<std::uint32_t> level_;
  std::vector<std::uint8_t> state_;  // 0 not seen, 1 on the walk, 2 done
};

std::uint32_t GroupGraph::level(std::uint32_t g) const {
  if (!levels_) levels_ = std::make_unique<Levels>(*this);
  return levels_->of(g);
}

}  // namespace detail
}  // namespace qdl::fix
