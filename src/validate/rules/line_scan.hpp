// A one-pass screen of a record's raw text for the line-format family: most
// records of a real file have nothing to report, and this says so without
// decoding or re-scanning them field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qdl::validate::detail {

// Bits of one 64-byte block: which bytes are '"', ',', CR or LF, and 0x80 or above.
struct BlockMasks {
  std::uint64_t quote = 0, comma = 0, line_break = 0, high = 0;
};

inline BlockMasks block_masks(const char* p) noexcept {
  BlockMasks m;
#if defined(__SSE2__)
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
#else
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '"') m.quote |= bit;
    if (c == ',') m.comma |= bit;
    if (c == '\r' || c == '\n') m.line_break |= bit;
    if (c >= 0x80) m.high |= bit;
  }
#endif
  return m;
}

// Bit i of the result is the parity of the set bits 0..i of x.
inline std::uint64_t prefix_parity(std::uint64_t x) noexcept {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// True when the record is plain ASCII without CR or LF and is a run of
// double-quoted fields separated by single commas, every quote inside a field
// doubled. Such a record can only draw the descriptor check; any other record
// (false) takes the full field-by-field reading.
//
// Reading the quotes as toggles, a non-quote byte lies outside every field
// when an even number of quotes precede it. The record passes when it opens
// and closes with a quote, ends outside, and every byte outside is a comma
// followed by a quote.
//
// `readable` bytes from text.data() on may be read (at least text.size()):
// a record inside a larger text is then read in whole blocks, without a copy
// of its last one.
inline bool record_is_clean(std::string_view text, std::size_t readable) noexcept {
  const std::size_t n = text.size();
  if (n < 2 || text.front() != '"' || text.back() != '"') return false;
  std::uint64_t inside_carry = 0;     // all ones when the block starts inside a field
  bool comma_needs_quote = false;     // the previous block ended with an outside comma
  char tail[64];
  for (std::size_t at = 0; at < n; at += 64) {
    const char* p = text.data() + at;
    std::uint64_t valid = ~std::uint64_t{0};
    if (n - at < 64) {
      valid = (std::uint64_t{1} << (n - at)) - 1;
      if (readable - at < 64) {
        std::memset(tail, 0, sizeof tail);
        std::memcpy(tail, p, n - at);
        p = tail;
      }
    }
    BlockMasks m = block_masks(p);
    m.quote &= valid;  // bytes after the record must not move the quote parity
    if ((m.high | m.line_break) & valid) return false;
    const std::uint64_t parity = prefix_parity(m.quote) ^ inside_carry;
    const std::uint64_t outside = ~m.quote & ~parity & valid;
    if (outside & ~m.comma) return false;
    if (comma_needs_quote && !(m.quote & 1)) return false;
    if ((outside << 1) & ~m.quote & valid) return false;
    comma_needs_quote = (outside >> 63) != 0;
    inside_carry = std::uint64_t(0) - (parity >> 63);
  }
  return inside_carry == 0;
}

inline bool record_is_clean(std::string_view text) noexcept { return record_is_clean(text, text.size()); }

// For a record that passed record_is_clean: whether its first field is a
// data descriptor. The field is the descriptor exactly when the record opens
// with it in quotes followed by a comma or the end (a quote there would
// double the closing one).
inline bool clean_record_has_descriptor(std::string_view text) noexcept {
  constexpr std::string_view kQuoted[] = {"\"DATA\"", "\"GROUP\"", "\"HEADING\"", "\"UNIT\"", "\"TYPE\""};
  for (std::string_view d : kQuoted)
    if (text.substr(0, d.size()) == d && (text.size() == d.size() || text[d.size()] == ',')) return true;
  return false;
}

}  // namespace qdl::validate::detail
