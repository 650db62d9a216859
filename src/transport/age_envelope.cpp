// Sealing and opening the passphrase envelope: an age v1 file with a single
// scrypt stanza.
//
//   wrap key    = scrypt(N = 2^log_n, r = 8, p = 1, salt = "age-encryption.org/v1/scrypt" || salt)
//   stanza body = ChaCha20-Poly1305(wrap key, nonce 0, file key)
//   MAC         = HMAC-SHA-256(HKDF(file key, salt "", info "header"), header up to "---")
//   payload key = HKDF(file key, salt = payload nonce, info "payload")
//
// The work factor is checked against the limit before scrypt runs, and
// scrypt is given the memory bound of the limit. The file key and every
// derived key live in SecretBytes, wiped when the call returns; the
// passphrase is only borrowed.
#include <algorithm>
#include <string>

#include "transport/age_format.hpp"

namespace qdl::transport {
namespace {

using crypto::ChaCha20Poly1305;
using crypto::SecretBytes;
using detail::kFileKeySize;
using detail::kNonceSize;

constexpr std::string_view kScryptType = "scrypt";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::size_t kSaltSize = 16;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;
// The memory scrypt may take: what the largest accepted work factor needs.
constexpr std::uint64_t kScryptMaxMem = crypto::scrypt_memory(std::uint64_t{1} << kMaxLogN, kScryptR, kScryptP);

constexpr std::string_view kOpen = "open";
constexpr std::string_view kDecrypt = "decrypt (wrong password?)";
constexpr std::string_view kRecipients = "recipients";
constexpr std::string_view kWrite = "write";

using Key = SecretBytes<32>;

Expected<Ok, crypto::CryptoError> wrap_key(std::string_view passphrase, crypto::ByteView salt, unsigned log_n,
                                           Key& out) {
  std::array<std::uint8_t, kScryptLabel.size() + kSaltSize> labelled{};
  std::copy(kScryptLabel.begin(), kScryptLabel.end(), labelled.begin());
  std::copy(salt.begin(), salt.end(), labelled.begin() + kScryptLabel.size());
  return crypto::scrypt(crypto::byte_view(passphrase), labelled, std::uint64_t{1} << log_n, kScryptR, kScryptP,
                        kScryptMaxMem, out.span());
}

Expected<Ok, crypto::CryptoError> derive(const SecretBytes<kFileKeySize>& file_key, crypto::ByteView salt,
                                         std::string_view info, Key& out) {
  return crypto::hkdf_sha256(file_key.view(), salt, crypto::byte_view(info), out.span());
}

Expected<crypto::Digest, crypto::CryptoError> header_mac(const SecretBytes<kFileKeySize>& file_key,
                                                         std::string_view mac_input) {
  Key mac_key;
  QDL_TRY_OK(derive(file_key, {}, "header", mac_key));
  return crypto::hmac_sha256(mac_key.view(), crypto::byte_view(mac_input));
}

// A work factor at or above this is not worth a closer figure.
constexpr std::uint64_t kFarBeyond = 1000;

// "Excessive work parameter for passphrase." and, on a second line, how far
// beyond the limit the stanza's work factor lies (`value`, saturated at
// kFarBeyond).
std::string excessive_work(std::uint64_t value) {
  std::string message = "Excessive work parameter for passphrase.\n";
  if (value >= kFarBeyond)
    return message + "Its work factor is far beyond the largest accepted one (" + std::to_string(kMaxLogN) + ").";
  const std::uint64_t beyond = value - kMaxLogN;
  const std::string factor = beyond < 63 ? std::to_string(std::uint64_t{1} << beyond) : "2^" + std::to_string(beyond);
  return message + "Its work factor " + std::to_string(value) + " would take about " + factor +
         " times as long to open as the largest accepted one (" + std::to_string(kMaxLogN) + "), and need " + factor +
         " GiB of memory.";
}

// The work factor of a scrypt stanza, written "^[1-9][0-9]*$"; its value
// saturated at kFarBeyond; nothing when malformed.
std::optional<std::uint64_t> work_factor(std::string_view digits) {
  if (digits.empty() || digits[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), kFarBeyond);
  }
  return value;
}

}  // namespace

Expected<std::string, TransportError> age_encrypt(std::string_view plaintext, std::string_view passphrase,
                                                  std::uint8_t log_n) {
  if (log_n < kMinLogN || log_n > kMaxLogN)
    return unexpected(TransportError::age("work_factor", "scrypt log_n must be 1..=20, got " + std::to_string(log_n)));
  auto fail = [](std::string_view operation, crypto::CryptoError error) {
    return unexpected(TransportError::age(operation, std::move(error.message)));
  };

  // The stanza: a fresh file key wrapped under the passphrase.
  SecretBytes<kFileKeySize> file_key;
  std::array<std::uint8_t, kSaltSize> salt{};
  if (auto done = crypto::random_bytes(file_key.span()); !done) return fail(kRecipients, std::move(done).error());
  if (auto done = crypto::random_bytes(salt); !done) return fail(kRecipients, std::move(done).error());
  std::array<std::uint8_t, kFileKeySize + ChaCha20Poly1305::kTagSize> body{};
  {
    Key wrap;
    if (auto done = wrap_key(passphrase, salt, log_n, wrap); !done) return fail(kRecipients, std::move(done).error());
    auto aead = ChaCha20Poly1305::with_key(wrap.view());
    if (!aead) return fail(kRecipients, std::move(aead).error());
    if (auto done = aead->seal(ChaCha20Poly1305::Nonce{}, file_key.view(), body); !done)
      return fail(kRecipients, std::move(done).error());
  }
  std::string salt_text;
  detail::base64_append(salt_text, salt);
  const std::string head =
      detail::header_without_mac({std::string(kScryptType), std::move(salt_text), std::to_string(log_n)}, body);
  auto mac = header_mac(file_key, head);
  if (!mac) return fail(kWrite, std::move(mac).error());

  // The payload under a fresh nonce.
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (auto done = crypto::random_bytes(nonce); !done) return fail(kWrite, std::move(done).error());
  Key payload_key;
  if (auto done = derive(file_key, nonce, "payload", payload_key); !done) return fail(kWrite, std::move(done).error());

  std::string out;
  out.reserve(head.size() + 2 + 43 + kNonceSize + detail::sealed_payload_size(plaintext.size()));
  out += head;
  out += ' ';
  detail::base64_append(out, *mac);
  out += '\n';
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  QDL_TRY_OK(detail::seal_payload(payload_key.view(), plaintext, out));
  return out;
}

Expected<std::string, TransportError> age_decrypt(std::string_view envelope, std::string_view passphrase) {
  QDL_TRY(header, detail::parse_header(envelope));
  if (envelope.size() - header.payload_at < kNonceSize)
    return unexpected(TransportError::age(kOpen, "failed to fill whole buffer"));
  bool any_scrypt = false;
  for (const detail::Stanza& s : header.stanzas) any_scrypt = any_scrypt || s.args[0] == kScryptType;
  if (!any_scrypt) return unexpected(TransportError::key_recipient());
  // A scrypt stanza must stand alone.
  if (header.stanzas.size() != 1) return unexpected(TransportError::age(kOpen, "Header is invalid"));

  // The stanza's shape, and its work factor against the limit, before any key derivation.
  const detail::Stanza& stanza = header.stanzas.front();
  auto refuse = [](std::string message) { return unexpected(TransportError::age(kDecrypt, std::move(message))); };
  if (stanza.args.size() != 3) return refuse("Header is invalid");
  const auto salt = detail::base64_decode(stanza.args[1]);
  if (!salt || salt->size() != kSaltSize) return refuse("Header is invalid");
  const auto log_n = work_factor(stanza.args[2]);
  if (!log_n) return refuse("Header is invalid");
  if (*log_n > kMaxLogN) return refuse(excessive_work(*log_n));
  if (stanza.body.size() != kFileKeySize + ChaCha20Poly1305::kTagSize) return refuse("Header is invalid");

  SecretBytes<kFileKeySize> file_key;
  {
    Key wrap;
    if (auto done = wrap_key(passphrase, crypto::byte_view(*salt), static_cast<unsigned>(*log_n), wrap); !done)
      return refuse(std::move(done).error().message);
    auto aead = ChaCha20Poly1305::with_key(wrap.view());
    if (!aead) return refuse(std::move(aead).error().message);
    if (auto done = aead->open(ChaCha20Poly1305::Nonce{}, crypto::byte_view(stanza.body), file_key.span()); !done)
      return refuse(done.error().code == crypto::CryptoErrc::Authentication ? "Decryption failed"
                                                                            : std::move(done).error().message);
  }
  auto mac = header_mac(file_key, header.mac_input);
  if (!mac) return refuse(std::move(mac).error().message);
  if (!crypto::same_secret(*mac, header.mac)) return refuse("Header MAC is invalid");

  const std::string_view nonce = envelope.substr(header.payload_at, kNonceSize);
  Key payload_key;
  if (auto done = derive(file_key, crypto::byte_view(nonce), "payload", payload_key); !done)
    return unexpected(TransportError::age("read", std::move(done).error().message));
  std::string out;
  QDL_TRY_OK(detail::open_payload(payload_key.view(), envelope.substr(header.payload_at + kNonceSize), out));
  return out;
}

}  // namespace qdl::transport
