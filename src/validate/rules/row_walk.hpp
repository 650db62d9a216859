// One walk over the DATA rows of a document shared by the families that read
// every row (typed values, relational). A large document does not fit in the
// core's cache: walking it once per family would fetch every row's cells and
// text from memory once per family. The walk hands each block of rows to
// every family in turn, so the later ones read it from cache.
//
// A family that takes part splits its work in three: a plan made before the
// walk (what to read; adds no findings), its share of each block of rows
// (adds no findings either), and its report, given in the family's place in
// the run order, which files every finding. The order of the findings is then
// the order of one family run after another.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>

#include "text/model.hpp"
#include "validate/findings.hpp"

namespace qdl::validate {

class RuleContext;

// A document's groups in its group order (text::groups_in_order).
using GroupList = std::span<const text::ParsedGroup* const>;

class RowWork {
 public:
  virtual ~RowWork() = default;
  // Rows [begin, end) of `group`, the group at `position` in the run's
  // GroupList. Blocks of one group come in row order from one thread, the
  // last ending at its row count; different groups may come at once from
  // different threads (a work keeps its state by group), each walk's groups
  // in group order.
  virtual void rows(const text::ParsedGroup& group, std::size_t position, std::size_t begin, std::size_t end) = 0;
  // Files the family's findings; called once, after the walk.
  virtual void report(FindingsByRule& out) = 0;
};

// The planned work of a family for one validation run.
using RowWorkMaker = std::unique_ptr<RowWork> (*)(const RuleContext&);

namespace detail {

// Rows per block: a block's cell spans and text stay well inside a core's
// second-level cache.
inline constexpr std::size_t kRowsPerBlock = 1024;

// Hands every block of rows of the group at `position` to each work in turn.
// A group without rows is still handed over, as one empty block.
template <class Works>
void walk_group(GroupList groups, std::size_t position, const Works& works) {
  const text::ParsedGroup* group = groups[position];
  const std::size_t rows = group->rows.size();
  std::size_t begin = 0;
  do {
    const std::size_t end = rows - begin > kRowsPerBlock ? begin + kRowsPerBlock : rows;
    for (RowWork* work : works)
      if (work) work->rows(*group, position, begin, end);
    begin = end;
  } while (begin < rows);
}

// walk_group for every group, in group order.
template <class Works>
void walk_rows(GroupList groups, const Works& works) {
  for (std::size_t position = 0; position < groups.size(); ++position) walk_group(groups, position, works);
}

// A family run on its own: plan, walk, report.
inline void run_alone(RowWork& work, GroupList groups, FindingsByRule& out) {
  walk_rows(groups, std::initializer_list<RowWork*>{&work});
  work.report(out);
}

}  // namespace detail
}  // namespace qdl::validate
