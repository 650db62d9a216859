// The parsed-document model: one decoded text per document, and every group,
// row, cell and record described by 32-bit byte offsets into it. Plain data;
// the shared text's reference count is atomic, so a ParsedFile may move to or
// be read from another thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qdl::text {

// The document text, shared by the file and all its groups.
using SharedText = std::shared_ptr<const std::string>;

// Offsets into the text are 32-bit: a document's text holds at most this many bytes.
inline constexpr std::uint64_t kMaxTextBytes = 0xFFFFFFFFull;

// Byte range [start, end) of a cell in the text; a quoted cell's range excludes the quotes.
// Trivial on purpose (no member initializers), so that runs of spans are copied
// as memory: `Span{}` is the empty span, a bare `Span s;` is uninitialized.
struct Span {
  std::uint32_t start;
  std::uint32_t end;
};

// One record (logical row) of the input: its first line, its decoded content
// in the text (terminator excluded) and whether a CR LF ended it.
struct RecordSpan {
  std::uint32_t line = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool ended_crlf = false;
};

// One DATA row: its line and its run of cells in the group's `cells`. Rows
// are neither padded nor cut to the heading count.
struct DataRow {
  std::uint32_t line = 0;
  std::uint32_t first_cell = 0;
  std::uint32_t cell_count = 0;
};

// One GROUP row of the input.
struct GroupOccurrence {
  std::string code;
  std::uint64_t offset = 0;  // source byte offset where the GROUP row starts (0 for the first record, BOM or not)
  std::uint32_t line = 0;
};

struct ParsedGroup {
  std::string code;  // unquoted, not trimmed; may be empty unless parsed with strict_structure
  std::vector<std::string> headings, units, types;  // of the latest HEADING / UNIT / TYPE row
  std::optional<std::uint32_t> heading_line, unit_line, type_line;
  std::uint32_t group_line = 0;    // first GROUP row with this code
  std::uint64_t group_offset = 0;  // its source byte offset
  std::vector<DataRow> rows;       // every DATA row of every occurrence, in file order
  std::vector<Span> cells;
  std::vector<std::uint64_t> row_offsets;  // parallel to rows, only with keep_source_offsets
  SharedText text;                          // the owning file's text
};

struct ParsedFile {
  SharedText text;
  std::map<std::string, ParsedGroup, std::less<>> groups;  // ordered bytewise by code
  std::vector<std::string> group_order;                    // distinct codes, by first GROUP row
  std::vector<GroupOccurrence> group_records;              // every GROUP row, in file order
  std::vector<RecordSpan> records;                         // every record, blank ones included
  std::vector<std::uint64_t> record_offsets;               // parallel to records, only with keep_source_offsets
  std::uint64_t input_len = 0;
  std::uint32_t record_count = 0;
  bool had_bom = false;
  bool text_is_source = true;  // every record decoded to exactly its source bytes

  const ParsedGroup* group(std::string_view code) const {
    auto it = groups.find(code);
    return it == groups.end() ? nullptr : &it->second;
  }
};

// The text of a span of a shared text.
[[nodiscard]] inline std::string_view span_text(const std::string& text, Span s) {
  return std::string_view(text.data() + s.start, s.end - s.start);
}

// Cell `i` of `row` (counted after the DATA tag) as a view into the group's
// text; none when `i` is not below the row's cell count. Called per cell.
[[nodiscard]] inline std::optional<std::string_view> group_cell(const ParsedGroup& group, const DataRow& row,
                                                                std::size_t i) {
  if (i >= row.cell_count) return std::nullopt;
  return span_text(*group.text, group.cells[row.first_cell + i]);
}

// group_cell, with a cell past the row's end read as the empty text.
[[nodiscard]] inline std::string_view group_cell_or_empty(const ParsedGroup& group, const DataRow& row,
                                                          std::size_t i) {
  if (i >= row.cell_count) return {};
  return span_text(*group.text, group.cells[row.first_cell + i]);
}

// Exactly `count` strings: the row's cells, padded with empty strings; cells
// beyond `count` are left out.
[[nodiscard]] std::vector<std::string> row_cells_padded(const ParsedGroup& group, const DataRow& row,
                                                        std::size_t count);

// The row's run of cell spans.
[[nodiscard]] std::span<const Span> row_cell_spans(const ParsedGroup& group, const DataRow& row);

// The text of one record (terminator excluded).
[[nodiscard]] std::string_view record_text(const ParsedFile& file, const RecordSpan& record);

}  // namespace qdl::text
