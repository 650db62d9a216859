// The module's allocator (allocator.cpp): what give_back.cpp asks of it
// beyond operator new and delete. Only the extension module links it; a build
// under the sanitizers uses the system allocator (QDL_SYSTEM_ALLOCATOR), and
// links neither file.
#pragma once

#include <cstddef>

namespace qdl {

// The bytes the calling thread holds through operator new and delete: what
// it allocated less what it freed (below zero where it freed more than it
// allocated, blocks of other threads), the most that was since
// restart_thread_peak(), and the most since restart_call_peak().
struct AllocationTally {
  std::ptrdiff_t live = 0;
  std::ptrdiff_t peak = 0;
  std::ptrdiff_t call_peak = 0;
};
[[nodiscard]] AllocationTally thread_tally() noexcept;
void restart_thread_peak() noexcept;
void restart_call_peak() noexcept;

// While on, the calling thread counts apart what it frees of the blocks of
// the heap it has now (what its calls left live and it drops itself, not
// what other threads' calls left): take_own_frees() returns the bytes since
// it was last called. Each free then asks the allocator whose block it is.
void count_own_frees(bool on) noexcept;
[[nodiscard]] std::ptrdiff_t take_own_frees() noexcept;

// Called (give_back.cpp) on a thread each time the bytes it has freed pass
// another kFreedStep.
inline constexpr std::size_t kFreedStep = std::size_t(1) << 20;
void freed_another_step() noexcept;

// The calling thread leaves its heap as a thread that ends does, and takes a
// fresh one: what the heap holds stays valid and may be freed from any
// thread, and what it holds freed is then within reach of
// collect_left_heaps() on any thread (and of the next allocations of any
// thread, which take it again). Changes no setting of the allocator's.
void leave_thread_heap() noexcept;

// Gives back to the system every page freed in the heaps that threads left
// or that ended, and the freed memory the allocator keeps for the whole
// process. Takes a few milliseconds after large calls.
void collect_left_heaps() noexcept;

// Gives back what collect_left_heaps() gives back and what the calling
// thread's heap holds freed, then leaves the heap as leave_thread_heap()
// does. The thread collects while it still holds its segments that are in
// use (a result about to be made), which the collection would otherwise
// visit over and over; they give back their free pages as they are left.
// Called with give_back.cpp's giving-back lock held.
void give_back_thread_heap() noexcept;

// Why the allocator could not be loaded, or nullptr: the module cannot run
// without it.
[[nodiscard]] const char* allocator_unavailable() noexcept;

}  // namespace qdl
