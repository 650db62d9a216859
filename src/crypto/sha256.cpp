// SHA-256 of short messages, one at a time (sha256) or many at once
// (MessageBatch). One at a time: with the processor's SHA instructions where
// it has them, else OpenSSL. Many at once: sixteen messages in the lanes of
// AVX-512 registers where the processor has them, else one at a time; the
// leading blocks that messages of a batch share are hashed once. The
// processor is asked once, at load; everything runs on the calling thread.
// Row identifiers hash one or two 64-byte blocks per message, where a library
// call's set-up and clean-up cost as much as the compression itself.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

// SHA256_Init/Update/Final are deprecated in OpenSSL 3 in favour of EVP, but
// they reach the same block function without EVP's provider dispatch.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "common/fault.hpp"
#include "crypto/crypto.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QDL_X86 1
#endif

namespace qdl::crypto {
namespace {

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void store_big_endian(const std::uint32_t state[8], std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t be = __builtin_bswap32(state[i]);
    std::memcpy(out + 4 * i, &be, 4);
  }
}

// What one hashing of a batch's message, or of a prefix its messages share,
// works on: whole 64-byte blocks (the padding included where the message
// ends) and the state they start from (nullptr: SHA-256's initial state).
struct BlockRun {
  const std::uint8_t* data;
  std::uint32_t blocks;
  const std::uint32_t* from;
};

// Runs hashed at once in the vector lanes, one a lane.
constexpr std::size_t kLanes = 16;

#ifdef QDL_X86

// The last block or two of a message: the tail of its bytes, the 0x80 marker,
// zeros, and the message length in bits (big-endian) in the last 8 bytes.
// Returns the number of blocks written to `pad` (1 or 2).
std::size_t pad_tail(const std::uint8_t* tail, std::size_t tail_size, std::uint64_t total, std::uint8_t* pad) {
  const std::size_t blocks = tail_size + 9 <= 64 ? 1 : 2;
  std::memset(pad, 0, 128);  // a fixed size: a few vector stores, no call
  if (tail_size != 0) std::memcpy(pad, tail, tail_size);
  pad[tail_size] = 0x80;
  const std::uint64_t bits = __builtin_bswap64(total * 8);
  std::memcpy(pad + blocks * 64 - 8, &bits, 8);
  return blocks;
}

alignas(64) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The state in the register layout of the SHA instructions: words A B E F in
// one register and C D G H in the other.
struct LaneState {
  __m128i abef;
  __m128i cdgh;
};

[[gnu::target("sha,sse4.1")]] inline LaneState lanes_from_words(const std::uint32_t s[8]) {
  // Lanes named from the highest to the lowest.
  const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), 0x1B);
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

[[gnu::target("sha,sse4.1")]] inline void words_from_lanes(const LaneState& st, std::uint32_t s[8]) {
  const __m128i feba = _mm_shuffle_epi32(st.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(st.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Compresses `blocks` consecutive 64-byte blocks into the state.
[[gnu::target("sha,sse4.1")]] void compress_sha_ni(LaneState& st, const std::uint8_t* data, std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef = st.abef, cdgh = st.cdgh;
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    // Sixteen steps of four rounds; the schedule computes the words of step
    // i + 4 from those of steps i to i + 3, in the slot of step i.
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      const __m128i msg = _mm_add_epi32(w[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));
      if (i < 12) {
        const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]),
                                              _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        w[i & 3] = _mm_sha256msg2_epu32(partial, w[(i + 3) & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  st.abef = abef;
  st.cdgh = cdgh;
}

[[gnu::target("sha,sse4.1")]] void run_sha_ni(const BlockRun& run, std::uint32_t words[8]) {
  LaneState st = lanes_from_words(run.from ? run.from : kInitial);
  compress_sha_ni(st, run.data, run.blocks);
  words_from_lanes(st, words);
}

// Three runs at once: each round of the SHA instructions waits on the one
// before, so three independent runs fill each other's gaps (15% less time a
// block than one at a time, where the vector lanes are missing). A run that
// ends before the others keeps its state through their last blocks.
constexpr std::size_t kShaNiRuns = 3;
[[gnu::target("sha,sse4.1")]] void run_sha_ni_three(const BlockRun* runs, std::uint32_t* const* words) {
  constexpr std::size_t N = kShaNiRuns;
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[N], cdgh[N];
  std::uint32_t most = 0;
  for (std::size_t r = 0; r < N; ++r) {
    const LaneState st = lanes_from_words(runs[r].from ? runs[r].from : kInitial);
    abef[r] = st.abef;
    cdgh[r] = st.cdgh;
    most = std::max(most, runs[r].blocks);
  }
  for (std::uint32_t b = 0; b < most; ++b) {
    __m128i w[N][4], abef_in[N], cdgh_in[N];
    for (std::size_t r = 0; r < N; ++r) {
      const std::uint8_t* data = runs[r].data + 64 * std::size_t(std::min(b, runs[r].blocks - 1));
      for (int i = 0; i < 4; ++i)
        w[r][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
      abef_in[r] = abef[r];
      cdgh_in[r] = cdgh[r];
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i));
      for (std::size_t r = 0; r < N; ++r) {
        const __m128i msg = _mm_add_epi32(w[r][i & 3], k);
        cdgh[r] = _mm_sha256rnds2_epu32(cdgh[r], abef[r], msg);
        abef[r] = _mm_sha256rnds2_epu32(abef[r], cdgh[r], _mm_shuffle_epi32(msg, 0x0E));
        if (i < 12) {
          const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w[r][i & 3], w[r][(i + 1) & 3]),
                                                _mm_alignr_epi8(w[r][(i + 3) & 3], w[r][(i + 2) & 3], 4));
          w[r][i & 3] = _mm_sha256msg2_epu32(partial, w[r][(i + 3) & 3]);
        }
      }
    }
    for (std::size_t r = 0; r < N; ++r) {
      if (b < runs[r].blocks) {
        abef[r] = _mm_add_epi32(abef[r], abef_in[r]);
        cdgh[r] = _mm_add_epi32(cdgh[r], cdgh_in[r]);
      } else {
        abef[r] = abef_in[r];
        cdgh[r] = cdgh_in[r];
      }
    }
  }
  for (std::size_t r = 0; r < N; ++r) words_from_lanes(LaneState{abef[r], cdgh[r]}, words[r]);
}

[[gnu::target("sha,sse4.1")]] void sha256_sha_ni(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
  LaneState st = lanes_from_words(kInitial);
  const std::size_t full = n / 64;
  if (full != 0) compress_sha_ni(st, p, full);
  alignas(16) std::uint8_t pad[128];
  const std::size_t tail = n - full * 64;
  compress_sha_ni(st, pad, pad_tail(p + full * 64, tail, n, pad));
  std::uint32_t words[8];
  words_from_lanes(st, words);
  store_big_endian(words, out);
}

// Read from CPUID (leaf 7 EBX bit 29): not every compiler's
// __builtin_cpu_supports knows the "sha" feature.
bool detect_sha_ni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || !(ebx & (1u << 29))) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

const bool kHaveShaNi = detect_sha_ni();

// ---------------------------------------------------------------------------
// Sixteen messages at a time in the 32-bit lanes of AVX-512 registers: the
// plain round function, one message per lane. A lane whose message has fewer
// blocks than the others computes on but keeps its state (masked).

// The round constants once per lane, read as memory operands of the adds:
// a constant made from a general register costs a shuffle-port operation
// every round.
struct RoundLanes {
  alignas(64) std::uint32_t k[64][kLanes];
  constexpr RoundLanes() : k() {
    for (int t = 0; t < 64; ++t)
      for (std::size_t l = 0; l < kLanes; ++l) k[t][l] = kRound[t];
  }
};
constexpr RoundLanes kRoundLanes;

#define QDL_AVX512 __attribute__((target("avx512f,avx512bw")))

QDL_AVX512 inline __m512i xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }

// The zero-masked forms with every lane selected: g++ 12 warns about the
// undefined source operand of the plain forms.
template <int N>
QDL_AVX512 inline __m512i ror(__m512i x) {
  return _mm512_maskz_ror_epi32(__mmask16(0xFFFF), x, N);
}
template <int N>
QDL_AVX512 inline __m512i shr(__m512i x) {
  return _mm512_maskz_srli_epi32(__mmask16(0xFFFF), x, N);
}

// A 16 x 16 matrix of 32-bit words, one row a register, transposed in place:
// pairs of words, then quadruples, interleaved within 128-bit parts, then the
// parts moved across registers.
QDL_AVX512 inline void transpose_sixteen(__m512i m[16]) {
  constexpr __mmask16 kAll16 = 0xFFFF;
  constexpr __mmask8 kAll8 = 0xFF;
  __m512i t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_maskz_unpacklo_epi32(kAll16, m[2 * i], m[2 * i + 1]);
    t[2 * i + 1] = _mm512_maskz_unpackhi_epi32(kAll16, m[2 * i], m[2 * i + 1]);
  }
  // u[4j + q], part k: word 4k + q of rows 4j to 4j + 3.
  for (int j = 0; j < 4; ++j) {
    u[4 * j] = _mm512_maskz_unpacklo_epi64(kAll8, t[4 * j], t[4 * j + 2]);
    u[4 * j + 1] = _mm512_maskz_unpackhi_epi64(kAll8, t[4 * j], t[4 * j + 2]);
    u[4 * j + 2] = _mm512_maskz_unpacklo_epi64(kAll8, t[4 * j + 1], t[4 * j + 3]);
    u[4 * j + 3] = _mm512_maskz_unpackhi_epi64(kAll8, t[4 * j + 1], t[4 * j + 3]);
  }
  for (int q = 0; q < 4; ++q) {
    const __m512i v0 = _mm512_maskz_shuffle_i32x4(kAll16, u[q], u[4 + q], 0x88);
    const __m512i v1 = _mm512_maskz_shuffle_i32x4(kAll16, u[q], u[4 + q], 0xDD);
    const __m512i v2 = _mm512_maskz_shuffle_i32x4(kAll16, u[8 + q], u[12 + q], 0x88);
    const __m512i v3 = _mm512_maskz_shuffle_i32x4(kAll16, u[8 + q], u[12 + q], 0xDD);
    m[q] = _mm512_maskz_shuffle_i32x4(kAll16, v0, v2, 0x88);
    m[8 + q] = _mm512_maskz_shuffle_i32x4(kAll16, v0, v2, 0xDD);
    m[4 + q] = _mm512_maskz_shuffle_i32x4(kAll16, v1, v3, 0x88);
    m[12 + q] = _mm512_maskz_shuffle_i32x4(kAll16, v1, v3, 0xDD);
  }
}

// Up to sixteen block runs, one per lane; `state` ends with word i of lane
// l's state in lane l of state[i]. Block b of every lane is loaded whole, its
// big-endian words made native by a byte shuffle, and the sixteen blocks
// transposed: one load a lane costs less than a gather of each word.
QDL_AVX512 inline void sha256_sixteen(const BlockRun* runs, std::size_t count, __m512i state[8]) {
  // The lanes past `count` have no blocks, so are never active.
  const auto lanes = static_cast<__mmask16>((1u << count) - 1);
  std::uint32_t blocks[kLanes] = {};
  std::uint32_t most = 0;
  bool resumed = false;
  for (std::size_t l = 0; l < count; ++l) {
    blocks[l] = runs[l].blocks;
    most = std::max(most, blocks[l]);
    resumed |= runs[l].from != nullptr;
  }
  const __m512i lane_blocks = _mm512_maskz_loadu_epi32(lanes, blocks);
  const __m512i byte_swap = _mm512_set_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203, 0x0c0d0e0f, 0x08090a0b,
                                             0x04050607, 0x00010203, 0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203,
                                             0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  if (!resumed) {
    for (int i = 0; i < 8; ++i) state[i] = _mm512_set1_epi32(static_cast<int>(kInitial[i]));
  } else {
    alignas(64) std::uint32_t words[8][kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::uint32_t* from = l < count && runs[l].from ? runs[l].from : kInitial;
      for (int i = 0; i < 8; ++i) words[i][l] = from[i];
    }
    for (int i = 0; i < 8; ++i) state[i] = _mm512_load_si512(words[i]);
  }
  for (std::uint32_t b = 0; b < most; ++b) {
    const __mmask16 active = _mm512_cmplt_epu32_mask(_mm512_set1_epi32(static_cast<int>(b)), lane_blocks);
    // Block b of every lane's run in a register of its own (a run that has
    // ended gives its last block again, an idle lane the first lane's: the
    // lane keeps its state), then transposed so that w[t] holds word t of
    // every lane.
    __m512i w[16];
    for (std::size_t l = 0; l < kLanes; ++l) {
      const BlockRun& run = runs[l < count ? l : 0];
      const std::uint8_t* row = run.data + 64 * std::size_t(std::min(b, run.blocks - 1));
      w[l] = _mm512_shuffle_epi8(_mm512_loadu_si512(row), byte_swap);
    }
    transpose_sixteen(w);
    // Hidden from the compiler, which would otherwise fold the table back
    // into constants made in general registers.
    const std::uint32_t* round_lanes = kRoundLanes.k[0];
    asm("" : "+r"(round_lanes));
    __m512i a = state[0], bb = state[1], c = state[2], d = state[3];
    __m512i e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
      if (t >= 16) {
        const __m512i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const __m512i s0 = xor3(ror<7>(w15), ror<18>(w15), shr<3>(w15));
        const __m512i s1 = xor3(ror<17>(w2), ror<19>(w2), shr<10>(w2));
        w[t & 15] = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0), _mm512_add_epi32(w[(t - 7) & 15], s1));
      }
      const __m512i big_s1 = xor3(ror<6>(e), ror<11>(e), ror<25>(e));
      const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xCA);
      const __m512i kw = _mm512_add_epi32(w[t & 15], _mm512_load_si512(round_lanes + kLanes * t));
      const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(h, big_s1), _mm512_add_epi32(ch, kw));
      const __m512i big_s0 = xor3(ror<2>(a), ror<13>(a), ror<22>(a));
      const __m512i maj = _mm512_ternarylogic_epi32(a, bb, c, 0xE8);
      h = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d, t1);
      d = c;
      c = bb;
      bb = a;
      a = _mm512_add_epi32(t1, _mm512_add_epi32(big_s0, maj));
    }
    const __m512i next[8] = {a, bb, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) state[i] = _mm512_mask_add_epi32(state[i], active, state[i], next[i]);
  }
}

// The states the runs leave, each lane's eight words at out[l].
QDL_AVX512 void states_of_sixteen(const BlockRun* runs, std::size_t count, std::uint32_t (*const* out)[8]) {
  __m512i state[8];
  sha256_sixteen(runs, count, state);
  alignas(64) std::uint32_t words[8][kLanes];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], state[i]);
  for (std::size_t l = 0; l < count; ++l)
    for (int i = 0; i < 8; ++i) (*out[l])[i] = words[i][l];
}

QDL_AVX512 void digests_of_sixteen(const BlockRun* runs, std::size_t count, Digest* out) {
  __m512i state[8];
  sha256_sixteen(runs, count, state);
  alignas(64) std::uint32_t digest_words[8][kLanes];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(digest_words[i], state[i]);
  for (std::size_t l = 0; l < count; ++l) {
    std::uint32_t lane[8];
    for (int i = 0; i < 8; ++i) lane[i] = digest_words[i][l];
    store_big_endian(lane, out[l].data());
  }
}

// Where character c (0 to 35) of the identifier text of the lane in 128-bit
// part `part` is found among two registers of digits: the first holds each
// part's digits 0-15, the second its digits 16-31. 0xFF marks a hyphen.
struct TextPicks {
  alignas(64) std::uint8_t at[4][64];
  constexpr TextPicks() : at() {
    for (int part = 0; part < 4; ++part) {
      int digit = 0;
      for (int c = 0; c < 64; ++c) {
        if (c >= 36) {
          at[part][c] = 0;
        } else if (c == 8 || c == 13 || c == 18 || c == 23) {
          at[part][c] = 0xFF;
        } else {
          at[part][c] = static_cast<std::uint8_t>(digit < 16 ? 16 * part + digit : 64 + 16 * part + digit - 16);
          ++digit;
        }
      }
    }
  }
};
constexpr TextPicks kTextPicks;

#define QDL_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// The UUID texts of sixteen lanes straight from the hashing registers:
// a transpose gives each lane's first 16 digest bytes a 128-bit part, the
// digits are made 64 at a time, and one byte permutation per lane places its
// 32 digits and leaves the hyphens' places to a blend.
QDL_AVX512_VBMI void texts_of_sixteen(const BlockRun* runs, std::size_t count, char* out) {
  // The zero-masked forms with every lane selected, as in ror and shr.
  constexpr __mmask16 kAll16 = 0xFFFF;
  constexpr __mmask8 kAll8 = 0xFF;
  __m512i state[8];
  sha256_sixteen(runs, count, state);
  const __m512i t0 = _mm512_maskz_unpacklo_epi32(kAll16, state[0], state[1]);
  const __m512i t1 = _mm512_maskz_unpackhi_epi32(kAll16, state[0], state[1]);
  const __m512i t2 = _mm512_maskz_unpacklo_epi32(kAll16, state[2], state[3]);
  const __m512i t3 = _mm512_maskz_unpackhi_epi32(kAll16, state[2], state[3]);
  // quarter[q] holds lanes q, q + 4, q + 8 and q + 12, one per 128-bit part.
  const __m512i quarter[4] = {_mm512_maskz_unpacklo_epi64(kAll8, t0, t2), _mm512_maskz_unpackhi_epi64(kAll8, t0, t2),
                              _mm512_maskz_unpacklo_epi64(kAll8, t1, t3), _mm512_maskz_unpackhi_epi64(kAll8, t1, t3)};
  const __m512i byte_swap = _mm512_maskz_broadcast_i32x4(kAll16, _mm_set_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203));
  // The version-8 and RFC-variant bits: bytes 6 and 8 of each part.
  const __m512i keep = _mm512_maskz_broadcast_i32x4(kAll16, _mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, 0x3F, -1, 0x0F, -1, -1, -1, -1, -1, -1));
  const __m512i set =
      _mm512_maskz_broadcast_i32x4(kAll16, _mm_set_epi8(0, 0, 0, 0, 0, 0, 0, char(0x80), 0, char(0x80), 0, 0, 0, 0, 0, 0));
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i hex = _mm512_maskz_broadcast_i32x4(kAll16, _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                                           'c', 'd', 'e', 'f'));
  const __m512i hyphens = _mm512_set1_epi8('-');
  constexpr __mmask64 kHyphens = (1ULL << 8) | (1ULL << 13) | (1ULL << 18) | (1ULL << 23);
  __m512i first[4], second[4];  // each lane's digits 0-15 and 16-31, by quarter
  for (int q = 0; q < 4; ++q) {
    // (x & keep) | set
    const __m512i bytes = _mm512_ternarylogic_epi32(_mm512_shuffle_epi8(quarter[q], byte_swap), keep, set, 0xEA);
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble);
    const __m512i low = _mm512_and_si512(bytes, nibble);
    first[q] = _mm512_shuffle_epi8(hex, _mm512_unpacklo_epi8(high, low));
    second[q] = _mm512_shuffle_epi8(hex, _mm512_unpackhi_epi8(high, low));
  }
  // In lane order, each text one whole 64-byte store: the next lane's text
  // overwrites the 28 bytes past its end, and a later read of a text is
  // served by a single store (a masked store would make it wait).
#pragma GCC unroll 16
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    if (lane >= count) break;
    const __m512i picks = _mm512_load_si512(kTextPicks.at[lane / 4]);
    const __m512i text =
        _mm512_mask_blend_epi8(kHyphens, _mm512_permutex2var_epi8(first[lane % 4], picks, second[lane % 4]), hyphens);
    _mm512_storeu_si512(out + 36 * lane, text);
  }
}

#undef QDL_AVX512_VBMI
#undef QDL_AVX512

bool detect_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

const bool kHaveLanes = detect_avx512();
const bool kHaveLaneTexts = kHaveLanes && __builtin_cpu_supports("avx512vbmi");

#else

constexpr bool kHaveShaNi = false;
constexpr bool kHaveLanes = false;
constexpr bool kHaveLaneTexts = false;

#endif

void sha256_openssl(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, p, n) != 1 || SHA256_Final(out, &ctx) != 1)
    fault("SHA-256 digest failed");
}

// A run of whole blocks through OpenSSL's block function, from any state.
void run_openssl(const BlockRun& run, std::uint32_t words[8]) {
  SHA256_CTX ctx;
  static_assert(sizeof ctx.h == 8 * sizeof(std::uint32_t));
  std::memcpy(ctx.h, run.from ? run.from : kInitial, sizeof ctx.h);
  for (std::uint32_t b = 0; b < run.blocks; ++b) SHA256_Transform(&ctx, run.data + 64 * std::size_t(b));
  std::memcpy(words, ctx.h, sizeof ctx.h);
}

using detail::BatchPath;

bool have(BatchPath path) noexcept {
  switch (path) {
    case BatchPath::Lanes: return kHaveLanes;
    case BatchPath::ShaInstructions: return kHaveShaNi;
    case BatchPath::OpenSsl: return true;
  }
  return false;
}

const BatchPath kBestPath = kHaveLanes ? BatchPath::Lanes : kHaveShaNi ? BatchPath::ShaInstructions : BatchPath::OpenSsl;

// Whether `n` runs go through the lanes sixteen at a time: a handful would
// leave most lanes idle. Otherwise one at a time, with the SHA instructions
// where the processor has them.
bool in_lanes(BatchPath path, std::size_t n) noexcept { return path == BatchPath::Lanes && n >= kLanes / 4; }

void run_one(BatchPath path, const BlockRun& run, std::uint32_t words[8]) {
#ifdef QDL_X86
  if (path != BatchPath::OpenSsl && kHaveShaNi) {
    run_sha_ni(run, words);
    return;
  }
#endif
  (void)path;
  run_openssl(run, words);
}

// The states that the `n` runs run(i) leave, into out(i), without the
// lanes: three at a time with the SHA instructions, else one by one.
template <class Run, class Out>
void states_without_lanes(BatchPath path, std::size_t n, Run&& run, Out&& out) {
  std::size_t i = 0;
#ifdef QDL_X86
  if (path != BatchPath::OpenSsl && kHaveShaNi) {
    for (; i + kShaNiRuns <= n; i += kShaNiRuns) {
      BlockRun runs[kShaNiRuns];
      std::uint32_t* words[kShaNiRuns];
      for (std::size_t r = 0; r < kShaNiRuns; ++r) {
        runs[r] = run(i + r);
        words[r] = out(i + r);
      }
      run_sha_ni_three(runs, words);
    }
  }
#endif
  for (; i < n; ++i) run_one(path, run(i), out(i));
}

#ifdef QDL_X86

// order[0, m): the indices of runs[0, m) by their blocks, from `least` to
// `most`, in their order where equal. Counted where the lengths are few.
void sort_by_blocks(const BlockRun* runs, std::size_t m, std::uint32_t least, std::uint32_t most,
                    std::uint32_t* order) {
  constexpr std::uint32_t kCounted = 16;
  if (most - least < kCounted) {
    std::uint32_t at[kCounted + 1] = {};
    for (std::size_t i = 0; i < m; ++i) ++at[runs[i].blocks - least + 1];
    for (std::uint32_t k = 1; k <= kCounted; ++k) at[k] += at[k - 1];
    for (std::size_t i = 0; i < m; ++i) order[at[runs[i].blocks - least]++] = static_cast<std::uint32_t>(i);
    return;
  }
  std::uint64_t keyed[kLanes * 8];
  for (std::size_t i = 0; i < m; ++i) keyed[i] = std::uint64_t(runs[i].blocks) << 32 | i;
  std::sort(keyed, keyed + m);
  for (std::size_t i = 0; i < m; ++i) order[i] = static_cast<std::uint32_t>(keyed[i]);
}

// Calls each(runs, count, index) for parts of up to sixteen of the `n` runs
// that run(i) gives, index[l] the i of runs[l], in their order. A part's
// lanes work until its longest run ends: `by_length` (messages that go on
// from a shared prefix beside their heads) takes runs that differ in length
// in order of length instead, a window at a time, so that the runs of a
// part have equal work, and those of equal length in their order.
template <class Run, class Each>
void each_sixteen(std::size_t n, bool by_length, Run&& run, Each&& each) {
  if (!by_length) {
    BlockRun part[kLanes];
    std::size_t index[kLanes] = {};
    for (std::size_t i = 0; i < n; i += kLanes) {
      const std::size_t count = std::min(kLanes, n - i);
      for (std::size_t l = 0; l < count; ++l) {
        part[l] = run(i + l);
        index[l] = i + l;
      }
      each(part, count, index);
    }
    return;
  }
  constexpr std::size_t kWindow = kLanes * 8;
  BlockRun runs[kWindow];
  std::uint32_t order[kWindow];
  for (std::size_t w = 0; w < n; w += kWindow) {
    const std::size_t m = std::min(kWindow, n - w);
    std::uint32_t least = UINT32_MAX, most = 0;
    for (std::size_t i = 0; i < m; ++i) {
      runs[i] = run(w + i);
      least = std::min(least, runs[i].blocks);
      most = std::max(most, runs[i].blocks);
      order[i] = static_cast<std::uint32_t>(i);
    }
    if (least != most) sort_by_blocks(runs, m, least, most, order);
    for (std::size_t p = 0; p < m; p += kLanes) {
      const std::size_t count = std::min(kLanes, m - p);
      BlockRun part[kLanes];
      std::size_t index[kLanes] = {};
      for (std::size_t l = 0; l < count; ++l) {
        part[l] = runs[order[p + l]];
        index[l] = w + order[p + l];
      }
      each(part, count, index);
    }
  }
}

#endif

// The states that the `n` runs run(i) leave, into *out(i).
template <class Run, class Out>
void states_of(BatchPath path, std::size_t n, Run&& run, Out&& out) {
#ifdef QDL_X86
  if (in_lanes(path, n)) {
    each_sixteen(n, false, run, [&](const BlockRun* runs, std::size_t count, const std::size_t* index) {
      std::uint32_t(*targets[kLanes])[8];
      for (std::size_t l = 0; l < count; ++l) targets[l] = out(index[l]);
      states_of_sixteen(runs, count, targets);
    });
    return;
  }
#endif
  states_without_lanes(path, n, run, [&](std::size_t i) { return *out(i); });
}

// The digests of the `n` runs run(i), each ending a message, into out[i];
// `by_length` as each_sixteen takes it.
template <class Run>
void digests_of(BatchPath path, std::size_t n, bool by_length, Run&& run, Digest* out) {
#ifdef QDL_X86
  if (in_lanes(path, n)) {
    each_sixteen(n, by_length, run, [&](const BlockRun* runs, std::size_t count, const std::size_t* index) {
      Digest part[kLanes];
      digests_of_sixteen(runs, count, part);
      for (std::size_t l = 0; l < count; ++l) out[index[l]] = part[l];
    });
    return;
  }
#endif
  constexpr std::size_t kStep = 16;
  std::uint32_t words[kStep][8];
  for (std::size_t i = 0; i < n; i += kStep) {
    const std::size_t count = std::min(kStep, n - i);
    states_without_lanes(path, count, [&](std::size_t k) { return run(i + k); }, [&](std::size_t k) { return words[k]; });
    for (std::size_t k = 0; k < count; ++k) store_big_endian(words[k], out[i + k].data());
  }
}

// Their UUID texts, 36 characters each from out (kTextSlack bytes past the
// last may be written).
template <class Run>
void texts_of(BatchPath path, std::size_t n, bool by_length, Run&& run, char* out) {
#ifdef QDL_X86
  if (kHaveLaneTexts && in_lanes(path, n)) {
    each_sixteen(n, by_length, run, [&](const BlockRun* runs, std::size_t count, const std::size_t* index) {
      if (!by_length) {
        texts_of_sixteen(runs, count, out + 36 * index[0]);  // the slack falls on texts still to come
        return;
      }
      char part[kLanes * 36 + MessageBatch::kTextSlack];
      texts_of_sixteen(runs, count, part);
      for (std::size_t l = 0; l < count; ++l) std::memcpy(out + 36 * index[l], part + 36 * l, 36);
    });
    return;
  }
#endif
  constexpr std::size_t kStep = 16;
  Digest d[kStep];
  for (std::size_t i = 0; i < n; i += kStep) {
    const std::size_t count = std::min(kStep, n - i);
    digests_of(path, count, by_length, [&](std::size_t k) { return run(i + k); }, d);
    for (std::size_t l = 0; l < count; ++l) uuid_text_of_digest(d[l], out + 36 * (i + l));
  }
}

std::uint32_t padded_blocks(std::size_t size) { return static_cast<std::uint32_t>((size + 9 + 63) / 64); }

}  // namespace

Digest sha256(std::string_view bytes) {
  Digest out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
#ifdef QDL_X86
  if (kHaveShaNi) {
    sha256_sha_ni(p, bytes.size(), out.data());
    return out;
  }
#endif
  sha256_openssl(p, bytes.size(), out.data());
  return out;
}

// ---------------------------------------------------------------------------
// MessageBatch

MessageBatch::MessageBatch() = default;
MessageBatch::~MessageBatch() = default;

void MessageBatch::grow(std::size_t at_least) {
  if (at_least > capacity_) {
    std::size_t cap = capacity_ < 4096 ? 4096 : capacity_;
    while (cap < at_least) cap *= 2;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (used_ != 0) std::memcpy(bigger.get(), bytes_.get(), used_);
    bytes_ = std::move(bigger);
    capacity_ = cap;
  }
  if (count_ == room_) {
    const std::size_t room = room_ < 64 ? 64 : room_ * 2;
    auto more = std::make_unique_for_overwrite<Message[]>(room);
    if (count_ != 0) std::memcpy(more.get(), messages_.get(), count_ * sizeof(Message));
    messages_ = std::move(more);
    room_ = room;
  }
}

std::uint8_t* MessageBatch::add(std::size_t size) {
  std::uint8_t* message = open(size);
  seal();
  return message;
}

void MessageBatch::new_prefix(std::size_t head, std::uint32_t blocks) {
  QDL_ASSERT(count_ >= 2 && head < count_ - 1 && blocks != 0);
  QDL_ASSERT(blocks < padded_blocks(messages_[head].size) && blocks < padded_blocks(messages_[count_ - 1].size));
  prefixes_.push_back(Prefix{head, blocks, {}});
  messages_[head].prefix = static_cast<std::uint32_t>(prefixes_.size() - 1);
}

namespace {

bool same_block(const std::uint8_t* a, const std::uint8_t* b) noexcept {
#ifdef __SSE2__
  __m128i differ = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 16)
    differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
#else
  std::uint64_t differ = 0;
  for (int i = 0; i < 64; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    differ |= x ^ y;
  }
  return differ == 0;
#endif
}

}  // namespace

void MessageBatch::share_with_before() {
  const Message& before = messages_[count_ - 2];
  const Message& last = messages_[count_ - 1];
  // Whole blocks in common, the padding's bytes included, leaving each its
  // last block; where the one before shares blocks with a head, those are
  // the ones that count.
  const std::uint32_t most = std::min(padded_blocks(before.size), padded_blocks(last.size)) - 1;
  const std::uint32_t run = before.prefix == kNoPrefix ? 0 : prefixes_[before.prefix].blocks;
  const std::uint32_t wanted = run != 0 && run <= most ? run : most;
  std::uint32_t same = 0;
  const std::uint8_t* const a = bytes_.get() + before.start;
  const std::uint8_t* const b = bytes_.get() + last.start;
  while (same < wanted && same_block(a + 64 * std::size_t(same), b + 64 * std::size_t(same))) ++same;
  if (same == 0) return;
  if (same == run) {
    shares_blocks_with(prefixes_[before.prefix].head, run);  // the run goes on
    return;
  }
  shares_blocks_with(count_ - 2, same);
}

void MessageBatch::clear() noexcept {
  used_ = 0;
  count_ = 0;
  prefixes_.clear();
}

namespace detail {

bool batch_path_available(BatchPath path) noexcept { return have(path); }

// Every way hashes the shared prefixes first, then each message from its
// prefix's state (or from the start) to its end.
struct BatchWork {
  BlockRun message_run(std::size_t i) const {
    const MessageBatch::Message& m = batch.messages_[i];
    const std::uint8_t* data = batch.bytes_.get() + m.start;
    if (m.prefix == MessageBatch::kNoPrefix) return BlockRun{data, padded_blocks(m.size), nullptr};
    const MessageBatch::Prefix& p = batch.prefixes_[m.prefix];
    return BlockRun{data + 64 * std::size_t(p.blocks), padded_blocks(m.size) - p.blocks, p.state};
  }

  // The run of message i, counted in `blocks`.
  BlockRun counted_run(std::size_t i) {
    const BlockRun run = message_run(i);
    blocks += run.blocks;
    return run;
  }

  void hash_prefixes() {
    auto& prefixes = batch.prefixes_;
    for (const MessageBatch::Prefix& p : prefixes) blocks += p.blocks;
    states_of(
        path, prefixes.size(),
        [&](std::size_t p) {
          return BlockRun{batch.bytes_.get() + batch.messages_[prefixes[p].head].start, prefixes[p].blocks, nullptr};
        },
        [&](std::size_t p) { return &prefixes[p].state; });
  }

  void digests(Digest* out) {
    hash_prefixes();
    digests_of(path, batch.count_, !batch.prefixes_.empty(), [&](std::size_t i) { return counted_run(i); }, out);
    batch.blocks_hashed_ = blocks;
  }

  void uuid_texts(char* out) {
    hash_prefixes();
    texts_of(path, batch.count_, !batch.prefixes_.empty(), [&](std::size_t i) { return counted_run(i); }, out);
    batch.blocks_hashed_ = blocks;
  }

  const MessageBatch& batch;
  BatchPath path;
  std::size_t blocks = 0;  // hashed so far
};

void uuid_texts_by(const MessageBatch& batch, BatchPath path, char* out) {
  QDL_ASSERT(have(path));
  BatchWork{batch, path}.uuid_texts(out);
}

}  // namespace detail

void MessageBatch::digests(Digest* out) const { detail::BatchWork{*this, kBestPath}.digests(out); }

void MessageBatch::uuid_texts(char* out) const { detail::BatchWork{*this, kBestPath}.uuid_texts(out); }

void sha256_each(std::span<const std::string_view> messages, Digest* out) {
  MessageBatch batch;
  for (std::string_view m : messages) {
    std::uint8_t* at = batch.add(m.size());
    if (!m.empty()) std::memcpy(at, m.data(), m.size());
  }
  batch.digests(out);
}

namespace detail {

bool sha256_accelerated() noexcept { return kHaveShaNi; }


Digest sha256_portable(std::string_view bytes) {
  Digest out;
  sha256_openssl(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out.data());
  return out;
}

}  // namespace detail

}  // namespace qdl::crypto
