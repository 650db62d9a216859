// Re-emit of a parsed document: the groups in file order, each once, with the
// UNIT, TYPE and DATA lines brought to the heading count. Cell texts are the
// parsed values, never re-typed.
#include "text/model.hpp"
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

Expected<std::string, EmitError> reemit_parsed(const text::ParsedFile& file) {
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
    if (auto r = write_ags_line(out, group_line); !r) return unexpected(std::move(r).error());
    fill_padded(line, "HEADING", group->headings, width);
    if (auto r = write_ags_line(out, line); !r) return unexpected(std::move(r).error());
    fill_padded(line, "UNIT", group->units, width);
    if (auto r = write_ags_line(out, line); !r) return unexpected(std::move(r).error());
    fill_padded(line, "TYPE", group->types, width);
    if (auto r = write_ags_line(out, line); !r) return unexpected(std::move(r).error());
    for (const text::DataRow& row : group->rows) {
      fill_data(line, text, *group, row, width);
      if (auto r = write_ags_line(out, line); !r) return unexpected(std::move(r).error());
    }
  }
  return out;
}

}  // namespace qdl::write
