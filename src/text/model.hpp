// The parsed-document model: one decoded text per document, and every group,
// row, cell and record described by 32-bit byte offsets into it. Plain data;
// the shared text's reference count is atomic, so a ParsedFile may move to or
// be read from another thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/read_limit.hpp"

namespace qdl::text {

// The document text, shared by the file and all its groups.
using SharedText = std::shared_ptr<const std::string>;

// `text` shared as a document's text. Once the last holder lets go, a large
// buffer is kept a while for the next document read into it (take_kept_text).
[[nodiscard]] SharedText share_text(std::string&& text);

// An empty string with room for `capacity` bytes, kept from a document's
// text freed lately, so that the bytes read into it land in pages already
// faulted in; an empty string when none such is kept.
[[nodiscard]] std::string take_kept_text(std::size_t capacity);

// Offsets into the text are 32-bit: a document's text holds at most this many
// bytes, the limit of every read.
inline constexpr std::uint64_t kMaxTextBytes = kMaxReadBytes;

// Byte range [start, end) of a cell in the text; a quoted cell's range excludes the quotes.
// Trivial on purpose (no member initializers), so that runs of spans are copied
// as memory: `Span{}` is the empty span, a bare `Span s;` is uninitialized.
struct Span {
  std::uint32_t start;
  std::uint32_t end;
};

namespace detail {
// A PodArray's storage. Below kMappedBytes it comes from the allocator and
// grows by a copy; from there on it is a mapping of its own, which grows by
// moving its pages (Linux mremap): no copy, and no block left behind for the
// allocator to keep, so doubling costs little however large the array (the
// blocks an array doubles through in the allocator stay with the allocator,
// about twice the array: small, from here). Freed mappings are kept a while
// for the next arrays. Elsewhere every size takes the allocator's copy.
inline constexpr std::size_t kMappedBytes = std::size_t(16) << 10;
// Storage of at least `new_bytes` (set to what it holds) with the first
// `used_bytes` of `data` (storage of `old_bytes`, or null), which it
// replaces. Throws std::bad_alloc.
void* regrow_storage(void* data, std::size_t used_bytes, std::size_t old_bytes, std::size_t& new_bytes);
// Frees storage of `bytes` made by regrow_storage.
void free_storage(void* data, std::size_t bytes) noexcept;
}  // namespace detail

// A growable array of trivially copyable values whose new room is left
// uninitialized (std::vector would clear it first): the parser fills
// millions of entries and each byte should be written once.
template <class T>
class PodArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodArray() = default;
  PodArray(const PodArray& o) { assign(o.data_, o.size_); }
  PodArray(PodArray&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) { o.forget(); }
  PodArray& operator=(const PodArray& o) {
    if (this != &o) {
      size_ = 0;
      assign(o.data_, o.size_);
    }
    return *this;
  }
  PodArray& operator=(PodArray&& o) noexcept {
    if (this != &o) {
      detail::free_storage(data_, capacity_ * sizeof(T));
      data_ = o.data_;
      size_ = o.size_;
      capacity_ = o.capacity_;
      o.forget();
    }
    return *this;
  }
  ~PodArray() { detail::free_storage(data_, capacity_ * sizeof(T)); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t bytes = n * sizeof(T);
    data_ = static_cast<T*>(detail::regrow_storage(data_, size_ * sizeof(T), capacity_ * sizeof(T), bytes));
    capacity_ = bytes / sizeof(T);
  }
  // Room for `n` more values at the end, uninitialized; the size grows by `n`.
  T* extend(std::size_t n) {
    if (capacity_ - size_ < n) reserve(size_ + n > 2 * capacity_ ? size_ + n : 2 * capacity_);
    T* at = data_ + size_;
    size_ += n;
    return at;
  }
  void push_back(const T& v) { *extend(1) = v; }
  // Gives back the capacity past the size (a copy into a block of the size).
  void shrink_to_fit() {
    if (capacity_ == size_) return;
    PodArray exact;
    exact.assign(data_, size_);
    *this = std::move(exact);
  }
  void truncate(std::size_t n) noexcept {
    if (n < size_) size_ = n;
  }

 private:
  void assign(const T* src, std::size_t n) {
    reserve(n);
    if (n != 0) std::memcpy(data_, src, n * sizeof(T));
    size_ = n;
  }
  void forget() noexcept {
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// A group's cells, packed: each cell's start in the text (4 bytes) and its
// size (1 byte). A cell of kLongCell bytes or more (a long remark: rare) has
// its end in a side list. Five bytes a cell instead of eight: next to the
// text, the cells are most of what a parse holds.
class CellTable {
 public:
  static constexpr std::uint32_t kLongCell = 255;
  // A cell's size byte. Not a character type, so that stores to it are not
  // taken to change any other object (the parser's loops keep state in registers).
  enum class SizeByte : std::uint8_t {};
  static SizeByte size_byte(std::uint32_t size) noexcept {
    return SizeByte(size < kLongCell ? size : kLongCell);
  }

  std::size_t size() const noexcept { return starts_.size(); }
  // Cells that fit without growing (the two arrays may hold more: a large
  // one holds whole pages).
  std::size_t capacity() const noexcept {
    return starts_.capacity() < sizes_.capacity() ? starts_.capacity() : sizes_.capacity();
  }
  // Bytes held, and bytes reserved, by the cells.
  std::size_t bytes() const noexcept {
    return size() * (sizeof(std::uint32_t) + 1) + long_cells_.size() * sizeof(LongCell);
  }
  std::size_t reserved_bytes() const noexcept {
    return starts_.capacity() * sizeof(std::uint32_t) + sizes_.capacity() + long_cells_.capacity() * sizeof(LongCell);
  }

  Span operator[](std::size_t i) const noexcept {
    const std::uint32_t start = starts_[i];
    const auto size = std::uint32_t(sizes_[i]);
    if (size != kLongCell) [[likely]]
      return Span{start, start + size};
    return Span{start, long_end(i)};
  }
  // Asks for cell `i`'s entries ahead of its reading.
  void prefetch(std::size_t i) const noexcept {
    __builtin_prefetch(starts_.data() + i);
    __builtin_prefetch(sizes_.data() + i);
  }

  void reserve(std::size_t n) {
    starts_.reserve(n);
    sizes_.reserve(n);
  }
  void shrink_to_fit() {
    starts_.shrink_to_fit();
    sizes_.shrink_to_fit();
  }
  void push_back(Span s) { append(&s, 1); }
  void append(const Span* spans, std::size_t n) {
    const std::size_t at = size();
    std::uint32_t* starts = starts_.extend(n);
    SizeByte* sizes = sizes_.extend(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t size = spans[k].end - spans[k].start;
      starts[k] = spans[k].start;
      sizes[k] = size_byte(size);
      if (size >= kLongCell) [[unlikely]]
        note_long(at + k, spans[k].end);
    }
  }

  // Filing cells without a capacity check per cell: the writer takes the
  // room past the end (at least spare() cells), fills its entries in order,
  // notes each long cell by index, then commits how many it filed.
  struct Room {
    std::uint32_t* starts;
    SizeByte* sizes;
  };
  std::size_t spare() const noexcept { return capacity() - size(); }
  Room room() noexcept { return Room{starts_.data() + starts_.size(), sizes_.data() + sizes_.size()}; }
  void commit(std::size_t filed) {
    starts_.extend(filed);
    sizes_.extend(filed);
  }
  // Cell `index`, filed after every cell noted so far, has kLongCell bytes
  // or more and ends at `end`.
  void note_long(std::size_t index, std::uint32_t end) {
    long_cells_.push_back(LongCell{std::uint32_t(index), end});
  }
  // Appends the cells of `more`, cells of a text that is appended to this
  // table's text at offset `delta`: each moved by `delta` bytes.
  void append_moved(const CellTable& more, std::uint32_t delta);
  // Cell `i` now spans `s` (an unescaped copy elsewhere in the text).
  void set(std::size_t i, Span s);
  // Cells [from, to) move by `delta` bytes; those starting at `copies` or
  // past it (unescaped copies after the input) by `copies_delta` instead.
  // No cell may move below 0 or past the offsets' range.
  void shift(std::size_t from, std::size_t to, std::int64_t delta, std::uint32_t copies, std::int64_t copies_delta);
  // Keeps the first `n` cells.
  void truncate(std::size_t n) noexcept;
  void clear() noexcept { truncate(0); }

  // Each of the two arrays: where it starts, the bytes in use and the bytes reserved.
  template <class F>
  void for_each_buffer(F&& f) {
    f(static_cast<void*>(starts_.data()), starts_.size() * sizeof(std::uint32_t),
      starts_.capacity() * sizeof(std::uint32_t));
    f(static_cast<void*>(sizes_.data()), sizes_.size(), sizes_.capacity());
  }

 private:
  struct LongCell {
    std::uint32_t index;
    std::uint32_t end;
  };
  std::uint32_t long_end(std::size_t i) const noexcept;
  // Where cell `i`'s entry is, or would go, in the side list.
  std::size_t long_slot(std::size_t i) const noexcept;

  PodArray<std::uint32_t> starts_;
  PodArray<SizeByte> sizes_;
  std::vector<LongCell> long_cells_;  // by index
};

// One record (logical row) of the input: its first line, its decoded content
// in the text (terminator excluded) and whether a CR LF ended it. A record
// decoded apart (its bytes did not decode to themselves, the text is the
// input) lies after the input, out of the records' order in the text.
struct RecordSpan {
  std::uint32_t line = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool ended_crlf = false;
  bool apart = false;
};

// One DATA row: its line and its run of cells in the group's `cells`. Rows
// are neither padded nor cut to the heading count.
struct DataRow {
  std::uint32_t line = 0;
  std::uint32_t first_cell = 0;
  std::uint32_t cell_count = 0;
};

// One GROUP row of the input.
struct GroupOccurrence {
  std::string code;
  std::uint64_t offset = 0;  // source byte offset where the GROUP row starts (0 for the first record, BOM or not)
  std::uint32_t line = 0;
};

// One block of a group whose GROUP row stands more than once in the input: the
// block's GROUP row, its own HEADING / UNIT / TYPE rows (none when it has
// none) and where its DATA rows begin in the group's `rows`.
struct GroupBlock {
  std::uint32_t group_line = 0;
  std::uint32_t first_row = 0;
  std::vector<std::string> headings, units, types;
  std::optional<std::uint32_t> heading_line, unit_line, type_line;
};

enum class HeaderRow : std::uint8_t { Heading, Unit, Type };

// Text of the input that the parsed groups do not hold, so that a writer of
// them would not write it: the first such line of a group (ParsedGroup), of
// the lines before the first GROUP row (ParsedFile), or of a document
// (first_lost_text in raw_groups.hpp).
struct LostText {
  enum class Kind : std::uint8_t {
    LongRow,      // a DATA, UNIT or TYPE row with text past the HEADING row of its block
    RepeatedRow,  // a second HEADING, UNIT or TYPE row in one block, which replaced the first
    UnknownTag,   // a line whose tag is none of GROUP, HEADING, UNIT, TYPE and DATA
    BeforeGroup,  // a HEADING, UNIT, TYPE or DATA row before the first GROUP row
    GroupFields,  // a GROUP row with text past the group code
    AfterQuote,   // a row with text after a field's closing quote, which the field's parse drops
    OpenQuote,    // a row whose field's quote is still open at the line's end
  };
  Kind kind = Kind::UnknownTag;
  std::uint32_t line = 0;
  std::optional<std::string> group = std::nullopt;  // the group whose block holds the line; none before any GROUP row
  // LongRow, RepeatedRow, BeforeGroup, AfterQuote, OpenQuote: "DATA", "UNIT", ... (a static text;
  // empty for a line whose tag is none of them)
  std::string_view tag = {};
  std::uint64_t fields = 0;          // LongRow, GroupFields: the row's fields after its tag
  std::uint64_t headings = 0;        // LongRow: the headings of its block
  std::uint32_t replaced_line = 0;   // RepeatedRow: the line of the row it replaced
  std::uint32_t field = 0;           // AfterQuote, OpenQuote: the field's place in its line, the tag being 0
};

struct ParsedGroup {
  std::string code;  // unquoted, not trimmed; may be empty unless parsed with strict_structure
  std::vector<std::string> headings, units, types;  // of the latest HEADING / UNIT / TYPE row
  std::optional<std::uint32_t> heading_line, unit_line, type_line;
  std::uint32_t group_line = 0;    // first GROUP row with this code
  std::uint64_t group_offset = 0;  // its source byte offset
  std::vector<DataRow> rows;       // every DATA row of every occurrence, in file order
  // Empty while the code's GROUP row stands once (the usual case); otherwise
  // every block of the code in file order, the first included, so that a
  // reader can judge each block's rows by that block's own header rows.
  std::vector<GroupBlock> blocks;
  CellTable cells;
  std::vector<std::uint64_t> row_offsets;  // parallel to rows, only with keep_source_offsets
  SharedText text;                          // the owning file's text
  // The first line of the group's blocks that the parse filed nowhere or in
  // part (an unknown tag, a replaced header row, text past the group code).
  std::optional<LostText> unfiled;
};

// Bytes a lossy parse could not decode and read as U+FFFD instead: the first
// line holding such bytes, and the encoding they do not decode in.
struct ReplacedBytes {
  std::uint32_t line = 0;
  std::string_view encoding;  // its canonical name ("UTF-8"), a static text
};

struct ParsedFile {
  SharedText text;
  std::map<std::string, ParsedGroup, std::less<>> groups;  // ordered bytewise by code
  std::vector<std::string> group_order;                    // distinct codes, by first GROUP row
  std::vector<GroupOccurrence> group_records;              // every GROUP row, in file order
  std::vector<RecordSpan> records;                         // every record, blank ones included
  std::vector<std::uint64_t> record_offsets;               // parallel to records, only with keep_source_offsets
  std::uint64_t input_len = 0;
  std::uint32_t record_count = 0;
  bool had_bom = false;
  bool text_is_source = true;  // every record decoded to exactly its source bytes
  std::optional<ReplacedBytes> replaced;  // none when every byte decoded
  std::optional<LostText> unfiled;        // the first line before the first GROUP row that holds text
  // The first line whose quoting lost text (AfterQuote, OpenQuote): what its
  // cells hold is not what the line holds.
  std::optional<LostText> quote_loss;
  // Every record whose quoting lost text, in line order, whatever
  // keep_records says (record_text reads each).
  std::vector<RecordSpan> quote_loss_records;

  const ParsedGroup* group(std::string_view code) const {
    auto it = groups.find(code);
    return it == groups.end() ? nullptr : &it->second;
  }
};

// The file's groups in `group_order` (a code without a group is left out),
// found in one pass over the map: a lookup per code would walk down the tree
// for each of a document's many groups. Pointers into `file.groups`.
[[nodiscard]] std::vector<const ParsedGroup*> groups_in_order(const ParsedFile& file);

// Filing helpers shared by the parser and the document builder.
// A further GROUP row of the group's code at `group_line`: the block before
// it is recorded (the first block too, on the first repeat) and a new one begins.
void begin_repeated_block(ParsedGroup& group, std::uint32_t group_line);
// A HEADING, UNIT or TYPE row of the current block: replaces the group's list
// and line, and the current block's when the group repeats. Returns the line
// of the row of that kind the current block had before, if any.
std::optional<std::uint32_t> file_header_row(ParsedGroup& group, HeaderRow which, std::vector<std::string>&& values,
                                             std::uint32_t line);

// The text of a span of a shared text.
[[nodiscard]] inline std::string_view span_text(const std::string& text, Span s) {
  return std::string_view(text.data() + s.start, s.end - s.start);
}

// Cell `i` of `row` (counted after the DATA tag) as a view into the group's
// text; none when `i` is not below the row's cell count. Called per cell.
[[nodiscard]] inline std::optional<std::string_view> group_cell(const ParsedGroup& group, const DataRow& row,
                                                                std::size_t i) {
  if (i >= row.cell_count) return std::nullopt;
  return span_text(*group.text, group.cells[row.first_cell + i]);
}

// group_cell, with a cell past the row's end read as the empty text.
[[nodiscard]] inline std::string_view group_cell_or_empty(const ParsedGroup& group, const DataRow& row,
                                                          std::size_t i) {
  if (i >= row.cell_count) return {};
  return span_text(*group.text, group.cells[row.first_cell + i]);
}

// Exactly `count` strings: the row's cells, padded with empty strings; cells
// beyond `count` are left out.
[[nodiscard]] std::vector<std::string> row_cells_padded(const ParsedGroup& group, const DataRow& row,
                                                        std::size_t count);

// The row's cell spans.
[[nodiscard]] std::vector<Span> row_cell_spans(const ParsedGroup& group, const DataRow& row);

// The text of one record (terminator excluded).
[[nodiscard]] std::string_view record_text(const ParsedFile& file, const RecordSpan& record);

}  // namespace qdl::text
