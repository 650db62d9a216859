// Routes this module's C++ allocations to mimalloc, counting per thread what
// they allocate and free (give_back.cpp decides from the counts when freed
// memory goes back to the system).
//
// The replacements stay inside the extension module (its export map exports
// only the module's init function): they serve the module's own code and are
// never seen by the interpreter or other libraries.
//
// mimalloc takes the thread that loads it for the process's main thread, and
// never lets that thread's heap go (leaving it does nothing there): what the
// thread frees would go back to the system only through its own later
// allocations. Linked as a dependency of the module, it would be loaded by
// the thread importing the module, usually the interpreter's main thread, the
// one most calls come from. So the module loads it on a thread of its own,
// which ends at once; that thread's stack is the module's and never unmapped,
// so no later thread has its address, by which mimalloc knows a thread.
// Loading allocates through the C library (dlopen does), whose first
// allocation on a thread reserves an arena of 64 MiB of address space for
// it, mapped for the life of the process: the loading thread refuses that
// reservation (see refuse_arena_reservation).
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
#include "common/allocator.hpp"

#include <dlfcn.h>
#include <mimalloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#if defined(__linux__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && (defined(__x86_64__) || defined(__aarch64__))
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#define QDL_REFUSE_ARENA_RESERVATION 1
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <new>
#include <utility>

#include "common/huge_pages.hpp"

namespace {

constexpr long kKeepFreedPagesMs = 100;

#if MI_MALLOC_VERSION >= 210
constexpr mi_option_t kFreedPagesDelay = mi_option_purge_delay;
constexpr mi_option_t kLeftPagesGivenBack = mi_option_abandoned_page_purge;
#else
constexpr mi_option_t kFreedPagesDelay = mi_option_decommit_delay;
constexpr mi_option_t kLeftPagesGivenBack = mi_option_abandoned_page_decommit;
#endif

// ---- Loading ----------------------------------------------------------------

struct Mimalloc {
  decltype(&mi_malloc) malloc;
  decltype(&mi_malloc_aligned) malloc_aligned;
  decltype(&mi_free) free;
  decltype(&mi_usable_size) usable_size;
  decltype(&mi_thread_init) thread_init;
  decltype(&mi_thread_done) thread_done;
  decltype(&mi_collect) collect;
  decltype(&mi_option_set_default) option_set_default;
  decltype(&mi_option_set) option_set;
  decltype(&mi_option_get) option_get;
  decltype(&mi_heap_get_default) heap_get_default;
  decltype(&mi_heap_contains_block) heap_contains_block;
};

constinit Mimalloc mi{};
std::atomic<bool> mi_loaded{false};
pthread_once_t mi_load_once = PTHREAD_ONCE_INIT;
char mi_load_failure[256];

template <class Function>
bool find(void* library, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(dlsym(library, name));
  if (slot) return true;
  std::snprintf(mi_load_failure, sizeof mi_load_failure, "%s has no %s", QDL_MIMALLOC_SONAME, name);
  return false;
}

void* load_mimalloc(void*) {
  void* library = dlopen(QDL_MIMALLOC_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::snprintf(mi_load_failure, sizeof mi_load_failure, "%s", dlerror());
    return nullptr;
  }
  if (find(library, "mi_malloc", mi.malloc) && find(library, "mi_malloc_aligned", mi.malloc_aligned) &&
      find(library, "mi_free", mi.free) && find(library, "mi_usable_size", mi.usable_size) &&
      find(library, "mi_thread_init", mi.thread_init) && find(library, "mi_thread_done", mi.thread_done) &&
      find(library, "mi_collect", mi.collect) && find(library, "mi_option_set_default", mi.option_set_default) &&
      find(library, "mi_option_set", mi.option_set) && find(library, "mi_option_get", mi.option_get) &&
      find(library, "mi_heap_get_default", mi.heap_get_default) &&
      find(library, "mi_heap_contains_block", mi.heap_contains_block)) {
    // Before the module allocates: mimalloc has read its environment by now.
    mi.option_set_default(kFreedPagesDelay, kKeepFreedPagesMs);
    mi_loaded.store(true, std::memory_order_release);
  }
  return nullptr;
}

#if defined(QDL_REFUSE_ARENA_RESERVATION)
#if defined(__x86_64__)
constexpr std::uint32_t kThisArch = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t kThisArch = AUDIT_ARCH_AARCH64;
#endif
// The C library's first allocation on a thread makes it an arena: it maps 64
// MiB of address space that no one may use (twice that, trimmed to a 64 MiB
// boundary), never unmapped. The loading thread allocates a little (dlopen
// does) and ends; its arena would wait for a later thread, and a process
// under an address-space limit (`ulimit -v`) would have 64 MiB less for its
// calls. So the loading thread, and it alone, is refused those two
// mappings, which nothing else asks for: the C library then maps each of its
// few allocations on its own, as it does where no arena can be had. Where
// the refusal cannot be set (a kernel without filters, a sandbox that
// forbids them), the thread takes its arena as any thread does.
void refuse_arena_reservation() noexcept {
  constexpr std::uint32_t kArenaBytes = std::uint32_t(64) << 20;
  constexpr auto low_half = [](std::size_t offset) { return std::uint32_t(offset); };  // little-endian
  constexpr auto high_half = [](std::size_t offset) { return std::uint32_t(offset + 4); };
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kThisArch, 0, 11),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 9),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half(offsetof(seccomp_data, args[2]))),  // protection
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PROT_NONE, 0, 7),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half(offsetof(seccomp_data, args[3]))),  // flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_NORESERVE, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, high_half(offsetof(seccomp_data, args[1]))),  // length
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half(offsetof(seccomp_data, args[1]))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArenaBytes, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2 * kArenaBytes, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
  // A filter needs the thread to give up gaining privileges; the thread ends
  // once mimalloc is loaded.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}
#else
void refuse_arena_reservation() noexcept {}
#endif

void* load_on_loading_thread(void*) {
  refuse_arena_reservation();
  return load_mimalloc(nullptr);
}

// The loading thread takes no signal sent to the process (the interpreter's
// handlers expect them on its own threads). Where no thread is to be had,
// mimalloc is loaded here, and this thread keeps its heap.
void load_on_own_thread() {
  // Loading touches some 12 KiB of it; the stack stays mapped for good.
  constexpr std::size_t kStackBytes = std::size_t(256) << 10;
  void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
  pthread_attr_t attributes;
  bool loaded_there = false;
  if (stack != MAP_FAILED && pthread_attr_init(&attributes) == 0) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    pthread_t loader;
    if (pthread_attr_setstack(&attributes, stack, kStackBytes) == 0 &&
        pthread_create(&loader, &attributes, load_on_loading_thread, nullptr) == 0)
      loaded_there = pthread_join(loader, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
  }
  if (!loaded_there) load_mimalloc(nullptr);
}

// Whether mimalloc is loaded (`mi` then holds every function): loads it first.
inline bool loaded() noexcept {
  if (mi_loaded.load(std::memory_order_acquire)) [[likely]]
    return true;
  pthread_once(&mi_load_once, load_on_own_thread);
  return mi_loaded.load(std::memory_order_acquire);
}

// ---- Counting ---------------------------------------------------------------

struct Counts {
  qdl::AllocationTally tally;
  // Comes down with each free; at zero or below the free takes the slow
  // path (free_past_step). While own frees are counted it stays at zero, so
  // that every free takes it, and step_left counts down to the next step.
  std::ptrdiff_t freed_step = std::ptrdiff_t(qdl::kFreedStep);
  std::ptrdiff_t step_left = 0;
  bool own_frees_counted = false;  // count_own_frees(true)
  std::ptrdiff_t own_freed = 0;    // bytes of the thread's own heap freed since take_own_frees()
};
[[gnu::tls_model("initial-exec")]] thread_local Counts counts;

inline void count_allocated(std::size_t n) noexcept {
  qdl::AllocationTally& t = counts.tally;
  t.live += std::ptrdiff_t(n);
  t.peak = t.live > t.peak ? t.live : t.peak;
  t.call_peak = t.live > t.call_peak ? t.live : t.call_peak;
}

// ---- Allocating -------------------------------------------------------------

constexpr std::size_t kLargeBlock = std::size_t(4) << 20;

void* allocate_large(std::size_t n) noexcept {
  void* p = loaded() ? mi.malloc_aligned(n, qdl::kHugePageBytes) : nullptr;
  if (p) qdl::advise_huge_pages(p, n);
  return p;
}

void* allocate_small(std::size_t n) noexcept { return loaded() ? mi.malloc(n) : nullptr; }

void* allocate_with(std::size_t n, std::size_t alignment) noexcept {
  return loaded() ? mi.malloc_aligned(n, alignment) : nullptr;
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
    void* p = alignment ? allocate_with(n, alignment) : allocate_small(n);
    if (p) return p;
  }
}

inline void* allocate_nothrow(std::size_t n) noexcept {
  void* p = n < kLargeBlock ? allocate_small(n) : allocate_large(n);
  if (p) [[likely]]
    count_allocated(n);
  return p;
}

inline void* allocate(std::size_t n) {
  if (void* p = allocate_nothrow(n)) [[likely]]
    return p;
  void* p = retry_or_throw(n, 0);
  count_allocated(n);
  return p;
}

// A large block starts on a 2 MiB boundary, which serves every smaller alignment.
inline void* allocate_aligned(std::size_t n, std::align_val_t a) {
  const auto alignment = static_cast<std::size_t>(a);
  void* p = n < kLargeBlock || alignment > qdl::kHugePageBytes ? allocate_with(n, alignment) : allocate_large(n);
  if (!p) [[unlikely]]
    p = retry_or_throw(n, alignment);
  count_allocated(n);
  return p;
}

// A free that passed another kFreedStep, or any free while own frees are
// counted: whose block it is is asked before it is freed (its page may go
// with it).
[[gnu::noinline]] void free_past_step(void* p, std::size_t n) noexcept {
  if (counts.own_frees_counted) {
    if (mi.heap_contains_block(mi.heap_get_default(), p)) counts.own_freed += std::ptrdiff_t(n);
    mi.free(p);
    counts.freed_step = 0;
    counts.step_left -= std::ptrdiff_t(n);
    if (counts.step_left > 0) return;
    counts.step_left = std::ptrdiff_t(qdl::kFreedStep);
  } else {
    mi.free(p);
    counts.freed_step = std::ptrdiff_t(qdl::kFreedStep);
  }
  qdl::freed_another_step();
}

// Every block was allocated here, so mimalloc is loaded by the time one is freed.
inline void free_counted(void* p, std::size_t n) noexcept {
  counts.tally.live -= std::ptrdiff_t(n);
  counts.freed_step -= std::ptrdiff_t(n);
  if (counts.freed_step <= 0) [[unlikely]]
    return free_past_step(p, n);
  mi.free(p);
}

inline void free_sized(void* p, std::size_t n) noexcept {
  if (p) free_counted(p, n);
}

inline void free_unsized(void* p) noexcept {
  if (p) free_counted(p, mi.usable_size(p));
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { free_unsized(p); }
void operator delete[](void* p) noexcept { free_unsized(p); }
void operator delete(void* p, std::size_t n) noexcept { free_sized(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { free_sized(p, n); }
void operator delete(void* p, std::align_val_t) noexcept { free_unsized(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free_unsized(p); }
void operator delete(void* p, std::size_t n, std::align_val_t) noexcept { free_sized(p, n); }
void operator delete[](void* p, std::size_t n, std::align_val_t) noexcept { free_sized(p, n); }

qdl::AllocationTally qdl::thread_tally() noexcept { return counts.tally; }

void qdl::restart_thread_peak() noexcept { counts.tally.peak = counts.tally.live; }

void qdl::restart_call_peak() noexcept { counts.tally.call_peak = counts.tally.live; }

void qdl::count_own_frees(bool on) noexcept {
  on = on && loaded();
  if (on == counts.own_frees_counted) return;
  counts.own_frees_counted = on;
  if (on)
    counts.step_left = std::exchange(counts.freed_step, 0);
  else
    counts.freed_step = counts.step_left;
}

std::ptrdiff_t qdl::take_own_frees() noexcept { return std::exchange(counts.own_freed, 0); }

// mimalloc gives a thread's freed pages back only through that thread, when
// it next takes pages there (2.1 and later also on its own forced
// collection), unless the delay for freed pages is lifted: a setting of the
// whole process, which no call changes. A heap its thread has left is any
// thread's to give back: a forced collection gives back its freed pages, and
// frees its segments that hold nothing. A thread that has not allocated yet
// has no heap to collect with: mi_thread_init gives it one.
void qdl::leave_thread_heap() noexcept {
  if (!loaded()) return;
  mi.thread_done();
  mi.thread_init();
}

void qdl::collect_left_heaps() noexcept {
  if (!loaded()) return;
  mi.thread_init();
  mi.collect(true);
}

// A forced collection reaches the free pages of a left segment that still
// holds blocks in use only by walking the left segments, and while one such
// is left it walks them over and over, up to 16,384 visits. So the thread
// collects first, and its segments still in use give their free pages back
// as it leaves them: mimalloc's abandoned-page option, on only while it
// leaves (the giving-back lock keeps such leaves one at a time). A thread
// that leaves its heap meanwhile for another reason gives back its free
// pages too, where it would have kept them for the next calls.
void qdl::give_back_thread_heap() noexcept {
  if (!loaded()) return;
  collect_left_heaps();
  const long before = mi.option_get(kLeftPagesGivenBack);
  mi.option_set(kLeftPagesGivenBack, 1);
  mi.thread_done();
  mi.option_set(kLeftPagesGivenBack, before);
  mi.thread_init();
}

const char* qdl::allocator_unavailable() noexcept { return loaded() ? nullptr : mi_load_failure; }
