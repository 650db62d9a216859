// The module's allocator (allocator.cpp): what a caller may ask of it beyond
// operator new and delete. Only the extension module links it; a build under
// the sanitizers uses the system allocator (QDL_SYSTEM_ALLOCATOR), where
// these calls do nothing.
#pragma once

namespace qdl {

// Gives the memory that the allocator keeps free back to the system, so that
// other allocators of the process (the interpreter's) can use it: call it
// once a large working set (a parse, a long text) has been freed. Freed
// memory is otherwise kept for later allocations of ours, and counts in the
// process's resident size meanwhile. Cheap when little is free. Calls on
// several threads at once leave the allocator's settings as they found them.
#if defined(QDL_SYSTEM_ALLOCATOR)
inline void release_free_memory() noexcept {}
#else
void release_free_memory() noexcept;
#endif

}  // namespace qdl
