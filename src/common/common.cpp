/*
 * Advises the kernel about memory ranges, words system errors and size-limit messages, throws
 * faults and grows string buffers. Huge-page advice and page release share one helper that trims a
 * range to whole pages. OsError::text() falls back on os_error_text() when it holds no message,
 * and grow_within() takes its new size from grown_capacity().
 */
#include "common/fault.hpp"
#include "common/huge_pages.hpp"
#include "common/os_error.hpp"
#include "common/read_limit.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>

namespace qdl {

namespace {

// Gives `advice` for the whole pages of `page` bytes (a power of two) inside
// [data, data + bytes). Advice only; failure changes nothing.
[[maybe_unused]] void advise_whole_pages(void* data, std::size_t bytes, std::uintptr_t page, int advice) noexcept {
  const auto p = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end down, so bytes sharing an edge page are untouched: 10000 bytes
  // at 5000 with 4096-byte pages give 8192 to 12288.
  const std::uintptr_t begin = (p + page - 1) & ~(page - 1);
  const std::uintptr_t end = (p + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  advise_whole_pages(data, bytes, kHugePageBytes, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void advise_huge_pages_if_large(void* data, std::size_t bytes) noexcept {
  if (bytes >= 4 * kHugePageBytes) advise_huge_pages(data, bytes);
}

// The contents of the released pages are lost, so nothing in the range may still be needed.
void release_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_DONTNEED)
  static const long size = ::sysconf(_SC_PAGESIZE);
  advise_whole_pages(data, bytes, size > 0 ? std::uintptr_t(size) : 4096, MADV_DONTNEED);
#else
  (void)data;
  (void)bytes;
#endif
}

void fault(std::string message) { throw Fault(std::move(message)); }

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string OsError::text() const { return message.empty() ? os_error_text(code) : message; }

bool OsError::is_not_found() const { return code == ENOENT || code == ENOTDIR; }

std::string too_large_text(std::uint64_t limit) {
  return "file too large: more than " + std::to_string(limit) + " bytes";
}

std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t needed, std::uint64_t ceiling) {
  const std::uint64_t doubled = capacity > UINT64_MAX / 2 ? UINT64_MAX : 2 * capacity;
  // Never below `needed`, even past the ceiling: capacity 100 and ceiling 150 give 150 for 120
  // needed, but 180 for 180.
  return std::min(std::max(doubled, needed), std::max(ceiling, needed));
}

void grow_within(std::string& buffer, std::size_t needed, std::uint64_t ceiling) {
  if (needed <= buffer.capacity()) return;
  const std::uint64_t capacity = grown_capacity(buffer.capacity(), needed, ceiling);
  // A fresh string reserves exactly what it is asked for.
  std::string bigger;
  bigger.reserve(std::size_t(capacity));
  bigger.append(buffer);
  // Both buffers exist until here, and pointers into the old one dangle once `bigger` is
  // destroyed.
  buffer.swap(bigger);
}

}  // namespace qdl
