// AGS data types: TYPE codes and their categories, typed cell values, the
// accepted date-time patterns and DT unit templates, and the number syntax.
// Pure functions without state; none of them fails ("none" is an absent result).
#pragma once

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

// The Integer category's reading: the number truncated toward zero when its
// value lies in [-2^63, 2^63), else none. A literal without exponent is read
// exactly, without a round trip through a double.
[[nodiscard]] std::optional<std::int64_t> parse_integer_value(std::string_view text);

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
