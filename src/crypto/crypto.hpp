// SHA-256 (OpenSSL libcrypto) and the name-based row UUID built on it: the one
// place that hashes. Row identifiers, row content hashes and dictionary
// digests all go through here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qdl::crypto {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of one message in one call (the fast path for many short messages).
Digest sha256(std::string_view bytes);

// An incremental SHA-256; reusable after finish().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update_byte(std::uint8_t b) { update(std::string_view(reinterpret_cast<const char*>(&b), 1)); }
  // Little-endian 32-bit length or count.
  void update_u32le(std::uint32_t v);
  Digest finish();  // and resets for the next message

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Lower-case hexadecimal digits, two per byte, in byte order.
template <std::size_t N>
std::string hex_digits(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(N * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// A name-based row UUID: the first 16 bytes of a SHA-256 digest with the
// version-8 and RFC-variant bits set.
using RowUuid = std::array<std::uint8_t, 16>;
RowUuid row_uuid_from_digest(const std::uint8_t* digest32);
inline RowUuid row_uuid_from_digest(const Digest& digest) { return row_uuid_from_digest(digest.data()); }

// 32 hexadecimal digits, "a"-"f" or "A"-"F" by `upper`.
void uuid_hex_digits(const RowUuid& uuid, bool upper, char* out32);

// The 36-character lower-case hyphenated text (8-4-4-4-12) into `out36`.
void row_uuid_text(const RowUuid& uuid, char* out36);
std::string row_uuid_text(const RowUuid& uuid);

}  // namespace qdl::crypto
