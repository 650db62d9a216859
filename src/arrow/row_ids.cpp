// Row identifiers: version-8 UUIDs over a SHA-256 digest of a row's group code
// and key values, streamed into one reused hasher (OpenSSL EVP).
#include <openssl/evp.h>

#include <cstring>

#include "arrow/typed.hpp"
#include "common/fault.hpp"
#include "unicode/unicode.hpp"

namespace qdl::arrow {
namespace {

const EVP_MD* sha256() {
  // Fetched once: an implicit fetch on every init costs a provider lookup.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fault("SHA-256 is not available from libcrypto");
  return md;
}

std::string_view cell_at(const text::ParsedGroup& group, std::size_t row, std::optional<std::uint32_t> position) {
  if (!position) return {};
  const text::DataRow& r = group.rows[row];
  if (*position >= r.cell_count) return {};
  return text::span_text(*group.text, group.cells[r.first_cell + *position]);
}

}  // namespace

struct RowHasher::State {
  EVP_MD_CTX* ctx = nullptr;
};

RowHasher::RowHasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex2(state_->ctx, sha256(), nullptr) != 1) {
    fault("cannot set up a SHA-256 context");
  }
}

RowHasher::~RowHasher() { EVP_MD_CTX_free(state_->ctx); }

void RowHasher::feed_u32(std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  EVP_DigestUpdate(state_->ctx, b, 4);
}

void RowHasher::feed_text(std::string_view s) {
  feed_u32(static_cast<std::uint32_t>(s.size()));
  if (!s.empty()) EVP_DigestUpdate(state_->ctx, s.data(), s.size());
}

Uuid RowHasher::row_uuid(std::string_view leading, std::span<const KeyHeading> keys, const text::ParsedGroup& group,
                         std::size_t row) {
  feed_text(leading);
  feed_u32(static_cast<std::uint32_t>(keys.size()));
  for (const KeyHeading& k : keys) {
    feed_text(k.name);
    feed_text(unicode::trim(cell_at(group, row, k.position)));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &len) != 1 || len != 32 ||
      EVP_DigestInit_ex2(state_->ctx, nullptr, nullptr) != 1) {
    fault("SHA-256 digest failed");
  }
  return uuid_from_digest(digest);
}

Uuid uuid_from_digest(const std::uint8_t* digest32) {
  Uuid u;
  std::memcpy(u.data(), digest32, 16);
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x80);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

void uuid_hex_digits(const Uuid& uuid, bool upper, char* out32) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    out32[2 * i] = hex[uuid[i] >> 4];
    out32[2 * i + 1] = hex[uuid[i] & 15];
  }
}

void append_uuid_text(const Uuid& uuid, std::string& out) {
  char d[32];
  uuid_hex_digits(uuid, false, d);
  char t[36];
  std::size_t k = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) t[k++] = '-';
    t[k++] = d[i];
  }
  out.append(t, 36);
}

Expected<Column, std::string> row_id_column(std::string_view leading, std::span<const KeyHeading> keys,
                                            const text::ParsedGroup& group) {
  const std::size_t n = group.rows.size();
  Utf8Builder b(n, n * 36);
  RowHasher hasher;
  std::string text;
  for (std::size_t r = 0; r < n; ++r) {
    text.clear();
    append_uuid_text(hasher.row_uuid(leading, keys, group, r), text);
    b.append(text);
  }
  return b.finish();
}

}  // namespace qdl::arrow
