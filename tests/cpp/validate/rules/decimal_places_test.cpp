// The two readings of the decimal-places form agree on every value: every
// string of up to six bytes over the bytes that matter, and longer random
// ones on both sides of the 16-byte limit of the positional reading.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "validate/rules/decimal_places.hpp"

namespace qdl::validate {
namespace {

// `v` at the start of a zeroed 32-byte buffer, so 16 bytes may be read.
bool positional(const std::string& v, std::uint64_t n) {
  char buffer[32] = {};
  std::memcpy(buffer, v.data(), v.size());
  return detail::decimal_places_ok_16(std::string_view(buffer, v.size()), n);
}

TEST(DecimalPlaces, PlainReadingCases) {
  struct Case {
    std::string_view value;
    std::uint64_t places;
    bool ok;
  };
  const Case cases[] = {
      {"1.25", 2, true},  {"-1.25", 2, true}, {"1.2", 2, false},   {"1.250", 2, false}, {".25", 2, false},
      {"-.25", 2, false}, {"1,25", 2, false}, {"1.2a", 2, false},  {"12", 0, true},     {"12.", 0, true},
      {"-0", 0, true},    {"-", 0, false},    {".", 0, false},     {"1..", 0, false},   {"1.0", 0, false},
      {"1.", 1, false},   {"+1.5", 1, false}, {" 1.5", 1, false},  {"1.5 ", 1, false},  {"", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::decimal_places_ok(c.value, c.places), c.ok) << c.value << " " << c.places;
    EXPECT_EQ(positional(std::string(c.value), c.places), c.ok) << c.value << " " << c.places;
  }
}

TEST(DecimalPlaces, PositionalReadingAgreesOnShortStrings) {
  const std::string alphabet = "09-.a ";
  std::string v;
  for (std::size_t length = 0; length <= 6; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) combinations *= alphabet.size();
    for (std::size_t code = 0; code < combinations; ++code) {
      v.clear();
      for (std::size_t i = 0, c = code; i < length; ++i, c /= alphabet.size()) v += alphabet[c % alphabet.size()];
      for (std::uint64_t n : {0u, 1u, 2u, 3u, 5u, 7u})
        ASSERT_EQ(positional(v, n), detail::decimal_places_ok(v, n)) << '"' << v << "\" " << n;
    }
  }
}

TEST(DecimalPlaces, PositionalReadingAgreesOnLongerValues) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 200000; ++trial) {
    const std::size_t digits = rng() % 12, places = rng() % 8;
    std::string v = rng() % 4 ? "" : "-";
    for (std::size_t i = 0; i < digits; ++i) v += char('0' + rng() % 10);
    if (rng() % 8) v += '.';
    for (std::size_t i = 0; i < places; ++i) v += char('0' + rng() % 10);
    if (!v.empty() && rng() % 5 == 0) v[rng() % v.size()] = "x.-9"[rng() % 4];
    const std::uint64_t n = rng() % 3 ? places : rng() % 10;
    ASSERT_EQ(positional(v, n), detail::decimal_places_ok(v, n)) << '"' << v << "\" " << n;
  }
}

}  // namespace
}  // namespace qdl::validate
