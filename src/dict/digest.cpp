// SHA-256 through OpenSSL's EVP interface.
#include "dict/digest.hpp"

#include <openssl/evp.h>

#include <new>

#include "common/fault.hpp"

namespace qdl::dict {

namespace {
EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) fault("SHA-256 initialisation failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(std::string_view bytes) {
  // Empty input cannot change the digest, and returning early means a view with a null data
  // pointer never reaches OpenSSL.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size()) != 1) fault("SHA-256 update failed");
}

void Sha256::update_u32le(std::uint32_t v) {
  // Shifting fixes the byte order whatever the host's own is: 0x01020304 is hashed as 04 03 02 01.
  const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
  update(std::string_view(b, 4));
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len) != 1 || len != 32) fault("SHA-256 finalisation failed");
  // A finalised context takes no more data until it is initialised again, so this readies the
  // object for a new message after finish().
  if (EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) fault("SHA-256 initialisation failed");
  return out;
}

}  // namespace qdl::dict
