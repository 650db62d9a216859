// The buffers kept from one emit to the next: the document's text and the
// runs other threads write a large group's DATA lines into. A document of
// more than a few MB is otherwise written into memory fresh from the system
// at every call (the allocator hands blocks that large back as soon as they
// are freed), and the kernel clears each page before the emit writes it.
// One set is kept for the whole process: an emit that finds it taken (by
// another emit running at the same time) allocates its own, as before.
#include <mutex>

#include "emit/state.hpp"

namespace qdl::emit::detail {
namespace {

// A text of more capacity than this is freed, not kept: the memory held
// between calls stays bounded whatever documents were written.
constexpr std::size_t kMostKeptText = std::size_t{64} << 20;

struct Shelf {
  std::mutex lock;
  std::string text;
  std::vector<write::DataLineRun> runs;
};

Shelf& shelf() {
  static Shelf* const kept = new Shelf;  // never destroyed: a text may come back during exit
  return *kept;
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

void keep_text(std::string&& text) noexcept {
  if (text.capacity() > kMostKeptText) return;
  Shelf& s = shelf();
  const std::lock_guard held(s.lock);
  if (text.capacity() > s.text.capacity()) s.text.swap(text);
}

void keep_runs(std::vector<write::DataLineRun>&& runs) noexcept {
  Shelf& s = shelf();
  const std::lock_guard held(s.lock);
  if (runs.size() > s.runs.size()) s.runs.swap(runs);
}

}  // namespace qdl::emit::detail
