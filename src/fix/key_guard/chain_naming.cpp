// Naming on the parent chain (GroupGraph::chain_naming): for every group,
// the ancestors its rows name on each set of headings, found in one walk of
// the tree. A row of group c names an ancestor a on the KEY headings of a
// that both hold, unless it names a by its KEY headings (a's set a strict
// part of c's). A heading that two groups hold among their KEY headings is
// shared; the shared ones a group holds make its kind, any other is its own
// (one group's). An ancestor is named on its kind's headings that the child
// holds, unless the child holds one of its own KEY headings too or names it
// by KEY. So the walk keeps, for each shared heading, the kinds standing
// above that hold it (a stack, with an id: two headings whose stacks are the
// same have the same id) and how many groups of those kinds stand above; a
// child takes the kinds of its headings' longest stack as a whole and visits
// only the kinds of the other stacks, the owners of its own headings and the
// ancestors it names by KEY. A chain thousands deep costs what its groups do.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "fix/key_guard/group_graph.hpp"

namespace qdl::fix::detail {

namespace {

bool holds_all(const Names& key, const Names& names) {
  return std::includes(key.begin(), key.end(), names.begin(), names.end());
}

// The kinds of the groups `in` marks (the children that may name some
// ancestor on its chain, and those ancestors: a kind's headings are shared
// among them): each one's kind (an id of the shared KEY headings it holds),
// the groups of each kind, and the owner of each heading one group alone of
// them holds among its KEY headings. The headings are read where the graph
// keeps them (views). Every other group is of no kind.
class Kinds {
 public:
  Kinds(const GroupGraph& graph, const std::vector<bool>& in) : of_(graph.size(), kNone) {
    for (std::uint32_t g = 0; g < graph.size(); ++g)
      if (in[g])
        for (const std::string& h : graph[g].held_key) {
          Holding& holding = holding_[h];
          ++holding.groups;
          holding.owner = g;
        }
    std::map<Names, std::uint32_t> ids;
    for (std::uint32_t g = 0; g < graph.size(); ++g) {
      if (!in[g]) continue;
      Names shared;
      for (const std::string& h : graph[g].held_key)
        if (holding_.at(h).groups > 1) shared.push_back(h);
      const auto [at, added] = ids.try_emplace(shared, std::uint32_t(names_.size()));
      if (added) {
        names_.push_back(std::move(shared));
        groups_.emplace_back();
      }
      of_[g] = at->second;
      groups_[at->second].push_back(g);
    }
    for (std::uint32_t k = 0; k < names_.size(); ++k)
      for (const std::string& h : names_[k]) with_[h].push_back(k);
  }
  std::uint32_t of(std::uint32_t g) const { return of_[g]; }
  std::uint32_t count() const { return std::uint32_t(names_.size()); }
  const Names& names(std::uint32_t kind) const { return names_[kind]; }
  const std::vector<std::uint32_t>& groups(std::uint32_t kind) const { return groups_[kind]; }
  // The kinds holding every name of `names` (shared headings), sorted.
  std::vector<std::uint32_t> holding_all(const Names& names) const {
    const std::vector<std::uint32_t>* fewest = nullptr;
    for (const std::string& h : names) {
      const auto it = with_.find(h);
      if (it == with_.end()) return {};
      if (!fewest || it->second.size() < fewest->size()) fewest = &it->second;
    }
    std::vector<std::uint32_t> out;
    if (fewest)
      for (std::uint32_t k : *fewest)
        if (holds_all(names_[k], names)) out.push_back(k);
    return out;
  }
  // The one group holding `h` among its KEY headings, where no other does.
  std::optional<std::uint32_t> owner(std::string_view h) const {
    const auto it = holding_.find(h);
    return it == holding_.end() || it->second.groups != 1 ? std::nullopt : std::optional(it->second.owner);
  }

 private:
  struct Holding {
    std::uint32_t groups = 0;  // holding the heading among their KEY headings
    std::uint32_t owner = 0;   // the last of them
  };
  std::vector<std::uint32_t> of_;
  std::vector<Names> names_;
  std::vector<std::vector<std::uint32_t>> groups_;
  std::unordered_map<std::string_view, Holding> holding_;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> with_;  // shared heading -> the kinds holding it
};

using Found = std::map<Names, std::vector<ChainNaming::Child>>;

// The kinds standing above where the walk is that hold one shared heading,
// nearest last, with the id of the stack after each was added; and how many
// groups of those kinds stand above.
struct Stack {
  std::vector<std::uint32_t> kinds, ids;
  std::uint32_t groups = 0;
  std::uint32_t id() const { return ids.empty() ? 0 : ids.back(); }
};

// One walk of the tree, down from its roots.
class ChainWalk {
 public:
  // `children` marks the groups to find the namings of.
  ChainWalk(const GroupGraph& graph, const Kinds& kinds, const Names& edited, const std::vector<bool>& children)
      : graph_(graph), kinds_(kinds), edited_(edited.begin(), edited.end()), children_(children),
        above_(kinds.count(), 0), seen_(kinds.count(), 0), on_walk_(graph.size(), false), by_set_(graph.size()) {}

  Found walk() {
    graph_.walk_down([&](std::uint32_t g) { enter(g); }, [&](std::uint32_t g) { leave(g); });
    return std::move(found_);
  }

 private:
  void enter(std::uint32_t g) {
    if (children_[g]) as_child(g);
    ++depth_;
    on_walk_[g] = true;
    if (graph_[g].set != kNone) by_set_[graph_[g].set].push_back(g);
    const std::uint32_t kind = kinds_.of(g);
    if (kind == kNone) return;
    for (const std::string& h : kinds_.names(kind)) {
      Stack& stack = stacks_[h];
      ++stack.groups;
      if (above_[kind] != 0) continue;
      const std::uint64_t made = std::uint64_t(stack.id()) << 32 | kind;
      stack.kinds.push_back(kind);
      stack.ids.push_back(ids_.try_emplace(made, std::uint32_t(ids_.size() + 1)).first->second);
    }
    ++above_[kind];
  }
  void leave(std::uint32_t g) {
    --depth_;
    on_walk_[g] = false;
    if (graph_[g].set != kNone) by_set_[graph_[g].set].pop_back();
    const std::uint32_t kind = kinds_.of(g);
    if (kind == kNone) return;
    --above_[kind];
    for (const std::string& h : kinds_.names(kind)) {
      Stack& stack = stacks_.at(h);
      --stack.groups;
      if (above_[kind] != 0) continue;
      stack.kinds.pop_back();
      stack.ids.pop_back();
    }
  }

  // Child `c`'s namings of its ancestors (every group on the walk now).
  void as_child(std::uint32_t c) {
    if (!graph_[c].defined || graph_[c].parent == kNone) return;
    // The ancestors it names by KEY: where they are all its ancestors (a
    // specimen's sample and borehole), it names none on its chain.
    std::vector<std::uint32_t> by_key, owners;
    for (std::uint32_t s : graph_.named_sets(c)) by_key.insert(by_key.end(), by_set_[s].begin(), by_set_[s].end());
    if (by_key.size() == depth_) return;
    const Names heads = sorted_names(graph_[c].group->headings);
    if (std::none_of(heads.begin(), heads.end(), [&](const std::string& h) { return edited_.count(h) != 0; }))
      return;  // no naming of it meets an edited heading
    // The ancestors visited one by one: those, and the owners of its headings.
    for (const std::string& h : heads)
      if (const auto o = kinds_.owner(h); o && on_walk_[*o]) owners.push_back(*o);
    std::sort(by_key.begin(), by_key.end());
    std::sort(owners.begin(), owners.end());
    std::vector<std::uint32_t> one_by_one;
    std::set_union(by_key.begin(), by_key.end(), owners.begin(), owners.end(), std::back_inserter(one_by_one));
    by_kind(c, heads, one_by_one);
    for (std::uint32_t a : owners)
      if (!std::binary_search(by_key.begin(), by_key.end(), a))
        if (Names on = common(graph_[a].held_key, heads); meets_edited(on))
          found_[std::move(on)].push_back(ChainNaming::Child{c, {}, {}});
  }

  bool meets_edited(const Names& names) const {
    return std::any_of(names.begin(), names.end(), [&](const std::string& h) { return edited_.count(h) != 0; });
  }

  // The namings of the ancestors standing above `c` by kind (but those
  // visited one by one), on their kind's headings that `c` holds: those of
  // the kinds of its headings' longest stack (and of every heading with the
  // same stack) as a whole, those of the other stacks' kinds kind by kind.
  void by_kind(std::uint32_t c, const Names& heads, const std::vector<std::uint32_t>& one_by_one) {
    const Stack* longest = nullptr;
    for (const std::string& h : heads)
      if (const auto it = stacks_.find(h); it != stacks_.end() && !it->second.kinds.empty())
        if (!longest || it->second.kinds.size() > longest->kinds.size()) longest = &it->second;
    if (!longest) return;
    Names most;  // the headings of the longest stack and its like
    std::vector<std::uint32_t> visited;  // the kinds of the other stacks
    ++stamp_;
    for (const std::string& h : heads) {
      const auto it = stacks_.find(h);
      if (it == stacks_.end() || it->second.kinds.empty()) continue;
      if (it->second.id() == longest->id()) {
        most.push_back(h);
        continue;
      }
      for (std::uint32_t k : it->second.kinds)
        if (seen_[k] != stamp_) {
          seen_[k] = stamp_;
          visited.push_back(k);
        }
    }
    // How many ancestors each naming takes in: the kinds of `most` alone as a whole.
    std::map<Names, std::int64_t> named;
    std::int64_t& whole = named[most];
    whole += longest->groups;
    for (std::uint32_t k : visited) {
      if (holds_all(kinds_.names(k), most)) whole -= above_[k];
      named[common(kinds_.names(k), heads)] += above_[k];
    }
    for (std::uint32_t a : one_by_one) {
      const std::uint32_t k = kinds_.of(a);
      if (seen_[k] == stamp_) {
        --named[common(kinds_.names(k), heads)];
      } else if (holds_all(kinds_.names(k), most)) {
        --whole;
      }
    }
    for (const auto& [names, count] : named)
      if (count > 0 && !names.empty() && meets_edited(names))
        found_[names].push_back(unnamed_of(c, names, heads, visited, one_by_one));
  }

  // Child `c` naming its ancestors on `names` (by kind): the kinds it does
  // not name on them (they hold more of its headings), and the ancestors one
  // by one of the others holding `names`.
  ChainNaming::Child unnamed_of(std::uint32_t c, const Names& names, const Names& heads,
                                const std::vector<std::uint32_t>& visited,
                                const std::vector<std::uint32_t>& one_by_one) const {
    ChainNaming::Child child{c, {}, {}};
    for (std::uint32_t k : visited)
      if (holds_all(kinds_.names(k), names) && common(kinds_.names(k), heads) != names) child.unnamed_kinds.push_back(k);
    std::sort(child.unnamed_kinds.begin(), child.unnamed_kinds.end());
    for (std::uint32_t a : one_by_one)
      if (holds_all(graph_[a].held_key, names) &&
          !std::binary_search(child.unnamed_kinds.begin(), child.unnamed_kinds.end(), kinds_.of(a)))
        child.unnamed.push_back(a);
    return child;
  }

  const GroupGraph& graph_;
  const Kinds& kinds_;
  const std::unordered_set<std::string_view> edited_;
  const std::vector<bool>& children_;
  std::unordered_map<std::string, Stack> stacks_;         // by shared heading
  std::unordered_map<std::uint64_t, std::uint32_t> ids_;  // (id of the stack below, kind added) -> id
  std::vector<std::uint32_t> above_;                      // per kind: its groups on the walk
  std::vector<std::uint32_t> seen_;                       // per kind: the last child that visited it
  std::uint32_t stamp_ = 0;
  std::vector<bool> on_walk_;
  std::size_t depth_ = 0;                           // the groups on the walk
  std::vector<std::vector<std::uint32_t>> by_set_;  // per set: its groups on the walk
  Found found_;
};

// The groups whose chains run in a circle, which the walk down from the
// roots never reaches: each child's chain walked, ancestor by ancestor (such
// chains are a few groups long); the child lists one by one the ancestors it
// does not name on each set of headings.
void walk_each_circle(const GroupGraph& graph, const Names& edited, Found& found) {
  for (std::uint32_t c = 0; c < graph.size(); ++c) {
    if (!graph[c].defined || !graph.circular(c)) continue;
    const Names heads = sorted_names(graph[c].group->headings);
    std::vector<std::uint32_t> up = graph.ancestors(c);
    std::sort(up.begin(), up.end());
    const std::vector<std::uint32_t>& sets = graph.named_sets(c);
    std::map<Names, std::vector<std::uint32_t>> named;
    for (std::uint32_t a : up)
      if (graph[a].set == kNone || !std::binary_search(sets.begin(), sets.end(), graph[a].set))
        if (Names on = common(graph[a].held_key, heads); !on.empty()) named[std::move(on)].push_back(a);
    for (const auto& [names, groups] : named) {
      if (!meet(names, edited)) continue;
      ChainNaming::Child child{c, {}, {}};
      for (std::uint32_t a : up)
        if (holds_all(graph[a].held_key, names) && !std::binary_search(groups.begin(), groups.end(), a))
          child.unnamed.push_back(a);
      found[names].push_back(std::move(child));
    }
  }
}

// Whether group `c` (on the walk, `depth` ancestors above it, `by_key` of
// them named by its KEY headings) may name an ancestor on its chain: one it
// does not name by KEY that holds among its KEY headings a heading `c` holds.
// The nearest few such ancestors are read (a specimen names its sample and
// borehole by KEY, and the project, which it names on nothing, stands above
// them); past them, it may.
bool may_name_on_chain(const GroupGraph& graph, std::uint32_t c, std::size_t depth, std::size_t by_key) {
  constexpr int kRead = 4;
  if (by_key == depth) return false;
  const std::vector<std::uint32_t>& sets = graph.named_sets(c);
  const std::vector<std::string>& heads = graph[c].group->headings;
  int read = 0;
  for (std::uint32_t a = graph[c].parent; a != kNone; a = graph[a].parent) {
    if (graph[a].set != kNone && std::binary_search(sets.begin(), sets.end(), graph[a].set)) continue;
    if (++read > kRead) return true;
    for (const std::string& h : graph[a].held_key)
      if (std::find(heads.begin(), heads.end(), h) != heads.end()) return true;
  }
  return false;
}

// The groups that may name an ancestor on their chains, found in one walk
// counting the ancestors each names by KEY; and those ancestors (their kinds
// are what matters).
struct Candidates {
  std::vector<bool> children, in;
  bool any = false;
};
Candidates candidates(const GroupGraph& graph) {
  Candidates out{std::vector<bool>(graph.size(), false), std::vector<bool>(graph.size(), false)};
  std::vector<std::uint32_t> of_set(graph.size(), 0);  // per set: its groups on the walk
  std::size_t depth = 0;
  graph.walk_down(
      [&](std::uint32_t g) {
        if (graph[g].defined && graph[g].parent != kNone) {
          std::size_t by_key = 0;
          for (std::uint32_t s : graph.named_sets(g)) by_key += of_set[s];
          out.children[g] = may_name_on_chain(graph, g, depth, by_key);
        }
        ++depth;
        if (graph[g].set != kNone) ++of_set[graph[g].set];
      },
      [&](std::uint32_t g) {
        --depth;
        if (graph[g].set != kNone) --of_set[graph[g].set];
      });
  for (std::uint32_t c = 0; c < graph.size(); ++c) {
    if (!out.children[c]) continue;
    out.any = true;
    out.in[c] = true;
    for (std::uint32_t at = graph[c].parent; at != kNone && !out.in[at]; at = graph[at].parent) out.in[at] = true;
  }
  // The groups whose chains run in a circle are walked one by one, with their ancestors (circling too).
  for (std::uint32_t g = 0; g < graph.size(); ++g)
    if (graph.circular(g) && graph[g].defined) {
      out.any = true;
      for (std::uint32_t at = g; at != kNone && !out.in[at]; at = graph[at].parent) out.in[at] = true;
    }
  return out;
}

}  // namespace

std::vector<ChainNaming> GroupGraph::chain_naming(const Names& edited) const {
  if (edited.empty()) return {};
  const Candidates maybe = candidates(*this);
  if (!maybe.any) return {};
  const Kinds kinds(*this, maybe.in);
  Found found = ChainWalk(*this, kinds, edited, maybe.children).walk();
  walk_each_circle(*this, edited, found);
  // The parents of each naming: the groups holding its headings among their
  // KEY headings (the owner of one of them alone, else the groups of the kinds
  // holding them all).
  std::vector<ChainNaming> out;
  for (auto& [names, children] : found) {
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.group < b.group; });
    ChainNaming naming{names, {}, {}, std::move(children)};
    std::optional<std::uint32_t> owner;
    for (const std::string& h : names)
      if (!owner) owner = kinds.owner(h);
    if (owner) {
      if (holds_all(facts_[*owner].held_key, names)) naming.parents.push_back(*owner);
    } else {
      for (std::uint32_t k : kinds.holding_all(names))
        naming.parents.insert(naming.parents.end(), kinds.groups(k).begin(), kinds.groups(k).end());
      std::sort(naming.parents.begin(), naming.parents.end());
    }
    for (std::uint32_t g : naming.parents) naming.kinds.push_back(kinds.of(g));
    out.push_back(std::move(naming));
  }
  return out;
}

}  // namespace qdl::fix::detail
