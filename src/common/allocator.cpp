// Routes this module's C++ allocations to mimalloc.
//
// The replacements stay inside the extension module (its export map exports
// only the module's init function): they serve the module's own code and are
// never seen by the interpreter or other libraries.
//
// Large blocks (a document's text, a group's cells, an Arrow buffer asking
// for its alignment) start on a 2 MiB boundary and are advised for
// transparent huge pages, so the kernel backs them with few large pages from
// their first byte: one fault and one clear per 2 MiB instead of per 4 KiB.
// Small blocks take mimalloc's usual path.
//
// Freed pages stay with us for a tenth of a second before they go back to
// the system (mimalloc's default is a few milliseconds): a parse followed by
// its tables, or one call after another, frees and allocates megabytes
// within that time, and a page given back costs a fault and a clear when it
// is taken again. Longer would keep a long call's freed pages beside its new
// ones and raise its peak (run_check's by 4% at a second). A setting in the
// environment wins, under the name the linked mimalloc reads: before 2.1
// (Debian 12's 2.0.9) MIMALLOC_DECOMMIT_DELAY or its older name
// MIMALLOC_RESET_DELAY, never MIMALLOC_PURGE_DELAY, which only 2.1 and later
// read (the option set here is chosen by the same version).
// release_free_memory gives pages back at once.
#include "common/allocator.hpp"

#include <mimalloc.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "common/huge_pages.hpp"

namespace {

constexpr long kKeepFreedPagesMs = 100;

#if MI_MALLOC_VERSION >= 210
constexpr mi_option_t kFreedPagesDelay = mi_option_purge_delay;
#else
constexpr mi_option_t kFreedPagesDelay = mi_option_decommit_delay;
#endif

// At load, before the module allocates: mimalloc has read its environment by then.
const bool kFreedPagesKept = [] {
  mi_option_set_default(kFreedPagesDelay, kKeepFreedPagesMs);
  return true;
}();

constexpr std::size_t kLargeBlock = std::size_t(4) << 20;

void* allocate_large(std::size_t n) noexcept {
  void* p = mi_malloc_aligned(n, qdl::kHugePageBytes);
  if (p) qdl::advise_huge_pages(p, n);
  return p;
}

// The standard's failure path: call the new-handler until it gives up, then
// throw. mimalloc's own throwing calls cannot be used: a C build of mimalloc
// aborts the process instead of throwing, and the binding layer must see
// std::bad_alloc to raise MemoryError.
[[gnu::noinline]] void* retry_or_throw(std::size_t n, std::size_t alignment) {
  for (;;) {
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
    void* p = alignment ? mi_malloc_aligned(n, alignment) : mi_malloc(n);
    if (p) return p;
  }
}

inline void* allocate_nothrow(std::size_t n) noexcept {
  if (n < kLargeBlock) [[likely]]
    return mi_malloc(n);
  return allocate_large(n);
}

inline void* allocate(std::size_t n) {
  if (void* p = allocate_nothrow(n)) [[likely]]
    return p;
  return retry_or_throw(n, 0);
}

// A large block starts on a 2 MiB boundary, which serves every smaller alignment.
inline void* allocate_aligned(std::size_t n, std::align_val_t a) {
  const auto alignment = static_cast<std::size_t>(a);
  void* p = n < kLargeBlock || alignment > qdl::kHugePageBytes ? mi_malloc_aligned(n, alignment) : allocate_large(n);
  if (p) [[likely]]
    return p;
  return retry_or_throw(n, alignment);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { mi_free(p); }
void operator delete[](void* p) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }

// mimalloc returns a free page to the system only when it next works on its
// segment, which may be never if we allocate no more; a forced collection
// does it now, but keeps what was freed within the delay (kKeepFreedPagesMs)
// unless the delay is lifted for it. Even then it reaches, in a segment of
// the calling thread's that still holds a block, only the pages next to those
// it frees itself (2.0.9 decommits the rest when the thread next takes a
// page there): a block kept between calls keeps the pages freed around it
// resident (emit::let_go_of_kept_runs). The delay is a setting of the whole
// process, which calls releasing at once on several threads share: the
// first to come lifts it, keeping the value it found, and the last to leave
// puts that value back, so no release restores a delay another has lifted.
// A child forked meanwhile gets the value back at once (no release of its
// own is under way there).
namespace {

struct DelayLift {
  std::mutex lock;
  std::size_t releasing = 0;  // releases under way
  long found = 0;             // the delay the first of them found
};

DelayLift& delay_lift() {
  static DelayLift* const lift = new DelayLift;  // never destroyed: a release may run during exit
  return *lift;
}

void hold_for_fork() { delay_lift().lock.lock(); }
void let_go_after_fork() { delay_lift().lock.unlock(); }
void put_back_in_child() {
  DelayLift& lift = delay_lift();
  if (lift.releasing != 0) mi_option_set(kFreedPagesDelay, lift.found);
  lift.releasing = 0;
  lift.lock.unlock();
}

const bool kForkPutsBack = [] { return pthread_atfork(hold_for_fork, let_go_after_fork, put_back_in_child) == 0; }();

}  // namespace

void qdl::release_free_memory() noexcept {
  DelayLift& lift = delay_lift();
  {
    const std::lock_guard held(lift.lock);
    if (lift.releasing++ == 0) {
      lift.found = mi_option_get(kFreedPagesDelay);
      mi_option_set(kFreedPagesDelay, 0);
    }
  }
  mi_collect(true);
  const std::lock_guard held(lift.lock);
  if (--lift.releasing == 0) mi_option_set(kFreedPagesDelay, lift.found);
}
