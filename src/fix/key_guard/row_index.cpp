// The rows of some groups by their values under some headings (row_index.hpp).
#include "fix/key_guard/row_index.hpp"

#include "unicode/unicode.hpp"

namespace qdl::fix::detail {

void HashSet::seal() {
  std::sort(hashes_.begin(), hashes_.end());
  hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
  for (std::size_t h : hashes_) bits_[(h >> 6) & 63] |= std::uint64_t(1) << (h & 63);
}

RowIndex::RowIndex(std::span<const Side> sides, bool blanks, std::optional<Admit> admit) : sides_(sides) {
  for (std::uint32_t s = 0; s < sides.size(); ++s) {
    const text::ParsedGroup& g = *sides[s].parsed;
    const std::vector<std::size_t>& columns = sides[s].columns;
    for (const text::DataRow& row : g.rows) {
      if (admit && !admit->hashes->contains(hash_after(0, text::group_cell_or_empty(g, row, admit->column))))
        continue;
      if (!blanks && std::all_of(columns.begin(), columns.end(), [&](std::size_t c) {
            return unicode::trim(text::group_cell_or_empty(g, row, c)).empty();
          }))
        continue;
      rows_.push_back(Entry{row_hash(g, row, columns), s, &row});
    }
  }
  std::sort(rows_.begin(), rows_.end(), [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
}

std::size_t RowIndex::count_holding(std::string_view tuple) const {
  std::size_t n = 0;
  each_holding(tuple, [&](const Entry&) { ++n; });
  return n;
}

}  // namespace qdl::fix::detail
