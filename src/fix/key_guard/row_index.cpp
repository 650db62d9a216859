// The rows of some groups by their values under some headings (row_index.hpp).
#include "fix/key_guard/row_index.hpp"

#include "unicode/unicode.hpp"

namespace qdl::fix::detail {

// Sorts the hashes and drops repeats, then sets one bit for each, picked by its low twelve bits:
// hash 453 sets bit 5 of word 7. Hashes alike in those bits share a bit, so a set bit alone
// doesn't prove membership.
void HashSet::seal() {
  std::sort(hashes_.begin(), hashes_.end());
  hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
  for (std::size_t h : hashes_) bits_[(h >> 6) & 63] |= std::uint64_t(1) << (h & 63);
}

RowIndex::RowIndex(std::span<const Side> sides, bool blanks, std::optional<Admit> admit) : sides_(sides) {
  const HashSet* admitted = admit ? admit->hashes : nullptr;
  const std::size_t anchor = admit ? admit->column : 0;
  for (std::uint32_t s = 0; s < sides.size(); ++s) {
    const text::ParsedGroup& g = *sides[s].parsed;
    const std::span<const std::size_t> columns = sides[s].columns;
    const auto rows = std::uint32_t(g.rows.size());
    for (std::uint32_t r = 0; r < rows; ++r) {
      const text::DataRow& row = g.rows[r];
      // Goes by the hash of the anchor cell alone, so a row whose value merely collides with an
      // admitted one is kept too.
      if (admitted && !admitted->contains(hash_after(0, text::group_cell_or_empty(g, row, anchor)))) continue;
      // One cell that isn't blank keeps the row; with no columns at all, every row counts as
      // blank.
      if (!blanks && std::all_of(columns.begin(), columns.end(), [&](std::size_t c) {
            return unicode::trim(text::group_cell_or_empty(g, row, c)).empty();
          }))
        continue;
      rows_.push_back(Entry{row_hash(g, row, columns), s, r});
    }
  }
}

// Buckets by the hash's top bits (it mixes every bit of the values): counted, then placed.
void RowIndex::place() const {
  if (placed_) return;
  placed_ = true;
  while (shift_ > 0 && (std::size_t(1) << (64 - shift_)) < rows_.size()) --shift_;
  const std::size_t buckets = shift_ == 64 ? 1 : std::size_t(1) << (64 - shift_);
  starts_.assign(buckets + 1, 0);
  // Counts go one slot up, so that the running sum leaves each bucket's start at `b` and its end
  // at `b + 1`: sizes 2, 0, 3 become 0, 2, 2, 5.
  for (const Entry& e : rows_) ++starts_[bucket(e.hash) + 1];
  for (std::size_t b = 0; b < buckets; ++b) starts_[b + 1] += starts_[b];
  std::vector<Entry> placed(rows_.size());
  // A copy to advance, as `starts_` must keep the bounds; rows of one bucket stay in side and row
  // order.
  std::vector<std::uint32_t> next(starts_.begin(), starts_.end() - 1);
  for (const Entry& e : rows_) placed[next[bucket(e.hash)]++] = e;
  rows_ = std::move(placed);
}

// Rows not yet placed are counted in a single pass over them, without bucketing them; a tuple
// given twice gets its full count at both places.
std::vector<std::size_t> RowIndex::count_each(std::span<const std::string_view> tuples) const {
  std::vector<std::size_t> out(tuples.size(), 0);
  if (placed_) {
    for (std::size_t j = 0; j < tuples.size(); ++j) each_holding(tuples[j], [&](const Entry&) { ++out[j]; });
    return out;
  }
  HashSet wanted;
  std::vector<std::pair<std::size_t, std::size_t>> by_hash;  // (hash, place among `tuples`)
  for (std::size_t j = 0; j < tuples.size(); ++j) {
    by_hash.emplace_back(tuple_hash(tuples[j]), j);
    wanted.add(by_hash.back().first);
  }
  wanted.seal();
  std::sort(by_hash.begin(), by_hash.end());
  for (const Entry& e : rows_) {
    if (!wanted.contains(e.hash)) continue;
    // Place 0 sorts first among equal hashes, so this visits every tuple with the row's hash;
    // `holds` then tells apart those that only collide.
    for (auto it = std::lower_bound(by_hash.begin(), by_hash.end(), std::pair(e.hash, std::size_t(0)));
         it != by_hash.end() && it->first == e.hash; ++it)
      if (holds(e, tuples[it->second])) ++out[it->second];
  }
  return out;
}

}  // namespace qdl::fix::detail
