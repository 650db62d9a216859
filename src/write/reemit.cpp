// Re-emit of a parsed document: the groups in file order, each once, with the
// UNIT, TYPE and DATA lines brought to the heading count. Cell texts are the
// parsed values, never re-typed; a document whose values cannot all be
// written as they were read is refused whole.
#include "common/fault.hpp"
#include "text/blocks.hpp"
#include "text/document.hpp"
#include "text/model.hpp"
#include "text/raw_groups.hpp"
#include "write/write.hpp"

namespace qdl::write {
namespace {

const std::string& group_text(const text::ParsedFile& file, const text::ParsedGroup& group) {
  static const std::string kEmpty;
  if (group.text) return *group.text;
  return file.text ? *file.text : kEmpty;
}

// The tag, then exactly `width` cells of `values`, empty where it is short.
template <class Line>
void fill_padded(Line& line, std::string_view tag, const std::vector<std::string>& values, std::size_t width) {
  line.clear();
  line.emplace_back(tag);
  for (std::size_t i = 0; i < width; ++i) line.emplace_back(i < values.size() ? std::string_view(values[i]) : "");
}

// The tag, then the row's cells cut or padded to `width`, as views of `text`.
template <class Line>
void fill_data(Line& line, const std::string& text, const text::ParsedGroup& group, const text::DataRow& row,
               std::size_t width) {
  line.clear();
  line.emplace_back(std::string_view("DATA"));
  const std::size_t have = row.cell_count < width ? row.cell_count : width;
  for (std::size_t i = 0; i < have; ++i) line.emplace_back(text::span_text(text, group.cells[row.first_cell + i]));
  for (std::size_t i = have; i < width; ++i) line.emplace_back(std::string_view());
}

}  // namespace

std::vector<GroupLines> matrices_from_parsed(const text::ParsedFile& file) {
  std::vector<GroupLines> out;
  out.reserve(file.group_order.size());
  std::vector<std::string_view> line;
  for (const std::string& code : file.group_order) {
    const text::ParsedGroup* group = file.group(code);
    if (!group) continue;
    const std::size_t width = group->headings.size();
    const std::string& text = group_text(file, *group);
    GroupLines entry;
    entry.code = code;
    entry.lines.reserve(3 + group->rows.size());
    auto keep = [&] { entry.lines.emplace_back(line.begin(), line.end()); };
    fill_padded(line, "HEADING", group->headings, width);
    keep();
    fill_padded(line, "UNIT", group->units, width);
    keep();
    fill_padded(line, "TYPE", group->types, width);
    keep();
    for (const text::DataRow& row : group->rows) {
      fill_data(line, text, *group, row, width);
      keep();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// Why the document cannot be written whole, or none: a group has no headings
// to write its cells under, or the groups do not hold all the input held
// (text::first_lost_text: a DATA, UNIT or TYPE row past the HEADING row of
// its block, which a line of the heading count would cut, a line the parse
// filed nowhere or in part, or a line whose cells lost text to its quoting),
// the first by line. Judged on the groups as written.
std::optional<std::string> unwritable_text(const text::ParsedFile& file) {
  for (const text::ParsedGroup* group : text::groups_in_order(file))
    if (auto why = text::headingless_group_text(*group))
      return text::group_shape_fault_text({text::GroupShapeFault::Kind::NoHeadings, group->code, std::move(*why)},
                                          "a re-emit");
  if (auto lost = text::first_lost_text(file, true)) return text::lost_text_refusal(*lost, "written back");
  return std::nullopt;
}

Unexpected<ReemitRefusal> refuse(std::string text) { return unexpected(ReemitRefusal{std::move(text)}); }

// The text of a document every group of which can be written whole, or the
// line writer's refusal of the first line holding CR or LF; `at(group, tag,
// line)` is told of each line before it is written (the row's tag and the
// line it starts on).
template <class At>
Expected<std::string, EmitError> write_parsed(const text::ParsedFile& file, const At& at) {
  std::string out;
  // Quoting adds about three bytes per cell; a quarter over the source is a fair first guess.
  if (file.text) out.reserve(file.text->size() + file.text->size() / 4 + 64);
  std::vector<std::string_view> line;
  bool first = true;
  for (const std::string& code : file.group_order) {
    const text::ParsedGroup* group = file.group(code);
    if (!group) continue;
    if (!first) out.append("\r\n", 2);
    first = false;
    const std::size_t width = group->headings.size();
    const std::string& text = group_text(file, *group);
    const std::string_view group_line[] = {"GROUP", code};
    at(*group, "GROUP", group->group_line);
    QDL_TRY_OK(write_ags_line(out, group_line));
    fill_padded(line, "HEADING", group->headings, width);
    at(*group, "HEADING", group->heading_line.value_or(0));
    QDL_TRY_OK(write_ags_line(out, line));
    fill_padded(line, "UNIT", group->units, width);
    at(*group, "UNIT", group->unit_line.value_or(0));
    QDL_TRY_OK(write_ags_line(out, line));
    fill_padded(line, "TYPE", group->types, width);
    at(*group, "TYPE", group->type_line.value_or(0));
    QDL_TRY_OK(write_ags_line(out, line));
    for (const text::DataRow& row : group->rows) {
      fill_data(line, text, *group, row, width);
      at(*group, "DATA", row.line);
      QDL_TRY_OK(write_ags_line(out, line));
    }
  }
  return out;
}

// The refusal of `error`, the writer's refusal of `file`: for a cell holding
// CR or LF, the file is written again, each line's row noted, up to the line
// it refuses, which the refusal names with its group and the cell's heading.
std::string write_refusal(const text::ParsedFile& file, const EmitError& error) {
  if (error.kind != EmitErrc::EmbeddedNewline) return emit_error_message(error);
  const text::ParsedGroup* group = nullptr;
  std::string_view tag;
  std::uint32_t line = 0;
  (void)write_parsed(file, [&](const text::ParsedGroup& g, std::string_view t, std::uint32_t l) {
    group = &g;
    tag = t;
    line = l;
  });
  if (!group) fault("a re-emit refused a line it does not write again");
  const bool under_heading = tag != "GROUP" && tag != "HEADING" && error.field >= 1 &&
                             error.field <= group->headings.size();
  return reemit_line_break_text(
      {tag, line, group->code, under_heading ? std::string_view(group->headings[error.field - 1]) : "", error.field});
}

}  // namespace

Expected<std::string, ReemitRefusal> reemit_parsed(const text::ParsedFile& file) {
  if (file.replaced) return refuse(text::replaced_bytes_text(*file.replaced, "the document"));
  std::optional<text::ParsedFile> by_name;
  if (text::has_repeated_group(file)) {
    by_name = file;
    if (auto read = text::read_blocks_by_heading_name(*by_name); !read)
      return refuse(text::unreadable_block_text(read.error()));
  }
  if (auto why = unwritable_text(file)) return refuse(std::move(*why));
  const text::ParsedFile& written = by_name ? *by_name : file;
  auto text = write_parsed(written, [](const text::ParsedGroup&, std::string_view, std::uint32_t) {});
  if (!text) return refuse(write_refusal(written, text.error()));
  return std::move(*text);
}

}  // namespace qdl::write
