// The text of a foreign Arrow value: its display text (dates, times,
// decimals, hex for binaries, nested types in brackets), the AGS cell text
// that the writers of tables take, and the string matrix of a whole table.
//
// Reads arrays that `validate_array` accepted, through the accessors.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "arrow/arrow.hpp"
#include "tables/tables.hpp"
#include "text/format.hpp"
#include "unicode/unicode.hpp"

namespace qdl::tables {
namespace {

using arrow::ColumnView;
using arrow::DataType;
using arrow::TimeUnit;
using arrow::TypeId;

void append_int(std::int64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uint(std::uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_padded(std::int64_t v, int width, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = static_cast<int>(r.ptr - buf); n < width; ++n) out.push_back('0');
  out.append(buf, r.ptr);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// a - floor_div(a, b) * b for b > 0, without the product.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Two digits of v (below 100) at p.
void put2(char* p, std::int64_t v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
}

void append_date(std::int64_t days, std::string& out) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y >= 0 && y <= 9999) {
    // Fast path: the whole "yyyy-mm-dd" in one append.
    char buf[10] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0};
    put2(buf, y / 100);
    put2(buf + 2, y % 100);
    put2(buf + 5, m);
    put2(buf + 8, d);
    out.append(buf, sizeof buf);
    return;
  }
  out.push_back(y < 0 ? '-' : '+');
  append_padded(y < 0 ? -y : y, 4, out);
  out.push_back('-');
  append_padded(m, 2, out);
  out.push_back('-');
  append_padded(d, 2, out);
}

// Fraction of a second in nanoseconds, shown with 3, 6 or 9 digits as needed.
void append_fraction(std::int64_t nanos, std::string& out) {
  if (nanos == 0) return;
  out.push_back('.');
  if (nanos % 1000000 == 0) append_padded(nanos / 1000000, 3, out);
  else if (nanos % 1000 == 0) append_padded(nanos / 1000, 6, out);
  else append_padded(nanos, 9, out);
}

void append_time_of_day(std::int64_t secs, std::int64_t nanos, std::string& out) {
  char buf[8] = {0, 0, ':', 0, 0, ':', 0, 0};
  put2(buf, secs / 3600);
  put2(buf + 3, secs / 60 % 60);
  put2(buf + 6, secs % 60);
  out.append(buf, sizeof buf);
  append_fraction(nanos, out);
}

std::int64_t per_second(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Milli: return 1000;
    case TimeUnit::Micro: return 1000000;
    case TimeUnit::Nano: return 1000000000;
  }
  return 1;
}

// A date and time of the years 0 to 9999, "yyyy-mm-ddThh:mm:ss" and the
// fraction as append_fraction shows it, at `out`; nullptr for other years.
char* write_datetime_fields(char* out, std::int64_t days, std::int64_t secs_of_day, std::int64_t nanos) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 0 || y > 9999) return nullptr;
  put2(out, y / 100);
  put2(out + 2, y % 100);
  out[4] = '-';
  put2(out + 5, m);
  out[7] = '-';
  put2(out + 8, d);
  out[10] = 'T';
  put2(out + 11, secs_of_day / 3600);
  out[13] = ':';
  put2(out + 14, secs_of_day / 60 % 60);
  out[16] = ':';
  put2(out + 17, secs_of_day % 60);
  out += 19;
  if (nanos == 0) return out;
  *out++ = '.';
  // 3, 6 or 9 digits as needed, written from the right.
  int digits = 9;
  if (nanos % 1000000 == 0) {
    nanos /= 1000000;
    digits = 3;
  } else if (nanos % 1000 == 0) {
    nanos /= 1000;
    digits = 6;
  }
  for (int k = digits - 1; k >= 0; --k, nanos /= 10) out[k] = char('0' + nanos % 10);
  return out + digits;
}

// The date and time of `v` units after the epoch, moved by `shift` seconds (a
// zone's offset). Split into days, seconds of the day and a fraction first, so
// that no step overflows even at the ends of the 64-bit range.
void append_datetime(std::int64_t v, TimeUnit unit, std::string& out, std::int64_t shift = 0) {
  const std::int64_t ps = per_second(unit);
  const std::int64_t secs = floor_div(v, ps);
  const std::int64_t of_day = floor_mod(secs, 86400) + shift;
  const std::int64_t days = floor_div(secs, 86400) + floor_div(of_day, 86400);
  const std::int64_t nanos = floor_mod(v, ps) * (1000000000 / ps);
  char buf[kNaiveTimestampMaxChars];
  if (char* end = write_datetime_fields(buf, days, floor_mod(of_day, 86400), nanos)) {
    out.append(buf, end);
    return;
  }
  append_date(days, out);
  out.push_back('T');
  append_time_of_day(floor_mod(of_day, 86400), nanos, out);
}

// "+01:00", "-0530", "+05" and the UTC names; false for a named zone.
bool fixed_offset_seconds(std::string_view tz, std::int64_t& offset) {
  if (tz == "UTC" || tz == "Z" || tz == "Etc/UTC" || tz == "GMT" || tz == "Etc/GMT" || tz == "+00:00") {
    offset = 0;
    return true;
  }
  if (tz.size() < 3 || (tz[0] != '+' && tz[0] != '-')) return false;
  std::string digits;
  for (char c : tz.substr(1)) {
    if (c == ':') continue;
    if (c < '0' || c > '9') return false;
    digits.push_back(c);
  }
  if (digits.size() != 2 && digits.size() != 4) return false;
  std::int64_t h = (digits[0] - '0') * 10 + (digits[1] - '0');
  std::int64_t m = digits.size() == 4 ? (digits[2] - '0') * 10 + (digits[3] - '0') : 0;
  offset = (h * 3600 + m * 60) * (tz[0] == '-' ? -1 : 1);
  return true;
}

void append_zoned(std::int64_t v, TimeUnit unit, const std::string& tz, std::string& out) {
  std::int64_t offset = 0;
  // A named zone needs a time-zone database, which we do not carry: such
  // values are shown as the UTC instant.
  const bool fixed = fixed_offset_seconds(tz, offset);
  append_datetime(v, unit, out, offset);
  if (!fixed || offset == 0) {
    out.push_back('Z');
    return;
  }
  std::int64_t a = offset < 0 ? -offset : offset;
  out.push_back(offset < 0 ? '-' : '+');
  append_padded(a / 3600, 2, out);
  out.push_back(':');
  append_padded(a / 60 % 60, 2, out);
}

void append_duration(std::int64_t v, TimeUnit unit, std::string& out) {
  const std::int64_t ps = per_second(unit);
  // Magnitude in (seconds, nanoseconds) without overflowing on INT64_MIN.
  const bool negative = v < 0;
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const std::uint64_t secs_all = mag / static_cast<std::uint64_t>(ps);
  const std::int64_t nanos = static_cast<std::int64_t>(mag % static_cast<std::uint64_t>(ps)) * (1000000000 / ps);
  const std::uint64_t days = secs_all / 86400;
  const std::uint64_t secs = secs_all % 86400;
  if (negative) out.push_back('-');
  out.push_back('P');
  if (days != 0) {
    append_uint(days, out);
    out.push_back('D');
  }
  if (secs != 0 || nanos != 0 || days == 0) {
    out.push_back('T');
    append_uint(secs, out);
    append_fraction(nanos, out);
    out.push_back('S');
  }
}

void append_hex(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

// A two's-complement integer of 1 to 4 little-endian 64-bit limbs, in decimal,
// with `scale` digits after the point (a negative scale appends zeros).
void append_decimal(const std::uint8_t* p, int bytes, std::int32_t scale, std::string& out) {
  std::uint64_t limb[4] = {};
  std::memcpy(limb, p, static_cast<std::size_t>(bytes));
  const int n = bytes <= 8 ? 1 : bytes / 8;
  if (bytes < 8) {  // sign-extend 32-bit decimals
    std::int64_t v = static_cast<std::int32_t>(limb[0]);
    limb[0] = static_cast<std::uint64_t>(v);
  }
  const bool negative = (limb[n - 1] >> 63) != 0;
  if (negative) {  // two's-complement negation
    std::uint64_t carry = 1;
    for (int k = 0; k < n; ++k) {
      limb[k] = ~limb[k] + carry;
      carry = (carry != 0 && limb[k] == 0) ? 1 : 0;
    }
  }
  std::string digits;
  for (;;) {
    bool zero = true;
    for (int k = 0; k < n; ++k) zero = zero && limb[k] == 0;
    if (zero) break;
    unsigned __int128 rem = 0;
    for (int k = n - 1; k >= 0; --k) {
      unsigned __int128 cur = (rem << 64) | limb[k];
      limb[k] = static_cast<std::uint64_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + static_cast<int>(rem)));
  }
  if (digits.empty()) digits.assign(1, '0');
  std::string s(digits.rbegin(), digits.rend());
  if (negative) out.push_back('-');
  if (scale <= 0) {
    out += s;
    if (s != "0") out.append(static_cast<std::size_t>(-scale), '0');
    return;
  }
  const auto sc = static_cast<std::size_t>(scale);
  if (s.size() <= sc) {
    out += "0.";
    out.append(sc - s.size(), '0');
    out += s;
  } else {
    out.append(s, 0, s.size() - sc);
    out.push_back('.');
    out.append(s, s.size() - sc, sc);
  }
}

bool is_float(const DataType& t) {
  return t.id == TypeId::Float16 || t.id == TypeId::Float32 || t.id == TypeId::Float64;
}

void append_short_float(float f, std::string& out) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Display text

char* write_naive_timestamp(char* out, std::int64_t value, TimeUnit unit) {
  const std::int64_t ps = per_second(unit);
  const std::int64_t secs = floor_div(value, ps);
  return write_datetime_fields(out, floor_div(secs, 86400), floor_mod(secs, 86400),
                               floor_mod(value, ps) * (1000000000 / ps));
}

namespace {

// The steps of append_display, one per kind of value. Each is inlined where
// append_display calls it: they run once per cell, and a call for a bracket
// or a small integer costs more than the work.

// The bytes of slot `i` of a column of fixed-width values `width` bytes wide.
[[gnu::always_inline]] inline const std::uint8_t* fixed_slot(const ColumnView& c, std::int64_t i, int width) {
  return static_cast<const std::uint8_t*>(c.array().buffers[1]) + (c.start() + i) * width;
}

[[gnu::always_inline]] inline void append_decimal_slot(const ColumnView& c, std::int64_t i, std::string& out) {
  const DataType& t = c.type();
  const int width = t.bit_width / 8;
  append_decimal(fixed_slot(c, i, width), width, t.scale, out);
}

// Milliseconds since the epoch: a date when they fall on midnight.
[[gnu::always_inline]] inline void append_date64(std::int64_t ms, std::string& out) {
  if (ms % 86400000 == 0) append_date(ms / 86400000, out);
  else append_datetime(ms, TimeUnit::Milli, out);
}

// A time of day in `unit`s since midnight; one outside the day says so.
[[gnu::always_inline]] inline void append_time(std::int64_t v, TimeUnit unit, std::string& out) {
  const std::int64_t ps = per_second(unit);
  if (v < 0 || v / ps >= 86400) {
    out += "invalid time ";
    append_int(v, out);
    return;
  }
  append_time_of_day(v / ps, (v % ps) * (1000000000 / ps), out);
}

[[gnu::always_inline]] inline void append_timestamp(std::int64_t v, const DataType& t, std::string& out) {
  if (t.timezone.empty()) append_datetime(v, t.unit, out);
  else append_zoned(v, t.unit, t.timezone, out);
}

[[gnu::always_inline]] inline void append_months(std::int64_t months, std::string& out) {
  append_int(months, out);
  out += " mons";
}

[[gnu::always_inline]] inline void append_day_time(const ColumnView& c, std::int64_t i, std::string& out) {
  const std::uint8_t* p = fixed_slot(c, i, 8);
  std::int32_t days, ms;
  std::memcpy(&days, p, 4);
  std::memcpy(&ms, p + 4, 4);
  append_int(days, out);
  out += " days ";
  append_duration(ms, TimeUnit::Milli, out);
}

[[gnu::always_inline]] inline void append_month_day_nano(const ColumnView& c, std::int64_t i, std::string& out) {
  const std::uint8_t* p = fixed_slot(c, i, 16);
  std::int32_t months, days;
  std::int64_t nanos;
  std::memcpy(&months, p, 4);
  std::memcpy(&days, p + 4, 4);
  std::memcpy(&nanos, p + 8, 8);
  append_int(months, out);
  out += " mons ";
  append_int(days, out);
  out += " days ";
  append_duration(nanos, TimeUnit::Nano, out);
}

// The entry of a dictionary-encoded slot.
[[gnu::always_inline]] inline void append_dictionary_entry(const ColumnView& c, std::int64_t i, std::string& out) {
  const std::int64_t k = c.type().id == TypeId::UInt64 ? static_cast<std::int64_t>(c.uint_value(i)) : c.int_value(i);
  append_display(c.dictionary(), k, out);
}

// [item, item, ...]
[[gnu::always_inline]] inline void append_list(const ColumnView& c, std::int64_t i, std::string& out) {
  auto [b, e] = c.list_range(i);
  ColumnView items = c.list_child();
  out.push_back('[');
  for (std::int64_t k = b; k < e; ++k) {
    if (k != b) out += ", ";
    append_display(items, k, out);
  }
  out.push_back(']');
}

// {key: value, ...}
[[gnu::always_inline]] inline void append_map(const ColumnView& c, std::int64_t i, std::string& out) {
  auto [b, e] = c.list_range(i);
  ColumnView entries = c.list_child();
  ColumnView keys = entries.child(0), values = entries.child(1);
  out.push_back('{');
  for (std::int64_t k = b; k < e; ++k) {
    if (k != b) out += ", ";
    append_display(keys, k, out);
    out += ": ";
    append_display(values, k, out);
  }
  out.push_back('}');
}

// {field: value, ...}
[[gnu::always_inline]] inline void append_struct(const ColumnView& c, std::int64_t i, std::string& out) {
  const DataType& t = c.type();
  out.push_back('{');
  for (std::size_t k = 0; k < t.children.size(); ++k) {
    if (k != 0) out += ", ";
    out += t.children[k].name;
    out += ": ";
    append_display(c.child(k), i, out);
  }
  out.push_back('}');
}

}  // namespace

void append_display(const ColumnView& c, std::int64_t i, std::string& out) {
  if (c.is_null(i)) return;
  const DataType& t = c.type();
  if (t.dictionary) return append_dictionary_entry(c, i, out);
  switch (t.id) {
    case TypeId::Null: case TypeId::Opaque: return;
    case TypeId::Boolean: out += c.bool_value(i) ? "true" : "false"; return;
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64: append_int(c.int_value(i), out); return;
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64: append_uint(c.uint_value(i), out); return;
    case TypeId::Float16: append_short_float(static_cast<float>(c.float_value(i)), out); return;
    case TypeId::Float32: case TypeId::Float64: append_float_text(c.float_value(i), out); return;
    case TypeId::Utf8: case TypeId::LargeUtf8: case TypeId::Utf8View: out += c.bytes_value(i); return;
    case TypeId::Binary: case TypeId::LargeBinary: case TypeId::BinaryView: case TypeId::FixedSizeBinary:
      append_hex(c.bytes_value(i), out);
      return;
    case TypeId::Decimal: append_decimal_slot(c, i, out); return;
    case TypeId::Date32: append_date(c.int_value(i), out); return;
    case TypeId::Date64: append_date64(c.int_value(i), out); return;
    case TypeId::Time32: case TypeId::Time64: append_time(c.int_value(i), t.unit, out); return;
    case TypeId::Timestamp: append_timestamp(c.int_value(i), t, out); return;
    case TypeId::Duration: append_duration(c.int_value(i), t.unit, out); return;
    case TypeId::IntervalMonths: append_months(c.int_value(i), out); return;
    case TypeId::IntervalDayTime: append_day_time(c, i, out); return;
    case TypeId::IntervalMonthDayNano: append_month_day_nano(c, i, out); return;
    case TypeId::List: case TypeId::LargeList: case TypeId::FixedSizeList: append_list(c, i, out); return;
    case TypeId::Map: append_map(c, i, out); return;
    case TypeId::Struct: append_struct(c, i, out); return;
  }
}

// ---------------------------------------------------------------------------
// Cell text

void append_float_text(double x, std::string& out) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  char buf[text::kPlainMaxChars];
  out.append(buf, text::write_plain(buf, x));
  if (x == std::trunc(x) && std::fabs(x) < 1e16) out += ".0";  // a whole number below 1e16 keeps one decimal
}

bool holds_nan(const ColumnView& column, std::int64_t row) {
  const DataType& t = column.type();
  if (!is_float(t.dictionary ? *t.dictionary : t) || column.is_null(row)) return false;
  if (!t.dictionary) return std::isnan(column.float_value(row));
  const ColumnView values = column.dictionary();
  const std::int64_t k = column.dictionary_index(row);
  return !values.is_null(k) && std::isnan(values.float_value(k));
}

void append_cell_text(const ColumnView& column, std::int64_t row, std::string& out) {
  // A NaN is a missing value: an empty cell like a null, on every line.
  if (column.is_null(row) || holds_nan(column, row)) return;
  const DataType& t = column.type();
  if (!t.dictionary) {
    switch (t.id) {
      case TypeId::Boolean: out += column.bool_value(row) ? "True" : "False"; return;
      case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
        append_int(column.int_value(row), out);
        return;
      case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
        append_uint(column.uint_value(row), out);
        return;
      case TypeId::Float32: case TypeId::Float64: append_float_text(column.float_value(row), out); return;
      case TypeId::Utf8: case TypeId::LargeUtf8: out += column.bytes_value(row); return;
      default: break;
    }
  }
  append_display(column, row, out);
}

// ---------------------------------------------------------------------------
// Types without text

namespace {

std::string_view opaque_type_name(std::string_view format) {
  if (format == "+r") return "run-end encoded";
  if (format == "+vl") return "list view";
  if (format == "+vL") return "large list view";
  if (format.starts_with("+ud:")) return "dense union";
  if (format.starts_with("+us:")) return "sparse union";
  return "opaque";
}

// The description of the part of `t` that has no text, or none when every
// part of it has one. Nested types name the way down to it.
std::optional<std::string> textless_part(const DataType& t) {
  if (t.id == TypeId::Opaque)
    return std::string(opaque_type_name(t.format)) + " (format \"" + t.format + "\")";
  if (t.dictionary) {
    if (auto inner = textless_part(*t.dictionary)) return "dictionary of " + *inner;
    return std::nullopt;
  }
  for (const DataType& child : t.children) {
    auto inner = textless_part(child);
    if (!inner) continue;
    switch (t.id) {
      case TypeId::Struct: return "struct whose field \"" + child.name + "\" is " + *inner;
      case TypeId::Map: return "map of " + *inner;
      default: return "list of " + *inner;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<UnwritableColumn> find_unwritable_column(const arrow::DataType& schema) {
  for (const DataType& column : schema.children)
    if (auto part = textless_part(column)) return UnwritableColumn{column.name, std::move(*part)};
  return std::nullopt;
}

std::optional<UnwritableColumn> find_unwritable_column(const arrow::DataType& schema,
                                                       std::span<const std::size_t> columns) {
  for (std::size_t c : columns)
    if (auto part = textless_part(schema.children[c])) return UnwritableColumn{schema.children[c].name, std::move(*part)};
  return std::nullopt;
}

std::string unwritable_column_text(std::string_view code, const UnwritableColumn& column) {
  return "column " + unicode::quoted_literal(column.name) + " of group " + unicode::quoted_literal(code) +
         " has the Arrow type " + column.type +
         ", which has no AGS4 text; cast the column to a supported type before emitting";
}

// ---------------------------------------------------------------------------
// Infinite floats

namespace {

// The first row of [begin, end) of the column holding an infinity (read
// through its dictionary when it has one), or `end`.
std::int64_t first_infinite_row(const ColumnView& column, std::int64_t begin, std::int64_t end) {
  const bool encoded = column.type().dictionary != nullptr;
  const ColumnView values = encoded ? column.dictionary() : column;
  for (std::int64_t r = begin; r < end; ++r) {
    if (column.is_null(r)) continue;
    const std::int64_t k = encoded ? column.dictionary_index(r) : r;
    if (!values.is_null(k) && std::isinf(values.float_value(k))) return r;
  }
  return end;
}

// The same for a plain column of T, a block at a time: a block without an
// infinity among its values (nulls' included) is passed over in a loop the
// compiler vectorises; only a block with one is read slot by slot.
template <class T>
std::int64_t first_infinite_plain(const ColumnView& column, std::int64_t end) {
  constexpr std::int64_t kBlock = 256;
  const T* values = static_cast<const T*>(column.array().buffers[1]) + column.start();
  for (std::int64_t begin = 0; begin < end; begin += kBlock) {
    const std::int64_t stop = std::min(end, begin + kBlock);
    bool any = false;
    for (std::int64_t r = begin; r < stop; ++r) any |= std::fabs(values[r]) == std::numeric_limits<T>::infinity();
    if (!any) continue;
    if (const std::int64_t r = first_infinite_row(column, begin, stop); r < stop) return r;
  }
  return end;
}

std::int64_t first_infinite_row(const ColumnView& column, std::int64_t end) {
  if (column.type().dictionary == nullptr) {
    if (column.type().id == TypeId::Float64) return first_infinite_plain<double>(column, end);
    if (column.type().id == TypeId::Float32) return first_infinite_plain<float>(column, end);
  }
  return first_infinite_row(column, 0, end);
}

}  // namespace

std::optional<InfiniteFloat> find_infinite_float(const arrow::ImportedTable& table,
                                                 std::span<const std::size_t> columns) {
  std::vector<std::size_t> floats;
  for (std::size_t c : columns) {
    const DataType& t = table.schema.children[c];
    if (is_float(t.dictionary ? *t.dictionary : t)) floats.push_back(c);
  }
  if (floats.empty()) return std::nullopt;
  std::int64_t batch_start = 0;
  for (std::size_t b = 0; b < table.batches.size(); ++b) {
    const std::int64_t n = table.batches[b]->length;
    std::int64_t first = n;
    std::size_t which = 0;
    for (std::size_t c : floats) {
      // Only rows before the best found so far can change the answer.
      if (const std::int64_t r = first_infinite_row(table.column(b, c), first); r < first) {
        first = r;
        which = c;
      }
    }
    if (first < n) {
      const ColumnView column = table.column(b, which);
      const bool encoded = column.type().dictionary != nullptr;
      const double x = encoded ? column.dictionary().float_value(column.dictionary_index(first))
                               : column.float_value(first);
      return InfiniteFloat{table.schema.children[which].name, batch_start + first, x < 0};
    }
    batch_start += n;
  }
  return std::nullopt;
}

std::string infinite_float_text(std::string_view code, const InfiniteFloat& value) {
  return "column " + unicode::quoted_literal(value.name) + " of group " + unicode::quoted_literal(code) +
         " holds " + (value.negative ? "-inf" : "inf") + " in row " + std::to_string(value.row) +
         " (counted from 0), which has no AGS4 text; replace it with a finite value or a null before emitting";
}

StringMatrix frame_to_string_matrix(const arrow::ImportedTable& table) {
  StringMatrix m;
  const std::size_t cols = table.column_count();
  const auto rows = static_cast<std::size_t>(table.row_count());
  m.columns_ = cols;
  m.rows_ = 1 + rows;
  m.ends_.reserve((1 + rows) * cols);
  for (const DataType& f : table.schema.children) {
    m.bytes_ += f.name;
    m.ends_.push_back(m.bytes_.size());
  }
  std::vector<ColumnView> views;
  views.reserve(cols);
  for (std::size_t b = 0; b < table.batches.size(); ++b) {
    views.clear();
    for (std::size_t c = 0; c < cols; ++c) views.push_back(table.column(b, c));
    const std::int64_t n = table.batches[b]->length;
    for (std::int64_t r = 0; r < n; ++r) {
      for (const ColumnView& v : views) {
        append_cell_text(v, r, m.bytes_);
        m.ends_.push_back(m.bytes_.size());
      }
    }
  }
  return m;
}

}  // namespace qdl::tables
