// Writing typed values as AGS4 cell text by TYPE code, and the double forms
// behind it (fixed, plain, exponent; all correctly rounded, ties to even).
// Pure functions; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qdl::text {

// One typed cell as a writer holds it. Text is a view: the caller owns it.
struct CellValue {
  enum class Kind : std::uint8_t { Null, Text, Integer, Float, Bool };
  Kind kind = Kind::Null;
  std::string_view text;
  std::int64_t integer = 0;
  double number = 0.0;
  bool boolean = false;

  static CellValue null() { return {}; }
  static CellValue of_text(std::string_view v) { CellValue c; c.kind = Kind::Text; c.text = v; return c; }
  static CellValue of_integer(std::int64_t v) { CellValue c; c.kind = Kind::Integer; c.integer = v; return c; }
  static CellValue of_float(double v) { CellValue c; c.kind = Kind::Float; c.number = v; return c; }
  static CellValue of_bool(bool v) { CellValue c; c.kind = Kind::Bool; c.boolean = v; return c; }
};

// Exactly `decimals` digits after the point ("-" also for negative zero);
// nothing for a value that is not finite.
[[nodiscard]] std::string format_fixed(double x, unsigned decimals);
void append_fixed(double x, unsigned decimals, std::string& out);
// The text of append_fixed at `out`, which holds kFixedShortMaxChars, for
// at most kFixedShortMaxDecimals decimals and a value below 2^63 once scaled
// (every measurement a column holds); returns its end, or nullptr (nothing
// written) for other values and for one that is not finite.
inline constexpr unsigned kFixedShortMaxDecimals = 15;
inline constexpr std::size_t kFixedShortMaxChars = 24;  // "-", 19 digits or a leading zero, the point
char* write_fixed_short(char* out, double x, unsigned decimals);
// Shortest round-trip digits, never an exponent, no point for integral values ("1e21" is 1 and 21 zeros).
[[nodiscard]] std::string format_plain(double x);

// The longest text `write_plain` writes: "-0.", 323 zeros and one digit.
inline constexpr std::size_t kPlainMaxChars = 328;
// `format_plain` of a finite `x` into `out`, which holds kPlainMaxChars; returns the end.
char* write_plain(char* out, double x);
// One digit, "." and `decimals` digits, "e" and the exponent without "+" or leading zeros.
[[nodiscard]] std::string format_exponent(double x, unsigned decimals);
void append_exponent(double x, unsigned decimals, std::string& out);

// The number of places of a numeric code: the text before "DP", "SF" or "SCI"
// as an unsigned number with an optional "+"; anything else counts as 0.
[[nodiscard]] std::uint64_t numeric_places(std::string_view normalised_code);

// Whether a numeric code's count can format a number: for "DP", "SF" and "SCI" the
// text before them is digits with an optional "+", above zero for "SF" ("0DP" and
// "0SCI" count). "SF", "0SF", "DP", "2 DP", "-1DP" or "SCI" would write zeros,
// integers or a bare exponent form for every value.
// Codes of other kinds have no count to judge and pass.
[[nodiscard]] bool has_usable_count(std::string_view normalised_code);

// A typed value as the text of an AGS4 cell under `code`.
[[nodiscard]] std::string format_value_for_type(const CellValue& value, std::string_view code);

// format_value_for_type with the code read once, for a writer that formats a
// whole column under one code.
class TypeFormatter {
 public:
  // Which rule the code selects: "YN", "DT", exactly "0DP", another code
  // ending in "DP", "SF", or (longer than two characters) "SCI", or none.
  enum class Rule : std::uint8_t { Other, YesNo, DateTime, ZeroDp, Dp, Sf, Sci };

  explicit TypeFormatter(std::string_view code);
  // Appends the text of `value` under the code (nothing for Null).
  void append(const CellValue& value, std::string& out) const;

  Rule rule() const noexcept { return rule_; }
  // The code's number of places (numeric_places), uncapped.
  std::uint64_t places() const noexcept { return places_; }

 private:
  unsigned capped_places() const noexcept;
  Rule rule_ = Rule::Other;
  std::uint64_t places_ = 0;
};

// `x` to `n` significant figures (n capped at 30); at tens and above rounded
// in x's shortest digits, half away from zero, the places below written as
// zeros.
[[nodiscard]] std::string format_sig_figs(std::uint64_t n, double x);
void append_sig_figs(std::uint64_t n, double x, std::string& out);

// `written`, format_sig_figs' text of a value to `n` figures, unless a carry
// into a new decade left it a figure too many to pass as `n` figures itself
// (9.9926 to 2 gives "10.0", 0.009913 to 1 "0.010"): then the rounded value
// written to `n` figures again, its figures counted after the carry ("10",
// "0.01").
[[nodiscard]] std::string sig_figs_after_carry(std::uint64_t n, std::string written);

// A decimal literal's value, unread (parse_number's syntax without inf,
// infinity and nan, no white space): its significant digits d1 d2 ... dk, the
// first and the last not zero (none for zero), d1 in the place of 10^lead.
// Two literals hold the same number when their digits agree.
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  std::int64_t lead = 0;

  // The digit in the place of 10^place.
  [[nodiscard]] char at(std::int64_t place) const {
    const std::int64_t i = lead - place;
    return i >= 0 && i < std::int64_t(digits.size()) ? digits[std::size_t(i)] : '0';
  }
  // Zero is zero whatever its sign.
  [[nodiscard]] bool same_value(const DecimalDigits& o) const {
    return digits.empty() ? o.digits.empty() : negative == o.negative && lead == o.lead && digits == o.digits;
  }
};
[[nodiscard]] std::optional<DecimalDigits> literal_digits(std::string_view literal);

// A decimal literal (parse_number's syntax without inf, infinity and nan, no
// white space) rounded in its own decimal digits, never through a double, so
// every digit kept is the literal's: the text format_fixed, format_exponent or
// format_sig_figs write, for the literal's exact value. A tie goes to even,
// except one format_sig_figs rounds at tens or above, which goes away from
// zero as there (45 to 1 figure is 50); and significant figures are counted
// after a carry into a new decade, as sig_figs_after_carry counts them.
// None for another text, and for a value a double cannot hold (not zero, but
// read as infinite or as zero).
[[nodiscard]] std::optional<std::string> round_decimal_fixed(std::string_view literal, unsigned decimals);
[[nodiscard]] std::optional<std::string> round_decimal_exponent(std::string_view literal, unsigned decimals);
[[nodiscard]] std::optional<std::string> round_decimal_sig_figs(std::uint64_t n, std::string_view literal);

// A decimal text padded with zeros to `places` decimals without changing a
// digit; none for other texts or when a digit would have to be dropped.
[[nodiscard]] std::optional<std::string> zero_pad_decimal(std::string_view text, std::uint64_t places);

// A DT or time value brought to the exact shape of its unit template; none
// for other units, other shapes, or a cut that would drop a non-template digit.
[[nodiscard]] std::optional<std::string> normalise_datetime_for_unit(std::string_view value, std::string_view unit);
// The same appended to `out`; false (nothing appended) where that gives none.
bool append_datetime_for_unit(std::string_view value, std::string_view unit, std::string& out);

}  // namespace qdl::text
