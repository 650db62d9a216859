// AGS4 to XLSX: one worksheet per group, every value a text cell, through
// libxlsxwriter. Our own checks run before every writer call, in the order
// the conversion promises, so the user sees the same texts whichever writer
// version is installed. Reads no files; the files it writes have no name: the
// parts the writer assembles at saving, and its output on versions that
// cannot save to memory.
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/os_error.hpp"
#include "sheets/sheets.hpp"
#include "files/files.hpp"
#include "unicode/unicode.hpp"

namespace qdl::sheets {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kNoCodes = "No valid AGS4 data found in input file.";
constexpr std::string_view kLimitExceeded = "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).";
constexpr std::string_view kStringTooLong = "String exceeds Excel's limit of 32,767 characters.";

constexpr std::uint64_t kMaxRows = 1048576;
constexpr std::uint64_t kMaxCols = 16384;
constexpr std::uint64_t kColumnGuard = 65535;
constexpr std::size_t kMaxStringChars = 32767;
constexpr std::size_t kMinWidth = 13;
constexpr std::size_t kMaxWidth = 75;

CoreError schema(std::string_view prefix, std::string_view message) {
  return CoreError::schema(std::string(prefix) + std::string(message));
}

// libxlsxwriter does not survive every failed allocation: a worksheet whose
// allocation fails is freed through null pointers (SIGSEGV), a row that
// cannot be allocated is still put into its tree, and a shared string that
// cannot be stored reads as a missing index. So the writer is called only
// when the memory it may take is there: an allocation of kProbe bytes through
// the C allocator the writer uses, released at once, shows it before the
// first call, again once the calls since may have taken kRecheck bytes, and
// whenever our own code has allocated since (it draws on the same address
// space); opening and saving the workbook are checked with more. Where a
// check fails, the conversion stops with bad_alloc (MemoryError) before the
// writer is called. (Another thread that takes the last memory of the
// process at that very moment can still fail the writer.)
class Headroom {
 public:
  // Before a call that may take `bytes`; `we_allocated`: our own code has
  // allocated since the last call.
  void before_call(std::size_t bytes, bool we_allocated = false) {
    spent_ += bytes + kCallOverhead;
    if (spent_ <= kRecheck && !we_allocated) return;
    probe(kProbe);
    spent_ = bytes + kCallOverhead;
  }
  // Before opening or saving: the workbook's tables, and at saving the
  // deflate state and the buffers of the part being zipped.
  void before_book() {
    probe(kBookProbe);
    spent_ = 0;
  }

 private:
  static constexpr std::size_t kProbe = std::size_t(8) << 20;
  static constexpr std::size_t kRecheck = std::size_t(2) << 20;
  static constexpr std::size_t kBookProbe = std::size_t(16) << 20;
  static constexpr std::size_t kCallOverhead = 512;  // a cell, a share of its row, a shared-string entry

  static void probe(std::size_t bytes) {
    void* p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    asm volatile("" : : "r"(p) : "memory");  // the pointer escapes: the pair is not optimised away
    std::free(p);
  }

  std::size_t spent_ = kRecheck + 1;  // the first call checks
};

// What worksheet calls other than a cell may take: a sheet, and a column's
// options with the arrays that hold them (up to 16,384 columns).
constexpr std::size_t kSheetBytes = std::size_t(64) << 10;
constexpr std::size_t kColumnBytes = std::size_t(256) << 10;

// The writer's own failure as text. An allocation failure is no input
// problem; nor is a shared string the writer could not store, the only cause
// of a missing index.
std::string writer_message(lxw_error e) {
  if (e == LXW_ERROR_MEMORY_MALLOC_FAILED || e == LXW_ERROR_SHARED_STRING_INDEX_NOT_FOUND) throw std::bad_alloc();
  return lxw_strerror(e);
}

// A failure of saving: the writer's text and, where it left one, the
// system's reason (a file that could not be made or written: open files,
// space), so that a resource failure reads as one.
std::string save_failure(lxw_error e, int system_error) {
  if (system_error == ENOMEM) throw std::bad_alloc();
  std::string message = writer_message(e);
  if (system_error != 0) message += " (" + os_error_text(system_error) + ")";
  return message;
}

// The folder of the writer's unnamed output: $TMPDIR, or /tmp.
[[maybe_unused]] std::string temporary_folder() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? std::string(base) : std::string("/tmp");
}

// The workbook under construction; freed unless saved. Every cell is kept
// in memory until the save (libxlsxwriter's constant-memory mode would keep a
// temporary file open per worksheet instead); versions that cannot save into
// memory save into an unnamed file, so that no copy of the workbook is ever
// left behind.
class Book {
 public:
  ~Book() {
    if (wb_) lxw_workbook_free(wb_);
  }

  Expected<Ok, std::string> begin() {
    lxw_workbook_options options{};
    options.constant_memory = LXW_FALSE;
#if LXW_VERSION_ID >= 115
    options.output_buffer = &buffer_;
    options.output_buffer_size = &buffer_size_;
    headroom_.before_book();
    wb_ = workbook_new_opt(nullptr, &options);
#else
    auto file = files::UnnamedFile::create(temporary_folder());
    if (!file) return unexpected("temporary file: " + file.error().text());
    file_.emplace(std::move(*file));
    const std::string name = file_->proc_path();
    headroom_.before_book();
    wb_ = workbook_new_opt(name.c_str(), &options);
#endif
    if (!wb_) throw std::bad_alloc();
    return Ok{};
  }

  // Our own checks have passed the name: the writer refuses it only when it
  // cannot allocate the sheet.
  lxw_worksheet* add_sheet(const std::string& name) {
    headroom_.before_call(kSheetBytes + 2 * name.size(), true);
    lxw_worksheet* ws = workbook_add_worksheet(wb_, name.c_str());
    if (!ws) throw std::bad_alloc();
    return ws;
  }

  // The memory check before the sheets' own calls.
  Headroom& headroom() { return headroom_; }

  // Saves and hands back the bytes; the workbook is gone either way.
  Expected<std::string, std::string> save() {
    headroom_.before_book();
    lxw_workbook* wb = wb_;
    wb_ = nullptr;
    errno = 0;
    if (const lxw_error e = workbook_close(wb); e != LXW_NO_ERROR) return unexpected(save_failure(e, errno));
#if LXW_VERSION_ID >= 115
    std::string bytes(buffer_, buffer_size_);
    std::free(const_cast<char*>(buffer_));
    return bytes;
#else
    auto bytes = files::read_file(file_->proc_path());
    if (!bytes) return unexpected(bytes.error().text());
    return std::move(*bytes);
#endif
  }

 private:
  lxw_workbook* wb_ = nullptr;
#if LXW_VERSION_ID >= 115
  const char* buffer_ = nullptr;
  size_t buffer_size_ = 0;
#else
  std::optional<files::UnnamedFile> file_;
#endif
  Headroom headroom_;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text as the writer must receive it: NUL-terminated, so a NUL inside
// goes as the escape "_x0000_"; and a literal "_xHHHH_" (which every reader
// decodes as an escape) with its underscore escaped as "_x005F_", because the
// writer passes such text through unchanged and it would come back altered.
void escape_for_writer(std::string_view value, std::string& out) {
  out.clear();
  // Fast path: nothing to escape.
  if (value.find('\0') == std::string_view::npos && value.find("_x") == std::string_view::npos) {
    out.assign(value);
    return;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') {
      out.append("_x0000_");
    } else if (c == '_' && i + 6 < value.size() && value[i + 1] == 'x' && is_hex(value[i + 2]) &&
               is_hex(value[i + 3]) && is_hex(value[i + 4]) && is_hex(value[i + 5]) && value[i + 6] == '_') {
      out.append("_x005F_");
    } else {
      out.push_back(c);
    }
  }
}

// One worksheet's writes. Limits are checked here first; a sheet whose name
// repeats an earlier one has no writer sheet (the save refuses the workbook)
// but its cells are still checked, so an earlier failure wins as it would.
class SheetWriter {
 public:
  SheetWriter(lxw_worksheet* ws, Headroom& headroom) : ws_(ws), headroom_(headroom) {}

  // The writer's message, or nothing when written.
  std::optional<std::string> write(std::uint64_t row, std::uint64_t col, std::string_view value) {
    if (row >= kMaxRows || col >= kMaxCols) return std::string(kLimitExceeded);
    if (value.size() > kMaxStringChars && unicode::count_chars(value) > kMaxStringChars)
      return std::string(kStringTooLong);
    if (!ws_) return std::nullopt;
    const std::size_t capacity = buffer_.capacity();
    escape_for_writer(value, buffer_);
    headroom_.before_call(buffer_.size(), std::exchange(first_call_, false) || buffer_.capacity() != capacity);
    const lxw_error e = worksheet_write_string(ws_, lxw_row_t(row), lxw_col_t(col), buffer_.c_str(), nullptr);
    if (e != LXW_NO_ERROR) return writer_message(e);
    return std::nullopt;
  }

  std::optional<std::string> width(std::uint64_t col, double units) {
    if (col >= kMaxCols) return std::string(kLimitExceeded);
    if (!ws_) return std::nullopt;
    headroom_.before_call(kColumnBytes, std::exchange(first_call_, false));
    const lxw_error e = worksheet_set_column(ws_, lxw_col_t(col), lxw_col_t(col), units, nullptr);
    if (e != LXW_NO_ERROR) return writer_message(e);
    return std::nullopt;
  }

 private:
  lxw_worksheet* ws_;
  Headroom& headroom_;
  std::string buffer_;
  bool first_call_ = true;  // made after our own allocations for the sheet: checks memory
};

std::string too_many_columns(std::uint64_t c) {
  return "too many columns (" + std::to_string(c) + ") for an Excel worksheet (max " + std::to_string(kColumnGuard) +
         ")";
}

// Width in character units of each column: 0 is the tag column "HEADING",
// column i + 1 is heading i. The measure is the longest UTF-8 text among the
// column's name and, at the first heading equal to the name, its unit, type
// and DATA cells.
std::vector<std::size_t> column_widths(const text::RawGroup& group) {
  const std::size_t n = group.headings.size();
  std::vector<std::size_t> longest(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    if (k < group.units.size()) longest[k] = std::max(longest[k], group.units[k].size());
    if (k < group.types.size()) longest[k] = std::max(longest[k], group.types[k].size());
  }
  const std::size_t rows = group.parsed.rows.size();
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < n; ++k)
      if (auto cell = text::raw_cell(group, r, k)) longest[k] = std::max(longest[k], cell->size());
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(n);
  for (std::size_t k = 0; k < n; ++k) first.emplace(group.headings[k], k);
  const auto measure = [&](std::string_view name) {
    std::size_t l = name.size();
    if (auto it = first.find(name); it != first.end()) l = std::max(l, longest[it->second]);
    return std::min(std::max(l + 1, kMinWidth), kMaxWidth);
  };
  std::vector<std::size_t> widths;
  widths.reserve(n + 1);
  widths.push_back(measure("HEADING"));
  for (const std::string& h : group.headings) widths.push_back(measure(h));
  return widths;
}

// The UNIT or TYPE row: the tag, then each non-empty value below the heading count.
Expected<Ok, CoreError> write_meta_row(SheetWriter& sheet, std::uint64_t row, std::string_view tag,
                                       const std::vector<std::string>& values, std::size_t count) {
  if (auto e = sheet.write(row, 0, tag)) return unexpected(schema("write " + std::string(tag) + ": ", *e));
  for (std::size_t i = 0; i < count && i < values.size(); ++i) {
    if (values[i].empty()) continue;
    const std::uint64_t c = i + 1;
    if (c > kColumnGuard) return unexpected(CoreError::schema(too_many_columns(c)));
    if (auto e = sheet.write(row, c, values[i])) return unexpected(schema("write " + std::string(tag) + " cell: ", *e));
  }
  return Ok{};
}

Expected<Ok, CoreError> write_group(SheetWriter& sheet, const text::RawGroup& group, ExcelStats& stats) {
  const std::size_t n = group.headings.size();
  // Measured first: the sheet's writes then allocate nothing of ours (see Headroom).
  const std::vector<std::size_t> widths = column_widths(group);
  if (auto e = sheet.write(0, 0, "HEADING")) return unexpected(schema("write HEADING: ", *e));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t c = i + 1;
    if (c > kColumnGuard) return unexpected(CoreError::schema(too_many_columns(c)));
    if (auto e = sheet.write(0, c, group.headings[i])) return unexpected(schema("write heading: ", *e));
  }
  if (auto r = write_meta_row(sheet, 1, "UNIT", group.units, n); !r) return r;
  if (auto r = write_meta_row(sheet, 2, "TYPE", group.types, n); !r) return r;
  const std::size_t rows = group.parsed.rows.size();
  stats.rows_written += rows;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint64_t row = std::uint64_t(r) + 3;
    if (auto e = sheet.write(row, 0, "DATA")) return unexpected(schema("write DATA tag: ", *e));
    for (std::size_t i = 0; i < n; ++i) {
      const auto cell = text::raw_cell(group, r, i);
      if (!cell || cell->empty()) continue;
      const std::uint64_t c = i + 1;
      if (c > kColumnGuard) return unexpected(CoreError::schema(too_many_columns(c)));
      if (auto e = sheet.write(row, c, *cell)) return unexpected(schema("write cell: ", *e));
    }
  }
  for (std::size_t c = 0; c < widths.size(); ++c)
    if (auto e = sheet.width(c, double(widths[c]))) return unexpected(schema("col width: ", *e));
  ++stats.sheets_written;
  return Ok{};
}

}  // namespace

std::optional<std::string> sheet_name_refusal(std::string_view name) {
  // The writer's messages show the call that named the sheet.
  const std::string shown = "Worksheet name 'worksheet.set_name(\"" + std::string(name) + "\")'";
  if (name.empty()) return shown + " cannot be blank.";
  if (unicode::count_chars(name) > 31) return shown + " exceeds Excel's limit of 31 characters.";
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos)
    return shown + " cannot contain invalid characters: '[ ] : * ? / \\'.";
  if (name.front() == '\'' || name.back() == '\'') return shown + " cannot start or end with an apostrophe.";
  return std::nullopt;
}

Expected<XlsxOutput, CoreError> ags4_to_xlsx(std::string_view ags4,
                                             const std::optional<std::vector<std::string>>& ordered_keys,
                                             text::ReadOptions options) {
  auto read = text::read_groups_raw_from_bytes(ags4, options);
  if (!read) return unexpected(std::move(read).error());
  const text::RawGroups& doc = *read;
  const std::vector<std::string>& codes = ordered_keys ? *ordered_keys : doc.order;
  if (codes.empty()) return unexpected(CoreError::schema(std::string(kNoCodes)));

  XlsxOutput out;
  Book book;
  if (auto r = book.begin(); !r) return unexpected(schema("build xlsx: ", r.error()));
  // Names equal after Unicode lower-casing are refused at saving, naming the first repeat.
  std::unordered_set<std::string> lowered;
  std::optional<std::string> repeated;
  for (const std::string& code : codes) {
    const auto it = doc.groups.find(code);
    if (it == doc.groups.end()) {
      out.stats.warnings.push_back("skip " + code + ": not in parsed AGS4 input");
      continue;
    }
    if (auto refusal = sheet_name_refusal(code)) return unexpected(schema("sheet name " + code + ": ", *refusal));
    std::string lower = unicode::to_lower(code);
    const bool fresh = lowered.insert(lower).second;
    if (!fresh && !repeated) repeated = std::move(lower);
    SheetWriter sheet(fresh ? book.add_sheet(code) : nullptr, book.headroom());
    if (auto r = write_group(sheet, it->second, out.stats); !r) return unexpected(std::move(r).error());
  }
  if (repeated)
    return unexpected(schema("build xlsx: ", "Worksheet name '" + *repeated + "' has already been used in this workbook."));
  auto saved = book.save();
  if (!saved) return unexpected(schema("build xlsx: ", saved.error()));
  out.workbook = std::move(*saved);
  return out;
}

}  // namespace qdl::sheets
