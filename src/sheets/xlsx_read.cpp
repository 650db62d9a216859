// The XLSX reader: workbook.xml for the sheet order, the relationships for
// the parts, sharedStrings.xml once, styles.xml for date formats, and each
// worksheet's sheetData streamed through expat into a sparse range. Declared
// dimensions and counts are never used to reserve memory.
#include <charconv>

#include "sheets/reader.hpp"
#include "sheets/xml.hpp"

namespace qdl::sheets::detail {
namespace {

ReadError corrupt(std::string message) { return {ReadErrc::Corrupt, std::move(message)}; }

// The whole text must be digits. An empty string, a sign, a space, trailing characters or a value
// beyond 64 bits all give nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- workbook.xml -----------------------------------------------------------

struct SheetEntry {
  std::string name;
  // Empty when the element has no id.
  std::string rel_id;
};

class WorkbookHandler final : public PartHandler {
 public:
  std::vector<SheetEntry> sheets;
  bool root_seen = false;
  bool is_workbook = false;

  void start(QName name, XmlAttributes attrs) override {
    // Only the first element decides whether this is a workbook; load() checks the answer once
    // parsing is done.
    if (!root_seen) {
      root_seen = true;
      is_workbook = name.local == "workbook";
    }
    if (name.local != "sheet") return;
    const auto sheet_name = find_attr(attrs, "name");
    const auto id = find_attr(attrs, "id");  // r:id, whatever the prefix
    if (!sheet_name) return fail(corrupt("workbook.xml: a sheet without a name"));
    sheets.push_back({std::string(*sheet_name), std::string(id.value_or(""))});
  }
  void end(QName) override {}

 private:
  // Each handler's forget() must drop everything its callbacks have gathered, results included, so
  // that the part can be taken again from its start without doubling them.
  void forget() override {
    sheets.clear();
    root_seen = is_workbook = false;
  }
};

// ---- sharedStrings.xml --------------------------------------------------------

// Every <si>'s text: its <t> elements, directly or inside runs, without
// phonetic runs (<rPh>).
class SharedStringsHandler final : public PartHandler {
 public:
  explicit SharedStringsHandler(SharedStrings& table) : table_(table) {}

  void start(QName name, XmlAttributes) override {
    if (name.local == "si") {
      in_item_ = true;
      current_.clear();
    } else if (name.local == "rPh") {
      // Counted, not flagged, so text stays shut out until the outermost phonetic run has closed.
      ++phonetic_;
    } else if (name.local == "t" && in_item_ && phonetic_ == 0) {
      in_text_ = true;
    }
  }
  void end(QName name) override {
    if (name.local == "t") {
      in_text_ = false;
    } else if (name.local == "rPh") {
      --phonetic_;
    } else if (name.local == "si") {
      in_item_ = false;
      // Done only when the item is complete: expat may deliver text in pieces, and an escape such
      // as _x000D_ split between two of them would not be recognised.
      unescape_ooxml(current_);
      // An item without text is added too, since cells name texts by their position in this table.
      table_.add(current_);
    }
  }
  void text(std::string_view chars) override {
    if (!in_text_) return;
    // Checked before appending, so current_ never grows past the limit however many runs an item
    // has.
    if (current_.size() + chars.size() > kMaxCellBytes) return fail(cell_too_large());
    current_.append(chars);
  }

 private:
  void forget() override {
    table_ = SharedStrings();
    current_.clear();
    in_item_ = in_text_ = false;
    phonetic_ = 0;
  }

  SharedStrings& table_;
  std::string current_;
  bool in_item_ = false;
  bool in_text_ = false;
  int phonetic_ = 0;
};

// ---- styles.xml ---------------------------------------------------------------

class StylesHandler final : public PartHandler {
 public:
  explicit StylesHandler(DateStyles& styles) : styles_(styles) {}

  void start(QName name, XmlAttributes attrs) override {
    if (name.local == "cellXfs") {
      // Other lists in the styles part, such as cellStyleXfs, hold xf elements too. A cell's s
      // attribute counts only those within cellXfs.
      in_cell_xfs_ = true;
    } else if (name.local == "xf" && in_cell_xfs_) {
      const auto id = find_attr(attrs, "numFmtId");
      // A missing or unreadable id becomes format 0, and the style is still added, to keep the
      // numbering of those after it.
      styles_.add_style(std::uint32_t(id ? parse_unsigned(*id).value_or(0) : 0));
    } else if (name.local == "numFmt") {
      const auto id = find_attr(attrs, "numFmtId");
      const auto code = find_attr(attrs, "formatCode");
      if (id && code) {
        if (auto v = parse_unsigned(*id)) styles_.add_format(std::uint32_t(*v), *code);
      }
    }
  }
  void end(QName name) override {
    if (name.local == "cellXfs") in_cell_xfs_ = false;
  }

 private:
  void forget() override {
    styles_ = DateStyles();
    in_cell_xfs_ = false;
  }

  DateStyles& styles_;
  bool in_cell_xfs_ = false;
};

// ---- worksheets -----------------------------------------------------------------

// What a cell's t attribute says its value is.
enum class CellType : std::uint8_t { Number, Shared, String, Bool, Error, Date };

// A formula's string and an inline string share one type because both end up in value_, one
// through <v>, the other through <is>.
CellType cell_type(std::string_view t) {
  if (t == "s") return CellType::Shared;
  if (t == "str" || t == "inlineStr") return CellType::String;
  if (t == "b") return CellType::Bool;
  if (t == "e") return CellType::Error;
  if (t == "d") return CellType::Date;
  return CellType::Number;  // "n", or a type of no meaning
}

// Works as a small state machine: rows and cells are recognised only inside sheetData, a cell's
// start resets its state, text gathers in value_ while capture_ is set, and the cell's end tag
// stores the result in the range.
class SheetHandler final : public PartHandler {
 public:
  SheetHandler(SheetRange& range, const SharedStrings& shared, const DateStyles& styles, ExpansionAllowance& allowance)
      : range_(range), shared_(shared), styles_(styles), allowance_(allowance) {}

  void start(QName name, XmlAttributes attrs) override {
    const std::string_view n = name.local;
    // Outside a cell only sheetData, row and c matter; inside one, only the elements that carry
    // its value. Names such as t therefore have no effect elsewhere in the sheet.
    if (!in_cell_) {
      if (n == "sheetData") in_data_ = true;
      if (!in_data_) return;
      if (n == "row") return start_row(attrs);
      if (n == "c") return start_cell(attrs);
      return;
    }
    if (n == "v") {
      capture_ = true;
    } else if (n == "f") {
      has_formula_ = true;
    } else if (n == "is") {
      in_inline_ = true;
    } else if (n == "rPh") {
      ++phonetic_;
    } else if (n == "t" && in_inline_ && phonetic_ == 0) {
      capture_ = true;
    }
  }

  void end(QName name) override {
    const std::string_view n = name.local;
    if (!in_cell_) {
      if (n == "sheetData") in_data_ = false;
      return;
    }
    // An inline string may have several <t> elements, one per run, which append to the same
    // value_. Its value is therefore marked as present at </is>, not at each </t>.
    if (n == "v" || n == "t") {
      capture_ = false;
      if (n == "v") has_value_ = true;
    } else if (n == "rPh") {
      --phonetic_;
    } else if (n == "is") {
      in_inline_ = false;
      has_value_ = true;
    } else if (n == "c") {
      in_cell_ = false;
      finish_cell();
    }
  }

  void text(std::string_view chars) override {
    if (!capture_) return;
    if (value_.size() + chars.size() > kMaxCellBytes) return fail(cell_too_large());
    value_.append(chars);
  }

 private:
  // value_, type_ and style_ are not reset here because start_cell sets them for every cell.
  void forget() override {
    range_.clear();
    next_row_ = next_col_ = 0;
    row_ = col_ = 0;
    in_data_ = in_cell_ = has_value_ = has_formula_ = capture_ = in_inline_ = false;
    phonetic_ = 0;
  }

  void start_row(XmlAttributes attrs) {
    const auto r = find_attr(attrs, "r");
    // A row without a number follows the one before it. After r="5", row_ is 4 and next_row_ is 5,
    // so the next unnumbered row gets index 5.
    std::uint64_t row = next_row_;
    if (r) {
      const auto v = parse_unsigned(*r);
      // Zero must be refused before the subtraction below, which would wrap it to a huge row.
      if (!v || *v == 0 || *v > UINT32_MAX) return fail(corrupt("bad row number '" + std::string(*r) + "'"));
      row = *v - 1;
    }
    // Reached only by counting on from earlier rows. After r="4294967295" one unnumbered row still
    // fits, at index 4294967295; the next one fails here, because next_row_ has 64 bits and does
    // not wrap.
    if (row > UINT32_MAX) return fail(corrupt("row number beyond 4294967296"));
    row_ = std::uint32_t(row);
    next_row_ = row + 1;
    next_col_ = 0;
  }

  void start_cell(XmlAttributes attrs) {
    in_cell_ = true;
    has_value_ = false;
    has_formula_ = false;
    capture_ = false;
    in_inline_ = false;
    phonetic_ = 0;
    value_.clear();
    type_ = CellType::Number;
    style_ = 0;
    // Without a reference the cell goes to the right of the one before it, or to column 0 at the
    // start of a row.
    std::uint64_t col = next_col_;
    std::uint32_t row = row_;
    for (const XmlAttribute& a : attrs) {
      const std::string_view key = a.name.local;
      if (key == "r") {
        const auto pos = parse_cell_reference(a.value);
        if (!pos) return fail(corrupt("bad cell reference '" + std::string(a.value) + "'"));
        // A reference sets the row as well as the column and overrides the enclosing row element.
        row = pos->row;
        col = pos->col;
      } else if (key == "t") {
        type_ = cell_type(a.value);
      } else if (key == "s") {
        style_ = parse_unsigned(a.value).value_or(0);
      }
    }
    if (col > UINT32_MAX) return fail(corrupt("column number beyond 4294967296"));
    // Kept for the cells that follow, so one without a reference stays on the row this cell named.
    // next_row_ is left alone.
    row_ = row;
    col_ = std::uint32_t(col);
    next_col_ = col + 1;
  }

  // The cell's value into the range; a formula that leaves none (no cached
  // value, as some writers save it) is a cell holding data that is not read.
  void finish_cell() {
    const std::size_t before = range_.size();
    store_value();
    // Comparing sizes covers each way store_value can add nothing, including an empty <v> in a
    // number or date cell, not just a missing one.
    if (has_formula_ && range_.size() == before) range_.add_unread(row_, col_);
  }

  void store_value() {
    if (!has_value_) return;
    const std::string_view v = value_;
    switch (type_) {
      case CellType::Shared: {
        const auto index = parse_unsigned(v);
        const auto placed =
            index ? shared_.place(range_, row_, col_, *index, allowance_) : SharedStrings::Placed::NoSuchText;
        if (placed == SharedStrings::Placed::OverAllowance) return fail(texts_too_large());
        if (placed == SharedStrings::Placed::NoSuchText)
          return fail(corrupt("shared string index '" + std::string(v) + "' out of range"));
        return;
      }
      case CellType::String:
        // This changes value_ in place and may leave v pointing at old storage, so the next line
        // passes value_ itself.
        unescape_ooxml(value_);
        return range_.add_text(row_, col_, CellKind::Text, value_);
      case CellType::Bool: return range_.add_bool(row_, col_, v == "1" || v == "true");
      case CellType::Error:
        // A literal that is not recognised is kept as text, while the XLSB reader leaves out an
        // unknown error code.
        if (auto e = error_from_literal(v)) return range_.add_error(row_, col_, *e);
        return range_.add_text(row_, col_, CellKind::Text, v);  // newer error values of no listed kind
      case CellType::Date:
        // The ISO text is stored as written and is not turned into a serial number.
        if (!v.empty()) range_.add_text(row_, col_, CellKind::DateTimeIso, v);
        return;
      case CellType::Number: {
        if (v.empty()) return;
        double number = 0;
        const auto r = std::from_chars(v.data(), v.data() + v.size(), number);
        // Both tests are needed: the first catches text that is no number or is out of range, such
        // as 1e999, the second a number with something after it, such as "12 kg".
        if (r.ec != std::errc() || r.ptr != v.data() + v.size())
          return range_.add_text(row_, col_, CellKind::Text, v);  // not a number after all: keep its text
        return range_.add_number(row_, col_, styles_.is_date(style_) ? CellKind::DateTime : CellKind::Float, number);
      }
    }
  }

  // The handler owns none of these four; they must outlive the parse. The range receives the cells
  // directly.
  SheetRange& range_;
  const SharedStrings& shared_;
  const DateStyles& styles_;
  ExpansionAllowance& allowance_;
  // The next two have 64 bits so that stepping past the largest 32-bit index can be seen and
  // refused.
  std::uint64_t next_row_ = 0;
  std::uint64_t next_col_ = 0;
  // Position of the current cell, counted from 0, while row numbers in the file count from 1.
  std::uint32_t row_ = 0;
  std::uint32_t col_ = 0;
  bool in_data_ = false;  // cells stand only inside sheetData
  bool in_cell_ = false;
  bool has_value_ = false;
  bool has_formula_ = false;
  bool capture_ = false;
  bool in_inline_ = false;
  int phonetic_ = 0;
  std::string value_;
  CellType type_ = CellType::Number;
  std::uint64_t style_ = 0;
};

// ---- the reader -------------------------------------------------------------------

class XlsxReader final : public OoxmlReader {
 public:
  XlsxReader(ZipArchive zip, std::string workbook_part)
      : OoxmlReader(std::move(zip), std::move(workbook_part), WorkbookFormat::Xlsx) {}

  Expected<Ok, ReadError> load() {
    const auto index = zip_.find(workbook_part_);
    if (!index) return unexpected(corrupt("the workbook part " + workbook_part_ + " is missing"));
    WorkbookHandler workbook;
    QDL_TRY_OK(parse_xml_entry(zip_, *index, workbook_part_, workbook));
    // Tested before the relationships are read, so another kind of document is reported as an
    // unknown format and not as a damaged workbook.
    if (!workbook.is_workbook) return unexpected(ReadError{ReadErrc::UnknownFormat, "Cannot detect file format"});
    QDL_TRY(rels, read_relationships(zip_, workbook_part_));
    std::string shared_part, styles_part;
    for (const Relationship& r : rels) {
      if (rel_type_is(r.type, "sharedStrings")) shared_part = r.target;
      else if (rel_type_is(r.type, "styles")) styles_part = r.target;
    }
    for (SheetEntry& s : workbook.sheets) {
      // Both stay empty when no relationship has the sheet's id; the sheet is then listed with an
      // empty part, like a chart sheet.
      std::string target, type;
      for (const Relationship& r : rels)
        if (r.id == s.rel_id) {
          target = r.target;
          type = r.type;
          break;
        }
      names.push_back(std::move(s.name));
      // Chart, dialog and macro sheets are listed and read as empty.
      sheet_parts_.push_back(rel_type_is(type, "worksheet") ? std::move(target) : std::string());
    }
    if (!shared_part.empty()) {
      // A part that is named but absent is passed over here and for the styles, whereas a missing
      // worksheet is an error in read_part.
      if (const auto i = zip_.find(shared_part)) {
        SharedStringsHandler handler(shared_);
        QDL_TRY_OK(parse_xml_entry(zip_, *i, shared_part, handler));
      }
    }
    if (!styles_part.empty()) {
      if (const auto i = zip_.find(styles_part)) {
        StylesHandler handler(styles_);
        QDL_TRY_OK(parse_xml_entry(zip_, *i, styles_part, handler));
      }
    }
    styles_.resolve();
    return Ok{};
  }

  Expected<Ok, ReadError> read_part(const std::string& part, SheetRange& range) override {
    const auto entry = zip_.find(part);
    if (!entry) return unexpected(corrupt("the worksheet part " + part + " is missing"));
    // Depends on load() having filled shared_ and styles_. A new handler for each sheet means no
    // row or cell state carries over from another.
    SheetHandler handler(range, shared_, styles_, zip_.allowance());
    return parse_xml_entry(zip_, *entry, part, handler);
  }
};

}  // namespace

// The archive moves into the reader because worksheets are inflated from it later, one read_part
// call at a time.
ReaderResult open_xlsx(ZipArchive zip, std::string workbook_part) {
  return load_reader<XlsxReader>(std::move(zip), std::move(workbook_part));
}

}  // namespace qdl::sheets::detail
