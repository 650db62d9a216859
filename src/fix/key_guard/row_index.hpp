// The one index of rows the KEY guard keeps: the rows of some groups by
// their values under some headings (a group's KEY headings, or the headings
// by which rows of one group name those of another), looked up by a tuple.
// Internal to the KEY guard.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fix/key_guard/tuples.hpp"
#include "text/model.hpp"

namespace qdl::fix::detail {

// A group and its columns of some headings, in the order of the headings.
struct Side {
  std::uint32_t group;  // its place in the document's group order
  const text::ParsedGroup* parsed;
  std::vector<std::size_t> columns;
};

// A few hashes, asked after by every row of a group: most rows hold none of
// them, which a bit per hash's low bits tells at once.
class HashSet {
 public:
  void add(std::size_t h) { hashes_.push_back(h); }
  void seal();
  // Whether `h` is one of the hashes. Fast path: a clear bit says no at once.
  bool contains(std::size_t h) const {
    return (bits_[(h >> 6) & 63] >> (h & 63) & 1) && std::binary_search(hashes_.begin(), hashes_.end(), h);
  }

 private:
  std::vector<std::size_t> hashes_;
  std::uint64_t bits_[64] = {};
};

class RowIndex {
 public:
  struct Entry {
    std::size_t hash;
    std::uint32_t side;
    const text::DataRow* row;
  };
  // Only the rows whose cell in `column` hashes (hash_after from 0) to one of `hashes`.
  struct Admit {
    std::size_t column;
    const HashSet* hashes;
  };

  // The rows of `sides` (kept by the caller), by their values there; a row
  // whose cells there are all blank names no row nor is named (as Rule 10c
  // reads it) and is left out unless `blanks`.
  RowIndex(std::span<const Side> sides, bool blanks, std::optional<Admit> admit = std::nullopt);

  // Calls `found` with each row whose values on its side's columns are `tuple`.
  template <class Found>
  void each_holding(std::string_view tuple, Found found) const {
    const std::size_t h = tuple_hash(tuple);
    auto it = std::lower_bound(rows_.begin(), rows_.end(), h, [](const Entry& e, std::size_t x) { return e.hash < x; });
    for (; it != rows_.end() && it->hash == h; ++it) {
      const Side& side = sides_[it->side];
      if (row_holds(*side.parsed, *it->row, side.columns, tuple)) found(*it);
    }
  }
  // How many rows hold `tuple`.
  std::size_t count_holding(std::string_view tuple) const;

 private:
  std::span<const Side> sides_;
  std::vector<Entry> rows_;  // by hash
};

}  // namespace qdl::fix::detail
