// Key derivation, MACs, authenticated encryption and randomness: published
// test vectors, the scrypt memory bound at its edge, and what a failed
// authentication leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"

namespace c = qdl::crypto;

namespace {

// Decodes two digits at a time, high nibble first, so "2a" gives 2 * 16 + 10 = 42. No character is
// checked: vectors must be written in lowercase without separators, because the letter branch
// counts from 'a'.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char ch) { return ch <= '9' ? ch - '0' : ch - 'a' + 10; };
  // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty string from
  // wrapping the unsigned bound; it decodes to no bytes, which the empty message vector needs. An
  // odd last digit would be dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

// The inverse of unhex. It writes lowercase because the expected texts are compared as strings, so
// a vector pasted in capitals would fail even with the right bytes.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

TEST(Scrypt, PublishedVectors) {
  // RFC 7914, section 12.
  const struct {
    std::string password, salt;
    std::uint64_t n;
    std::uint32_t r, p;
    const char* want;
  } cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf"
       "35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360"
       "cbdfa2cc0640"},
  };
  for (const auto& t : cases) {
    // 64 bytes print as the 128 digits of each expected text.
    std::vector<std::uint8_t> out(64);
    // The memory limit passed is exactly what scrypt_memory reports for the same parameters, so
    // each vector also shows that this figure is enough.
    auto done = c::scrypt(c::byte_view(t.password), c::byte_view(t.salt), t.n, t.r, t.p,
                          c::scrypt_memory(t.n, t.r, t.p), out);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(hex(out), t.want) << t.password;
  }
}

TEST(Scrypt, MemoryBoundIsExactAndRefusedWithoutWork) {
  // The fill is gone by the time of the refused call: the derivation that succeeds first leaves
  // its key here. The zero check below therefore shows that a refusal wipes an earlier result
  // rather than leaving the buffer alone.
  std::vector<std::uint8_t> out(32, 0xAA);
  const std::uint64_t need = c::scrypt_memory(1024, 8, 16);
  EXPECT_TRUE(c::scrypt(c::byte_view("pw"), c::byte_view("salt"), 1024, 8, 16, need, out));
  auto refused = c::scrypt(c::byte_view("pw"), c::byte_view("salt"), 1024, 8, 16, need - 1, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, c::CryptoErrc::Library);
  EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0)) << "a refused derivation leaves no output";

  // A cost of 2^40 would need 128 TiB: refused by the bound, at once.
  EXPECT_FALSE(c::scrypt(c::byte_view("pw"), c::byte_view("salt"), std::uint64_t{1} << 40, 8, 1,
                         c::scrypt_memory(std::uint64_t{1} << 20, 8, 1), out));
}

TEST(HkdfSha256, PublishedVectors) {
  // RFC 5869, test cases 1 and 3 (the latter with empty salt and info).
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  // 42 bytes is more than one 32-byte SHA-256 block, so the expansion needs a second round and
  // keeps 10 bytes of it.
  std::vector<std::uint8_t> out(42);
  ASSERT_TRUE(c::hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), out));
  EXPECT_EQ(hex(out), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  ASSERT_TRUE(c::hkdf_sha256(ikm, {}, {}, out));
  EXPECT_EQ(hex(out), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// Both keys, 20 and 4 bytes long, are shorter than the 64-byte SHA-256 block, so HMAC pads them
// instead of hashing them first.
TEST(HmacSha256, PublishedVectors) {
  // RFC 4231, test cases 1 and 2.
  auto one = c::hmac_sha256(std::vector<std::uint8_t>(20, 0x0b), c::byte_view("Hi There"));
  ASSERT_TRUE(one);
  EXPECT_EQ(hex(*one), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  auto two = c::hmac_sha256(c::byte_view("Jefe"), c::byte_view("what do ya want for nothing?"));
  ASSERT_TRUE(two);
  EXPECT_EQ(hex(*two), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(ChaCha20Poly1305, PublishedVectorsBothWays) {
  // Wycheproof chacha20_poly1305 vectors without associated data (tcId 2, 4, 18, 22).
  const struct {
    // All in hex. The ciphertext and tag are listed apart, but seal writes them as one run, the
    // tag last.
    const char *key, *nonce, *msg, *ct, *tag;
  } cases[] = {
      {"80ba3192c803ce965ea371d5ff073cf0f43b6a2ab576b208426e11409c09b9b0", "4da5bf8dfd5852c1ea12379d", "", "",
       "76acb342cf3166a5b63c0c0ea1383c8d"},
      {"cc56b680552eb75008f5484b4cb803fa5063ebd6eab91f6ab6aef4916a766273", "99e23ec48985bccdeeab60f1", "2a", "3a",
       "cac27dec0968801e9f6eded69d807522"},
      {"51e4bf2bad92b7aff1a4bc05550ba81df4b96fabf41c12c7b00e60e48db7e152", "4f07afedfdc3b6c2361823d3",
       "be3308f72a2c6aed", "8e9439a56eeec817", "fbe8a6ed8fabb1937539dd6c00e90021"},
      {"4de207a3b70c51e5f23048eed5a5da9bb65e917a69aa93e7c8b4a815cd9724de", "4c15a71dc6791a8c005ad502",
       "f2c54b6b5e490da18659", "700d35adf5100a22a1de", "102d992ffaff599b5bddddeb2dfb399b"},
  };
  for (const auto& t : cases) {
    const auto key = unhex(t.key);
    const auto nonce_bytes = unhex(t.nonce);
    // The copy below takes its length from the decoded text, so a vector's nonce must fit this
    // type; the 24 digits used here give 12 bytes.
    c::ChaCha20Poly1305::Nonce nonce;
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    // The fixed-size span is built from a bare pointer and does not check the vector's length, so
    // each key text must hold 64 digits.
    auto aead = c::ChaCha20Poly1305::with_key(std::span<const std::uint8_t, 32>(key.data(), 32));
    ASSERT_TRUE(aead);
    const auto msg = unhex(t.msg);
    // The 16 extra bytes hold the tag: the 10-byte message seals to 26 bytes.
    std::vector<std::uint8_t> sealed(msg.size() + 16);
    ASSERT_TRUE(aead->seal(nonce, msg, sealed));
    EXPECT_EQ(hex(sealed), std::string(t.ct) + t.tag);
    std::vector<std::uint8_t> opened(msg.size());
    ASSERT_TRUE(aead->open(nonce, sealed, opened));
    EXPECT_EQ(opened, msg);
  }
}

TEST(ChaCha20Poly1305, AnyChangedByteFailsAndLeavesNothing) {
  std::vector<std::uint8_t> key(32, 7);
  auto aead = c::ChaCha20Poly1305::with_key(std::span<const std::uint8_t, 32>(key.data(), 32));
  ASSERT_TRUE(aead);
  const std::string text = "plaintext that must not leak out of a failed open";
  const c::ChaCha20Poly1305::Nonce nonce{1, 2, 3};
  std::vector<std::uint8_t> sealed(text.size() + 16);
  ASSERT_TRUE(aead->seal(nonce, c::byte_view(text), sealed));
  // A flipped bit in the ciphertext, in the tag, and the right bytes under another nonce.
  for (std::size_t at : {std::size_t{0}, text.size() - 1, text.size(), sealed.size() - 1}) {
    // A fresh copy each round, so exactly one byte differs from the valid message.
    auto bad = sealed;
    bad[at] ^= 0x01;
    // Filled with a non-zero value so that the zero check below can pass only if the failed open
    // cleared the buffer itself.
    std::vector<std::uint8_t> out(text.size(), 0xEE);
    auto opened = aead->open(nonce, bad, out);
    ASSERT_FALSE(opened) << at;
    EXPECT_EQ(opened.error().code, c::CryptoErrc::Authentication);
    EXPECT_EQ(out, std::vector<std::uint8_t>(text.size(), 0)) << at;
  }
  std::vector<std::uint8_t> out(text.size());
  // Nothing in the sealed bytes is changed here; only the nonce's third byte differs, which must
  // be enough to refuse them.
  EXPECT_FALSE(aead->open(c::ChaCha20Poly1305::Nonce{1, 2, 4}, sealed, out));
  // The context stays usable after a failure.
  ASSERT_TRUE(aead->open(nonce, sealed, out));
  // The same context has refused five inputs by now, four altered and one under the wrong nonce,
  // and still recovers the text.
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
}

TEST(RandomBytes, FillsAndDiffers) {
  std::vector<std::uint8_t> a(32), b(32);
  ASSERT_TRUE(c::random_bytes(a));
  ASSERT_TRUE(c::random_bytes(b));
  // Both buffers start as zeros, so a call that reported success without writing would leave them
  // equal and fail here. Two random 32-byte values match by chance once in 2^256.
  EXPECT_NE(a, b);
  EXPECT_TRUE(c::random_bytes({}));
}

TEST(SameSecret, ComparesLengthAndBytes) {
  EXPECT_TRUE(c::same_secret(c::byte_view("abc"), c::byte_view("abc")));
  EXPECT_TRUE(c::same_secret({}, {}));
  EXPECT_FALSE(c::same_secret(c::byte_view("abc"), c::byte_view("abd")));
  // The shorter value is a prefix of the longer, so comparing only the common bytes would wrongly
  // accept it.
  EXPECT_FALSE(c::same_secret(c::byte_view("abc"), c::byte_view("ab")));
}
