// Typed values: rule 8. Every non-blank DATA cell of a column whose TYPE is
// known must be written in the form that TYPE prescribes, and an ID column of
// its own group must not repeat a value. Reads only the parsed document and
// the fixed-point forms its writer guarantees; no dictionary, no options;
// every finding is an error. Takes part in the shared row walk (row_walk.hpp).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "common/ascii.hpp"
#include "text/format.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/decimal_places.hpp"
#include "validate/rules/families.hpp"
#include "validate/rules/repeats.hpp"
#include "validate/rules/row_walk.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule8 = "AGS Format Rule 8";
// "Value {v} in {h} does not match its declared TYPE {type}{unit part}.{expected part}"
// "ID value {v} in this {type} column is not unique."

enum class CheckKind : std::uint8_t {
  None, ElapsedTime, VariableNumber, DateTime, YesNo, Identifier, DegreesMinutesSeconds,
  Scientific, SignificantFigures, DecimalPlaces,
};

struct TypeCheck {
  CheckKind kind = CheckKind::None;
  std::uint64_t n = 0;
};


bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// One or more ASCII digits as an unsigned 64-bit number; none on overflow.
std::optional<std::uint64_t> read_count(std::string_view s) {
  if (s.empty() || !all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

TypeCheck classify(std::string_view type_text) {
  std::string_view t = unicode::trim(type_text);
  if (t == "T") return {CheckKind::ElapsedTime};
  if (t == "U") return {CheckKind::VariableNumber};
  if (t == "DT") return {CheckKind::DateTime};
  if (t == "YN") return {CheckKind::YesNo};
  if (t == "ID") return {CheckKind::Identifier};
  if (t == "DMS") return {CheckKind::DegreesMinutesSeconds};
  struct Suffix {
    std::string_view text;
    CheckKind kind;
  };
  constexpr Suffix kSuffixes[] = {{"SCI", CheckKind::Scientific},
                                  {"SF", CheckKind::SignificantFigures},
                                  {"DP", CheckKind::DecimalPlaces}};
  for (const Suffix& s : kSuffixes) {
    if (s.kind == CheckKind::Scientific && t.size() <= 3) continue;
    if (t.size() < s.text.size() || t.substr(t.size() - s.text.size()) != s.text) continue;
    if (auto n = read_count(t.substr(0, t.size() - s.text.size()))) return {s.kind, *n};
  }
  return {};
}

std::string_view drop_minus(std::string_view v) {
  if (!v.empty() && v.front() == '-') v.remove_prefix(1);
  return v;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The standard decimal floating-point reading: optional sign, digits with an
// optional point and fraction (at least one digit), optional exponent; or
// inf / infinity / nan in any letter case. Nothing else.
std::optional<double> read_number(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (ieq(body, "nan")) return std::nan("");
  std::size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  // from_chars reads this grammar exactly (a leading "+" aside, dropped above).
  auto r = std::from_chars(body.data(), body.data() + body.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as strtod would.
    bool exp_negative = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
    value = exp_negative ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool scientific_ok(std::string_view v, std::uint64_t n) {
  v = drop_minus(v);
  if (v.size() < 2 || !is_digit(v[0]) || v[1] != '.') return false;
  v.remove_prefix(2);
  if (v.size() < n) return false;
  if (!all_digits(v.substr(0, n))) return false;
  v.remove_prefix(n);
  if (v.empty() || (v[0] != 'e' && v[0] != 'E')) return false;
  v.remove_prefix(1);
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  return !v.empty() && all_digits(v);
}

bool sexagesimal(std::string_view s) { return s.size() == 2 && s[0] >= '0' && s[0] <= '5' && is_digit(s[1]); }

// Splits at every ':' (empty pieces kept); false when there are not exactly `count` pieces.
template <std::size_t N>
bool split_colons(std::string_view v, std::string_view (&pieces)[N]) {
  std::size_t count = 0;
  for (;;) {
    std::size_t c = v.find(':');
    if (count == N) return false;
    pieces[count++] = v.substr(0, c);
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
  return count == N;
}

// `u` is the column's unit, trimmed.
bool elapsed_time_ok(std::string_view v, std::string_view u) {
  if (u == "hh:mm") {
    std::string_view p[2];
    return split_colons(v, p) && p[0].size() >= 2 && all_digits(p[0]) && sexagesimal(p[1]);
  }
  if (u == "mm:ss") {
    std::string_view p[2];
    return split_colons(v, p) && sexagesimal(p[0]) && sexagesimal(p[1]);
  }
  std::string_view p[3];
  return split_colons(v, p) && !p[0].empty() && all_digits(p[0]) && sexagesimal(p[1]) && sexagesimal(p[2]);
}

bool dms_ok(std::string_view v) {
  std::string_view p[3];
  if (!split_colons(drop_minus(v), p)) return false;
  if (p[0].empty() || !all_digits(p[0]) || !sexagesimal(p[1])) return false;
  std::size_t point = p[2].find('.');
  if (!sexagesimal(p[2].substr(0, point))) return false;
  return point == std::string_view::npos || all_digits(p[2].substr(point + 1));
}

// ---- DT ----------------------------------------------------------------------

bool is_unit_digit_letter(char c) { return c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's'; }

// The value's shape: it follows the unit character by character.
bool matches_template(std::string_view u, std::string_view v) {
  if (u.size() != v.size()) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char uc = u[i], vc = v[i];
    if (is_unit_digit_letter(uc)) {
      if (!is_digit(vc)) return false;
    } else if (uc == '+') {
      if (vc != '+' && vc != '-') return false;
    } else if (uc != vc) {
      return false;
    }
  }
  return true;
}

struct DateTimeFields {
  std::int64_t year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

std::string_view cut_at_z(std::string_view s) { return s.substr(0, s.find('Z')); }

bool read_digits(std::string_view v, std::size_t& pos, std::size_t k, std::int64_t& out) {
  if (v.size() - pos < k) return false;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < k; ++i) {
    char c = v[pos + i];
    if (!is_digit(c)) return false;
    // Saturate far beyond any valid year; leading zeros still read exactly.
    if (value < 1'000'000'000) value = value * 10 + (c - '0');
  }
  pos += k;
  out = value;
  return true;
}

// The value's fields: reads those the unit names (after its shape matched).
bool read_fields(std::string_view u, std::string_view v, DateTimeFields& f) {
  std::size_t up = 0, vp = 0;
  bool saw_hour = false;
  bool after_seconds_point = false;  // the unit so far ends in "ss."
  while (up < u.size()) {
    char c = u[up];
    if (is_unit_digit_letter(c)) {
      std::size_t run = 1;
      while (up + run < u.size() && u[up + run] == c) ++run;
      std::int64_t value = 0;
      if (c == 'y') {
        if (!read_digits(v, vp, run, value)) return false;
        f.year = run == 2 ? (value > 69 ? 1900 + value : 2000 + value) : value;
      } else if (c == 's' && after_seconds_point) {
        // Fraction digits of a seconds field ("ss.sss"): as many as the unit gives.
        if (!read_digits(v, vp, run, value)) return false;
      } else {
        if (run != 2 || !read_digits(v, vp, 2, value)) return false;
        switch (c) {
          case 'd': f.day = value; break;
          case 'h': f.hour = value, saw_hour = true; break;
          case 's': f.second = value; break;
          default: (saw_hour ? f.minute : f.month) = value; break;
        }
      }
      after_seconds_point = false;
      up += run;
      continue;
    }
    if (vp >= v.size()) return false;
    if (c == '+' ? (v[vp] != '+' && v[vp] != '-') : v[vp] != c) return false;
    after_seconds_point = c == '.' && up >= 2 && u[up - 1] == 's' && u[up - 2] == 's';
    ++up, ++vp;
  }
  return vp == v.size();
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
  constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

inline bool fields_in_range(const DateTimeFields& f) {
  // The range a nanosecond timestamp holds: 1677-09-21T00:12:43 to 2262-04-11T23:47:16.
  if (f.year < 1677 || f.year > 2262) return false;
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return false;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) return false;
  // The fields in range as one number in the order they compare: YYYYMMDDhhmmss.
  auto stamp = [](std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi, std::int64_t sec) {
    return ((((y * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + sec;
  };
  const std::int64_t at = stamp(f.year, f.month, f.day, f.hour, f.minute, std::min<std::int64_t>(f.second, 59));
  return at >= stamp(1677, 9, 21, 0, 12, 43) && at <= stamp(2262, 4, 11, 23, 47, 16);
}

// `fields_unit` is the unit trimmed and cut at its 'Z', worked out once per column.
bool datetime_ok(std::string_view v, std::string_view unit, std::string_view fields_unit) {
  if (unit.empty()) return false;
  if (!matches_template(unit, v)) return false;
  DateTimeFields f;
  if (!read_fields(fields_unit, cut_at_z(v), f)) return false;
  return fields_in_range(f);
}

// Where the fields of a DT column's values sit. A value that follows its unit
// character by character has each field at the same place as the unit, so
// for a unit without surrounding space and without a 'Z' the fields are read
// by position, as read_fields would read them.
struct DateTimeLayout {
  enum class Field : std::uint8_t { Year, Month, Day, Hour, Minute, Second, Fraction };
  struct Slot {
    std::uint8_t pos, len;
    Field field;
  };
  bool usable = false;    // the value may be read by position
  bool never = false;     // the unit has a field read_fields refuses: no value fits
  std::uint8_t count = 0;
  Slot slots[32] = {};

  static DateTimeLayout of(std::string_view unit, std::string_view trimmed) {
    DateTimeLayout l;
    if (unit.empty() || unit != trimmed || unit.find('Z') != std::string_view::npos || unit.size() > 255) return l;
    bool saw_hour = false, after_seconds_point = false;
    for (std::size_t up = 0; up < unit.size();) {
      const char c = unit[up];
      if (!is_unit_digit_letter(c)) {
        after_seconds_point = c == '.' && up >= 2 && unit[up - 1] == 's' && unit[up - 2] == 's';
        ++up;
        continue;
      }
      std::size_t run = 1;
      while (up + run < unit.size() && unit[up + run] == c) ++run;
      Field field;
      if (c == 'y') {
        field = Field::Year;
      } else if (c == 's' && after_seconds_point) {
        field = Field::Fraction;
      } else if (run != 2) {
        l.never = true;
        field = Field::Fraction;
      } else {
        switch (c) {
          case 'd': field = Field::Day; break;
          case 'h': field = Field::Hour, saw_hour = true; break;
          case 's': field = Field::Second; break;
          default: field = saw_hour ? Field::Minute : Field::Month; break;
        }
      }
      if (field != Field::Fraction) {
        if (l.count == std::size(l.slots)) return DateTimeLayout{};
        l.slots[l.count++] = Slot{std::uint8_t(up), std::uint8_t(run), field};
      }
      after_seconds_point = false;
      up += run;
    }
    l.usable = true;
    return l;
  }

  // For a value that matched the unit's template.
  bool ok(std::string_view v) const {
    if (never) return false;
    DateTimeFields f;
    for (std::uint8_t i = 0; i < count; ++i) {
      const Slot& s = slots[i];
      std::int64_t value = 0;
      for (std::size_t k = 0; k < s.len; ++k)
        if (value < 1'000'000'000) value = value * 10 + (v[s.pos + k] - '0');
      switch (s.field) {
        case Field::Year: f.year = s.len == 2 ? (value > 69 ? 1900 + value : 2000 + value) : value; break;
        case Field::Month: f.month = value; break;
        case Field::Day: f.day = value; break;
        case Field::Hour: f.hour = value; break;
        case Field::Minute: f.minute = value; break;
        case Field::Second: f.second = value; break;
        case Field::Fraction: break;
      }
    }
    return fields_in_range(f);
  }
};

// The unit of a DT column, of at most 16 characters, as byte patterns: a
// value of the same size follows it character by character (matches_template)
// exactly when the value has a digit wherever the unit has a field letter, a
// '+' or '-' wherever it has '+', and the unit's own byte everywhere else.
struct DateTimeTemplate {
  bool usable = false;
  std::uint8_t size = 0;
  std::uint32_t digits = 0, signs = 0, same = 0;  // positions of each kind
  char bytes[16] = {};                              // the unit, for the `same` positions

  static DateTimeTemplate of(std::string_view unit) {
    DateTimeTemplate t;
#if defined(__SSE2__)
    if (unit.empty() || unit.size() > 16) return t;
    t.size = std::uint8_t(unit.size());
    for (std::size_t i = 0; i < unit.size(); ++i) {
      const char c = unit[i];
      if (is_unit_digit_letter(c))
        t.digits |= std::uint32_t{1} << i;
      else if (c == '+')
        t.signs |= std::uint32_t{1} << i;
      else
        t.same |= std::uint32_t{1} << i, t.bytes[i] = c;
    }
    t.usable = true;
#endif
    return t;
  }

  // matches_template(unit, v), for a value from whose first byte 16 bytes
  // may be read.
  bool matches(std::string_view v) const {
#if defined(__SSE2__)
    if (v.size() != size) return false;
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data()));
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    const auto digit = std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
    const auto equal = std::uint32_t(
        _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)))));
    const auto sign = std::uint32_t(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_cmpeq_epi8(x, _mm_set1_epi8('-')))));
    return (digit & digits) == digits && (equal & same) == same && (sign & signs) == signs;
#else
    (void)v;
    return false;
#endif
  }
};

// ---- findings ------------------------------------------------------------------

struct Column {
  const text::ParsedGroup* group;
  std::uint32_t index;
  std::string_view heading;
  std::string_view unit;
  std::string_view type_text;
  TypeCheck check;
  std::string_view unit_trimmed;  // the unit without surrounding white space
  std::string_view fields_unit;   // ... and cut at its 'Z': the fields a DT value holds
  DateTimeLayout dt_layout{};     // of a DT column
  DateTimeTemplate dt_template{};  // ... whose values may be read by position
};

// Appends the quoted form of `v`: plain printable ASCII without a quote or a
// backslash is quoted as it is; anything else goes through quoted_literal.
void append_quoted(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += unicode::quoted_literal(v);
      return;
    }
  }
  out.push_back('"');
  out.append(v);
  out.push_back('"');
}

// What follows the value in every mismatch text of a column:
// " in {heading} does not match its declared TYPE {type}{unit part}."
std::string mismatch_tail(const Column& col) {
  std::string tail = " in ";
  tail += col.heading;
  tail += " does not match its declared TYPE ";
  append_quoted(tail, col.type_text);
  bool has_unit_part = (col.check.kind == CheckKind::DateTime || col.check.kind == CheckKind::ElapsedTime) &&
                       !col.unit.empty();
  if (has_unit_part) {
    tail += " / UNIT ";
    append_quoted(tail, col.unit);
  }
  tail += '.';
  return tail;
}

// "Value {v}{tail}" and, for a significant-figures value, " (Expected: {form})".
void report_mismatch(std::vector<Finding>& list, const Column& col, std::string_view tail, const text::DataRow& row,
                     std::uint32_t r, std::string_view v, const std::string* expected) {
  std::string desc;
  desc.reserve(8 + v.size() + tail.size() + (expected ? expected->size() + 13 : 0));
  desc += "Value ";
  append_quoted(desc, v);
  desc += tail;
  if (expected) {
    desc += " (Expected: ";
    desc += *expected;
    desc += ')';
  }
  Location loc;
  loc.target = LocationTarget::Cell;
  loc.field_index = col.index;
  loc.heading = std::string(col.heading);
  loc.data_row = r;
  list.push_back(Finding{row.line, col.group->code, std::move(desc), std::move(loc), Severity::Error});
}

// Whether one non-empty value is written as its column's TYPE prescribes.
// `expected` receives the form a significant-figures value should take, and
// `with_expected` says whether the finding quotes it.
bool value_ok(const Column& col, std::string_view v, std::string& expected, bool& with_expected) {
  with_expected = false;
  switch (col.check.kind) {
    case CheckKind::DecimalPlaces: return detail::decimal_places_ok(v, col.check.n);
    case CheckKind::Scientific: return scientific_ok(v, col.check.n);
    case CheckKind::SignificantFigures: {
      std::optional<double> value = read_number(unicode::trim(v));
      if (!value) return false;
      if (*value == 0) return true;
      if (!std::isfinite(*value)) return false;  // no figures to count, so no form to expect
      expected = text::format_sig_figs(col.check.n, *value);
      with_expected = v != expected;
      // The text expected must pass itself, past a carry into a new decade too.
      if (with_expected) expected = text::sig_figs_after_carry(col.check.n, std::move(expected));
      return !with_expected;
    }
    case CheckKind::VariableNumber: return read_number(unicode::trim(v)).has_value();
    case CheckKind::YesNo: return v == "Y" || v == "N" || v == "y" || v == "n";
    case CheckKind::ElapsedTime: return elapsed_time_ok(v, col.unit_trimmed);
    case CheckKind::DegreesMinutesSeconds: return dms_ok(v);
    case CheckKind::DateTime:
      if (col.dt_layout.usable) return matches_template(col.unit, v) && col.dt_layout.ok(v);
      return datetime_ok(v, col.unit, col.fields_unit);
    case CheckKind::Identifier:
    case CheckKind::None: break;
  }
  return true;
}

// Compares one ID column's cells of two rows.
struct SameCell {
  const text::ParsedGroup* group;
  std::uint32_t index;
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    return detail::same_bytes(text::group_cell_or_empty(*group, group->rows[a], index),
                              text::group_cell_or_empty(*group, group->rows[b], index));
  }
};

// One column of a group under check.
struct ColumnState {
  Column col;
  bool own_id = false;  // an ID column of the group's own: its values must be distinct
  std::optional<detail::RepeatedKeys<SameCell>> ids;  // ... fed row by row
};

// The findings of an ID column: every row whose value occurs more than once,
// in row order.
void report_repeated_ids(FindingsByRule& out, const ColumnState& state) {
  if (!state.ids || !state.ids->any()) return;
  const Column& col = state.col;
  const text::ParsedGroup& g = *col.group;
  for (std::size_t r = 0; r < g.rows.size(); ++r) {
    if (!state.ids->repeated(std::uint32_t(r))) continue;
    const text::DataRow& row = g.rows[r];
    std::string desc = "ID value " + unicode::quoted_literal(text::group_cell_or_empty(g, row, col.index)) + " in this ";
    desc += col.type_text;
    desc += " column is not unique.";
    Location loc;
    loc.target = LocationTarget::Cell;
    loc.field_index = col.index;
    loc.data_row = std::uint32_t(r + 1);
    add_finding(out, kRule8, row.line, g.code, std::move(desc), std::move(loc));
  }
}

// A cell that failed its TYPE: column (position among the checked ones) and row index.
struct Miss {
  std::uint32_t column;
  std::uint32_t row;
};

// A value column checked on every row.
struct Checked {
  const Column* col;
  std::uint32_t position;  // among the plan's columns
  std::uint32_t index;     // in the row
  std::uint64_t places;    // decimal places; kNotPlaces for another kind
  bool by_template;        // a DT column whose values may be read by position
};
constexpr std::uint64_t kNotPlaces = ~std::uint64_t{0};

// One group's checked columns and what the rows so far gave.
struct GroupPlan {
  const text::ParsedGroup* group = nullptr;
  std::vector<ColumnState> columns;
  std::vector<Checked> checked;  // the value columns (ID columns aside)
  std::vector<Miss> misses;      // in row order
};

// Rows [begin, end) of every value column (ID columns aside), row by row so
// the cell table and the text are read in order. Decimal-places columns, the
// bulk of a real file, and DT columns of a short unit are read 16 bytes at a
// time, in line; the text of a row some rows ahead is fetched early, as the
// cells of one row sit apart from those of the next.
void check_rows(const GroupPlan& plan, std::size_t begin, std::size_t end, std::vector<Miss>& misses) {
  if (plan.checked.empty()) return;
  const text::ParsedGroup& g = *plan.group;
  const char* text = g.text->data();
  // Cells starting before this may be read 16 bytes at a time.
  const std::size_t wide_below = g.text->size() >= 16 ? g.text->size() - 15 : 0;
  const text::CellTable& spans = g.cells;
  constexpr std::size_t kAhead = 24;
  const std::size_t rows = g.rows.size();
  std::string expected;
  bool with_expected = false;
  for (std::size_t r = begin; r < end; ++r) {
    const text::DataRow& row = g.rows[r];
    if (r + 2 * kAhead < rows) spans.prefetch(g.rows[r + 2 * kAhead].first_cell);
    if (r + kAhead < rows) {
      const text::DataRow& ahead = g.rows[r + kAhead];
      if (ahead.cell_count > 0) {
        const char* at = text + spans[ahead.first_cell].start;
        __builtin_prefetch(at);
        __builtin_prefetch(at + 64);
      }
    }
    for (const Checked& k : plan.checked) {
      if (k.index >= row.cell_count) continue;
      const text::Span span = spans[row.first_cell + k.index];
      if (span.start == span.end) continue;
      const std::string_view v(text + span.start, span.end - span.start);
      const bool wide = span.start < wide_below;
      bool ok;
      if (k.places != kNotPlaces)
        ok = wide ? detail::decimal_places_ok_16(v, k.places) : detail::decimal_places_ok(v, k.places);
      else if (k.by_template && wide)
        ok = k.col->dt_template.matches(v) && k.col->dt_layout.ok(v);
      else
        ok = value_ok(*k.col, v, expected, with_expected);
      if (!ok) misses.push_back(Miss{k.position, std::uint32_t(r)});
    }
  }
}

// The mismatches of one column on `rows` (indices, in order), at the end of `list`.
void report_mismatches(std::vector<Finding>& list, const Column& col, std::span<const std::uint32_t> rows) {
  const text::ParsedGroup& g = *col.group;
  const std::string tail = mismatch_tail(col);
  std::string expected;
  bool with_expected = false;
  for (std::uint32_t r : rows) {
    const text::DataRow& row = g.rows[r];
    const std::string_view v = text::group_cell_or_empty(g, row, col.index);
    value_ok(col, v, expected, with_expected);
    report_mismatch(list, col, tail, row, r + 1, v, with_expected ? &expected : nullptr);
  }
}

// The findings of one column: its mismatches (rows in order), then its
// repeated IDs.
void report_column(FindingsByRule& out, const ColumnState& state, const std::vector<std::uint32_t>& rows) {
  if (!rows.empty()) {
    // Filed at the end of the label's list, as add_finding would.
    auto it = out.find(kRule8);
    if (it == out.end()) it = out.emplace(std::string(kRule8), std::vector<Finding>{}).first;
    report_mismatches(it->second, state.col, rows);
  }
  report_repeated_ids(out, state);
}

// The fixed-point places the writer of the document guarantees for the
// fields of a group's rows (WriterGuarantees), if any.
std::span<const std::int16_t> promised_places(const WriterGuarantees* guarantees, const text::ParsedGroup& g) {
  if (guarantees == nullptr || !g.blocks.empty()) return {};
  const auto it = guarantees->fixed_point_places.find(g.code);
  return it == guarantees->fixed_point_places.end() ? std::span<const std::int16_t>() : it->second;
}

// Whether every non-empty cell of a decimal-places column is in its form by
// the way the writer wrote it: the column need not be read.
bool written_in_form(const TypeCheck& check, std::span<const std::int16_t> promised, std::size_t field) {
  return check.kind == CheckKind::DecimalPlaces && field < promised.size() && promised[field] >= 0 &&
         std::uint64_t(promised[field]) == check.n;
}

// The columns of one group that rule 8 checks: each value column whose TYPE
// is known, and each ID column of the group's own (when it has rows); none
// when the group has no TYPE row or nothing to check. A column whose form the
// writer promised (`promised`, by field) is left out. The repeat indexes of
// the ID columns are left to the caller.
std::optional<GroupPlan> plan_group(const text::ParsedGroup& g, std::span<const std::int16_t> promised = {}) {
  if (!g.type_line || g.types.empty()) return std::nullopt;
  GroupPlan plan;
  plan.group = &g;
  for (std::size_t i = 0; i < g.types.size(); ++i) {
    Column col{&g, std::uint32_t(i),
               i < g.headings.size() ? std::string_view(g.headings[i]) : std::string_view(),
               i < g.units.size() ? std::string_view(g.units[i]) : std::string_view(),
               g.types[i], classify(g.types[i]), {}, {}, {}, {}};
    if (col.check.kind == CheckKind::None || written_in_form(col.check, promised, i)) continue;
    col.unit_trimmed = unicode::trim(col.unit);
    col.fields_unit = cut_at_z(col.unit_trimmed);
    if (col.check.kind == CheckKind::DateTime) {
      col.dt_layout = DateTimeLayout::of(col.unit, col.unit_trimmed);
      if (col.dt_layout.usable) col.dt_template = DateTimeTemplate::of(col.unit);
    }
    const bool id = col.check.kind == CheckKind::Identifier;
    // Only an ID column of the group's own (its heading starts with the
    // group code) must hold distinct values; others are not checked.
    if (id && (g.rows.empty() || col.heading.substr(0, g.code.size()) != g.code)) continue;
    plan.columns.push_back(ColumnState{col, id, std::nullopt});
  }
  if (plan.columns.empty()) return std::nullopt;
  for (std::size_t c = 0; c < plan.columns.size(); ++c) {
    const ColumnState& state = plan.columns[c];
    if (state.own_id) continue;
    // The column's address is settled: the plan's columns no longer grow.
    const Column& col = state.col;
    plan.checked.push_back(Checked{&col, std::uint32_t(c), col.index,
                                   col.check.kind == CheckKind::DecimalPlaces ? col.check.n : kNotPlaces,
                                   col.dt_template.usable});
  }
  return plan;
}

class TypedValues final : public RowWork {
 public:
  TypedValues(GroupList groups, const WriterGuarantees* guarantees) {
    plan_of_.assign(groups.size(), kNoPlan);
    for (std::size_t position = 0; position < groups.size(); ++position) {
      std::optional<GroupPlan> plan = plan_group(*groups[position], promised_places(guarantees, *groups[position]));
      if (!plan) continue;
      for (ColumnState& state : plan->columns)
        if (state.own_id) state.ids.emplace(plan->group->rows.size(), SameCell{plan->group, state.col.index});
      plan_of_[position] = plans_.size();
      plans_.push_back(std::move(*plan));
    }
  }

  void rows(const text::ParsedGroup& g, std::size_t position, std::size_t begin, std::size_t end) override {
    if (plan_of_[position] == kNoPlan) return;
    GroupPlan& plan = plans_[plan_of_[position]];
    check_rows(plan, begin, end, plan.misses);
    for (ColumnState& state : plan.columns) {
      if (!state.own_id) continue;
      for (std::size_t r = begin; r < end; ++r) {
        const std::string_view v = text::group_cell_or_empty(g, g.rows[r], state.col.index);
        if (!v.empty()) state.ids->add(std::uint32_t(r), detail::hash_bytes(v));
      }
      if (end == g.rows.size()) state.ids->finish();
    }
  }

  // Findings group by group, column by column, each in row order.
  void report(FindingsByRule& out) override {
    std::size_t mismatches = 0;
    for (const GroupPlan& plan : plans_) mismatches += plan.misses.size();
    if (mismatches > 0) {
      // Room for every mismatch at once: the list then never moves while it grows.
      auto it = out.find(kRule8);
      if (it == out.end()) it = out.emplace(std::string(kRule8), std::vector<Finding>{}).first;
      it->second.reserve(it->second.size() + mismatches);
    }
    std::vector<std::vector<std::uint32_t>> rows_of_column;
    for (GroupPlan& plan : plans_) {
      rows_of_column.assign(plan.columns.size(), {});
      for (const Miss& m : plan.misses) rows_of_column[m.column].push_back(m.row);
      for (std::size_t c = 0; c < plan.columns.size(); ++c) report_column(out, plan.columns[c], rows_of_column[c]);
    }
  }

 private:
  static constexpr std::size_t kNoPlan = ~std::size_t{0};
  std::vector<std::size_t> plan_of_;  // per position in the group order
  std::vector<GroupPlan> plans_;
};

// Rule 8 of group `g` again: `rows`, its edited rows in row order, and
// `before`, the findings it had (by column, each column's rows in order). The
// value columns' cells of the edited rows are checked again, the other
// findings kept; an edited ID column of the group's own (its values must be
// distinct) takes the whole group again.
void recheck_group(const text::ParsedGroup& g, std::span<const EditedRow* const> rows,
                   std::span<const Finding> before, std::vector<Finding>& list) {
  const std::optional<GroupPlan> plan = plan_group(g);
  if (!plan) return;  // nothing checked in the group, before or now
  std::vector<std::uint32_t> changed;
  for (const EditedRow* e : rows) changed.push_back(e->row);
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  const auto place = [](const Finding& f) { return std::pair(*f.location.field_index, *f.location.data_row); };
  const bool ids_edited = std::any_of(rows.begin(), rows.end(), [&](const EditedRow* e) {
    return std::any_of(plan->columns.begin(), plan->columns.end(), [&](const ColumnState& state) {
      return state.own_id && std::binary_search(e->cells.begin(), e->cells.end(), state.col.index);
    });
  });
  if (ids_edited || !std::is_sorted(before.begin(), before.end(),
                                    [&](const Finding& a, const Finding& b) { return place(a) < place(b); })) {
    const text::ParsedGroup* const one[] = {&g};
    TypedValues work{GroupList(one), nullptr};
    FindingsByRule fresh;
    detail::run_alone(work, GroupList(one), fresh);
    if (auto it = fresh.find(kRule8); it != fresh.end())
      list.insert(list.end(), std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
    return;
  }
  std::vector<Miss> misses;
  for (std::uint32_t r : changed) check_rows(*plan, r, r + 1, misses);
  std::stable_sort(misses.begin(), misses.end(), [](const Miss& a, const Miss& b) { return a.column < b.column; });
  std::vector<Finding> fresh;
  std::vector<std::uint32_t> miss_rows;
  for (std::size_t i = 0; i < misses.size();) {
    miss_rows.clear();
    const std::uint32_t column = misses[i].column;
    for (; i < misses.size() && misses[i].column == column; ++i) miss_rows.push_back(misses[i].row);
    report_mismatches(fresh, plan->columns[column].col, miss_rows);
  }
  // The cells read again lose what they had; the rest keep it, in place.
  std::vector<bool> value_column(g.types.size(), false);
  for (const Checked& k : plan->checked) value_column[k.index] = true;
  auto next = fresh.begin();
  for (const Finding& f : before) {
    for (; next != fresh.end() && place(*next) < place(f); ++next) list.push_back(std::move(*next));
    const auto [column, row] = place(f);
    if (!(column < value_column.size() && value_column[column] &&
          std::binary_search(changed.begin(), changed.end(), row - 1)))
      list.push_back(f);
  }
  list.insert(list.end(), std::make_move_iterator(next), std::make_move_iterator(fresh.end()));
}

}  // namespace

bool value_passes_type(std::string_view value, std::string_view type_text, std::string_view unit_text) {
  Column col{nullptr, 0, {}, unit_text, type_text, classify(type_text), {}, {}, {}, {}};
  if (col.check.kind == CheckKind::Identifier) return true;  // only repeats fail an ID
  col.unit_trimmed = unicode::trim(col.unit);
  col.fields_unit = cut_at_z(col.unit_trimmed);
  std::string expected;
  bool with_expected = false;
  return value.empty() || value_ok(col, value, expected, with_expected);
}

std::unique_ptr<RowWork> plan_typed_values(const RuleContext& cx) {
  return std::make_unique<TypedValues>(cx.groups, cx.guarantees);
}

void check_typed_values(const RuleContext& cx, FindingsByRule& out) {
  TypedValues work(cx.groups, cx.guarantees);
  detail::run_alone(work, cx.groups, out);
}

void recheck_typed_values(const RuleContext& cx, const Revision& revision, FindingsByRule& out) {
  const EditsByGroup edits(revision.edits);
  const auto prior = revision.prior.find(kRule8);
  const std::span<const Finding> before =
      prior == revision.prior.end() ? std::span<const Finding>() : std::span<const Finding>(prior->second);
  // The findings come group by group, in group order.
  std::vector<Finding> list;
  std::size_t at = 0;
  for (const text::ParsedGroup* g : cx.groups) {
    std::size_t end = at;
    while (end < before.size() && before[end].group == g->code) ++end;
    const std::span<const Finding> had = before.subspan(at, end - at);
    at = end;
    const std::span<const EditedRow* const> rows = edits.of(g->code);
    if (rows.empty())
      list.insert(list.end(), had.begin(), had.end());
    else
      recheck_group(*g, rows, had, list);
  }
  if (at != before.size()) {
    check_typed_values(cx, out);  // not filed group by group: checked whole
    return;
  }
  file_list(out, kRule8, std::move(list));
}

}  // namespace qdl::validate
