// The emitter's own line writer and `write_document`: groups written into a
// ParsedFileBuilder, so the emitted bytes are also a ParsedFile that the emit
// judge validates without parsing them again.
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
  if (auto r = write_and_register(builder, text::BuiltRowKind::Type, tagged_row("TYPE", group.types, width, "X"), spans); !r)
    return r;

  for (std::size_t row = 0; row < group.rows.size(); ++row) {
    line.assign(1, "DATA");
    for (std::size_t k = 0, n = group.rows.width(row); k < n; ++k) line.push_back(group.rows.cell(row, k));
    if (auto r = write_and_register(builder, text::BuiltRowKind::Data, line, spans); !r) return r;
  }
  builder.group_written = true;
  return Ok{};
}

}  // namespace qdl::write
