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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fix/key_guard/edited_cells.hpp"
#include "fix/key_guard/group_graph.hpp"
#include "fix/key_guard/play.hpp"
#include "fix/key_guard/row_index.hpp"

namespace qdl::fix::detail {

// A row of a reference whose cells of it a fix edits: on which side, and
// where; its values there before the fixes and (within a call) as the fixes
// in play leave them.
struct Moving {
  bool parent;
  std::uint32_t side;
  std::uint32_t line;
  const text::DataRow* row;
  std::string before;
  std::string after = {};  // == before when it does not move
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
  std::unique_ptr<RowIndex> parent_rows, child_rows;  // made when first asked for

  // Within a call: the moving rows that move, by line, and by the values they
  // take (each row where it took a value once; taking(), those that hold it now).
  std::unordered_map<std::uint32_t, std::uint32_t> parents_moved, children_moved;
  std::unordered_map<std::string, std::vector<std::uint32_t>> parents_taking, children_taking;
  std::vector<std::uint32_t> taking(bool parent, const std::string& value) const;
  // What changed since it was last judged: values whose parents changed, children that moved.
  std::set<std::string> dirty_values;
  std::vector<std::uint32_t> dirty_children;
  bool dirty() const { return !dirty_values.empty() || !dirty_children.empty(); }

  const RowIndex& parent_index();
  const RowIndex& child_index();
  // Moving row `k` now takes `after`: its maps and what is to be judged again.
  void move(std::uint32_t k, std::string after);
};

class References {
 public:
  References(const text::ParsedFile& parsed, const GroupGraph& graph, EditedRows& edited);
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

 private:
  Names names_met(std::uint32_t g, std::span<RowEdits> rows);
  bool is_key_name(std::string_view name);
  void as_child(std::uint32_t c, const Names& met);
  void as_parent(std::uint32_t p, const Names& met);
  void by_set(std::uint32_t set, const Names& held, const Names& met);
  std::vector<Side> sides(const Names& names, const std::vector<std::uint32_t>& groups) const;
  void add_chains(const Names& edited);
  void find_moving(Reference& r, EditedRows& edited);
  std::string after_of(const Play& play, const Moving& m, const Reference& r);

  const text::ParsedFile& parsed_;
  const GroupGraph& graph_;
  std::vector<std::unique_ptr<Reference>> references_;
  std::set<std::string> ids_;
  std::optional<std::unordered_set<std::string_view>> key_names_;  // views into the graph's names
  std::vector<std::uint32_t> lines_;
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> at_line_;  // (reference, moving row)
  std::vector<std::uint32_t> dirty_;  // the references with something to judge, each once
  std::vector<text::FieldSpan> spans_;
};

// Judges one reference once (reference_judge.cpp): the children whose rows
// changed, or who held or come to hold the values of a parent that changed,
// each by whom it names before the fixes and as they leave it.
void judge_reference(const GroupGraph& graph, Reference& r, std::vector<Culprit>& culprits);

}  // namespace qdl::fix::detail
