// The ODS reader: content.xml streamed once through expat into one sparse
// range per table. Repeat counts of empty rows and cells cost nothing; cells
// with a value that a repeat count multiplies are limited by the archive's
// size, and so is the text they expand to (each copy a repeat adds, each run
// of spaces, taken from the expansion allowance), so a huge count is a clean
// error, never a huge allocation.
#include <charconv>

#include "sheets/reader.hpp"
#include "sheets/xml.hpp"

namespace qdl::sheets::detail {
namespace {

constexpr std::string_view kTableNs = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kCalcExtNs = "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0";

// Cells with a value that repeat counts may add beyond those written out:
// this many, or the archive's size in bytes when that is more.
constexpr std::uint64_t kRepeatFloor = std::uint64_t(1) << 20;

// A repeat count; absent, malformed or zero counts as 1, and a huge one is
// kept as it is (it only matters where it multiplies a value).
std::uint64_t repeat_count(std::optional<std::string_view> text) {
  if (!text) return 1;
  std::uint64_t v = 0;
  const std::string_view s = *text;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (r.ec != std::errc() || v == 0) return 1;
  return v;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Unread: a formula without a cached value, a cell holding data that is not read.
enum class ValueKind : std::uint8_t { None, Float, Date, Time, Bool, String, Error, Unread };

// One cell of the row being read, before the row's own repeat count applies.
struct PendingCell {
  std::uint64_t col;
  std::uint64_t repeat;
  ValueKind kind;
  double number;
  bool boolean;
  std::string text;
};

class ContentHandler final : public XmlHandler {
 public:
  ContentHandler(std::vector<std::string>& names, std::vector<SheetRange>& sheets, std::uint64_t repeat_budget,
                 ExpansionAllowance& allowance)
      : names_(names), sheets_(sheets), repeat_budget_(repeat_budget), allowance_(allowance) {}

  void start(QName name, XmlAttributes attrs) override {
    ++depth_;
    if (skip_depth_) return;
    if (name.ns == kTableNs) {
      if (name.local == "table") return start_table(attrs);
      if (table_depth_ == 0) return;
      if (name.local == "table-row") return start_row(attrs);
      if (name.local == "table-cell" || name.local == "covered-table-cell") return start_cell(attrs);
      return;
    }
    if (!in_cell_) return;
    if (name.ns == kOfficeNs && name.local == "annotation") {
      skip_depth_ = depth_;  // a comment, not the cell's text
      return;
    }
    if (name.ns != kTextNs) return;
    if (name.local == "p" && depth_ == cell_depth_ + 1) {
      if (paragraphs_++ > 0) append_repeated('\n', 1);
      in_paragraph_ = true;
    } else if (!in_paragraph_) {
      return;
    } else if (name.local == "s") {
      const std::uint64_t n = repeat_count(find_attr(attrs, kTextNs, "c"));
      append_repeated(' ', n);
    } else if (name.local == "tab") {
      append_repeated('\t', 1);
    } else if (name.local == "line-break") {
      append_repeated('\n', 1);
    }
  }

  void end(QName name) override {
    if (skip_depth_) {
      if (depth_-- == skip_depth_) skip_depth_ = 0;
      return;
    }
    --depth_;
    if (name.ns == kTextNs && name.local == "p" && depth_ == cell_depth_) {
      in_paragraph_ = false;
      return;
    }
    if (name.ns != kTableNs) return;
    if (name.local == "table") {
      if (depth_ + 1 == table_depth_) {
        table_depth_ = 0;
        sheets_.back().finish();
      }
    } else if (table_depth_ && (name.local == "table-cell" || name.local == "covered-table-cell") && in_cell_ &&
               depth_ + 1 == cell_depth_) {
      end_cell();
    } else if (table_depth_ && name.local == "table-row" && in_row_) {
      end_row();
    }
  }

  void text(std::string_view chars) override {
    if (in_paragraph_ && !skip_depth_) append_text(chars);
  }

 private:
  void start_table(XmlAttributes attrs) {
    if (table_depth_) {
      // A table inside a table: its rows are not the sheet's.
      skip_depth_ = depth_;
      return;
    }
    table_depth_ = depth_;
    names_.emplace_back(find_attr(attrs, kTableNs, "name").value_or(""));
    sheets_.emplace_back();
    row_ = 0;
  }

  void start_row(XmlAttributes attrs) {
    in_row_ = true;
    row_repeat_ = repeat_count(find_attr(attrs, kTableNs, "number-rows-repeated"));
    col_ = 0;
    pending_.clear();
  }

  void start_cell(XmlAttributes attrs) {
    in_cell_ = true;
    cell_depth_ = depth_;
    paragraphs_ = 0;
    in_paragraph_ = false;
    cell_ = PendingCell{col_, repeat_count(find_attr(attrs, kTableNs, "number-columns-repeated")), ValueKind::None,
                        0.0, false, {}};
    has_attr_text_ = false;
    has_formula_ = find_attr(attrs, kTableNs, "formula").has_value();
    const std::string_view t = find_attr(attrs, kOfficeNs, "value-type").value_or("");
    if (find_attr(attrs, kCalcExtNs, "value-type") == "error") {
      cell_.kind = ValueKind::Error;
    } else if (t == "float" || t == "percentage" || t == "currency") {
      const auto v = find_attr(attrs, kOfficeNs, "value");
      const std::string_view s = v.value_or("");
      const auto r = std::from_chars(s.data(), s.data() + s.size(), cell_.number);
      if (v && r.ec == std::errc() && r.ptr == s.data() + s.size()) cell_.kind = ValueKind::Float;
    } else if (t == "date" || t == "time") {
      const auto v = find_attr(attrs, kOfficeNs, t == "date" ? "date-value" : "time-value");
      if (v) {
        cell_.kind = t == "date" ? ValueKind::Date : ValueKind::Time;
        cell_.text = *v;
        has_attr_text_ = true;
      }
    } else if (t == "boolean") {
      const auto v = find_attr(attrs, kOfficeNs, "boolean-value");
      if (v) {
        cell_.kind = ValueKind::Bool;
        cell_.boolean = *v == "true";
      }
    } else if (t == "string") {
      cell_.kind = ValueKind::String;
      if (const auto v = find_attr(attrs, kOfficeNs, "string-value")) {
        cell_.text = *v;
        has_attr_text_ = true;
      }
    }
  }

  void end_cell() {
    in_cell_ = false;
    in_paragraph_ = false;
    const std::uint64_t repeat = cell_.repeat;
    // A cell without a value type but with text holds that text.
    if (cell_.kind == ValueKind::None && paragraphs_ > 0) cell_.kind = ValueKind::String;
    if (cell_.kind == ValueKind::None && has_formula_) cell_.kind = ValueKind::Unread;
    if (cell_.kind != ValueKind::None) pending_.push_back(std::move(cell_));
    col_ = saturating_add(col_, repeat);
  }

  void end_row() {
    in_row_ = false;
    if (pending_.empty()) {
      row_ = saturating_add(row_, row_repeat_);
      return;
    }
    // Every copy of a value beyond the first draws on the repeat budget.
    std::uint64_t per_row = 0;
    for (const PendingCell& c : pending_) per_row = saturating_add(per_row, c.repeat);
    const std::uint64_t total = saturating_product(per_row, row_repeat_);
    const std::uint64_t extra = total - pending_.size();
    if (extra > repeat_budget_)
      return fail({ReadErrc::TooLarge, "repeated cells in sheet " + names_.back() + " exceed the limit for a file of "
                                       "this size"});
    repeat_budget_ -= extra;
    // Every copy of a text beyond the first draws on the expansion allowance.
    for (const PendingCell& c : pending_) {
      const std::uint64_t copies = saturating_product(c.repeat, row_repeat_) - 1;
      if (!allowance_.take(saturating_product(text_of(c).size(), copies))) return fail(texts_too_large(names_.back()));
    }
    SheetRange& sheet = sheets_.back();
    for (std::uint64_t r = 0; r < row_repeat_; ++r) {
      const std::uint64_t row = row_ + r;
      for (const PendingCell& c : pending_) {
        for (std::uint64_t k = 0; k < c.repeat; ++k) {
          const std::uint64_t col = c.col + k;
          if (row > UINT32_MAX || col > UINT32_MAX)
            return fail({ReadErrc::TooLarge, "a cell beyond row or column 4294967296 in sheet " + names_.back()});
          add(sheet, std::uint32_t(row), std::uint32_t(col), c);
        }
      }
    }
    row_ = saturating_add(row_, row_repeat_);
  }

  // The text a cell puts into the sheet: none for numbers and booleans.
  static std::string_view text_of(const PendingCell& c) {
    return c.kind == ValueKind::Float || c.kind == ValueKind::Bool || c.kind == ValueKind::Unread
               ? std::string_view()
               : std::string_view(c.text);
  }

  static void add(SheetRange& sheet, std::uint32_t row, std::uint32_t col, const PendingCell& c) {
    switch (c.kind) {
      case ValueKind::None: break;
      case ValueKind::Unread: sheet.add_unread(row, col); break;
      case ValueKind::Float: sheet.add_number(row, col, CellKind::Float, c.number); break;
      case ValueKind::Date: sheet.add_text(row, col, CellKind::DateTimeIso, c.text); break;
      case ValueKind::Time: sheet.add_text(row, col, CellKind::DurationIso, c.text); break;
      case ValueKind::Bool: sheet.add_bool(row, col, c.boolean); break;
      case ValueKind::String: sheet.add_text(row, col, CellKind::Text, c.text); break;
      case ValueKind::Error:
        if (auto e = error_from_literal(c.text)) sheet.add_error(row, col, *e);
        else sheet.add_text(row, col, CellKind::Text, c.text);
        break;
    }
  }

  // The value's own attribute text, when there is one, wins over the paragraphs.
  void append_text(std::string_view chars) {
    if (has_attr_text_) return;
    if (cell_.text.size() + chars.size() > kMaxCellBytes) return fail(cell_too_large());
    cell_.text.append(chars);
  }
  // A run of spaces is text the file does not hold: it draws on the expansion allowance.
  void append_repeated(char c, std::uint64_t count) {
    if (has_attr_text_) return;
    if (count > kMaxCellBytes || cell_.text.size() + count > kMaxCellBytes) return fail(cell_too_large());
    if (!allowance_.take(count)) return fail(texts_too_large(names_.back()));
    cell_.text.append(std::size_t(count), c);
  }

  std::vector<std::string>& names_;
  std::vector<SheetRange>& sheets_;
  std::uint64_t repeat_budget_;
  ExpansionAllowance& allowance_;
  std::uint64_t depth_ = 0;
  std::uint64_t skip_depth_ = 0;   // inside a subtree that is skipped whole
  std::uint64_t table_depth_ = 0;  // 0 outside a sheet
  std::uint64_t cell_depth_ = 0;
  bool in_row_ = false;
  bool in_cell_ = false;
  bool in_paragraph_ = false;
  bool has_attr_text_ = false;
  bool has_formula_ = false;
  std::uint64_t paragraphs_ = 0;
  std::uint64_t row_ = 0;
  std::uint64_t row_repeat_ = 1;
  std::uint64_t col_ = 0;
  PendingCell cell_{};
  std::vector<PendingCell> pending_;
};

class OdsReader final : public WorkbookReader {
 public:
  OdsReader(ZipArchive zip, std::uint64_t archive_size) : zip_(std::move(zip)), archive_size_(archive_size) {
    format = WorkbookFormat::Ods;
  }

  Expected<Ok, ReadError> load() {
    if (const auto manifest = zip_.find("META-INF/manifest.xml")) {
      bool encrypted = false;
      std::string tail;
      QDL_TRY_OK(zip_.stream(*manifest, "META-INF/manifest.xml", [&](std::string_view chunk) {
        tail.append(chunk);
        encrypted = tail.find("encryption-data") != std::string::npos;
        tail.erase(0, tail.size() > 32 ? tail.size() - 32 : 0);
        return !encrypted;
      }));
      if (encrypted) return unexpected(ReadError{ReadErrc::Unsupported, "encrypted workbooks are not read"});
    }
    return parse();
  }

  Expected<SheetRange, ReadError> read_sheet(std::size_t index) override {
    if (taken_[index]) {
      // Read before: the content is read again rather than kept twice.
      names.clear();
      QDL_TRY_OK(parse());
    }
    taken_[index] = true;
    return std::move(sheets_[index]);
  }

 private:
  Expected<Ok, ReadError> parse() {
    const auto content = zip_.find("content.xml");
    if (!content) return unexpected(ReadError{ReadErrc::Corrupt, "content.xml is missing"});
    sheets_.clear();
    std::vector<std::string> found;
    ContentHandler handler(found, sheets_, std::max(kRepeatFloor, archive_size_), zip_.allowance());
    QDL_TRY_OK(parse_namespaced_xml_entry(zip_, *content, "content.xml", handler));
    names = std::move(found);
    taken_.assign(names.size(), false);
    return Ok{};
  }

  ZipArchive zip_;
  std::uint64_t archive_size_;
  std::vector<SheetRange> sheets_;
  std::vector<bool> taken_;
};

}  // namespace

ReaderResult open_ods(ZipArchive zip, std::uint64_t archive_size) {
  return load_reader<OdsReader>(std::move(zip), archive_size);
}

}  // namespace qdl::sheets::detail
