// A group written in several blocks (its GROUP row repeated): when its
// blocks are one table, how a reader reads them as one, and why a document's
// groups cannot be read as tables of named columns at all. Every reader that
// returns a group's rows goes through here, so that no value is read under
// another block's heading, unit or TYPE.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "text/model.hpp"

namespace qdl::text {

// Two blocks of a group that differ in one kind of header row (a block
// without the row differs from one with it): the group's code, the GROUP
// lines of the earlier and the later block, and the row that differs.
struct BlockClash {
  std::string code;
  std::uint32_t first_line = 0;
  std::uint32_t line = 0;
  HeaderRow row = HeaderRow::Heading;
};

// For readers that take a group's rows under one set of header rows as they
// stand (the merge, the comparison, the fixer): the block whose HEADING, UNIT
// or TYPE row differs from its group's first block's, the one first in the
// file; none when every repeated group's blocks have the same three rows (the
// usual case: no group repeats). HEADING rows are compared first, then UNIT,
// then TYPE; blocks whose HEADING rows name the same headings in another
// order are compared by heading name on their UNIT and TYPE rows, the row
// named being the UNIT or TYPE row that differs so, else the HEADING row. Of
// a group's blocks, the first that differs otherwise than in heading order is
// named, else the first that differs at all.
[[nodiscard]] std::optional<BlockClash> block_clash(const ParsedFile& file);

// "group LOCA is written in blocks with different UNIT rows (GROUP rows on
// lines 7 and 13)".
[[nodiscard]] std::string block_clash_text(const BlockClash& clash);

// "HEADING", "UNIT" or "TYPE".
[[nodiscard]] std::string_view header_row_tag(HeaderRow row);

// A block whose rows cannot be read under the group's table columns: the
// clash of it and the block whose HEADING row stands, with the reason ("the
// block on line 7 names LOCA_FDEP, which the HEADING row of the block on
// line 13 (the table's columns) lacks").
struct UnreadableBlock {
  BlockClash clash;
  std::string reason;
};

// The clash text, " and cannot be read as one table: " and the reason: the
// text every reader refuses such a group with, in its own failure form.
[[nodiscard]] std::string unreadable_block_text(const UnreadableBlock& block);

// A group written in blocks, read as one table: the columns are the last
// HEADING row's block's (its HEADING, UNIT and TYPE rows), and every block's
// rows are read by heading name into them, a heading a block lacks read as an
// empty cell and the cells past a block's headings kept after the columns.
// None when the group needs no reading (one block, no HEADING row at all, or
// blocks whose HEADING rows are the columns' and whose header rows are the
// group's). A block with DATA rows cannot be read so when it has no HEADING
// row, names a heading the columns lack or names one twice, or gives a
// heading another UNIT or TYPE than the columns do (a block without a UNIT or
// TYPE row beside columns with one, or the other way round, included).
[[nodiscard]] Expected<std::optional<ParsedGroup>, UnreadableBlock> rows_by_heading_name(const ParsedGroup& group);

// Every group of `file` read as rows_by_heading_name reads it, in place; the
// first group in group order that cannot be read so. After a failure the file
// is partly read: the caller drops it.
[[nodiscard]] Expected<Ok, UnreadableBlock> read_blocks_by_heading_name(ParsedFile& file);

// Every group of `file` whose blocks differ at most in the order of their
// headings (each block names the same headings, each once, with the same
// UNIT and TYPE per heading and the same kinds of header rows) read as one
// table in place, as rows_by_heading_name reads it. A group whose blocks
// differ otherwise is left as it stands, for group_shape_fault to name: for
// the readers that refuse blocks that are not one table (the merge, the
// comparison) and read a group's rows under its last HEADING row.
void read_reordered_blocks(ParsedFile& file);

// Whether some group of `file` is written in more than one block.
[[nodiscard]] bool has_repeated_group(const ParsedFile& file);

// The HEADING row of the block that holds DATA row `row` (the group's own
// when it is written once): the headings the row's cells were written under.
[[nodiscard]] std::span<const std::string> row_block_headings(const ParsedGroup& group, std::uint32_t row);

// Why a group's DATA rows have no headings to be read under, or none: it
// has no HEADING row ("group DETL has no HEADING row (GROUP row on line 7)")
// or its HEADING row names none ("group DETL has a HEADING row that names no
// heading (line 8)").
[[nodiscard]] std::optional<std::string> headingless_group_text(const ParsedGroup& group);

// Why a reader that puts every DATA value in a column named by its heading
// (the merge, the comparison) cannot read the document: a group written in
// blocks whose header rows differ (block_clash), a group without headings
// (headingless_group_text), or a group that names a heading twice (its two
// columns would be one).
struct GroupShapeFault {
  enum class Kind : std::uint8_t { Blocks, NoHeadings, RepeatedHeading };
  Kind kind = Kind::Blocks;
  std::string code;
  // What is wrong, with the lines: "group LOCA is written in blocks with
  // different UNIT rows (GROUP rows on lines 7 and 13)", "group DETL has no
  // HEADING row (GROUP row on line 7)", "group LOCA names the heading
  // LOCA_REM twice (HEADING row on line 8)".
  std::string what;
  HeaderRow row = HeaderRow::Heading;  // Blocks: the header row that differs
};

// The first fault of the document: a block clash first (block_clash), then,
// group by group in group order, a group without headings and a heading
// named twice; none when every group can be read so.
[[nodiscard]] std::optional<GroupShapeFault> group_shape_fault(const ParsedFile& file);

// The fault's text with its remedy, `reading` naming what the reader does
// ("a merge", "a comparison"): "group LOCA is written in blocks with different
// HEADING rows (GROUP rows on lines 7 and 13), so its rows do not share one
// set of headings and a merge would read one block's values under another's.
// Write the group as one block, ...".
[[nodiscard]] std::string group_shape_fault_text(const GroupShapeFault& fault, std::string_view reading);

}  // namespace qdl::text
