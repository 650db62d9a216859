// Byte classes of one 64-byte block as bit masks: the first stage of the
// record scanner and of the validator's record screen. SSE2 is the x86-64
// baseline; other targets take the plain loop.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qdl::text {

// Bit i: byte i of the block is '"' / ',' / CR or LF / 0x80 or above.
struct BlockMasks {
  std::uint64_t quote = 0, comma = 0, line_break = 0, high = 0;
};

// The masks of `count` bytes at `p` (64 for a whole block; fewer at the end of
// the input, whose missing bytes count as none of the classes).
inline BlockMasks block_masks(const char* p, std::size_t count = 64) noexcept {
  BlockMasks m;
#if defined(__SSE2__)
  if (count >= 64) {
    const __m128i quote = _mm_set1_epi8('"'), comma = _mm_set1_epi8(','), cr = _mm_set1_epi8('\r'),
                  lf = _mm_set1_epi8('\n');
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const int shift = 16 * k;
      m.quote |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << shift;
      m.comma |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)))) << shift;
      m.line_break |= std::uint64_t(std::uint32_t(
                          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)))))
                      << shift;
      m.high |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(v))) << shift;
    }
    return m;
  }
#endif
  const std::size_t n = count < 64 ? count : 64;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '"') m.quote |= bit;
    if (c == ',') m.comma |= bit;
    if (c == '\r' || c == '\n') m.line_break |= bit;
    if (c >= 0x80) m.high |= bit;
  }
  return m;
}

// Bit i of the result is the parity of the set bits 0..i of x: applied to the
// quote mask, the bytes inside quotes after each quote.
inline std::uint64_t prefix_parity(std::uint64_t x) noexcept {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace qdl::text
