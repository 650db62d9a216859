// AGS4 to XLSX: one worksheet per group, every value a text cell, through
// libxlsxwriter. Units, types and DATA cells go as the file holds them, white
// space kept (re-emitting is not typing); headings and codes are the names
// the raw reader gives them. Our own checks run before every writer call, in the order
// the conversion promises, so the user sees the same texts whichever writer
// version is installed. Reads no files. The writer assembles each part of the
// workbook in a temporary file of its own (named, then unlinked at once) and
// leaves those writes unchecked, so the saved workbook is checked here before
// anyone sees it; its output, on versions that cannot save to memory, goes
// to a file without a name.
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/fault.hpp"
#include "common/os_error.hpp"
#include "files/files.hpp"
#include "sheets/xlsx_write.hpp"
#include "sheets/zip.hpp"
#include "sheets/zip_end.hpp"
#include "unicode/unicode.hpp"

namespace qdl::sheets {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kNoCodes = "No valid AGS4 data found in input file.";
constexpr std::string_view kLimitExceeded = "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).";
constexpr std::string_view kStringTooLong = "String exceeds Excel's limit of 32,767 characters.";

// The most worksheets the writer puts into one workbook: it counts them in
// 16 bits (libxlsxwriter 1.1), and one more wraps the count, the workbook
// then gaining a default sheet and naming parts it does not hold.
constexpr std::uint64_t kMaxSheets = std::numeric_limits<decltype(lxw_workbook::num_sheets)>::max();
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
// writer is called. Under an address-space limit the probe may be served by
// room another thread's arena of the C allocator had reserved, while the
// writer's next allocations fall to an arena that has none: there the limit
// itself must leave the room too. (Another thread that takes the last memory
// of the process at that very moment can still fail the writer.)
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

  // The address space the process may still map, or the most a size_t holds
  // where no limit is set (or the mapped size cannot be read).
  static std::size_t address_space_left() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    const bool read = statm && std::fscanf(statm, "%lu", &pages) == 1;
    if (statm) std::fclose(statm);
    const std::size_t mapped = std::size_t(pages) * std::size_t(sysconf(_SC_PAGESIZE));
    if (!read) return SIZE_MAX;
    return limit.rlim_cur > mapped ? std::size_t(limit.rlim_cur - mapped) : 0;
  }

  static void probe(std::size_t bytes) {
    if (address_space_left() < bytes) throw std::bad_alloc();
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

// A failure of saving. `write`: a write, flush or close of the workbook
// failed, for the system's reason.
struct SaveFailure {
  std::string message;
  std::optional<OsError> write;
};

// A failure of saving: the writer's text and, where it left one, the
// system's reason (a file that could not be made or written: open files,
// space), so that a resource failure reads as one. The writer reports a
// failed write, flush or close of its output as a zip file operation.
SaveFailure save_failure(lxw_error e, int system_error) {
  if (system_error == ENOMEM) throw std::bad_alloc();
  std::string message = writer_message(e);
  if (system_error == 0) return {std::move(message), std::nullopt};
  if (e == LXW_ERROR_ZIP_FILE_OPERATION) return {std::move(message), OsError{system_error, {}}};
  message += " (" + os_error_text(system_error) + ")";
  return {std::move(message), std::nullopt};
}

// The folder of the writer's temporary files and unnamed output: $TMPDIR,
// or /tmp. (Where a part's file cannot be made there, the writer tries
// $TMPDIR, /tmp and the current folder in turn.)
std::string temporary_folder() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? std::string(base) : std::string("/tmp");
}

// ---- The saved workbook, checked ------------------------------------------

// What one inflated part shows of whether it was written whole: its first
// bytes (the root element's name and attributes), its last bytes (the root's
// end tag) and how often `pattern` occurs in it.
class PartScan {
 public:
  explicit PartScan(std::string_view pattern) : pattern_(pattern) {}

  void add(std::string_view chunk) {
    size_ += chunk.size();
    if (head_.size() < kKeep) head_.append(chunk.substr(0, kKeep - head_.size()));
    tail_.append(chunk.substr(chunk.size() - std::min(chunk.size(), kKeep)));
    if (tail_.size() > kKeep) tail_.erase(0, tail_.size() - kKeep);
    if (pattern_.empty()) return;
    // An occurrence may straddle two chunks: the last bytes of the one before
    // (fewer than the pattern's, so none is counted twice) are read again
    // with the first bytes of this one.
    const std::size_t keep = pattern_.size() - 1;
    if (!carry_.empty()) count_ += occurrences(carry_ + std::string(chunk.substr(0, keep)));
    count_ += occurrences(chunk);
    carry_ += chunk.substr(chunk.size() - std::min(chunk.size(), keep));
    carry_.erase(0, carry_.size() - std::min(carry_.size(), keep));
  }

  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] std::uint64_t count() const { return count_; }

  // Whether the part ends with the end tag of the element it starts with.
  [[nodiscard]] bool ends_its_root() const {
    const std::size_t at = root_start();
    const std::size_t end = at == std::string::npos ? at : head_.find_first_of(" \t\r\n/>", at + 1);
    if (end == std::string::npos) return false;
    const std::string close = "</" + head_.substr(at + 1, end - at - 1) + ">";
    std::string_view tail = tail_;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.remove_suffix(1);
    return tail.ends_with(close);
  }

  // The number an attribute of the root element gives, if it is there.
  [[nodiscard]] std::optional<std::uint64_t> root_number(std::string_view attribute) const {
    const std::size_t at = root_start();
    const std::size_t end = at == std::string::npos ? at : head_.find('>', at);
    const std::string key = std::string(" ").append(attribute).append("=\"");
    std::size_t i = end == std::string::npos ? end : head_.find(key, at);
    if (i == std::string::npos || i > end) return std::nullopt;
    i += key.size();
    std::uint64_t v = 0;
    const std::size_t first = i;
    for (; i < end && head_[i] >= '0' && head_[i] <= '9' && i - first < 19; ++i) v = v * 10 + std::uint64_t(head_[i] - '0');
    if (i == first || head_[i] != '"') return std::nullopt;
    return v;
  }

 private:
  static constexpr std::size_t kKeep = 1024;

  // Where the root element's start tag begins: the first tag that is no
  // declaration, processing instruction or comment.
  [[nodiscard]] std::size_t root_start() const {
    for (std::size_t at = head_.find('<'); at != std::string::npos && at + 1 < head_.size(); at = head_.find('<', at + 1))
      if (head_[at + 1] != '?' && head_[at + 1] != '!') return at;
    return std::string::npos;
  }

  // The occurrences of the pattern in `in`: a comparison at every position,
  // which the compiler turns into vector instructions (several times faster
  // than a search from match to match on a worksheet's many tags).
  [[nodiscard]] std::uint64_t occurrences(std::string_view in) const {
    return pattern_.size() == 3 ? occurrences_of<3>(in) : occurrences_of<4>(in);
  }
  template <std::size_t N>
  [[nodiscard]] std::uint64_t occurrences_of(std::string_view in) const {
    QDL_ASSERT(pattern_.size() == N);
    if (in.size() < N) return 0;
    std::array<unsigned char, N> p;
    std::memcpy(p.data(), pattern_.data(), N);
    const auto* b = reinterpret_cast<const unsigned char*>(in.data());
    std::uint64_t n = 0;
    for (std::size_t i = 0; i + N <= in.size(); ++i) {
      unsigned match = 1;
      for (std::size_t k = 0; k < N; ++k) match &= unsigned(b[i + k] == p[k]);
      n += match;
    }
    return n;
  }

  std::string_view pattern_;
  std::string head_, tail_, carry_;
  std::uint64_t size_ = 0;
  std::uint64_t count_ = 0;
};

constexpr std::string_view kWorksheetPrefix = "xl/worksheets/sheet";

// The worksheet number of a part name "xl/worksheets/sheetN.xml", from 1.
std::optional<std::size_t> worksheet_number(std::string_view name) {
  if (!name.starts_with(kWorksheetPrefix) || !name.ends_with(".xml")) return std::nullopt;
  const std::string_view digits = name.substr(kWorksheetPrefix.size(), name.size() - kWorksheetPrefix.size() - 4);
  std::size_t n = 0;
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::size_t(c - '0');
  }
  return n;
}

// A part of the saved workbook that did not come out whole, and the bytes it
// holds.
struct DamagedPart {
  std::string what;
  std::uint64_t size = 0;
};

// The writer assembles every part in a temporary file and checks none of
// those writes; a write the file-size limit, a full disk or a quota stops
// loses the rest of the part (or, should space come back, a piece of it), and
// the writer zips what is there. So every part of the saved workbook is
// inflated (its CRC and size checked), every XML part must end with its root
// element's end tag, each worksheet must hold every cell written to it, and
// the shared strings as many items as their table counts.
std::optional<DamagedPart> first_damaged_part(std::string_view workbook, const std::vector<std::uint64_t>& cells) {
  auto zip = detail::ZipArchive::open(workbook);
  if (!zip) return DamagedPart{"the workbook", workbook.size()};
  for (std::uint64_t index = 0;; ++index) {
    const std::optional<std::string> name = zip->name(index);
    if (!name) break;
    const std::optional<std::size_t> sheet = worksheet_number(*name);
    const bool shared_strings = *name == "xl/sharedStrings.xml";
    PartScan scan(sheet ? std::string_view("<c ") : shared_strings ? std::string_view("<si>") : std::string_view());
    const auto read = zip->stream(index, *name, [&](std::string_view chunk) {
      scan.add(chunk);
      return true;
    });
    const bool xml = name->ends_with(".xml") || name->ends_with(".rels");
    bool whole = read.has_value() && (!xml || scan.ends_its_root());
    // A sheet past ours is the writer's own empty one, written when no group was.
    if (whole && sheet) whole = *sheet >= 1 && scan.count() == (*sheet <= cells.size() ? cells[*sheet - 1] : 0);
    if (whole && shared_strings) whole = scan.root_number("uniqueCount") == scan.count();
    if (!whole) return DamagedPart{"the part " + *name + " of the workbook", scan.size()};
  }
  return std::nullopt;
}

// Why the writer could not write a part of `size` bytes in `folder`: a file
// there grown to one byte past that size fails as the part's file did (EFBIG
// at the file-size limit, ENOSPC or EDQUOT while the space is gone). A
// condition that has passed leaves no reason to show: EIO, a write that did
// not happen.
OsError reason_a_part_stopped(const std::string& folder, std::uint64_t size) {
  auto probe = files::UnnamedFile::create(folder);
  if (!probe) return probe.error();
  if (auto r = probe->write_at(size, "x"); !r) return r.error();
  if (auto r = probe->sync(); !r) return r.error();
  return OsError{EIO, {}};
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
    options.tmpdir = folder_.data();
#if LXW_VERSION_ID >= 115
    options.output_buffer = &buffer_;
    options.output_buffer_size = &buffer_size_;
    headroom_.before_book();
    wb_ = workbook_new_opt(nullptr, &options);
#else
    auto file = files::UnnamedFile::create(folder_);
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

  // The number of cells written to the sheet added last.
  void sheet_written(std::uint64_t cells) { cells_.push_back(cells); }

  // The memory check before the sheets' own calls.
  Headroom& headroom() { return headroom_; }

  // Saves and hands back the bytes, checked whole; the workbook is gone
  // either way.
  Expected<std::string, SaveFailure> save() {
    headroom_.before_book();
    lxw_workbook* wb = wb_;
    wb_ = nullptr;
    errno = 0;
    if (const lxw_error e = workbook_close(wb); e != LXW_NO_ERROR) return unexpected(save_failure(e, errno));
#if LXW_VERSION_ID >= 115
    std::string bytes(buffer_, buffer_size_);
    std::free(const_cast<char*>(buffer_));
#else
    // The writer closed its output; a write the kernel took but could not
    // carry out shows here.
    if (auto synced = file_->sync(); !synced)
      return unexpected(SaveFailure{"the workbook could not be written", synced.error()});
    auto read = files::read_file(file_->proc_path());
    if (!read) return unexpected(SaveFailure{read.error().text(), std::nullopt});
    std::string bytes = std::move(*read);
#endif
    detail::record_entry_count(bytes);  // a part per sheet: past 65,535 parts
    if (auto damaged = first_damaged_part(bytes, cells_))
      return unexpected(SaveFailure{damaged->what + " was cut short while it was written",
                                            reason_a_part_stopped(folder_, damaged->size)});
    return bytes;
  }

 private:
  std::string folder_ = temporary_folder();
  lxw_workbook* wb_ = nullptr;
#if LXW_VERSION_ID >= 115
  const char* buffer_ = nullptr;
  size_t buffer_size_ = 0;
#else
  std::optional<files::UnnamedFile> file_;
#endif
  std::vector<std::uint64_t> cells_;  // per worksheet, in order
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

// The character at `at` when XML cannot hold it (U+FFFE, U+FFFF; with
// `controls` every C0 control as well), as "U+XXXX"; none otherwise. The input
// is well-formed UTF-8, so no surrogate reaches here.
std::optional<std::string> unholdable_at(std::string_view s, std::size_t at, bool controls) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  char32_t cp = 0;
  if (controls && c < 0x20) cp = c;
  else if (c == 0xEF && at + 2 < s.size() && s[at + 1] == '\xBF' && (s[at + 2] == '\xBE' || s[at + 2] == '\xBF'))
    cp = s[at + 2] == '\xBE' ? 0xFFFE : 0xFFFF;
  else return std::nullopt;
  char shown[8];
  std::snprintf(shown, sizeof shown, "U+%04X", unsigned(cp));
  return std::string(shown);
}

// The first character of `s` that XML cannot hold, as unholdable_at shows it.
// Cell texts go through the writer, which escapes C0 controls ("_x0001_";
// ours escapes NUL); a sheet name goes into an attribute as it is, where even
// a tab would read back as a space.
std::optional<std::string> first_unholdable(std::string_view s, bool controls) {
  // Fast path: neither a control nor the lead byte of U+FFFE / U+FFFF.
  if (!controls && s.find('\xEF') == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (auto shown = unholdable_at(s, i, controls)) return shown;
  return std::nullopt;
}

constexpr std::string_view kCannotHold = "a character XML cannot hold";

// One worksheet's writes. Limits are checked here first; a sheet whose name
// repeats an earlier one has no writer sheet (the save refuses the workbook)
// but its cells are still checked, so an earlier failure wins as it would.
class SheetWriter {
 public:
  SheetWriter(lxw_worksheet* ws, const text::RawGroup& group, Headroom& headroom)
      : ws_(ws), group_(group), headroom_(headroom) {}

  // The writer's message, or nothing when written.
  std::optional<std::string> write(std::uint64_t row, std::uint64_t col, std::string_view value) {
    if (row >= kMaxRows || col >= kMaxCols) return std::string(kLimitExceeded);
    if (value.size() > kMaxStringChars && unicode::count_chars(value) > kMaxStringChars)
      return std::string(kStringTooLong);
    if (auto shown = first_unholdable(value, false)) return place(row, col) + ": " + *shown + " is " + std::string(kCannotHold);
    if (!ws_) return std::nullopt;
    const std::size_t capacity = buffer_.capacity();
    escape_for_writer(value, buffer_);
    headroom_.before_call(buffer_.size(), std::exchange(first_call_, false) || buffer_.capacity() != capacity);
    const lxw_error e = worksheet_write_string(ws_, lxw_row_t(row), lxw_col_t(col), buffer_.c_str(), nullptr);
    if (e != LXW_NO_ERROR) return writer_message(e);
    if (!value.empty()) ++cells_;  // the writer stores no cell for an empty text (an empty heading)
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

  [[nodiscard]] std::uint64_t cells_written() const { return cells_; }

  // Our own code has allocated since the last call: the next call checks memory.
  void note_allocation() { first_call_ = true; }

 private:
  // Where a cell stands in the group: "group G, DATA row 2 at line 7, heading H".
  [[nodiscard]] std::string place(std::uint64_t row, std::uint64_t col) const {
    static constexpr std::string_view kHeaderRows[] = {"the HEADING row", "the UNIT row", "the TYPE row"};
    std::string out = "group " + group_.code + ", ";
    if (row < std::size(kHeaderRows)) {
      out += kHeaderRows[row];
    } else {
      const std::uint64_t r = row - std::size(kHeaderRows);
      out += "DATA row " + std::to_string(r + 1);
      if (r < group_.parsed.rows.size()) out += " at line " + std::to_string(group_.parsed.rows[r].line);
    }
    if (col >= 1 && col - 1 < group_.headings.size()) out += ", heading " + group_.headings[col - 1];
    return out;
  }

  lxw_worksheet* ws_;
  const text::RawGroup& group_;
  Headroom& headroom_;
  std::string buffer_;
  std::uint64_t cells_ = 0;
  bool first_call_ = true;  // made after our own allocations for the sheet: checks memory
};

// The worksheets the codes make: one per code the document holds, codes
// equal after lower-casing once (a repeat is refused at saving).
std::uint64_t worksheet_count(const text::RawGroups& doc, const std::vector<std::string>& codes) {
  std::unordered_set<std::string> lowered;
  for (const std::string& code : codes)
    if (doc.groups.count(code)) lowered.insert(unicode::to_lower(code));
  return lowered.size();
}

std::string too_many_sheets(std::uint64_t sheets) {
  return "too many worksheets (" + std::to_string(sheets) + ") for one workbook of the XLSX writer (max " +
         std::to_string(kMaxSheets) + "); convert the groups in parts with ordered_keys";
}

// What of the document the sheets of `codes` would not hold, the first by
// line: a line before the first GROUP row, or what a written group's lists
// leave out (text::first_lost_text; the raw reader judged its long DATA rows).
std::optional<text::LostText> lost_from_sheets(const text::RawGroups& doc, const std::vector<std::string>& codes) {
  std::optional<text::LostText> first = doc.lost_before_groups;
  for (const std::string& code : codes) {
    const auto it = doc.groups.find(code);
    if (it == doc.groups.end()) continue;
    const std::optional<text::LostText>& lost = it->second.lost;
    if (lost && (!first || lost->line < first->line)) first = lost;
  }
  return first;
}

std::string too_many_columns(std::uint64_t c) {
  return "too many columns (" + std::to_string(c) + ") for an Excel worksheet (max " + std::to_string(kColumnGuard) +
         ")";
}

// The longest UTF-8 text of each heading's unit and type as written; the
// DATA cells are added as they are written.
std::vector<std::size_t> longest_units_and_types(const text::RawGroup& group) {
  const std::size_t n = group.headings.size();
  std::vector<std::size_t> longest(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    if (k < group.units_as_written.size()) longest[k] = std::max(longest[k], group.units_as_written[k].size());
    if (k < group.types_as_written.size()) longest[k] = std::max(longest[k], group.types_as_written[k].size());
  }
  return longest;
}

// Width in character units of each column: 0 is the tag column "HEADING",
// column i + 1 is heading i. The measure is the longest UTF-8 text among the
// column's name and, at the first heading equal to the name, its unit, type
// and DATA cells (`longest`, by heading).
std::vector<std::size_t> column_widths(const text::RawGroup& group, const std::vector<std::size_t>& longest) {
  const std::size_t n = group.headings.size();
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
  // Made first: the cells' writes then allocate nothing of ours (see Headroom).
  std::vector<std::size_t> longest = longest_units_and_types(group);
  if (auto e = sheet.write(0, 0, "HEADING")) return unexpected(schema("write HEADING: ", *e));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t c = i + 1;
    if (c > kColumnGuard) return unexpected(CoreError::schema(too_many_columns(c)));
    if (auto e = sheet.write(0, c, group.headings[i])) return unexpected(schema("write heading: ", *e));
  }
  QDL_TRY_OK(write_meta_row(sheet, 1, "UNIT", group.units_as_written, n));
  QDL_TRY_OK(write_meta_row(sheet, 2, "TYPE", group.types_as_written, n));
  const std::size_t rows = group.parsed.rows.size();
  stats.rows_written += rows;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint64_t row = std::uint64_t(r) + 3;
    if (auto e = sheet.write(row, 0, "DATA")) return unexpected(schema("write DATA tag: ", *e));
    for (std::size_t i = 0; i < n; ++i) {
      const auto cell = text::raw_cell_as_written(group, r, i);
      if (!cell) continue;
      longest[i] = std::max(longest[i], cell->size());
      if (cell->empty()) continue;
      const std::uint64_t c = i + 1;
      if (c > kColumnGuard) return unexpected(CoreError::schema(too_many_columns(c)));
      if (auto e = sheet.write(row, c, *cell)) return unexpected(schema("write cell: ", *e));
    }
  }
  const std::vector<std::size_t> widths = column_widths(group, longest);
  sheet.note_allocation();
  for (std::size_t c = 0; c < widths.size(); ++c)
    if (auto e = sheet.width(c, double(widths[c]))) return unexpected(schema("col width: ", *e));
  ++stats.sheets_written;
  return Ok{};
}

// What the opt-in read options did to a group: each heading renamed, and
// the cells past the last heading that its DATA rows lost (a row read by
// heading name keeps those cells after the columns, so the count holds for
// a group written in blocks too). Nothing for a group they left alone.
void name_what_the_options_did(const text::RawGroup& group, ExcelStats& stats) {
  for (const std::size_t k : group.renamed) {
    const std::string& renamed = group.headings[k];
    stats.warnings.push_back(group.code + ": repeated heading " + renamed.substr(0, renamed.rfind("__")) + " renamed " +
                             renamed + " as recover_duplicate_headings asks");
  }
  constexpr std::uint64_t kShownRows = 8;
  const std::size_t n = group.headings.size();
  std::uint64_t cells = 0, rows = 0;
  std::string lines;
  for (const text::DataRow& row : group.parsed.rows) {
    if (row.cell_count <= n) continue;
    const std::uint64_t cut = row.cell_count - n;
    cells += cut;
    if (++rows > kShownRows) continue;
    if (!lines.empty()) lines += ", ";
    lines += "line " + std::to_string(row.line) + ": " + std::to_string(cut);
  }
  if (rows == 0) return;
  if (rows > kShownRows) lines += ", ...";
  stats.warnings.push_back(group.code + ": truncate_excess_fields cut " + std::to_string(cells) +
                           " cell(s) past the last heading from " + std::to_string(rows) + " DATA row(s) (" + lines +
                           ")");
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
  if (auto character = first_unholdable(name, true))
    return "the name holds " + *character + ", " + std::string(kCannotHold);
  return std::nullopt;
}

namespace detail {

Expected<XlsxOutput, CoreError> build_xlsx(std::string_view ags4,
                                           const std::optional<std::vector<std::string>>& ordered_keys,
                                           text::ReadOptions options, std::optional<std::string_view> output) {
  QDL_TRY(doc, text::read_groups_raw_from_bytes(ags4, options));
  const std::vector<std::string>& codes = ordered_keys ? *ordered_keys : doc.order;
  if (codes.empty()) return unexpected(CoreError::schema(std::string(kNoCodes)));
  if (auto lost = lost_from_sheets(doc, codes))
    return unexpected(CoreError{CoreError::Kind::Unwritable, text::lost_text_refusal(*lost, "converted"), {}});
  if (const std::uint64_t sheets = worksheet_count(doc, codes); sheets > kMaxSheets)
    return unexpected(CoreError::schema(too_many_sheets(sheets)));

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
    SheetWriter sheet(fresh ? book.add_sheet(code) : nullptr, it->second, book.headroom());
    QDL_TRY_OK(write_group(sheet, it->second, out.stats));
    name_what_the_options_did(it->second, out.stats);
    if (fresh) book.sheet_written(sheet.cells_written());
  }
  if (repeated)
    return unexpected(schema("build xlsx: ", "Worksheet name '" + *repeated + "' has already been used in this workbook."));
  auto saved = book.save();
  if (!saved) {
    const SaveFailure& f = saved.error();
    if (f.write && output) return unexpected(schema("save xlsx " + std::string(*output) + ": ", f.write->text()));
    return unexpected(schema("build xlsx: ", f.write ? f.message + " (" + f.write->text() + ")" : f.message));
  }
  out.workbook = std::move(*saved);
  return out;
}

}  // namespace detail

Expected<XlsxOutput, CoreError> ags4_to_xlsx(std::string_view ags4,
                                             const std::optional<std::vector<std::string>>& ordered_keys,
                                             text::ReadOptions options) {
  return detail::build_xlsx(ags4, ordered_keys, options, std::nullopt);
}

}  // namespace qdl::sheets
