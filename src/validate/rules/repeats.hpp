// Repeated keys among a group's rows (an ID column, a KEY combination)
// without a hash map of strings: a fast screen for "does any row repeat a
// key", which answers for the whole group in one pass with a small table (most
// columns and key sets of a real file hold distinct values), and the exact
// per-row answer for when it says yes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace qdl::validate::detail {

inline std::uint64_t mix64(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

// A 64-bit hash of some bytes, eight at a time; `seed` chains several values.
inline std::uint64_t hash_bytes(std::string_view v, std::uint64_t seed = 0x9e3779b97f4a7c15ull) {
  std::uint64_t h = seed ^ v.size();
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    h = mix64(h ^ w);
  }
  const std::size_t rest = v.size() - i;
  if (rest) {
    // The last 1-7 bytes as one word from fixed-size loads (no library call).
    const char* p = v.data() + i;
    std::uint64_t w;
    if (rest >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + rest - 4, 4);
      w = (std::uint64_t(hi) << 32) | lo;
    } else {
      w = std::uint64_t(std::uint8_t(p[0])) | (std::uint64_t(std::uint8_t(p[rest / 2])) << 8) |
          (std::uint64_t(std::uint8_t(p[rest - 1])) << 16);
    }
    h = mix64(h ^ w);
  }
  return mix64(h * 0x9e3779b97f4a7c15ull);
}

// Open addressing over 8-byte slots (a 32-bit hash tag and the row that
// brought the key), so the table of a large group stays small; keys are
// compared only when their tags match. Each key waits a few rows in a queue
// while its slot is fetched: with one answer for the whole set, the order of
// insertion does not matter.
//
// `SameKey` is called as same(row_a, row_b) and says whether two rows hold
// the same key.
template <class SameKey>
class RepeatScreen {
 public:
  RepeatScreen(std::size_t rows, SameKey same) : same_(same) {
    std::size_t capacity = 16;
    while (capacity < rows * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
  }

  // Adds the key of row `r` (below 2^32 - 1), with its hash.
  void add(std::uint32_t r, std::uint64_t hash) {
    if (repeated_) return;
    __builtin_prefetch(&slots_[std::size_t(hash) & mask_]);
    Pending& p = queue_[queued_ % kQueue];
    if (queued_ >= kQueue) insert(p);
    p = Pending{hash, r};
    ++queued_;
  }

  // True when some key was added twice.
  bool finish() {
    const std::size_t first = queued_ > kQueue ? queued_ - kQueue : 0;
    for (std::size_t k = first; k < queued_ && !repeated_; ++k) insert(queue_[k % kQueue]);
    queued_ = 0;
    return repeated_;
  }

 private:
  struct Pending {
    std::uint64_t hash = 0;
    std::uint32_t row = 0;
  };
  static constexpr std::size_t kQueue = 16;

  void insert(const Pending& p) {
    const std::uint64_t tag = p.hash >> 32;
    for (std::size_t i = std::size_t(p.hash) & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = (tag << 32) | (std::uint64_t(p.row) + 1);
        return;
      }
      if ((slot >> 32) == tag && same_(std::uint32_t(slot) - 1, p.row)) {
        repeated_ = true;
        return;
      }
    }
  }

  SameKey same_;
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  Pending queue_[kQueue];
  std::size_t queued_ = 0;
  bool repeated_ = false;
};

// The exact answer behind the screen: for each of `rows` rows, whether its
// key occurs in more than one row. `hash_of(r)` gives row r's hash, or none
// for a row without a key (never repeated); `same(a, b)` compares two keyed
// rows. The hashes are taken first, in one sequential pass, so each slot of
// the compact table can be fetched well before it is probed; a slot whose key
// comes back is marked in a bitset (one bit per slot), and only when some key
// repeated is a second pass over the rows needed.
template <class HashOf, class SameKey>
std::vector<bool> rows_with_repeated_keys(std::size_t rows, HashOf hash_of, SameKey same) {
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  constexpr std::size_t kAhead = 16;
  std::size_t capacity = 16;
  while (capacity < rows * 2) capacity *= 2;
  const std::size_t mask = capacity - 1;
  std::vector<std::uint64_t> hashes(rows);
  std::vector<std::uint32_t> slot_of_row(rows, kNone);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::optional<std::uint64_t> hash = hash_of(std::uint32_t(r));
    if (hash) {
      hashes[r] = *hash;
      slot_of_row[r] = 0;  // keyed; the real slot comes below
    }
  }
  std::vector<std::uint64_t> slots(capacity, 0);  // tag << 32 | first row + 1
  std::vector<std::uint64_t> repeated_slots;      // bitset over the slots, made on the first repeat
  for (std::size_t r = 0; r < rows; ++r) {
    if (r + kAhead < rows) __builtin_prefetch(&slots[std::size_t(hashes[r + kAhead]) & mask]);
    if (slot_of_row[r] == kNone) continue;
    const std::uint64_t hash = hashes[r];
    const std::uint64_t tag = hash >> 32;
    for (std::size_t i = std::size_t(hash) & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots[i];
      if (slot == 0) {
        slots[i] = (tag << 32) | (std::uint64_t(r) + 1);
      } else if ((slot >> 32) != tag || !same(std::uint32_t(slot) - 1, std::uint32_t(r))) {
        continue;
      } else {
        if (repeated_slots.empty()) repeated_slots.assign((capacity + 63) / 64, 0);
        repeated_slots[i / 64] |= std::uint64_t{1} << (i % 64);
      }
      slot_of_row[r] = std::uint32_t(i);
      break;
    }
  }
  std::vector<bool> repeated(rows, false);
  if (repeated_slots.empty()) return repeated;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint32_t i = slot_of_row[r];
    repeated[r] = i != kNone && (repeated_slots[i / 64] >> (i % 64)) & 1;
  }
  return repeated;
}

}  // namespace qdl::validate::detail
