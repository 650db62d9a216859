// One family's work on a large document cut into tasks. Each task writes only
// to its own slot, and the caller merges the slots in task order, so the
// findings come out in the order of one pass.
#pragma once

#include <cstddef>
#include <vector>

#include "validate/findings.hpp"

namespace qdl::validate::detail {

// The engine starts no threads of its own (callers may run several checks in
// parallel, one per Python thread). Work is still cut into ranges so that
// each range files its findings in a slot of its own and the slots merge in
// order; the ranges run one after another on the calling thread.
template <class Task>
void run_tasks(std::size_t count, const Task& task, bool /*in_parallel*/ = true) {
  for (std::size_t i = 0; i < count; ++i) task(i);
}

// The bounds of [0, n) as one range: first 0, last n.
inline std::vector<std::size_t> chunk_bounds(std::size_t n, std::size_t /*min_chunk*/) { return {0, n}; }

// Files the findings of `part` after those already in `into`, label by label.
inline void merge_findings(FindingsByRule& into, FindingsByRule&& part) {
  for (auto& [label, list] : part) {
    auto it = into.find(label);
    if (it == into.end()) {
      into.emplace(label, std::move(list));
      continue;
    }
    std::vector<Finding>& dest = it->second;
    dest.reserve(dest.size() + list.size());
    for (Finding& f : list) dest.push_back(std::move(f));
  }
}

}  // namespace qdl::validate::detail
