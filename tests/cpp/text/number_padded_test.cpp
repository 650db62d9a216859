// The word-at-a-time reading of short number literals against parse_number:
// the same answer, bit for bit, for every literal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "text/types.hpp"

namespace t = qdl::text;

namespace {

// Both readings of `literal`, with `after` in the bytes that follow it.
void expect_same(const std::string& literal, char after = '"') {
  // Eight bytes of `after` follow the literal, so a word load starting at its first byte stays
  // inside the string even when the literal is empty. The view ends before them, so they must not
  // change the answer.
  std::string padded = literal + std::string(8, after);
  const std::string_view view(padded.data(), literal.size());
  const std::optional<double> want = t::parse_number(literal);
  const std::optional<double> got = t::parse_number_padded(view);
  // The assertion leaves the helper when only one reading has a value, so `*got` below is
  // dereferenced only when both have one.
  ASSERT_EQ(got.has_value(), want.has_value()) << literal;
  if (!want) return;
  // A NaN compares unequal to itself and can have many bit patterns, so being NaN is all that is
  // asked of the other reading.
  if (std::isnan(*want)) {
    EXPECT_TRUE(std::isnan(*got)) << literal;
    return;
  }
  std::uint64_t a, b;
  std::memcpy(&a, &*want, 8);
  std::memcpy(&b, &*got, 8);
  EXPECT_EQ(a, b) << literal;  // the sign of a zero included
}

TEST(NumberPadded, EdgeLiterals) {
  // Lengths on both sides of eight characters, and near misses of a digit: '/' and ':' are the
  // ASCII neighbours of '0' and '9', and 0xB9 is '9' (0x39) with the top bit set.
  const char* cases[] = {
      "0", "-0", "+0", "0.0", "-0.0", ".5", "-.5", "5.", "-5.", ".", "-.", "+", "-", "", "1", "12.34", "-12.34",
      "99999999", "-99999999", "9999999.9", ".9999999", "0.0000001", "00000000", "1234567.8", "12345678",
      "123456789", "1234567.89", "-12345678", "+12345678", "1..2", "1.2.", "..", "1e5", "1E5", "-1e-5", "inf",
      "-Inf", "nan", "NaN", "1 2", " 1", "1 ", "0x10", "1,5", "1/2", "12:34", "1-2", "1+2", "abcdefgh", "\x80",
      "1\x80", "\xff.5", "9.\xb9", "/", ":", "1:", "/1", "0.1", "0.3", "2.675", "1.005", "8.5e-2",
      "9007199.254740993", "0.30000000000000004", "3.14159265358979323846", "-00.50"};
  for (const char* c : cases) {
    expect_same(c);
    expect_same(c, '7');  // digits after the literal must not be read as part of it
    // Reading one byte too far would turn "1.2" into "1.2.", a different literal.
    expect_same(c, '.');
  }
}

// Up to ten characters drawn from `alphabet`.
std::string random_literal(std::mt19937_64& rng, std::string_view alphabet) {
  const std::size_t len = rng() % 11;
  std::string s;
  for (std::size_t k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
  return s;
}

TEST(NumberPadded, RandomShortLiteralsMatch) {
  // A fixed seed gives the same literals on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261213);
  // 40 of the 51 characters are digits, which keeps many of the literals close to real numbers.
  const std::string_view alphabet = "0123456789012345678901234567890123456789..-+eE /:\x7f\x80";
  for (int i = 0; i < 200000; ++i) expect_same(random_literal(rng, alphabet));
  // Well-formed decimals of every length and point position.
  for (int i = 0; i < 200000; ++i) {
    const std::size_t digits = 1 + rng() % 9;
    std::string s = rng() % 3 == 0 ? "-" : "";
    // With 3 digits, 0 gives ".ddd", 3 gives "ddd." through the check after the loop, and 4 gives
    // no point.
    const std::size_t point = rng() % (digits + 2);
    for (std::size_t k = 0; k < digits; ++k) {
      if (k == point) s.push_back('.');
      s.push_back(static_cast<char>('0' + rng() % 10));
    }
    if (point == digits) s.push_back('.');
    expect_same(s);
  }
}

void expect_same_integer(const std::string& literal, char after = '"') {
  std::string padded = literal + std::string(8, after);
  const std::string_view view(padded.data(), literal.size());
  EXPECT_EQ(t::parse_integer_value_padded(view), t::parse_integer_value(literal)) << literal;
}

TEST(NumberPadded, IntegersMatch) {
  // Among the long ones are the two ends of the signed 64-bit range and the value one above its
  // maximum.
  const char* cases[] = {"0", "-0", "+0", "7", "-7", "12345678", "-12345678", "+12345678", "99999999",
                         "123456789", "00000012", "1.5", "-1.5", "1e3", "", "-", "+", "1 ", " 1", "1-",
                         "/", ":", "1\x80", "9223372036854775807", "-9223372036854775808", "9223372036854775808"};
  for (const char* c : cases) {
    expect_same_integer(c);
    // Read too far, "7" would become 79 or more.
    expect_same_integer(c, '9');
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) expect_same_integer(random_literal(rng, "01234567890123456789-+. e/:"));
}

}  // namespace
