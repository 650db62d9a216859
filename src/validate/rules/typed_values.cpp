// Typed values: rule 8. Every non-blank DATA cell of a column whose TYPE is
// known must be written in the form that TYPE prescribes, and an ID column of
// its own group must not repeat a value. Reads only the parsed document; no
// dictionary, no options; every finding is an error.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "text/format.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/families.hpp"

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

bool decimal_places_ok(std::string_view v, std::uint64_t n) {
  v = drop_minus(v);
  if (n == 0) {
    if (!v.empty() && v.back() == '.') v.remove_suffix(1);
    return !v.empty() && all_digits(v);
  }
  std::size_t point = v.find('.');
  if (point == std::string_view::npos) return false;
  std::string_view whole = v.substr(0, point), frac = v.substr(point + 1);
  return !whole.empty() && all_digits(whole) && frac.size() == n && all_digits(frac);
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

bool elapsed_time_ok(std::string_view v, std::string_view unit) {
  std::string_view u = unicode::trim(unit);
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

// Step 2: the value follows the unit character by character.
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

// Step 3: reads the fields the unit names.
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

bool datetime_ok(std::string_view v, std::string_view unit) {
  if (unit.empty()) return false;
  if (!matches_template(unit, v)) return false;
  DateTimeFields f;
  if (!read_fields(cut_at_z(unicode::trim(unit)), cut_at_z(v), f)) return false;
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return false;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) return false;
  // The range a nanosecond timestamp holds: 1677-09-21T00:12:43 to 2262-04-11T23:47:16.
  using Stamp = std::array<std::int64_t, 6>;
  const Stamp at{f.year, f.month, f.day, f.hour, f.minute, std::min<std::int64_t>(f.second, 59)};
  constexpr Stamp kMin{1677, 9, 21, 0, 12, 43};
  constexpr Stamp kMax{2262, 4, 11, 23, 47, 16};
  return at >= kMin && at <= kMax;
}

// ---- findings ------------------------------------------------------------------

struct Column {
  const text::ParsedGroup* group;
  std::uint32_t index;
  std::string_view heading;
  std::string_view unit;
  std::string_view type_text;
  TypeCheck check;
};

[[gnu::noinline]] void report_mismatch(FindingsByRule& out, const Column& col, const text::DataRow& row,
                                       std::uint32_t r, std::string_view v, const std::string* expected) {
  std::string desc = "Value " + unicode::quoted_literal(v) + " in ";
  desc += col.heading;
  desc += " does not match its declared TYPE " + unicode::quoted_literal(col.type_text);
  bool has_unit_part = (col.check.kind == CheckKind::DateTime || col.check.kind == CheckKind::ElapsedTime) &&
                       !col.unit.empty();
  if (has_unit_part) desc += " / UNIT " + unicode::quoted_literal(col.unit);
  desc += '.';
  if (expected) desc += " (Expected: " + *expected + ")";
  Location loc;
  loc.target = LocationTarget::Cell;
  loc.field_index = col.index;
  loc.heading = std::string(col.heading);
  loc.data_row = r;
  add_finding(out, kRule8, row.line, col.group->code, std::move(desc), std::move(loc));
}

void check_column_values(FindingsByRule& out, const Column& col) {
  const text::ParsedGroup& g = *col.group;
  std::uint32_t r = 0;
  std::string expected;
  for (const text::DataRow& row : g.rows) {
    ++r;
    std::optional<std::string_view> cell = text::group_cell(g, row, col.index);
    if (!cell || cell->empty()) continue;
    std::string_view v = *cell;
    bool ok = false;
    bool with_expected = false;
    switch (col.check.kind) {
      case CheckKind::DecimalPlaces: ok = decimal_places_ok(v, col.check.n); break;
      case CheckKind::Scientific: ok = scientific_ok(v, col.check.n); break;
      case CheckKind::SignificantFigures: {
        std::optional<double> value = read_number(unicode::trim(v));
        if (!value) break;
        if (*value == 0) {
          ok = true;
          break;
        }
        expected = text::format_sig_figs(col.check.n, *value);
        ok = v == expected;
        with_expected = !ok;
        break;
      }
      case CheckKind::VariableNumber: ok = read_number(unicode::trim(v)).has_value(); break;
      case CheckKind::YesNo: ok = v == "Y" || v == "N" || v == "y" || v == "n"; break;
      case CheckKind::ElapsedTime: ok = elapsed_time_ok(v, col.unit); break;
      case CheckKind::DegreesMinutesSeconds: ok = dms_ok(v); break;
      case CheckKind::DateTime: ok = datetime_ok(v, col.unit); break;
      case CheckKind::Identifier:
      case CheckKind::None: ok = true; break;
    }
    if (!ok) report_mismatch(out, col, row, r, v, with_expected ? &expected : nullptr);
  }
}

void check_identifier_column(FindingsByRule& out, const Column& col) {
  const text::ParsedGroup& g = *col.group;
  if (g.rows.empty() || col.heading.substr(0, g.code.size()) != g.code) return;
  std::unordered_map<std::string_view, std::uint32_t> counts;
  counts.reserve(g.rows.size());
  for (const text::DataRow& row : g.rows) {
    std::optional<std::string_view> cell = text::group_cell(g, row, col.index);
    if (cell && !cell->empty()) ++counts[*cell];
  }
  std::uint32_t r = 0;
  for (const text::DataRow& row : g.rows) {
    ++r;
    std::optional<std::string_view> cell = text::group_cell(g, row, col.index);
    if (!cell || cell->empty() || counts[*cell] < 2) continue;
    std::string desc = "ID value " + unicode::quoted_literal(*cell) + " in this ";
    desc += col.type_text;
    desc += " column is not unique.";
    Location loc;
    loc.target = LocationTarget::Cell;
    loc.field_index = col.index;
    loc.data_row = r;
    add_finding(out, kRule8, row.line, g.code, std::move(desc), std::move(loc));
  }
}

}  // namespace

void check_typed_values(const RuleContext& cx, FindingsByRule& out) {
  const text::ParsedFile& doc = cx.parsed;
  for (const std::string& code : doc.group_order) {
    const text::ParsedGroup& g = *doc.group(code);
    if (!g.type_line || g.types.empty()) continue;
    for (std::size_t i = 0; i < g.types.size(); ++i) {
      Column col{&g, std::uint32_t(i),
                 i < g.headings.size() ? std::string_view(g.headings[i]) : std::string_view(),
                 i < g.units.size() ? std::string_view(g.units[i]) : std::string_view(),
                 g.types[i], classify(g.types[i])};
      if (col.check.kind == CheckKind::None) continue;
      if (col.check.kind == CheckKind::Identifier)
        check_identifier_column(out, col);
      else
        check_column_values(out, col);
    }
  }
}

}  // namespace qdl::validate
