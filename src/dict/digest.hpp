// SHA-256 (OpenSSL libcrypto) for the dictionary subsystem's digests: the
// custom-dictionary content digest and the row content hash.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qdl::dict {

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
  std::array<std::uint8_t, 32> finish();  // and resets for the next message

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

}  // namespace qdl::dict
