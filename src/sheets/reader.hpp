// What the four workbook readers share: the reader interface behind
// Workbook, the opening functions per format, and small decoders every format
// needs (cell references, error literals, date number formats).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/sheets.hpp"
#include "sheets/zip.hpp"

namespace qdl::sheets::detail {

class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  [[nodiscard]] virtual Expected<SheetRange, ReadError> read_sheet(std::size_t index) = 0;

  WorkbookFormat format = WorkbookFormat::Xlsx;
  std::vector<std::string> names;  // sheets in workbook order
};

// The longest cell text a reader keeps; longer is TooLarge (the XLSX limit
// is 32,767 characters: this bound only keeps a hostile cell from taking
// memory without end).
inline constexpr std::size_t kMaxCellBytes = std::size_t(64) << 20;

[[nodiscard]] inline ReadError cell_too_large() {
  return {ReadErrc::TooLarge, "a cell text longer than 64 MiB"};
}

// The cells' texts have spent the workbook's expansion allowance; `sheet`
// is named where the caller's message does not name it already.
[[nodiscard]] inline ReadError texts_too_large(std::string_view sheet = {}) {
  const std::string where = sheet.empty() ? std::string() : " in sheet " + std::string(sheet);
  return {ReadErrc::TooLarge, "cell texts" + where + " expand to more than the workbook's size allows"};
}

using ReaderResult = Expected<std::unique_ptr<WorkbookReader>, ReadError>;

// Makes a reader and runs its `load()`.
template <class Reader, class... Args>
[[nodiscard]] ReaderResult load_reader(Args&&... args) {
  auto reader = std::make_unique<Reader>(std::forward<Args>(args)...);
  QDL_TRY_OK(reader->load());
  return std::unique_ptr<WorkbookReader>(std::move(reader));
}

[[nodiscard]] ReaderResult open_xlsx(ZipArchive zip, std::string workbook_part);
[[nodiscard]] ReaderResult open_xlsb(ZipArchive zip, std::string workbook_part);
[[nodiscard]] ReaderResult open_ods(ZipArchive zip, std::uint64_t archive_size);
[[nodiscard]] ReaderResult open_xls(std::string_view bytes);

// "B7" to zero-based (row, column); none for anything else or a position
// beyond 32-bit counts.
[[nodiscard]] std::optional<CellPosition> parse_cell_reference(std::string_view ref);

// "#DIV/0!", "#N/A", ... to the error kind; none for literals of no kind.
[[nodiscard]] std::optional<CellError> error_from_literal(std::string_view literal);

// BIFF error codes (0x07 #DIV/0!, ...), shared by XLS and XLSB.
[[nodiscard]] std::optional<CellError> error_from_biff_code(std::uint8_t code);

// Whether a number format shows a date, a time or a duration: the built-in
// format numbers that do, or a format code with a date or time part outside
// quoted text, escapes and colour or condition brackets.
[[nodiscard]] bool is_date_format_id(std::uint32_t id);
[[nodiscard]] bool is_date_format_code(std::string_view code);

// A workbook's shared strings, every text in one arena that the sheets'
// ranges view. The arena holds each text once, but every use becomes a text
// of its own in the conversion: each use takes its size from the allowance.
class SharedStrings {
 public:
  void add(std::string_view text) {
    items_.emplace_back(arena_.size(), std::uint32_t(text.size()));
    arena_.append(text);
  }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  // A range that can hold this table's texts.
  [[nodiscard]] SheetRange new_range() const {
    SheetRange range;
    range.set_shared_arena(&arena_);
    return range;
  }
  enum class Placed : std::uint8_t { Yes, NoSuchText, OverAllowance };
  // Puts text `index` at (row, col), its size taken from `allowance`.
  [[nodiscard]] Placed place(SheetRange& range, std::uint32_t row, std::uint32_t col, std::uint64_t index,
                             ExpansionAllowance& allowance) const {
    if (index >= items_.size()) return Placed::NoSuchText;
    const auto [offset, size] = items_[std::size_t(index)];
    if (!allowance.take(size)) return Placed::OverAllowance;
    range.add_shared_text(row, col, offset, size);
    return Placed::Yes;
  }

 private:
  std::string arena_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> items_;
};

// The format ids of a workbook's cell styles, resolved to date or not.
class DateStyles {
 public:
  void add_format(std::uint32_t id, std::string_view code);  // custom formats
  void add_style(std::uint32_t format_id) { style_formats_.push_back(format_id); }
  void resolve();
  [[nodiscard]] bool is_date(std::uint64_t style) const { return style < date_.size() && date_[style]; }

 private:
  std::vector<std::pair<std::uint32_t, bool>> custom_;
  std::vector<std::uint32_t> style_formats_;
  std::vector<bool> date_;
};

// What the XLSX and XLSB readers share: the archive, the workbook part, the
// part of each sheet (empty for a chart or macro sheet, which reads as
// empty), the shared strings and the date styles.
class OoxmlReader : public WorkbookReader {
 public:
  // The sheet's cells, read by the format's read_part; a sheet without a
  // part is empty.
  [[nodiscard]] Expected<SheetRange, ReadError> read_sheet(std::size_t index) final {
    SheetRange range = shared_.new_range();
    const std::string& part = sheet_parts_[index];
    if (part.empty()) return range;
    QDL_TRY_OK(read_part(part, range));
    range.finish();
    return range;
  }

 protected:
  OoxmlReader(ZipArchive zip, std::string workbook_part, WorkbookFormat form)
      : zip_(std::move(zip)), workbook_part_(std::move(workbook_part)) {
    format = form;
  }

  // Adds the cells of the worksheet part `part` to `range`.
  [[nodiscard]] virtual Expected<Ok, ReadError> read_part(const std::string& part, SheetRange& range) = 0;

  ZipArchive zip_;
  std::string workbook_part_;
  std::vector<std::string> sheet_parts_;
  SharedStrings shared_;
  DateStyles styles_;
};

// OOXML text escapes: "_xHHHH_" stands for the UTF-16 code unit HHHH
// (surrogate pairs joined; a lone surrogate becomes U+FFFD).
void unescape_ooxml(std::string& text);

// UTF-16LE code units to UTF-8 (lone surrogates become U+FFFD), appended.
void append_utf16le(std::string& out, const unsigned char* p, std::size_t units);

// Joins a relationship target to the folder of the part that names it:
// "worksheets/sheet1.xml" from "xl/workbook.xml" gives "xl/worksheets/sheet1.xml";
// a target starting with "/" is taken from the archive root; "." and ".." resolved.
[[nodiscard]] std::string resolve_part(std::string_view from_part, std::string_view target);

// The relationships part of a part: "xl/_rels/workbook.xml.rels" for "xl/workbook.xml".
[[nodiscard]] std::string rels_part_of(std::string_view part);

struct Relationship {
  std::string id;
  std::string type;    // the full type URI
  std::string target;  // resolved against the owning part
};

// Reads a relationships part; a missing part gives none.
[[nodiscard]] Expected<std::vector<Relationship>, ReadError> read_relationships(ZipArchive& zip,
                                                                                std::string_view owner_part);

// Whether a relationship type URI ends with "/" + `kind`.
[[nodiscard]] bool rel_type_is(std::string_view type, std::string_view kind);

}  // namespace qdl::sheets::detail
