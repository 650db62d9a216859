// Cell and record accessors of the parsed-document model.
#include "text/model.hpp"

namespace qdl::text {

std::vector<std::string> row_cells_padded(const ParsedGroup& group, const DataRow& row, std::size_t count) {
  std::vector<std::string> out(count);
  const std::size_t have = row.cell_count < count ? row.cell_count : count;
  for (std::size_t i = 0; i < have; ++i) out[i] = span_text(*group.text, group.cells[row.first_cell + i]);
  return out;
}

std::span<const Span> row_cell_spans(const ParsedGroup& group, const DataRow& row) {
  return std::span<const Span>(group.cells).subspan(row.first_cell, row.cell_count);
}

std::string_view record_text(const ParsedFile& file, const RecordSpan& record) {
  return std::string_view(*file.text).substr(record.start, record.end - record.start);
}

}  // namespace qdl::text
