// Row fingerprints: the content hash of a row's typed values (the
// "_content_hash" column) and the name-based UUID form shared with row
// identifiers. Blank cells, column order and texts that read to the same typed
// value do not change a content hash; a value, unit or heading name does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "text/model.hpp"

namespace qdl::tables {

// One heading as seen from one row.
struct ContentEntry {
  std::string_view name;
  std::string_view unit;                 // "" when the UNIT row has no entry there
  std::string_view type;                 // "" when the TYPE row has no entry there
  std::optional<std::string_view> cell;  // absent when the row is shorter
};

// One typed, non-null value of a row.
struct ContentItem {
  std::string_view name;
  std::string_view unit;  // trimmed of Unicode white space
  std::string value;      // the JSON text of the typed value
};

// The typed, non-null items of a row, in entry order.
std::vector<ContentItem> content_items(std::span<const ContentEntry> entries);

// 16 bytes: the first half of a SHA-256 digest with the version-8 and RFC
// variant bits set.
using RowUuid = crypto::Uuid;
using crypto::uuid_from_digest;

// "xxxxxxxx-xxxx-8xxx-yxxx-xxxxxxxxxxxx", lower case (36 characters).
inline std::string uuid_text(const RowUuid& uuid) { return crypto::uuid_text(uuid); }

// Hashes rows one after another with one SHA-256 state and one scratch list.
class ContentHasher {
 public:
  // The row UUID of: the tag "{code}\x1FCONTENT2", the item count, then each
  // item sorted by name (bytes; equal names keep column order) as name, unit
  // and value, every text preceded by its 32-bit little-endian byte length.
  RowUuid hash(std::string_view code, std::span<const ContentEntry> entries);

 private:
  crypto::Sha256 sha_;
};

// The content hashes of the rows of one group, equal to ContentHasher::hash
// of each row's entries. The work per heading (TYPE category, trimmed unit,
// name order) is done once; a row's message is gathered in one buffer and
// hashed with one call.
class GroupContentHasher {
 public:
  // `headings`: name, unit and type per column (their cells are not read).
  GroupContentHasher(std::string_view code, std::span<const ContentEntry> headings);

  RowUuid hash(const text::ParsedGroup& group, const text::DataRow& row);

 private:
  enum class Reading : std::uint8_t { Text, Integer, Decimal, DateTime, Bool };
  struct Column {
    std::size_t index;
    Reading reading;
    std::string fixed;  // u32le length + name, u32le length + trimmed unit
  };
  std::vector<Column> columns_;  // stably sorted by name
  std::string head_;             // the tag, ready to hash
  std::string message_;
};

inline RowUuid content_hash(std::string_view code, std::span<const ContentEntry> entries) {
  return ContentHasher().hash(code, entries);
}

}  // namespace qdl::tables
