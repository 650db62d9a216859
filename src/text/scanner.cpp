// Stage 1 of the parser: records and fields of raw bytes, and the single-line
// field functions. Reads no files and allocates only the caller's vectors.
#include <cstring>

#include "text/block_masks.hpp"
#include "text/parser.hpp"
#include "unicode/unicode.hpp"


namespace qdl::text {
namespace {

inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = a + b;
  return r < a ? 0xFFFFFFFFu : r;
}

constexpr std::string_view kQuotedTags[] = {"\"GROUP\"", "\"HEADING\"", "\"UNIT\"", "\"TYPE\"", "\"DATA\""};

}  // namespace

// ---- RecordScanner -------------------------------------------------------------

void RecordScanner::fill_run(std::size_t block) {
  const std::size_t base = block * 64;
  const std::size_t whole = (input_.size() - base) / 64;
  run_first_ = block;
  if (whole == 0) {
    run_[0] = detail::block_masks_partial(input_.data() + base, input_.size() - base);
    run_count_ = 1;
    return;
  }
  run_count_ = whole < kRunBlocks ? whole : kRunBlocks;
  block_masks_run(input_.data() + base, run_count_, run_);
}

void RecordScanner::load_block(std::size_t block) {
  block_ = block;
  masks_ = block_masks(block);
}

// The first byte at or after `pos` whose class is in the masks that `select`
// picks from a block; the input's length when there is none.
template <class Select>
[[gnu::always_inline]] inline std::size_t RecordScanner::next_marked(std::size_t pos, Select select) {
  const std::size_t n = input_.size();
  while (pos < n) {
    const std::size_t block = pos >> 6;
    if (block != block_) load_block(block);
    const std::uint64_t m = select(masks_) & (~std::uint64_t(0) << (pos & 63));
    if (m) return (block << 6) + std::size_t(__builtin_ctzll(m));
    pos = (block + 1) << 6;
  }
  return n;
}

[[gnu::always_inline]] inline std::size_t RecordScanner::next_in_quotes(std::size_t pos) {
  return next_marked(pos, [](const BlockMasks& m) { return m.quote | m.line_break; });
}

[[gnu::always_inline]] inline std::size_t RecordScanner::next_delimiter(std::size_t pos) {
  return next_marked(pos, [](const BlockMasks& m) { return m.comma | m.line_break; });
}

bool RecordScanner::tag_follows(std::size_t pos) const {
  if (pos >= input_.size() || input_[pos] != '"') return false;
  const std::string_view rest = input_.substr(pos);
  for (std::string_view tag : kQuotedTags)
    if (rest.starts_with(tag)) return true;
  return false;
}

namespace {

// Fields of the block path, given as input offsets [start, end) (inside the
// quotes of a quoted field): to the caller's field list, relative to the record.
struct FieldSink {
  std::vector<FieldSpan>* fields;
  std::size_t rstart = 0;

  void begin(std::size_t record_start) {
    rstart = record_start;
    if (fields) fields->clear();
  }
  [[gnu::always_inline]] void add(std::size_t start, std::size_t end, bool escaped) {
    if (fields) fields->push_back({std::uint32_t(start - rstart), std::uint32_t(end - rstart), escaped});
  }
  std::vector<FieldSpan>* restart() { return fields; }  // the record goes to the slow path
};

}  // namespace

std::optional<RawRecord> RecordScanner::next(std::vector<FieldSpan>* fields) {
  if (offset_ >= input_.size()) {
    if (fields) fields->clear();
    return std::nullopt;
  }
  if (enter_fast()) {
    FieldSink sink{fields};
    return next_fast(sink);
  }
  return next_slow(fields);
}

bool RecordScanner::try_fast() {
  if (mode_ == Mode::Slow && offset_ >= retry_fast_at_) mode_ = Mode::Unknown;
  if (mode_ == Mode::Unknown) {
    // A byte-order mark is not a field start: its record takes the slow path.
    const bool bom = offset_ == 0 && input_.starts_with("\xEF\xBB\xBF");
    if (!bom) {
      fast_ = FastBlock{};
      mode_ = load_fast_block(offset_ >> 6, offset_) ? Mode::Fast : Mode::Slow;
    }
  }
  return mode_ == Mode::Fast;
}

std::optional<RawRecord> RecordScanner::next_cells(std::vector<FieldSpan>& fields, CellTarget& target) {
  target.filed = false;
  if (offset_ >= input_.size()) {
    fields.clear();
    return std::nullopt;
  }
  if (!enter_fast()) return next_slow(&fields);
  if (input_.size() - offset_ >= 7 && std::memcmp(input_.data() + offset_, "\"DATA\",", 7) == 0)
    return next_fast_data(fields, target);
  FieldSink sink{&fields};
  return next_fast(sink);
}

namespace {


inline std::uint64_t bits_below(std::size_t i) { return (std::uint64_t(1) << i) - 1; }

}  // namespace

// One past the last doubled pair's first quote below bit `below` of the loaded
// block (0: none since the fast path began).
template <class Block>
inline std::size_t last_doubled_end(const Block& b, std::size_t below) {
  const std::uint64_t d = below >= 64 ? b.doubled : b.doubled & bits_below(below);
  if (!d) [[likely]]
    return b.doubled_before;
  return (b.block << 6) + 64 - std::size_t(__builtin_clzll(d));
}

namespace {

}  // namespace

// Loads `block` for the fast path and checks that the byte rules and the
// prefix XOR agree on it: every quote opens a field (at its start), closes it
// (before a delimiter or the end) or is one of a doubled pair, and no line
// break is quoted. `entry` is the record start the fast path begins at, or
// SIZE_MAX for the block after the loaded one. With `kWhole`, the block is
// neither that entry's nor the input's last: the branches for those drop out.
template <bool kWhole>
[[gnu::always_inline]] inline bool RecordScanner::check_fast_block(std::size_t block, std::size_t entry) {
  const std::size_t n = input_.size();
  const std::size_t base = block * 64;
  const std::size_t avail = n - base;
  const bool first = !kWhole && entry != SIZE_MAX;
  const bool last = !kWhole && avail <= 64;
  const BlockMasks& m = block_masks(block);
  std::uint64_t from = ~std::uint64_t(0);
  if (first) from <<= (entry & 63);
  const std::uint64_t quote = m.quote & from;
  const std::uint64_t breaks = m.line_break & from;
  std::uint64_t inside = prefix_parity(quote);
  if (!first) inside ^= 0 - std::uint64_t(fast_.in_quotes);
  const std::uint64_t delimiter = (m.comma | breaks) & ~inside;
  const std::uint64_t opens = quote & inside;
  const std::uint64_t closes = quote & ~inside;
  const std::uint64_t carry_close = !first && fast_.closes_at_end ? 1 : 0;
  const std::uint64_t carry_delim = !first && fast_.delimiter_at_end ? 1 : 0;
  std::uint64_t field_start = (delimiter << 1) | carry_delim;
  if (first) field_start |= std::uint64_t(1) << (entry & 63);
  const std::uint64_t valid = last && avail < 64 ? bits_below(avail) : ~std::uint64_t(0);
  std::uint64_t bad = (breaks & inside) |                                // a quoted line break
                      (opens & ~(field_start | (closes << 1) | carry_close)) |  // a quote that opens no field
                      ((closes << 1) & ~(delimiter | opens) & valid) |    // or closes none
                      (carry_close & ~(delimiter | opens));
  if (last) bad |= (inside >> (avail - 1)) & 1;  // one left open
  if (bad) [[unlikely]] {
    retry_fast_at_ = base + 64;
    return false;
  }
  if (!first && fast_.doubled) [[unlikely]]
    fast_.doubled_before = (fast_.block << 6) + 64 - std::size_t(__builtin_clzll(fast_.doubled));
  fast_.block = block;
  fast_.delimiter = delimiter;
  fast_.breaks = breaks;
  if (carry_close & opens) [[unlikely]]
    fast_.doubled_before = base;  // a pair across the block boundary
  fast_.doubled = closes & (opens >> 1);
  fast_.in_quotes = (inside >> 63) & 1;
  fast_.closes_at_end = (closes >> 63) & 1;
  fast_.delimiter_at_end = (delimiter >> 63) & 1;
  return true;
}

bool RecordScanner::load_fast_block(std::size_t block, std::size_t entry) {
  return check_fast_block<false>(block, entry);
}

// load_fast_block(fast_.block + 1, SIZE_MAX), inlined for a whole block that
// is not the input's last (nearly every block).
[[gnu::always_inline]] inline bool RecordScanner::load_next_fast_block() {
  const std::size_t block = fast_.block + 1;
  if (input_.size() - block * 64 <= 64) [[unlikely]]
    return load_fast_block(block, SIZE_MAX);
  return check_fast_block<true>(block, SIZE_MAX);
}

template <class Sink>
std::optional<RawRecord> RecordScanner::next_fast(Sink& sink) {
  const std::size_t n = input_.size();
  const char* s = input_.data();
  const std::size_t rstart = offset_;
  sink.begin(rstart);
  std::size_t field_start = rstart;
  // A field between delimiters; a quoted one spans exactly its quotes and is
  // escaped when a doubled pair starts inside it.
  auto emit = [&](std::size_t a, std::size_t b, std::size_t doubled_end) __attribute__((always_inline)) {
    if (s[a] == '"')
      sink.add(a + 1, b - 1, doubled_end > a);
    else
      sink.add(a, b, false);
  };
  std::size_t end = n;
  std::size_t block = rstart >> 6;
  std::uint64_t m = ~std::uint64_t(0) << (rstart & 63);
  for (;;) {
    while (fast_.block < block) {
      if (!load_next_fast_block()) {
        mode_ = Mode::Slow;
        return next_slow(sink.restart());
      }
    }
    // Every delimiter of the block from the cursor on, lowest first.
    m &= fast_.delimiter;
    while (m) {
      const std::size_t bit = std::size_t(__builtin_ctzll(m));
      m &= m - 1;
      const std::size_t e = (block << 6) + bit;
      if (s[e] == ',') {
        emit(field_start, e, last_doubled_end(fast_, bit));
        field_start = e + 1;
        continue;
      }
      if (field_start < e) emit(field_start, e, last_doubled_end(fast_, bit));
      return finish_record(rstart, e, 0);
    }
    ++block;
    m = ~std::uint64_t(0);
    if ((block << 6) >= n) {
      if (field_start < n) emit(field_start, n, last_doubled_end(fast_, 64));
      break;
    }
  }
  return finish_record(rstart, end, 0);
}

// ---- Runs of DATA rows ---------------------------------------------------------
//
// A run of records that start with the quoted DATA tag is cut block by block
// from the fast path's masks, rows one after another inside each block: the
// commas before a block's next line break end that row's cells, the line
// break ends the row, and the next row's cells begin after its tag. The cells
// go into room made in the group's table before each block (a block ends at
// most 65 cells), through locals: a store into the table must not make the
// compiler read the scanner's members again for every cell.

// Where a run's cells are written: room past the end of the group's table,
// committed before the table grows and when the run ends.
struct RecordScanner::CellWriter {
  CellWriter(const char* input, CellTable& table, std::size_t first_field)
      : s(input), cells(&table), room(table.room()), base(table.size()), spare(table.spare()),
        field_start(first_field) {}

  const char* s;
  CellTable* cells;
  CellTable::Room room;
  std::size_t base, filed = 0, spare;
  std::size_t field_start;  // where the next field of the row being cut starts
  bool escaped = false;     // a cell of the row being cut holds a doubled quote

  // The number the next cell will have in the table.
  std::size_t next_index() const { return base + filed; }

  // Commits the cells written and grows the table, unless `cells` more fit.
  void make_room(std::size_t count) {
    if (spare - filed >= count) [[likely]]
      return;
    cells->commit(filed);
    base += filed;
    filed = 0;
    detail::grow_cells(*cells, count);
    room = cells->room();
    spare = cells->spare();
  }

  // The field [start, end) as cell `at` of the room, its quotes left out (a
  // quoted field spans exactly its quotes on the block path); with `kPairs`,
  // a quoted cell that starts before `pairs_end` (one past the last doubled
  // pair's first quote before `end`) holds a doubled quote, and sets `pairs`.
  template <bool kPairs>
  [[gnu::always_inline]] void write(std::uint32_t* starts, CellTable::SizeByte* sizes, std::size_t at,
                                    std::size_t start, std::size_t end, std::size_t pairs_end, bool& pairs) {
    const std::size_t quoted = s[start] == '"';
    const auto size = std::uint32_t(end - start - 2 * quoted);
    starts[at] = std::uint32_t(start + quoted);
    sizes[at] = CellTable::size_byte(size);
    if (size >= CellTable::kLongCell) [[unlikely]]
      cells->note_long(base + at, std::uint32_t(end - quoted));
    if constexpr (kPairs) pairs |= quoted && pairs_end > start;
  }

  // The field [field_start, end) as the next cell.
  template <bool kPairs>
  [[gnu::always_inline]] void put(std::size_t end, std::size_t pairs_end) {
    write<kPairs>(room.starts, room.sizes, filed, field_start, end, pairs_end, escaped);
    ++filed;
    field_start = end + 1;
  }

  // put<kPairs> for each field that ends at a delimiter of `ends`, the bits
  // of the block at `block_base` (`pairs_end(bit)` as put's `pairs_end`).
  // The writer's state stays in locals meanwhile: the writer is seen by
  // calls, so as members the compiler would store them for every cell.
  template <bool kPairs, class PairsEnd>
  [[gnu::always_inline]] void put_each(std::size_t block_base, std::uint64_t ends, PairsEnd pairs_end) {
    std::size_t at = filed, start = field_start;
    bool pairs = escaped;
    std::uint32_t* const starts = room.starts;
    CellTable::SizeByte* const sizes = room.sizes;
    while (ends) {
      const std::size_t bit = std::size_t(__builtin_ctzll(ends));
      ends &= ends - 1;
      const std::size_t end = block_base + bit;
      write<kPairs>(starts, sizes, at, start, end, kPairs ? pairs_end(bit) : 0, pairs);
      ++at;
      start = end + 1;
    }
    filed = at;
    field_start = start;
    escaped = pairs;
  }
};

bool RecordScanner::data_row_follows() {
  const std::size_t n = input_.size();
  return offset_ < n && enter_fast() && n - offset_ >= 7 &&
         std::memcmp(input_.data() + offset_, "\"DATA\",", 7) == 0;
}

std::size_t RecordScanner::next_data_rows(CellTarget& target, DataRecord* out, std::size_t max) {
  if (max == 0 || !data_row_follows()) return 0;
  CellWriter cells(input_.data(), *target.cells, offset_ + 7);  // after the tag and its comma
  RowsOut rows{out, max, 0, cells.next_index()};
  for (std::size_t block = cells.field_start >> 6;; ++block) {
    cells.make_room(kBlockCells);
    if ((block << 6) >= input_.size()) {
      end_run_at_input_end(cells, rows);
      break;
    }
    if (!load_blocks_through(block)) break;  // the row being cut goes to the slow path
    if (!cut_rows_in_block(cells, rows)) break;
  }
  target.cells->commit(cells.filed);
  target.cells->truncate(rows.complete);
  return rows.count;
}

// Loads the blocks of the fast path up to `block`; false, and the scanner
// set to the slow path, when one of them needs it.
[[gnu::always_inline]] inline bool RecordScanner::load_blocks_through(std::size_t block) {
  while (fast_.block < block) {
    if (!load_next_fast_block()) {
      mode_ = Mode::Slow;
      return false;
    }
  }
  return true;
}

// The cells and rows of the loaded block from the next field on: false when
// the run ends in it.
[[gnu::always_inline]] inline bool RecordScanner::cut_rows_in_block(CellWriter& cells, RowsOut& rows) {
  const std::size_t base = fast_.block << 6;
  while (cells.field_start < base + 64) {
    // The field may have begun in a block before.
    const std::size_t skip = cells.field_start > base ? cells.field_start - base : 0;
    const std::uint64_t from = ~std::uint64_t(0) << skip;
    const std::uint64_t breaks = fast_.breaks & from, delimiters = fast_.delimiter & from;
    const std::uint64_t commas = breaks ? delimiters & ((breaks & (0 - breaks)) - 1) : delimiters;
    // A doubled pair in this block, or in one before it inside the row's
    // next cell, marks the cells that hold it (rare); with none, none of the
    // row's cells in this block holds one.
    const bool pairs = fast_.doubled != 0 || fast_.doubled_before > cells.field_start;
    if (pairs)
      cut_cells<true>(cells, commas);
    else
      cut_cells<false>(cells, commas);
    if (!breaks) return true;
    const std::size_t bit = std::size_t(__builtin_ctzll(breaks)), end = base + bit;
    if (cells.field_start < end) {
      if (pairs)
        cells.put<true>(end, last_doubled_end(fast_, bit));
      else
        cells.put<false>(end, 0);
    }
    if (!file_row(cells, rows, end)) return false;
  }
  return true;
}

// The cells of the row being cut that end at `commas` (of the loaded block).
// With `kPairs`, each is tested for a doubled quote.
template <bool kPairs>
[[gnu::always_inline]] inline void RecordScanner::cut_cells(CellWriter& cells, std::uint64_t commas) {
  cells.put_each<kPairs>(fast_.block << 6, commas, [&](std::size_t bit) { return last_doubled_end(fast_, bit); });
}

// Files the row being cut, which ends at `end`: false when the run ends with
// it (out is full, or no DATA row follows it); else the next row's cells
// start after its tag.
bool RecordScanner::file_row(CellWriter& cells, RowsOut& rows, std::size_t end) {
  record_row(cells, rows, end);
  if (rows.count == rows.max || !data_row_follows()) return false;
  cells.field_start = offset_ + 7;
  return true;
}

// The input ends inside the row being cut: its last field, when it has one,
// runs to the end, and so does the row.
void RecordScanner::end_run_at_input_end(CellWriter& cells, RowsOut& rows) {
  const std::size_t n = input_.size();
  if (cells.field_start < n) cells.put<true>(n, last_doubled_end(fast_, 64));
  record_row(cells, rows, n);
}

// Puts the row being cut, which ends at `end`, into `rows`; the next row
// starts with no doubled quote seen.
void RecordScanner::record_row(CellWriter& cells, RowsOut& rows, std::size_t end) {
  DataRecord& row = rows.out[rows.count++];
  finish_into(row.raw, offset_, end, 0);
  row.cells_end = rows.complete = cells.next_index();
  row.escaped = cells.escaped;
  cells.escaped = false;
}

std::optional<RawRecord> RecordScanner::next_fast_data(std::vector<FieldSpan>& fields, CellTarget& target) {
  DataRecord row;
  if (next_data_rows(target, &row, 1) == 0) return next_slow(&fields);
  fields.clear();
  target.filed = true;
  target.escaped = row.escaped;
  return row.raw;
}

std::optional<RawRecord> RecordScanner::finish_record(std::size_t rstart, std::size_t end,
                                                      std::uint32_t extra_lines) {
  // Built in place in the caller's result: a record assembled on the stack
  // and then copied out stalls on store forwarding, once per record.
  std::optional<RawRecord> out(std::in_place);
  finish_into(*out, rstart, end, extra_lines);
  return out;
}

void RecordScanner::finish_into(RawRecord& rec, std::size_t rstart, std::size_t end, std::uint32_t extra_lines) {
  const std::size_t n = input_.size();
  const char* s = input_.data();
  rec.line = line_;
  rec.start = rstart;
  rec.end = end;
  if (end >= n) {
    rec.end = n;
    rec.next = n;
    rec.line_end = LineEnd::EndOfInput;
  } else if (s[end] == '\n') {
    rec.next = end + 1;
    rec.line_end = LineEnd::Lf;
  } else if (end + 1 < n && s[end + 1] == '\n') {
    rec.next = end + 2;
    rec.line_end = LineEnd::CrLf;
  } else {
    rec.next = end + 1;
    rec.line_end = LineEnd::Cr;
  }
  offset_ = rec.next;
  line_ = saturating_add(line_, saturating_add(1, extra_lines));
}

std::size_t RecordScanner::quoted_field_end(std::size_t q, bool& escaped, std::uint32_t& extra_lines) {
  const std::size_t n = input_.size();
  const char* s = input_.data();
  for (;;) {
    const std::size_t k = next_in_quotes(q);
    if (k >= n) return n;  // an open quote runs to the end of the input
    if (s[k] == '"') {
      if (k + 1 < n && s[k + 1] == '"') {
        escaped = true;
        q = k + 2;
        continue;
      }
      return k;  // the closing quote
    }
    // A line break inside quotes: a quoted row tag on the next line means the
    // quote was never closed, so the record ends here.
    const std::size_t after = (s[k] == '\r' && k + 1 < n && s[k + 1] == '\n') ? k + 2 : k + 1;
    if (tag_follows(after)) return k;
    extra_lines = saturating_add(extra_lines, 1);
    q = after;
  }
}

std::optional<RawRecord> RecordScanner::next_slow(std::vector<FieldSpan>* fields) {
  if (fields) fields->clear();

  const std::size_t n = input_.size();
  if (offset_ >= n) return std::nullopt;
  const char* s = input_.data();
  const std::size_t rstart = offset_;
  std::uint32_t extra_lines = 0;
  auto emit = [&](std::size_t a, std::size_t b, bool escaped) {
    if (fields) fields->push_back({std::uint32_t(a - rstart), std::uint32_t(b - rstart), escaped});
  };
  std::uint32_t field = 0;  // the place of the field at p in the line
  auto lose = [&](QuoteLoss::Kind kind) {
    if (quote_loss_at_ == rstart) return;  // an earlier field of the record lost text
    quote_loss_at_ = rstart;
    quote_loss_ = QuoteLoss{kind, field};
  };

  std::size_t end = n;  // n: the record runs to the end of the input
  std::size_t p = rstart;
  while (p < n) {
    // At a field start.
    const char c = s[p];
    if (c == '\r' || c == '\n') {
      end = p;
      break;
    }
    std::size_t field_end;  // where the field's unquoted tail is scanned from
    if (c == '"') {
      bool escaped = false;
      const std::size_t k = quoted_field_end(p + 1, escaped, extra_lines);
      if (k == n || s[k] != '"') {  // never closed: to the input's end, or to the line break before a row tag
        emit(p + 1, k, escaped);
        lose(QuoteLoss::Kind::OpenQuote);
        end = k;
        break;
      }
      emit(p + 1, k, escaped);
      // Fast path: the closing quote is followed by the comma or the line end.
      if (k + 1 < n && s[k + 1] == ',') {
        p = k + 2;
        ++field;
        continue;
      }
      field_end = k + 1;
    } else {
      field_end = p;
    }
    // Up to the next comma or line end; a quote here is ordinary data, and
    // after a closing quote it is cut off with the rest.
    const std::size_t t = next_delimiter(field_end);
    if (c != '"') emit(p, t, false);
    else if (t != field_end) lose(QuoteLoss::Kind::AfterQuote);
    if (t >= n) break;
    if (s[t] != ',') {
      end = t;
      break;
    }
    p = t + 1;
    ++field;
  }

  return finish_record(rstart, end, extra_lines);
}

std::optional<RawRecord> next_record(RecordCursor& cursor) {
  if (cursor.finished) return std::nullopt;
  auto rec = cursor.scanner.next();
  if (!rec) cursor.finished = true;
  return rec;
}

// ---- Single-line field functions ---------------------------------------------

void scan_field_spans(std::string_view line, std::vector<FieldSpan>& spans) {
  spans.clear();
  const char* s = line.data();
  const std::size_t n = line.size();
  std::size_t p = 0;
  while (p < n) {
    if (s[p] == '"') {
      std::size_t q = p + 1;
      bool escaped = false;
      std::size_t close = n;
      while (q < n) {
        const void* hit = std::memchr(s + q, '"', n - q);
        if (!hit) break;
        const std::size_t k = std::size_t(static_cast<const char*>(hit) - s);
        if (k + 1 < n && s[k + 1] == '"') {
          escaped = true;
          q = k + 2;
          continue;
        }
        close = k;
        break;
      }
      spans.push_back({std::uint32_t(p + 1), std::uint32_t(close), escaped});
      if (close >= n) return;
      const void* comma = std::memchr(s + close + 1, ',', n - close - 1);
      if (!comma) return;
      p = std::size_t(static_cast<const char*>(comma) - s) + 1;
    } else {
      const void* comma = std::memchr(s + p, ',', n - p);
      const std::size_t k = comma ? std::size_t(static_cast<const char*>(comma) - s) : n;
      spans.push_back({std::uint32_t(p), std::uint32_t(k), false});
      if (!comma) return;
      p = k + 1;
    }
  }
}

std::vector<TextAfterQuote> text_after_closing_quotes(std::string_view line) {
  std::vector<FieldSpan> spans;
  scan_field_spans(line, spans);
  std::vector<TextAfterQuote> out;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // A quoted field's text starts after its quote, an unquoted one's after a comma.
    const FieldSpan& f = spans[i];
    if (f.start == 0 || line[f.start - 1] != '"' || f.end >= line.size()) continue;
    const std::size_t from = f.end + 1, comma = line.find(',', from);
    const std::size_t to = comma == std::string_view::npos ? line.size() : comma;
    if (to > from) out.push_back({std::uint32_t(i), line.substr(from, to - from)});
  }
  return out;
}

void append_unescaped(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t k = raw.find("\"\"", i);
    if (k == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, k + 1 - i));
    i = k + 2;
  }
}

std::string unescape_doubled_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_unescaped(out, text);
  return out;
}

std::string unquote_field(std::string_view line, FieldSpan span) {
  std::string_view raw = line.substr(span.start, span.end - span.start);
  return span.escaped ? unescape_doubled_quotes(raw) : std::string(raw);
}

std::vector<std::string> split_line_fields(std::string_view line) {
  std::vector<FieldSpan> spans;
  scan_field_spans(line, spans);
  std::vector<std::string> out;
  out.reserve(spans.size());
  for (const FieldSpan& f : spans) out.push_back(unquote_field(line, f));
  return out;
}

std::vector<std::string> record_fields_after_tag(std::string_view line, std::span<const FieldSpan> spans) {
  std::vector<std::string> out;
  if (spans.size() < 2) return out;
  out.reserve(spans.size() - 1);
  for (std::size_t i = 1; i < spans.size(); ++i) out.push_back(unquote_field(line, spans[i]));
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> field_char_span(std::string_view line, std::size_t n) {
  std::vector<FieldSpan> spans;
  scan_field_spans(line, spans);
  if (n + 1 >= spans.size()) return std::nullopt;
  const FieldSpan f = spans[n + 1];
  const auto start = std::uint32_t(unicode::count_chars(line.substr(0, f.start)));
  const auto len = std::uint32_t(unicode::count_chars(line.substr(f.start, f.end - f.start)));
  return std::pair{start, start + len};
}

std::string_view row_tag(std::string_view record) {
  const std::size_t n = record.size();
  std::size_t i = 0;
  bool have_section = false;
  std::string_view section;
  while (i < n) {
    const char c = record[i];
    if (c == ',') break;
    if (c != '"') {
      ++i;
      continue;
    }
    const std::size_t start = i + 1;
    std::size_t j = start;
    for (;;) {
      const std::size_t k = record.find('"', j);
      if (k == std::string_view::npos) return record.substr(start);  // unterminated: to the end
      if (k + 1 < n && record[k + 1] == '"') {
        j = k + 2;
        continue;
      }
      section = record.substr(start, k - start);
      have_section = true;
      i = k + 1;
      break;
    }
  }
  return have_section ? section : record.substr(0, i);
}

}  // namespace qdl::text
