// Groups written in several blocks, read as one table or refused; groups no
// table of named columns can hold.
#include "text/blocks.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "unicode/unicode.hpp"

namespace qdl::text {
namespace {

// The list and line of one kind of header row of a block.
struct HeaderCells {
  const std::vector<std::string>& cells;
  const std::optional<std::uint32_t>& line;
};

HeaderCells header_cells(const GroupBlock& block, HeaderRow row) {
  switch (row) {
    case HeaderRow::Heading: return {block.headings, block.heading_line};
    case HeaderRow::Unit: return {block.units, block.unit_line};
    case HeaderRow::Type: break;
  }
  return {block.types, block.type_line};
}

constexpr HeaderRow kHeaderRows[] = {HeaderRow::Heading, HeaderRow::Unit, HeaderRow::Type};

bool same_row(const GroupBlock& a, const GroupBlock& b, HeaderRow row) {
  const HeaderCells x = header_cells(a, row), y = header_cells(b, row);
  return x.cells == y.cells && x.line.has_value() == y.line.has_value();
}

std::string block_on(std::uint32_t line) { return "the block on line " + std::to_string(line); }

// How the block on `standing_line`, whose HEADING row is the table's columns, is named in a reason.
std::string columns_block(std::uint32_t standing_line) { return block_on(standing_line) + " (the table's columns)"; }

// The position in `block` of every name of `headings` (the table's columns,
// the HEADING row of the block on `standing_line`); why the block cannot be
// read so when it names a heading the columns lack or a name stands twice.
Expected<std::vector<std::optional<std::uint32_t>>, std::string> positions_by_name(
    std::span<const std::string> headings, std::span<const std::string> block, std::uint32_t standing_line) {
  std::vector<std::optional<std::uint32_t>> positions(headings.size());
  for (std::uint32_t b = 0; b < block.size(); ++b) {
    std::optional<std::uint32_t> column;
    for (std::uint32_t j = 0; j < headings.size(); ++j) {
      if (headings[j] != block[b]) continue;
      if (column)
        return unexpected("names " + block[b] + ", which " + block_on(standing_line) + " names twice");
      column = j;
    }
    if (!column)
      return unexpected("names " + block[b] + ", which the HEADING row of " + columns_block(standing_line) + " lacks");
    if (positions[*column]) return unexpected("names " + block[b] + " twice");
    positions[*column] = b;
  }
  return positions;
}

std::optional<std::string_view> cell_at(const std::vector<std::string>& cells, std::optional<std::uint32_t> at) {
  if (!at || *at >= cells.size()) return std::nullopt;
  return std::string_view(cells[*at]);
}

// Why `block`'s UNIT or TYPE row (`row`) gives one of its headings another
// text than the columns' block gives it, read through `positions` (each
// column's position in `block`); none when they agree.
std::optional<std::string> header_disagreement(const GroupBlock& block, const GroupBlock& standing, HeaderRow row,
                                               std::span<const std::optional<std::uint32_t>> positions) {
  const HeaderCells own = header_cells(block, row), columns = header_cells(standing, row);
  const std::string tag(header_row_tag(row));
  if (own.line.has_value() != columns.line.has_value())
    return block_on(block.group_line) + (own.line ? " has a " : " has no ") + tag + " row and " +
           columns_block(standing.group_line) + (own.line ? " has none" : " has one");
  for (std::uint32_t j = 0; j < positions.size(); ++j) {
    if (!positions[j]) continue;
    const std::optional<std::string_view> mine = cell_at(own.cells, positions[j]), theirs = cell_at(columns.cells, j);
    if (mine == theirs) continue;
    return block_on(block.group_line) + " gives " + standing.headings[j] +
           (mine ? " the " + tag + " " + unicode::quoted_literal(*mine) : " no " + tag) + " and " +
           columns_block(standing.group_line) + " gives it " + (theirs ? unicode::quoted_literal(*theirs) : "none");
  }
  return std::nullopt;
}

// Why `block`'s rows cannot be read under the columns of `standing`, or the
// position in `block` of each column (identity when its HEADING row is the
// columns').
Expected<std::vector<std::optional<std::uint32_t>>, UnreadableBlock> column_positions(const ParsedGroup& group,
                                                                                       const GroupBlock& block,
                                                                                       const GroupBlock& standing) {
  auto refuse = [&](HeaderRow row, std::string reason) {
    const auto [early, late] = std::minmax(block.group_line, standing.group_line);
    return unexpected(UnreadableBlock{{group.code, early, late, row}, std::move(reason)});
  };
  const std::string named = block_on(block.group_line);
  if (!block.heading_line) return refuse(HeaderRow::Heading, named + " has DATA rows and no HEADING row");
  std::vector<std::optional<std::uint32_t>> positions(standing.headings.size());
  if (block.headings == standing.headings) {
    for (std::uint32_t j = 0; j < positions.size(); ++j) positions[j] = j;
  } else {
    auto found = positions_by_name(standing.headings, block.headings, standing.group_line);
    if (!found) return refuse(HeaderRow::Heading, named + " " + std::move(found).error());
    positions = std::move(*found);
  }
  for (HeaderRow row : {HeaderRow::Unit, HeaderRow::Type})
    if (auto why = header_disagreement(block, standing, row, positions)) return refuse(row, std::move(*why));
  return positions;
}

// `row`'s cells of a block in the order `order` gives (each heading's
// position in the block), then the cells past its headings in their own
// order; a cell the row lacks is none.
std::vector<std::optional<std::string_view>> cells_in_order(const HeaderCells& row,
                                                            std::span<const std::uint32_t> order) {
  std::vector<std::optional<std::string_view>> out;
  out.reserve(std::max(order.size(), row.cells.size()));
  for (std::uint32_t at : order) out.push_back(cell_at(row.cells, at));
  for (std::size_t i = order.size(); i < row.cells.size(); ++i) out.emplace_back(row.cells[i]);
  return out;
}

// The position in `block` of each of `first`'s headings when both HEADING
// rows name the same headings, each once; none otherwise.
std::optional<std::vector<std::uint32_t>> heading_order(const GroupBlock& block, const GroupBlock& first) {
  if (!block.heading_line || !first.heading_line || block.headings.size() != first.headings.size())
    return std::nullopt;
  std::unordered_map<std::string_view, std::uint32_t> in_block;
  for (std::uint32_t i = 0; i < block.headings.size(); ++i)
    if (!in_block.emplace(block.headings[i], i).second) return std::nullopt;
  std::vector<std::uint32_t> order;
  std::vector<bool> taken(block.headings.size(), false);
  for (const std::string& h : first.headings) {
    const auto at = in_block.find(h);
    if (at == in_block.end() || taken[at->second]) return std::nullopt;
    taken[at->second] = true;
    order.push_back(at->second);
  }
  return order;
}

// How a block differs from its group's first block: in which header row, and
// whether in the order of its headings alone.
struct BlockDifference {
  HeaderRow row = HeaderRow::Heading;
  bool order_only = false;
};

// How `block` differs from `first`, or none when their header rows are the
// same: the first row that differs as written (HEADING, UNIT, TYPE), except
// that blocks naming the same headings in another order are compared by name
// on their UNIT and TYPE rows (a row's presence and its cells past the
// headings included), so that the row named is the one that keeps them from
// being one table.
std::optional<BlockDifference> block_difference(const GroupBlock& block, const GroupBlock& first) {
  const auto differs = std::find_if(std::begin(kHeaderRows), std::end(kHeaderRows),
                                    [&](HeaderRow row) { return !same_row(block, first, row); });
  if (differs == std::end(kHeaderRows)) return std::nullopt;
  if (*differs != HeaderRow::Heading) return BlockDifference{*differs};
  const std::optional<std::vector<std::uint32_t>> order = heading_order(block, first);
  if (!order) return BlockDifference{HeaderRow::Heading};
  std::vector<std::uint32_t> identity(order->size());
  for (std::uint32_t j = 0; j < identity.size(); ++j) identity[j] = j;
  for (HeaderRow row : {HeaderRow::Unit, HeaderRow::Type}) {
    const HeaderCells own = header_cells(block, row), theirs = header_cells(first, row);
    if (own.line.has_value() != theirs.line.has_value() ||
        cells_in_order(own, *order) != cells_in_order(theirs, identity))
      return BlockDifference{row};
  }
  return BlockDifference{HeaderRow::Heading, true};
}

}  // namespace

std::string_view header_row_tag(HeaderRow row) {
  switch (row) {
    case HeaderRow::Heading: return "HEADING";
    case HeaderRow::Unit: return "UNIT";
    case HeaderRow::Type: break;
  }
  return "TYPE";
}

std::optional<BlockClash> block_clash(const ParsedFile& file) {
  std::optional<BlockClash> first;
  for (const auto& [code, group] : file.groups) {
    const std::vector<GroupBlock>& blocks = group.blocks;
    // The group's first block that differs otherwise than in heading order, else its first that differs at all.
    std::optional<std::size_t> named;
    std::optional<BlockDifference> why;
    for (std::size_t k = 1; k < blocks.size(); ++k) {
      const std::optional<BlockDifference> differs = block_difference(blocks[k], blocks[0]);
      if (!differs || (why && differs->order_only)) continue;
      named = k;
      why = differs;
      if (!differs->order_only) break;
    }
    if (named && (!first || blocks[*named].group_line < first->line))
      first = BlockClash{code, blocks[0].group_line, blocks[*named].group_line, why->row};
  }
  return first;
}

std::string block_clash_text(const BlockClash& clash) {
  return "group " + clash.code + " is written in blocks with different " + std::string(header_row_tag(clash.row)) +
         " rows (GROUP rows on lines " + std::to_string(clash.first_line) + " and " + std::to_string(clash.line) + ")";
}

std::string unreadable_block_text(const UnreadableBlock& block) {
  return block_clash_text(block.clash) + " and cannot be read as one table: " + block.reason;
}

Expected<std::optional<ParsedGroup>, UnreadableBlock> rows_by_heading_name(const ParsedGroup& group) {
  const std::vector<GroupBlock>& blocks = group.blocks;
  // The block whose HEADING row is the table's columns: the last one with a HEADING row.
  const GroupBlock* standing = nullptr;
  for (const GroupBlock& b : blocks)
    if (b.heading_line) standing = &b;
  if (!standing) return std::optional<ParsedGroup>();

  auto rows_of = [&](std::size_t k) {
    const std::uint32_t last = k + 1 < blocks.size() ? blocks[k + 1].first_row : std::uint32_t(group.rows.size());
    return std::pair{blocks[k].first_row, last};
  };
  // Each block's column positions; none for a block read as it stands.
  std::vector<std::optional<std::vector<std::optional<std::uint32_t>>>> positions(blocks.size());
  // The group's header rows are the columns' unless a later block without a
  // HEADING row brought its own UNIT or TYPE row.
  bool as_written = group.heading_line == standing->heading_line && group.unit_line == standing->unit_line &&
                    group.type_line == standing->type_line;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const auto [first, last] = rows_of(k);
    if (first == last || &blocks[k] == standing) continue;
    QDL_TRY(found, column_positions(group, blocks[k], *standing));
    if (blocks[k].headings == standing->headings) continue;
    positions[k] = std::move(found);
    as_written = false;
  }
  if (as_written) return std::optional<ParsedGroup>();

  ParsedGroup out;
  out.code = group.code;
  out.headings = standing->headings;
  out.units = standing->units;
  out.types = standing->types;
  out.heading_line = standing->heading_line;
  out.unit_line = standing->unit_line;
  out.type_line = standing->type_line;
  out.group_line = group.group_line;
  out.group_offset = group.group_offset;
  out.row_offsets = group.row_offsets;
  out.text = group.text;
  out.unfiled = group.unfiled;
  out.rows.reserve(group.rows.size());
  out.cells.reserve(group.cells.size());
  const std::size_t width = out.headings.size();
  std::vector<Span> spans;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const auto [first, last] = rows_of(k);
    const std::size_t block_width = blocks[k].headings.size();
    for (std::uint32_t r = first; r < last; ++r) {
      const DataRow& row = group.rows[r];
      DataRow moved{row.line, std::uint32_t(out.cells.size()), row.cell_count};
      if (!positions[k]) {
        for (std::uint32_t i = 0; i < row.cell_count; ++i) out.cells.push_back(group.cells[row.first_cell + i]);
      } else {
        const auto& at = *positions[k];
        spans.assign(width, Span{0, 0});
        for (std::size_t j = 0; j < width; ++j)
          if (at[j] && *at[j] < row.cell_count) spans[j] = group.cells[row.first_cell + *at[j]];
        // Cells past the block's own headings belong to none of them: kept after the columns.
        for (std::uint32_t i = std::uint32_t(block_width); i < row.cell_count; ++i)
          spans.push_back(group.cells[row.first_cell + i]);
        out.cells.append(spans.data(), spans.size());
        moved.cell_count = std::uint32_t(spans.size());
      }
      out.rows.push_back(moved);
    }
  }
  return std::optional<ParsedGroup>(std::move(out));
}

Expected<Ok, UnreadableBlock> read_blocks_by_heading_name(ParsedFile& file) {
  for (const std::string& code : file.group_order) {
    const auto it = file.groups.find(code);
    if (it == file.groups.end() || it->second.blocks.empty()) continue;
    QDL_TRY(read, rows_by_heading_name(it->second));
    if (read) it->second = std::move(*read);
  }
  return Ok{};
}

void read_reordered_blocks(ParsedFile& file) {
  for (auto& [code, group] : file.groups) {
    const std::vector<GroupBlock>& blocks = group.blocks;
    if (blocks.empty()) continue;
    bool reordered = false;
    const bool one_table = std::all_of(blocks.begin() + 1, blocks.end(), [&](const GroupBlock& block) {
      const std::optional<BlockDifference> differs = block_difference(block, blocks[0]);
      reordered = reordered || differs.has_value();
      return !differs || differs->order_only;
    });
    if (!one_table || !reordered) continue;
    auto read = rows_by_heading_name(group);
    if (!read) continue;  // not reached: blocks so alike are read by name
    if (*read) {
      group = std::move(**read);
    } else {
      // Only blocks without DATA rows were reordered: every row already
      // stands under the group's header rows, one table as it stands.
      group.blocks.clear();
    }
  }
}

bool has_repeated_group(const ParsedFile& file) {
  return std::any_of(file.groups.begin(), file.groups.end(),
                     [](const auto& entry) { return !entry.second.blocks.empty(); });
}

std::span<const std::string> row_block_headings(const ParsedGroup& group, std::uint32_t row) {
  if (group.blocks.empty()) return group.headings;
  const auto after = std::upper_bound(group.blocks.begin(), group.blocks.end(), row,
                                      [](std::uint32_t r, const GroupBlock& b) { return r < b.first_row; });
  return after == group.blocks.begin() ? std::span<const std::string>(group.headings) : std::prev(after)->headings;
}

std::optional<std::string> headingless_group_text(const ParsedGroup& group) {
  // A repeated group speaks through its last HEADING row, as its readers do.
  if (!group.heading_line)
    return "group " + group.code + " has no HEADING row (GROUP row on line " + std::to_string(group.group_line) + ")";
  if (group.headings.empty())
    return "group " + group.code + " has a HEADING row that names no heading (line " +
           std::to_string(*group.heading_line) + ")";
  return std::nullopt;
}

std::optional<GroupShapeFault> group_shape_fault(const ParsedFile& file) {
  using Kind = GroupShapeFault::Kind;
  if (auto clash = block_clash(file))
    return GroupShapeFault{Kind::Blocks, clash->code, block_clash_text(*clash), clash->row};
  for (const ParsedGroup* group : groups_in_order(file)) {
    if (auto why = headingless_group_text(*group))
      return GroupShapeFault{Kind::NoHeadings, group->code, std::move(*why)};
    // The blocks of the group are alike here: the first one's HEADING row speaks for all.
    const std::uint32_t line = group->blocks.empty() ? *group->heading_line : *group->blocks[0].heading_line;
    std::unordered_set<std::string_view> seen;
    for (const std::string& h : group->headings)
      if (!seen.insert(h).second)
        return GroupShapeFault{Kind::RepeatedHeading, group->code,
                               "group " + group->code + " names the heading " + h + " twice (HEADING row on line " +
                                   std::to_string(line) + ")"};
  }
  return std::nullopt;
}

std::string group_shape_fault_text(const GroupShapeFault& fault, std::string_view reading) {
  using Kind = GroupShapeFault::Kind;
  switch (fault.kind) {
    case Kind::Blocks: {
      static constexpr std::string_view kNouns[] = {"headings", "units", "TYPEs"};
      return fault.what + ", so its rows do not share one set of " + std::string(kNouns[std::size_t(fault.row)]) +
             " and " + std::string(reading) +
             " would read one block's values under another's. Write the group as one block, or give every block "
             "the same " + std::string(header_row_tag(fault.row)) + " row.";
    }
    case Kind::NoHeadings:
      return fault.what + ", so " + std::string(reading) +
             " would have no headings to read its DATA rows under. Add the group's HEADING, UNIT and TYPE rows, or "
             "leave the group out.";
    case Kind::RepeatedHeading:
      return fault.what + ", so " + std::string(reading) +
             " would read its two columns as one and lose one of them. fix_file's rename_duplicate_heading fix "
             "renames the repeated one: run it on this file first.";
  }
  return {};
}

}  // namespace qdl::text
