// The block-mask routines, one per instruction set, and the choice among
// them. Only the x86-64 baseline (SSE2) is assumed at build time; the wider
// routines are compiled for their own target and called only when the CPU
// reports it (the CI machines need not have them).
#include "text/block_masks.hpp"

#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The vector routines need both this macro and __SSE2__. A 32-bit x86 build without SSE2 therefore
// keeps only run_plain, and supported() turns down every other variant.
#define QDL_X86 1
#endif

namespace qdl::text {
namespace {

void run_plain(const char* p, std::size_t blocks, BlockMasks* out) noexcept {
  for (std::size_t b = 0; b < blocks; ++b) {
    BlockMasks m;
    for (std::size_t i = 0; i < 64; ++i) {
      // Where char is signed, a byte such as 0xE9 would be negative and never pass the c >= 0x80
      // test below.
      const auto c = static_cast<unsigned char>(p[64 * b + i]);
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (c == '"') m.quote |= bit;
      if (c == ',') m.comma |= bit;
      if (c == '\r' || c == '\n') m.line_break |= bit;
      if (c >= 0x80) m.high |= bit;
    }
    out[b] = m;
  }
}

#if defined(QDL_X86) && defined(__SSE2__)
// Each block is read as four 16-byte parts, and each part's 16 result bits are shifted to their
// place. A comma at byte 37 is bit 5 of part k = 2, so it lands on bit 5 + 32 = 37.
void run_sse2(const char* p, std::size_t blocks, BlockMasks* out) noexcept {
  const __m128i quote = _mm_set1_epi8('"'), comma = _mm_set1_epi8(','), cr = _mm_set1_epi8('\r'),
                lf = _mm_set1_epi8('\n');
  for (std::size_t b = 0; b < blocks; ++b, p += 64) {
    BlockMasks m;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const int shift = 16 * k;
      m.quote |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << shift;
      m.comma |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)))) << shift;
      m.line_break |= std::uint64_t(std::uint32_t(
                          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)))))
                      << shift;
      // movemask collects the top bit of each byte, which is set exactly for 0x80 and above, so no
      // comparison is needed.
      m.high |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(v))) << shift;
    }
    out[b] = m;
  }
}

// The step through uint32_t matters: a match at byte 31 makes the int result negative, and
// widening it directly would set bits 32 to 63 as well.
[[gnu::target("avx2")]] inline std::uint64_t mask32(__m256i lo, __m256i hi) {
  return std::uint64_t(std::uint32_t(_mm256_movemask_epi8(lo))) |
         (std::uint64_t(std::uint32_t(_mm256_movemask_epi8(hi))) << 32);
}

[[gnu::target("avx2")]] void run_avx2(const char* p, std::size_t blocks, BlockMasks* out) noexcept {
  const __m256i quote = _mm256_set1_epi8('"'), comma = _mm256_set1_epi8(','), cr = _mm256_set1_epi8('\r'),
                lf = _mm256_set1_epi8('\n');
  for (std::size_t b = 0; b < blocks; ++b, p += 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    // Each field is assigned whole below, so whatever out[b] held before does not matter.
    BlockMasks& m = out[b];
    m.quote = mask32(_mm256_cmpeq_epi8(lo, quote), _mm256_cmpeq_epi8(hi, quote));
    m.comma = mask32(_mm256_cmpeq_epi8(lo, comma), _mm256_cmpeq_epi8(hi, comma));
    m.line_break = mask32(_mm256_or_si256(_mm256_cmpeq_epi8(lo, cr), _mm256_cmpeq_epi8(lo, lf)),
                          _mm256_or_si256(_mm256_cmpeq_epi8(hi, cr), _mm256_cmpeq_epi8(hi, lf)));
    m.high = mask32(lo, hi);
  }
}

// The byte comparisons yield a 64-bit mask directly, one bit per byte, so nothing has to be
// joined.
[[gnu::target("avx512bw")]] void run_avx512(const char* p, std::size_t blocks, BlockMasks* out) noexcept {
  const __m512i quote = _mm512_set1_epi8('"'), comma = _mm512_set1_epi8(','), cr = _mm512_set1_epi8('\r'),
                lf = _mm512_set1_epi8('\n');
  for (std::size_t b = 0; b < blocks; ++b, p += 64) {
    const __m512i v = _mm512_loadu_si512(p);
    BlockMasks& m = out[b];
    m.quote = _mm512_cmpeq_epi8_mask(v, quote);
    m.comma = _mm512_cmpeq_epi8_mask(v, comma);
    m.line_break = _mm512_cmpeq_epi8_mask(v, cr) | _mm512_cmpeq_epi8_mask(v, lf);
    m.high = _mm512_movepi8_mask(v);
  }
}
#endif

bool supported(MaskIsa isa) noexcept {
  switch (isa) {
    case MaskIsa::Plain: return true;
#if defined(QDL_X86) && defined(__SSE2__)
    case MaskIsa::Sse2: return true;
    case MaskIsa::Avx2: return __builtin_cpu_supports("avx2");
    case MaskIsa::Avx512: return __builtin_cpu_supports("avx512bw");
#endif
    default: return false;
  }
}

// Does not check the CPU: callers must have had a yes from supported(), or the routine may hit
// instructions the CPU lacks.
detail::BlockMasksRun routine(MaskIsa isa) noexcept {
  switch (isa) {
#if defined(QDL_X86) && defined(__SSE2__)
    case MaskIsa::Sse2: return run_sse2;
    case MaskIsa::Avx2: return run_avx2;
    case MaskIsa::Avx512: return run_avx512;
#endif
    default: return run_plain;
  }
}

MaskIsa best_isa() noexcept {
  // Widest first, since the first supported entry wins.
  for (MaskIsa isa : {MaskIsa::Avx512, MaskIsa::Avx2, MaskIsa::Sse2})
    if (supported(isa)) return isa;
  return MaskIsa::Plain;
}

// The first call picks the routine for this CPU and puts it in place of itself.
void run_first(const char* p, std::size_t blocks, BlockMasks* out) noexcept {
  const detail::BlockMasksRun fn = routine(best_isa());
  // Relaxed order is enough: threads racing here all store the same pointer, and no other data is
  // published through it.
  __atomic_store_n(&detail::block_masks_run_fn, fn, __ATOMIC_RELAXED);
  fn(p, blocks, out);
}

}  // namespace

detail::BlockMasksRun detail::block_masks_run_fn = run_first;

BlockMasks detail::block_masks_partial(const char* p, std::size_t count) noexcept {
  BlockMasks m;
  // Bytes past count are never read, and the cap keeps the shift below 64. For the three bytes a,"
  // the comma mask is 2 and the quote mask is 4; a count of 0 leaves all masks zero.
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

// Asks the CPU again instead of reading block_masks_run_fn, so the answer holds even before the
// first run.
MaskIsa block_masks_isa() noexcept { return best_isa(); }

bool block_masks_run_with(MaskIsa isa, const char* p, std::size_t blocks, BlockMasks* out) noexcept {
  // Must come before routine(), which hands back run_plain for a variant the build lacks and would
  // make the call look successful.
  if (!supported(isa)) return false;
  routine(isa)(p, blocks, out);
  return true;
}

}  // namespace qdl::text
