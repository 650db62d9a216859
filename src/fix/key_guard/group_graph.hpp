// How the groups of a document name one another, for the KEY guard: their
// KEY headings, kept by their distinct sets (a set's smaller and larger sets
// found once, whatever its number of groups), the tree their dictionary
// parents make (walked once), the groups each names on the parent chain,
// and the order in which their merges settle (a group after those it names).
// Internal to the KEY guard.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dict/file_dict.hpp"
#include "fix/fix.hpp"
#include "validate/validate.hpp"

namespace qdl::fix::detail {

constexpr std::uint32_t kNone = UINT32_MAX;

// Sorted names, without repeats.
using Names = std::vector<std::string>;
Names sorted_names(Names names);
Names common(const Names& a, const Names& b);
bool meet(const Names& a, const Names& b);
// The names of `names` (sorted) that `g` holds, sorted.
Names held_by(const Names& names, const text::ParsedGroup& g);
// The column of the first heading of `g` named `name`; none when it has none.
std::optional<std::size_t> column_of(const text::ParsedGroup& g, std::string_view name);
// column_of for `names` names of one group: a wide group's many are looked
// up by name (an index made at once), a few searched for as column_of does.
class ColumnFinder {
 public:
  ColumnFinder(const text::ParsedGroup& g, std::size_t names);
  std::optional<std::size_t> operator()(std::string_view name) const;

 private:
  const text::ParsedGroup& g_;
  std::optional<std::unordered_map<std::string_view, std::size_t>> first_;
};
// The KEY headings of `names` that group `g` holds, each at the first heading
// of its name; none when it holds none of them.
std::optional<KeyColumns> key_columns_of(const std::vector<std::string>& names, const text::ParsedGroup& g);

// The rows of the groups `children` name those of the groups `parents` on
// their parent chains by the headings `names` (the named group's KEY
// headings both hold), where they do not name them by their KEY headings:
// each child names every one of its ancestors among the parents but those
// it lists as unnamed (it names them on other headings, or by its KEY), one
// by one or by kind. A group's kind stands for the KEY headings it holds
// that another group holds among its KEY headings too: most ancestors of a
// child are named alike by kind, a few one by one (where the child holds
// one of their own KEY headings).
struct ChainNaming {
  struct Child {
    std::uint32_t group;
    std::vector<std::uint32_t> unnamed;        // groups, sorted (of no kind of unnamed_kinds)
    std::vector<std::uint32_t> unnamed_kinds;  // sorted
  };
  Names names;
  std::vector<std::uint32_t> parents;  // every group holding `names` among its KEY headings, sorted
  std::vector<std::uint32_t> kinds;    // per parent, its kind
  std::vector<Child> children;         // by group
};

class GroupGraph {
 public:
  struct Facts {
    const text::ParsedGroup* group;
    Names key;                       // its KEY headings as defined, sorted
    std::optional<KeyColumns> keys;  // those it holds, in the order defined
    Names held_key;                  // those it holds, sorted
    std::uint32_t set = kNone;       // its KEY headings among the distinct sets
    bool defined = false;            // some dictionary lists its headings
    std::uint32_t parent = kNone;    // the nearest group of the document on its dictionary parent chain
  };

  GroupGraph(const text::ParsedFile& parsed, const dict::DictContext& dcx, const validate::KeyHeadings& key_headings);
  GroupGraph(const GroupGraph&) = delete;
  GroupGraph& operator=(const GroupGraph&) = delete;
  ~GroupGraph();

  std::uint32_t size() const { return std::uint32_t(facts_.size()); }
  const Facts& operator[](std::uint32_t g) const { return facts_[g]; }
  std::uint32_t index(const text::ParsedGroup* g) const { return index_.at(g); }
  const Names& names(std::uint32_t set) const;
  const std::vector<std::uint32_t>& groups_in(std::uint32_t set) const;

  // ---- The tree of dictionary parents ----
  // Whether group `g`'s parent chain runs in a circle (or reaches one): then
  // so do its ancestors', and no group whose chain reaches a root is below it.
  bool circular(std::uint32_t g) const { return circular_[g]; }
  // Group `g`'s place in one walk of the tree: where it is entered and left
  // (its descendants between); none where its chain runs in a circle.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> tour(std::uint32_t g) const;
  // One depth-first walk of the tree, down from its roots, children in group
  // order: `enter` is called with each group as the walk reaches it, `leave`
  // once its descendants are walked. Without recursion: chains run thousands
  // deep. The groups whose chains run in a circle are not reached.
  template <class Enter, class Leave>
  void walk_down(Enter enter, Leave leave) const {
    std::vector<std::pair<std::uint32_t, std::size_t>> stack;  // (group, its next child)
    for (std::uint32_t root : roots_) {
      enter(root);
      stack.emplace_back(root, 0);
      while (!stack.empty()) {
        const std::uint32_t g = stack.back().first;
        if (stack.back().second < children_[g].size()) {
          const std::uint32_t c = children_[g][stack.back().second++];
          enter(c);
          stack.emplace_back(c, 0);
        } else {
          leave(g);
          stack.pop_back();
        }
      }
    }
  }
  // The groups on group `g`'s parent chain, nearest first.
  std::vector<std::uint32_t> ancestors(std::uint32_t g) const;

  // ---- Naming by KEY headings ----
  // The sets whose groups the rows of group `g` name by their KEY headings:
  // those a strict part of its own, or, for a group no dictionary defines,
  // all of whose headings it holds. Sorted.
  const std::vector<std::uint32_t>& named_sets(std::uint32_t g) const;
  // The groups whose rows name those of set `set`'s groups by their KEY
  // headings (the groups of its larger sets, and the groups no dictionary
  // defines that hold its headings), by the headings of the set they hold.
  const std::map<Names, std::vector<std::uint32_t>>& naming_by_held(std::uint32_t set) const;
  // The groups of set `set` by the headings of the set they hold.
  const std::map<Names, std::vector<std::uint32_t>>& named_by_held(std::uint32_t set) const;

  // ---- Naming on the parent chain ----
  // Every way rows name rows on their parent chains where they do not name
  // them by their KEY headings, one for each set of headings `names` that
  // meets `edited`: found in one walk of the tree, a child's ancestors told
  // apart by the headings each is named on without visiting them one by one
  // where they are all named alike.
  std::vector<ChainNaming> chain_naming(const Names& edited) const;

  // ---- The order merges settle in ----
  // A number for group `g` above that of every group it names (its parent
  // chain, the groups of its named sets); where they name one another in a
  // circle, some order of them.
  std::uint32_t level(std::uint32_t g) const;

 private:
  struct KeySet;
  class Levels;
  std::uint32_t set_id(const Names& names);
  void walk_tree();
  std::uint32_t nearest_parent(const text::ParsedFile& parsed, const dict::DictContext& dcx, std::uint32_t i) const;
  Names held_names(const text::ParsedGroup& g) const;
  std::vector<std::uint32_t> holding(const Names& names, std::uint32_t except) const;
  const std::vector<std::uint32_t>& smaller(std::uint32_t s) const;
  const std::vector<std::uint32_t>& larger(std::uint32_t s) const;
  const std::vector<std::uint32_t>& undefined_holding(std::uint32_t set) const;

  std::vector<Facts> facts_;
  std::unordered_map<const text::ParsedGroup*, std::uint32_t> index_;
  std::map<Names, std::uint32_t> ids_;
  mutable std::vector<KeySet> sets_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> holding_;  // heading -> the sets holding it
  mutable std::optional<std::unordered_map<std::string, std::vector<std::uint32_t>>> by_rarest_;
  std::vector<std::uint32_t> undefined_;  // groups no dictionary defines
  mutable std::optional<std::vector<std::vector<std::uint32_t>>> undefined_holding_;  // per set
  mutable std::vector<std::optional<std::vector<std::uint32_t>>> named_sets_;
  std::vector<std::vector<std::uint32_t>> children_;  // per group, in group order
  std::vector<std::uint32_t> roots_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tour_;  // per group: entered, left
  std::vector<bool> circular_;  // per group: its chain never reaches a root
  mutable std::vector<std::uint32_t> seen_;  // per group, the last walk up a chain that met it
  mutable std::uint32_t walks_ = 0;
  mutable std::unique_ptr<Levels> levels_;
};

}  // namespace qdl::fix::detail
