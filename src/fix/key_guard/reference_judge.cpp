// Judging one reference (references.hpp's judge_reference): the children to
// judge are those whose rows changed, and those holding a value that a
// parent held, holds or comes to hold where a parent changed. Children
// holding one set of values before and after are judged alike, once: a
// thousand tests of one specimen, moved together.
#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "fix/key_guard/references.hpp"

namespace qdl::fix::detail {

namespace {

// A parent row, with its values before the fixes and as they leave them
// (views of the values looked up, or of its moving row's).
struct Named {
  std::uint32_t line, side;
  std::string_view before, after;
  bool moves;  // whether the fixes in play move it
  bool operator<(const Named& o) const { return line < o.line; }
};

using Place = std::pair<std::uint32_t, std::uint32_t>;  // where a group is entered and left in the tree's walk

// Parent groups placed in the tree, each of a kind: how many of them (of
// any kind, or of one) are ancestors of a given place, by the places of
// those entered and left before it.
class Stab {
 public:
  void add(std::uint32_t group, std::uint32_t kind, Place place) { added_.push_back(Added{group, kind, place}); }
  void seal() {
    std::sort(added_.begin(), added_.end(), [](const Added& a, const Added& b) { return a.group < b.group; });
    added_.erase(std::unique(added_.begin(), added_.end(), [](const Added& a, const Added& b) { return a.group == b.group; }),
                 added_.end());
    for (const Added& a : added_) {
      groups_.push_back(a.group);
      all_.add(a.place);
      by_kind_[a.kind].add(a.place);
    }
    all_.seal();
    for (auto& [kind, ends] : by_kind_) ends.seal();
  }
  bool holds(std::uint32_t group) const { return std::binary_search(groups_.begin(), groups_.end(), group); }
  std::size_t ancestors_of(Place place) const { return all_.around(place); }
  std::size_t ancestors_of(Place place, std::uint32_t kind) const {
    const auto it = by_kind_.find(kind);
    return it == by_kind_.end() ? 0 : it->second.around(place);
  }

 private:
  struct Added {
    std::uint32_t group, kind;
    Place place;
  };
  // Places, by where they are entered and left.
  struct Ends {
    std::vector<std::uint32_t> entered, left;
    void add(Place place) {
      entered.push_back(place.first);
      left.push_back(place.second);
    }
    void seal() {
      std::sort(entered.begin(), entered.end());
      std::sort(left.begin(), left.end());
    }
    // Those entered before `place` and left after it (the walk nests them).
    std::size_t around(Place place) const {
      const auto in = std::lower_bound(entered.begin(), entered.end(), place.first) - entered.begin();
      const auto out = std::lower_bound(left.begin(), left.end(), place.first) - left.begin();
      return std::size_t(in - out);
    }
  };
  std::vector<Added> added_;
  std::vector<std::uint32_t> groups_;
  Ends all_;
  std::map<std::uint32_t, Ends> by_kind_;
};

class Judge {
 public:
  Judge(const GroupGraph& graph, Reference& r) : graph_(graph), r_(r) {}

  // Adds the cells whose fixes change whom a child names to `culprits`.
  void judge(std::vector<Culprit>& culprits) {
    // Children holding one set of values before and after, judged alike (in
    // line order among them).
    std::vector<Child> rows = children();
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Child& a, const Child& b) { return std::tie(a.before, a.after) < std::tie(b.before, b.after); });
    for (auto from = rows.begin(); from != rows.end();) {
      auto to = std::find_if(from, rows.end(), [&](const Child& c) { return c.before != from->before || c.after != from->after; });
      const std::string_view before = from->before, after = from->after;
      if (!r_.chain) {
        judge_alike(before, after, Rows(from, to), culprits);
      } else if (lines(named_before(before)) != lines(named_after(after))) {
        // (Where the fixes move every parent the values name alike, each
        // child names what it named, whatever its chain.) The children whose
        // chains run in a circle are judged ancestor by ancestor.
        const auto circling =
            std::stable_partition(from, to, [&](const Child& c) { return !graph_.circular(r_.children[c.side].group); });
        judge_on_chains(before, after, Rows(from, circling), culprits);
        judge_alike(before, after, Rows(circling, to), culprits);
      }
      from = to;
    }
  }

 private:
  // A child row to judge, on side `side`, with its values before the fixes
  // and as they leave them (views of its moving row's, or of a value that
  // changed, which it holds).
  struct Child {
    std::uint32_t side;
    const text::DataRow* row;
    std::string_view before, after;
  };
  using Rows = std::span<const Child>;
  // Parents by the places where they and the child differ: a stab of their groups, and the parents.
  using Classes = std::map<std::vector<std::size_t>, std::pair<Stab, std::vector<const Named*>>>;

  // The children to judge, by line, each once: those that changed, and those
  // holding a value whose parents changed (before, or as the fixes leave them).
  std::vector<Child> children() const {
    std::vector<Child> out;
    const auto of_moving = [&](std::uint32_t k) {
      const Moving& m = r_.moving[k];
      out.push_back(Child{m.side, m.row, r_.before(m), r_.after(m)});
    };
    for (std::uint32_t k : r_.dirty_children) of_moving(k);
    const std::vector<std::pair<std::size_t, std::string_view>> values = r_.changed_values();
    if (!values.empty()) {
      const RowIndex& index = r_.child_index();
      for (const auto& changed : values) {
        const std::size_t hash = changed.first;
        const std::string_view value = changed.second;  // (a lambda takes no structured binding)
        index.each_holding(value, hash, [&](const RowIndex::Entry& e) {
          const text::DataRow& row = index.row(e);
          const Moving* m = r_.moved(/*parent=*/false, row.line);
          out.push_back(m ? Child{e.side, &row, r_.before(*m), r_.after(*m)} : Child{e.side, &row, value, value});
        });
        for (std::uint32_t k : r_.taking(/*parent=*/false, value, hash)) of_moving(k);
      }
    }
    std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.row->line < b.row->line; });
    out.erase(std::unique(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.row == b.row; }),
              out.end());
    return out;
  }

  // Children of any groups, each naming every parent holding its values
  // (or, on chains running in a circle, those among its ancestors).
  void judge_alike(std::string_view before, std::string_view after, Rows rows, std::vector<Culprit>& culprits) {
    if (rows.empty()) return;
    if (!r_.chain) {
      const std::vector<std::size_t> own = judge_values(before, after, kNone, culprits);
      for (const Child& c : rows) add_child(c.side, *c.row, own, culprits);
      return;
    }
    std::map<std::uint32_t, std::vector<std::size_t>> own;  // by the child's side (one, unless on chains)
    for (const Child& c : rows) {
      auto [at, added] = own.try_emplace(r_.chain ? c.side : kNone);
      if (added) at->second = judge_values(before, after, r_.chain ? c.side : kNone, culprits);
      add_child(c.side, *c.row, at->second, culprits);
    }
  }

  // Children naming only the parents on their chains: which parents each
  // names, by the places of their groups in the tree, not parent by parent.
  void judge_on_chains(std::string_view before, std::string_view after, Rows rows, std::vector<Culprit>& culprits) {
    // The parents it named, and those it stops or comes to name by the values
    // they take or held (the places of the child's cells that set them apart).
    Stab was;
    Classes lost, gained;
    if (rows.empty()) return;
    for (const Named& p : named_before(before)) {
      if (graph_.circular(group_of(p))) continue;  // no ancestor of theirs
      was.add(group_of(p), kind_of(p), *graph_.tour(group_of(p)));
      if (p.after != after) lost[differing(after, p.after)].second.push_back(&p);
    }
    for (const Named& p : named_after(after))
      if (p.before != before && !graph_.circular(group_of(p))) gained[differing(before, p.before)].second.push_back(&p);
    for (Classes* classes : {&lost, &gained})
      for (auto& [places, entry] : *classes) {
        for (const Named* p : entry.second) entry.first.add(group_of(*p), kind_of(*p), *graph_.tour(group_of(*p)));
        entry.first.seal();
      }
    was.seal();
    std::vector<std::uint32_t> losing, gaining;  // the child sides that stop (else come to) name a parent
    std::map<std::uint32_t, std::pair<bool, std::vector<std::size_t>>> judged;  // side -> (loses, places)
    for (const Child& c : rows) {
      if (!names_any(was, c.side)) continue;  // it named none
      auto [at, added] = judged.try_emplace(c.side);
      std::vector<std::size_t>& own = at->second.second;
      if (added) {
        at->second.first = places_named(c.side, lost, gained, own);
        if (!own.empty()) (at->second.first ? losing : gaining).push_back(c.side);
      }
      if (!own.empty() && before != after) add_child(c.side, *c.row, own, culprits);
    }
    held_parents(lost, losing, culprits);
    held_parents(gained, gaining, culprits);
  }

  // The places of child side `s`'s cells that set it apart from the parents
  // it stops naming (else, where it stops naming none, comes to name), into
  // `own`; whether it stops naming some.
  bool places_named(std::uint32_t s, const Classes& lost, const Classes& gained, std::vector<std::size_t>& own) const {
    for (const Classes* classes : {&lost, &gained}) {
      for (const auto& [places, entry] : *classes)
        if (names_any(entry.first, s)) own.insert(own.end(), places.begin(), places.end());
      if (own.empty()) continue;
      std::sort(own.begin(), own.end());
      own.erase(std::unique(own.begin(), own.end()), own.end());
      return classes == &lost;
    }
    return false;
  }

  // Whether child side `s` names one of the parent groups of `stab`: one of
  // its ancestors that it does not list as unnamed (one by one or by kind).
  bool names_any(const Stab& stab, std::uint32_t s) const {
    const Place place = *graph_.tour(r_.children[s].group);
    std::size_t unnamed = 0;
    for (std::uint32_t u : r_.unnamed[s]) unnamed += stab.holds(u) ? 1 : 0;
    for (std::uint32_t k : r_.unnamed_kinds[s]) unnamed += stab.ancestors_of(place, k);
    return stab.ancestors_of(place) > unnamed;
  }

  // The parents of `classes` that such a child stops (comes) to name: those
  // some side of `below` names. The fixes of their cells where they differ
  // go to `culprits`, where they move.
  void held_parents(const Classes& classes, std::vector<std::uint32_t>& below, std::vector<Culprit>& culprits) const {
    std::vector<std::uint32_t> entered;
    std::unordered_map<std::uint32_t, std::size_t> unnaming;  // parent group -> sides of `below` not naming it
    std::map<std::uint32_t, std::vector<std::uint32_t>> unnaming_kind;  // kind -> where such sides are entered
    for (std::uint32_t s : below) {
      const std::uint32_t at = graph_.tour(r_.children[s].group)->first;
      entered.push_back(at);
      for (std::uint32_t u : r_.unnamed[s]) ++unnaming[u];
      for (std::uint32_t k : r_.unnamed_kinds[s]) unnaming_kind[k].push_back(at);
    }
    std::sort(entered.begin(), entered.end());
    for (auto& [kind, at] : unnaming_kind) std::sort(at.begin(), at.end());
    // How many of `at` (sorted) are entered below `place`.
    const auto below_place = [](const std::vector<std::uint32_t>& at, Place place) {
      return std::size_t(std::lower_bound(at.begin(), at.end(), place.second) -
                         std::upper_bound(at.begin(), at.end(), place.first));
    };
    for (const auto& [places, entry] : classes)
      for (const Named* p : entry.second) {
        if (!p->moves) continue;
        const Place place = *graph_.tour(group_of(*p));
        std::size_t naming = below_place(entered, place);
        if (const auto not_naming = unnaming.find(group_of(*p)); not_naming != unnaming.end())
          naming -= not_naming->second;
        if (const auto of_kind = unnaming_kind.find(kind_of(*p)); of_kind != unnaming_kind.end())
          naming -= below_place(of_kind->second, place);
        if (naming != 0) add_parent(*p, places, culprits);
      }
  }

  std::uint32_t group_of(const Named& p) const { return r_.parents[p.side].group; }
  std::uint32_t kind_of(const Named& p) const { return r_.parent_kinds[p.side]; }

  // A child's cells at `places` (among the reference's headings) as a culprit, unless none.
  void add_child(std::uint32_t s, const text::DataRow& row, std::span<const std::size_t> places,
                 std::vector<Culprit>& culprits) const {
    if (places.empty()) return;
    std::vector<std::size_t> columns;
    for (std::size_t j : places) columns.push_back(r_.children[s].columns[j]);
    culprits.push_back(Culprit{r_.children[s].group, row.line, std::move(columns)});
  }
  void add_parent(const Named& p, std::span<const std::size_t> places, std::vector<Culprit>& culprits) const {
    std::vector<std::size_t> columns;
    for (std::size_t j : places) columns.push_back(r_.parents[p.side].columns[j]);
    culprits.push_back(Culprit{group_of(p), p.line, std::move(columns)});
  }

  // The parent rows a child holding `key` names before the fixes (else as
  // they leave them), by line, into `out`.
  void find_named(std::string_view key, bool after, std::vector<Named>& out) {
    out.clear();
    if (blank_tuple(key)) return;
    const RowIndex& index = r_.parent_index();
    index.each_holding(key, [&](const RowIndex::Entry& e) {
      const text::DataRow& row = index.row(e);
      if (const Moving* m = r_.moved(/*parent=*/true, row.line)) {
        if (!after) out.push_back(Named{row.line, e.side, r_.before(*m), r_.after(*m), true});
      } else {
        out.push_back(Named{row.line, e.side, key, key, false});
      }
    });
    if (after)
      for (std::uint32_t k : r_.taking(/*parent=*/true, key)) {
        const Moving& m = r_.moving[k];
        out.push_back(Named{m.line, m.side, r_.before(m), r_.after(m), true});
      }
    std::sort(out.begin(), out.end());
  }
  // The same, looked up once.
  const std::vector<Named>& named_before(std::string_view key) {
    const auto [at, added] = before_.try_emplace(key);
    if (added) find_named(key, /*after=*/false, at->second);
    return at->second;
  }
  const std::vector<Named>& named_after(std::string_view key) {
    const auto [at, added] = after_.try_emplace(key);
    if (added) find_named(key, /*after=*/true, at->second);
    return at->second;
  }

  static std::vector<std::uint32_t> lines(const std::vector<Named>& named) {
    std::vector<std::uint32_t> out;
    for (const Named& n : named) out.push_back(n.line);
    return out;
  }

  // The parents of `named` (by line) that child side `s`, whose chain runs in
  // a circle, names: those of the groups on its chain it does not list as
  // unnamed, looked up group by group (a circle is a few groups long).
  std::vector<Named> on_circle(const std::vector<Named>& named, std::uint32_t s) {
    auto [at, added] = by_group_.try_emplace(&named);
    if (added)
      for (std::uint32_t i = 0; i < named.size(); ++i) at->second[group_of(named[i])].push_back(i);
    const std::vector<std::uint32_t>& unnamed = r_.unnamed[s];
    std::vector<Named> out;
    for (std::uint32_t a : graph_.ancestors(r_.children[s].group)) {
      const auto rows = at->second.find(a);
      if (rows == at->second.end() || std::binary_search(unnamed.begin(), unnamed.end(), a)) continue;
      for (std::uint32_t i : rows->second) out.push_back(named[i]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Where a child holding `before`, then `after`, names other rows than it
  // did (it named some), the cells whose fixes do it, on both sides: for the
  // rows it stops naming, the cells where the child and each differ
  // afterwards (they go together); else, for the rows it comes to name, the
  // cells where they differed before. A row it comes to name while it stops
  // naming another is judged again once the fixes of the latter are held
  // back. A child of side `s` (none: of any) names the parents on its chain
  // alone. The cells of the parents go to `culprits`; the places (among
  // the reference's headings) of the child's are returned.
  std::vector<std::size_t> judge_values(std::string_view before, std::string_view after, std::uint32_t s,
                                        std::vector<Culprit>& culprits) {
    std::vector<std::size_t> own;
    if (s == kNone) {
      find_named(before, /*after=*/false, was_);
      find_named(after, /*after=*/true, is_);
    } else {
      was_ = on_circle(named_before(before), s);
      is_ = on_circle(named_after(after), s);
    }
    const std::vector<Named>& was = was_;
    const std::vector<Named>& is = is_;
    if (was.empty()) return own;
    std::vector<Named> lost, gained;
    std::set_difference(was.begin(), was.end(), is.begin(), is.end(), std::back_inserter(lost));
    std::set_difference(is.begin(), is.end(), was.begin(), was.end(), std::back_inserter(gained));
    const auto judge_parent = [&](const Named& p, std::string_view mine, std::string_view theirs) {
      const std::vector<std::size_t> at = differing(mine, theirs);
      own.insert(own.end(), at.begin(), at.end());
      if (p.moves) add_parent(p, at, culprits);
    };
    for (const Named& p : lost) judge_parent(p, after, p.after);
    if (lost.empty())
      for (const Named& p : gained) judge_parent(p, before, p.before);
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    return own;
  }

  const GroupGraph& graph_;
  Reference& r_;
  // The parent rows of each set of values, looked up once (keyed by views of
  // the children's values, which outlive the judge), and (for chains running
  // in a circle) the places among them of each group's.
  std::unordered_map<std::string_view, std::vector<Named>> before_, after_;
  std::vector<Named> was_, is_;  // judge_values's scratch
  std::unordered_map<const std::vector<Named>*, std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>> by_group_;
};

}  // namespace

void judge_reference(const GroupGraph& graph, Reference& r, std::vector<Culprit>& culprits) {
  Judge(graph, r).judge(culprits);
}

}  // namespace qdl::fix::detail
