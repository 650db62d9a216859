// Byte classes of 64-byte blocks as bit masks: the first stage of the record
// scanner and of the validator's record screen. The vector width is chosen
// once at run time (AVX-512BW, AVX2, else the SSE2 baseline of x86-64); other
// targets take the plain loop. Every variant gives the same masks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdl::text {

// Bit i: byte i of the block is '"' / ',' / CR or LF / 0x80 or above.
struct BlockMasks {
  std::uint64_t quote = 0, comma = 0, line_break = 0, high = 0;
};

// The instruction sets a block-mask routine can use.
enum class MaskIsa : std::uint8_t { Plain, Sse2, Avx2, Avx512 };

namespace detail {
using BlockMasksRun = void (*)(const char* p, std::size_t blocks, BlockMasks* out) noexcept;
// The routine for whole blocks, chosen for this CPU on first use.
extern BlockMasksRun block_masks_run_fn;
// The masks of fewer than 64 bytes (missing bytes count as none of the classes).
BlockMasks block_masks_partial(const char* p, std::size_t count) noexcept;
}  // namespace detail

// The masks of `blocks` whole 64-byte blocks at `p`, into out[0 .. blocks).
inline void block_masks_run(const char* p, std::size_t blocks, BlockMasks* out) noexcept {
  __atomic_load_n(&detail::block_masks_run_fn, __ATOMIC_RELAXED)(p, blocks, out);
}

// The masks of `count` bytes at `p` (64 for a whole block; fewer at the end of
// the input, whose missing bytes count as none of the classes).
inline BlockMasks block_masks(const char* p, std::size_t count = 64) noexcept {
  if (count < 64) return detail::block_masks_partial(p, count);
  BlockMasks m;
  block_masks_run(p, 1, &m);
  return m;
}

// The best variant this CPU runs (what block_masks_run uses).
[[nodiscard]] MaskIsa block_masks_isa() noexcept;

// block_masks_run with one given variant; false (nothing written) when the
// CPU or the build lacks it. For tests and benchmarks.
bool block_masks_run_with(MaskIsa isa, const char* p, std::size_t blocks, BlockMasks* out) noexcept;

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
