#include "crypto/crypto.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "common/fault.hpp"

namespace qdl::crypto {
namespace {

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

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

void uuid_hex_digits(const RowUuid& uuid, bool upper, char* out32) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    out32[2 * i] = hex[uuid[i] >> 4];
    out32[2 * i + 1] = hex[uuid[i] & 15];
  }
}

void row_uuid_text(const RowUuid& uuid, char* out36) {
  // Where byte i's two digits start: after each group a hyphen shifts the rest.
  static constexpr std::uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i) std::memcpy(out36 + kAt[i], kHexPairs.pairs[uuid[i]], 2);
  out36[8] = out36[13] = out36[18] = out36[23] = '-';
}

std::string row_uuid_text(const RowUuid& uuid) {
  std::string out(36, '\0');
  row_uuid_text(uuid, out.data());
  return out;
}

}  // namespace qdl::crypto
