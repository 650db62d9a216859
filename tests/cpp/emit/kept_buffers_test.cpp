// What the emits keep from one call to the next: the text and the runs
// together stay within the bound whatever a call hands back, the text first,
// and as many runs as fit in what it leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emit/state.hpp"

namespace qdl::emit::detail {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Reserved, never written: no page is touched.
write::DataLineRun run_of(std::size_t mib) {
  write::DataLineRun run(false);
  run.lines.text.reserve(mib * kMiB);
  return run;
}

struct Case {
  const char* name;
  std::vector<std::size_t> runs;  // MiB each, handed back when the emit's state goes
  std::size_t text;               // MiB, handed back after the runs, as the emit's bytes go
  std::size_t kept_text;          // MiB
  std::size_t kept_runs;          // how many
};

TEST(KeptBuffers, TheTextAndTheRunsTogetherStayWithinTheBound) {
  const Case cases[] = {
      {"a usual document: everything kept", {1, 1, 1, 1}, 8, 8, 4},
      {"runs grown past the bound: as many as fit", {50, 50, 50, 50}, 0, 0, 1},
      {"one run past the bound, small ones beside it", {1, 100, 1, 1}, 0, 0, 3},
      {"a text that fits first, the runs in what it leaves", {10, 10, 10, 10}, 40, 40, 2},
      {"a text past the bound: freed, the runs kept", {10, 10, 10, 10}, 80, 0, 4},
      {"a text at the bound: no run kept", {1, 1}, 64, 64, 0},
  };
  for (const Case& c : cases) {
    (void)take_kept_buffers();  // an empty shelf, as the first emit finds it
    std::vector<write::DataLineRun> runs;
    for (std::size_t mib : c.runs) runs.push_back(run_of(mib));
    keep_runs(std::move(runs));
    std::string text;
    text.reserve(c.text * kMiB);
    keep_text(std::move(text));

    const KeptBuffers kept = take_kept_buffers();
    std::size_t held = kept.text.capacity();
    for (const auto& run : kept.runs) held += run.lines.text.capacity();
    EXPECT_LE(held, kMostKeptBetweenCalls) << c.name;
    EXPECT_EQ(kept.text.capacity() / kMiB, c.kept_text) << c.name;
    EXPECT_EQ(kept.runs.size(), c.kept_runs) << c.name;
  }
}

}  // namespace
}  // namespace qdl::emit::detail
