// A one-pass screen of a record's raw text for the line-format family: most
// records of a real file have nothing to report, and this says so without
// decoding or re-scanning them field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/block_masks.hpp"


namespace qdl::validate::detail {

using text::block_masks;
using text::BlockMasks;
using text::prefix_parity;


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

// record_is_clean for the records of one text, taken in order: the text is
// read once in 64-byte blocks, whatever the record lengths, and each record
// is then judged from the masks of the blocks it covers (text::block_masks,
// at the widest vector width the CPU has). A record is clean here exactly
// when record_is_clean would say so.
//
// Per block and for both quote parities a record may start with, `bad` marks
// the bytes that would spoil a record: CR, LF and bytes of 128 or above, a
// byte outside the fields that is not a comma, and a byte after an outside
// comma that is not a quote. (The byte before a record is never a concern: a
// record opens with a quote.)
class RecordScreen {
 public:
  explicit RecordScreen(std::string_view text) noexcept : text_(text) {}

  // Whether [start, end) of the text is clean. Calls should come in text
  // order: a record that starts in a block already left behind is called
  // unclean.
  bool clean(std::size_t start, std::size_t end) noexcept {
    if (end <= start || end - start < 2 || end > text_.size()) return false;
    const std::size_t first = start / 64, last = (end - 1) / 64;
    if (first + 1 < next_) return false;
    advance_to(first);
    // The record opens with a quote, and the parity of the quotes before it
    // is then the opposite of that through its first byte.
    if (!((quote_ >> (start % 64)) & 1u)) return false;
    const unsigned base = unsigned(~(parity_ >> (start % 64))) & 1u;
    for (std::size_t b = first;; ++b) {
      if (b > first) advance_to(b);
      std::uint64_t range = ~std::uint64_t{0};
      if (b == first) range &= ~std::uint64_t{0} << (start % 64);
      if (b == last) range &= ~std::uint64_t{0} >> (63 - (end - 1) % 64);
      if (bad_[base] & range) return false;
      // ... and closes with one, outside the fields.
      if (b == last) return ((quote_ >> ((end - 1) % 64)) & 1u) && ((parity_ >> ((end - 1) % 64)) & 1u) == base;
    }
  }

 private:
  void advance_to(std::size_t block) noexcept {
    while (next_ <= block) compute(next_++);
  }

  void compute(std::size_t block) noexcept {
    if (block - batch_first_ >= batch_count_) fill_batch(block);
    const BlockMasks& m = batch_[block - batch_first_];
    const std::uint64_t quote = m.quote, comma = m.comma, spoiling = m.line_break | m.high;
    quote_ = quote;
    parity_ = prefix_parity(quote) ^ parity_carry_;
    parity_carry_ = std::uint64_t(0) - (parity_ >> 63);
    for (unsigned b = 0; b < 2; ++b) {
      // Outside the fields for a record whose quotes before it have parity b.
      const std::uint64_t outside = ~quote & (b ? parity_ : ~parity_);
      const std::uint64_t outside_comma = outside & comma;
      const std::uint64_t after_comma = (outside_comma << 1) | comma_carry_[b];
      comma_carry_[b] = outside_comma >> 63;
      bad_[b] = spoiling | (outside & ~comma) | (after_comma & ~quote);
    }
  }

  // The masks of the blocks from `block` on: a run of whole blocks, or the
  // last, partial one.
  void fill_batch(std::size_t block) noexcept {
    const std::size_t at = block * 64;
    const char* p = text_.data() + at;
    const std::size_t left = text_.size() - at;
    // The text was last read long ago: ask for the blocks ahead early.
    if (left > kPrefetchBytes) __builtin_prefetch(p + kPrefetchBytes);
    batch_first_ = block;
    if (left < 64) {
      batch_[0] = block_masks(p, left);
      batch_count_ = 1;
      return;
    }
    batch_count_ = left / 64 < kBatch ? left / 64 : kBatch;
    text::block_masks_run(p, batch_count_, batch_);
  }

  static constexpr std::size_t kPrefetchBytes = 1024;
  static constexpr std::size_t kBatch = 16;

  std::string_view text_;
  std::uint64_t quote_ = 0;            // the quotes of the current block
  std::size_t next_ = 0;               // the next block to compute
  std::uint64_t parity_ = 0;           // quote parity through each byte of the current block
  std::uint64_t parity_carry_ = 0;     // all ones when an odd number of quotes precede the next block
  std::uint64_t bad_[2] = {0, 0};      // of the current block, per starting parity
  std::uint64_t comma_carry_[2] = {0, 0};
  BlockMasks batch_[kBatch];
  std::size_t batch_first_ = 0;  // the block of batch_[0]
  std::size_t batch_count_ = 0;
};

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
