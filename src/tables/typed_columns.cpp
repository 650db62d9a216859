// The cast from AGS4 cell text to typed Arrow columns: one pass over the rows
// of one heading, appending straight into the column builder. Cell content
// never fails the cast; what does not read under the TYPE becomes a null.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <variant>

#include "common/cores.hpp"
#include "tables/row_id_builder.hpp"
#include "tables/tables.hpp"
#include "text/types.hpp"

namespace qdl::tables {

using arrow::BooleanBuilder;
using arrow::Column;
using arrow::ColumnType;
using arrow::FixedBuilder;
using arrow::Float64Builder;
using arrow::Int64Builder;
using arrow::Utf8Builder;
using arrow::copy_bytes;
using arrow::make_batch;

namespace {

bool is_time_unit(std::string_view trimmed_unit) {
  return trimmed_unit == "hh:mm:ss.sss" || trimmed_unit == "hh:mm:ss" || trimmed_unit == "hh:mm";
}

// One or two ASCII digits at `s[i]`, at most `max`; advances `i`.
bool two_digits(std::string_view s, std::size_t& i, int max, int& out) {
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  int v = s[i++] - '0';
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  if (v > max) return false;
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Rows of prefetch distance for the first column of a block, and the most
// of a row's text it asks for.
constexpr std::size_t kAhead = 16;
constexpr std::uint32_t kRowPrefetchBytes = 512;

// The trimmed cell of DATA row `r` at `column`: empty for a missing or empty
// cell (which reads as a null). The first column of a block asks for its
// rows' cells and text a few rows ahead, so that the misses overlap the work
// on earlier rows.
struct CellReader {
  const char* chars;
  const text::CellTable& cells;
  const text::DataRow* rows;
  std::size_t n;
  std::size_t column;

  CellReader(const text::ParsedGroup& g, std::size_t col)
      : chars(g.text->data()), cells(g.cells), rows(g.rows.data()), n(g.rows.size()), column(col) {}

  void prefetch(std::size_t i) const {
    if (i + kAhead < n) {
      const text::DataRow& far = rows[i + kAhead];
      cells.prefetch(far.first_cell);
      if (far.cell_count > 1) cells.prefetch(far.first_cell + far.cell_count - 1);
      // The whole row's text, which the block's other columns read after
      // this one: a real delivery's rows take a few cache lines each.
      const text::DataRow& near = rows[i + kAhead / 2];
      if (near.cell_count != 0) {
        const std::uint32_t first = cells[near.first_cell].start & ~63u;
        const std::uint32_t last = cells[near.first_cell + near.cell_count - 1].start & ~63u;
        for (std::uint32_t line = first; line <= last && line - first < kRowPrefetchBytes; line += 64)
          __builtin_prefetch(chars + line);
      }
    }
  }

  std::string_view cell(std::size_t i) const {
    const text::DataRow& r = rows[i];
    if (column >= r.cell_count) return {};
    const text::Span span = cells[r.first_cell + column];
    if (span.end == span.start) return {};  // an empty cell: no call to trim
    return text::trim_cell(std::string_view(chars + span.start, span.end - span.start));
  }
};

// Appends one value per DATA row: a null for a missing or blank cell or one
// `read` refuses, else what it reads from the trimmed cell. The values go
// straight into room made for the block and the validity bits are gathered
// a word at a time; this loop is the hot path of every typed table.
template <class T, class Read>
void fill(FixedBuilder<T>& b, const text::ParsedGroup& g, std::size_t column, std::size_t begin, std::size_t end,
          bool lead, Read read) {
  const CellReader in(g, column);
  T* const out = b.reserve_values(end - begin);
  std::uint64_t bits = 0;
  unsigned count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (lead) in.prefetch(i);
    const std::string_view t = in.cell(i);
    T value{};
    if (!t.empty()) {
      if (auto v = read(t)) {
        value = *v;
        bits |= std::uint64_t{1} << count;
      }
    }
    out[i - begin] = value;
    if (++count == 64) {
      b.validity().append_bits(bits, 64);
      bits = 0;
      count = 0;
    }
  }
  if (count != 0) b.validity().append_bits(bits, count);
  b.commit_values(end - begin);
}

template <class Read>
void fill(BooleanBuilder& b, const text::ParsedGroup& g, std::size_t column, std::size_t begin, std::size_t end,
          bool lead, Read read) {
  const CellReader in(g, column);
  for (std::size_t i = begin; i < end; ++i) {
    if (lead) in.prefetch(i);
    const std::string_view t = in.cell(i);
    std::optional<bool> v;
    if (!t.empty()) v = read(t);
    if (v) b.append(*v);
    else b.append_null();
  }
}

// Text columns: each trimmed cell copied straight to the column's text. Where
// the file's text and the column's room allow it, a cell is copied in one
// 16-byte move (up to 16 bytes) or whole 32-byte moves, which may write past
// its end (the next cell overwrites that).
void fill_text(Utf8Builder& b, const text::ParsedGroup& g, std::size_t column, std::size_t begin, std::size_t end,
               bool lead) {
  constexpr std::size_t kWide = 32;
  const CellReader in(g, column);
  const char* const chars_end = in.chars + g.text->size();
  b.reserve_values(end - begin);
  std::int32_t* const offsets = b.offsets();
  std::uint8_t* at = b.text_base() + b.text_size();
  std::uint8_t* limit = at + b.text_room();
  std::uint8_t* base = b.text_base();
  std::uint64_t bits = 0;
  unsigned count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (lead) in.prefetch(i);
    const std::string_view t = in.cell(i);
    if (!t.empty()) {
      const std::size_t size = t.size();
      if (size + kWide > static_cast<std::size_t>(limit - at)) {
        b.commit_text(static_cast<std::size_t>(at - (base + b.text_size())));
        b.make_text_room(size + kWide);
        base = b.text_base();
        at = base + b.text_size();
        limit = at + b.text_room();
      }
      const auto* src = reinterpret_cast<const std::uint8_t*>(t.data());
      const auto readable = static_cast<std::size_t>(chars_end - t.data());
      if (size <= 16 && readable >= 16) [[likely]] {
        __builtin_memcpy(at, src, 16);
      } else if (readable >= size + kWide) {
        for (std::size_t k = 0; k < size; k += kWide) __builtin_memcpy(at + k, src + k, kWide);
      } else {
        copy_bytes(at, src, size);
      }
      at += size;
      bits |= std::uint64_t{1} << count;
    }
    offsets[i - begin] = static_cast<std::int32_t>(at - base);
    if (++count == 64) {
      b.validity().append_bits(bits, 64);
      bits = 0;
      count = 0;
    }
  }
  if (count != 0) b.validity().append_bits(bits, count);
  b.commit_text(static_cast<std::size_t>(at - (base + b.text_size())));
  b.commit_values(end - begin);
}

// Where a cell must end for 8 bytes after it to lie in the file's text.
const char* padded_end(const text::ParsedGroup& g) {
  return g.text->data() + g.text->size() - std::min<std::size_t>(g.text->size(), 8);
}

// The bytes a text column will take, guessed from its first rows with a
// margin: a pass over every row to measure them costs more than the odd
// doubling of a short buffer.
std::size_t text_bytes_guess(const text::ParsedGroup& g, std::size_t column) {
  constexpr std::size_t kSample = 256;
  const std::size_t n = g.rows.size();
  const std::size_t sample = std::min(n, kSample);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < sample; ++i) {
    const text::DataRow& r = g.rows[i];
    if (column < r.cell_count) {
      const text::Span span = g.cells[r.first_cell + column];
      bytes += span.end - span.start;
    }
  }
  if (sample == n) return bytes;
  return bytes / sample * n + bytes / sample * n / 4 + 64;
}

}  // namespace

std::optional<std::int64_t> time_of_day_micros(std::string_view cell_text) {
  std::string_view s = text::trim_cell(cell_text);
  std::size_t i = 0;
  int h = 0, m = 0, sec = 0;
  if (!two_digits(s, i, 23, h) || i >= s.size() || s[i++] != ':' || !two_digits(s, i, 59, m)) return std::nullopt;
  std::int64_t nanos = 0;
  if (i < s.size()) {
    // "%H:%M:%S%.f": seconds, then an optional "." with fraction digits.
    if (s[i++] != ':' || !two_digits(s, i, 60, sec)) return std::nullopt;
    if (i < s.size()) {
      if (s[i++] != '.') return std::nullopt;
      std::size_t digits = 0;
      std::int64_t scale = 100000000;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (digits < 9) nanos += (s[i] - '0') * scale;
        scale /= 10;
        ++digits;
        ++i;
      }
      if (digits == 0 || i != s.size()) return std::nullopt;
    }
    if (sec == 60) {  // a leap second reads as the 59th second plus one whole second
      sec = 59;
      nanos += 1000000000;
    }
  }
  const std::int64_t micros = (std::int64_t{h} * 3600 + m * 60 + sec) * 1000000 + nanos / 1000;
  // A leap second at the day's end would pass midnight: no time of day, and
  // no valid Arrow time value, holds that.
  constexpr std::int64_t kMicrosPerDay = std::int64_t{86400} * 1000000;
  if (micros >= kMicrosPerDay) return std::nullopt;
  return micros;
}

ColumnType column_type_for(std::string_view type_code, std::string_view unit) {
  auto category = text::classify_type(type_code);
  if (!category) return ColumnType::Utf8;
  switch (*category) {
    case text::TypeCategory::DateTime:
      return is_time_unit(text::trim_cell(unit)) ? ColumnType::Time64Micros : ColumnType::TimestampMicros;
    case text::TypeCategory::Integer: return ColumnType::Int64;
    case text::TypeCategory::Decimal: return ColumnType::Float64;
    case text::TypeCategory::Bool: return ColumnType::Boolean;
    default: return ColumnType::Utf8;
  }
}

namespace {

std::optional<std::int64_t> timestamp_micros(const std::optional<text::NaiveDateTime>& dt) {
  // Years beyond about ±290,000 do not fit microseconds in 64 bits.
  if (!dt || dt->year > 290000 || dt->year < -290000) return std::nullopt;
  const std::int64_t days = days_from_civil(dt->year, dt->month, dt->day);
  const std::int64_t secs = days * 86400 + dt->hour * 3600 + dt->minute * 60 + dt->second;
  return secs * 1000000 + dt->nanosecond / 1000;
}

// One typed column under construction, filled a block of rows at a time so
// that a table's columns can be built block by block while the rows' text is
// still in cache.
class ColumnFiller {
 public:
  ColumnFiller(std::string_view type_code, std::string_view unit, const text::ParsedGroup& g, std::size_t column)
      : type_(column_type_for(type_code, unit)), g_(&g), column_(column), builder_(make_builder(g, column)) {
    const std::string_view u = text::trim_cell(unit);
    // Only the partial-date units read differently from the date-time patterns.
    partial_unit_ = u == "yyyy" || u == "yyyy-mm";
    unit_ = unit;
  }

  ColumnType type() const { return type_; }

  // `lead`: this is the block's first column, which asks for the rows ahead
  // (identifiers that go before it ask only for their key cells).
  void fill_rows(std::size_t begin, std::size_t end, bool lead) {
    const text::ParsedGroup& g = *g_;
    switch (type_) {
      case ColumnType::Time64Micros:
        fill(std::get<Int64Builder>(builder_), g, column_, begin, end, lead,
             [](std::string_view t) { return time_of_day_micros(t); });
        return;
      case ColumnType::TimestampMicros:
        if (partial_unit_) {
          fill(std::get<Int64Builder>(builder_), g, column_, begin, end, lead,
               [u = unit_](std::string_view t) { return timestamp_micros(text::parse_datetime_for_unit(t, u)); });
        } else {
          fill(std::get<Int64Builder>(builder_), g, column_, begin, end, lead,
               [](std::string_view t) { return timestamp_micros(text::parse_ags_datetime(t)); });
        }
        return;
      case ColumnType::Int64:
        fill(std::get<Int64Builder>(builder_), g, column_, begin, end, lead,
             [padded_end = padded_end(g)](std::string_view t) {
               return t.data() + t.size() <= padded_end ? text::parse_integer_value_padded(t)
                                                        : text::parse_integer_value(t);
             });
        return;
      case ColumnType::Float64:
        fill(std::get<Float64Builder>(builder_), g, column_, begin, end, lead,
             [padded_end = padded_end(g)](std::string_view t) -> std::optional<double> {
               auto v = t.data() + t.size() <= padded_end ? text::parse_number_padded(t) : text::parse_number(t);
               if (!v || !std::isfinite(*v)) return std::nullopt;
               return v;
             });
        return;
      case ColumnType::Boolean:
        fill(std::get<BooleanBuilder>(builder_), g, column_, begin, end, lead,
             [](std::string_view t) { return text::parse_yes_no(t); });
        return;
      case ColumnType::Utf8:
        fill_text(std::get<Utf8Builder>(builder_), g, column_, begin, end, lead);
        return;
    }
  }

  Expected<Column, std::string> finish() {
    if (auto* b = std::get_if<Utf8Builder>(&builder_)) return b->finish();
    if (auto* b = std::get_if<Int64Builder>(&builder_)) return b->finish();
    if (auto* b = std::get_if<Float64Builder>(&builder_)) return b->finish();
    return std::get<BooleanBuilder>(builder_).finish();
  }

 private:
  using AnyBuilder = std::variant<Int64Builder, Float64Builder, BooleanBuilder, Utf8Builder>;

  AnyBuilder make_builder(const text::ParsedGroup& g, std::size_t column) const {
    const std::size_t n = g.rows.size();
    switch (type_) {
      case ColumnType::Time64Micros:
      case ColumnType::TimestampMicros:
      case ColumnType::Int64: return AnyBuilder(std::in_place_type<Int64Builder>, type_, n);
      case ColumnType::Float64: return AnyBuilder(std::in_place_type<Float64Builder>, type_, n);
      case ColumnType::Boolean: return AnyBuilder(std::in_place_type<BooleanBuilder>, n);
      case ColumnType::Utf8: break;
    }
    return AnyBuilder(std::in_place_type<Utf8Builder>, n, text_bytes_guess(g, column));
  }

  ColumnType type_;
  const text::ParsedGroup* g_;
  std::size_t column_;
  bool partial_unit_ = false;
  std::string_view unit_;
  AnyBuilder builder_;
};

// Rows per block when a table is built block by block: the text and cell
// spans of a block stay in the core's first-level cache while every column
// reads them.
constexpr std::size_t kBlockRows = 128;

// Rows from which a group's identifiers are made beside its columns: parts
// of kIdPartRows rows taken in turn by a thread of their own and, once the
// columns are done, by the calling thread, so that a thread that starts late
// (a busy machine) delays nothing. A part is a few hundred microseconds of
// hashing, well over what starting a thread costs. Smaller groups
// interleave the identifiers with the columns, block by block.
constexpr std::size_t kRowsForIdThread = 2048;
constexpr std::size_t kIdPartRows = 1024;


}  // namespace

Expected<Column, std::string> typed_column(std::string_view type_code, std::string_view unit,
                                           const text::ParsedGroup& group, std::size_t column) {
  ColumnFiller filler(type_code, unit, group, column);
  filler.fill_rows(0, group.rows.size(), true);
  return filler.finish();
}

Expected<GroupTable, std::string> typed_group_table(const text::ParsedGroup& group, const GroupKeys* keys,
                                                   std::optional<Column> content_hash) {
  GroupTable t;
  std::vector<Column> columns;
  const std::size_t n = group.rows.size();
  std::optional<detail::RowIdBuilder> ids;  // "_id", then "_parent_id" when there is a parent
  if (keys != nullptr) {
    detail::IdKeys specs[2] = {{group.code, keys->own}, {}};
    if (keys->parent_code) specs[1] = {*keys->parent_code, keys->parent};
    ids.emplace(group, std::span<const detail::IdKeys>(specs, keys->parent_code ? 2 : 1));
  }
  std::vector<ColumnFiller> fillers;
  fillers.reserve(group.headings.size());
  for (std::size_t j = 0; j < group.headings.size(); ++j) {
    std::string_view code = j < group.types.size() ? std::string_view(group.types[j]) : std::string_view("X");
    std::string_view unit = j < group.units.size() ? std::string_view(group.units[j]) : std::string_view();
    fillers.emplace_back(code, unit, group, j);
  }
  {
    std::exception_ptr ids_failure;
    std::atomic<std::size_t> next_part = 0;
    const std::size_t parts = (n + kIdPartRows - 1) / kIdPartRows;
    const auto take_parts = [&] {
      for (std::size_t p; (p = next_part.fetch_add(1, std::memory_order_relaxed)) < parts;)
        ids->fill_part(p * kIdPartRows, std::min(n, (p + 1) * kIdPartRows));
    };
    std::jthread ids_beside;  // joined before `ids` is read, and on every way out
    if (ids && n >= kRowsForIdThread && usable_cores() > 1) {
      try {
        ids_beside = std::jthread([&]() noexcept {
          try {
            take_parts();
          } catch (...) {
            ids_failure = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: the identifiers go block by block with the columns.
      }
    }
    const bool ids_here = ids && !ids_beside.joinable();
    for (std::size_t begin = 0; begin < n; begin += kBlockRows) {
      const std::size_t end = std::min(n, begin + kBlockRows);
      if (ids_here) ids->fill_rows(begin, end);
      for (std::size_t j = 0; j < fillers.size(); ++j) fillers[j].fill_rows(begin, end, j == 0);
    }
    if (ids_beside.joinable()) {
      take_parts();  // the parts the thread has not taken yet
      ids_beside.join();
    }
    if (ids_failure) std::rethrow_exception(ids_failure);
  }
  if (keys != nullptr) {
    QDL_TRY(own, ids->finish(0));
    t.fields.push_back({std::string(kRowIdColumn), ColumnType::Utf8, true});
    columns.push_back(std::move(own));
    if (keys->parent_code) {
      QDL_TRY(parents, ids->finish(1));
      columns.push_back(std::move(parents));
    } else {
      Utf8Builder nulls(n, 1);
      for (std::size_t r = 0; r < n; ++r) nulls.append_null();
      QDL_TRY(parents, nulls.finish());
      columns.push_back(std::move(parents));
    }
    t.fields.push_back({std::string(kParentIdColumn), ColumnType::Utf8, true});
  }
  for (std::size_t j = 0; j < fillers.size(); ++j) {
    QDL_TRY(col, fillers[j].finish());
    t.fields.push_back({group.headings[j], col.type, true});
    columns.push_back(std::move(col));
  }
  if (content_hash) {
    t.fields.push_back({std::string(kContentHashColumn), ColumnType::Utf8, false});
    columns.push_back(std::move(*content_hash));
  }
  QDL_TRY(batch, make_batch(t.fields, std::move(columns)));
  t.batch = std::move(batch);
  return t;
}

}  // namespace qdl::tables
