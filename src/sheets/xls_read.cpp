// The XLS reader: the compound file's Workbook stream (sector chains followed
// through the FAT and the mini FAT, every chain checked for loops and for
// sectors outside the file), then the BIFF8 records of the workbook globals
// (sheets, shared strings across CONTINUE records, formats and cell styles)
// and of each worksheet. Memory is bounded by the file's own size: nothing is
// allocated by a size or a count the file declares, and each use of a shared
// string is taken from the expansion allowance.
#include <bit>
#include <cstring>

#include "sheets/reader.hpp"

namespace qdl::sheets::detail {
namespace {

ReadError corrupt(std::string message) { return {ReadErrc::Corrupt, std::move(message)}; }

std::uint16_t u16_at(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t u32_at(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
double f64_at(const unsigned char* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  return std::bit_cast<double>(bits);
}

// ---------------------------------------------------------------------------
// Compound file

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

struct DirEntry {
  std::string name;  // UTF-8
  std::uint8_t type = 0;
  std::uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  std::uint32_t start = 0;
  std::uint64_t size = 0;
};

class CompoundFile {
 public:
  static Expected<CompoundFile, ReadError> open(std::string_view bytes) {
    CompoundFile cf(bytes);
    QDL_TRY_OK(cf.load());
    return cf;
  }

  // The stream named `name` (ASCII case ignored) among the root's children.
  const DirEntry* find_root_stream(std::string_view name) const {
    if (entries_.empty()) return nullptr;
    // An iterative walk of the root's child tree; every entry is seen at most once.
    std::vector<bool> seen(entries_.size(), false);
    std::vector<std::uint32_t> stack{entries_[0].child};
    while (!stack.empty()) {
      const std::uint32_t id = stack.back();
      stack.pop_back();
      if (id >= entries_.size() || seen[id]) continue;
      seen[id] = true;
      const DirEntry& e = entries_[id];
      if (e.type == 2 && e.name.size() == name.size() &&
          std::equal(name.begin(), name.end(), e.name.begin(), [](char a, char b) {
            return (a | 0x20) == (b | 0x20);
          }))
        return &e;
      stack.push_back(e.left);
      stack.push_back(e.right);
    }
    return nullptr;
  }

  Expected<std::string, ReadError> read_stream(const DirEntry& e) const {
    if (e.size < cutoff_) return read_mini_chain(e.start, e.size);
    return read_chain(e.start, e.size);
  }

 private:
  explicit CompoundFile(std::string_view bytes) : bytes_(bytes) {}

  const unsigned char* at(std::size_t offset) const {
    return reinterpret_cast<const unsigned char*>(bytes_.data()) + offset;
  }

  Expected<Ok, ReadError> load() {
    if (bytes_.size() < 512) return unexpected(corrupt("compound file shorter than its header"));
    const unsigned char* h = at(0);
    const std::uint16_t major = u16_at(h + 26);
    const std::uint16_t shift = u16_at(h + 30);
    const std::uint16_t mini_shift = u16_at(h + 32);
    if (u16_at(h + 28) != 0xFFFE || (major == 3 && shift != 9) || (major == 4 && shift != 12) ||
        (major != 3 && major != 4) || mini_shift != 6)
      return unexpected(corrupt("compound file header is malformed"));
    sector_size_ = std::size_t(1) << shift;
    major_ = major;
    cutoff_ = u32_at(h + 56);
    // The header fills sector -1. Sectors the file actually holds; a last partial sector counts.
    if (bytes_.size() < sector_size_) return unexpected(corrupt("compound file shorter than its header"));
    sectors_ = (bytes_.size() - 1) / sector_size_;

    // The FAT's sectors: 109 in the header, then the DIFAT chain.
    std::vector<std::uint32_t> fat_sectors;
    for (int i = 0; i < 109; ++i) {
      const std::uint32_t s = u32_at(h + 76 + 4 * i);
      if (s <= kMaxRegularSector) fat_sectors.push_back(s);
    }
    std::vector<bool> seen(sectors_, false);
    const std::size_t per_difat = sector_size_ / 4 - 1;
    for (std::uint32_t s = u32_at(h + 68); s <= kMaxRegularSector;) {
      if (s >= sectors_ || seen[s]) return unexpected(corrupt("the DIFAT chain loops or leaves the file"));
      seen[s] = true;
      const unsigned char* d = sector(s);
      for (std::size_t i = 0; i < per_difat; ++i) {
        const std::uint32_t f = u32_at(d + 4 * i);
        if (f <= kMaxRegularSector) fat_sectors.push_back(f);
      }
      s = u32_at(d + 4 * per_difat);
    }
    if (fat_sectors.size() > sectors_) return unexpected(corrupt("the FAT names more sectors than the file holds"));
    fat_.reserve(fat_sectors.size() * (sector_size_ / 4));
    for (const std::uint32_t s : fat_sectors) {
      if (s >= sectors_) return unexpected(corrupt("a FAT sector lies outside the file"));
      const unsigned char* d = sector(s);
      for (std::size_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(u32_at(d + 4 * i));
    }

    QDL_TRY(dir, read_chain(u32_at(h + 48), UINT64_MAX));
    for (std::size_t off = 0; off + 128 <= dir.size(); off += 128) {
      const unsigned char* e = reinterpret_cast<const unsigned char*>(dir.data()) + off;
      DirEntry entry;
      const std::size_t name_bytes = std::min<std::size_t>(u16_at(e + 64), 64);
      if (name_bytes >= 2) append_utf16le(entry.name, e, name_bytes / 2 - 1);
      entry.type = e[66];
      entry.left = u32_at(e + 68);
      entry.right = u32_at(e + 72);
      entry.child = u32_at(e + 76);
      entry.start = u32_at(e + 116);
      entry.size = major_ == 3 ? u32_at(e + 120) : (std::uint64_t(u32_at(e + 124)) << 32) | u32_at(e + 120);
      entries_.push_back(std::move(entry));
    }
    if (entries_.empty() || entries_[0].type != 5) return unexpected(corrupt("compound file has no root entry"));
    mini_fat_start_ = u32_at(h + 60);
    return Ok{};
  }

  const unsigned char* sector(std::uint32_t s) const {
    const std::size_t offset = (std::size_t(s) + 1) * sector_size_;
    // The last sector may be cut short; what is missing reads as zeros.
    if (offset + sector_size_ <= bytes_.size()) return at(offset);
    padded_.assign(sector_size_, 0);
    if (offset < bytes_.size()) std::memcpy(padded_.data(), at(offset), bytes_.size() - offset);
    return reinterpret_cast<const unsigned char*>(padded_.data());
  }

  // The bytes of a regular sector chain, at most `limit` of them.
  Expected<std::string, ReadError> read_chain(std::uint32_t start, std::uint64_t limit) const {
    return walk_chain(start, limit, fat_, sectors_, sector_size_, "sector",
                      [&](std::uint32_t s) { return reinterpret_cast<const char*>(sector(s)); });
  }

  // A stream below the cutoff lives in 64-byte sectors of the mini stream.
  Expected<std::string, ReadError> read_mini_chain(std::uint32_t start, std::uint64_t size) const {
    if (!mini_loaded_) {
      QDL_TRY(stream, read_chain(entries_[0].start, entries_[0].size));
      mini_stream_ = std::move(stream);
      QDL_TRY(fat, read_chain(mini_fat_start_, UINT64_MAX));
      mini_fat_.clear();
      for (std::size_t i = 0; i + 4 <= fat.size(); i += 4)
        mini_fat_.push_back(u32_at(reinterpret_cast<const unsigned char*>(fat.data()) + i));
      mini_loaded_ = true;
    }
    return walk_chain(start, size, mini_fat_, mini_stream_.size() / 64, 64, "mini sector",
                      [&](std::uint32_t s) { return mini_stream_.data() + std::size_t(s) * 64; });
  }

  // Follows a chain through `next` over `count` sectors of `size` bytes,
  // gathering at most `limit` bytes. A chain that returns to a sector it
  // passed, or names one the file lacks, is an error.
  template <class Fetch>
  static Expected<std::string, ReadError> walk_chain(std::uint32_t start, std::uint64_t limit,
                                                     const std::vector<std::uint32_t>& next, std::size_t count,
                                                     std::size_t size, std::string_view what, Fetch fetch) {
    std::string out;
    std::vector<bool> seen(count, false);
    for (std::uint32_t s = start; s != kEndOfChain && out.size() < limit;) {
      if (s >= count || s >= next.size()) return unexpected(corrupt("a " + std::string(what) + " chain leaves the file"));
      if (seen[s]) return unexpected(corrupt("a " + std::string(what) + " chain loops"));
      seen[s] = true;
      out.append(fetch(s), size);
      s = next[s];
    }
    if (out.size() > limit) out.resize(std::size_t(limit));
    return out;
  }

  std::string_view bytes_;
  std::size_t sector_size_ = 512;
  std::uint16_t major_ = 3;
  std::uint64_t cutoff_ = 4096;
  std::size_t sectors_ = 0;
  std::uint32_t mini_fat_start_ = kEndOfChain;
  std::vector<std::uint32_t> fat_;
  std::vector<DirEntry> entries_;
  mutable std::string padded_;
  mutable bool mini_loaded_ = false;
  mutable std::string mini_stream_;
  mutable std::vector<std::uint32_t> mini_fat_;
};

// ---------------------------------------------------------------------------
// BIFF8 records

constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kFilePass = 0x002F;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kFormat = 0x041E;
constexpr std::uint16_t kXf = 0x00E0;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kRString = 0x00D6;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kShrFmla = 0x04BC;
constexpr std::uint16_t kArray = 0x0221;
constexpr std::uint16_t kTable = 0x0236;

struct Record {
  std::uint16_t type;
  std::string_view data;
  std::size_t offset;  // of the header within the stream
};

// The record at `offset`, or none past the end; a record cut short is an error.
Expected<std::optional<Record>, ReadError> record_at(std::string_view stream, std::size_t offset) {
  if (offset + 4 > stream.size()) return std::optional<Record>();
  const auto* p = reinterpret_cast<const unsigned char*>(stream.data()) + offset;
  const std::uint16_t len = u16_at(p + 2);
  if (offset + 4 + len > stream.size()) return unexpected(corrupt("a BIFF record runs past the stream's end"));
  return std::optional<Record>(Record{u16_at(p), stream.substr(offset + 4, len), offset});
}

// Reads across a record and its CONTINUE records. Characters of a string that
// cross into a CONTINUE record start there with a fresh high-byte flag; a
// UTF-16 pair may be cut by the boundary, so UTF-16 units are decoded only
// when the string ends or turns to one-byte characters.
class ContinuedReader {
 public:
  explicit ContinuedReader(std::vector<std::string_view> segments) : segments_(std::move(segments)) {}

  bool at_end() {
    skip_exhausted();
    return seg_ >= segments_.size();
  }

  std::optional<std::uint32_t> read_uint(std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      const auto b = byte();
      if (!b) return std::nullopt;
      v |= std::uint32_t(*b) << (8 * i);
    }
    return v;
  }

  bool skip(std::uint64_t n) {
    while (n > 0) {
      skip_exhausted();
      if (seg_ >= segments_.size()) return false;
      const std::size_t take = std::size_t(std::min<std::uint64_t>(n, segments_[seg_].size() - pos_));
      pos_ += take;
      n -= take;
    }
    return true;
  }

  // `count` characters, each one byte (Latin-1) or two (UTF-16LE) as the
  // flag in force says, appended as UTF-8.
  bool read_chars(std::uint32_t count, bool high_byte, std::string& out) {
    std::string utf16;
    while (count > 0) {
      if (pos_ >= current().size()) {
        // A string's characters go on in the next CONTINUE record, behind a new flag byte.
        if (++seg_ >= segments_.size()) return false;
        pos_ = 0;
        const auto flag = byte();
        if (!flag) return false;
        high_byte = (*flag & 1) != 0;
        continue;
      }
      const std::string_view seg = current();
      const std::size_t width = high_byte ? 2 : 1;
      const std::size_t n = std::min<std::size_t>(count, (seg.size() - pos_) / width);
      if (n == 0) return false;  // half a character at a record's end
      if (high_byte) {
        utf16.append(seg.substr(pos_, n * 2));
      } else {
        flush(utf16, out);
        for (std::size_t i = 0; i < n; ++i) unicode_latin1(out, static_cast<unsigned char>(seg[pos_ + i]));
      }
      pos_ += n * width;
      count -= std::uint32_t(n);
    }
    flush(utf16, out);
    return true;
  }

 private:
  static void unicode_latin1(std::string& out, unsigned char c) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  static void flush(std::string& utf16, std::string& out) {
    if (utf16.empty()) return;
    append_utf16le(out, reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size() / 2);
    utf16.clear();
  }
  std::string_view current() const { return segments_[seg_]; }
  void skip_exhausted() {
    while (seg_ < segments_.size() && pos_ >= segments_[seg_].size()) {
      ++seg_;
      pos_ = 0;
    }
  }
  std::optional<unsigned char> byte() {
    skip_exhausted();
    if (seg_ >= segments_.size()) return std::nullopt;
    return static_cast<unsigned char>(segments_[seg_][pos_++]);
  }

  std::vector<std::string_view> segments_;
  std::size_t seg_ = 0;
  std::size_t pos_ = 0;
};

// An XLUnicodeString (16-bit count, flags, characters) within one record
// (and its CONTINUE records for STRING); `count_bytes` 1 for the short form.
bool read_unicode_string(ContinuedReader& r, std::size_t count_bytes, std::string& out) {
  const auto count = r.read_uint(count_bytes);
  const auto flags = r.read_uint(1);
  if (!count || !flags) return false;
  const bool rich = (*flags & 0x08) != 0, ext = (*flags & 0x04) != 0;
  std::uint32_t runs = 0, ext_size = 0;
  if (rich) {
    const auto v = r.read_uint(2);
    if (!v) return false;
    runs = *v;
  }
  if (ext) {
    const auto v = r.read_uint(4);
    if (!v) return false;
    ext_size = *v;
  }
  if (!r.read_chars(*count, (*flags & 0x01) != 0, out)) return false;
  return r.skip(std::uint64_t(runs) * 4) && r.skip(ext_size);
}

struct SheetInfo {
  std::string name;
  std::uint32_t offset;
  bool worksheet;
};

class XlsReader final : public WorkbookReader {
 public:
  // `file_bytes`: the size of the whole file, which the allowance is made from.
  XlsReader(std::string stream, std::uint64_t file_bytes) : stream_(std::move(stream)), allowance_(file_bytes) {
    format = WorkbookFormat::Xls;
  }

  Expected<Ok, ReadError> load() {
    QDL_TRY(first, record_at(stream_, 0));
    if (!first || first->type != kBof || first->data.size() < 4)
      return unexpected(corrupt("the Workbook stream does not start with a BOF record"));
    const auto* bof = reinterpret_cast<const unsigned char*>(first->data.data());
    if (u16_at(bof) != 0x0600)
      return unexpected(ReadError{ReadErrc::Unsupported, "only BIFF8 workbooks (Excel 97 and later) are read"});
    for (std::size_t offset = first->offset + 4 + first->data.size();;) {
      QDL_TRY(rec, record_at(stream_, offset));
      if (!rec || rec->type == kEof) break;
      const Record r = *rec;
      offset = r.offset + 4 + r.data.size();
      const auto* p = reinterpret_cast<const unsigned char*>(r.data.data());
      switch (r.type) {
        case kFilePass: return unexpected(ReadError{ReadErrc::Unsupported, "encrypted workbooks are not read"});
        case kBoundSheet: {
          if (r.data.size() < 8) return unexpected(corrupt("a BOUNDSHEET record is too short"));
          ContinuedReader names({r.data.substr(6)});
          SheetInfo info{{}, u32_at(p), p[5] == 0};
          if (!read_unicode_string(names, 1, info.name)) return unexpected(corrupt("a sheet name is cut short"));
          sheets_.push_back(std::move(info));
          break;
        }
        case kSst: {
          QDL_TRY(segments, continued(r.data.substr(std::min<std::size_t>(8, r.data.size())), offset));
          QDL_TRY_OK(read_sst(std::move(segments)));
          break;
        }
        case kFormat: {
          if (r.data.size() < 2) break;
          ContinuedReader code_reader({r.data.substr(2)});
          std::string code;
          if (read_unicode_string(code_reader, 2, code)) styles_.add_format(u16_at(p), code);
          break;
        }
        case kXf:
          if (r.data.size() >= 4) styles_.add_style(u16_at(p + 2));
          break;
        default: break;
      }
    }
    styles_.resolve();
    for (SheetInfo& s : sheets_) names.push_back(s.name);
    return Ok{};
  }

  Expected<SheetRange, ReadError> read_sheet(std::size_t index) override {
    SheetRange range = shared_.new_range();
    const SheetInfo& info = sheets_[index];
    if (!info.worksheet) return range;
    std::size_t offset = info.offset;
    QDL_TRY(first, record_at(stream_, offset));
    if (!first || first->type != kBof) return unexpected(corrupt("sheet " + info.name + " does not start with BOF"));
    offset += 4 + first->data.size();
    int depth = 1;  // embedded charts bring BOF / EOF pairs of their own
    std::optional<CellPosition> pending_string;  // a FORMULA whose text follows in STRING
    while (depth > 0) {
      QDL_TRY(rec, record_at(stream_, offset));
      if (!rec) break;
      const Record r = *rec;
      offset = r.offset + 4 + r.data.size();
      if (r.type == kBof) ++depth;
      else if (r.type == kEof) --depth;
      if (depth != 1) continue;
      if (r.type == kString && pending_string) {
        QDL_TRY(segments, continued(r.data, offset));
        ContinuedReader reader(std::move(segments));
        std::string text;
        if (!read_unicode_string(reader, 2, text)) return unexpected(corrupt("a formula's text is cut short"));
        if (text.size() > kMaxCellBytes) return unexpected(cell_too_large());
        range.add_text(pending_string->row, pending_string->col, CellKind::Text, text);
        pending_string.reset();
        continue;
      }
      // Shared and array formulas may stand between a FORMULA and its STRING;
      // a FORMULA whose STRING does not follow is left without its value.
      if (r.type != kShrFmla && r.type != kArray && r.type != kTable && pending_string) {
        range.add_unread(pending_string->row, pending_string->col);
        pending_string.reset();
      }
      QDL_TRY_OK(read_cell(r, range, pending_string));
    }
    if (pending_string) range.add_unread(pending_string->row, pending_string->col);
    range.finish();
    return range;
  }

 private:
  // `first` and the data of the CONTINUE records from `offset` on, which carry
  // the rest of a record too long for one; `offset` moves past them.
  Expected<std::vector<std::string_view>, ReadError> continued(std::string_view first, std::size_t& offset) const {
    std::vector<std::string_view> segments{first};
    for (;;) {
      QDL_TRY(next, record_at(stream_, offset));
      if (!next || next->type != kContinue) return segments;
      segments.push_back(next->data);
      offset = next->offset + 4 + next->data.size();
    }
  }

  Expected<Ok, ReadError> read_sst(std::vector<std::string_view> segments) {
    ContinuedReader r(std::move(segments));
    std::string text;
    // The declared count is not trusted: the strings end where the data does.
    while (!r.at_end()) {
      text.clear();
      if (!read_unicode_string(r, 2, text)) return unexpected(corrupt("the shared string table is cut short"));
      shared_.add(text);
    }
    return Ok{};
  }

  CellKind number_kind(std::uint16_t xf) const { return styles_.is_date(xf) ? CellKind::DateTime : CellKind::Float; }

  void add_rk(SheetRange& range, std::uint32_t row, std::uint32_t col, std::uint16_t xf, std::uint32_t rk) const {
    const bool hundredths = (rk & 1) != 0, integer = (rk & 2) != 0;
    if (integer && !hundredths && !styles_.is_date(xf)) {
      range.add_integer(row, col, std::int64_t(std::int32_t(rk) >> 2));
      return;
    }
    double v = integer ? double(std::int32_t(rk) >> 2) : std::bit_cast<double>(std::uint64_t(rk & 0xFFFFFFFC) << 32);
    if (hundredths) v /= 100;
    range.add_number(row, col, number_kind(xf), v);
  }

  Expected<Ok, ReadError> read_cell(const Record& r, SheetRange& range, std::optional<CellPosition>& pending_string) {
    const auto* p = reinterpret_cast<const unsigned char*>(r.data.data());
    const std::size_t n = r.data.size();
    const auto too_short = [&] { return unexpected(corrupt("a cell record is too short")); };
    if (r.type != kLabelSst && r.type != kLabel && r.type != kRString && r.type != kNumber && r.type != kRk &&
        r.type != kMulRk && r.type != kBoolErr && r.type != kFormula)
      return Ok{};
    if (n < 6) return too_short();
    const std::uint32_t row = u16_at(p), col = u16_at(p + 2);
    const std::uint16_t xf = u16_at(p + 4);
    switch (r.type) {
      case kLabelSst: {
        if (n < 10) return too_short();
        const auto placed = shared_.place(range, row, col, u32_at(p + 6), allowance_);
        if (placed == SharedStrings::Placed::OverAllowance) return unexpected(texts_too_large());
        if (placed == SharedStrings::Placed::NoSuchText) return unexpected(corrupt("shared string index out of range"));
        break;
      }
      case kLabel:
      case kRString: {
        ContinuedReader reader({r.data.substr(6)});
        std::string text;
        if (!read_unicode_string(reader, 2, text)) return unexpected(corrupt("a label is cut short"));
        range.add_text(row, col, CellKind::Text, text);
        break;
      }
      case kNumber:
        if (n < 14) return too_short();
        range.add_number(row, col, number_kind(xf), f64_at(p + 6));
        break;
      case kRk:
        if (n < 10) return too_short();
        add_rk(range, row, col, xf, u32_at(p + 6));
        break;
      case kMulRk: {
        // Row, first column, then (style, RK) pairs, then the last column.
        for (std::size_t k = 4, c = col; k + 6 <= n - 2; k += 6, ++c) add_rk(range, row, std::uint32_t(c), u16_at(p + k), u32_at(p + k + 2));
        break;
      }
      case kBoolErr:
        if (n < 8) return too_short();
        if (p[7] == 0) {
          range.add_bool(row, col, p[6] != 0);
        } else if (auto e = error_from_biff_code(p[6])) {
          range.add_error(row, col, *e);
        }
        break;
      case kFormula: {
        if (n < 14) return too_short();
        const unsigned char* v = p + 6;
        if (v[6] != 0xFF || v[7] != 0xFF) {
          range.add_number(row, col, number_kind(xf), f64_at(v));
        } else if (v[0] == 0) {
          pending_string = CellPosition{row, col};  // the text comes in the STRING record
        } else if (v[0] == 1) {
          range.add_bool(row, col, v[2] != 0);
        } else if (v[0] == 2) {
          if (auto e = error_from_biff_code(v[2])) range.add_error(row, col, *e);
        }
        break;  // 3: an empty text, no value
      }
      default: break;
    }
    return Ok{};
  }

  std::string stream_;
  ExpansionAllowance allowance_;
  std::vector<SheetInfo> sheets_;
  SharedStrings shared_;
  DateStyles styles_;
};

}  // namespace

ReaderResult open_xls(std::string_view bytes) {
  QDL_TRY(cf, CompoundFile::open(bytes));
  const DirEntry* entry = cf.find_root_stream("Workbook");
  if (!entry) {
    if (cf.find_root_stream("Book"))
      return unexpected(ReadError{ReadErrc::Unsupported, "only BIFF8 workbooks (Excel 97 and later) are read"});
    return unexpected(ReadError{ReadErrc::UnknownFormat, "Cannot detect file format"});
  }
  QDL_TRY(stream, cf.read_stream(*entry));
  return load_reader<XlsReader>(std::move(stream), bytes.size());
}

}  // namespace qdl::sheets::detail
