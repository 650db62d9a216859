// The row content hash and the row UUID form.
#include "dict/content_hash.hpp"

#include <algorithm>

#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::dict {

// A cell that parses to Null yields no item, so a row hashes the same whether such an entry is
// passed or left out.
std::vector<ContentItem> content_items(std::span<const ContentEntry> entries) {
  std::vector<ContentItem> items;
  items.reserve(entries.size());
  for (const ContentEntry& e : entries) {
    text::AgsValue v = text::parse_typed_value(e.cell, e.type);
    if (v.kind == text::AgsValue::Kind::Null) continue;
    items.push_back(ContentItem{e.name, unicode::trim(e.unit), text::ags_value_json(v)});
  }
  return items;
}

// Keeps the first 16 digest bytes and overwrites the version nibble with 8 and the top two bits of
// byte 8 with binary 10: 0xFF becomes 0x8F in byte 6 and 0xBF in byte 8.
RowUuid row_uuid_from_digest(const std::array<std::uint8_t, 32>& digest) {
  RowUuid u;
  std::copy_n(digest.begin(), 16, u.begin());
  u[6] = std::uint8_t((u[6] & 0x0F) | 0x80);
  u[8] = std::uint8_t((u[8] & 0x3F) | 0x80);
  return u;
}

// The dashes split the 32 digits into runs of 8, 4, 4, 4 and 12, 36 characters in all.
std::string uuid_text(const RowUuid& uuid) {
  std::string hex = hex_digits(uuid);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

RowUuid ContentHasher::hash(std::string_view code, std::span<const ContentEntry> entries) {
  std::vector<ContentItem> items = content_items(entries);
  // Sorting by name makes the hash independent of the order of differently named entries; entries
  // sharing a name keep their input order, which does affect it.
  std::stable_sort(items.begin(), items.end(), [](const ContentItem& a, const ContentItem& b) { return a.name < b.name; });
  // The length prefix keeps field borders distinct, so "ab", "c" and "a", "bc" feed different
  // bytes.
  auto text = [&](std::string_view s) {
    sha_.update_u32le(std::uint32_t(s.size()));
    sha_.update(s);
  };
  // The 9 counts the 0x1F byte and the eight characters of CONTENT2, and must change with that
  // suffix. The literal is split because the hex escape would otherwise take in the C as another
  // digit.
  sha_.update_u32le(std::uint32_t(code.size() + 9));
  sha_.update(code);
  sha_.update("\x1f" "CONTENT2");
  sha_.update_u32le(std::uint32_t(items.size()));
  for (const ContentItem& item : items) {
    text(item.name);
    text(item.unit);
    text(item.value);
  }
  return row_uuid_from_digest(sha_.finish());
}

}  // namespace qdl::dict
