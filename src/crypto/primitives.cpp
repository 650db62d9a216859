// Key derivation, MACs, authenticated encryption and randomness over OpenSSL 3.
// Every call clears OpenSSL's error queue before it returns, so one failure
// never shows up in the message of a later one.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "crypto/crypto.hpp"

namespace qdl::crypto {
namespace {

// `what`, then OpenSSL's reason for the most recent error when it gave one.
// A failed allocation is no error of the input: it is bad_alloc.
CryptoError library_error(std::string_view what) {
  std::string message(what);
  // Peeking leaves the queue as it is, so both ways out must empty it: the clear before the throw,
  // which skips the rest, and the one before the return.
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) {
      ERR_clear_error();
      throw std::bad_alloc();
    }
    // OpenSSL returns null for a code it has no text for; the message is then `what` alone.
    if (const char* reason = ERR_reason_error_string(code)) {
      message += ": ";
      message += reason;
    }
  }
  ERR_clear_error();
  return {CryptoErrc::Library, std::move(message)};
}

// OpenSSL's octet-string parameters want a pointer even for no bytes.
void* param_bytes(ByteView bytes) {
  // Static, so its address stays valid after the return. It goes with a size of 0, so its value
  // plays no part.
  static std::uint8_t none = 0;
  return bytes.empty() ? &none : const_cast<std::uint8_t*>(bytes.data());
}

// One deleter for both handle types: unique_ptr calls the overload that matches its pointer.
struct KdfFree {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

// Runs the named KDF with `params` into `out`; wipes `out` on failure.
Expected<Ok, CryptoError> derive(const char* name, const OSSL_PARAM* params, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) return unexpected(library_error(std::string(name) + " is not available"));
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::bad_alloc();
  // The parameters are applied here, not in a step of their own, so a value the KDF rejects, such
  // as a scrypt N that is not a power of two, also ends in this branch.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // Comes before library_error, which may throw bad_alloc instead of returning.
    wipe(out.data(), out.size());
    return unexpected(library_error(std::string(name) + " failed"));
  }
  return Ok{};
}

EVP_CIPHER_CTX* cipher_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// OpenSSL's cipher and random calls take int lengths. INT_MAX itself passes; one more is refused
// before a cast could turn it negative.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
  // OPENSSL_cleanse is not optimised away as a memset of a dying buffer may be. An empty span,
  // whose pointer may be null, never reaches it.
  if (size != 0) OPENSSL_cleanse(data, size);
}

bool same_secret(ByteView a, ByteView b) noexcept {
  // Unequal lengths return at once; for equal ones the time does not depend on where the bytes
  // differ. Two empty views are equal without their pointers being used.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

Expected<Ok, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  if (!fits_int(out.size())) return unexpected(CryptoError{CryptoErrc::Library, "random request too large"});
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return unexpected(library_error("no random bytes"));
  return Ok{};
}

Expected<Ok, CryptoError> scrypt(ByteView password, ByteView salt, std::uint64_t n, std::uint32_t r, std::uint32_t p,
                                 std::uint64_t maxmem, std::span<std::uint8_t> out) {
  // The entries hold addresses, not values: the by-value arguments n, r, p and maxmem must live
  // until derive returns, as they do here. scrypt needs a little over 128 * n * r bytes, so n =
  // 16384 with r = 8 needs a maxmem somewhat above 16 MiB.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, param_bytes(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  return derive(OSSL_KDF_NAME_SCRYPT, params, out);
}

Expected<Ok, CryptoError> hkdf_sha256(ByteView key, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  // A writable array because the constructor takes a char*; the length 0 passed with it makes
  // OpenSSL measure the string. HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes, and a
  // longer `out` fails in derive.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(key), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  return derive(OSSL_KDF_NAME_HKDF, params, out);
}

Expected<Digest, CryptoError> hmac_sha256(ByteView key, ByteView message) {
  Digest mac{};
  std::size_t length = 0;
  // An empty key still needs a non-null pointer, since OpenSSL reads a null key as no key given.
  // The MAC must fill the digest exactly, hence the length check.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, param_bytes(key), key.size(), message.data(),
                 message.size(), mac.data(), mac.size(), &length) ||
      length != mac.size())
    return unexpected(library_error("HMAC-SHA-256 failed"));
  return mac;
}

// ---------------------------------------------------------------------------
// ChaCha20-Poly1305

Expected<ChaCha20Poly1305, CryptoError> ChaCha20Poly1305::with_key(std::span<const std::uint8_t, kKeySize> key) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) return unexpected(library_error("ChaCha20-Poly1305 is not available"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) {
    // The cipher is a raw pointer here, so it is released by hand before the throw.
    EVP_CIPHER_free(cipher);
    throw std::bad_alloc();
  }
  ChaCha20Poly1305 aead(ctx);  // frees the context on every path from here
  // Sets the key without a nonce; seal and open later supply the nonce and their own direction,
  // and the key stays in the context.
  const int keyed = EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr);
  EVP_CIPHER_free(cipher);  // the context keeps its own reference
  if (keyed != 1) return unexpected(library_error("ChaCha20-Poly1305 key set-up failed"));
  return aead;
}

// Clearing the source leaves a single owner. A moved-from object may be destroyed or assigned to,
// but has no context to seal or open with.
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  // Without this test a self-move would free the context and leave the object with none.
  if (this != &other) {
    EVP_CIPHER_CTX_free(cipher_ctx(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

ChaCha20Poly1305::~ChaCha20Poly1305() { EVP_CIPHER_CTX_free(cipher_ctx(ctx_)); }

// Writes the ciphertext, then the tag: with a 16-byte tag, 5 bytes of plaintext need an `out` of
// exactly 21. The caller must never repeat a nonce under one key, as nothing here keeps track.
// Calls change the shared context, so they must not overlap on one object.
Expected<Ok, CryptoError> ChaCha20Poly1305::seal(const Nonce& nonce, ByteView plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kTagSize || !fits_int(plaintext.size()))
    return unexpected(CryptoError{CryptoErrc::Library, "ChaCha20-Poly1305: wrong buffer size"});
  EVP_CIPHER_CTX* ctx = cipher_ctx(ctx_);
  int written = 0, tail = 0;
  // The order matters: the nonce restarts the context under its stored key, and the tag can be
  // read after the final step. Any failure stops the chain, and `out` is then wiped whole.
  const bool sealed =
      EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx, out.data() + written, &tail) == 1 &&
      static_cast<std::size_t>(written + tail) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) == 1;
  if (!sealed) {
    wipe(out.data(), out.size());
    return unexpected(library_error("ChaCha20-Poly1305 encryption failed"));
  }
  return Ok{};
}

Expected<Ok, CryptoError> ChaCha20Poly1305::open(const Nonce& nonce, ByteView sealed, std::span<std::uint8_t> out) {
  // The first test guards the subtraction, which would wrap around for input shorter than a tag.
  if (sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize || !fits_int(out.size()))
    return unexpected(CryptoError{CryptoErrc::Library, "ChaCha20-Poly1305: wrong buffer size"});
  EVP_CIPHER_CTX* ctx = cipher_ctx(ctx_);
  const std::size_t length = out.size();
  int written = 0, tail = 0;
  // The expected tag, taken from the end of `sealed`, is set before the final step that compares
  // it. A failure here is a Library error, not a verdict on the data.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(sealed.data() + length)) != 1 ||
      (length != 0 && EVP_DecryptUpdate(ctx, out.data(), &written, sealed.data(), static_cast<int>(length)) != 1)) {
    wipe(out.data(), out.size());
    return unexpected(library_error("ChaCha20-Poly1305 decryption failed"));
  }
  // Until this succeeds, `out` holds unverified plaintext, so a mismatch wipes it.
  if (EVP_DecryptFinal_ex(ctx, out.data() + written, &tail) != 1 ||
      static_cast<std::size_t>(written + tail) != length) {
    wipe(out.data(), out.size());
    // Needed because this error is built directly, without library_error, which would have cleared
    // the queue.
    ERR_clear_error();
    return unexpected(CryptoError{CryptoErrc::Authentication, "ChaCha20-Poly1305 tag mismatch"});
  }
  return Ok{};
}

}  // namespace qdl::crypto
