// The age payload: the plaintext in chunks of 64 KiB, each sealed with
// ChaCha20-Poly1305 under the payload key and the nonce made of an 11-byte
// big-endian chunk counter and a last-chunk flag byte. The last chunk may be
// shorter than 64 KiB and is empty only when the whole plaintext is.
//
// Opening authenticates each chunk in a scratch buffer before its plaintext
// joins the result, and checks that the payload ends with a chunk flagged as
// the last one: a payload cut at a chunk boundary is reported as truncated,
// not accepted as shorter plaintext.
#include <memory>
#include <string>

#include "transport/age_format.hpp"

namespace qdl::transport::detail {
namespace {

using crypto::ChaCha20Poly1305;

constexpr std::string_view kRead = "read";

ChaCha20Poly1305::Nonce chunk_nonce(std::uint64_t counter, bool last) {
  ChaCha20Poly1305::Nonce nonce{};  // bytes 0-2 of the 11-byte counter stay zero
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

std::size_t chunk_count(std::size_t plaintext_size) {
  return plaintext_size == 0 ? 1 : (plaintext_size + kChunkSize - 1) / kChunkSize;
}

// A scratch buffer for one chunk's plaintext, wiped when it goes.
struct ChunkScratch {
  std::unique_ptr<std::uint8_t[]> bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
  ChunkScratch() = default;
  ChunkScratch(const ChunkScratch&) = delete;
  ChunkScratch& operator=(const ChunkScratch&) = delete;
  ~ChunkScratch() { crypto::wipe(bytes.get(), kChunkSize); }
  std::span<std::uint8_t> first(std::size_t n) { return {bytes.get(), n}; }
};

}  // namespace

std::size_t sealed_payload_size(std::size_t plaintext_size) noexcept {
  return plaintext_size + chunk_count(plaintext_size) * ChaCha20Poly1305::kTagSize;
}

Expected<Ok, TransportError> seal_payload(std::span<const std::uint8_t, 32> payload_key, std::string_view plaintext,
                                          std::string& out) {
  auto aead = ChaCha20Poly1305::with_key(payload_key);
  if (!aead) return unexpected(TransportError::age("write", std::move(aead).error().message));
  const std::size_t chunks = chunk_count(plaintext.size());
  for (std::size_t i = 0; i < chunks; ++i) {
    const bool last = i + 1 == chunks;
    const std::string_view piece = plaintext.substr(i * kChunkSize, kChunkSize);
    const std::size_t at = out.size();
    out.resize(at + piece.size() + ChaCha20Poly1305::kTagSize);
    auto sealed = aead->seal(chunk_nonce(i, last), crypto::byte_view(piece),
                             {reinterpret_cast<std::uint8_t*>(out.data()) + at, out.size() - at});
    if (!sealed) return unexpected(TransportError::age(last ? "finish" : "write", std::move(sealed).error().message));
  }
  return Ok{};
}

Expected<Ok, TransportError> open_payload(std::span<const std::uint8_t, 32> payload_key, std::string_view sealed,
                                          std::string& out) {
  constexpr std::size_t kTag = ChaCha20Poly1305::kTagSize;
  auto fail = [&out](std::string message) -> Expected<Ok, TransportError> {
    crypto::wipe(out.data(), out.size());
    out.clear();
    return unexpected(TransportError::age(kRead, std::move(message)));
  };
  if (sealed.empty()) return fail("age file is truncated");
  const std::size_t chunks = (sealed.size() + kSealedChunkSize - 1) / kSealedChunkSize;
  const std::size_t last_size = sealed.size() - (chunks - 1) * kSealedChunkSize;
  out.reserve(out.size() + sealed.size() - (chunks - 1) * kTag - std::min(last_size, kTag));

  auto aead = ChaCha20Poly1305::with_key(payload_key);
  if (!aead) return fail(std::move(aead).error().message);
  ChunkScratch scratch;
  for (std::size_t i = 0; i < chunks; ++i) {
    const bool last = i + 1 == chunks;
    const crypto::ByteView piece = crypto::byte_view(sealed.substr(i * kSealedChunkSize, kSealedChunkSize));
    if (piece.size() < kTag) return fail("age file is truncated");
    if (last && i != 0 && piece.size() == kTag) return fail("the last chunk of the payload is empty");
    const auto plain = scratch.first(piece.size() - kTag);
    if (!aead->open(chunk_nonce(i, last), piece, plain)) {
      // Which way round the flag authenticates tells a cut or an appendage
      // from damage: a full chunk that opens as not-last where the payload
      // ends was followed by more chunks; one that opens as last before the
      // end has data after it.
      const bool other = piece.size() == kSealedChunkSize && aead->open(chunk_nonce(i, !last), piece, plain);
      crypto::wipe(plain.data(), plain.size());
      if (other) return fail(last ? "age file is truncated" : "data follows the last chunk of the payload");
      return fail("payload chunk " + std::to_string(i) + " failed authentication");
    }
    out.append(reinterpret_cast<const char*>(plain.data()), plain.size());
  }
  return Ok{};
}

}  // namespace qdl::transport::detail
