// Every block-mask variant this CPU runs gives the masks of the plain byte
// loop, on random blocks and on blocks made of the classified bytes and their
// neighbours (0x7F/0x80, 0xFF, NUL, '!' and '#' beside '"', '+' and '-'
// beside ',', 0x0B/0x0C/0x0E beside CR and LF).
#include "text/block_masks.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace t = qdl::text;

namespace {

t::BlockMasks reference(const unsigned char* p) {
  t::BlockMasks m;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (p[i] == '"') m.quote |= bit;
    if (p[i] == ',') m.comma |= bit;
    if (p[i] == '\r' || p[i] == '\n') m.line_break |= bit;
    if (p[i] >= 0x80) m.high |= bit;
  }
  return m;
}

bool same(const t::BlockMasks& a, const t::BlockMasks& b) {
  return a.quote == b.quote && a.comma == b.comma && a.line_break == b.line_break && a.high == b.high;
}

}  // namespace

TEST(BlockMasks, EveryVariantAgreesWithTheByteLoop) {
  std::mt19937 rng(5);
  const unsigned char edge[] = {'"', ',', '\r', '\n', 0x7F, 0x80, 0xFF, 0x00, '!', '#', '+',
                                '-', 0x0B, 0x0C, 0x0E, 0xC3, 0xA9, 'a'};
  constexpr std::size_t kBlocks = 37;  // runs longer than one vector loop step, odd count
  std::vector<unsigned char> bytes(kBlocks * 64 + 1);
  int variants_run = 0;
  for (int round = 0; round < 300; ++round) {
    // One byte of offset: the routines must not assume aligned blocks.
    unsigned char* p = bytes.data() + 1;
    for (std::size_t i = 0; i < kBlocks * 64; ++i)
      p[i] = round % 2 ? edge[rng() % std::size(edge)] : static_cast<unsigned char>(rng());
    if (round == 0) std::fill(p, p + kBlocks * 64, '"');     // every bit set
    if (round == 2) std::fill(p, p + kBlocks * 64, 0x80);
    std::vector<t::BlockMasks> want(kBlocks);
    for (std::size_t b = 0; b < kBlocks; ++b) want[b] = reference(p + 64 * b);
    for (t::MaskIsa isa : {t::MaskIsa::Plain, t::MaskIsa::Sse2, t::MaskIsa::Avx2, t::MaskIsa::Avx512}) {
      std::vector<t::BlockMasks> got(kBlocks);
      if (!t::block_masks_run_with(isa, reinterpret_cast<const char*>(p), kBlocks, got.data())) continue;
      if (round == 0) ++variants_run;
      for (std::size_t b = 0; b < kBlocks; ++b)
        ASSERT_TRUE(same(got[b], want[b])) << "variant " << int(isa) << " round " << round << " block " << b;
    }
    // The dispatched entry points, whole and partial blocks.
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const char* block = reinterpret_cast<const char*>(p + 64 * b);
      ASSERT_TRUE(same(t::block_masks(block), want[b]));
      const std::size_t count = rng() % 64;
      t::BlockMasks part = t::block_masks(block, count);
      const std::uint64_t keep = (std::uint64_t{1} << count) - 1;
      t::BlockMasks cut{want[b].quote & keep, want[b].comma & keep, want[b].line_break & keep, want[b].high & keep};
      ASSERT_TRUE(same(part, cut)) << count;
    }
  }
  EXPECT_GE(variants_run, 1);  // at least the plain loop
  std::printf("block masks: variant %d chosen, %d variants checked\n", int(t::block_masks_isa()), variants_run);
}
