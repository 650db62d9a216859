// Value fixes, two sections of the planner: rule 8 values rewritten as their
// TYPE prescribes (numbers to the declared precision, rounded in their own
// decimal digits, half to even, never through a double; dates and date-times in
// ISO 8601 form in the exact shape of the column's UNIT), and rule 1
// characters replaced by ASCII transliterations. A rewritten value is planned
// only when the validator's own check of its TYPE passes it.
#include <algorithm>
#include <charconv>

#include "common/ascii.hpp"
#include "fix/planner.hpp"
#include "text/format.hpp"
#include "text/parser.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::fix::detail {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule1 = "AGS Format Rule 1";
constexpr std::string_view kRule8 = "AGS Format Rule 8";

constexpr unsigned kMaxDecimals = 30;

// ---- Numbers -----------------------------------------------------------------

enum class NumberForm : std::uint8_t { Scientific, SignificantFigures, DecimalPlaces };

struct NumericType {
  NumberForm form;
  std::uint64_t n;
};

// Digits (an optional "+" first) followed by "SCI", "SF" or "DP", tried in that order.
std::optional<NumericType> numeric_type(std::string_view type) {
  struct Suffix {
    std::string_view text;
    NumberForm form;
  };
  constexpr Suffix kSuffixes[] = {{"SCI", NumberForm::Scientific},
                                  {"SF", NumberForm::SignificantFigures},
                                  {"DP", NumberForm::DecimalPlaces}};
  for (const Suffix& s : kSuffixes) {
    if (!type.ends_with(s.text)) continue;
    std::string_view digits = type.substr(0, type.size() - s.text.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::uint64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) continue;
    return NumericType{s.form, n};
  }
  return std::nullopt;
}

// Rounded in the number's own decimal digits, never through a double.
std::optional<std::string> write_number(std::string_view literal, NumericType t) {
  const auto decimals = unsigned(std::min<std::uint64_t>(t.n, kMaxDecimals));
  switch (t.form) {
    case NumberForm::DecimalPlaces: return text::round_decimal_fixed(literal, decimals);
    case NumberForm::Scientific: return text::round_decimal_exponent(literal, decimals);
    case NumberForm::SignificantFigures: return text::round_decimal_sig_figs(t.n, literal);
  }
  return std::nullopt;
}

// ---- Dates ---------------------------------------------------------------------

enum class DateClass : std::uint8_t { DayFirst, YearFirst, MonthName };

struct DatePattern {
  std::string_view format;
  DateClass kind;
};

// Tried in this order; the first that reads the whole value wins.
constexpr DatePattern kDatePatterns[] = {
    {"%d/%m/%y %H:%M:%S", DateClass::DayFirst}, {"%d/%m/%y %H:%M", DateClass::DayFirst},
    {"%d/%m/%Y %H:%M:%S", DateClass::DayFirst}, {"%d/%m/%Y %H:%M", DateClass::DayFirst},
    {"%d-%m-%Y %H:%M:%S", DateClass::DayFirst}, {"%d-%m-%Y %H:%M", DateClass::DayFirst},
    {"%Y-%m-%dT%H:%M:%S", DateClass::YearFirst}, {"%Y-%m-%d %H:%M:%S", DateClass::YearFirst},
    {"%Y-%m-%dT%H:%M", DateClass::YearFirst},   {"%Y-%m-%d %H:%M", DateClass::YearFirst},
    {"%d/%m/%y", DateClass::DayFirst},          {"%d/%m/%Y", DateClass::DayFirst},
    {"%d-%m-%y", DateClass::DayFirst},          {"%d-%m-%Y", DateClass::DayFirst},
    {"%d.%m.%y", DateClass::DayFirst},          {"%d.%m.%Y", DateClass::DayFirst},
    {"%d-%b-%y", DateClass::MonthName},         {"%d-%b-%Y", DateClass::MonthName},
    {"%d %b %Y", DateClass::MonthName},         {"%d %B %Y", DateClass::MonthName},
    {"%Y-%m-%d", DateClass::YearFirst},         {"%Y/%m/%d", DateClass::YearFirst},
};

constexpr std::string_view kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};


// `min` to `max` digits at `pos`.
bool read_number_field(std::string_view v, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
  std::size_t k = 0;
  int value = 0;
  while (k < max && pos + k < v.size() && is_digit(v[pos + k])) value = value * 10 + (v[pos + k++] - '0');
  if (k < min) return false;
  pos += k;
  out = value;
  return true;
}

// An English month name, full or its first three letters, in any letter case.
bool read_month_name(std::string_view v, std::size_t& pos, int& month) {
  for (std::size_t m = 0; m < std::size(kMonthNames); ++m) {
    for (std::size_t len : {kMonthNames[m].size(), std::size_t(3)}) {
      if (v.size() - pos < len) continue;
      bool same = true;
      for (std::size_t i = 0; i < len && same; ++i) {
        char c = v[pos + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        same = c == kMonthNames[m][i];
      }
      if (same) {
        pos += len;
        month = int(m) + 1;
        return true;
      }
    }
  }
  return false;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_date_time(const DateTime& d) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.month < 1 || d.month > 12 || d.day < 1) return false;
  if (d.day > kDays[d.month - 1] + (d.month == 2 && is_leap(d.year) ? 1 : 0)) return false;
  return d.hour <= 23 && d.minute <= 59 && d.second <= 59;
}

// strftime-style reading of the whole value; date-only patterns read midnight.
std::optional<DateTime> read_with(std::string_view format, std::string_view v) {
  DateTime d;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      if (pos >= v.size() || v[pos] != format[i]) return std::nullopt;
      ++pos;
      continue;
    }
    bool ok = false;
    switch (format[++i]) {
      case 'd': ok = read_number_field(v, pos, 1, 2, d.day); break;
      case 'm': ok = read_number_field(v, pos, 1, 2, d.month); break;
      case 'H': ok = read_number_field(v, pos, 1, 2, d.hour); break;
      case 'M': ok = read_number_field(v, pos, 1, 2, d.minute); break;
      case 'S': ok = read_number_field(v, pos, 1, 2, d.second); break;
      case 'Y': ok = read_number_field(v, pos, 4, 4, d.year); break;
      case 'y':
        ok = read_number_field(v, pos, 2, 2, d.year);
        d.year += d.year < 70 ? 2000 : 1900;
        break;
      case 'b':
      case 'B': ok = read_month_name(v, pos, d.month); break;
    }
    if (!ok) return std::nullopt;
  }
  if (pos != v.size() || !valid_date_time(d)) return std::nullopt;
  return d;
}

void append_two(std::string& out, int v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

// The value written in the shape of its unit: each run of unit letters
// becomes the field it names (a year of four or two digits, two-digit month,
// day, hour, minute and second, fraction digits as zeros), every other unit
// character stands as it is. None for a unit field it cannot fill (an offset
// sign, an odd run). `dropped_time`: the value has a non-zero time field the
// unit does not show.
std::optional<std::string> write_in_unit_shape(const DateTime& d, std::string_view unit, bool& dropped_time) {
  std::string out;
  bool saw_hour = false, after_seconds_point = false;
  bool shows_hour = false, shows_minute = false, shows_second = false;
  for (std::size_t up = 0; up < unit.size();) {
    const char c = unit[up];
    if (c != 'y' && c != 'm' && c != 'd' && c != 'h' && c != 's') {
      if (c == '+') return std::nullopt;
      after_seconds_point = c == '.' && up >= 2 && unit[up - 1] == 's' && unit[up - 2] == 's';
      out.push_back(c);
      ++up;
      continue;
    }
    std::size_t run = 1;
    while (up + run < unit.size() && unit[up + run] == c) ++run;
    if (c == 's' && after_seconds_point) {
      out.append(run, '0');
    } else if (c == 'y') {
      if (run == 4 && d.year <= 9999) {
        append_two(out, d.year / 100);
        append_two(out, d.year % 100);
      } else if (run == 2) {
        append_two(out, d.year % 100);
      } else {
        return std::nullopt;
      }
    } else {
      if (run != 2) return std::nullopt;
      switch (c) {
        case 'd': append_two(out, d.day); break;
        case 'h': append_two(out, d.hour), saw_hour = shows_hour = true; break;
        case 's': append_two(out, d.second), shows_second = true; break;
        default:
          if (saw_hour) {
            append_two(out, d.minute);
            shows_minute = true;
          } else {
            append_two(out, d.month);
          }
      }
    }
    after_seconds_point = false;
    up += run;
  }
  dropped_time = (d.hour != 0 && !shows_hour) || (d.minute != 0 && !shows_minute) || (d.second != 0 && !shows_second);
  return out;
}

// ---- Rule 8 ----------------------------------------------------------------------

struct Cell {
  std::uint32_t line;
  std::pair<std::uint32_t, std::uint32_t> span;
  std::string_view text;  // the record's characters in the span, as written
  std::string_view type;  // the TYPE-row text
  std::string_view unit;  // the UNIT-row text
};

std::optional<AppliedFix> reformat_number(const Cell& cell, NumericType t) {
  auto number = write_number(unicode::trim(cell.text), t);
  if (!number || *number == cell.text || !validate::value_passes_type(*number, cell.type, cell.unit))
    return std::nullopt;
  std::string written = std::move(*number);
  std::string label = "Reformat " + unicode::quoted_literal(cell.text) + " → " + unicode::quoted_literal(written) +
                      " to match TYPE " + std::string(cell.type) + " (Rule 8)";
  return AppliedFix{std::move(label), std::string(kRule8),
                    {replace(cell.line, cell.span, std::string(cell.text), std::move(written))},
                    cell.line, false, FixKind::ReformatNumeric};
}

std::optional<AppliedFix> canonicalise_date(const Cell& cell) {
  const std::string_view unit = unicode::trim(cell.unit);
  if (unit.size() < 10 || !unit.starts_with("yyyy-mm-dd")) return std::nullopt;
  const std::string_view value = unicode::trim(cell.text);
  for (const DatePattern& p : kDatePatterns) {
    const auto d = read_with(p.format, value);
    if (!d) continue;
    bool dropped_time = false;
    auto written = write_in_unit_shape(*d, unit, dropped_time);
    if (!written || *written == value || !validate::value_passes_type(*written, cell.type, cell.unit))
      return std::nullopt;
    // A day-first date that also reads with day and month swapped is a guess.
    const bool ambiguous = p.kind == DateClass::DayFirst && d->day <= 12 && d->day != d->month;
    std::string label = "Canonicalise datetime " + unicode::quoted_literal(cell.text) + " → " +
                        unicode::quoted_literal(*written) + " (ISO 8601, Rule 8)";
    return AppliedFix{std::move(label), std::string(kRule8),
                      {replace(cell.line, cell.span, std::string(cell.text), std::move(*written))},
                      cell.line, ambiguous || dropped_time, FixKind::CanonicalizeDatetime};
  }
  return std::nullopt;
}

}  // namespace

void plan_typed_values(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  for (const validate::Finding& f : cx.under(kRule8)) {
    if (f.location.target != validate::LocationTarget::Cell || !f.line || !f.location.field_index) continue;
    const text::ParsedGroup* g = cx.parsed.group(f.group);
    if (!g) continue;
    const std::size_t index = *f.location.field_index;
    const auto field = cx.field_at(*f.line, index);
    if (!field) continue;
    const Cell cell{*f.line, field->span, field->raw,
                    index < g->types.size() ? std::string_view(g->types[index]) : std::string_view(),
                    index < g->units.size() ? std::string_view(g->units[index]) : std::string_view()};
    const std::string_view type = unicode::trim(cell.type);
    std::optional<AppliedFix> fix;
    // A count that cannot format a number (0SF) would write zeros: no fix, the finding stays.
    if (const auto numeric = numeric_type(type); numeric && text::has_usable_count(type))
      fix = reformat_number(cell, *numeric);
    else if (type == "DT")
      fix = canonicalise_date(cell);
    if (!fix) continue;
    // The value is written as the cell holds text (a date unit may bring quotes and commas).
    auto written = field_text(cx.quoted(*f.line, *field), fix->edits.front().new_text);
    if (!written) continue;
    fix->edits.front().new_text = std::move(*written);
    plan.push_back(std::move(*fix));
  }
}

// A record's characters are replaced where they stand, each as the text of
// its field: a transliteration that only quotes can hold (a double quote, a
// comma) outside quotes leaves the record to be quoted first, and so does an
// empty one there (taking a character out can put a quote at a field's
// start or right after its closing quote, which changes the fields).
void plan_typography(const PlanContext& cx, std::vector<AppliedFix>& plan) {
  std::vector<text::FieldSpan> fields;
  for (const validate::Finding& f : cx.under(kRule1)) {
    if (!f.line) continue;
    const auto record = cx.record_at(*f.line);
    if (!record || unicode::is_ascii(*record)) continue;
    text::scan_field_spans(*record, fields);
    std::vector<TextEdit> edits;
    bool writable = true;
    std::uint32_t i = 0;
    std::size_t field = 0;  // the first field not ending before `pos`
    for (std::size_t pos = 0; pos < record->size() && writable; ++i) {
      const unicode::Decoded d = unicode::decode_at(*record, pos);
      const std::string_view ch = record->substr(pos, d.len);
      while (field < fields.size() && fields[field].end <= pos) ++field;
      const bool quoted = field < fields.size() && fields[field].start <= pos && fields[field].start > 0 &&
                          (*record)[fields[field].start - 1] == '"';
      pos += d.len;
      if (d.cp < 0x80) continue;
      const std::string_view transliterated = unicode::ascii_transliteration(d.cp).value_or("?");
      auto ascii = quoted || !transliterated.empty() ? field_text(quoted, transliterated) : std::nullopt;
      if (ascii)
        edits.push_back(replace(*f.line, {i, i + 1}, std::string(ch), std::move(*ascii)));
      else
        writable = false;
    }
    if (!writable) continue;
    std::string label = "Replace " + std::to_string(edits.size()) + " non-ASCII character" +
                        std::string(plural(edits.size())) + " with ASCII on line " +
                        std::to_string(cx.caller_line(*f.line)) + " (Rule 1)";
    plan.push_back(AppliedFix{std::move(label), std::string(kRule1), std::move(edits), f.line, true,
                              FixKind::NormalizeTypography});
  }
}

}  // namespace qdl::fix::detail
