// Transparent huge pages for large blocks about to be written, and pages given
// back early.
#pragma once

#include <cstddef>

namespace qdl {

inline constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// Advises the whole 2 MiB pages inside [data, data + bytes) for transparent
// huge pages, where the kernel has them: each 2 MiB written is then one fault
// and one clear instead of 512. Advice only; failure changes nothing.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// advise_huge_pages for a buffer of four huge pages (8 MiB) or more; nothing
// for a smaller one.
void advise_huge_pages_if_large(void* data, std::size_t bytes) noexcept;

// Gives the whole pages inside [data, data + bytes) back to the system, where
// it can, for a block whose contents are no longer needed but which is not
// freed yet: they read as zeros if touched again. The block's allocator keeps
// nothing there (its records lie outside the block).
void release_pages(void* data, std::size_t bytes) noexcept;

}  // namespace qdl
