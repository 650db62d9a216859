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
// give_back_thread_memory gives pages back at once.
#include "common/allocator.hpp"

#include <mimalloc.h>

#include <cstddef>
#include <cstdint>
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

// What a thread holds freed goes back to the system only through a thread
// that no longer holds it. A forced collection gives back the pages of the
// segments no live thread holds (those left by threads that ended, whole
// freed segments), but in a segment its own thread still uses mimalloc 2.0
// gives a freed page back only when that thread next takes a page there (2.1
// and later also on the thread's own forced collection), unless the delay
// for freed pages is lifted: a setting of the whole process, which no call
// changes. So the thread leaves its heap as a thread that ends does (what it
// still holds stays valid and may be freed from any thread), takes a fresh
// one, and collects.
void qdl::give_back_thread_memory() noexcept {
  mi_thread_done();
  mi_thread_init();
  mi_collect(true);
}
