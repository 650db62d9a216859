#include "crypto/crypto.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/fault.hpp"

namespace qdl::crypto {
namespace {

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

#ifndef __SSE2__
// Two lower-case hexadecimal digits per byte value.
struct HexPairs {
  char pairs[256][2];
  constexpr HexPairs() : pairs() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      pairs[i][0] = kHex[i >> 4];
      pairs[i][1] = kHex[i & 15];
    }
  }
};
constexpr HexPairs kHexPairs;
#endif

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) fault("SHA-256 initialisation failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size()) != 1) fault("SHA-256 update failed");
}

void Sha256::update_u32le(std::uint32_t v) {
  const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
  update(std::string_view(b, 4));
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len) != 1 || len != 32) fault("SHA-256 finalisation failed");
  if (EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) fault("SHA-256 initialisation failed");
  return out;
}

void uuid_hex_digits(const Uuid& uuid, bool upper, char* out32) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    out32[2 * i] = hex[uuid[i] >> 4];
    out32[2 * i + 1] = hex[uuid[i] & 15];
  }
}

#ifdef __SSE2__
namespace {

// The text of the 16 bytes in `bytes`: all 32 digits at once, each byte's
// two nibbles side by side, then '0' plus the nibble, and 'a' - 10 plus it
// for the nibbles above 9.
void uuid_text_of(__m128i bytes, char* out36) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
  const __m128i low = _mm_and_si128(bytes, nibble);
  const auto hex = [](__m128i x) {
    const __m128i letter = _mm_cmpgt_epi8(x, _mm_set1_epi8(9));
    return _mm_add_epi8(_mm_add_epi8(x, _mm_set1_epi8('0')), _mm_and_si128(letter, _mm_set1_epi8('a' - '0' - 10)));
  };
  char digits[32];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digits), hex(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digits + 16), hex(_mm_unpackhi_epi8(high, low)));
  std::memcpy(out36, digits, 8);
  std::memcpy(out36 + 9, digits + 8, 4);
  std::memcpy(out36 + 14, digits + 12, 4);
  std::memcpy(out36 + 19, digits + 16, 4);
  std::memcpy(out36 + 24, digits + 20, 12);
  out36[8] = out36[13] = out36[18] = out36[23] = '-';
}

}  // namespace
#endif

void uuid_text(const Uuid& uuid, char* out36) {
#ifdef __SSE2__
  uuid_text_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uuid.data())), out36);
#else
  // Where byte i's two digits start: after each group a hyphen shifts the rest.
  static constexpr std::uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i) std::memcpy(out36 + kAt[i], kHexPairs.pairs[uuid[i]], 2);
  out36[8] = out36[13] = out36[18] = out36[23] = '-';
#endif
}

void uuid_text_of_digest(const Digest& digest, char* out36) {
#ifdef __SSE2__
  // The version and variant bits set in the register, not in memory: a
  // wide load of bytes just stored one by one would wait for the stores.
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest.data()));
  const __m128i keep = _mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, 0x3F, -1, 0x0F, -1, -1, -1, -1, -1, -1);
  const __m128i set = _mm_set_epi8(0, 0, 0, 0, 0, 0, 0, char(0x80), 0, char(0x80), 0, 0, 0, 0, 0, 0);
  uuid_text_of(_mm_or_si128(_mm_and_si128(bytes, keep), set), out36);
#else
  uuid_text(uuid_from_digest(digest), out36);
#endif
}

std::string uuid_text(const Uuid& uuid) {
  std::string out(36, '\0');
  uuid_text(uuid, out.data());
  return out;
}

}  // namespace qdl::crypto
