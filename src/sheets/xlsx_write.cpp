// AGS4 to XLSX: one worksheet per group, every value a text cell, through
// libxlsxwriter. Our own checks run before every writer call, in the order
// the conversion promises, so the user sees the same texts whichever writer
// version is installed. Reads no files; the only file it writes is the
// writer's private temporary output on versions that cannot save to memory.
#include <dirent.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <unordered_set>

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

// The writer's own failure as text; an allocation failure is no input problem.
std::string writer_message(lxw_error e) {
  if (e == LXW_ERROR_MEMORY_MALLOC_FAILED) throw std::bad_alloc();
  return lxw_strerror(e);
}

// A directory only this process can enter, removed with everything in it.
class PrivateDir {
 public:
  static Expected<PrivateDir, OsError> create() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base && *base ? std::string(base) : std::string("/tmp")) + "/quendril-xlsx-XXXXXX";
    if (!mkdtemp(pattern.data())) return unexpected(OsError{errno, {}});
    return PrivateDir(std::move(pattern));
  }
  PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    if (path_.empty()) return;
    // The writer unlinks its own part files at once; whatever is left goes.
    if (DIR* d = opendir(path_.c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") unlink((path_ + "/" + std::string(n)).c_str());
      }
      closedir(d);
    }
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The workbook under construction; freed unless saved.
class Book {
 public:
  ~Book() {
    if (wb_) lxw_workbook_free(wb_);
  }

  Expected<Ok, std::string> begin() {
    lxw_workbook_options options{};
    // Rows go to the file as they are written (we write in order): no tree of
    // cells or shared strings in memory, and faster; texts are stored inline.
    options.constant_memory = LXW_TRUE;
#if LXW_VERSION_ID >= 115
    options.output_buffer = &buffer_;
    options.output_buffer_size = &buffer_size_;
    wb_ = workbook_new_opt(nullptr, &options);
#else
    auto dir = PrivateDir::create();
    if (!dir) return unexpected("temporary folder: " + dir.error().text());
    dir_.emplace(std::move(*dir));
    file_ = dir_->path() + "/workbook.xlsx";
    options.tmpdir = const_cast<char*>(dir_->path().c_str());  // read only by the writer
    wb_ = workbook_new_opt(file_.c_str(), &options);
#endif
    if (!wb_) throw std::bad_alloc();
    return Ok{};
  }

  // Null when the writer refuses a name our own checks passed.
  lxw_worksheet* add_sheet(const std::string& name) { return workbook_add_worksheet(wb_, name.c_str()); }

  // Saves and hands back the bytes; the workbook is gone either way.
  Expected<std::string, std::string> save() {
    lxw_workbook* wb = wb_;
    wb_ = nullptr;
    if (const lxw_error e = workbook_close(wb); e != LXW_NO_ERROR) return unexpected(writer_message(e));
#if LXW_VERSION_ID >= 115
    std::string bytes(buffer_, buffer_size_);
    std::free(const_cast<char*>(buffer_));
    return bytes;
#else
    auto bytes = files::read_file(file_);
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
  std::optional<PrivateDir> dir_;
  std::string file_;
#endif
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
  explicit SheetWriter(lxw_worksheet* ws) : ws_(ws) {}

  // The writer's message, or nothing when written.
  std::optional<std::string> write(std::uint64_t row, std::uint64_t col, std::string_view value) {
    if (row >= kMaxRows || col >= kMaxCols) return std::string(kLimitExceeded);
    if (value.size() > kMaxStringChars && unicode::count_chars(value) > kMaxStringChars)
      return std::string(kStringTooLong);
    if (!ws_) return std::nullopt;
    escape_for_writer(value, buffer_);
    const lxw_error e = worksheet_write_string(ws_, lxw_row_t(row), lxw_col_t(col), buffer_.c_str(), nullptr);
    if (e != LXW_NO_ERROR) return writer_message(e);
    return std::nullopt;
  }

  std::optional<std::string> width(std::uint64_t col, double units) {
    if (col >= kMaxCols) return std::string(kLimitExceeded);
    if (!ws_) return std::nullopt;
    const lxw_error e = worksheet_set_column(ws_, lxw_col_t(col), lxw_col_t(col), units, nullptr);
    if (e != LXW_NO_ERROR) return writer_message(e);
    return std::nullopt;
  }

 private:
  lxw_worksheet* ws_;
  std::string buffer_;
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
  const std::vector<std::size_t> widths = column_widths(group);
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
    lxw_worksheet* ws = nullptr;
    if (fresh && !(ws = book.add_sheet(code)))
      return unexpected(schema("sheet name " + code + ": ", "Worksheet name '" + code + "' was refused by the writer."));
    SheetWriter sheet(ws);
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
