// The cast from AGS4 cell text to typed Arrow columns: one pass over the rows
// of one heading, appending straight into the column builder. Cell content
// never fails the cast; what does not read under the TYPE becomes a null.
#include <cmath>

#include "arrow/typed.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::arrow {
namespace {

// The match is exact and case-sensitive, so the caller trims the unit first. Any other unit makes
// a DateTime heading a timestamp column.
bool is_time_unit(std::string_view trimmed_unit) {
  return trimmed_unit == "hh:mm:ss.sss" || trimmed_unit == "hh:mm:ss" || trimmed_unit == "hh:mm";
}

// Cell `column` of DATA row `row`, or none when the row is shorter.
std::optional<std::string_view> cell(const text::ParsedGroup& g, std::size_t row, std::size_t column) {
  const text::DataRow& r = g.rows[row];
  // A short row is normal input: a heading past its last cell reads as none, which `fill` turns
  // into a null.
  if (column >= r.cell_count) return std::nullopt;
  return text::span_text(*g.text, g.cells[r.first_cell + column]);
}

// One or two ASCII digits at `s[i]`, at most `max`; advances `i`.
bool two_digits(std::string_view s, std::size_t& i, int max, int& out) {
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  int v = s[i++] - '0';
  // The second digit is optional, so "7" and "07" both give 7. A third digit is left at `s[i]`,
  // where the caller's check for a separator or the end rejects it.
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  if (v > max) return false;
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. January and February therefore
  // belong to the year before: 1970-01-01 continues with y = 1969.
  y -= m <= 2;
  // Rounds towards minus infinity, since plain division would truncate negative years towards
  // zero. Year -1 gives era -1 and yoe 399, keeping yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. January is month 10 there, so 1 January gives (153 * 10 +
  // 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era 4 gives 584388 days and doe is 135080. Their sum is 719468, so subtracting
  // that constant makes the date day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Appends exactly one entry per DATA row, value or null, so every column of a group ends up with
// the same length. `read` sees only trimmed, non-empty text and returns an empty optional for what
// it cannot read.
template <class Builder, class Read>
void fill(Builder& b, const text::ParsedGroup& g, std::size_t column, Read read) {
  const std::size_t n = g.rows.size();
  for (std::size_t r = 0; r < n; ++r) {
    auto c = cell(g, r, column);
    if (!c) {
      b.append_null();
      continue;
    }
    std::string_view t = unicode::trim(*c);
    if (t.empty()) {
      b.append_null();
      continue;
    }
    if (auto v = read(t)) b.append(*v);
    else b.append_null();
  }
}

}  // namespace

// Microseconds since midnight, read left to right with `i` as the shared cursor; "7:05" gives
// 25500 seconds, or 25500000000. Seconds and fraction are optional, but anything left over makes
// the whole cell unreadable.
std::optional<std::int64_t> time_of_day_micros(std::string_view cell_text) {
  std::string_view s = unicode::trim(cell_text);
  std::size_t i = 0;
  int h = 0, m = 0, sec = 0;
  // The order of the tests matters: `two_digits` moves `i`, and the bounds test must precede the
  // read of the separator.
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
        // The first digit counts 100000000 ns, so ".5" adds 500000000. Digits past the ninth are
        // consumed but add nothing, so a long fraction still reads.
        if (digits < 9) nanos += (s[i] - '0') * scale;
        scale /= 10;
        ++digits;
        ++i;
      }
      // A bare trailing point, as in "12:00:00.", is rejected, and so is text after the fraction.
      if (digits == 0 || i != s.size()) return std::nullopt;
    }
    if (sec == 60) {  // a leap second reads as the 59th second plus one whole second
      sec = 59;
      nanos += 1000000000;
    }
  }
  // Widening `h` makes the whole sum 64-bit before it is scaled, as a day's microseconds exceed an
  // int. Nanoseconds below a full microsecond are dropped.
  return (std::int64_t{h} * 3600 + m * 60 + sec) * 1000000 + nanos / 1000;
}

ColumnType column_type_for(std::string_view type_code, std::string_view unit) {
  auto category = text::classify_type(type_code);
  // An unrecognised TYPE is no error: the column keeps its text.
  if (!category) return ColumnType::Utf8;
  switch (*category) {
    case text::TypeCategory::DateTime:
      return is_time_unit(unicode::trim(unit)) ? ColumnType::Time64Micros : ColumnType::TimestampMicros;
    case text::TypeCategory::Integer: return ColumnType::Int64;
    case text::TypeCategory::Decimal: return ColumnType::Float64;
    case text::TypeCategory::Bool: return ColumnType::Boolean;
    default: return ColumnType::Utf8;
  }
}

// The column type comes from the heading's TYPE and UNIT alone, never from the cells, so a column
// of unreadable cells keeps its type and holds nulls.
Expected<Column, std::string> typed_column(std::string_view type_code, std::string_view unit,
                                           const text::ParsedGroup& group, std::size_t column) {
  const std::size_t n = group.rows.size();
  switch (column_type_for(type_code, unit)) {
    case ColumnType::Time64Micros: {
      Int64Builder b(ColumnType::Time64Micros, n);
      fill(b, group, column, [](std::string_view t) { return time_of_day_micros(t); });
      return b.finish();
    }
    case ColumnType::TimestampMicros: {
      Int64Builder b(ColumnType::TimestampMicros, n);
      fill(b, group, column, [&](std::string_view t) -> std::optional<std::int64_t> {
        auto dt = text::parse_datetime_for_unit(t, unit);
        // Years beyond about ±290,000 do not fit microseconds in 64 bits.
        if (!dt || dt->year > 290000 || dt->year < -290000) return std::nullopt;
        // The year limit above must come first: 290000 years are about 9.15e18 microseconds, just
        // under the 64-bit maximum of about 9.22e18.
        const std::int64_t days = days_from_civil(dt->year, dt->month, dt->day);
        const std::int64_t secs = days * 86400 + dt->hour * 3600 + dt->minute * 60 + dt->second;
        // The fraction is added forwards before 1970 too: half a second before the epoch is second
        // -1 plus 500000, giving -500000.
        return secs * 1000000 + dt->nanosecond / 1000;
      });
      return b.finish();
    }
    case ColumnType::Int64: {
      Int64Builder b(ColumnType::Int64, n);
      fill(b, group, column, [](std::string_view t) { return text::parse_integer_value(t); });
      return b.finish();
    }
    case ColumnType::Float64: {
      Float64Builder b(ColumnType::Float64, n);
      fill(b, group, column, [](std::string_view t) -> std::optional<double> {
        auto v = text::parse_number(t);
        // Infinities and NaN become nulls even when the parser accepts them.
        if (!v || !std::isfinite(*v)) return std::nullopt;
        return v;
      });
      return b.finish();
    }
    case ColumnType::Boolean: {
      BooleanBuilder b(n);
      fill(b, group, column, [](std::string_view t) { return text::parse_yes_no(t); });
      return b.finish();
    }
    case ColumnType::Utf8: break;
  }
  Utf8Builder b(n < 1024 ? 1024 : n, 1024);
  // Text is stored trimmed, and a blank cell becomes a null, not an empty string, because `fill`
  // handles it first.
  fill(b, group, column, [](std::string_view t) { return std::optional<std::string_view>(t); });
  return b.finish();
}

// Fields and columns are two parallel lists, so each field must be pushed in the same order as its
// column: identifiers, headings, then the content hash.
Expected<GroupTable, std::string> typed_group_table(const text::ParsedGroup& group, const GroupKeys* keys,
                                                   std::optional<Column> content_hash) {
  GroupTable t;
  std::vector<Column> columns;
  const std::size_t n = group.rows.size();
  if (keys != nullptr) {
    QDL_TRY(ids, row_id_column(group.code, keys->own, group));
    t.fields.push_back({"_id", ColumnType::Utf8, true});
    columns.push_back(std::move(ids));
    if (keys->parent_code) {
      QDL_TRY(parents, row_id_column(*keys->parent_code, keys->parent, group));
      columns.push_back(std::move(parents));
    } else {
      // Without a parent group the column is still present, filled with nulls, so tables built
      // with keys share the same leading columns.
      Utf8Builder nulls(n, 1);
      for (std::size_t r = 0; r < n; ++r) nulls.append_null();
      QDL_TRY(parents, nulls.finish());
      columns.push_back(std::move(parents));
    }
    t.fields.push_back({"_parent_id", ColumnType::Utf8, true});
  }
  for (std::size_t j = 0; j < group.headings.size(); ++j) {
    // The TYPE and UNIT rows may be shorter than the headings; the fallbacks avoid indexing past
    // their ends.
    std::string_view code = j < group.types.size() ? std::string_view(group.types[j]) : std::string_view("X");
    std::string_view unit = j < group.units.size() ? std::string_view(group.units[j]) : std::string_view();
    QDL_TRY(col, typed_column(code, unit, group, j));
    // Reads `col.type` before the next line moves `col` away.
    t.fields.push_back({group.headings[j], col.type, true});
    columns.push_back(std::move(col));
  }
  if (content_hash) {
    t.fields.push_back({"_content_hash", ColumnType::Utf8, false});
    columns.push_back(std::move(*content_hash));
  }
  QDL_TRY(batch, make_batch(t.fields, std::move(columns)));
  t.batch = std::move(batch);
  return t;
}

}  // namespace qdl::arrow
