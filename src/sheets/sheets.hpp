// Spreadsheet conversion: AGS4 text to an XLSX workbook (one worksheet per
// group, every cell text) and a workbook (XLSX, XLSB, XLS or ODS, recognised
// from its bytes) back to AGS4 text, plus the readers behind the second road.
//
// The conversions work on bytes in memory; their file forms read the input
// whole and stage the output. Errors are values; nothing touches Python.
// The XLSX writer is libxlsxwriter; the readers are our own, over libzip, our
// XML scanner and expat, and never allocate by a size the file declares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "text/raw_groups.hpp"

namespace qdl::sheets {

using text::CoreError;

// ---------------------------------------------------------------------------
// Conversions

// What a conversion did. `warnings` in the order met; never stops a conversion.
struct ExcelStats {
  std::uint64_t sheets_written = 0;
  std::uint64_t rows_written = 0;
  std::vector<std::string> warnings;
};

struct XlsxOutput {
  std::string workbook;  // the .xlsx bytes
  ExcelStats stats;
};

struct Ags4Output {
  std::string ags4;  // UTF-8, CR LF, no byte-order mark
  ExcelStats stats;
};

// AGS4 bytes to an XLSX workbook: one worksheet per code of `ordered_keys`
// (caller's order, repeats kept) or, when absent, of the document's group
// order. Rows HEADING / UNIT / TYPE / DATA in column 0, every value a text
// cell, empty texts left blank, column widths from the longest text. Units,
// types and DATA cells are written as the file holds them, white space
// kept; headings as the raw reader names them (trimmed). Errors:
// the raw reader's CoreError unchanged; Unwritable for text the sheets would
// not hold (text::lost_text_refusal, "... cannot be converted ..."): a line
// before the first GROUP row, or what a written group's lists leave out
// (text::first_lost_text, its long DATA rows left to the raw reader); or
// Schema with the conversion's text ("sheet name {}: {}", "build xlsx: {}",
// ...). A requested code the document lacks is a warning, and so is each
// heading `recover_duplicate_headings` renames and, per group, the cells
// `truncate_excess_fields` cuts (how many, from which lines); a cell text XML
// cannot hold (U+FFFE, U+FFFF) an error
// naming the group, row and heading. A memory failure is bad_alloc, never a
// crash of the writer. Every cell is held in memory until the workbook is
// saved; no file stays open while the sheets are written. The writer
// assembles each part at saving in a temporary file in $TMPDIR (or /tmp) that
// has a name only for an instant (a kill then leaves it, empty), and checks
// none of those writes: the saved workbook is checked whole (every part
// complete, every cell there) and a part cut short is "build xlsx: {}" with
// the system's reason. Where the writer cannot save into memory its output
// goes to a file without a name.
[[nodiscard]] Expected<XlsxOutput, CoreError> ags4_to_xlsx(std::string_view ags4,
                                                           const std::optional<std::vector<std::string>>& ordered_keys,
                                                           text::ReadOptions options);

// A workbook's bytes to AGS4: every sheet whose first row holds a HEADING
// cell becomes a group named after the sheet. Cells holding data that no
// group takes (in a row with an empty tag, under a blank header cell, right
// of the header row, in a UNIT or TYPE row a later one replaces, a formula
// without a cached value) give one warning per sheet. A later HEADING row
// naming other headings than the first (by name and column) refuses the
// sheet ("read sheet {}: the HEADING row at row {} differs ..."): no value
// is read under another row's heading; so does one whose tag reads HEADING
// but for case or surrounding white space. With `format_numeric_columns`
// DATA values of DP / SF / SCI columns are rewritten to the type's precision
// (rewrite_numeric_columns), its notes one warning each.
// Every error is Schema ("open xlsx: {}", "read sheet {}: {}", "ags4 write: {}",
// "No valid AGS4 data found in input file. Each sheet needs a HEADING column.").
[[nodiscard]] Expected<Ags4Output, CoreError> spreadsheet_to_ags4(std::string_view workbook,
                                                                  bool format_numeric_columns);

// The file forms of the two conversions. The input is read whole, the
// conversion runs as above, and only a successful conversion writes the
// output, staged (written beside it, renamed over it once on disk): an output
// path equal to the input never loses the input, and a failure leaves the
// output as it was. Errors: Schema "read {input}: {system text}" (an AGS4 file
// above text::document_byte_limit, sized or not, is "file too large: more
// than {that limit} bytes": 4294967295, the limit of every read, for a file
// without a byte-order mark; a workbook above kMaxWorkbookBytes is "file too
// large: more than 4294967295 bytes"), the conversion's error, then Schema
// "save xlsx {output}: {system text}" (also for a failed write of the
// workbook while it is built) or "create {output}: {system text}".
[[nodiscard]] Expected<ExcelStats, CoreError> ags4_to_excel_file(
    std::string_view input, std::string_view output, const std::optional<std::vector<std::string>>& ordered_keys,
    text::ReadOptions options);
[[nodiscard]] Expected<ExcelStats, CoreError> excel_to_ags4_file(std::string_view input, std::string_view output,
                                                                 bool format_numeric_columns);

// The largest workbook file read: the largest AGS4 text the system reads.
inline constexpr std::uint64_t kMaxWorkbookBytes = text::kMaxTextBytes;

// Why the XLSX writer refuses `name` as a worksheet name (blank, over 31
// characters, one of []:*?/\ inside, an apostrophe first or last, a
// character XML cannot hold in an attribute: a C0 control, U+FFFE, U+FFFF;
// checked in that order), as the writer's message; none for an acceptable name.
// Duplicates are judged separately, over the whole workbook.
[[nodiscard]] std::optional<std::string> sheet_name_refusal(std::string_view name);

// ---------------------------------------------------------------------------
// Cells

enum class CellKind : std::uint8_t {
  Empty,
  Integer,      // signed 64-bit
  Float,        // IEEE double
  Text,
  Bool,
  DateTime,     // a serial day number with a date or time format
  DateTimeIso,  // ISO 8601 date or date-time text, kept as written
  DurationIso,  // ISO 8601 duration text, kept as written
  Error,
};

// Formula error values, in this order.
enum class CellError : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData, Count };

// One cell's value. `text` is a view into the sheet that delivered it.
struct CellValue {
  CellKind kind = CellKind::Empty;
  bool boolean = false;
  CellError error = CellError::Div0;
  std::int64_t integer = 0;
  double number = 0.0;   // Float, DateTime
  std::string_view text; // Text, DateTimeIso, DurationIso
};

// The text a cell stands for in AGS4: integers in decimal, a whole float of
// magnitude up to 2^63 as an integer (saturating), other floats and serial
// numbers as the shortest round-trip decimal without an exponent, texts
// unchanged, "true"/"false", an error's kind name ("Div0", "NA", ...).
[[nodiscard]] std::string cell_text(const CellValue& cell);

// The digit count before `suffix` ("2DP" with "DP" gives 2); none unless the
// code ends with the suffix after one or more ASCII digits fitting 64 bits.
[[nodiscard]] std::optional<std::uint64_t> type_digits(std::string_view code, std::string_view suffix);

// What the numeric rewrite did to a column beyond a number's form, one note
// per column and kind, in column order then kind order: numbers kept as the
// sheet holds them under a TYPE that names a number form without a count to
// round to (0SF, SF, 2 DP, -1DP: NoCount), numbers kept because no double
// holds them (inf, nan, 1e400, 1e-400: NotADouble), and numbers whose value
// the rounding changed (1230 to 1200 at 2SF: Rounded; 24 to 24.000000 at
// 6DP changes only the form).
struct NumericNote {
  enum class Kind : std::uint8_t { NoCount, NotADouble, Rounded };
  Kind kind = Kind::NoCount;
  std::size_t column = 0;
  std::uint64_t cells = 0;
  std::string first;          // the first such cell as the sheet holds it
  std::string first_written;  // Rounded: what it became
};

// Rewrites the DATA texts of every column whose type (trimmed, ASCII upper
// case) is nSCI, nSF (n above 0) or nDP to that precision (n capped at 30);
// texts that are empty or not a plain number are left alone. A number is
// rounded through its double, as the spreadsheet holds it (2.675 at 2DP
// gives 2.67), except where the double does not keep the text's digits (more
// than 17 figures, or 17 that the double rounds) or the result would show
// digits past a double's 17: then its own decimal digits are rounded, ties
// to even. Rows hold one text per type.
[[nodiscard]] std::vector<NumericNote> rewrite_numeric_columns(std::span<const std::string> types,
                                                               std::vector<std::vector<std::string>>& rows);

// ---------------------------------------------------------------------------
// Reading workbooks

enum class WorkbookFormat : std::uint8_t { Xlsx, Xlsb, Xls, Ods };

enum class ReadErrc : std::uint8_t {
  UnknownFormat,  // "Cannot detect file format"
  Corrupt,        // the container or a part is malformed
  Unsupported,    // a well-formed workbook this reader does not read (encrypted, BIFF5, ...)
  TooLarge,       // a limit that keeps memory bounded by the input was reached
  NoSuchSheet,
};

struct ReadError {
  ReadErrc code;
  std::string message;
};

// One stored cell of a sheet: zero-based position within the sheet.
struct Cell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  CellKind kind = CellKind::Empty;
  std::uint8_t flags = 0;       // Bool: the value; Error: the CellError; Text kinds: which arena
  std::uint32_t text_size = 0;  // Text kinds
  union {
    std::int64_t integer;
    double number;
    std::uint64_t text_offset;
  };
  Cell() : integer(0) {}
};

// A zero-based position in a sheet.
struct CellPosition {
  std::uint32_t row;
  std::uint32_t col;
  friend bool operator==(const CellPosition&, const CellPosition&) = default;
  friend auto operator<=>(const CellPosition&, const CellPosition&) = default;
};

// The cells of one sheet that hold a value, sorted by row then column, one
// per position, positions relative to the smallest rectangle holding them all
// (its top-left cell is (0, 0)). Only stored cells take memory: a single cell
// far away costs what a near one does. A range may view its workbook's shared
// strings: keep the Workbook alive while the range is used.
class SheetRange {
 public:
  SheetRange() = default;

  [[nodiscard]] bool empty() const { return cells_.empty(); }
  [[nodiscard]] std::span<const Cell> cells() const { return cells_; }
  // Rows and columns of the rectangle; 0 when empty.
  [[nodiscard]] std::uint64_t height() const { return height_; }
  [[nodiscard]] std::uint64_t width() const { return width_; }
  // Where the rectangle's top-left cell stands in the sheet (zero-based).
  [[nodiscard]] std::uint32_t origin_row() const { return origin_row_; }
  [[nodiscard]] std::uint32_t origin_col() const { return origin_col_; }

  [[nodiscard]] CellValue value(const Cell& cell) const;

  // Cells that hold data the reader cannot give as a value (a formula
  // without a cached value): not among cells(), so the rectangle is what
  // the values make it; their positions in the sheet (not moved to the
  // rectangle), sorted, one per position and none where a value stands.
  [[nodiscard]] std::span<const CellPosition> unread() const { return unread_; }

  // Building (readers): texts go to the sheet's own arena, or name a range of
  // a shared arena that outlives the sheet.
  void add_number(std::uint32_t row, std::uint32_t col, CellKind kind, double v);
  void add_integer(std::uint32_t row, std::uint32_t col, std::int64_t v);
  void add_bool(std::uint32_t row, std::uint32_t col, bool v);
  void add_error(std::uint32_t row, std::uint32_t col, CellError e);
  void add_text(std::uint32_t row, std::uint32_t col, CellKind kind, std::string_view text);
  void add_shared_text(std::uint32_t row, std::uint32_t col, std::uint64_t offset, std::uint32_t size);
  void add_unread(std::uint32_t row, std::uint32_t col) { unread_.push_back({row, col}); }
  void set_shared_arena(const std::string* shared) { shared_ = shared; }
  // Drops every cell added (the shared arena stays).
  void clear() {
    cells_.clear();
    arena_.clear();
    unread_.clear();
  }
  [[nodiscard]] std::size_t size() const { return cells_.size(); }
  // Sorts, keeps the last cell of a repeated position, and moves the
  // positions so that the rectangle starts at (0, 0); settles unread().
  void finish();

 private:
  void settle_unread();

  std::vector<Cell> cells_;
  std::vector<CellPosition> unread_;
  std::string arena_;
  const std::string* shared_ = nullptr;
  std::uint64_t height_ = 0;
  std::uint64_t width_ = 0;
  std::uint32_t origin_row_ = 0;
  std::uint32_t origin_col_ = 0;
};

namespace detail {
class WorkbookReader;
}

// A workbook opened from bytes, which must outlive it. Sheets in workbook
// order (chart and macro sheets included, read as empty); each sheet is read
// on request. Memory stays bounded by the input: the bytes zip entries inflate
// to and the text the cells expand to beyond what the file writes out (each
// use of a shared string, each copy an ODS repeat count adds, each ODS run of
// spaces) share one allowance of 1100 times the file's size (at least 16 MiB),
// ODS repeat counts may add at most max(2^20, file bytes) copies of cells with
// a value, a cell text is at most 64 MiB, and XLS sector chains are checked
// for loops; beyond these limits reading fails with TooLarge or Corrupt.
class Workbook {
 public:
  // Detects the format from the bytes; unknown bytes give UnknownFormat with
  // the message "Cannot detect file format". A refused XLS, XLSB or ODS
  // workbook's message starts with its form ("ODS workbook: ...").
  [[nodiscard]] static Expected<Workbook, ReadError> open(std::string_view bytes);

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  [[nodiscard]] WorkbookFormat format() const;
  [[nodiscard]] const std::vector<std::string>& sheet_names() const;
  [[nodiscard]] Expected<SheetRange, ReadError> read_sheet(std::size_t index);

 private:
  explicit Workbook(std::unique_ptr<detail::WorkbookReader> reader);
  std::unique_ptr<detail::WorkbookReader> reader_;
};

}  // namespace qdl::sheets
