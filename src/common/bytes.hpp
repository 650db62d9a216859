// Byte copies and comparisons for the short texts of cells, without a library call.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qdl {

// Whether the first and the last sizeof(Word) bytes of two texts of `n`
// bytes agree (sizeof(Word) <= n <= 2 * sizeof(Word): all their bytes).
template <class Word>
inline bool same_ends(const char* p, const char* q, std::size_t n) noexcept {
  Word x0, x1, y0, y1;
  std::memcpy(&x0, p, sizeof(Word));
  std::memcpy(&x1, p + n - sizeof(Word), sizeof(Word));
  std::memcpy(&y0, q, sizeof(Word));
  std::memcpy(&y1, q + n - sizeof(Word), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Whether two texts hold the same bytes. Up to 16 bytes are compared in two
// overlapping loads from each; longer texts by memcmp.
inline bool same_bytes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  const char *p = a.data(), *q = b.data();
  if (n >= 8) return same_ends<std::uint64_t>(p, q, n);
  if (n >= 4) return same_ends<std::uint32_t>(p, q, n);
  // Up to three bytes: the first, middle and last are all of them.
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

// Copies n bytes. Most cell texts are short: they are copied inline with two
// overlapping moves that stay within both ranges, the rest by memcpy.
inline void copy_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    __builtin_memcpy(&head, src, 8);
    __builtin_memcpy(&tail, src + n - 8, 8);
    __builtin_memcpy(dst, &head, 8);
    __builtin_memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    __builtin_memcpy(&head, src, 4);
    __builtin_memcpy(&tail, src + n - 4, 4);
    __builtin_memcpy(dst, &head, 4);
    __builtin_memcpy(dst + n - 4, &tail, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    __builtin_memcpy(dst, src, n);
  }
}

}  // namespace qdl
