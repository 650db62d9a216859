// A family's work cut into tasks: every task runs once, in order, and merged
// findings keep the order of one pass.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "validate/rules/parallel.hpp"

namespace qdl::validate {
namespace {

// Checks the helpers that split a rule family's work and put its findings back together. Tasks run
// in index order, an exception from one reaches the caller, and chunk_bounds keeps all 123457
// items in a single chunk. Merging appends each part's findings behind those already under the
// same label, so parts must be merged in their original order.
TEST(Parallel, TasksRunOnceInOrderOnTheCallingThread) {
  std::vector<std::size_t> order;
  detail::run_tasks(5, [&order](std::size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_THROW(detail::run_tasks(3, [](std::size_t i) { if (i == 1) throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(detail::chunk_bounds(123457, 1000), (std::vector<std::size_t>{0, 123457}));
}

TEST(Parallel, MergedFindingsFollowThePartsInOrder) {
  FindingsByRule into, first, second;
  add_finding(into, "AGS Format Rule 5", 1u, "", "before");
  add_finding(first, "AGS Format Rule 5", 10u, "", "a");
  add_finding(first, "AGS Format Rule 3", 11u, "", "b");
  add_finding(second, "AGS Format Rule 5", 20u, "", "c");
  add_finding(second, "AGS Format Rule 6", 21u, "", "d");
  detail::merge_findings(into, std::move(first));
  detail::merge_findings(into, std::move(second));
  std::vector<std::string> seen;
  for (const auto& [label, list] : into)
    for (const Finding& f : list) seen.push_back(label.substr(16) + ":" + f.desc);
  EXPECT_EQ(seen, (std::vector<std::string>{"3:b", "5:before", "5:a", "5:c", "6:d"}));
}

}  // namespace
}  // namespace qdl::validate
