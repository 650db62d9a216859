// The module's allocator (allocator.cpp): what a caller may ask of it beyond
// operator new and delete. Only the extension module links it; a build under
// the sanitizers uses the system allocator (QDL_SYSTEM_ALLOCATOR), where
// these calls do nothing.
#pragma once

namespace qdl {

// Gives back to the system what the calling thread's heap holds freed, and
// every page freed in memory no live thread holds, so that other allocators
// of the process (the interpreter's) can use it. Freed memory is otherwise
// kept for later allocations of the same thread, and counts in the process's
// resident size meanwhile. The thread's blocks stay valid, wherever they are
// freed; its next allocations take pages afresh (or the pages it gave up,
// where they are still free). Changes no setting of the allocator's. Takes a
// few milliseconds after a large call. Only for a thread of the module's own
// (py/bind/working_threads.hpp, which calls it once a thread has had no work
// for a while): a caller's thread may hold other code's blocks, and the main
// thread's heap cannot be left.
#if defined(QDL_SYSTEM_ALLOCATOR)
inline void give_back_thread_memory() noexcept {}
#else
void give_back_thread_memory() noexcept;
#endif

}  // namespace qdl
