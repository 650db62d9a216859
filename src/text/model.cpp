// Cell and record accessors of the parsed-document model.
#include "text/model.hpp"

#include <algorithm>
#include <functional>

namespace qdl::text {

std::vector<std::string> row_cells_padded(const ParsedGroup& group, const DataRow& row, std::size_t count) {
  std::vector<std::string> out(count);
  const std::size_t have = row.cell_count < count ? row.cell_count : count;
  for (std::size_t i = 0; i < have; ++i) out[i] = span_text(*group.text, group.cells[row.first_cell + i]);
  return out;
}

std::vector<Span> row_cell_spans(const ParsedGroup& group, const DataRow& row) {
  std::vector<Span> out(row.cell_count);
  for (std::uint32_t i = 0; i < row.cell_count; ++i) out[i] = group.cells[row.first_cell + i];
  return out;
}

std::size_t CellTable::long_slot(std::size_t i) const noexcept {
  return std::size_t(std::lower_bound(long_cells_.begin(), long_cells_.end(), i,
                                      [](const LongCell& c, std::size_t index) { return c.index < index; }) -
                     long_cells_.begin());
}

std::uint32_t CellTable::long_end(std::size_t i) const noexcept {
  return long_cells_[long_slot(i)].end;  // every cell whose size reads kLongCell has its entry
}

void CellTable::append_moved(const CellTable& more, std::uint32_t delta) {
  const std::size_t at = size(), n = more.size();
  if (n == 0) return;
  std::uint32_t* starts = starts_.extend(n);
  const std::uint32_t* from = more.starts_.data();
  for (std::size_t k = 0; k < n; ++k) starts[k] = from[k] + delta;
  std::memcpy(sizes_.extend(n), more.sizes_.data(), n * sizeof(SizeByte));
  for (const LongCell& c : more.long_cells_) long_cells_.push_back(LongCell{std::uint32_t(at + c.index), c.end + delta});
}

void CellTable::set(std::size_t i, Span s) {
  const std::uint32_t size = s.end - s.start;
  const auto it = long_cells_.begin() + std::ptrdiff_t(long_slot(i));
  const bool listed = it != long_cells_.end() && it->index == i;
  starts_[i] = s.start;
  sizes_[i] = size_byte(size);
  if (size < kLongCell) {
    if (listed) long_cells_.erase(it);
    return;
  }
  if (listed) it->end = s.end;
  else long_cells_.insert(it, LongCell{std::uint32_t(i), s.end});
}

void CellTable::shift(std::size_t from, std::size_t to, std::int64_t delta, std::uint32_t copies,
                      std::int64_t copies_delta) {
  const auto moved = [&](std::uint32_t start, std::uint32_t offset) {
    return std::uint32_t(std::int64_t(offset) + (start < copies ? delta : copies_delta));
  };
  // Long cells first: whether a cell is a copy is read from its start before it moves.
  auto it = long_cells_.begin() + std::ptrdiff_t(long_slot(from));
  for (; it != long_cells_.end() && it->index < to; ++it) it->end = moved(starts_[it->index], it->end);
  for (std::size_t i = from; i < to; ++i) starts_[i] = moved(starts_[i], starts_[i]);
}

void CellTable::truncate(std::size_t n) noexcept {
  starts_.truncate(n);
  sizes_.truncate(n);
  while (!long_cells_.empty() && long_cells_.back().index >= n) long_cells_.pop_back();
}

std::vector<const ParsedGroup*> groups_in_order(const ParsedFile& file) {
  std::vector<const ParsedGroup*> out;
  out.reserve(file.group_order.size());
  // A few groups: the map's own lookups are as quick as anything.
  constexpr std::size_t kFewGroups = 64;
  if (file.groups.size() <= kFewGroups) {
    for (const std::string& code : file.group_order)
      if (const ParsedGroup* g = file.group(code)) out.push_back(g);
    return out;
  }
  // Otherwise an open-addressing table over the map's entries, at most half full.
  using Entry = std::pair<const std::string, ParsedGroup>;
  std::vector<const Entry*> entries;
  entries.reserve(file.groups.size());
  std::size_t capacity = 1;
  while (capacity < 2 * file.groups.size()) capacity <<= 1;
  const std::size_t mask = capacity - 1;
  std::vector<std::uint32_t> slots(capacity, 0);  // entry index + 1; 0 for a free slot
  const std::hash<std::string_view> hash;
  for (const Entry& entry : file.groups) {
    std::size_t i = hash(entry.first) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    entries.push_back(&entry);
    slots[i] = std::uint32_t(entries.size());
  }
  for (const std::string& code : file.group_order) {
    for (std::size_t i = hash(code) & mask; slots[i] != 0; i = (i + 1) & mask) {
      const Entry* entry = entries[slots[i] - 1];
      if (entry->first == code) {
        out.push_back(&entry->second);
        break;
      }
    }
  }
  return out;
}

void begin_repeated_block(ParsedGroup& group, std::uint32_t group_line) {
  if (group.blocks.empty()) {
    group.blocks.push_back(GroupBlock{group.group_line, 0, group.headings, group.units, group.types,
                                      group.heading_line, group.unit_line, group.type_line});
  }
  GroupBlock next;
  next.group_line = group_line;
  next.first_row = std::uint32_t(group.rows.size());
  group.blocks.push_back(std::move(next));
}

namespace {

// The list and line of one kind of header row; ParsedGroup and GroupBlock name them alike.
template <class Holder>
std::pair<std::vector<std::string>*, std::optional<std::uint32_t>*> header_slots(Holder& holder, HeaderRow which) {
  switch (which) {
    case HeaderRow::Heading: return {&holder.headings, &holder.heading_line};
    case HeaderRow::Unit: return {&holder.units, &holder.unit_line};
    case HeaderRow::Type: break;
  }
  return {&holder.types, &holder.type_line};
}

}  // namespace

void file_header_row(ParsedGroup& group, HeaderRow which, std::vector<std::string>&& values, std::uint32_t line) {
  if (!group.blocks.empty()) {
    auto [list, at] = header_slots(group.blocks.back(), which);
    *list = values;
    *at = line;
  }
  auto [list, at] = header_slots(group, which);
  *list = std::move(values);
  *at = line;
}

std::string_view record_text(const ParsedFile& file, const RecordSpan& record) {
  return std::string_view(*file.text).substr(record.start, record.end - record.start);
}

}  // namespace qdl::text
