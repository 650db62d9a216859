// UTF-8 decoding, validation and encoding. The validator has an ASCII fast
// path (128 bytes per step with AVX2 where the CPU has it, 64 with SSE2,
// else 8); the per-code-point decoder
// follows the Unicode well-formedness table exactly, so U+FFFD substitution
// matches WHATWG.
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "unicode/unicode.hpp"

namespace qdl::unicode {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Bounds of the second byte for a lead byte (Unicode Table 3-7).
struct SecondRange {
  unsigned char lo, hi;
};

inline SecondRange second_range(unsigned char lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

#if defined(__x86_64__) && defined(__SSE2__)
// 128 bytes per step with AVX2, chosen at run time: the whole-document
// checks run over every byte of a file that was just read. Returns where the
// first byte of 128 or above lies, or where fewer than 128 bytes are left.
[[gnu::target("avx2")]] std::size_t ascii_blocks_avx2(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i + 128 <= n) {
    const auto* v = reinterpret_cast<const __m256i*>(p + i);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                                        _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
    if (_mm256_movemask_epi8(any) != 0) {
      // Found in this block: its place, so that a caller stepping from one
      // such byte to the next does not read the block again in smaller steps.
      for (int k = 0;; ++k) {
        const auto high = unsigned(_mm256_movemask_epi8(_mm256_loadu_si256(v + k)));
        if (high != 0) return i + std::size_t(32 * k + __builtin_ctz(high));
      }
    }
    i += 128;
  }
  return i;
}

const bool kHaveAvx2 = [] {
  __builtin_cpu_init();  // this runs among the static constructors
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

inline std::size_t ascii_run(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__SSE2__)
  if (n >= 1024 && kHaveAvx2) {
    i = ascii_blocks_avx2(p, n);
    if (i < n && p[i] >= 0x80) return i;
  }
#endif
#if defined(__SSE2__)
  // Fast path: 64 bytes per step, the high bits of four 16-byte loads at once.
  while (i + 64 <= n) {
    const auto* v = reinterpret_cast<const __m128i*>(p + i);
    const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1), c = _mm_loadu_si128(v + 2),
                  d = _mm_loadu_si128(v + 3);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      const auto high = [](__m128i x) { return std::uint64_t(unsigned(_mm_movemask_epi8(x))); };
      return i + std::size_t(__builtin_ctzll(high(a) | high(b) << 16 | high(c) << 32 | high(d) << 48));
    }
    i += 64;
  }
#endif
  // Eight ASCII bytes at a time.
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & kHighBits) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

Decoded decode_at(std::string_view s, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {char32_t(b0), 1, true};
  int need;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    return {kReplacementChar, 1, false};
  }
  const SecondRange r = second_range(b0);
  for (int k = 1; k <= need; ++k) {
    if (std::size_t(k) >= avail) return {kReplacementChar, std::uint8_t(k), false};
    const unsigned char b = p[k];
    const bool ok = k == 1 ? (b >= r.lo && b <= r.hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {kReplacementChar, std::uint8_t(k), false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, std::uint8_t(need + 1), true};
}

bool is_ascii(std::string_view s) noexcept { return ascii_prefix_length(s) == s.size(); }

std::size_t ascii_prefix_length(std::string_view s) noexcept {
  return ascii_run(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::size_t valid_prefix_length(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_run(p + i, n - i);
    // Non-ASCII stretch: decode until the next ASCII byte.
    while (i < n && p[i] >= 0x80) {
      Decoded d = decode_at(s, i);
      if (!d.valid) return i;
      i += d.len;
    }
  }
  return n;
}

bool append_replacing_invalid(std::string& out, std::string_view s) {
  bool replaced = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t good = valid_prefix_length(s.substr(i));
    out.append(s.data() + i, good);
    i += good;
    if (i >= s.size()) break;
    Decoded d = decode_at(s, i);
    append_utf8(out, kReplacementChar);
    replaced = true;
    i += d.len;
  }
  return replaced;
}

std::size_t encode_utf8(char32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
    return;
  }
  char buf[4];
  out.append(buf, encode_utf8(cp, buf));
}

std::size_t count_chars(std::string_view utf8) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t count = 0, i = 0;
  while (i < n) {
    std::size_t run = ascii_run(p + i, n - i);
    count += run;
    i += run;
    while (i < n && p[i] >= 0x80) {
      i += decode_at(utf8, i).len;
      ++count;
    }
  }
  return count;
}

}  // namespace qdl::unicode
