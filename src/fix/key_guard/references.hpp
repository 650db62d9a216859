// Who names whom, where fixes may change it: the references of a document
// (the rows of some groups naming those of others by the cells under some
// headings) one of whose cells a fix edits, each side's rows indexed once,
// when first needed. A reference joins the groups of a set of KEY headings
// to every group naming them by it and holding the same of its headings; or
// the groups holding some headings among their KEY headings to those naming
// them on those headings on their parent chains (each child naming its
// ancestors among them, but those it lists as unnamed). Within a call of the
// guard each reference keeps its rows as the fixes in play leave them, and
// judges again only the rows that changed or name rows that did.
// Internal to the KEY guard.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fix/key_guard/edited_cells.hpp"
#include "fix/key_guard/group_graph.hpp"
#include "fix/key_guard/play.hpp"
#include "fix/key_guard/row_index.hpp"

namespace qdl::fix::detail {

// A row of a reference whose cells of it a fix edits: on which side, and
// where; where its values there before the fixes stand among the
// reference's `befores`, and (within a call, when the fixes in play move
// it) where those they leave it stand among its `afters`.
struct Moving {
  bool parent;
  bool moves = false;
  std::uint32_t side;
  std::uint32_t line;
  const text::DataRow* row;
  std::size_t before_at;
  std::uint32_t before_size;
  std::uint32_t after_size = 0;
  std::size_t after_at = 0;
};

struct Reference {
  Names names;
  std::vector<Side> parents, children;
  // The children name the parents on their parent chains only, else every one.
  bool chain = false;
  // Of a chain: per parent side, its group's kind (GroupGraph::chain_naming);
  // per child side, the parent groups among its ancestors it does not name
  // here, one by one and by kind.
  std::vector<std::uint32_t> parent_kinds;
  std::vector<std::vector<std::uint32_t>> unnamed, unnamed_kinds;
  std::vector<Moving> moving;
  // The tuples of the moving rows: before the fixes, and (within a call)
  // each taken, one after another.
  std::string befores, afters;
  std::string_view before(const Moving& m) const { return std::string_view(befores).substr(m.before_at, m.before_size); }
  std::string_view after(const Moving& m) const {
    return m.moves ? std::string_view(afters).substr(m.after_at, m.after_size) : before(m);
  }
  // The moving rows of either side by line, as (line, place in `moving`).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> parent_lines, child_lines;
  std::unique_ptr<RowIndex> parent_rows, child_rows;  // made when first asked for

  // Within a call: the moving rows by the hash of the values they take (each
  // row where it took a value once; taking(), those that hold it now).
  std::unordered_multimap<std::size_t, std::uint32_t> parents_taking, children_taking;
  // (`hash`: the value's tuple_hash.)
  std::vector<std::uint32_t> taking(bool parent, std::string_view value, std::size_t hash) const;
  std::vector<std::uint32_t> taking(bool parent, std::string_view value) const {
    return taking(parent, value, tuple_hash(value));
  }
  // The moving row of a side on `line` that moves; none when none does.
  const Moving* moved(bool parent, std::uint32_t line) const;
  // What changed since it was last judged: the parents that moved (their
  // values before, and now), the values they took on the way (but before),
  // the children that moved.
  std::vector<std::uint32_t> dirty_parents;
  std::set<std::string> dirty_values;
  std::vector<std::uint32_t> dirty_children;
  bool dirty() const { return !dirty_parents.empty() || !dirty_values.empty() || !dirty_children.empty(); }
  // Every value whose parents changed, each once, with its tuple_hash (by
  // it): views of `befores`, `afters` and `dirty_values`.
  std::vector<std::pair<std::size_t, std::string_view>> changed_values() const;
  // Forgets what changed (once judged), or everything of the call.
  void judged();
  void restart();

  const RowIndex& parent_index();
  const RowIndex& child_index();
  // Moving row `k` now takes `after`: the rows taking values and what is to be judged again.
  void move(std::uint32_t k, std::string_view after);
};

class References {
 public:
  References(const GroupGraph& graph, EditedRows& edited);
  References(const References&) = delete;
  References& operator=(const References&) = delete;
  ~References();

  // The lines of the rows whose references fixes may change, sorted.
  const std::vector<std::uint32_t>& lines() const { return lines_; }
  // A call begins: every moving row read as the fixes in play leave it.
  void start(const Play& play);
  // The records on `lines` changed: their rows read again.
  void changed(const Play& play, std::span<const std::uint32_t> lines);
  // Appends the cells whose fixes change whom a row names, in what changed
  // since it was last asked, to `culprits`.
  void judge(std::vector<Culprit>& culprits);
  // A call ends: what it kept of the rows as the fixes in play left them is let go.
  void finish();

 private:
  Names names_met(std::uint32_t g, std::span<RowEdits> rows);
  bool is_key_name(std::string_view name);
  void as_child(std::uint32_t c, const Names& met);
  void as_parent(std::uint32_t p, const Names& met);
  void by_set(std::uint32_t set, const Names& held, const Names& met);
  std::vector<Side> sides(const Names& names, const std::vector<std::uint32_t>& groups) const;
  void add_chains(const Names& edited);
  void find_moving(Reference& r, EditedRows& edited);
  std::string_view after_of(const Play& play, const Moving& m, const Reference& r);

  const GroupGraph& graph_;
  std::vector<std::unique_ptr<Reference>> references_;
  std::set<std::string> ids_;
  std::optional<std::unordered_set<std::string_view>> key_names_;  // views into the graph's names
  std::vector<std::uint32_t> lines_;
  struct AtLine {
    std::uint32_t line, reference, moving;  // a moving row of a reference, on `line`
    bool operator<(const AtLine& o) const { return std::tie(line, reference, moving) < std::tie(o.line, o.reference, o.moving); }
  };
  std::vector<AtLine> at_line_;  // sorted
  std::vector<std::uint32_t> dirty_;  // the references with something to judge, each once
  std::vector<text::FieldSpan> spans_;
  std::string tuple_;  // scratch
};

// Judges one reference once (reference_judge.cpp): the children whose rows
// changed, or who held or come to hold the values of a parent that changed,
// each by whom it names before the fixes and as they leave it.
void judge_reference(const GroupGraph& graph, Reference& r, std::vector<Culprit>& culprits);

}  // namespace qdl::fix::detail
