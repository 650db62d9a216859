// The age v1 file format, as the envelope code reads and writes it: canonical
// unpadded base64, the header (version line, recipient stanzas, MAC line) and
// the chunked payload. Internal to the transport engine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "crypto/crypto.hpp"
#include "transport/transport.hpp"

namespace qdl::transport::detail {

// ---------------------------------------------------------------------------
// Base64: the standard alphabet, no padding, canonical only.

// Appends the encoding of `bytes` to `out`.
void base64_append(std::string& out, crypto::ByteView bytes);

// The decoded bytes, or nothing when `text` is not the canonical unpadded
// encoding of some byte string: a character outside the alphabet, padding, a
// length of 1 modulo 4, or unused low bits that are not zero.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// ---------------------------------------------------------------------------
// Header

inline constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
inline constexpr std::size_t kFileKeySize = 16;
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kMacSize = 32;

struct Stanza {
  std::vector<std::string_view> args;  // at least one; args[0] is the recipient type
  std::string body;                    // decoded
};

struct Header {
  std::vector<Stanza> stanzas;  // at least one
  std::string_view mac_input;   // the header up to and including "---"
  std::array<std::uint8_t, kMacSize> mac{};
  std::size_t payload_at = 0;   // offset of the payload nonce
};

// Reads the header of `file` line by line, each line whole before it is
// judged. Fails with Age("open", …): "failed to fill whole buffer" when the
// input ends before a line (or the first 19 bytes) is complete, "Header is
// invalid" for anything that breaks the header's grammar, and the
// unsupported-version text for a version other than v1.
[[nodiscard]] Expected<Header, TransportError> parse_header(std::string_view file);

// The header text up to and including "---" for one stanza (no MAC yet).
[[nodiscard]] std::string header_without_mac(const std::vector<std::string>& args, crypto::ByteView body);

// ---------------------------------------------------------------------------
// Payload

inline constexpr std::size_t kChunkSize = 64 * 1024;
inline constexpr std::size_t kSealedChunkSize = kChunkSize + crypto::ChaCha20Poly1305::kTagSize;

// The size of the sealed payload (without its nonce) of `plaintext_size` bytes.
[[nodiscard]] std::size_t sealed_payload_size(std::size_t plaintext_size) noexcept;

// Seals `plaintext` chunk by chunk under `payload_key`, appending to `out`.
// Failures carry the operation words "write" (a chunk) and "finish" (the last).
[[nodiscard]] Expected<Ok, TransportError> seal_payload(std::span<const std::uint8_t, 32> payload_key,
                                                        std::string_view plaintext, std::string& out);

// Opens the sealed payload (after its nonce) under `payload_key`, verifying
// each chunk before its plaintext is appended to `out`. Fails with
// Age("read", …); `out` is then wiped and emptied.
[[nodiscard]] Expected<Ok, TransportError> open_payload(std::span<const std::uint8_t, 32> payload_key,
                                                        std::string_view sealed, std::string& out);

}  // namespace qdl::transport::detail
