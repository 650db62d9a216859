// SHA-256 (OpenSSL libcrypto) and the name-based UUID form of a digest: the
// one place that hashes. Knows nothing of what is hashed: the tables engine
// says what a row's identifier and content hash are made of, and the
// dictionary engine what its digest covers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qdl::crypto {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of one message in one call (the fast path for many short messages):
// the processor's SHA instructions where it has them, else OpenSSL.
Digest sha256(std::string_view bytes);

namespace detail {
struct BatchWork;
}  // namespace detail

// Many short messages hashed together: each one is written in place, followed
// by its SHA-256 padding, so that they are hashed without a copy, several at
// once in vector lanes where the processor has them. Runs on the calling
// thread; reusable after clear().
class MessageBatch {
 public:
  MessageBatch();
  ~MessageBatch();
  MessageBatch(const MessageBatch&) = delete;
  MessageBatch& operator=(const MessageBatch&) = delete;

  // Room for the next message, `size` bytes that the caller writes there
  // before the next add() (which may move the batch's bytes).
  std::uint8_t* add(std::size_t size);
  // The same room for a writer that copies in wide moves: up to 32 bytes
  // past `size` may be written before seal() ends the message (until the
  // next open or add, which may move the batch's bytes).
  std::uint8_t* open(std::size_t size) {
    const std::size_t padded = (size + 9 + 63) / 64 * 64;
    // 64 bytes of slack: the padding's zeros are written as one fixed block,
    // and a writer's wide moves may pass the message's end.
    if (used_ + padded + 64 > capacity_ || count_ == room_) [[unlikely]]
      grow(used_ + padded + 64);
    messages_[count_++] = Message{used_, size, kNoPrefix};
    std::uint8_t* at = bytes_.get() + used_;
    used_ += padded;
    return at;
  }
  void seal() noexcept {
    const std::size_t size = messages_[count_ - 1].size;
    std::uint8_t* message = bytes_.get() + messages_[count_ - 1].start;
    const std::size_t padded = (size + 9 + 63) / 64 * 64;
    // The padding: the 0x80 marker, zeros, the length in bits (big-endian).
    // At most 63 zeros lie between the marker and the length.
    __builtin_memset(message + size, 0, 64);
    message[size] = 0x80;
    const std::uint64_t bits = __builtin_bswap64(std::uint64_t(size) * 8);
    __builtin_memcpy(message + padded - 8, &bits, 8);
  }
  // The message just ended (seal() or add()) begins with the same first
  // `blocks` 64-byte blocks as message `head` of this batch, an earlier one,
  // and `blocks` is less than either's count of blocks with their padding:
  // those blocks are hashed once, for the head, and both messages go on from
  // the state they leave. Messages that share blocks with one head name it
  // one after another.
  void shares_blocks_with(std::size_t head, std::uint32_t blocks) {
    if (prefixes_.empty() || prefixes_.back().head != head || prefixes_.back().blocks != blocks) new_prefix(head, blocks);
    messages_[count_ - 1].prefix = static_cast<std::uint32_t>(prefixes_.size() - 1);
  }
  // The same for the leading blocks, if any, that the message just ended
  // has in common with the one before it: it joins that message's head when
  // it has all the head's shared blocks, else the one before it becomes a
  // head. Costs a comparison of one block where messages share nothing.
  void share_leading_blocks() {
    // Only messages of two blocks or more (with the padding) can share one.
    if (count_ >= 2 && messages_[count_ - 1].size > 55 && messages_[count_ - 2].size > 55) share_with_before();
  }
  std::size_t size() const noexcept { return count_; }
  void clear() noexcept;
  // The digests of the messages in the order they were added: `out` has
  // room for size() of them. Equal to sha256 of each message.
  void digests(Digest* out) const;
  // The UUID text of each message's digest (uuid_text_of_digest),
  // 36 characters each, one after another. `out` has room for 36 * size()
  // + kTextSlack bytes: those past the last text may be overwritten.
  static constexpr std::size_t kTextSlack = 28;
  void uuid_texts(char* out) const;
  // The 64-byte blocks the last digests() or uuid_texts() compressed: each
  // message's blocks with its padding, less those it shares with its head.
  std::size_t blocks_hashed() const noexcept { return blocks_hashed_; }

 private:
  void grow(std::size_t at_least);
  void share_with_before();
  void new_prefix(std::size_t head, std::uint32_t blocks);

  friend struct detail::BatchWork;
  static constexpr std::uint32_t kNoPrefix = UINT32_MAX;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  // Where each message starts among the bytes, its size and the prefix
  // whose blocks it begins with (kNoPrefix: none).
  struct Message {
    std::size_t start;
    std::size_t size;
    std::uint32_t prefix;
  };
  // Leading blocks that messages share: the head message, how many blocks,
  // and the state they leave once hashed.
  struct Prefix {
    std::size_t head;
    std::uint32_t blocks;
    std::uint32_t state[8];
  };
  std::unique_ptr<Message[]> messages_;
  std::size_t count_ = 0;
  std::size_t room_ = 0;
  mutable std::vector<Prefix> prefixes_;
  mutable std::size_t blocks_hashed_ = 0;
};

// SHA-256 of every message into `out` (as many digests as messages), through
// a MessageBatch.
void sha256_each(std::span<const std::string_view> messages, Digest* out);

namespace detail {
// The ways a batch is hashed, the first the processor has being the one
// used: sixteen messages at a time in vector lanes, one at a time with the
// SHA instructions, or OpenSSL's block function. Tests run each one the
// processor has, so that every way gives the same texts.
enum class BatchPath : std::uint8_t { Lanes, ShaInstructions, OpenSsl };
bool batch_path_available(BatchPath path) noexcept;
// MessageBatch::uuid_texts the way `path` says, which the processor has.
void uuid_texts_by(const MessageBatch& batch, BatchPath path, char* out);
// Whether sha256 runs on the processor's SHA instructions.
bool sha256_accelerated() noexcept;
// SHA-256 through OpenSSL alone, the reference the accelerated path must match.
Digest sha256_portable(std::string_view bytes);
}  // namespace detail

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

// The name-based UUID (version 8) of a SHA-256 digest: its first 16 bytes with
// the version-8 and RFC-variant bits set. Made in the hashing lanes too (see
// MessageBatch::uuid_texts), which is why the form lives beside SHA-256.
using Uuid = std::array<std::uint8_t, 16>;
inline Uuid uuid_from_digest(const std::uint8_t* digest32) {
  Uuid u;
  __builtin_memcpy(u.data(), digest32, 16);
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x80);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}
inline Uuid uuid_from_digest(const Digest& digest) { return uuid_from_digest(digest.data()); }

// 32 hexadecimal digits, "a"-"f" or "A"-"F" by `upper`.
void uuid_hex_digits(const Uuid& uuid, bool upper, char* out32);

// The 36-character lower-case hyphenated text (8-4-4-4-12) into `out36`.
void uuid_text(const Uuid& uuid, char* out36);
// The same text of uuid_from_digest(digest).
void uuid_text_of_digest(const Digest& digest, char* out36);
std::string uuid_text(const Uuid& uuid);

}  // namespace qdl::crypto

// ---------------------------------------------------------------------------
// Secrets, key derivation, authenticated encryption and randomness (OpenSSL 3)
//
// Thin wrappers that return Expected. None of them logs, and no message they
// make holds a key, a passphrase or plaintext. Outputs are written into
// caller-owned spans; a failed call leaves its output wiped. An allocation
// that fails inside OpenSSL (scrypt's large block, say) throws bad_alloc.

#include <cstddef>

#include "common/expected.hpp"

namespace qdl::crypto {

enum class CryptoErrc : std::uint8_t {
  Library,         // OpenSSL refused or failed (a limit, a bad parameter, no randomness)
  Authentication,  // an authentication tag did not verify
};

struct CryptoError {
  CryptoErrc code = CryptoErrc::Library;
  std::string message;  // what failed, with OpenSSL's reason where it gave one
};

using ByteView = std::span<const std::uint8_t>;

inline ByteView byte_view(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size) noexcept;

// Whether two byte strings are equal, in time that depends only on their length.
[[nodiscard]] bool same_secret(ByteView a, ByteView b) noexcept;

// Fixed-size secret bytes (keys), wiped when they go out of scope; not copyable.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> view() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// Fills `out` from the operating system's random source.
[[nodiscard]] Expected<Ok, CryptoError> random_bytes(std::span<std::uint8_t> out);

// The memory scrypt needs for cost `n` (a power of two), block size `r` and
// parallelism `p`: the bound that `maxmem` is compared with.
[[nodiscard]] constexpr std::uint64_t scrypt_memory(std::uint64_t n, std::uint32_t r, std::uint32_t p) noexcept {
  return 128ull * r * p + 128ull * r * (n + 2);
}

// scrypt (RFC 7914) of `password` and `salt` into `out`. A cost whose memory
// need (scrypt_memory) exceeds `maxmem` is refused before any work is done.
[[nodiscard]] Expected<Ok, CryptoError> scrypt(ByteView password, ByteView salt, std::uint64_t n, std::uint32_t r,
                                               std::uint32_t p, std::uint64_t maxmem, std::span<std::uint8_t> out);

// HKDF-SHA-256 (RFC 5869, extract then expand) into `out`. An empty salt is
// the all-zero salt of the RFC.
[[nodiscard]] Expected<Ok, CryptoError> hkdf_sha256(ByteView key, ByteView salt, ByteView info,
                                                    std::span<std::uint8_t> out);

// HMAC-SHA-256 of `message` under `key`.
[[nodiscard]] Expected<Digest, CryptoError> hmac_sha256(ByteView key, ByteView message);

// ChaCha20-Poly1305 (RFC 8439) under one 32-byte key, without associated data.
// Holds the key in OpenSSL's cipher context only (cleared when it is freed).
// One object serves many messages, each under its own nonce; use it on one
// thread at a time.
class ChaCha20Poly1305 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  using Nonce = std::array<std::uint8_t, kNonceSize>;

  [[nodiscard]] static Expected<ChaCha20Poly1305, CryptoError> with_key(std::span<const std::uint8_t, kKeySize> key);

  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
  ~ChaCha20Poly1305();

  // Encrypts `plaintext` into `out`, which holds plaintext.size() + kTagSize
  // bytes: the ciphertext, then the tag.
  [[nodiscard]] Expected<Ok, CryptoError> seal(const Nonce& nonce, ByteView plaintext, std::span<std::uint8_t> out);

  // Verifies and decrypts `sealed` (ciphertext then tag) into `out`, which
  // holds sealed.size() - kTagSize bytes. On an Authentication error `out`
  // has been wiped: nothing unverified is left in it.
  [[nodiscard]] Expected<Ok, CryptoError> open(const Nonce& nonce, ByteView sealed, std::span<std::uint8_t> out);

 private:
  explicit ChaCha20Poly1305(void* ctx) noexcept : ctx_(ctx) {}
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX, keyed
};

}  // namespace qdl::crypto
