// The emitter's own line writer and `write_document`: groups written into a
// ParsedFileBuilder, so the emitted bytes are also a ParsedFile that the emit
// judge validates without parsing them again.
#include <cstring>

#include "common/bytes.hpp"
#include "text/builder.hpp"
#include "write/write.hpp"

namespace qdl::write {
namespace {

// Field spans are 32-bit like every offset of the model; the builder refuses a
// line ending past 4 GiB before it reads them.
std::uint32_t offset32(std::size_t offset) { return static_cast<std::uint32_t>(offset); }

Expected<Ok, EmitError> write_and_register(text::ParsedFileBuilder& builder, text::BuiltRowKind kind,
                                           std::span<const std::string_view> cells,
                                           std::vector<text::FieldSpan>& spans) {
  auto line = write_quoted_line(builder.text, cells, spans);
  if (!line) return unexpected(std::move(line).error());
  const std::span<const text::FieldSpan> after_tag =
      spans.empty() ? std::span<const text::FieldSpan>{} : std::span<const text::FieldSpan>(spans).subspan(1);
  auto pushed = text::push_built_line(builder, static_cast<std::uint8_t>(kind), line->first, line->second, after_tag);
  if (!pushed) return unexpected(verdict_record_error(pushed.error()));
  return Ok{};
}

// Marks the rows whose cells hold a quote, CR or LF: one scan of the group's
// text per byte, a look-up per hit (such rows are rare).
std::vector<bool> rows_needing_care(const DataRows& rows) {
  std::vector<bool> marked(rows.size(), false);
  const std::string_view text = rows.all_text();
  for (const char c : {'"', '\r', '\n'}) {
    for (std::size_t at = 0; at < text.size();) {
      const void* hit = std::memchr(text.data() + at, c, text.size() - at);
      if (hit == nullptr) break;
      const std::size_t offset = std::size_t(static_cast<const char*>(hit) - text.data());
      marked[rows.row_at_text_offset(offset)] = true;
      at = offset + 1;
    }
  }
  return marked;
}

// The empty line before a group when one was written before, then its GROUP,
// HEADING, UNIT and TYPE lines.
Expected<Ok, EmitError> write_group_head(text::ParsedFileBuilder& builder, const GroupMatrix& group) {
  std::vector<text::FieldSpan> spans;
  if (builder.group_written) {
    const std::size_t at = builder.text.size();
    builder.text.append("\r\n", 2);
    auto pushed = text::push_built_line(builder, static_cast<std::uint8_t>(text::BuiltRowKind::Blank), at, at, {});
    if (!pushed) return unexpected(verdict_record_error(pushed.error()));
  }
  const std::size_t width = group.headings.size();
  std::vector<std::string_view> line;
  line.reserve(width + 1);

  line.assign({std::string_view("GROUP"), std::string_view(group.code)});
  if (auto r = write_and_register(builder, text::BuiltRowKind::Group, line, spans); !r) return r;

  line.assign(1, "HEADING");
  for (const std::string& h : group.headings) line.emplace_back(h);
  if (auto r = write_and_register(builder, text::BuiltRowKind::Heading, line, spans); !r) return r;

  if (auto r = write_and_register(builder, text::BuiltRowKind::Unit, tagged_row("UNIT", group.units, width, ""), spans); !r)
    return r;
  return write_and_register(builder, text::BuiltRowKind::Type, tagged_row("TYPE", group.types, width, "X"), spans);
}

// Writes DATA line `row` of `rows` and registers it. `plain`: no cell of the
// row holds a quote, CR or LF, and the cells are copied without a look.
Expected<Ok, EmitError> write_data_row(text::ParsedFileBuilder& builder, const DataRows& rows, std::size_t row,
                                       bool plain, std::vector<text::FieldSpan>& spans) {
  const std::size_t n = rows.width(row);
  if (!plain) {
    std::vector<std::string_view> line;
    line.reserve(n + 1);
    line.push_back("DATA");
    for (std::size_t k = 0; k < n; ++k) line.push_back(rows.cell(row, k));
    return write_and_register(builder, text::BuiltRowKind::Data, line, spans);
  }
  // Fast path: nothing to double or refuse. The line's length is known, so
  // the text grows once and the cells are copied inline, not by a library
  // call each.
  std::string& text = builder.text;
  std::size_t length = 6 + 2;  // "DATA" in quotes, CR LF
  for (std::size_t k = 0; k < n; ++k) length += 3 + rows.cell(row, k).size();
  const std::size_t line_start = text.size();
  text.resize(line_start + length);
  auto* out = reinterpret_cast<std::uint8_t*>(text.data());
  std::size_t at = line_start;
  copy_bytes(out + at, reinterpret_cast<const std::uint8_t*>("\"DATA\""), 6);
  at += 6;
  spans.clear();
  const bool indexed = builder.index_data;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view cell = rows.cell(row, k);
    out[at] = ',';
    out[at + 1] = '"';
    at += 2;
    copy_bytes(out + at, reinterpret_cast<const std::uint8_t*>(cell.data()), cell.size());
    if (indexed) spans.push_back({offset32(at), offset32(at + cell.size()), false});
    at += cell.size();
    out[at++] = '"';
  }
  const std::size_t line_end = at;
  out[at] = '\r';
  out[at + 1] = '\n';
  auto pushed = builder.push_line(static_cast<std::uint8_t>(text::BuiltRowKind::Data), line_start, line_end, spans,
                                  /*may_break=*/false);
  if (!pushed) return unexpected(verdict_record_error(pushed.error()));
  return Ok{};
}

}  // namespace

EmitError verdict_record_error(const text::ParseError& error) {
  return EmitError::write("verdict record: " + text::parse_error_debug(error));
}

Expected<std::pair<std::size_t, std::size_t>, EmitError> write_quoted_line(std::string& text,
                                                                           std::span<const std::string_view> cells,
                                                                           std::vector<text::FieldSpan>& spans) {
  if (auto refused = find_newline_cell(cells)) return unexpected(std::move(*refused));
  spans.clear();
  const std::size_t line_start = text.size();
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) text.push_back(',');
    first = false;
    const std::string_view value = cell;
    const std::size_t before = text.size();
    append_quoted_field(text, value);
    // Inside the quotes; doubled quotes made the content longer than the value.
    const std::size_t content_start = before + 1;
    const std::size_t content_end = text.size() - 1;
    spans.push_back({offset32(content_start), offset32(content_end), content_end - content_start != value.size()});
  }
  const std::size_t line_end = text.size();
  text.append("\r\n", 2);
  return std::pair{line_start, line_end};
}

Expected<Ok, EmitError> write_document(text::ParsedFileBuilder& builder, const GroupMatrix& group) {
  if (auto r = write_group_head(builder, group); !r) return r;
  const DataRows& rows = group.rows;
  // Each DATA line: the tag, quotes and commas around every cell, CR LF.
  builder.text.reserve(builder.text.size() + rows.all_text().size() + 3 * rows.cell_count() + 10 * rows.size());
  // Only the rows holding a quote, CR or LF need their cells looked at.
  const std::vector<bool> needs_care = rows_needing_care(rows);
  std::vector<text::FieldSpan> spans;
  for (std::size_t row = 0; row < rows.size(); ++row)
    if (auto r = write_data_row(builder, rows, row, !needs_care[row], spans); !r) return r;
  builder.group_written = true;
  return Ok{};
}

}  // namespace qdl::write
