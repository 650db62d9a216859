// TYPE codes, typed values, date-time patterns and the number syntax.
#include "common/ascii.hpp"
#include "text/types.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "unicode/unicode.hpp"

namespace qdl::text {
namespace {


// Empty text is not a number here, although the loop alone would accept it.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// "<digits><suffix>" with one or more ASCII digits.
bool digits_then(std::string_view code, std::string_view suffix) {
  // The strict size test demands at least one digit before the suffix: "2DP" matches "DP", but
  // "DP" alone does not.
  return code.size() > suffix.size() && code.ends_with(suffix) &&
         all_digits(code.substr(0, code.size() - suffix.size()));
}

// Only `a` is folded, so `b` must be given in lower case. Bytes outside A-Z are compared as they
// stand.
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
  // Digits are counted apart from the position so that "5." and ".5" both pass while a lone "."
  // fails.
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
  // An exponent mark needs at least one digit after its optional sign, so "1e" and "1e+" are
  // refused. split_decimal_literal relies on this when it reads the front of the exponent.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!is_digit(s[i])) return false;
  *has_exponent = true;
  return true;
}

// Out-of-range literals (overflow to infinity, underflow to zero or a
// subnormal) are converted by the C library in the "C" locale.
double convert_out_of_range(std::string_view literal) {
  // The locale is created once, on first use, and kept for the life of the process. Naming it
  // explicitly keeps the decimal point a '.' whatever locale the program has set.
  static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a terminating NUL, which a view does not promise.
  std::string copy(literal);
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

// Exact powers of ten: every one up to 1e22 is a double without rounding.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Fast path for the common number shape: digits with at most one point, no
// exponent, at most 19 digits. When the digits read as an integer m up to
// 2^53 and there are at most 22 fraction digits, m and 10^k are exact doubles
// and one IEEE division m / 10^k is the correctly rounded value (Clinger's
// fast path). Anything else is left to the general path (false).
bool plain_decimal_fast(std::string_view s, double& out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  std::uint64_t m = 0;
  int digits = 0;
  int point = -1;
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned('0');
    if (d < 10) {
      // This may wrap on long input, but the digit limit below rejects such text before `m` is
      // used: 19 digits stay under 10^19, which fits in 64 unsigned bits.
      m = m * 10 + d;
      ++digits;
    } else if (*p == '.' && point < 0) {
      // Holds the number of digits before the point, so "12.50" gives m = 1250, point = 2 and two
      // fraction digits, hence 1250 / 100 = 12.5. A second point finds `point` set and ends the
      // fast path.
      point = digits;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > 19 || m > (std::uint64_t{1} << 53)) return false;
  const int fraction = point < 0 ? 0 : digits - point;
  if (fraction > 22) return false;
  out = fraction == 0 ? double(m) : double(m) / kExactPow10[fraction];
  return true;
}

// ---- Date-time patterns --------------------------------------------------------

struct Fields {
  // The defaults matter: a pattern without time items yields midnight, while a month or day left
  // at 0 would fail the range check that ends match_pattern.
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nano = 0;
};

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; callers test the month first and rely on
// short-circuit evaluation.
int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads `min`..`max` digits at `i`.
bool read_number(std::string_view s, std::size_t& i, int min, int max, std::int64_t& out) {
  // `i` moves past the digits even when there are too few of them, so a caller must give up after
  // a false result. `out` is written only on success.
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
    // A '%' must be followed by an item character, because the index advances without a bounds
    // check. The patterns come from this code, not from input.
    const char item = pattern[++k];
    std::int64_t v = 0;
    switch (item) {
      case 'Y': {
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
          negative = s[i] == '-';
          ++i;
          // Nine digits stay well inside the int64 value; the year limits are applied only after
          // the whole text has matched.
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
        // Without a point the item matches nothing and the nanoseconds stay 0. With a point, at
        // least one digit must follow, so "12:30:05." is refused.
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
          // Scales a short fraction up to nanoseconds: ".25" is read as 25 with two digits taken,
          // and seven more factors of ten make 250000000.
          for (; taken < 9; ++taken) nano *= 10;
          f.nano = nano;
        }
        break;
      }
      default: return false;
    }
  }
  // Leftover text is a mismatch, which stops "%Y-%m-%d" from accepting "2024-05-06 07:08" and
  // silently dropping the time.
  if (i != s.size()) return false;
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= days_in_month(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59 && f.year >= -262143 && f.year <= 262142;
}

// Tried in order, and the first full match wins. "05/06/2024" fails "%Y/%m/%d" because %d takes
// "20" and leaves "24", so "%d/%m/%Y" reads it as 5 June 2024. "2024/06/05" is taken by the
// year-first pattern.
constexpr std::string_view kDateTimePatterns[] = {
    "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%dT%H:%M",
    "%Y-%m-%d",             "%Y/%m/%d",       "%d/%m/%Y",
};

// Both characters must already be known to be digits; iso_datetime_fast checks them with digits_at
// first.
inline int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Fast path for the ISO shapes "yyyy-mm-dd", "yyyy-mm-dd[ T]hh:mm",
// "yyyy-mm-dd[ T]hh:mm:ss" and "yyyy-mm-dd[ T]hh:mm:ss.f+" with fixed-width
// fields: every pattern that can match such a text reads the same fields.
// False leaves the text to the general pattern list (which also reads the
// invalid dates and odd widths this path does not accept).
bool iso_datetime_fast(std::string_view s, NaiveDateTime& out) {
  const std::size_t n = s.size();
  // The length test comes first because it makes the fixed indexes below valid: 10 covers the
  // date, 16 adds hours and minutes, and 19 or more reaches the seconds.
  if (n != 10 && n != 16 && n < 19) return false;
  const char* p = s.data();
  auto digits_at = [p](std::size_t i, std::size_t k) {
    for (std::size_t j = i; j < i + k; ++j)
      if (!is_digit(p[j])) return false;
    return true;
  };
  if (!digits_at(0, 4) || p[4] != '-' || !digits_at(5, 2) || p[7] != '-' || !digits_at(8, 2)) return false;
  const int year = two(p) * 100 + two(p + 2), month = two(p + 5), day = two(p + 8);
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nano = 0;
  if (n > 10) {
    if ((p[10] != ' ' && p[10] != 'T') || !digits_at(11, 2) || p[13] != ':' || !digits_at(14, 2)) return false;
    hour = two(p + 11);
    minute = two(p + 14);
    if (n > 16) {
      if (p[16] != ':' || !digits_at(17, 2)) return false;
      second = two(p + 17);
      if (n > 19) {
        // A point with nothing after it (n == 20) is refused, and every character after the point
        // must be a digit, including those past the ninth that are not used.
        if (p[19] != '.' || n == 20 || !digits_at(20, n - 20)) return false;
        std::size_t i = 20;
        // Positions 20 to 28 are the nine nanosecond digits. For ".5" one digit is read and the
        // second loop multiplies by ten eight times, giving 500000000.
        for (; i < n && i < 29; ++i) nano = nano * 10 + std::uint32_t(p[i] - '0');
        for (; i < 29; ++i) nano *= 10;
      }
    }
  }
  // The month is tested before days_in_month uses it as a table index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  out = NaiveDateTime{year, std::uint8_t(month), std::uint8_t(day), std::uint8_t(hour), std::uint8_t(minute),
                      std::uint8_t(second), nano};
  return true;
}

// The category of an already normalised TYPE code.
std::optional<TypeCategory> classify_normalised(std::string_view code) {
  if (code == "X" || code == "T" || code == "U" || code == "ID" || code == "PA" || code == "PT" ||
      code == "PU" || code == "MC" || code == "XN" || code == "RL" || code == "DMS")
    return TypeCategory::String;
  // This test must precede the digits-plus-suffix test, which "0DP" would also pass and become
  // Decimal. The match is literal, so "00DP" is Decimal.
  if (code == "0DP") return TypeCategory::Integer;
  if (digits_then(code, "DP") || digits_then(code, "SF") || digits_then(code, "SCI")) return TypeCategory::Decimal;
  if (code == "DT") return TypeCategory::DateTime;
  if (code == "YN") return TypeCategory::Bool;
  return std::nullopt;
}

// Upper-cases pure-ASCII text of at most `N` bytes into `buf`; false for
// longer text or any byte >= 0x80 (full case mapping can turn a non-ASCII
// letter into an ASCII one, so those take the Unicode path).
template <std::size_t N>
bool ascii_upper(std::string_view s, char (&buf)[N], std::string_view& out) {
  // `out` will point into `buf`, so the buffer must outlive the view. On false `out` is not set,
  // though `buf` may be partly overwritten.
  if (s.size() > N) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    buf[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  }
  out = std::string_view(buf, s.size());
  return true;
}

constexpr std::string_view kDateTimeUnits[] = {"yyyy",       "yyyy-mm",          "yyyy-mm-dd",
                                               "yyyy-mm-ddThh:mm", "yyyy-mm-ddThh:mm:ss", "yyyy-mm-ddThh:mm:ss.sss"};

}  // namespace

std::string_view detail::trim_unicode(std::string_view s) noexcept { return unicode::trim(s); }

// The enumerator's value is the table index, so the labels must stay in the order of the
// enumeration and cover each of its values.
std::string_view type_category_label(TypeCategory category) {
  static constexpr std::string_view kLabels[] = {"string", "integer", "decimal", "datetime",
                                                 "date",   "time",    "bool",    "enum"};
  return kLabels[static_cast<std::size_t>(category)];
}

// Trims before folding, so " 2dp " becomes "2DP". The code comparisons in this file are all
// against upper-case text.
std::string normalise_type_code(std::string_view code) { return unicode::to_upper(unicode::trim(code)); }

// Ordinary short ASCII codes are folded in a stack buffer without allocating; longer or non-ASCII
// ones go through the Unicode mapping. Both routes end in classify_normalised, so a new code needs
// adding only there.
std::optional<TypeCategory> classify_type(std::string_view raw_code) {
  char buf[24];
  std::string_view code;
  if (ascii_upper(trim_cell(raw_code), buf, code)) return classify_normalised(code);
  return classify_normalised(normalise_type_code(raw_code));
}

std::optional<bool> parse_yes_no(std::string_view text) {
  char buf[8];
  std::string_view fast;
  const bool ascii = ascii_upper(trim_cell(text), buf, fast);
  // Kept as a named string because `v` below may view it; a temporary would be gone before the
  // comparisons.
  const std::string slow = ascii ? std::string() : unicode::to_upper(unicode::trim(text));
  const std::string_view v = ascii ? fast : std::string_view(slow);
  if (v == "Y" || v == "YES" || v == "TRUE" || v == "1") return true;
  if (v == "N" || v == "NO" || v == "FALSE" || v == "0") return false;
  return std::nullopt;
}

// Surrounding blanks are ignored and the fixed-width ISO path is tried first. A text it refuses
// may still match the list: "2024-5-6" is too short for it but fits "%Y-%m-%d".
std::optional<NaiveDateTime> parse_ags_datetime(std::string_view text) {
  const std::string_view s = trim_cell(text);
  if (NaiveDateTime fast; iso_datetime_fast(s, fast)) return fast;
  for (std::string_view pattern : kDateTimePatterns) {
    // A fresh Fields for each pattern, because a failed match can leave some fields filled in.
    Fields f;
    if (!match_pattern(s, pattern, f)) continue;
    return NaiveDateTime{std::int32_t(f.year), std::uint8_t(f.month), std::uint8_t(f.day), std::uint8_t(f.hour),
                         std::uint8_t(f.minute), std::uint8_t(f.second), f.nano};
  }
  return std::nullopt;
}

// Writes no terminating NUL and does not check the space, so `out` must have room for the longest
// form; format_datetime_canonical provides kCanonicalDateTimeMax bytes. The result is the number
// of bytes written.
std::size_t format_datetime_canonical_into(const NaiveDateTime& v, char* out) {
  char* p = out;
  auto padded = [&p](std::uint64_t value, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    for (int n = int(r.ptr - buf); n < width; ++n) *p++ = '0';
    for (const char* c = buf; c != r.ptr; ++c) *p++ = *c;
  };
  // Years outside 0 to 9999 carry a sign, which match_pattern needs in order to read more than
  // four year digits or a negative year. Year -5 is written "-0005" and 12345 is written "+12345".
  if (v.year >= 0 && v.year <= 9999) {
    padded(std::uint64_t(v.year), 4);
  } else {
    *p++ = v.year < 0 ? '-' : '+';
    // The year is widened before it is negated, so even the lowest 32-bit value has a
    // representable magnitude.
    padded(std::uint64_t(v.year < 0 ? -std::int64_t(v.year) : v.year), 4);
  }
  *p++ = '-';
  padded(v.month, 2);
  *p++ = '-';
  padded(v.day, 2);
  *p++ = ' ';
  padded(v.hour, 2);
  *p++ = ':';
  padded(v.minute, 2);
  *p++ = ':';
  padded(v.second, 2);
  if (v.nanosecond != 0) {
    *p++ = '.';
    // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives
    // ".500", 1500000 gives ".001500" and 1 gives ".000000001".
    if (v.nanosecond % 1000000 == 0) padded(v.nanosecond / 1000000, 3);
    else if (v.nanosecond % 1000 == 0) padded(v.nanosecond / 1000, 6);
    else padded(v.nanosecond, 9);
  }
  return std::size_t(p - out);
}

std::string format_datetime_canonical(const NaiveDateTime& v) {
  char buf[kCanonicalDateTimeMax];
  return std::string(buf, format_datetime_canonical_into(v, buf));
}

// Only the member that belongs to the shared kind is compared. Integer 1 and Float 1.0 are
// therefore unequal, and a Float holding NaN is not equal even to itself.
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

// Does not trim, so a blank at either end makes the text invalid. Infinity and NaN are accepted
// here; parse_typed_value filters them out afterwards.
std::optional<double> parse_number(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // The sign is removed by hand because std::from_chars refuses a leading '+'. The later literal
    // check then refuses a second sign, as in "--5", which from_chars would otherwise read.
    s.remove_prefix(1);
  }
  if (double fast; plain_decimal_fast(s, fast)) return negative ? -fast : fast;
  if (equals_ignore_ascii_case(s, "inf") || equals_ignore_ascii_case(s, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (equals_ignore_ascii_case(s, "nan")) return negative ? -std::nan("") : std::nan("");
  bool has_exponent = false;
  if (!is_decimal_literal(s, &has_exponent)) return std::nullopt;
  double value = 0.0;
  // Both the error code and the end position are checked, so a partial read is never returned as a
  // value.
  auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) value = convert_out_of_range(s);
  else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

// Splits without converting, so no digit is lost to rounding. "-12.5e3" gives negative, whole
// "12", fraction "5" and exponent 3. Either part may be empty, as in ".5" or "5.", but not both.
std::optional<DecimalLiteral> split_decimal_literal(std::string_view text) {
  DecimalLiteral out;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool has_exponent = false;
  if (!is_decimal_literal(s, &has_exponent)) return std::nullopt;
  const std::size_t e_at = has_exponent ? s.find_first_of("eE") : s.size();
  const std::string_view mantissa = s.substr(0, e_at);
  const std::size_t point = mantissa.find('.');
  // Without a point, `point` is npos and substr takes the whole mantissa.
  out.whole = mantissa.substr(0, point);
  out.fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  if (has_exponent) {
    // The exponent saturates at 2^40, so a long run of exponent digits cannot overflow the
    // accumulation, where at most ten times this value plus 9 is formed.
    constexpr std::int64_t kFar = std::int64_t(1) << 40;
    std::string_view digits = s.substr(e_at + 1);
    const bool exp_negative = digits.front() == '-';
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    for (char c : digits) out.exponent = std::min(kFar, out.exponent * 10 + (c - '0'));
    if (exp_negative) out.exponent = -out.exponent;
  }
  return out;
}

// Reads plain digits directly and sends the rest through split_decimal_literal. The result is
// empty for text that is no decimal literal and for values outside int64, not clamped: "12.7"
// gives 12, "-0.5" gives 0 and "1e19" gives nothing.
std::optional<std::int64_t> parse_integer_value(std::string_view text) {
  // Fast path: up to 18 plain digits cannot leave the int64 range.
  if (const std::string_view s = text.substr(!text.empty() && (text[0] == '+' || text[0] == '-'));
      !s.empty() && s.size() <= 18) {
    std::int64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
      const unsigned d = static_cast<unsigned char>(s[i]) - unsigned('0');
      // A non-digit only ends the fast path: for "12.7" the loop stops at the point, `i` falls
      // short of the size and the exact path takes over.
      if (d >= 10) break;
      v = v * 10 + std::int64_t(d);
    }
    if (i == s.size()) return text[0] == '-' ? -v : v;
  }
  // Exact path for every decimal literal, exponent or not: the value is the
  // digits times a power of ten, truncated toward zero without a double, so
  // 9.2233720368547758e18 reads as 9223372036854775800 as its plain spelling does.
  const auto literal = split_decimal_literal(text);  // none also for inf, infinity and nan
  if (!literal) return std::nullopt;
  const bool negative = literal->negative;
  const std::string_view int_part = literal->whole, frac = literal->fraction;
  const std::int64_t exponent = literal->exponent;
  // The digits with the point moved `exponent` places right: those before
  // the point make the integer, those after only say whether it was cut.
  const auto digit_at = [&](std::int64_t k) -> int {  // k-th digit of int_part then frac; 0 past the end
    if (k < std::int64_t(int_part.size())) return int_part[std::size_t(k)] - '0';
    k -= std::int64_t(int_part.size());
    return k < std::int64_t(frac.size()) ? frac[std::size_t(k)] - '0' : 0;
  };
  const std::int64_t total = std::int64_t(int_part.size() + frac.size());
  std::int64_t first = 0;  // the first non-zero digit
  while (first < total && digit_at(first) == 0) ++first;
  // All digits are zero, so the value is 0 whatever the exponent, as in "0e99".
  if (first == total) return 0;
  // May be negative or exceed `total`. "1234.5e-2" gives 4 - 2 = 2, so "12" is the integer and
  // "345" is cut; "12e3" gives 2 + 3 = 5, and digit_at supplies the three missing zeros.
  const std::int64_t whole_digits = std::int64_t(int_part.size()) + exponent;  // digits before the moved point
  // Leading zeros are not counted. This also bounds the loop below to 19 rounds, however large the
  // exponent: "1e19" has 20 digits and stops here.
  if (whole_digits - first > 19) return std::nullopt;  // at least 10^19, beyond 2^63
  constexpr std::uint64_t kLimit = 9223372036854775808ull;  // 2^63
  std::uint64_t magnitude = 0;
  for (std::int64_t k = first; k < whole_digits; ++k) {
    const auto d = std::uint64_t(digit_at(k));
    // Tests before multiplying, so the unsigned value never passes 2^63. With magnitude
    // 922337203685477580, a next digit of 8 gives exactly 2^63 and passes, while 9 is refused.
    if (magnitude > (kLimit - d) / 10) return std::nullopt;  // beyond 2^63
    magnitude = magnitude * 10 + d;
  }
  bool cut_nonzero = false;
  // Starts at the later of the two positions because `whole_digits` can lie before the first
  // non-zero digit or even be negative, and digit_at must not be given a negative index.
  for (std::int64_t k = std::max(whole_digits, first); k < total && !cut_nonzero; ++k) cut_nonzero = digit_at(k) != 0;
  if (!negative) {
    if (magnitude >= kLimit) return std::nullopt;
    return std::int64_t(magnitude);
  }
  // The negative side reaches one further, to -2^63 exactly. "-9223372036854775808.0" is accepted,
  // but with ".5" the value lies below the range and is refused although truncation would bring it
  // back.
  if (magnitude > kLimit || (magnitude == kLimit && cut_nonzero)) return std::nullopt;
  // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
  return magnitude == kLimit ? INT64_MIN : -std::int64_t(magnitude);
}

// Missing and blank cells become Null before the type is looked at. An unknown type code keeps the
// trimmed text, while a known type whose value does not parse gives Null, so callers cannot tell a
// bad value from an empty one by the result.
AgsValue parse_typed_value(std::optional<std::string_view> raw, std::string_view code) {
  if (!raw) return AgsValue::null();
  const std::string_view s = trim_cell(*raw);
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
      // Date-times are stored as text in canonical form, so "2024-05-06T07:08" and "2024-05-06
      // 07:08:00" yield equal values.
      return v ? AgsValue::of_text(format_datetime_canonical(*v)) : AgsValue::null();
    }
    case TypeCategory::Bool: {
      auto v = parse_yes_no(s);
      return v ? AgsValue::of_bool(*v) : AgsValue::null();
    }
    default: return AgsValue::of_text(std::string(s));
  }
}

// The value must be finite, since the code below relies on finding an exponent in the scientific
// text; ags_value_json checks this first. As with the date formatter, nothing is terminated and
// the caller supplies the space.
std::size_t json_number_into(double value, char* out) {
  char* p = out;
  auto put = [&p](std::string_view t) {
    for (char c : t) *p++ = c;
  };
  if (value == 0.0) {
    put(std::signbit(value) ? "-0.0" : "0.0");
    return std::size_t(p - out);
  }
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back to the same
  // double. The digits and exponent are then laid out again below.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, std::size_t(r.ptr - buf));  // "-1.2345e+03"
  if (sci[0] == '-') {
    *p++ = '-';
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  char digit_buf[32];
  int k = 0;
  for (char c : sci.substr(0, epos))
    if (c != '.') digit_buf[k++] = c;
  const std::string_view digits(digit_buf, std::size_t(k));
  int exp10 = 0;
  // from_chars does not accept '+', so the added comparison skips that sign; a '-' is left for it
  // to read.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp10);
  const int e = exp10 + 1;  // value = 0.d1...dk x 10^e
  // Integers up to 16 digits are padded with zeros and keep a ".0": 100 has digits "1" and e = 3,
  // giving "100.0".
  if (k <= e && e <= 16) {
    put(digits);
    for (int i = k; i < e; ++i) *p++ = '0';
    put(".0");
  } else if (0 < e && e <= 16) {
    put(digits.substr(0, std::size_t(e)));
    *p++ = '.';
    put(digits.substr(std::size_t(e)));
  } else if (-5 < e && e <= 0) {
    // Small values get -e zeros after the point: 0.00012 has digits "12" and e = -3, giving
    // "0.00012". At 1e-6, e is -5 and the exponent form takes over.
    put("0.");
    for (int i = 0; i < -e; ++i) *p++ = '0';
    put(digits);
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      put(digits.substr(1));
    }
    *p++ = 'e';
    // The exponent is e - 1 again because one digit now stands before the point: 1e16 has e = 17
    // and is written "1e16".
    auto er = std::to_chars(p, p + 8, e - 1);
    p = er.ptr;
  }
  return std::size_t(p - out);
}

std::string json_number(double value) {
  char buf[kJsonNumberMax];
  return std::string(buf, json_number_into(value, buf));
}

std::string ags_value_json(const AgsValue& v) {
  switch (v.kind) {
    case AgsValue::Kind::Null: return "null";
    case AgsValue::Kind::Bool: return v.boolean ? "true" : "false";
    case AgsValue::Kind::Integer: return std::to_string(v.integer);
    // JSON has no spelling for infinity or NaN, so they become null.
    case AgsValue::Kind::Float: return std::isfinite(v.number) ? json_number(v.number) : "null";
    case AgsValue::Kind::Text: break;
  }
  std::string out;
  out.reserve(v.text.size() + 2);
  append_json_string(out, v.text);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Runs of bytes that need no escape are appended whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8
    // sequences are copied unchanged.
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    // The next run starts after the escaped byte, which the switch writes in its escaped form.
    run = i + 1;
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
        }
    }
  }
  // Appends what follows the last escape, or the whole text when there was none.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// The length is that of the trimmed unit in bytes and is returned even when the unit is not in the
// list. The comparison is exact, so "YYYY" does not match.
std::pair<bool, std::size_t> datetime_unit_template(std::string_view unit) {
  const std::string_view u = unicode::trim(unit);
  for (std::string_view t : kDateTimeUnits)
    if (u == t) return {true, u.size()};
  return {false, u.size()};
}

// Fits `value` to `length` bytes: a shorter one is completed from the same positions of the
// template, a longer one is cut. A short value must not be longer than the template, or substr
// throws. On false nothing has been appended to `out`.
bool append_filled_template(std::string_view value, std::size_t length, std::string_view template_text,
                            std::string& out) {
  if (value.size() < length) {
    out.append(value);
    out.append(template_text.substr(value.size(), length - value.size()));
    return true;
  }
  for (std::size_t i = length; i < value.size(); ++i) {
    const char t = i < template_text.size() ? template_text[i] : '\0';
    // Cutting is refused only if it would drop a digit that differs from the template. Where the
    // template has '0', a '0' or a 'T' may go but a '7' may not.
    if (value[i] != t && is_digit(value[i])) return false;
  }
  out.append(value.substr(0, length));
  return true;
}

std::optional<std::string> fill_datetime_template(std::string_view value, std::size_t length,
                                                  std::string_view template_text) {
  std::string out;
  if (!append_filled_template(value, length, template_text, out)) return std::nullopt;
  return out;
}

// Checks positions and separators only, so "2024-99-99" passes. The lengths are the places where
// "yyyy-mm-ddThh:mm:ss.sss" may end, and the separator tests apply only to positions the text
// reaches.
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

// Accepts "hh:mm", "hh:mm:ss" and "hh:mm:ss.sss" by shape alone; "99:99" passes because no range
// is checked.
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
  const std::string_view v = trim_cell(value);
  const std::string_view u = trim_cell(unit);
  if (u == "yyyy" || u == "yyyy-mm") {
    // The value must be exactly as precise as the unit: "2024-05" is refused under "yyyy" and
    // "2024" under "yyyy-mm".
    if (!has_datetime_shape(v) || v.size() != u.size()) return std::nullopt;
    // No pattern in the list reads a bare year or year and month, so the template supplies the
    // rest of a ten-character date. match_pattern still checks ranges, so "2024-13" gives nothing.
    auto filled = fill_datetime_template(v, 10, kDateTimeTemplate);
    if (!filled) return std::nullopt;
    Fields f;
    if (!match_pattern(*filled, "%Y-%m-%d", f)) return std::nullopt;
    return NaiveDateTime{std::int32_t(f.year), std::uint8_t(f.month), std::uint8_t(f.day), 0, 0, 0, 0};
  }
  return parse_ags_datetime(v);
}

// Turns the digits of the code into a printf-style precision: "2DP" gives "%.2f", "3SF" gives
// "%.3g" and "2SCI" gives "%.2e". The digits are copied as written, and other codes have no hint.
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
  // Parsing stops before the two suffix letters, so "3DP" gives 3. A digit run too large for 64
  // bits reports an error and yields no value.
  auto r = std::from_chars(code.data(), code.data() + code.size() - 2, v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace qdl::text
