// Value formatting by AGS type.
#include "common/ascii.hpp"
#include "text/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::text {
namespace {

constexpr unsigned kMaxDecimals = 30;
constexpr std::uint64_t kMaxPaddedPlaces = 1u << 20;

// Large enough for the integral digits of any double plus the decimals.
constexpr std::size_t kBuf = 700;


void append_integer(std::int64_t v, std::string& out) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^0 to 10^19: every power a 64-bit integer holds.
constexpr std::uint64_t kPow10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

// The number of decimal digits of n (none for 0).
unsigned decimal_digits(std::uint64_t n) {
  const unsigned bits = 64 - unsigned(__builtin_clzll(n | 1));
  const unsigned guess = (bits * 1233) >> 12;  // bits * log10(2), rounded down: the count or one more
  return guess + 1 - (n < kPow10[guess] ? 1 : 0);
}

// The nearest integer to |x| * 10^decimals (ties to even), from x's bits:
// x is m * 2^e exactly, so the scaled value is the 128-bit product
// m * 10^decimals shifted by e, and the rounding follows from the bits
// shifted out. False when it is 2^63 or more.
bool scaled_exactly(std::uint64_t bits, unsigned decimals, std::uint64_t& n) {
  const int biased = int((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
  const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t(1) << 52);
  const int e = biased == 0 ? -1074 : biased - 1075;
  const unsigned __int128 product = static_cast<unsigned __int128>(m) * kPow10[decimals];  // below 2^103
  if (e >= 0) {
    if (e > 62 || (product >> (63 - e)) != 0) return false;
    n = std::uint64_t(product << e);
    return true;
  }
  if (-e >= 104) {
    n = 0;  // below a half: rounds to zero
    return true;
  }
  const int shift = -e;
  const unsigned __int128 whole = product >> shift;
  const unsigned __int128 rest = product - (whole << shift);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if ((whole >> 63) != 0) return false;
  n = std::uint64_t(whole) + ((rest > half || (rest == half && (whole & 1) != 0)) ? 1 : 0);
  return true;
}

}  // namespace

char* write_fixed_short(char* out, double x, unsigned decimals) {
  if (decimals > kFixedShortMaxDecimals || !std::isfinite(x)) return nullptr;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Most values first: the scaled value rounded to a double, p, lies on the
  // same side of every half-integer as the exact one (rounding is monotone
  // and below 2^52 each half-integer is a double), so its nearest integer is
  // the exact one's unless p is a half itself: then the exact value decides.
  std::uint64_t n;
  const double p = std::fabs(x) * double(kPow10[decimals]);  // 10^decimals is a double exactly
  const bool near_half = [&] {
    if (!(p < 0x1p52)) return true;
    n = std::uint64_t(p);
    const double f = p - double(n);  // exact
    if (f == 0.5) return true;
    if (f > 0.5) ++n;
    return false;
  }();
  if (near_half && !scaled_exactly(bits, decimals, n)) return nullptr;
  // The digits of n, at least decimals + 1 of them (zeros in front), the
  // point `decimals` digits from the end: the length is known, so they are
  // written from the right, two at a time, straight into place.
  if (bits >> 63) *out++ = '-';
  const unsigned digits = std::max(decimal_digits(n), decimals + 1);
  char* const end = out + digits + (decimals != 0 ? 1 : 0);
  char* q = end;
  unsigned left = decimals;
  for (; left >= 2; left -= 2) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (n % 100), 2);
    n /= 100;
  }
  if (left != 0) {
    *--q = char('0' + n % 10);
    n /= 10;
  }
  if (decimals != 0) *--q = '.';
  for (; n >= 100; n /= 100) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (n % 100), 2);
  }
  if (n >= 10) std::memcpy(q - 2, kDigitPairs + 2 * n, 2);
  else *--q = char('0' + n);
  return end;
}

void append_fixed(double x, unsigned decimals, std::string& out) {
  if (!std::isfinite(x)) return;
  char buf[kBuf];
  if (char* end = write_fixed_short(buf, x, decimals)) {
    out.append(buf, end);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, int(decimals));
  // A negative zero keeps its sign, as every other negative value does.
  if (std::signbit(x) && buf[0] != '-') out.push_back('-');
  out.append(buf, r.ptr);
}

std::string format_fixed(double x, unsigned decimals) {
  std::string out;
  append_fixed(x, decimals, out);
  return out;
}

char* write_plain(char* out, double x) {
  // The shortest digits come from the exponent form; spelled out in fixed
  // form they are padded with zeros. (Fixed form straight away would spell a
  // large double's exact binary value: 1e23 as 99999999999999991611392.)
  char sci[32];
  const char* const end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') *out++ = *p++;
  char digits[20];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  ++p;  // the 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  std::from_chars(p, end, exponent);
  const int point = (negative_exponent ? -exponent : exponent) + 1;  // digits before the point
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -point, '0');
    return std::copy_n(digits, count, out);
  }
  if (point >= count) return std::fill_n(std::copy_n(digits, count, out), point - count, '0');
  out = std::copy_n(digits, point, out);
  *out++ = '.';
  return std::copy_n(digits + point, count - point, out);
}

std::string format_plain(double x) {
  if (!std::isfinite(x)) return {};
  char buf[kPlainMaxChars];
  return std::string(buf, write_plain(buf, x));
}

void append_exponent(double x, unsigned decimals, std::string& text) {
  if (!std::isfinite(x)) return;
  char buf[kBuf];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, int(decimals));
  // "1.23e+04" becomes "1.23e4": the exponent loses its plus sign and leading zeros.
  char* const end = r.ptr;
  char* out = std::find(buf, end, 'e') + 1;
  const char* exp = out;
  if (*exp == '-') *out++ = '-';
  ++exp;  // the sign
  while (end - exp > 1 && *exp == '0') ++exp;
  out = std::copy(exp, static_cast<const char*>(end), out);
  if (std::signbit(x) && buf[0] != '-') text.push_back('-');
  text.append(buf, out);
}

std::string format_exponent(double x, unsigned decimals) {
  std::string out;
  append_exponent(x, decimals, out);
  return out;
}

std::uint64_t numeric_places(std::string_view code) {
  std::string_view prefix;
  if (code.ends_with("SCI")) prefix = code.substr(0, code.size() - 3);
  else if (code.ends_with("DP") || code.ends_with("SF")) prefix = code.substr(0, code.size() - 2);
  else return 0;
  if (!prefix.empty() && prefix[0] == '+') prefix.remove_prefix(1);
  if (prefix.empty()) return 0;
  std::uint64_t v = 0;
  auto r = std::from_chars(prefix.data(), prefix.data() + prefix.size(), v);
  if (r.ec != std::errc() || r.ptr != prefix.data() + prefix.size()) return 0;
  return v;
}

bool has_usable_count(std::string_view code) {
  const bool sf = code.ends_with("SF");
  const std::size_t suffix = code.ends_with("SCI") ? 3 : sf || code.ends_with("DP") ? 2 : 0;
  if (suffix == 0) return true;
  std::string_view prefix = code.substr(0, code.size() - suffix);
  if (!prefix.empty() && prefix[0] == '+') prefix.remove_prefix(1);
  if (prefix.empty()) return false;
  std::uint64_t v = 0;
  const auto r = std::from_chars(prefix.data(), prefix.data() + prefix.size(), v);
  if (r.ec != std::errc() || r.ptr != prefix.data() + prefix.size()) return false;
  return !sf || v > 0;
}

namespace {

// `d` rounded to a multiple of 10^-decimals (decimals below zero: of 10, 100...),
// half to even, or with `ties_away` half away from zero.
void round_to(DecimalDigits& d, std::int64_t decimals, bool ties_away = false) {
  const std::int64_t keep = d.lead + 1 + decimals;  // the digits in the places kept
  if (keep >= std::int64_t(d.digits.size())) return;
  if (keep < 0) {
    d.digits.clear();
    return;
  }
  const auto kept = std::size_t(keep);
  const char next = d.digits[kept];
  // The last digit is not zero: one past the next makes the rest more than a half.
  const bool beyond_half = next > '5' || (next == '5' && d.digits.size() > kept + 1);
  const bool odd = kept > 0 && (d.digits[kept - 1] - '0') % 2 == 1;
  d.digits.resize(kept);
  if (beyond_half || (next == '5' && (odd || ties_away))) {
    std::size_t i = kept;
    while (i > 0 && d.digits[i - 1] == '9') --i;  // nines carry, and drop as zeros
    d.digits.resize(i);
    if (i == 0) {
      d.digits.assign(1, '1');
      ++d.lead;
    } else {
      ++d.digits[i - 1];
    }
  }
  d.digits.resize(d.digits.find_last_not_of('0') + 1);  // npos + 1: none left, zero
}

// Places from the leading digit (the units for a value below one) down to 10^-decimals.
void append_places(const DecimalDigits& d, std::int64_t decimals, std::string& out) {
  if (d.negative) out.push_back('-');
  for (std::int64_t p = d.digits.empty() ? 0 : std::max<std::int64_t>(d.lead, 0); p >= 0; --p) out.push_back(d.at(p));
  if (decimals > 0) out.push_back('.');
  for (std::int64_t p = -1; p >= -decimals; --p) out.push_back(d.at(p));
}

// A finite double's shortest digits: those that read back as it.
DecimalDigits shortest_digits(double x) {
  char sci[32];
  const char* const end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  return *literal_digits(std::string_view(sci, std::size_t(end - sci)));
}

}  // namespace

void append_sig_figs(std::uint64_t n, double x, std::string& out) {
  const std::uint64_t figures = n < kMaxDecimals ? n : kMaxDecimals;
  if (x == 0.0) return append_fixed(0.0, unsigned((figures > 1 ? figures : 1) - 1), out);
  if (!std::isfinite(x)) return;
  const std::int64_t c = std::int64_t(figures) - 1 - std::int64_t(std::floor(std::log10(std::fabs(x))));
  if (c >= 0) return append_fixed(x, unsigned(c), out);
  // At tens and above the figures are kept from the shortest digits, the
  // number x reads as (write_plain's), half away from zero, and the unit's
  // zeros follow: through doubles, the kept figures times the unit is mostly
  // another number (4.1e29 to 2 figures, 409999999999999960000000000000),
  // and x over the unit can miss a tie (4.05e200 to 2 figures, 40). Past the
  // largest double (9.9e307 to 1 figure) and for a unit beyond it (0 figures
  // of 1e308) alike.
  DecimalDigits d = shortest_digits(x);
  round_to(d, std::int64_t(figures) - 1 - d.lead, /*ties_away=*/true);
  append_places(d, 0, out);
}

std::string format_sig_figs(std::uint64_t n, double x) {
  std::string out;
  append_sig_figs(n, x, out);
  return out;
}

std::string sig_figs_after_carry(std::uint64_t n, std::string written) {
  const auto rounded = parse_number(written);
  if (!rounded || !std::isfinite(*rounded) || *rounded == 0.0) return written;
  std::string again = format_sig_figs(n, *rounded);
  if (again == written) return written;
  // Taken only when it passes itself: a carry's decade is a power of ten, whose text reads back exactly.
  const auto reread = parse_number(again);
  return reread && format_sig_figs(n, *reread) == again ? again : written;
}

TypeFormatter::TypeFormatter(std::string_view raw_code) {
  const std::string code = normalise_type_code(raw_code);
  if (code == "YN") rule_ = Rule::YesNo;
  else if (code == "DT") rule_ = Rule::DateTime;
  else if (code == "0DP") rule_ = Rule::ZeroDp;
  else if (code.ends_with("DP")) rule_ = Rule::Dp;
  else if (code.ends_with("SF")) rule_ = Rule::Sf;
  else if (code.size() > 2 && code.ends_with("SCI")) rule_ = Rule::Sci;
  places_ = numeric_places(code);
}

unsigned TypeFormatter::capped_places() const noexcept {
  return unsigned(places_ < kMaxDecimals ? places_ : kMaxDecimals);
}

void TypeFormatter::append(const CellValue& value, std::string& out) const {
  using K = CellValue::Kind;
  if (value.kind == K::Null) return;
  const bool numeric = value.kind == K::Integer || value.kind == K::Float;
  const double x = value.kind == K::Integer ? double(value.integer) : value.number;
  switch (rule_) {
    case Rule::YesNo:
      if (value.kind == K::Bool) { out.append(value.boolean ? "Y" : "N"); return; }
      break;
    case Rule::DateTime:
      if (value.kind == K::Text) {
        std::string_view t = value.text;
        const std::size_t dot = t.find('.');
        if (dot != std::string_view::npos) {
          std::string_view rest = t.substr(dot + 1);
          std::size_t i = 0;
          while (i < rest.size() && rest[i] == '.') ++i;
          while (i < rest.size() && rest[i] == '0') ++i;
          if (i == rest.size()) t = t.substr(0, dot);
        }
        if (t.size() >= 9 && t.ends_with("T00:00:00")) t.remove_suffix(9);
        { out.append(t); return; }
      }
      break;
    case Rule::ZeroDp:
      if (value.kind == K::Integer) return append_integer(value.integer, out);
      if (value.kind == K::Float && value.number >= -9223372036854775808.0 && value.number < 9223372036854775808.0) {
        char buf[kPlainMaxChars];
        { out.append(buf, write_plain(buf, value.number)); return; }
      }
      return;
    case Rule::Dp:
      if (numeric) return append_fixed(x, capped_places(), out);
      break;
    case Rule::Sf:
      if (numeric) return append_sig_figs(places_, x, out);
      break;
    case Rule::Sci:
      if (numeric) return append_exponent(x, capped_places(), out);
      break;
    case Rule::Other: break;
  }
  switch (value.kind) {
    case K::Integer: return append_integer(value.integer, out);
    case K::Bool: { out.append(value.boolean ? "true" : "false"); return; }
    case K::Float:
      if (std::isfinite(value.number)) {
        char buf[kJsonNumberMax];
        out.append(buf, json_number_into(value.number, buf));
      }
      return;
    case K::Text: { out.append(value.text); return; }
    case K::Null: return;
  }
}

std::string format_value_for_type(const CellValue& value, std::string_view code) {
  std::string out;
  TypeFormatter(code).append(value, out);
  return out;
}

namespace {

// The literal's digits, or none for a value beyond a double's range, large
// or small, which is left as the double reading leaves it: unwritten (its
// text could also run to any length).
std::optional<DecimalDigits> decimal_digits(std::string_view literal) {
  auto out = literal_digits(literal);
  if (!out || out->digits.empty()) return out;
  if (const auto value = parse_number(literal); !value || !std::isfinite(*value) || *value == 0.0)
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<DecimalDigits> literal_digits(std::string_view literal) {
  const auto parts = split_decimal_literal(literal);
  if (!parts) return std::nullopt;
  DecimalDigits out;
  out.negative = parts->negative;
  std::string all;
  all.reserve(parts->whole.size() + parts->fraction.size());
  all.append(parts->whole).append(parts->fraction);
  const std::size_t first = all.find_first_not_of('0');
  if (first == std::string::npos) return out;
  out.digits = all.substr(first, all.find_last_not_of('0') + 1 - first);
  out.lead = std::int64_t(parts->whole.size()) - 1 - std::int64_t(first) + parts->exponent;
  return out;
}

std::optional<std::string> round_decimal_fixed(std::string_view literal, unsigned decimals) {
  auto d = decimal_digits(literal);
  if (!d) return std::nullopt;
  round_to(*d, decimals);
  std::string out;
  append_places(*d, decimals, out);
  return out;
}

std::optional<std::string> round_decimal_exponent(std::string_view literal, unsigned decimals) {
  auto d = decimal_digits(literal);
  if (!d) return std::nullopt;
  if (!d->digits.empty()) round_to(*d, std::int64_t(decimals) - d->lead);
  std::string out;
  if (d->negative) out.push_back('-');
  out.push_back(d->digits.empty() ? '0' : d->digits[0]);
  if (decimals > 0) out.push_back('.');
  for (std::int64_t p = d->lead - 1; p >= d->lead - std::int64_t(decimals); --p) out.push_back(d->at(p));
  out.push_back('e');
  out += std::to_string(d->digits.empty() ? 0 : d->lead);
  return out;
}

std::optional<std::string> round_decimal_sig_figs(std::uint64_t n, std::string_view literal) {
  auto d = decimal_digits(literal);
  if (!d) return std::nullopt;
  const auto figures = std::int64_t(n < kMaxDecimals ? n : kMaxDecimals);
  if (d->digits.empty()) return format_fixed(0.0, unsigned(std::max<std::int64_t>(figures, 1) - 1));
  // As format_sig_figs rounds: at tens and above in the value's shortest digits, half away from
  // zero; below, as format_fixed does, half to even.
  const std::int64_t decimals = figures - 1 - d->lead;
  round_to(*d, decimals, /*ties_away=*/decimals < 0);
  std::string out;
  // A carry into a new decade (9.99 to 10) leaves one figure fewer for the decimals.
  append_places(*d, std::max<std::int64_t>(figures - 1 - d->lead, 0), out);
  return out;
}

std::optional<std::string> zero_pad_decimal(std::string_view text, std::uint64_t places) {
  std::string_view s = unicode::trim(text);
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const std::size_t point = s.find('.');
  const std::string_view int_part = s.substr(0, point);
  const std::string_view frac = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  if (int_part.empty()) return std::nullopt;
  for (char c : int_part)
    if (!is_digit(c)) return std::nullopt;
  for (char c : frac)
    if (!is_digit(c)) return std::nullopt;
  if (frac.size() > places) return std::nullopt;
  // A places count no TYPE code means in practice would only exhaust memory.
  if (places > kMaxPaddedPlaces) return std::nullopt;
  std::string out = negative ? "-" : "";
  out += int_part;
  if (places == 0) return out;
  out.push_back('.');
  out += frac;
  out.append(std::size_t(places - frac.size()), '0');
  return out;
}

bool append_datetime_for_unit(std::string_view value, std::string_view unit, std::string& out) {
  const std::string_view u = unicode::trim(unit);
  if (u == "hh:mm" || u == "hh:mm:ss" || u == "hh:mm:ss.sss")
    return has_time_shape(value) && append_filled_template(value, u.size(), kTimeTemplate, out);
  if (datetime_unit_template(u).first)
    return has_datetime_shape(value) && append_filled_template(value, u.size(), kDateTimeTemplate, out);
  return false;
}

std::optional<std::string> normalise_datetime_for_unit(std::string_view value, std::string_view unit) {
  std::string out;
  if (!append_datetime_for_unit(value, unit, out)) return std::nullopt;
  return out;
}

}  // namespace qdl::text
