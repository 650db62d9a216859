// Writing AGS4 text: the one quoting rule, the line writers over their sinks,
// the error of every emit, and the byte-faithful writers of a parsed document
// (re-emit) and of compatibility-layer string matrices (MatrixStream).
//
// Every AGS4 line this system writes goes through `write_ags_line` or
// `write_quoted_line`: each field in double quotes with inner quotes doubled,
// fields joined by commas, CR LF at the end. A field holding CR or LF cannot be
// written (the format has no escape for it) and refuses the whole line.
// Nothing here touches Python; nothing here validates or re-types a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/expected.hpp"
#include "common/os_error.hpp"
#include "files/files.hpp"
#include "text/builder.hpp"

namespace qdl::write {

// ---------------------------------------------------------------------------
// Model

// The DATA rows of a group as text: every cell of every row in one buffer, so
// that building a group allocates per group, not per cell. A row may hold any
// number of cells.
class DataRows {
 public:
  DataRows() = default;
  DataRows(std::initializer_list<std::initializer_list<std::string_view>> rows);

  std::size_t size() const noexcept { return row_ends_.size(); }
  bool empty() const noexcept { return row_ends_.empty(); }
  // The number of cells of `row`.
  std::size_t width(std::size_t row) const noexcept { return row_ends_[row] - first_cell(row); }
  std::string_view cell(std::size_t row, std::size_t column) const noexcept {
    const std::size_t k = first_cell(row) + column;
    const std::size_t begin = k == 0 ? 0 : cell_ends_[k - 1];
    return std::string_view(text_).substr(begin, cell_ends_[k] - begin);
  }
  // Every cell's bytes, one after another.
  std::string_view all_text() const noexcept { return text_; }
  // The number of cells of all rows.
  std::size_t cell_count() const noexcept { return cell_ends_.size(); }

  // Building, row by row: cells of the current row, then end_row().
  void add_cell(std::string_view text) {
    text_.append(text);
    cell_ends_.push_back(text_.size());
  }
  // For a writer that formats straight into the store: append the cell's
  // text to text(), then end_cell().
  std::string& text() noexcept { return text_; }
  void end_cell() { cell_ends_.push_back(text_.size()); }
  void end_row() { row_ends_.push_back(cell_ends_.size()); }
  template <class Cells>
  void add_row(const Cells& cells) {
    for (const auto& c : cells) add_cell(std::string_view(c));
    end_row();
  }
  // The same for a row of views, its bytes copied in one pass (many rows of
  // short cells).
  void append_row(std::span<const std::string_view> cells);
  // Forgets every row and keeps the room, for the next group.
  void clear() noexcept {
    text_.clear();
    cell_ends_.clear();
    row_ends_.clear();
  }
  void reserve(std::size_t rows, std::size_t cells, std::size_t bytes) {
    row_ends_.reserve(rows);
    cell_ends_.reserve(cells);
    text_.reserve(bytes);
  }

  // The row whose cells hold the byte at `offset` of all_text().
  [[nodiscard]] std::size_t row_at_text_offset(std::size_t offset) const noexcept;

  // The rows at the indices of `order`, in that order (an index may be left
  // out); cells copied once.
  [[nodiscard]] DataRows select_rows(std::span<const std::size_t> order) const;
  // Every row rebuilt with the cells at the indices of `order`; each row must
  // hold more cells than the largest index.
  [[nodiscard]] DataRows select_columns(std::span<const std::size_t> order) const;

 private:
  std::size_t first_cell(std::size_t row) const noexcept { return row == 0 ? 0 : row_ends_[row - 1]; }
  std::string text_;
  std::vector<std::size_t> cell_ends_;  // end offset in text_ of each cell
  std::vector<std::size_t> row_ends_;   // end index in cell_ends_ of each row
};

// One group as text. `units` and `types` may be shorter or longer than
// `headings`; rows need not have the heading count of cells.
struct GroupMatrix {
  std::string code;
  std::vector<std::string> headings;
  std::vector<std::string> units;
  std::vector<std::string> types;
  DataRows rows;
};

// The error of every emit. Variants in declaration order; `kind` picks which
// members are meaningful.
enum class EmitErrc : std::uint8_t { Write, Reparse, Invalid, EmbeddedNewline, UnwritableColumn, Count };

struct EmitError {
  EmitErrc kind = EmitErrc::Write;
  std::string text;               // Write, Reparse: the payload; UnwritableColumn: what cannot be written
  std::string tag;                // EmbeddedNewline: the line's first field as it stands
  std::size_t field = 0;          // EmbeddedNewline: position in the line, the tag being 0
  std::size_t finding_count = 0;  // Invalid: findings of every tier (the verdict travels beside)

  static EmitError write(std::string text) { return {EmitErrc::Write, std::move(text), {}, 0, 0}; }
  static EmitError reparse(std::string text) { return {EmitErrc::Reparse, std::move(text), {}, 0, 0}; }
  static EmitError invalid(std::size_t findings) { return {EmitErrc::Invalid, {}, {}, 0, findings}; }
  static EmitError embedded_newline(std::string tag, std::size_t field) {
    return {EmitErrc::EmbeddedNewline, {}, std::move(tag), field, 0};
  }
  // A column whose values cannot be written as they are (no text at all, an
  // infinity, numbers under a TYPE with no usable count): writing it would
  // lose or change them, so it is refused instead. `what` names the column.
  static EmitError unwritable_column(std::string what) {
    return {EmitErrc::UnwritableColumn, std::move(what), {}, 0, 0};
  }
};

// The display text; callers that report an emit failure show exactly this.
[[nodiscard]] std::string emit_error_message(const EmitError& error);

// `Write` carrying an I/O failure's own text.
[[nodiscard]] EmitError emit_write_error(const OsError& error);

// ---------------------------------------------------------------------------
// Cells and lines

namespace detail {
// True when the text holds CR or LF. Fast path: whole-text memchr scans.
[[nodiscard]] inline bool has_line_break(std::string_view s) noexcept {
  if (s.size() < 16) {
    for (char c : s)
      if (c == '\n' || c == '\r') return true;
    return false;
  }
  return std::memchr(s.data(), '\n', s.size()) != nullptr || std::memchr(s.data(), '\r', s.size()) != nullptr;
}
inline std::string_view as_view(std::string_view s) noexcept { return s; }
}  // namespace detail

// A copy of the text with every double quote doubled.
[[nodiscard]] std::string double_quotes(std::string_view text);

// The first cell holding CR or LF, as EmbeddedNewline {tag: cells[0], field: its
// index}; none when no cell holds one. `cells` is any range of string-likes.
template <class Cells>
[[nodiscard]] std::optional<EmitError> find_newline_cell(const Cells& cells) {
  std::size_t i = 0;
  for (const auto& cell : cells) {
    if (detail::has_line_break(detail::as_view(cell))) {
      std::string tag(detail::as_view(*std::begin(cells)));
      return EmitError::embedded_newline(std::move(tag), i);
    }
    ++i;
  }
  return std::nullopt;
}

// Exactly width + 1 fields: the tag, then cell i when it exists and is not
// empty, else `pad`. Cells beyond `width` are dropped. The result borrows.
[[nodiscard]] std::vector<std::string_view> tagged_row(std::string_view tag, std::span<const std::string> cells,
                                                       std::size_t width, std::string_view pad);

// Appends one quoted field (no separator). Cells without a quote are copied
// as they stand; only a cell holding one is split at its quotes.
void append_quoted_field(std::string& out, std::string_view cell);

// The line writer over a growable string (the byte-buffer and text members:
// both hold UTF-8 bytes here). Nothing is appended when the line is refused.
template <class Cells>
[[nodiscard]] Expected<Ok, EmitError> write_ags_line(std::string& out, const Cells& cells) {
  if (auto refused = find_newline_cell(cells)) return unexpected(std::move(*refused));
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) out.push_back(',');
    first = false;
    append_quoted_field(out, detail::as_view(cell));
  }
  out.append("\r\n", 2);
  return Ok{};
}

// ---------------------------------------------------------------------------
// Writing into a ParsedFileBuilder

// The emitter's line writer: refuses a line holding CR or LF; otherwise clears
// `spans`, appends the line and CR LF to `text` recording one span per field
// (the tag's included; content inside the quotes, `escaped` when a quote was
// doubled) and returns the offsets of the line's start and of its CR LF.
[[nodiscard]] Expected<std::pair<std::size_t, std::size_t>, EmitError> write_quoted_line(
    std::string& text, std::span<const std::string_view> cells, std::vector<text::FieldSpan>& spans);

// Writes one group into the builder and registers every line: an empty line
// first when a group was written before, the GROUP, HEADING, UNIT (padded with
// "" to the heading count) and TYPE (padded with "X"; an empty TYPE the list
// holds stays empty) lines, then the rows as they stand. Sets the builder's
// group-written flag. Stops at the first refused line; a line the builder
// refuses gives `verdict_record_error`.
[[nodiscard]] Expected<Ok, EmitError> write_document(text::ParsedFileBuilder& builder, const GroupMatrix& group);

// The lines write_document writes before a group's rows (the empty line, the
// GROUP, HEADING, UNIT and TYPE lines), for a writer that then writes the rows
// with a DataLineWriter and sets the builder's group-written flag itself.
[[nodiscard]] Expected<Ok, EmitError> write_group_head(text::ParsedFileBuilder& builder, const GroupMatrix& group);

// A run of DATA lines written apart from any document, so that several runs
// of one group can be made at once on other threads; `append_data_lines`
// then adds them to the document in order. Its cells are indexed when
// `indexed`, as the builder that takes the run indexes DATA lines.
struct DataLineRun {
  explicit DataLineRun(bool indexed_cells) : indexed(indexed_cells) {}
  // Empties the run for about `rows` lines of `bytes` bytes and `cells`
  // cells, keeping its memory.
  void reset(bool indexed_cells, std::size_t rows, std::size_t bytes, std::size_t cells);

  bool indexed;
  text::DataLineBatch lines;
};

// Appends the run's text to the builder's and registers its lines as
// DataLineWriter::end_row would have; a line the builder refuses gives
// `verdict_record_error`. The run's `indexed` must be the builder's.
[[nodiscard]] Expected<Ok, EmitError> append_data_lines(text::ParsedFileBuilder& builder, const DataLineRun& run);

// Writes a group's DATA lines into a builder one cell at a time, for a
// producer that formats its values in place: the bytes and the registration
// of write_document's rows, without a matrix between. Each line is made in a
// buffer of its own and appended to the text whole by end_row, so a refused
// line leaves nothing behind.
//
// A cell of any text is written by `text_cell`, which doubles its quotes and
// refuses a CR or LF (EmbeddedNewline with tag "DATA" and the cell's field).
// A producer that knows its cell holds none of the three (numbers, dates)
// writes the bytes at `room(n)` and commits them, or appends them, then calls
// `end_plain_cell`.
class DataLineWriter {
 public:
  // Into the builder's text; the lines' cells are filed in batches, the
  // last by finish().
  explicit DataLineWriter(text::ParsedFileBuilder& builder);
  // Into a run instead: end_row appends each line to it, to be registered
  // when the run is appended to a builder.
  explicit DataLineWriter(DataLineRun& run);
  ~DataLineWriter();
  DataLineWriter(const DataLineWriter&) = delete;
  DataLineWriter& operator=(const DataLineWriter&) = delete;

  // Starts a line: the tag, then the first cell.
  void begin_row() noexcept {
    size_ = kLead;
    cells_ = 0;
    escaped_.clear();
  }
  // Whether a text holds a quote, CR or LF: a text without any needs no care
  // as a cell, nor does any part of it.
  static bool needs_care(std::string_view text) noexcept;
  [[nodiscard, gnu::always_inline]] Expected<Ok, EmitError> text_cell(std::string_view text) {
    // The text is looked at where it is: the bytes just copied would be read
    // back before their stores complete.
    if (needs_care(text)) [[unlikely]]
      return careful_cell(text);
    append(text);
    close_cell();
    return Ok{};
  }
  // Room for `n` more bytes of the current plain cell, written from the
  // pointer returned; then commit() with the end of what was written.
  char* room(std::size_t n) {
    if (cap_ - size_ < n + kSlack) grow(n);
    return line_.get() + size_;
  }
  void commit(const char* end) noexcept { size_ = std::size_t(end - line_.get()); }
  void append(std::string_view bytes) {
    char* at = room(bytes.size());
    copy_bytes(reinterpret_cast<std::uint8_t*>(at), reinterpret_cast<const std::uint8_t*>(bytes.data()),
               bytes.size());
    size_ += bytes.size();
  }
  [[gnu::always_inline]] void end_plain_cell() { close_cell(); }
  // Ends the line: appends it and CR LF to the text. A line that would end
  // past the limit of a document's offsets is refused (`verdict_record_error`,
  // as the builder refuses it) and not added.
  [[nodiscard]] Expected<Ok, EmitError> end_row();
  // Into a builder: files the cells of the lines not filed yet; called
  // after the last line. A writer dropped without it (after a refusal) leaves
  // its last lines in the text, unfiled.
  [[nodiscard]] Expected<Ok, EmitError> finish();

 private:
  static constexpr std::size_t kLead = 8;   // "DATA"," before the first cell
  static constexpr std::size_t kSlack = 3;  // past a committed cell, always: the cell's end and the next one's start
  // Lines written into a builder whose cells are filed together: their
  // index stays small and in cache.
  static constexpr std::size_t kLinesPerFiling = 1024;

  [[gnu::always_inline]] void close_cell() {
    if (cap_ - size_ < kSlack) grow(0);
    if (indexed_) note_cell();
    char* at = line_.get() + size_;
    at[0] = '"';
    at[1] = ',';
    at[2] = '"';
    size_ += 3;
    ++cells_;
  }
  // The cell's end in the line: the next cell starts 3 bytes on.
  [[gnu::always_inline]] void note_cell() {
    if (cells_ == ends_capacity_) [[unlikely]]
      grow_ends();
    ends_[cells_] = std::uint32_t(size_);
  }
  Expected<Ok, EmitError> careful_cell(std::string_view text);
  void grow(std::size_t n);
  void grow_ends();
  // Files the cells of the line just added at `start` of its text into the
  // batch; the rare ones (escaped, long) by file_rare_cells.
  void file_cells(text::DataLineBatch& batch, std::size_t start);
  void file_rare_cells(text::DataLineBatch& batch, std::size_t first, std::uint32_t moved);

  text::ParsedFileBuilder* const builder_;  // the document written into, or
  DataLineRun* const run_;                   // the run
  const bool indexed_;
  std::unique_ptr<char[]> line_;
  std::size_t cap_ = 0;
  std::size_t size_ = kLead;
  // Of the line being made, when the builder indexes DATA lines: where each
  // cell ends in the line, and the cells whose quotes were doubled.
  std::unique_ptr<std::uint32_t[]> ends_;
  std::size_t ends_capacity_ = 0;
  // Not beside size_: the two would be added to as one vector, loaded whole
  // just after size_ alone was stored, a store the load cannot be served from.
  std::size_t cells_ = 0;
  std::vector<std::uint32_t> escaped_;
  text::DataLineBatch unfiled_;  // into a builder: the lines whose cells are not filed yet
};

// `Write` with "verdict record: " and the debug form of the builder's failure.
[[nodiscard]] EmitError verdict_record_error(const text::ParseError& error);

// ---------------------------------------------------------------------------
// The staged file behind the compatibility path writer

// "compat write: temp file: {}", "compat write: flush: {}" or
// "compat write: rename into place: {}" (by the stage that failed) with the
// system error's text.
[[nodiscard]] std::string compat_write_error_message(const files::WriteError& error);

// The line writer over the staged file: the same line, or `Write` with the
// I/O failure's text.
template <class Cells>
[[nodiscard]] Expected<Ok, EmitError> write_ags_line(files::StagedFile& out, const Cells& cells) {
  if (auto refused = find_newline_cell(cells)) return unexpected(std::move(*refused));
  bool first = true;
  for (const auto& cell : cells) {
    std::string_view rest = detail::as_view(cell);
    if (!first && !out.put(",")) break;
    first = false;
    if (!out.put("\"")) break;
    // Fast path: a cell without a quote goes into the buffer as it stands.
    for (const char* q;
         !rest.empty() && (q = static_cast<const char*>(std::memchr(rest.data(), '"', rest.size())));) {
      const std::size_t n = std::size_t(q - rest.data()) + 1;
      if (!out.put(rest.substr(0, n)) || !out.put("\"")) break;
      rest.remove_prefix(n);
    }
    if (!out.put(rest) || !out.put("\"")) break;
  }
  if (!out.failure()) out.put("\r\n");
  if (out.failure()) return unexpected(emit_write_error(*out.failure()));
  return Ok{};
}

// ---------------------------------------------------------------------------
// MatrixStream: the compatibility-layer writer

// Writes string matrices group by group: an empty line between groups, the
// GROUP line, every row of the matrix as a line (row 0 being the HEADING line),
// and with `final_empty_line` one more empty line after the last group when a
// group was written. Nothing is typed, trimmed or checked beyond the line
// writer's CR/LF refusal. Sink: std::string or files::StagedFile.
template <class Sink>
class MatrixStream {
 public:
  explicit MatrixStream(Sink& sink, bool final_empty_line = true) : sink_(sink), final_empty_line_(final_empty_line) {}

  // Starts a group: the empty line before every group but the first, then
  // the GROUP line.
  [[nodiscard]] Expected<Ok, EmitError> begin_group(std::string_view code) {
    if (group_written_) {
      QDL_TRY_OK(write_ags_line(sink_, std::span<const std::string_view>{}));
    }
    group_written_ = true;
    const std::string_view group_line[] = {"GROUP", code};
    return write_ags_line(sink_, group_line);
  }

  // One row of the current group's matrix; `cells` is a range of string-likes.
  template <class Cells>
  [[nodiscard]] Expected<Ok, EmitError> write_row(const Cells& cells) {
    return write_ags_line(sink_, cells);
  }

  // A whole group; `rows` is a range of rows, each a range of string-likes.
  template <class Rows>
  [[nodiscard]] Expected<Ok, EmitError> write_group(std::string_view code, const Rows& rows) {
    QDL_TRY_OK(begin_group(code));
    for (const auto& row : rows)
      QDL_TRY_OK(write_ags_line(sink_, row));
    return Ok{};
  }

  [[nodiscard]] Expected<Ok, EmitError> finish() {
    if (final_empty_line_ && group_written_) return write_ags_line(sink_, std::span<const std::string_view>{});
    return Ok{};
  }

 private:
  Sink& sink_;
  bool final_empty_line_;
  bool group_written_ = false;
};

// ---------------------------------------------------------------------------
// Re-emit of a parsed document

// One group of `matrices_from_parsed`: the code and its lines, each beginning
// with its row tag.
struct GroupLines {
  std::string code;
  std::vector<std::vector<std::string>> lines;
};

// For each code of the file's group order that has a group: the HEADING line,
// the UNIT and TYPE lines cut or padded with empty cells to the heading count
// (present even when the source had none), then one DATA line per row in file
// order, cut or padded likewise. Cell texts are the parsed values. Never fails.
[[nodiscard]] std::vector<GroupLines> matrices_from_parsed(const text::ParsedFile& file);

// Why a parsed document cannot be re-emitted: the text its caller shows.
struct ReemitRefusal {
  std::string text;
};

// The document of `matrices_from_parsed` as AGS4 text: an empty line before
// every group but the first, the GROUP line, then the group's lines; nothing
// after the last group. A group written in blocks is written as table_for
// reads it, each block's rows by heading name. Writes straight from the parsed
// text without copying the cells first. What it cannot write whole refuses the
// whole text, the first of these found: bytes the parse read as U+FFFD
// (text::replaced_bytes_text), blocks that are not one table
// (text::unreadable_block_text), a group without headings, text the groups
// do not hold (text::lost_text_refusal of text::first_lost_text: a DATA,
// UNIT or TYPE row longer than the HEADING row of its block, a second
// HEADING, UNIT or TYPE row in a block, a line with an unknown tag, a row
// before the first GROUP row, text past a GROUP row's code, text after a
// field's closing quote, a quote left open to the line's end), a cell holding
// CR or LF (a quoted field that ran over several physical lines:
// reemit_line_break_text).
[[nodiscard]] Expected<std::string, ReemitRefusal> reemit_parsed(const text::ParsedFile& file);

// Where a re-emit met a cell holding CR or LF: the row (its tag, the line it
// starts on, its group) and the cell (the heading it stands under, for a
// UNIT, TYPE or DATA row; else its field's place in the line, the tag being 0).
struct LineBreakAt {
  std::string_view tag;
  std::uint32_t line = 0;
  std::string_view group;
  std::string_view heading;
  std::size_t field = 0;
};

// The refusal of such a row, naming the group and the line as the re-emit's
// other refusals do, for a caller who never sees the line writer's own
// refusal: "DATA row at line 12 in group LOCA holds a line break under heading
// LOCA_REM (AGS4 Rule 6) — re-emitted parsed cells cannot contain an embedded
// CR/LF; …" (a GROUP row names no group: its code holds the break).
[[nodiscard]] std::string reemit_line_break_text(const LineBreakAt& at);

}  // namespace qdl::write
