// Repeated keys among a group's rows (an ID column, a KEY combination)
// without a hash map of strings: each row's key is hashed from the document's
// bytes (hash_bytes), and the rows whose key occurs more than once are found
// among the hashes, the keys' bytes compared only when two hashes match.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace qdl::validate::detail {

// The two halves of the 128-bit product, folded: one multiplication that
// spreads every input bit over the whole word.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return std::uint64_t(r) ^ std::uint64_t(r >> 64);
}

// A 64-bit hash of some bytes; `seed` chains several values (the cells of a
// KEY tuple): hashing cell after cell, each with the hash so far as its seed,
// gives the tuple's hash, and the hash of a tuple's first k cells is the
// chain after k steps. A cell of up to 16 bytes - nearly every key cell - is
// read in two overlapping loads and costs one multiplication.
inline std::uint64_t hash_bytes(std::string_view v, std::uint64_t seed = 0x9e3779b97f4a7c15ull) {
  constexpr std::uint64_t kA = 0xa0761d6478bd642full, kB = 0xe7037ed1a0b428dbull, kC = 0x8ebc6af09c88c6e3ull;
  const char* p = v.data();
  const std::size_t n = v.size();
  std::uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 8) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      a = lo;
      b = hi;
    } else if (n > 0) {
      // Every byte of 1-3 bytes, from fixed-size loads (no library call).
      a = std::uint64_t(std::uint8_t(p[0])) | (std::uint64_t(std::uint8_t(p[n / 2])) << 8) |
          (std::uint64_t(std::uint8_t(p[n - 1])) << 16);
    }
  } else {
    std::size_t i = 0;
    for (; i + 16 < n; i += 16) {
      std::uint64_t x, y;
      std::memcpy(&x, p + i, 8);
      std::memcpy(&y, p + i + 8, 8);
      seed = fold_multiply(x ^ kA, y ^ seed);
    }
    std::memcpy(&a, p + n - 16, 8);
    std::memcpy(&b, p + n - 8, 8);
  }
  return fold_multiply(a ^ kB ^ n, b ^ seed ^ kC);
}

using qdl::same_bytes;

// Which rows repeat a key, for keys given row by row. Adding a key only
// notes it; finish() then cuts the keys into parts of about a thousand by the
// top bits of their hash and finds the repeats of one part at a time in a
// small open-addressing table that stays in the core's first cache. (One
// table for all the rows of a large group would be megabytes, read at random
// once per row.) Keys are compared only when the top halves of their hashes
// match; a row is repeated exactly when another row holds the same key,
// whatever the order of insertion.
//
// `SameKey` is called as same(row_a, row_b) and says whether two rows hold
// the same key.
template <class SameKey>
class RepeatedKeys {
 public:
  RepeatedKeys(std::size_t rows, SameKey same) : same_(same), rows_(rows) {
    while ((kPerPart << bits_) < rows && bits_ < kMaxBits) ++bits_;
    counts_.assign((std::size_t{1} << bits_) + 1, 0);
    keys_.reserve(rows);
  }

  // Adds the key of row `r` (below the row count given), with its hash.
  void add(std::uint32_t r, std::uint64_t hash) {
    const auto tag = std::uint32_t(hash >> 32);
    keys_.push_back(Key{tag, r});
    ++counts_[part_of(tag) + 1];
  }

  // Finds the repeats; call once, after the last add.
  void finish() {
    const std::size_t n = keys_.size();
    if (n < 2) return;
    const std::size_t parts = counts_.size() - 1;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < parts; ++i) {
      largest = std::max<std::size_t>(largest, counts_[i + 1]);
      counts_[i + 1] += counts_[i];
    }
    // The keys part by part (each part in order of addition).
    std::unique_ptr<Key[]> sorted(new Key[n]);
    {
      std::vector<std::uint32_t> at(counts_.begin(), counts_.end() - 1);
      for (const Key& k : keys_) sorted[at[part_of(k.tag)]++] = k;
    }
    std::vector<Key>().swap(keys_);
    std::size_t capacity = 16;
    while (capacity < largest * 2) capacity *= 2;
    std::vector<std::uint32_t> table(capacity);  // index in `sorted` + 1; 0 when empty
    for (std::size_t part = 0; part < parts; ++part) {
      const std::uint32_t first = counts_[part], last = counts_[part + 1];
      if (last - first < 2) continue;
      std::size_t size = 16;
      while (size < std::size_t(last - first) * 2) size *= 2;
      const std::size_t mask = size - 1;
      std::fill(table.begin(), table.begin() + std::ptrdiff_t(size), 0);
      for (std::uint32_t k = first; k < last; ++k) {
        const Key& key = sorted[k];
        for (std::size_t i = key.tag & mask;; i = (i + 1) & mask) {
          const std::uint32_t e = table[i];
          if (e == 0) {
            table[i] = k + 1;
            break;
          }
          const Key& held = sorted[e - 1];
          if (held.tag != key.tag || !same_(held.row, key.row)) continue;
          mark(held.row);
          mark(key.row);
          break;
        }
      }
    }
  }

  // Whether some key was added twice (after finish).
  bool any() const { return !repeated_.empty(); }

  // Whether the key of row `r` was added by another row too (after finish).
  bool repeated(std::uint32_t r) const { return !repeated_.empty() && (repeated_[r / 64] >> (r % 64)) & 1; }

 private:
  // The top half of a key's hash (its part, then its place in the part's
  // table) and its row.
  struct Key {
    std::uint32_t tag;
    std::uint32_t row;
  };
  static constexpr std::size_t kPerPart = 1024;
  static constexpr unsigned kMaxBits = 16;

  std::size_t part_of(std::uint32_t tag) const { return bits_ ? std::size_t(tag >> (32 - bits_)) : 0; }

  void mark(std::uint32_t r) {
    if (repeated_.empty()) repeated_.assign((rows_ + 63) / 64, 0);
    repeated_[r / 64] |= std::uint64_t{1} << (r % 64);
  }

  SameKey same_;
  std::size_t rows_;
  unsigned bits_ = 0;                  // the parts are told apart by this many top bits of the tag
  std::vector<std::uint32_t> counts_;  // keys per part, at part + 1; then where each part starts
  std::vector<Key> keys_;
  std::vector<std::uint64_t> repeated_;  // a bit per row, made on the first repeat
};

// Whether any key repeats: RepeatedKeys with one answer for the whole set.
template <class SameKey>
class RepeatScreen {
 public:
  RepeatScreen(std::size_t rows, SameKey same) : keys_(rows, same) {}
  // Adds the key of row `r` (below the row count given), with its hash.
  void add(std::uint32_t r, std::uint64_t hash) { keys_.add(r, hash); }
  // True when some key was added twice. Call once, after the last add.
  bool finish() {
    keys_.finish();
    return keys_.any();
  }

 private:
  RepeatedKeys<SameKey> keys_;
};

// For each of `rows` rows, whether its key occurs in more than one row, for
// keys known all at once. `hash_of(r)` gives row r's hash, or none for a row
// without a key (never repeated); `same(a, b)` compares two keyed rows.
template <class HashOf, class SameKey>
std::vector<bool> rows_with_repeated_keys(std::size_t rows, HashOf hash_of, SameKey same) {
  RepeatedKeys<SameKey> keys(rows, same);
  for (std::size_t r = 0; r < rows; ++r)
    if (const std::optional<std::uint64_t> hash = hash_of(std::uint32_t(r))) keys.add(std::uint32_t(r), *hash);
  keys.finish();
  std::vector<bool> repeated(rows, false);
  if (!keys.any()) return repeated;
  for (std::size_t r = 0; r < rows; ++r) repeated[r] = keys.repeated(std::uint32_t(r));
  return repeated;
}

}  // namespace qdl::validate::detail
