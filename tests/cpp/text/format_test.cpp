/*
 * Checks how numbers, cell values and date-times are turned into text, and how counts in type
 * codes are judged. Numbers take two routes: doubles go through the format functions, and decimal
 * literals through the round_decimal functions, which work on the written digits. The routes may
 * differ on ties, so the tables pin those down one by one. The random tests compare format_fixed
 * with std::to_chars, then the literal route with the double route away from ties. Their
 * generators have fixed seeds, which makes a failing value repeatable.
 */
#include "text/format.hpp"
#include "text/types.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>

namespace t = qdl::text;
using V = t::CellValue;

namespace {

TEST(Format, ValuesByTypeCode) {
  // The code is matched without regard to case or outer spaces. "0DP" is stricter than "00DP": 2.5
  // stays "2.5" under the first and rounds to "2" under the second, while text and 9.3e18, which
  // is past the 64-bit signed range, come out empty. "DT" drops a zero fraction and then a
  // midnight joined by T, but keeps midnight after a space and the fraction .500.
  const std::tuple<V, std::string_view, std::string_view> cases[] = {
      {V::null(), "2DP", ""},
      {V::of_bool(true), "YN", "Y"},
      {V::of_bool(false), " yn ", "N"},
      {V::of_bool(true), "X", "true"},
      {V::of_integer(5), "2DP", "5.00"},
      {V::of_integer(5), "0DP", "5"},
      {V::of_integer(-5), "0DP", "-5"},
      {V::of_integer(5), "2SCI", "5.00e0"},
      {V::of_float(1234.5), "3SF", "1230"},
      {V::of_float(2.5), "0DP", "2.5"},
      {V::of_float(2.5), "00DP", "2"},
      {V::of_float(9.3e18), "0DP", ""},
      {V::of_text("abc"), "0DP", ""},
      {V::of_text("abc"), "2DP", "abc"},
      {V::of_bool(true), "2DP", "true"},
      {V::of_float(0.1), "X", "0.1"},
      {V::of_float(1.0), "X", "1.0"},
      {V::of_float(NAN), "X", ""},
      {V::of_integer(7), "X", "7"},
      {V::of_float(12345.678), "2SCI", "1.23e4"},
      {V::of_float(0.00012345), "2sci", "1.23e-4"},
      {V::of_float(0.0), "2SCI", "0.00e0"},
      {V::of_float(1.5), "XDP", "2"},   // places that do not read as a number count as 0
      {V::of_float(1.25), "+1DP", "1.2"},
      {V::of_text("2024-05-01T00:00:00.000"), "DT", "2024-05-01"},
      {V::of_text("10:00:00.000"), "DT", "10:00:00"},
      {V::of_text("2024-05-01 00:00:00"), "DT", "2024-05-01 00:00:00"},
      {V::of_text("2024-05-01T10:00:00.500"), "DT", "2024-05-01T10:00:00.500"},
      {V::of_text("a..00"), "DT", "a"},
  };
  for (const auto& [value, code, want] : cases) EXPECT_EQ(t::format_value_for_type(value, code), want) << code;
  // The number of places is capped, so a request for 40 gives a shorter text.
  EXPECT_EQ(t::format_value_for_type(V::of_float(1.5), "40DP"), "1.500000000000000000000000000000");
}

// The fast path of fixed notation agrees with the correctly rounded
// conversion of the standard library: random values near every magnitude,
// exact ties and products that round onto a half.
TEST(Format, FixedAgreesWithTheLibraryConversion) {
  std::mt19937_64 rng(20240501);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 17);
  std::uniform_int_distribution<unsigned> places(0, 18);
  // The reference result: to_chars with a precision rounds the exact binary value. The sign is
  // added only where the text lacks one, so negative zero can be compared too.
  auto library = [](double x, unsigned d) {
    char buf[800];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, int(d));
    std::string s(buf, r.ptr);
    if (std::signbit(x) && s[0] != '-') s.insert(s.begin(), '-');
    return s;
  };
  // Both zeros, exact ties, the smallest subnormal, and values around 2^53, 2^62 and just under
  // 2^63, where integer arithmetic on a scaled value would run out of room. 123456789.125 is an
  // exact tie at two places.
  const double edges[] = {0.0,  -0.0, 0.5,  1.5,  2.5,   -2.5, 0.05, 0.15,  1e15,  1e-300, 5e-324, -5e-324,
                          9.223372036854775e18, 4.611686018427388e18, 9.007199254740993e15, 123456789.125};
  for (double x : edges)
    for (unsigned d = 0; d <= 16; ++d) ASSERT_EQ(t::format_fixed(x, d), library(x, d)) << x << " " << d;
  for (int i = 0; i < 200000; ++i) {
    const unsigned d = places(rng);
    double x = mantissa(rng) * std::pow(10.0, exponent(rng));
    // Leaves d + 1 decimals, so about one value in ten ends in a 5 just past the last kept place.
    if (i % 3 == 0) x = std::round(x * std::pow(10.0, d + 1)) / std::pow(10.0, d + 1);  // near ties
    // A half divided by a power of two is still exact in binary: 3.5 / 32 is 0.109375. This
    // replaces the value of the step above when both apply.
    if (i % 5 == 0) x = (std::floor(x) + 0.5) / double(1u << (i % 7));                  // exact halves
    ASSERT_EQ(t::format_fixed(x, d), library(x, d)) << x << " " << d;
  }
  // Decimal halves and the doubles on either side of them, where the scaled
  // value in double precision lands on or next to a half.
  std::uniform_int_distribution<std::int64_t> whole(0, std::int64_t(1) << 40);
  for (unsigned d = 0; d <= 15; ++d) {
    for (int i = 0; i < 3000; ++i) {
      // Covers 0 to 99 in full, then random values shifted right by 0 to 39 bits so that small and
      // large magnitudes both occur.
      const std::int64_t k = i < 100 ? i : whole(rng) >> (i % 40);
      // With k = 12 and d = 2 this is 12.5 / 100 = 0.125, halfway between 0.12 and 0.13.
      const double half = (double(k) + 0.5) / std::pow(10.0, d);
      // The neighbours one step below and above the half catch a fast path that takes a value
      // close to a tie for the tie itself.
      for (const double x : {half, std::nextafter(half, 0.0), std::nextafter(half, 1e300), -half})
        ASSERT_EQ(t::format_fixed(x, d), library(x, d)) << x << " " << d;
    }
  }
}

// The tie is judged on the exact binary value. 0.125 and 0.375 are true ties and go to the even
// digit, 0.12 and 0.38, but the double written 2.675 lies just below the half and gives 2.67. A
// negative value that rounds to zero keeps its sign.
TEST(Format, DoubleFormsRoundTiesToEven) {
  EXPECT_EQ(t::format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(t::format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(t::format_fixed(0.375, 2), "0.38");
  EXPECT_EQ(t::format_fixed(-0.0, 2), "-0.00");
  EXPECT_EQ(t::format_fixed(-0.001, 2), "-0.00");
  EXPECT_EQ(t::format_plain(1e21), "1000000000000000000000");
  EXPECT_EQ(t::format_plain(0.00000015), "0.00000015");
  EXPECT_EQ(t::format_plain(-0.0), "-0");
  EXPECT_EQ(t::format_plain(3.0), "3");
  EXPECT_EQ(t::format_plain(123.456), "123.456");
  // Large doubles: the shortest digits padded with zeros, not the exact binary value.
  EXPECT_EQ(t::format_plain(1e23), "100000000000000000000000");
  EXPECT_EQ(t::format_plain(18446744073709551616.0), "18446744073709552000");
  EXPECT_EQ(t::format_plain(-1.5e300), "-15" + std::string(299, '0'));
  EXPECT_EQ(t::format_plain(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(t::format_plain(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(t::format_plain(-2.5e-5), "-0.000025");
  EXPECT_EQ(t::format_sig_figs(3, 1.23e25), "12300000000000000000000000");
  EXPECT_EQ(t::format_exponent(1.25, 1), "1.2e0");
  EXPECT_EQ(t::format_exponent(-12345.0, 0), "-1e4");
  // 309 whole digits, the point and one decimal make 311, so the output must not be cut to a small
  // fixed buffer.
  EXPECT_EQ(t::format_fixed(1.7976931348623157e308, 1).size(), 311u);
}

TEST(Format, SignificantFigures) {
  // The unit follows from the leading digit: 95 at one figure has unit 10, and 9.5 units round to
  // 10, giving 100. -250 is 2.5 units of 100, and the tie goes away from zero to -300. A zero gets
  // n - 1 decimals and loses its sign, and a count of 40 is capped.
  const std::tuple<std::uint64_t, double, std::string_view> cases[] = {
      {3, 0.012345, "0.0123"}, {3, 1.5, "1.50"},   {3, 12345.0, "12300"}, {0, 123.0, "0"},
      {2, -0.0, "0.0"},        {3, 0.0, "0.00"},   {1, 0.0, "0"},         {2, 95.0, "95"},
      {1, 95.0, "100"},        {1, -250.0, "-300"}, {40, 1.0, "1.00000000000000000000000000000"},
  };
  for (const auto& [n, x, want] : cases) EXPECT_EQ(t::format_sig_figs(n, x), want) << n << " " << x;
  // At tens and above the kept figures, then the unit's zeros: a double's
  // product of the two is mostly another number. Ties in the shortest digits
  // go away from zero, whichever side of them the double lies.
  const std::tuple<std::uint64_t, double, std::string> large[] = {
      {2, 4.1e29, "41" + std::string(28, '0')},   {2, 8.875e24, "89" + std::string(23, '0')},
      {2, 4.05e200, "41" + std::string(199, '0')}, {1, -2.5e300, "-3" + std::string(300, '0')},
      {3, 9.9951e307, "100" + std::string(306, '0')},
  };
  for (const auto& [n, x, want] : large) EXPECT_EQ(t::format_sig_figs(n, x), want) << n << " " << x;
  // Rounding beyond the largest double, and a unit beyond it: the exact
  // decimal, never a non-finite value formatted.
  const std::tuple<std::uint64_t, double, std::string> beyond[] = {
      {1, 1.7976931348623157e308, "2" + std::string(308, '0')},
      {2, -1.7976931348623157e308, "-18" + std::string(307, '0')},
      {3, 1.7976931348623157e308, "180" + std::string(306, '0')},
      {0, 1e308, "0"},
      {0, -1.7976931348623157e308, "-0"},
  };
  for (const auto& [n, x, want] : beyond) EXPECT_EQ(t::format_sig_figs(n, x), want) << n << " " << x;
  // The same overflow has to hold when the request arrives as a type code.
  EXPECT_EQ(t::format_value_for_type(t::CellValue::of_float(1.7976931348623157e308), "1SF"),
            "2" + std::string(308, '0'));
}

// A carry into a new decade leaves format_sig_figs' text a figure too many to
// pass itself; counted after the carry, it does. Other texts stay.
TEST(Format, SignificantFiguresCountedAfterACarry) {
  // 9.9926 at two figures starts with one decimal and rounds to "10.0", three figures; settling it
  // gives "10". Texts without such a carry, such as 1.25 or 12300, must come back unchanged.
  const std::tuple<std::uint64_t, double, std::string_view> cases[] = {
      {2, 9.9926, "10"},    {1, 0.95616, "1"},   {1, 0.009913, "0.01"}, {3, -99.96, "-100"},
      {1, 9.6, "10"},       {2, 996.0, "1000"},  {3, 1.245, "1.25"},    {1, 45.0, "50"},
      {2, 0.0, "0.0"},      {3, 12345.0, "12300"},
  };
  for (const auto& [n, x, want] : cases) {
    const std::string settled = t::sig_figs_after_carry(n, t::format_sig_figs(n, x));
    EXPECT_EQ(settled, want) << n << " " << x;
    // The settled text is a fixed point: read back as a number and formatted with the same count,
    // it gives itself.
    EXPECT_EQ(t::format_sig_figs(n, *t::parse_number(settled)), settled) << n << " " << x;
  }
}

TEST(Format, ACountThatCannotFormatANumberIsNotUsable) {
  // Zero is a usable count for DP and SCI, a leading plus is allowed, and codes that take no count
  // pass as well.
  for (std::string_view code : {"0DP", "2DP", "+2DP", "12DP", "1SF", "+3SF", "0SCI", "2SCI", "+2SCI", "X", "DT", "PA", "YN"})
    EXPECT_TRUE(t::has_usable_count(code)) << code;
  // Zero figures cannot show a number, so "0SF" fails where "0DP" passes. The others have a
  // missing, negative, fractional or non-digit count, or one too long for an integer.
  for (std::string_view code : {"DP", "SF", "0SF", "+0SF", "+DP", "2 DP", "-1DP", "2\"DP", "1.5DP",
                                "99999999999999999999999DP", "A2SF",
                                "SCI", "2 SCI", "ASCI", "-1SCI"})
    EXPECT_FALSE(t::has_usable_count(code)) << code;
}

// Lets an optional string be compared with plain text, with a refusal staying empty. The view
// borrows from the argument, so a temporary passed here must be used within the same full
// expression, as the assertions do.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Decimal text is rounded in its own digits, ties to even (a significant-figures
// tie at tens or above away from zero), with no double in between.
TEST(Format, DecimalTextRounding) {
  using Want = std::optional<std::string>;
  // 9007199254740993 is 2^53 + 1, which no double holds, so its last digit shows that the literal
  // was never converted. 2.675 is a real tie here and goes to 2.68, where the double gives 2.67. A
  // literal is refused when malformed or when its value is outside the range of a double; zero
  // passes with any exponent shown.
  const std::tuple<std::string_view, unsigned, Want> fixed[] = {
      {"9007199254740993", 1, "9007199254740993.0"},
      {"0.1234567890123456789", 25, "0.1234567890123456789000000"},
      {"123456789012345678901.5", 0, "123456789012345678902"},
      {"2.675", 2, "2.68"},        {"0.125", 2, "0.12"},      {"0.375", 2, "0.38"},
      {"-0.001", 2, "-0.00"},      {"-0", 1, "-0.0"},         {"0e999999", 2, "0.00"},
      {"999.995", 2, "1000.00"},   {"0.5", 0, "0"},           {"1.5", 0, "2"},
      {"0.0005", 3, "0.000"},      {"0.00051", 3, "0.001"},   {"4.5e-1", 0, "0"},
      {"+12.5E+1", 1, "125.0"},    {".5", 1, "0.5"},          {"5.", 0, "5"},
      {"1e308", 0, "1" + std::string(308, '0')},
      {"2e308", 2, std::nullopt},  {"1e-400", 2, std::nullopt}, {"-1e99999999999", 0, std::nullopt},
      {"inf", 2, std::nullopt},    {"nan", 2, std::nullopt},    {"", 2, std::nullopt},
      {"1e", 2, std::nullopt},     {"--1", 2, std::nullopt},    {" 1", 2, std::nullopt},
      {"1,5", 2, std::nullopt},
  };
  for (const auto& [literal, d, want] : fixed) EXPECT_EQ(t::round_decimal_fixed(literal, d), want) << literal;
  // A carry moves the exponent: -99950 is -9.995e4, the tie rounds to 10.00, and the result is
  // -1.00e5. Ties go to even, so 8.5 gives 8e0 and 9.5 gives 1e1.
  const std::tuple<std::string_view, unsigned, Want> exponent[] = {
      {"1500", 2, "1.50e3"},     {"0.00002", 1, "2.0e-5"},  {"2.675", 2, "2.68e0"},  {"2.665", 2, "2.66e0"},
      {"-99950", 2, "-1.00e5"},  {"9.5", 0, "1e1"},         {"8.5", 0, "8e0"},       {"0", 2, "0.00e0"},
      {"-0.0", 1, "-0.0e0"},     {"1e-300", 1, "1.0e-300"}, {"12345678901234567890123", 3, "1.235e22"},
  };
  for (const auto& [literal, d, want] : exponent)
    EXPECT_EQ(t::round_decimal_exponent(literal, d), want) << literal;
  // Figures are counted after a carry, so 9.96 at two gives "10". With zero figures 567 is 0.567
  // of a unit of 1000 and rounds up to 1000, while -123 falls to "-0". Ties depend on size: 25
  // goes up to 30, but 1.25 goes to the even 1.2. The range limit applies to the literal and not
  // the result: 2e308 may come out, 1e309 may not go in.
  const std::tuple<std::uint64_t, std::string_view, Want> figures[] = {
      {3, "0.012345", "0.0123"}, {3, "1.5", "1.50"},  {3, "12345", "12300"}, {0, "123", "0"},
      {0, "567", "1000"},        {0, "-123", "-0"},   {2, "-0.0", "0.0"},    {1, "0", "0"},
      {1, "25", "30"},           {1, "35", "40"},     {1, "-250", "-300"},   {3, "1.015", "1.02"},
      {2, "9.96", "10"},         {3, "9.996", "10.0"},  {1, "0.95616", "1"}, {1, "0.009913", "0.01"},
      {2, "125", "130"},         {2, "1.25", "1.2"},  {3, "99.95", "100"},
      {20, "123456789012345678901", "123456789012345678900"},
      {40, "1", "1.00000000000000000000000000000"},
      {1, "1.7976931348623157e308", "2" + std::string(308, '0')},
      {1, "1e309", std::nullopt},
  };
  for (const auto& [n, literal, want] : figures) EXPECT_EQ(t::round_decimal_sig_figs(n, literal), want) << literal;
}

// Off the decimal ties, and within the 15 digits every double holds, the
// text of a double's shortest digits rounds as the double itself does: a tie
// between them would be shorter digits of the same double.
TEST(Format, DecimalTextRoundingAgreesWithTheDoubleOffTies) {
  std::mt19937_64 rng(20250601);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 17);
  std::uniform_int_distribution<unsigned> places(0, 15);
  for (int i = 0; i < 100000; ++i) {
    const unsigned d = places(rng);
    double x = mantissa(rng) * std::pow(10.0, exponent(rng));
    if (i % 3 == 0) x = std::round(x * std::pow(10.0, d + 1)) / std::pow(10.0, d + 1);  // near ties
    char buf[64];
    // The shortest digits that read back as x. Each of these strings copies the buffer before the
    // next conversion overwrites it.
    const std::string literal(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
    const std::string plain(buf, std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed).ptr);
    const std::size_t point = plain.find('.');
    const std::size_t decimals = point == std::string::npos ? 0 : plain.size() - point - 1;
    // One decimal more than asked, ending in 5, is a tie in the digits but rarely in the binary
    // value, so the two routes may rightly differ: 2.675 at two places gives 2.68 from text and
    // 2.67 from the double.
    if (decimals == d + 1 && plain.back() == '5') continue;  // a decimal tie
    // Zero is handled apart because its logarithm is minus infinity, which cannot be converted to
    // int. 123.4 gives floor(2.09) + 1 = 3 whole digits, so up to 12 places are compared.
    const int whole_digits = x == 0 ? 1 : std::max(1, int(std::floor(std::log10(std::fabs(x)))) + 1);
    if (whole_digits + int(d) > 15) continue;
    ASSERT_EQ(view(t::round_decimal_fixed(literal, d)), t::format_fixed(x, d)) << literal << " " << d;
    const std::string scientific(buf, std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr);
    // The position of the e, less the sign and the point: in "-1.25e-03" it is 5, which leaves 3
    // digits.
    const std::size_t mantissa_digits = scientific.find('e') - (scientific[0] == '-') - (x != 0 ? 1 : 0);
    // The same tie test for scientific form: 1.25 at one place has d + 2 = 3 digits and ends in 5.
    if (mantissa_digits == d + 2 && scientific[scientific.find('e') - 1] == '5') continue;
    ASSERT_EQ(view(t::round_decimal_exponent(literal, d)), t::format_exponent(x, d)) << literal << " " << d;
  }
}

TEST(Format, ZeroPadDecimal) {
  // Padding only adds zeros and never rounds, so 1.234 at two places is refused instead of
  // shortened. A digit is needed before the point, and a plus sign or an exponent is refused. The
  // count of 2^40 must be turned down before any text of that length is built.
  const std::tuple<std::string_view, std::uint64_t, std::optional<std::string_view>> cases[] = {
      {"12", 2, "12.00"},  {"-0.5", 3, "-0.500"}, {" 7 ", 1, "7.0"},   {"12.", 0, "12"},
      {".5", 2, std::nullopt}, {"", 2, std::nullopt}, {"1.234", 2, std::nullopt}, {"+1", 1, std::nullopt},
      {"1e3", 2, std::nullopt}, {"1.2", std::uint64_t(1) << 40, std::nullopt},
  };
  for (const auto& [text, places, want] : cases) {
    // The result is kept in a variable so that the view made from it below still has an owner.
    auto got = t::zero_pad_decimal(text, places);
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, want) << text;
  }
}

TEST(Format, DateTimesToTheirUnitShape) {
  // Missing parts are filled with their lowest value, 01 for month and day and 00 for times. Parts
  // are cut only if nothing is lost: 10:30:00 becomes 10:30, but 10:30:15 is refused. The
  // separator of the value is kept, so a space survives a unit written with T. Slashed dates and
  // units are refused.
  const std::tuple<std::string_view, std::string_view, std::optional<std::string_view>> cases[] = {
      {"10:30", "hh:mm:ss", "10:30:00"},
      {"10:30:15", "hh:mm", std::nullopt},
      {"10:30:00", "hh:mm", "10:30"},
      {"2024", " yyyy-mm-dd ", "2024-01-01"},
      {"2024/05/01", "yyyy-mm-dd", std::nullopt},
      {"2024-05", "yyyy-mm-ddThh:mm", "2024-05-01T00:00"},
      {"2024-05-01T00:00:00", "yyyy-mm-dd", "2024-05-01"},
      {"2024-05-01 10:00", "yyyy-mm-dd", std::nullopt},
      {"2024-05-01 10:00", "yyyy-mm-ddThh:mm", "2024-05-01 10:00"},
      {"2024-05-01T10:00:00.123", "yyyy-mm-ddThh:mm:ss.sss", "2024-05-01T10:00:00.123"},
      {"2024-05-01", "dd/mm/yyyy", std::nullopt},
  };
  for (const auto& [value, unit, want] : cases) {
    auto got = t::normalise_datetime_for_unit(value, unit);
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, want) << value << " / " << unit;
  }
}

}  // namespace
