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
    std::uint32_t row;  // its place among its side's group's rows
  };
  // The row an entry stands for.
  const text::DataRow& row(const Entry& e) const { return sides_[e.side].parsed->rows[e.row]; }
  // Only the rows whose cell in `column` hashes (hash_after from 0) to one of `hashes`.
  struct Admit {
    std::size_t column;
    const HashSet* hashes;
  };

  // The rows of `sides` (kept by the caller), by their values there; a row
  // whose cells there are all blank names no row nor is named (as Rule 10c
  // reads it) and is left out unless `blanks`. Each row is hashed once here.
  RowIndex(std::span<const Side> sides, bool blanks, std::optional<Admit> admit = std::nullopt);

  // Calls `found` with each row whose values on its side's columns are
  // `tuple` (whose tuple_hash is `h`).
  template <class Found>
  void each_holding(std::string_view tuple, Found found) const {
    each_holding(tuple, tuple_hash(tuple), found);
  }
  template <class Found>
  void each_holding(std::string_view tuple, std::size_t h, Found found) const {
    place();
    if (rows_.empty()) return;
    const std::size_t b = bucket(h);
    for (std::uint32_t k = starts_[b]; k < starts_[b + 1]; ++k)
      if (const Entry& e = rows_[k]; e.hash == h && holds(e, tuple)) found(e);
  }
  // How many rows hold each of `tuples`: in one pass over the rows, unless
  // they are placed for lookups already (a few tuples asked after at once,
  // as a group's merges ask, cost a pass, not the placing).
  std::vector<std::size_t> count_each(std::span<const std::string_view> tuples) const;

 private:
  bool holds(const Entry& e, std::string_view tuple) const {
    const Side& side = sides_[e.side];
    return row_holds(*side.parsed, side.parsed->rows[e.row], side.columns, tuple);
  }
  std::size_t bucket(std::size_t h) const { return shift_ == 64 ? 0 : h >> shift_; }
  void place() const;

  std::span<const Side> sides_;
  // The rows in row order, until looked up one by one: then by the top bits of their hash, those
  // of bucket b at [starts_[b], starts_[b + 1]), as many buckets as rows (rounded up to a power
  // of two), counted and then placed (no sort).
  mutable std::vector<Entry> rows_;
  mutable std::vector<std::uint32_t> starts_;
  mutable unsigned shift_ = 64;
  mutable bool placed_ = false;
};

}  // namespace qdl::fix::detail
