// The UUID text of a digest: the hyphenated form of its first 16 bytes with
// the version-8 and RFC-variant bits set.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "crypto/crypto.hpp"

namespace c = qdl::crypto;

TEST(UuidText, FromADigestMatchesTheBytewiseForm) {
  c::Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xF0 + i);  // every nibble above 9 too
  char text[36];
  c::uuid_text_of_digest(d, text);
  EXPECT_EQ(std::string(text, 36), "f0f1f2f3-f4f5-86f7-b8f9-fafbfcfdfeff");

  std::mt19937 rng(36);
  for (int n = 0; n < 5000; ++n) {
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    char got[36], want[36];
    c::uuid_text_of_digest(d, got);
    c::uuid_text(c::uuid_from_digest(d), want);
    ASSERT_EQ(std::string(got, 36), std::string(want, 36));
  }
}
