// AGS data types: TYPE codes and their categories, typed cell values, the
// accepted date-time patterns and DT unit templates, and the number syntax.
// Pure functions without state; none of them fails ("none" is an absent result).
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qdl::text {

namespace detail {
[[nodiscard]] std::string_view trim_unicode(std::string_view s) noexcept;
}

// The text trimmed of Unicode white space, as unicode::trim. Fast path: a cell
// that starts and ends with a visible ASCII byte (0x21-0x7F) has nothing to
// trim, which is every cell of a tidy file.
[[nodiscard]] inline std::string_view trim_cell(std::string_view s) noexcept {
  if (!s.empty()) {
    const unsigned first = static_cast<unsigned char>(s.front()) - 0x21u;
    const unsigned last = static_cast<unsigned char>(s.back()) - 0x21u;
    if (first < 0x5Fu && last < 0x5Fu) return s;
  }
  return detail::trim_unicode(s);
}

enum class TypeCategory : std::uint8_t { String, Integer, Decimal, DateTime, Date, Time, Bool, Enum };

// "string", "integer", "decimal", "datetime", "date", "time", "bool", "enum".
[[nodiscard]] std::string_view type_category_label(TypeCategory category);

// A TYPE code trimmed of Unicode white space and upper-cased (full mapping).
[[nodiscard]] std::string normalise_type_code(std::string_view code);

// The category of a TYPE code; none for a code outside the table (Date, Time
// and Enum are never produced).
[[nodiscard]] std::optional<TypeCategory> classify_type(std::string_view code);

// "Y", "YES", "TRUE", "1" / "N", "NO", "FALSE", "0" after trimming and upper-casing.
[[nodiscard]] std::optional<bool> parse_yes_no(std::string_view text);

// A calendar date (proleptic Gregorian) with a time of day to the nanosecond.
struct NaiveDateTime {
  std::int32_t year = 0;
  std::uint8_t month = 1, day = 1;
  std::uint8_t hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const NaiveDateTime&, const NaiveDateTime&) = default;
};

// The trimmed text read by the first of the patterns "%Y-%m-%d %H:%M:%S%.f",
// "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%dT%H:%M", "%Y-%m-%d",
// "%Y/%m/%d", "%d/%m/%Y" that matches the whole text; a bare date is midnight.
[[nodiscard]] std::optional<NaiveDateTime> parse_ags_datetime(std::string_view text);

// "%Y-%m-%d %H:%M:%S" plus "." and 3, 6 or 9 fraction digits when the second
// has a fraction (the fewest that show it exactly).
[[nodiscard]] std::string format_datetime_canonical(const NaiveDateTime& value);

// The same text written to `out` (at least kCanonicalDateTimeMax bytes); returns its length.
inline constexpr std::size_t kCanonicalDateTimeMax = 40;
std::size_t format_datetime_canonical_into(const NaiveDateTime& value, char* out);

// The typed value of one cell: a JSON value of one of five kinds. Date-times
// are Text in the canonical form above.
struct AgsValue {
  enum class Kind : std::uint8_t { Null, Bool, Integer, Float, Text };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0.0;
  std::string text;

  static AgsValue null() { return {}; }
  static AgsValue of_bool(bool v) { AgsValue a; a.kind = Kind::Bool; a.boolean = v; return a; }
  static AgsValue of_integer(std::int64_t v) { AgsValue a; a.kind = Kind::Integer; a.integer = v; return a; }
  static AgsValue of_float(double v) { AgsValue a; a.kind = Kind::Float; a.number = v; return a; }
  static AgsValue of_text(std::string v) { AgsValue a; a.kind = Kind::Text; a.text = std::move(v); return a; }

  // Equal only when of the same kind and equal (an integer never equals a float).
  friend bool operator==(const AgsValue& a, const AgsValue& b);
};

// One cell typed by its TYPE code: absent, blank or unparseable cells are Null
// except under String (or a code without category), which keeps the trimmed text.
[[nodiscard]] AgsValue parse_typed_value(std::optional<std::string_view> raw, std::string_view code);

// The JSON text of a value (null, true, 12, 1.5, "text").
[[nodiscard]] std::string ags_value_json(const AgsValue& value);
// Appends `text` as a JSON string: quoted, with \", \\, \b, \t, \n, \f, \r and
// \u00xx for the other bytes below 0x20 escaped (the Text form of ags_value_json).
void append_json_string(std::string& out, std::string_view text);

// The JSON text of a finite double: shortest round-trip digits, "1.0" for
// integral values up to 1e16, "0.000012" down to 1e-5, exponent form otherwise.
[[nodiscard]] std::string json_number(double value);
// The same text written to `out` (at least kJsonNumberMax bytes); returns its length.
inline constexpr std::size_t kJsonNumberMax = 40;
std::size_t json_number_into(double value, char* out);

// ---- Number syntax --------------------------------------------------------------

// The whole (already trimmed) text as a number: optional sign, then digits
// with at most one point and an optional exponent, or inf / infinity / nan in
// any letter case. Converted to the nearest double (overflow gives infinity).
[[nodiscard]] std::optional<double> parse_number(std::string_view text);

namespace detail {
// The value of eight decimal digits, one per byte (0-9), the first digit in
// the lowest byte.
[[nodiscard]] inline std::uint64_t eight_digits_value(std::uint64_t digits) noexcept {
  digits = digits * 10 + (digits >> 8);
  return (((digits & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
          (((digits >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
         32;
}

inline constexpr double kExactPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// A literal of 1 to 8 characters after an optional sign, read as one word
// (the caller may read 8 bytes past the end of `text`): `live` masks its
// bytes, and `v` holds each byte XOR '0', so a digit byte is its value.
struct ShortLiteral {
  const char* p;
  std::size_t n;
  bool negative;
  std::uint64_t live;
  std::uint64_t v;
};

[[nodiscard]] inline std::optional<ShortLiteral> short_literal_word(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  const bool negative = n != 0 && *p == '-';
  if (n != 0 && (*p == '-' || *p == '+')) {
    ++p;
    --n;
  }
  if (n == 0 || n > 8) return std::nullopt;
  std::uint64_t word;
  __builtin_memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  const std::uint64_t live = n == 8 ? ~0ull : (1ull << (8 * n)) - 1;
  return ShortLiteral{p, n, negative, live, (word ^ 0x3030303030303030ull) & live};
}

// The high bit of every live byte of a ShortLiteral that is not a digit.
[[nodiscard]] inline std::uint64_t non_digit_bytes(const ShortLiteral& w) noexcept {
  return ((w.v + 0x7676767676767676ull) | w.v) & 0x8080808080808080ull & w.live;
}

}  // namespace detail

// parse_number for a caller that may read 8 bytes past the end of `text`
// (the text of a larger buffer). A literal of at most 8 characters after the
// sign, digits with at most one point, is read in a few word operations
// without a branch per character: as m / 10^k with m < 10^8, both exact
// doubles, one IEEE division gives the correctly rounded value. Every other
// text goes to parse_number; the result is always parse_number's.
[[nodiscard]] inline std::optional<double> parse_number_padded(std::string_view text) {
  const auto w = detail::short_literal_word(text);
  if (!w) return parse_number(text);
  // By reference: a copy is stored and read back, a store-forwarding stall.
  const auto& [p, n, negative, live, v] = *w;
  const std::uint64_t odd = detail::non_digit_bytes(*w);
  std::uint64_t digits = v;
  std::size_t count = n, fraction = 0;
  if (odd != 0) {
    // One point and nothing else that is not a digit.
    if ((odd & (odd - 1)) != 0) return parse_number(text);
    const unsigned at = static_cast<unsigned>(__builtin_ctzll(odd)) / 8;
    if (p[at] != '.' || n == 1) return parse_number(text);
    const std::uint64_t below = (1ull << (8 * at)) - 1;
    digits = (v & below) | ((v >> 8) & ~below);
    count = n - 1;
    fraction = n - 1 - at;
  }
  const std::uint64_t m = detail::eight_digits_value(digits << (8 * (8 - count)));
  const double value = fraction == 0 ? double(m) : double(m) / detail::kExactPowersOfTen[fraction];
  return negative ? -value : value;
}

// A decimal literal taken apart, its value unread: parse_number's syntax
// without inf, infinity and nan. The exponent is saturated at ±2^40, far
// beyond any shift that could matter (a document, and so a literal, is far
// shorter than 2^40 digits).
struct DecimalLiteral {
  bool negative = false;
  std::string_view whole;     // the digits before the point (may be empty)
  std::string_view fraction;  // the digits after it (may be empty, not both)
  std::int64_t exponent = 0;
};
[[nodiscard]] std::optional<DecimalLiteral> split_decimal_literal(std::string_view text);

// The Integer category's reading: the number truncated toward zero when its
// value lies in [-2^63, 2^63), else none. Every literal, with an exponent or
// without, is read exactly, without a round trip through a double.
[[nodiscard]] std::optional<std::int64_t> parse_integer_value(std::string_view text);

// parse_integer_value for a caller that may read 8 bytes past the end of
// `text`: up to 8 plain digits after the sign are read as one word; every
// other text goes to parse_integer_value, whose result this always is.
[[nodiscard]] inline std::optional<std::int64_t> parse_integer_value_padded(std::string_view text) {
  const auto w = detail::short_literal_word(text);
  if (!w) return parse_integer_value(text);
  if (detail::non_digit_bytes(*w) != 0) return parse_integer_value(text);
  const auto m = static_cast<std::int64_t>(detail::eight_digits_value(w->v << (8 * (8 - w->n))));
  return w->negative ? -m : m;
}

// ---- DT units and templates -------------------------------------------------------

inline constexpr std::string_view kDateTimeTemplate = "0000-01-01T00:00:00.000";
inline constexpr std::string_view kTimeTemplate = "00:00:00.000";

// Whether the trimmed unit is one of the six DT unit templates ("yyyy" …
// "yyyy-mm-ddThh:mm:ss.sss"), and the trimmed unit's length in bytes.
[[nodiscard]] std::pair<bool, std::size_t> datetime_unit_template(std::string_view unit);

// Brings `value` to `target_length` with `template_text`: completes a shorter
// value from the template, cuts a longer one when every dropped digit equals
// the template's (none otherwise).
[[nodiscard]] std::optional<std::string> fill_datetime_template(std::string_view value, std::size_t target_length,
                                                                std::string_view template_text);
// The same appended to `out`; false (nothing appended) where that gives none.
bool append_filled_template(std::string_view value, std::size_t target_length, std::string_view template_text,
                            std::string& out);

// True when `value` has the date-time shape: length 4, 7, 10, 16, 19 or 23,
// "-" at 4 and 7, " " or "T" at 10, ":" at 13 and 16, "." at 19, digits elsewhere.
[[nodiscard]] bool has_datetime_shape(std::string_view value);
// Length 5, 8 or 12, ":" at 2 and 5, "." at 8, digits elsewhere.
[[nodiscard]] bool has_time_shape(std::string_view value);

// A DT cell read in the light of its UNIT ("yyyy" and "yyyy-mm" read the
// partial date; any other unit reads through parse_ags_datetime).
[[nodiscard]] std::optional<NaiveDateTime> parse_datetime_for_unit(std::string_view value, std::string_view unit);

// "%.{n}f" for nDP, "%.{n}g" for nSF, "%.{n}e" for nSCI (digits as written); else none.
[[nodiscard]] std::optional<std::string> display_hint_for(std::string_view code);

// The n of an nDP code; none for other codes or an n beyond 64 bits.
[[nodiscard]] std::optional<std::uint64_t> dp_places(std::string_view code);

}  // namespace qdl::text
