// TYPE codes, typed values, date-time patterns and the number syntax.
#include "text/types.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "unicode/unicode.hpp"

namespace qdl::text {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// "<digits><suffix>" with one or more ASCII digits.
bool digits_then(std::string_view code, std::string_view suffix) {
  return code.size() > suffix.size() && code.ends_with(suffix) &&
         all_digits(code.substr(0, code.size() - suffix.size()));
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

// Decimal literal check of the number syntax (after the sign).
bool is_decimal_literal(std::string_view s, bool* has_exponent) {
  std::size_t i = 0, digits = 0;
  bool point = false;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '.')) {
    if (s[i] == '.') {
      if (point) return false;
      point = true;
    } else {
      ++digits;
    }
    ++i;
  }
  if (digits == 0) return false;
  *has_exponent = false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!is_digit(s[i])) return false;
  *has_exponent = true;
  return true;
}

// Out-of-range literals (overflow to infinity, underflow to zero or a
// subnormal) are converted by the C library in the "C" locale.
double convert_out_of_range(std::string_view literal) {
  static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  std::string copy(literal);
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

// ---- Date-time patterns --------------------------------------------------------

struct Fields {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nano = 0;
};

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads `min`..`max` digits at `i`.
bool read_number(std::string_view s, std::size_t& i, int min, int max, std::int64_t& out) {
  std::size_t start = i;
  std::int64_t v = 0;
  while (i < s.size() && is_digit(s[i]) && int(i - start) < max) v = v * 10 + (s[i++] - '0');
  if (int(i - start) < min) return false;
  out = v;
  return true;
}

// Matches the whole text against one pattern; %Y takes 1-4 digits, or a sign
// and up to 9 digits; %m %d %H %M %S take 1-2 digits; %.f is an optional
// point and 1 or more fraction digits (the first nine count).
bool match_pattern(std::string_view s, std::string_view pattern, Fields& f) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] != '%') {
      if (i >= s.size() || s[i] != pattern[k]) return false;
      ++i;
      continue;
    }
    const char item = pattern[++k];
    std::int64_t v = 0;
    switch (item) {
      case 'Y': {
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
          negative = s[i] == '-';
          ++i;
          if (!read_number(s, i, 1, 9, v)) return false;
        } else if (!read_number(s, i, 1, 4, v)) {
          return false;
        }
        f.year = negative ? -v : v;
        break;
      }
      case 'm': if (!read_number(s, i, 1, 2, v)) return false; f.month = int(v); break;
      case 'd': if (!read_number(s, i, 1, 2, v)) return false; f.day = int(v); break;
      case 'H': if (!read_number(s, i, 1, 2, v)) return false; f.hour = int(v); break;
      case 'M': if (!read_number(s, i, 1, 2, v)) return false; f.minute = int(v); break;
      case 'S': if (!read_number(s, i, 1, 2, v)) return false; f.second = int(v); break;
      case '.': {
        ++k;  // the 'f' of "%.f"
        if (i < s.size() && s[i] == '.') {
          ++i;
          std::size_t start = i;
          std::uint32_t nano = 0;
          int taken = 0;
          while (i < s.size() && is_digit(s[i])) {
            if (taken < 9) {
              nano = nano * 10 + std::uint32_t(s[i] - '0');
              ++taken;
            }
            ++i;
          }
          if (i == start) return false;
          for (; taken < 9; ++taken) nano *= 10;
          f.nano = nano;
        }
        break;
      }
      default: return false;
    }
  }
  if (i != s.size()) return false;
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= days_in_month(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59 && f.year >= -262143 && f.year <= 262142;
}

constexpr std::string_view kDateTimePatterns[] = {
    "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%dT%H:%M",
    "%Y-%m-%d",             "%Y/%m/%d",       "%d/%m/%Y",
};

void append_padded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = int(r.ptr - buf); n < width; ++n) out.push_back('0');
  out.append(buf, r.ptr);
}

constexpr std::string_view kDateTimeUnits[] = {"yyyy",       "yyyy-mm",          "yyyy-mm-dd",
                                               "yyyy-mm-ddThh:mm", "yyyy-mm-ddThh:mm:ss", "yyyy-mm-ddThh:mm:ss.sss"};

}  // namespace

std::string_view type_category_label(TypeCategory category) {
  static constexpr std::string_view kLabels[] = {"string", "integer", "decimal", "datetime",
                                                 "date",   "time",    "bool",    "enum"};
  return kLabels[static_cast<std::size_t>(category)];
}

std::string normalise_type_code(std::string_view code) { return unicode::to_upper(unicode::trim(code)); }

std::optional<TypeCategory> classify_type(std::string_view raw_code) {
  const std::string code = normalise_type_code(raw_code);
  if (code == "X" || code == "T" || code == "U" || code == "ID" || code == "PA" || code == "PT" ||
      code == "PU" || code == "MC" || code == "XN" || code == "RL" || code == "DMS")
    return TypeCategory::String;
  if (code == "0DP") return TypeCategory::Integer;
  if (digits_then(code, "DP") || digits_then(code, "SF") || digits_then(code, "SCI")) return TypeCategory::Decimal;
  if (code == "DT") return TypeCategory::DateTime;
  if (code == "YN") return TypeCategory::Bool;
  return std::nullopt;
}

std::optional<bool> parse_yes_no(std::string_view text) {
  const std::string v = unicode::to_upper(unicode::trim(text));
  if (v == "Y" || v == "YES" || v == "TRUE" || v == "1") return true;
  if (v == "N" || v == "NO" || v == "FALSE" || v == "0") return false;
  return std::nullopt;
}

std::optional<NaiveDateTime> parse_ags_datetime(std::string_view text) {
  const std::string_view s = unicode::trim(text);
  for (std::string_view pattern : kDateTimePatterns) {
    Fields f;
    if (!match_pattern(s, pattern, f)) continue;
    return NaiveDateTime{std::int32_t(f.year), std::uint8_t(f.month), std::uint8_t(f.day), std::uint8_t(f.hour),
                         std::uint8_t(f.minute), std::uint8_t(f.second), f.nano};
  }
  return std::nullopt;
}

std::string format_datetime_canonical(const NaiveDateTime& v) {
  std::string out;
  out.reserve(32);
  if (v.year >= 0 && v.year <= 9999) {
    append_padded(out, std::uint64_t(v.year), 4);
  } else {
    out.push_back(v.year < 0 ? '-' : '+');
    append_padded(out, std::uint64_t(v.year < 0 ? -std::int64_t(v.year) : v.year), 4);
  }
  out.push_back('-');
  append_padded(out, v.month, 2);
  out.push_back('-');
  append_padded(out, v.day, 2);
  out.push_back(' ');
  append_padded(out, v.hour, 2);
  out.push_back(':');
  append_padded(out, v.minute, 2);
  out.push_back(':');
  append_padded(out, v.second, 2);
  if (v.nanosecond != 0) {
    out.push_back('.');
    if (v.nanosecond % 1000000 == 0) append_padded(out, v.nanosecond / 1000000, 3);
    else if (v.nanosecond % 1000 == 0) append_padded(out, v.nanosecond / 1000, 6);
    else append_padded(out, v.nanosecond, 9);
  }
  return out;
}

bool operator==(const AgsValue& a, const AgsValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case AgsValue::Kind::Null: return true;
    case AgsValue::Kind::Bool: return a.boolean == b.boolean;
    case AgsValue::Kind::Integer: return a.integer == b.integer;
    case AgsValue::Kind::Float: return a.number == b.number;
    case AgsValue::Kind::Text: return a.text == b.text;
  }
  return false;
}

std::optional<double> parse_number(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equals_ignore_ascii_case(s, "inf") || equals_ignore_ascii_case(s, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (equals_ignore_ascii_case(s, "nan")) return negative ? -std::nan("") : std::nan("");
  bool has_exponent = false;
  if (!is_decimal_literal(s, &has_exponent)) return std::nullopt;
  double value = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) value = convert_out_of_range(s);
  else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_integer_value(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool has_exponent = true;
  if (is_decimal_literal(s, &has_exponent) && !has_exponent) {
    // Exact path: the integer digits, the fraction only decides the edge of the range.
    const std::size_t point = s.find('.');
    const std::string_view int_part = s.substr(0, point);
    const std::string_view frac = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
    const bool frac_nonzero = frac.find_first_not_of('0') != std::string_view::npos;
    constexpr std::uint64_t kLimit = 9223372036854775808ull;  // 2^63
    std::uint64_t magnitude = 0;
    for (char c : int_part) {
      const std::uint64_t d = std::uint64_t(c - '0');
      if (magnitude > (kLimit - d) / 10) return std::nullopt;  // beyond 2^63
      magnitude = magnitude * 10 + d;
    }
    if (!negative) {
      if (magnitude >= kLimit) return std::nullopt;
      return std::int64_t(magnitude);
    }
    if (magnitude > kLimit || (magnitude == kLimit && frac_nonzero)) return std::nullopt;
    return magnitude == kLimit ? INT64_MIN : -std::int64_t(magnitude);
  }
  auto value = parse_number(text);
  if (!value || std::isnan(*value)) return std::nullopt;
  if (*value < -9223372036854775808.0 || *value >= 9223372036854775808.0) return std::nullopt;
  return std::int64_t(std::trunc(*value));
}

AgsValue parse_typed_value(std::optional<std::string_view> raw, std::string_view code) {
  if (!raw) return AgsValue::null();
  const std::string_view s = unicode::trim(*raw);
  if (s.empty()) return AgsValue::null();
  const auto category = classify_type(code);
  if (!category) return AgsValue::of_text(std::string(s));
  switch (*category) {
    case TypeCategory::Integer: {
      auto v = parse_integer_value(s);
      return v ? AgsValue::of_integer(*v) : AgsValue::null();
    }
    case TypeCategory::Decimal: {
      auto v = parse_number(s);
      return (v && std::isfinite(*v)) ? AgsValue::of_float(*v) : AgsValue::null();
    }
    case TypeCategory::DateTime: {
      auto v = parse_ags_datetime(s);
      return v ? AgsValue::of_text(format_datetime_canonical(*v)) : AgsValue::null();
    }
    case TypeCategory::Bool: {
      auto v = parse_yes_no(s);
      return v ? AgsValue::of_bool(*v) : AgsValue::null();
    }
    default: return AgsValue::of_text(std::string(s));
  }
}

std::string json_number(double value) {
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, std::size_t(r.ptr - buf));  // "-1.2345e+03"
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp10);
  const int e = exp10 + 1;  // value = 0.d1...dk x 10^e
  const int k = int(digits.size());
  if (k <= e && e <= 16) {
    out += digits;
    out.append(std::size_t(e - k), '0');
    out += ".0";
  } else if (0 < e && e <= 16) {
    out += digits.substr(0, std::size_t(e));
    out.push_back('.');
    out += digits.substr(std::size_t(e));
  } else if (-5 < e && e <= 0) {
    out += "0.";
    out.append(std::size_t(-e), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(e - 1);
  }
  return out;
}

std::string ags_value_json(const AgsValue& v) {
  switch (v.kind) {
    case AgsValue::Kind::Null: return "null";
    case AgsValue::Kind::Bool: return v.boolean ? "true" : "false";
    case AgsValue::Kind::Integer: return std::to_string(v.integer);
    case AgsValue::Kind::Float: return std::isfinite(v.number) ? json_number(v.number) : "null";
    case AgsValue::Kind::Text: break;
  }
  std::string out;
  out.reserve(v.text.size() + 2);
  out.push_back('"');
  for (char c : v.text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::pair<bool, std::size_t> datetime_unit_template(std::string_view unit) {
  const std::string_view u = unicode::trim(unit);
  for (std::string_view t : kDateTimeUnits)
    if (u == t) return {true, u.size()};
  return {false, u.size()};
}

std::optional<std::string> fill_datetime_template(std::string_view value, std::size_t length,
                                                  std::string_view template_text) {
  if (value.size() == length) return std::string(value);
  if (value.size() < length) {
    std::string out(value);
    out.append(template_text.substr(value.size(), length - value.size()));
    return out;
  }
  for (std::size_t i = length; i < value.size(); ++i) {
    const char t = i < template_text.size() ? template_text[i] : '\0';
    if (value[i] != t && is_digit(value[i])) return std::nullopt;
  }
  return std::string(value.substr(0, length));
}

bool has_datetime_shape(std::string_view v) {
  const std::size_t n = v.size();
  if (n != 4 && n != 7 && n != 10 && n != 16 && n != 19 && n != 23) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = v[i];
    switch (i) {
      case 4: case 7: if (c != '-') return false; break;
      case 10: if (c != ' ' && c != 'T') return false; break;
      case 13: case 16: if (c != ':') return false; break;
      case 19: if (c != '.') return false; break;
      default: if (!is_digit(c)) return false;
    }
  }
  return true;
}

bool has_time_shape(std::string_view v) {
  const std::size_t n = v.size();
  if (n != 5 && n != 8 && n != 12) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = v[i];
    if (i == 2 || i == 5) {
      if (c != ':') return false;
    } else if (i == 8) {
      if (c != '.') return false;
    } else if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

std::optional<NaiveDateTime> parse_datetime_for_unit(std::string_view value, std::string_view unit) {
  const std::string_view v = unicode::trim(value);
  const std::string_view u = unicode::trim(unit);
  if (u == "yyyy" || u == "yyyy-mm") {
    if (!has_datetime_shape(v) || v.size() != u.size()) return std::nullopt;
    auto filled = fill_datetime_template(v, 10, kDateTimeTemplate);
    if (!filled) return std::nullopt;
    Fields f;
    if (!match_pattern(*filled, "%Y-%m-%d", f)) return std::nullopt;
    return NaiveDateTime{std::int32_t(f.year), std::uint8_t(f.month), std::uint8_t(f.day), 0, 0, 0, 0};
  }
  return parse_ags_datetime(v);
}

std::optional<std::string> display_hint_for(std::string_view raw_code) {
  const std::string code = normalise_type_code(raw_code);
  if (digits_then(code, "DP")) return "%." + code.substr(0, code.size() - 2) + "f";
  if (digits_then(code, "SF")) return "%." + code.substr(0, code.size() - 2) + "g";
  if (digits_then(code, "SCI")) return "%." + code.substr(0, code.size() - 3) + "e";
  return std::nullopt;
}

std::optional<std::uint64_t> dp_places(std::string_view raw_code) {
  const std::string code = normalise_type_code(raw_code);
  if (!digits_then(code, "DP")) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(code.data(), code.data() + code.size() - 2, v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace qdl::text
