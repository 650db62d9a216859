// The XLSB reader: the same zip and relationships as XLSX, but workbook,
// shared strings, styles and worksheets are BIFF12 record streams (a 1–2
// byte type and a 1–4 byte size, both seven bits a byte). Each part is read
// within the archive's inflate allowance; counts it declares are not trusted.
#include <bit>

#include "sheets/reader.hpp"

namespace qdl::sheets::detail {
namespace {

// Record types.
constexpr std::uint32_t kRowHdr = 0;
// The values from here to kFmlaError run from 2 to 11 without a gap, and read_part picks out cell
// records by that range alone. A cell type added outside it would be skipped before the switch
// sees it.
constexpr std::uint32_t kCellRk = 2;
constexpr std::uint32_t kCellError = 3;
constexpr std::uint32_t kCellBool = 4;
constexpr std::uint32_t kCellReal = 5;
constexpr std::uint32_t kCellSt = 6;
constexpr std::uint32_t kCellIsst = 7;
constexpr std::uint32_t kFmlaString = 8;
constexpr std::uint32_t kFmlaNum = 9;
constexpr std::uint32_t kFmlaBool = 10;
constexpr std::uint32_t kFmlaError = 11;
constexpr std::uint32_t kSstItem = 19;
constexpr std::uint32_t kFmt = 44;
constexpr std::uint32_t kXf = 47;
constexpr std::uint32_t kBundleSh = 156;
constexpr std::uint32_t kBeginCellXfs = 617;
constexpr std::uint32_t kEndCellXfs = 618;

ReadError corrupt(std::string_view part, std::string_view what) {
  return {ReadErrc::Corrupt, std::string(part) + ": " + std::string(what)};
}

struct Record {
  std::uint32_t type;
  // A view into the bytes given to Records, not a copy, so those bytes must outlive the record and
  // any Fields made from it.
  std::string_view data;
};

// Walks the records of a part.
class Records {
 public:
  explicit Records(std::string_view bytes) : bytes_(bytes) {}

  // The next record; none at the end; a malformed header or a record cut
  // short sets `bad`.
  std::optional<Record> next() {
    // Running out of bytes here, between two records, is the normal end. Running out anywhere
    // further down is a cut-off record and goes through broken().
    if (pos_ >= bytes_.size()) return std::nullopt;
    std::uint32_t type = 0;
    for (int i = 0; i < 2; ++i) {
      if (pos_ >= bytes_.size()) return broken();
      const auto b = static_cast<unsigned char>(bytes_[pos_++]);
      // The low seven bits come first and the high bit says that another byte follows. The bytes
      // 0x9C 0x01 give 28 + (1 << 7) = 156, kBundleSh. A second byte that still has its high bit
      // set is refused.
      type |= std::uint32_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
      if (i == 1) return broken();
    }
    std::uint64_t size = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= bytes_.size()) return broken();
      const auto b = static_cast<unsigned char>(bytes_[pos_++]);
      size |= std::uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
      if (i == 3) return broken();
    }
    // Compared with the bytes that remain, not by adding to pos_, so a large declared size cannot
    // wrap. pos_ never passes the end, which keeps the subtraction from going below zero.
    if (size > bytes_.size() - pos_) return broken();
    const Record r{type, bytes_.substr(pos_, std::size_t(size))};
    pos_ += std::size_t(size);
    return r;
  }
  // A broken part ends the caller's loop just as a complete one does, so this must be looked at
  // after the loop.
  bool bad = false;

 private:
  std::optional<Record> broken() {
    bad = true;
    // Moving to the end makes every later next() return nothing, so reading cannot resume in the
    // middle of a damaged record.
    pos_ = bytes_.size();
    return std::nullopt;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Bounded reads within one record.
class Fields {
 public:
  explicit Fields(std::string_view data) : p_(reinterpret_cast<const unsigned char*>(data.data())), n_(data.size()) {}

  std::optional<std::uint32_t> u8() { return take(1); }
  std::optional<std::uint32_t> u16() { return take(2); }
  std::optional<std::uint32_t> u32() { return take(4); }
  std::optional<double> f64() {
    if (n_ - pos_ < 8) return std::nullopt;
    std::uint64_t bits = 0;
    // The bytes are little-endian, so the loop starts at the last one and shifts it towards the
    // top, whatever the byte order of the machine.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p_[pos_ + i];
    pos_ += 8;
    return std::bit_cast<double>(bits);
  }
  // An XLWideString: a 32-bit count of UTF-16 units, then the units; the
  // nullable form's 0xFFFFFFFF reads as empty.
  bool wide_string(std::string& out) {
    const auto count = u32();
    if (!count) return false;
    if (*count == 0xFFFFFFFF) return true;
    // Dividing the bytes left avoids doubling an untrusted count. With 5 bytes left, 5 / 2 = 2, so
    // a count of 3 is refused.
    if (*count > (n_ - pos_) / 2) return false;
    append_utf16le(out, p_ + pos_, *count);
    pos_ += std::size_t(*count) * 2;
    return true;
  }
  bool skip(std::size_t k) {
    if (n_ - pos_ < k) return false;
    pos_ += k;
    return true;
  }

 private:
  // Little-endian: the bytes 0x34 0x12 give 0x1234. The result has 32 bits, so k may be at most 4.
  std::optional<std::uint32_t> take(std::size_t k) {
    if (n_ - pos_ < k) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < k; ++i) v |= std::uint32_t(p_[pos_ + i]) << (8 * i);
    pos_ += k;
    return v;
  }
  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

double rk_value(std::uint32_t rk) {
  // Bit 1 marks a signed integer in the upper 30 bits; otherwise those bits are the top of a
  // double whose remaining bits are zero. Bit 0 asks for a division by 100. For example, 4939 is
  // (1234 << 2) | 3 and gives 12.34, while 0x3FF00000 gives 1.0.
  double v = (rk & 2) ? double(std::int32_t(rk) >> 2) : std::bit_cast<double>(std::uint64_t(rk & 0xFFFFFFFC) << 32);
  if (rk & 1) v /= 100;
  return v;
}

// load() fills the sheet list, the shared strings and the styles; read_part() then reads one
// worksheet and depends on the last two being complete.
class XlsbReader final : public OoxmlReader {
 public:
  XlsbReader(ZipArchive zip, std::string workbook_part)
      : OoxmlReader(std::move(zip), std::move(workbook_part), WorkbookFormat::Xlsb) {}

  Expected<Ok, ReadError> load() {
    QDL_TRY(workbook, read_bytes(workbook_part_));
    QDL_TRY(rels, read_relationships(zip_, workbook_part_));
    Records records(workbook);
    while (const auto r = records.next()) {
      if (r->type != kBundleSh) continue;
      Fields f(r->data);
      std::string rel_id, name;
      // Each read moves the cursor, so the order of these tests is the order of the fields in the
      // record.
      if (!f.skip(8) || !f.wide_string(rel_id) || !f.wide_string(name))
        return unexpected(corrupt(workbook_part_, "a sheet record is cut short"));
      std::string part;
      for (const Relationship& rel : rels)
        if (rel.id == rel_id && rel_type_is(rel.type, "worksheet")) part = rel.target;
      // Names and parts are pushed in pairs, so one index serves both lists. A sheet without a
      // worksheet relationship still gets its entry, with an empty part.
      names.push_back(std::move(name));
      sheet_parts_.push_back(std::move(part));  // chart and macro sheets read as empty
    }
    if (records.bad) return unexpected(corrupt(workbook_part_, "a record is cut short"));
    for (const Relationship& rel : rels) {
      if (rel_type_is(rel.type, "sharedStrings")) {
        QDL_TRY_OK(load_shared_strings(rel.target));
      } else if (rel_type_is(rel.type, "styles")) {
        QDL_TRY_OK(load_styles(rel.target));
      }
    }
    // Runs after the loop because the styles relationship may stand anywhere in the list, and runs
    // even when there is none.
    styles_.resolve();
    return Ok{};
  }

  Expected<Ok, ReadError> read_part(const std::string& part, SheetRange& range) override {
    QDL_TRY(bytes, read_bytes(part));
    Records records(bytes);
    std::uint32_t row = 0;
    std::string text;
    while (const auto r = records.next()) {
      Fields f(r->data);
      if (r->type == kRowHdr) {
        const auto rw = f.u32();
        if (!rw) return unexpected(corrupt(part, "a row record is cut short"));
        // Cell records carry only a column. This row holds for all that follow, until the next row
        // record.
        row = *rw;
        continue;
      }
      if (r->type < kCellRk || r->type > kFmlaError) continue;  // blank cells and everything else
      const auto col = f.u32();
      const auto style = f.u32();
      if (!col || !style) return unexpected(corrupt(part, "a cell record is cut short"));
      // Only the low 24 bits are the style index; 0x01000005 means style 5.
      const std::uint32_t xf = *style & 0xFFFFFF;
      const CellKind number_kind = styles_.is_date(xf) ? CellKind::DateTime : CellKind::Float;
      // Cleared by any case whose value is cut short, so that one check after the switch reports
      // them all. For formula records only the stored result is read, and whatever follows it in
      // the record is ignored.
      bool ok = true;
      switch (r->type) {
        case kCellRk:
          if (const auto v = f.u32()) range.add_number(row, *col, number_kind, rk_value(*v));
          else ok = false;
          break;
        case kCellError:
        case kFmlaError:
          if (const auto v = f.u8()) {
            // An error code that is not recognised leaves the cell out instead of failing the
            // sheet.
            if (auto e = error_from_biff_code(std::uint8_t(*v))) range.add_error(row, *col, *e);
          } else {
            ok = false;
          }
          break;
        case kCellBool:
        case kFmlaBool:
          if (const auto v = f.u8()) range.add_bool(row, *col, *v != 0);
          else ok = false;
          break;
        case kCellReal:
        case kFmlaNum:
          if (const auto v = f.f64()) range.add_number(row, *col, number_kind, *v);
          else ok = false;
          break;
        case kCellSt:
        case kFmlaString:
          text.clear();
          if ((ok = f.wide_string(text))) {
            if (text.size() > kMaxCellBytes) return unexpected(cell_too_large());
            range.add_text(row, *col, CellKind::Text, text);
          }
          break;
        case kCellIsst:
          if (const auto v = f.u32()) {
            // Many cells can name the same long text, so placing one is held against the archive's
            // allowance.
            const auto placed = shared_.place(range, row, *col, *v, zip_.allowance());
            if (placed == SharedStrings::Placed::OverAllowance) return unexpected(texts_too_large());
            if (placed == SharedStrings::Placed::NoSuchText)
              return unexpected(corrupt(part, "shared string index out of range"));
          } else {
            ok = false;
          }
          break;
        default: break;
      }
      if (!ok) return unexpected(corrupt(part, "a cell record is cut short"));
    }
    if (records.bad) return unexpected(corrupt(part, "a record is cut short"));
    return Ok{};
  }

 private:
  Expected<std::string, ReadError> read_bytes(const std::string& part) {
    const auto index = zip_.find(part);
    if (!index) return unexpected(ReadError{ReadErrc::Corrupt, "the part " + part + " is missing"});
    return zip_.read(*index, part);
  }

  Expected<Ok, ReadError> load_shared_strings(const std::string& part) {
    // A relationship to an absent part is let pass here and in load_styles, whereas read_bytes
    // would report it as corrupt.
    if (!zip_.contains(part)) return Ok{};
    QDL_TRY(bytes, read_bytes(part));
    Records records(bytes);
    std::string text;
    while (const auto r = records.next()) {
      if (r->type != kSstItem) continue;
      Fields f(r->data);
      text.clear();
      if (!f.skip(1) || !f.wide_string(text)) return unexpected(corrupt(part, "a shared string is cut short"));
      // Cells refer to texts by position, so empty ones are added as well; leaving one out would
      // shift every later index.
      shared_.add(text);
    }
    if (records.bad) return unexpected(corrupt(part, "a record is cut short"));
    return Ok{};
  }

  Expected<Ok, ReadError> load_styles(const std::string& part) {
    if (!zip_.contains(part)) return Ok{};
    QDL_TRY(bytes, read_bytes(part));
    Records records(bytes);
    // Only xf records between the begin and end markers count as cell styles. Counting others
    // would shift the indexes that cells use.
    bool cell_xfs = false;
    while (const auto r = records.next()) {
      Fields f(r->data);
      if (r->type == kBeginCellXfs) {
        cell_xfs = true;
      } else if (r->type == kEndCellXfs) {
        cell_xfs = false;
      } else if (r->type == kXf && cell_xfs) {
        f.skip(2);
        // A record too short to hold its format id still takes its place, with format 0, so the
        // styles after it keep their numbers.
        styles_.add_style(f.u16().value_or(0));
      } else if (r->type == kFmt) {
        const auto id = f.u16();
        std::string code;
        // A format record that is cut short is dropped without failing the part, unlike a cell or
        // a shared string.
        if (id && f.wide_string(code)) styles_.add_format(*id, code);
      }
    }
    if (records.bad) return unexpected(corrupt(part, "a record is cut short"));
    return Ok{};
  }
};

}  // namespace

ReaderResult open_xlsb(ZipArchive zip, std::string workbook_part) {
  return load_reader<XlsbReader>(std::move(zip), std::move(workbook_part));
}

}  // namespace qdl::sheets::detail
