/*
 * Checks how cell text becomes typed values and how those are written back: type codes, numbers,
 * exact integers, dates, yes/no cells and JSON text. Most tests walk a table of inputs and
 * expected results, where an empty optional means the text is refused. Two random tests use a
 * second reading as the judge: a plain spelling for integers with an exponent, and the C library
 * for doubles. The TypesFastPaths tests aim at inputs near the edge of a shortcut, where the quick
 * and the general reading must give the same answer.
 */
#include "text/types.hpp"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace t = qdl::text;
using Cat = t::TypeCategory;

namespace {

// Codes are trimmed and matched without regard to case, and DP, SF and SCI need plain digits in
// front. The choice of Integer goes by spelling and not by value: 0DP is an integer, while 00DP,
// also zero places, is a decimal.
TEST(Types, ClassifyTypeCodes) {
  const std::pair<std::string_view, std::optional<Cat>> cases[] = {
      {"X", Cat::String},      {"T", Cat::String},    {"U", Cat::String},        {"ID", Cat::String},
      {"PA", Cat::String},     {"PT", Cat::String},   {"PU", Cat::String},       {"MC", Cat::String},
      {"XN", Cat::String},     {"RL", Cat::String},   {"DMS", Cat::String},      {" x ", Cat::String},
      {"0DP", Cat::Integer},   {"00DP", Cat::Decimal}, {" 2dp", Cat::Decimal},   {"12DP", Cat::Decimal},
      {"3SF", Cat::Decimal},   {"2SCI", Cat::Decimal}, {"dt", Cat::DateTime},    {"YN", Cat::Bool},
      {"", std::nullopt},      {"DP", std::nullopt},   {"SF", std::nullopt},     {"SCI", std::nullopt},
      {"2.5DP", std::nullopt}, {"E", std::nullopt},    {"+2DP", std::nullopt},   {"ABC", std::nullopt},
      {"\xEF\xBC\x92" "DP", std::nullopt},  // a full-width digit is not a digit
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(t::classify_type(code), want) << code;
  EXPECT_EQ(t::type_category_label(Cat::DateTime), "datetime");
  EXPECT_EQ(t::type_category_label(Cat::Enum), "enum");
}

TEST(Types, HintsAndPlaces) {
  EXPECT_EQ(t::display_hint_for(" 2dp"), "%.2f");
  // The digits go into the format as written, so a leading zero survives: 02DP gives %.02f and not
  // %.2f.
  EXPECT_EQ(t::display_hint_for("02DP"), "%.02f");
  EXPECT_EQ(t::display_hint_for("0DP"), "%.0f");
  EXPECT_EQ(t::display_hint_for("3SF"), "%.3g");
  EXPECT_EQ(t::display_hint_for("1SCI"), "%.1e");
  for (std::string_view none : {"X", "DP", "SCI", "+2DP", "DT"}) EXPECT_FALSE(t::display_hint_for(none)) << none;
  EXPECT_EQ(t::dp_places("0DP"), 0u);
  EXPECT_EQ(t::dp_places("12dp"), 12u);
  // Twenty nines exceed the largest 64-bit count, about 1.8e19, so the answer is no value and not
  // a wrapped number of places.
  EXPECT_FALSE(t::dp_places("99999999999999999999DP"));
  EXPECT_FALSE(t::dp_places("2SF"));
}

// A literal too large for a double reads as infinity and one too small as zero; neither is
// refused. What is refused is bad syntax, such as a decimal comma, an inner space, a hex prefix or
// an exponent without digits.
TEST(Types, NumberSyntax) {
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"1", 1.0},     {"+1.5", 1.5},     {"-.5", -0.5},         {"1.", 1.0},       {"1e3", 1000.0},
      {"1E-2", 0.01}, {"2.5e+1", 25.0},  {"1e400", HUGE_VAL},   {"-1e400", -HUGE_VAL}, {"1e-400", 0.0},
      {"INF", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
      {"", std::nullopt}, {".", std::nullopt}, {"1,5", std::nullopt}, {"1 5", std::nullopt},
      {"0x10", std::nullopt}, {"1e", std::nullopt}, {"nan(1)", std::nullopt}, {"++1", std::nullopt},
      {"1.2.3", std::nullopt}, {"e5", std::nullopt}, {"infinit", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(t::parse_number(text), want) << text;
  // NaN compares unequal even to itself, so it cannot stand in the table above and needs isnan.
  EXPECT_TRUE(std::isnan(*t::parse_number("NaN")));
  EXPECT_DOUBLE_EQ(*t::parse_number("4.9e-324"), 4.9e-324);  // subnormal, not flushed to zero
}

// A literal with an exponent reads as its plain spelling (the point moved,
// zeros added), which is read digit by digit: the two forms always agree.
TEST(Types, IntegerExponentFormsAgreeWithTheirPlainSpelling) {
  std::mt19937_64 rng(97);
  for (int trial = 0; trial < 20000; ++trial) {
    // Often near 2^63 = 9223372036854775808, where a double would round.
    std::string digits = rng() % 2 ? "92233720368547758" : "";
    // Adds one to eight random digits: 18 to 25 in all after the 17-digit prefix, 1 to 8 without
    // it. Both sides of the int64 limit are therefore reached.
    const std::size_t count = digits.size() + 1 + rng() % 8;
    while (digits.size() < count) digits += char('0' + rng() % 10);
    // The point may fall before the first digit or after the last, giving forms such as .12e3 and
    // 12.e3.
    const auto point = std::ptrdiff_t(rng() % (count + 1));  // digits before the point
    const int exponent = int(rng() % 49) - 24;
    const bool negative = rng() % 2;
    std::string with_exponent = (negative ? "-" : "") + digits.substr(0, std::size_t(point)) + "." +
                                digits.substr(std::size_t(point)) + "e" + std::to_string(exponent);
    // The plain spelling: the point `exponent` places to the right.
    std::ptrdiff_t moved = point + exponent;
    std::string all = digits;
    // A point left of the first digit needs leading zeros: digits 123, point 1 and exponent -3
    // give moved = -2, so all becomes 00123 and the plain form is 0.001230.
    if (moved < 0) {
      all.insert(0, std::size_t(-moved), '0');
      moved = 0;
    }
    if (std::size_t(moved) > all.size()) all.append(std::size_t(moved) - all.size(), '0');
    std::string plain = (negative ? "-" : "") + (moved == 0 ? "0" : all.substr(0, std::size_t(moved))) + "." +
                        all.substr(std::size_t(moved)) + "0";
    // Optionals are compared, so a number out of range must be refused in both spellings, not just
    // one.
    ASSERT_EQ(t::parse_integer_value(with_exponent), t::parse_integer_value(plain)) << with_exponent << " " << plain;
  }
}

// A fraction is cut toward zero, so -2.7 gives -2. The two limits differ: a fraction above
// INT64_MAX is dropped, but one below INT64_MIN makes the number refused. Exponents too long for
// an integer type must still be judged by their effect: a zero mantissa gives 0, a huge negative
// exponent gives 0, and a huge positive one is refused.
TEST(Types, IntegersAreReadExactly) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"2.7", 2},
      {"-2.7", -2},
      {"-0.5", 0},
      {"1e3", 1000},
      {"9223372036854775807", INT64_MAX},  // a double would round this to 2^63 and refuse it
      {"9223372036854775807.9", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775806", 9223372036854775806},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808.5", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"9.3e18", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"abc", std::nullopt},
      {"1e20", std::nullopt},
      // An exponent is read as exactly as a plain spelling of the same number.
      {"9.2233720368547758e18", 9223372036854775800},  // through a double: 2^63, refused
      {"92233720368547758e2", 9223372036854775800},
      {"922337203685477580.7e1", INT64_MAX},
      {"-9.223372036854775808e18", INT64_MIN},
      {"-9.2233720368547758085e18", std::nullopt},
      {"9.223372036854775808e18", std::nullopt},
      {"123456789012345678.9e-1", 12345678901234567},
      {"-1.9e0", -1},
      {"5e-1", 0},
      {"0.00e999999999999999999999", 0},
      {"1e999999999999999999999", std::nullopt},
      {"1e-999999999999999999999", 0},
      {"0.001e3", 1},
      {"+1E+2", 100},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(t::parse_integer_value(text), want) << text;
}

std::string json_of(std::optional<std::string_view> raw, std::string_view code) {
  return t::ags_value_json(t::parse_typed_value(raw, code));
}

TEST(Types, TypedValues) {
  const std::tuple<std::optional<std::string_view>, std::string_view, std::string_view> cases[] = {
      {std::nullopt, "X", "null"},
      {"", "2DP", "null"},
      {"   ", "DT", "null"},
      {"2.7", "0DP", "2"},
      {"-2.7", "0DP", "-2"},
      {"9.3e18", "0DP", "null"},
      {"nan", "0DP", "null"},
      {"1.50", "2DP", "1.5"},
      {"inf", "2DP", "null"},
      {"nan", "2DP", "null"},
      {"1e400", "2DP", "null"},
      {" yes ", "YN", "true"},
      {"0", "YN", "false"},
      {"maybe", "YN", "null"},
      {"2024-05-01T10:30", "DT", "\"2024-05-01 10:30:00\""},
      {"01/05/2024", "DT", "\"2024-05-01 00:00:00\""},
      {"2024-05-01 10:30:00.25", "DT", "\"2024-05-01 10:30:00.250\""},
      {"2024-05-01 10:30:00.000123", "DT", "\"2024-05-01 10:30:00.000123\""},
      {"2024-05-01T10:30:00.123456789", "DT", "\"2024-05-01 10:30:00.123456789\""},
      {"2024/05/01", "DT", "\"2024-05-01 00:00:00\""},
      {"2024-13-01", "DT", "null"},
      {"2023-02-29", "DT", "null"},
      {"2024-02-29", "DT", "\"2024-02-29 00:00:00\""},
      {"2024-05-01 24:00", "DT", "null"},
      {" x ", "ABC", "\"x\""},
      {"a\"b\t", "X", "\"a\\\"b\""},
  };
  for (const auto& [raw, code, want] : cases)
    EXPECT_EQ(json_of(raw, code), want) << (raw ? *raw : "<absent>") << " / " << code;
  EXPECT_EQ(t::ags_value_json(t::AgsValue::of_text("\x01\x7F/")), "\"\\u0001\x7F/\"");
  // Equality includes the kind of value: 1 read as 0DP is an integer and as 2DP a decimal, so they
  // differ. The number of places in the code is not part of the value, which is why 1.5 and 1.50
  // match below.
  EXPECT_FALSE(t::parse_typed_value("1", "0DP") == t::parse_typed_value("1", "2DP"));
  EXPECT_TRUE(t::parse_typed_value("1.5", "2DP") == t::parse_typed_value("1.50", "3DP"));
}

// The digits are the shortest that read back to the same double. 1e15 and 0.00001 are still
// written out, while 1e16 and 1.5e-7 take an exponent. Written-out whole numbers keep a trailing
// .0, and negative zero keeps its sign.
TEST(Types, JsonNumbers) {
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},         {1e15, "1000000000000000.0"}, {1e16, "1e16"},      {1234.5, "1234.5"},
      {0.00001234, "0.00001234"}, {1e-5, "0.00001"},    {1.5e-7, "1.5e-7"},    {1.2345678901234568e20, "1.2345678901234568e20"},
      {0.0, "0.0"},         {-0.0, "-0.0"},             {-2.5, "-2.5"},        {0.1, "0.1"},
      {123456789012345680.0, "1.2345678901234568e17"},  {5e-324, "5e-324"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(t::json_number(v), want);
}

TEST(Types, DateTimeUnits) {
  // The number is the length of the unit after trimming: 12 characters with its spaces, 10
  // without. The flag is true for the full date and false for the bare time and the bare year
  // below.
  EXPECT_EQ(t::datetime_unit_template(" yyyy-mm-dd "), (std::pair<bool, std::size_t>{true, 10}));
  EXPECT_EQ(t::datetime_unit_template("hh:mm"), (std::pair<bool, std::size_t>{false, 5}));
  EXPECT_EQ(t::datetime_unit_template("YYYY"), (std::pair<bool, std::size_t>{false, 4}));

  const t::NaiveDateTime jan1{2024, 1, 1, 0, 0, 0, 0};
  // Parts the unit leaves out take their first value: a year alone means 1 January at midnight.
  EXPECT_EQ(t::parse_datetime_for_unit("2024", "yyyy"), jan1);
  EXPECT_FALSE(t::parse_datetime_for_unit("2024-05-01", "yyyy"));
  EXPECT_EQ(t::parse_datetime_for_unit(" 2024-05 ", "yyyy-mm"), (t::NaiveDateTime{2024, 5, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(t::parse_datetime_for_unit("2024-13", "yyyy-mm"));
  // A date unit still accepts a text with a time and keeps the time, unlike the year unit above,
  // which refuses anything longer than a year.
  EXPECT_EQ(t::parse_datetime_for_unit("2024-05-01 10:00", "yyyy-mm-dd"),
            (t::NaiveDateTime{2024, 5, 1, 10, 0, 0, 0}));

  // Short text is completed from the template: 7 characters are given and 10 wanted, so the
  // template supplies -01.
  EXPECT_EQ(t::fill_datetime_template("2024-05", 10, t::kDateTimeTemplate), "2024-05-01");
  // Text longer than the wanted length is cut only if the part dropped equals the template. Here
  // that is a midnight time; in the next case 10:00 would be lost, so there is no result.
  EXPECT_EQ(t::fill_datetime_template("2024-05-01 00:00", 10, t::kDateTimeTemplate), "2024-05-01");
  EXPECT_FALSE(t::fill_datetime_template("2024-05-01 10:00", 10, t::kDateTimeTemplate));
  EXPECT_EQ(t::fill_datetime_template("10:30", 12, t::kTimeTemplate), "10:30:00.000");
}

TEST(Types, CanonicalDateTimeText) {
  EXPECT_EQ(t::format_datetime_canonical({2024, 5, 1, 10, 30, 0, 500000000}), "2024-05-01 10:30:00.500");
  // Years have at least four digits. Beyond 9999 a plus sign is written, and a negative year keeps
  // its minus in front of the padding: -1 becomes -0001.
  EXPECT_EQ(t::format_datetime_canonical({10000, 1, 1, 0, 0, 0, 0}), "+10000-01-01 00:00:00");
  EXPECT_EQ(t::format_datetime_canonical({-1, 1, 1, 0, 0, 0, 1}), "-0001-01-01 00:00:00.000000001");
  EXPECT_EQ(t::format_datetime_canonical({5, 1, 1, 0, 0, 0, 0}), "0005-01-01 00:00:00");
}

}  // namespace

// ---- Fast paths agree with the general readings ----------------------------------

namespace {

// The nearest double by the C library: the reference for every decimal literal.
double strtod_c(const std::string& s) {
  // Made once and kept for the life of the process. The fixed C locale matters because plain
  // strtod follows the process locale, where the decimal sign may be a comma.
  static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return ::strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

TEST(TypesFastPaths, PlainDecimalsAreCorrectlyRounded) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles; it must round to the even
  // neighbour, 9007199254740992. Other entries lie around the sizes where digits or powers of ten
  // stop being exact in a double.
  const char* cases[] = {
      "0.1", "0.3", "123.456", "-0.00", "+7.25", "1.", ".5", "00012.50", "9007199254740992", "9007199254740993",
      "1234567890123456789", "12345678901234567890", "0.0000000000000000000001", "0.00000000000000000000001",
      "4503599627370497.5", "2.2250738585072014", "179769313486231570000", "-98765.4321",
  };
  for (const char* c : cases) {
    auto v = t::parse_number(c);
    ASSERT_TRUE(v) << c;
    const double want = strtod_c(c);
    EXPECT_EQ(*v, want) << c;
    // Zero and negative zero compare equal, so the sign of -0.00 has to be checked on its own.
    EXPECT_EQ(std::signbit(*v), std::signbit(want)) << c;
  }
  // Random digit strings with a point somewhere: bit-exact against strtod.
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 20000; ++i) {
    // One to twenty digits: short ones are exact in a double, and the longest can exceed even an
    // unsigned 64-bit integer.
    const int digits = 1 + int(rng() % 20);
    std::string s;
    for (int d = 0; d < digits; ++d) s.push_back(char('0' + rng() % 10));
    const std::size_t point = rng() % (s.size() + 1);
    // About one string in four gets no point and stays a whole number.
    if (rng() % 4 != 0) s.insert(point, ".");
    if (s == ".") continue;
    auto v = t::parse_number(s);
    ASSERT_TRUE(v) << s;
    ASSERT_EQ(*v, strtod_c(s)) << s;
  }
  for (const char* bad : {"", ".", "1..2", "1.2.", "+", "1 2", "0x10", "1,5"}) EXPECT_FALSE(t::parse_number(bad)) << bad;
}

TEST(TypesFastPaths, IntegersAtTheFastPathsEdge) {
  // Any 18-digit number is below 10^18 and fits an int64. With 19 digits some fit and some do not,
  // so the limit has to be checked.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"999999999999999999", 999999999999999999},           // 18 digits: fast path
      {"-999999999999999999", -999999999999999999},
      {"9223372036854775807", INT64_MAX},                     // 19 digits: exact general path
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-000", 0},
      {"+5", 5},
      {"12a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(t::parse_integer_value(text), want) << text;
}

TEST(TypesFastPaths, IsoDateTimesAndTheirNeighbours) {
  using DT = t::NaiveDateTime;
  // Values out of range are refused and not carried over: 24:00, minute 60 and second 60 all fail,
  // as does a point with no digits after it. Slashed dates that end in the year put the day first,
  // so 01/05/2024 is 1 May, and a two-digit year is taken literally as year 24.
  const std::pair<const char*, std::optional<DT>> cases[] = {
      {"2024-05-01", DT{2024, 5, 1, 0, 0, 0, 0}},
      {" 2024-05-01T10:07 ", DT{2024, 5, 1, 10, 7, 0, 0}},
      {"2024-05-01 10:07:09", DT{2024, 5, 1, 10, 7, 9, 0}},
      {"2024-05-01T10:07:09.5", DT{2024, 5, 1, 10, 7, 9, 500000000}},
      {"2024-05-01T10:07:09.1234567891", DT{2024, 5, 1, 10, 7, 9, 123456789}},  // digits past nine are read, not kept
      {"2024-02-29", DT{2024, 2, 29, 0, 0, 0, 0}},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-05-01T24:00", std::nullopt},
      {"2024-05-01 10:60", std::nullopt},
      {"2024-05-01 10:07:60", std::nullopt},
      {"2024-05-01T10:07:09.", std::nullopt},
      {"2024-05-01X10:07", std::nullopt},
      // Shapes the fixed-width reading leaves to the general patterns.
      {"2024-5-1", DT{2024, 5, 1, 0, 0, 0, 0}},
      {"2024-05-01 9:07", DT{2024, 5, 1, 9, 7, 0, 0}},
      {"24-05-01", DT{24, 5, 1, 0, 0, 0, 0}},
      {"01/05/2024", DT{2024, 5, 1, 0, 0, 0, 0}},
      {"2024/05/01", DT{2024, 5, 1, 0, 0, 0, 0}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(t::parse_ags_datetime(text), want) << text;
}

TEST(TypesFastPaths, CaseFoldingBeyondAsciiStillApplies) {
  // Full upper-casing maps U+017F LATIN SMALL LETTER LONG S to "S": the
  // ASCII-only shortcut must not decide for such text.
  EXPECT_EQ(t::parse_yes_no("ye\xC5\xBF"), true);
  // The literal is split because f is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(t::classify_type("2\xC5\xBF" "f"), Cat::Decimal);
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {" y ", true}, {"True", true}, {"0", false}, {"nO", false}, {"\xC2\xA0" "FALSE", false},
      {"maybe", std::nullopt}, {"", std::nullopt}, {"yes please", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(t::parse_yes_no(text), want) << text;
  EXPECT_EQ(t::classify_type(" 2dp\t"), Cat::Decimal);
  // The bytes before yn are U+2003, an em space, so trimming must know Unicode spaces as well as
  // ASCII ones.
  EXPECT_EQ(t::classify_type("\xE2\x80\x83yn"), Cat::Bool);
  EXPECT_EQ(t::classify_type(std::string(30, 'X')), std::nullopt);
}

TEST(TypesFastPaths, TrimCellMatchesUnicodeTrim) {
  // The e with an acute accent must survive although its bytes lie above ASCII, as the Unicode
  // spaces' bytes do. The tilde and exclamation mark are the last and first visible ASCII
  // characters, the edges of a simple range test.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "abc"}, {" abc", "abc"}, {"abc\t", "abc"}, {"\xC2\xA0" "a b" "\xE2\x80\x83", "a b"},
      {"", ""}, {"   ", ""}, {"\xC3\xA9", "\xC3\xA9"}, {"~x!", "~x!"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(t::trim_cell(text), std::string_view(want)) << text;
}
