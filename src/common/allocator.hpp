// The module's allocator (allocator.cpp): what a caller may ask of it beyond
// operator new and delete. Only the extension module links it; a build under
// the sanitizers uses the system allocator (QDL_SYSTEM_ALLOCATOR), where
// these calls do nothing.
#pragma once

#include <cstddef>

namespace qdl {

// Gives the memory that the allocator keeps free back to the system, so that
// other allocators of the process (the interpreter's) can use it: call it
// once a large working set (a parse, a long text) has been freed. Freed
// memory is otherwise kept for later allocations of ours, and counts in the
// process's resident size meanwhile. Cheap when little is free.
#if defined(QDL_SYSTEM_ALLOCATOR)
inline void release_free_memory() noexcept {}
#else
void release_free_memory() noexcept;
#endif

// Advises the whole 2 MiB pages of [begin, begin + size), memory about to be
// written, for transparent huge pages: the kernel then backs them with one
// fault and one clear per 2 MiB instead of per 4 KiB. The allocator does it
// for its own large blocks; a caller does it for a large block another
// allocator gave (a result in the interpreter's memory). Advice only, and
// nothing below 4 MiB; part of the common library (common.cpp), so it works
// with any allocator.
void advise_huge_pages(void* begin, std::size_t size) noexcept;

}  // namespace qdl
