// Transparent huge pages for large blocks about to be written.
#pragma once

#include <cstddef>

namespace qdl {

inline constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// Advises the whole 2 MiB pages inside [data, data + bytes) for transparent
// huge pages, where the kernel has them: each 2 MiB written is then one fault
// and one clear instead of 512. Advice only; failure changes nothing.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

}  // namespace qdl
