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

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  const auto p = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (p + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t end = (p + bytes) & ~(kHugePageBytes - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void release_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_DONTNEED)
  static const long size = ::sysconf(_SC_PAGESIZE);
  static const std::uintptr_t page = size > 0 ? std::uintptr_t(size) : 4096;
  const auto p = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (p + page - 1) & ~(page - 1);
  const std::uintptr_t end = (p + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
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
  return std::min(std::max(doubled, needed), std::max(ceiling, needed));
}

void grow_within(std::string& buffer, std::size_t needed, std::uint64_t ceiling) {
  if (needed <= buffer.capacity()) return;
  const std::uint64_t capacity = grown_capacity(buffer.capacity(), needed, ceiling);
  // A fresh string reserves exactly what it is asked for.
  std::string bigger;
  bigger.reserve(std::size_t(capacity));
  bigger.append(buffer);
  buffer.swap(bigger);
}

}  // namespace qdl
