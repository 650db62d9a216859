// The decimal-places form of rule 8 ("2DP": an optional '-', digits, a point
// and exactly two digits), the TYPE of most cells of a real file: a plain
// reading, and a reading of short values by their digit and point positions.
// The two agree on every value.
#pragma once

#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qdl::validate::detail {

// One pass: an optional '-', digits, then for n > 0 a point and exactly n
// digits; for n = 0 an optional final point.
[[gnu::always_inline]] inline bool decimal_places_ok(std::string_view v, std::uint64_t n) {
  const std::size_t size = v.size();
  std::size_t i = !v.empty() && v[0] == '-' ? 1 : 0;
  const std::size_t start = i;
  while (i < size && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == start) return false;
  if (n == 0) return i == size || (i + 1 == size && v[i] == '.');
  if (i == size || v[i] != '.' || size - i - 1 != n) return false;
  for (++i; i < size; ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

// decimal_places_ok for a value from whose first byte on 16 bytes may be
// read, whatever its size. A value of at most 16 bytes is settled at once:
// its size and `n` say where the point and each digit must be, and that is
// compared with where they are.
[[gnu::always_inline]] inline bool decimal_places_ok_16(std::string_view v, std::uint64_t n) {
#if defined(__SSE2__)
  const std::size_t size = v.size();
  if (size > 16) return decimal_places_ok(v, n);
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data()));
  const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  // A digit exactly when x - '0' is at most 9, unsigned.
  const auto digits = std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
  const auto points = std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('.'))));
  auto bits = [](std::uint32_t from, std::uint32_t to) {  // bits [from, to)
    return ((std::uint32_t{1} << to) - 1) & ~((std::uint32_t{1} << from) - 1);
  };
  const auto length = std::uint32_t(size);
  const std::uint32_t start = length > 0 && v[0] == '-' ? 1 : 0;
  const std::uint32_t mine = digits & bits(0, length);
  if (n == 0) {
    std::uint32_t end = length;
    if (end > start && ((points >> (end - 1)) & 1)) --end;  // the optional final point
    return end > start && mine == bits(start, end);
  }
  if (n >= length) return false;
  const auto point = std::uint32_t(length - n - 1);
  if (point <= start || !((points >> point) & 1)) return false;
  return mine == (bits(start, length) & ~(std::uint32_t{1} << point));
#else
  return decimal_places_ok(v, n);
#endif
}

}  // namespace qdl::validate::detail
