// The writer's model and texts: the quoting rule, the rows of a group as
// text (DataRows), and the display texts of emit errors and of the compat
// path writer's failures.
#include <cstring>

#include "common/bytes.hpp"
#include "write/write.hpp"

namespace qdl::write {

// Which fields of `error` matter depends on its kind: `finding_count` for Invalid, `field` and
// `tag` for EmbeddedNewline, `text` for the other kinds that have a message.
std::string emit_error_message(const EmitError& error) {
  switch (error.kind) {
    case EmitErrc::Write:
      return "ags4 emit: write failed: " + error.text;
    case EmitErrc::Reparse:
      return "ags4 emit: building the output's verdict failed: " + error.text;
    case EmitErrc::Invalid:
      return "ags4 emit: strict mode rejected output (" + std::to_string(error.finding_count) + " finding(s))";
    case EmitErrc::EmbeddedNewline:
      // The text is fixed: the Python layer and users match on it.
      return "ags4 emit: cell contains an embedded CR/LF (field " + std::to_string(error.field) + " of a \"" +
             error.tag +
             "\" row); AGS4 Rule 6 forbids newlines within a field and there is no in-field escape \u2014 fix the "
             "value (fold CR/LF to a space) before emitting";
    case EmitErrc::UnwritableColumn:
      return "ags4 emit: " + error.text;
    // Has no message and falls out to the empty string. Listing it in place of a default label
    // lets compilers warn when a new kind is not handled.
    case EmitErrc::Count: break;
  }
  return {};
}

EmitError emit_write_error(const OsError& error) { return EmitError::write(error.text()); }

// The place is named by what is still readable: a GROUP row omits the group because its code is
// the broken cell, a HEADING row gives a field number because the heading itself is broken, and
// other rows give the heading. `write_refusal` passes an empty heading when the field matches
// none.
std::string reemit_line_break_text(const LineBreakAt& at) {
  std::string row = std::string(at.tag) + " row at line " + std::to_string(at.line);
  if (at.tag == "GROUP") row += " holds a line break in its group code";
  else if (at.tag == "HEADING") row += " in group " + std::string(at.group) + " holds a line break in field " +
                                       std::to_string(at.field);
  else row += " in group " + std::string(at.group) + " holds a line break under heading " + std::string(at.heading);
  return row +
         " (AGS4 Rule 6) \u2014 re-emitted parsed cells cannot contain an embedded CR/LF; fix_file folds line breaks "
         "inside fields into spaces.";
}

// Create, Flush and Place produce the same prefixes as TempFile, Flush and Rename in the
// `CompatWriteError` overload, so both must be changed together.
std::string compat_write_error_message(const files::WriteError& error) {
  switch (error.stage) {
    case files::WriteStage::Create: return "compat write: temp file: " + error.os.text();
    case files::WriteStage::Flush: return "compat write: flush: " + error.os.text();
    case files::WriteStage::Place: return "compat write: rename into place: " + error.os.text();
  }
  return {};
}

// Turns `a"b` into `a""b` without the surrounding quotes that `append_quoted_field` adds.
std::string double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out;
}

// The result holds views, so the tag, cells and pad must outlive it. Empty cells are padded as
// well as missing ones, and cells past `width` are dropped: cells "2DP" and "" with width 3 and
// pad "X" give the tag, 2DP, X, X.
std::vector<std::string_view> tagged_row(std::string_view tag, std::span<const std::string> cells, std::size_t width,
                                         std::string_view pad) {
  std::vector<std::string_view> out;
  out.reserve(width + 1);
  out.push_back(tag);
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(i < cells.size() && !cells[i].empty() ? std::string_view(cells[i]) : pad);
  return out;
}

// Writes `a"b` as `"a""b"`. Line breaks are not checked here; `write_quoted_line` refuses them
// before calling this.
void append_quoted_field(std::string& out, std::string_view cell) {
  out.push_back('"');
  // Fast path: no quote inside, one copy.
  for (const char* q; !cell.empty() && (q = static_cast<const char*>(std::memchr(cell.data(), '"', cell.size())));) {
    // `n` includes the quote found: for `a"b` it is 2, so `a"` is copied, the second quote added,
    // and the search goes on from `b`.
    const std::size_t n = std::size_t(q - cell.data()) + 1;
    out.append(cell.data(), n);
    out.push_back('"');
    cell.remove_prefix(n);
  }
  out.append(cell.data(), cell.size());
  out.push_back('"');
}

}  // namespace qdl::write

namespace qdl::write {

DataRows::DataRows(std::initializer_list<std::initializer_list<std::string_view>> rows) {
  for (const auto& row : rows) add_row(row);
}

// Cell texts lie back to back in `text_`; `cell_ends_` holds each cell's end offset and
// `row_ends_` the running cell count. Rows {ab, c}, {} and {d} give "abcd", ends 2, 3, 4 and row
// ends 2, 2, 3. The cells must not be views into this object's own `text_`, because the resize may
// move it.
void DataRows::append_row(std::span<const std::string_view> cells) {
  std::size_t total = 0;
  for (const std::string_view cell : cells) total += cell.size();
  std::size_t at = text_.size();
  text_.resize(at + total);
  auto* out = reinterpret_cast<std::uint8_t*>(text_.data());
  const std::size_t first = cell_ends_.size();
  cell_ends_.resize(first + cells.size());
  for (std::size_t k = 0; k < cells.size(); ++k) {
    copy_bytes(out + at, reinterpret_cast<const std::uint8_t*>(cells[k].data()), cells[k].size());
    at += cells[k].size();
    cell_ends_[first + k] = at;
  }
  row_ends_.push_back(cell_ends_.size());
}

// With row ends at offsets 3, 3 and 4, offset 3 gives row 2, passing over the empty row 1. An
// offset at or past the end of the text gives `size()`, which is no row.
std::size_t DataRows::row_at_text_offset(std::size_t offset) const noexcept {
  // Rows end at non-decreasing offsets: the first row ending past `offset`.
  std::size_t lo = 0, hi = size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // Rows before the first cell have a count of 0, where subtracting 1 would wrap around.
    const std::size_t end = row_ends_[mid] == 0 ? 0 : cell_ends_[row_ends_[mid] - 1];
    if (end > offset) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Rows come out in the sequence of `order`; a row listed twice is copied twice, and one not listed
// is left out.
DataRows DataRows::select_rows(std::span<const std::size_t> order) const {
  DataRows out;
  out.reserve(order.size(), cell_ends_.size(), text_.size());
  for (std::size_t r : order) {
    const std::size_t first = first_cell(r), end = row_ends_[r];
    const std::size_t begin = first == 0 ? 0 : cell_ends_[first - 1];
    // The row's cells are one run of the buffer: copied whole, ends shifted.
    const std::size_t shift = out.text_.size() - begin;
    // For an empty row the length is 0, without reading an end that may not exist.
    out.text_.append(text_, begin, (end == first ? begin : cell_ends_[end - 1]) - begin);
    // `shift` is unsigned and wraps when text moves towards the start, and the addition wraps
    // back: a cell ending at 4 in a row beginning at 3, copied first, ends at 1.
    for (std::size_t k = first; k < end; ++k) out.cell_ends_.push_back(cell_ends_[k] + shift);
    out.end_row();
  }
  return out;
}

// Chosen columns need not be adjacent in the buffer, so cells are copied one at a time, unlike in
// `select_rows`.
DataRows DataRows::select_columns(std::span<const std::size_t> order) const {
  DataRows out;
  out.reserve(size(), size() * order.size(), text_.size());
  for (std::size_t r = 0; r < size(); ++r) {
    for (std::size_t c : order) out.add_cell(cell(r, c));
    out.end_row();
  }
  return out;
}

}  // namespace qdl::write
