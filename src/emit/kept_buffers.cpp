// The buffers kept from one emit to the next: the document's text and the
// runs other threads write a large group's DATA lines into. A document of
// more than a few MB is otherwise written into memory fresh from the system
// at every call (the allocator hands blocks that large back as soon as they
// are freed), and the kernel clears each page before the emit writes it.
// One set is kept for the whole process, kMostKeptBetweenCalls at most, the
// text and the runs together: an emit that finds it taken (by another emit
// running at the same time) allocates its own, as before.
#include <algorithm>
#include <mutex>

#include "emit/state.hpp"

namespace qdl::emit::detail {
namespace {

struct Shelf {
  std::mutex lock;
  std::string text;
  std::vector<write::DataLineRun> runs;
};

Shelf& shelf() {
  static Shelf* const kept = new Shelf;  // never destroyed: a text may come back during exit
  return *kept;
}

std::size_t run_bytes(const write::DataLineRun& run) noexcept { return run.lines.reserved_bytes(); }

// Keeps as many of the runs as fit in `room` bytes, the smallest (any run
// serves the next emit as well as another), and frees the others.
void fit_runs(std::vector<write::DataLineRun>& runs, std::size_t room) noexcept {
  std::size_t held = 0, kept = 0;
  for (const auto& run : runs) held += run_bytes(run);
  if (held <= room) return;
  std::ranges::sort(runs, std::less<>(), run_bytes);
  for (held = 0; kept < runs.size() && held + run_bytes(runs[kept]) <= room; ++kept) held += run_bytes(runs[kept]);
  runs.erase(runs.begin() + std::ptrdiff_t(kept), runs.end());
}

}  // namespace

KeptBuffers take_kept_buffers() {
  Shelf& s = shelf();
  const std::lock_guard held(s.lock);
  KeptBuffers taken{std::move(s.text), std::move(s.runs)};
  s.text = std::string();
  s.runs.clear();
  taken.text.clear();
  return taken;
}

// The text comes first: it is the larger block, which a call writing it into
// fresh memory faults in whole. The runs keep what room it leaves.
void keep_text(std::string&& text) noexcept {
  if (text.capacity() > kMostKeptBetweenCalls) return;
  Shelf& s = shelf();
  const std::lock_guard held(s.lock);
  if (text.capacity() <= s.text.capacity()) return;
  s.text.swap(text);
  fit_runs(s.runs, kMostKeptBetweenCalls - s.text.capacity());
}

void keep_runs(std::vector<write::DataLineRun>&& runs) noexcept {
  Shelf& s = shelf();
  const std::lock_guard held(s.lock);
  fit_runs(runs, kMostKeptBetweenCalls - s.text.capacity());
  if (runs.size() > s.runs.size()) s.runs.swap(runs);
}

}  // namespace qdl::emit::detail
