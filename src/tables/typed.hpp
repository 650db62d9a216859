// Typed Arrow columns of a parsed AGS4 group and the row identifiers beside
// them. `typed_column` is the one cast from cell text to a typed column: every
// typed reading of a group goes through it. Row identifiers are name-based
// UUIDs (version 8) over a SHA-256 digest of the group code and key values.
//
// Reads a ParsedGroup, builds columns; touches no Python and never fails on
// cell content (an unreadable cell is a null).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/arrow.hpp"
#include "crypto/crypto.hpp"
#include "text/model.hpp"

namespace qdl::tables {

// ---------------------------------------------------------------------------
// Typed columns

// The Arrow type a heading's TYPE code (and, for DT, its UNIT) gives:
// Time64 for DT under "hh:mm:ss.sss", "hh:mm:ss" or "hh:mm", Timestamp for any
// other DT, Int64 for "0DP", Float64 for the other nDP/nSF/nSCI codes, Boolean
// for "YN", Utf8 for everything else.
arrow::ColumnType column_type_for(std::string_view type_code, std::string_view unit);

// Builds column `column` of the group over all its DATA rows. A row without
// that cell gives a null, as does a cell that does not read under its type.
// Fails only when a text column outgrows 32-bit offsets.
[[nodiscard]] Expected<arrow::Column, std::string> typed_column(std::string_view type_code, std::string_view unit,
                                                         const text::ParsedGroup& group, std::size_t column);

// Seconds-of-day reading of a DT cell under a time unit: "%H:%M:%S%.f" or
// "%H:%M" against the whole trimmed text, in microseconds; none otherwise, and
// none for a leap second that would pass midnight.
std::optional<std::int64_t> time_of_day_micros(std::string_view cell);

// ---------------------------------------------------------------------------
// Row identifiers

// A KEY heading as the identifiers use it: its dictionary name and the index
// of the group's column that carries it (none when the group lacks it).
struct KeyHeading {
  std::string name;
  std::optional<std::uint32_t> position;
};

using Uuid = crypto::Uuid;

// 32 hexadecimal digits, "a"-"f" or "A"-"F" by `upper`.
void uuid_hex_digits(const Uuid& uuid, bool upper, char* out32);

// The 36-character hyphenated lower-case form (8-4-4-4-12).
void append_uuid_text(const Uuid& uuid, std::string& out);

// One SHA-256 state that serves a whole column, reset after every digest.
// Digest input: u32le length + bytes of the leading text, u32le key count,
// then per key u32le length + name, u32le length + trimmed key value.
class RowHasher {
 public:
  RowHasher();
  ~RowHasher();
  RowHasher(const RowHasher&) = delete;
  RowHasher& operator=(const RowHasher&) = delete;

  Uuid row_uuid(std::string_view leading, std::span<const KeyHeading> keys, const text::ParsedGroup& group,
                std::size_t row);

 private:
  void feed_text(std::string_view s);
  void feed_u32(std::uint32_t v);
  struct State;
  std::unique_ptr<State> state_;
};

// One identifier per DATA row of the group, never null.
[[nodiscard]] Expected<arrow::Column, std::string> row_id_column(std::string_view leading,
                                                          std::span<const KeyHeading> keys,
                                                          const text::ParsedGroup& group);

// ---------------------------------------------------------------------------
// A group's typed table

// The key columns of a group: own keys for "_id", and the parent's code and
// keys for "_parent_id" (no parent: "_parent_id" is null on every row).
struct GroupKeys {
  std::vector<KeyHeading> own;
  std::optional<std::string> parent_code;
  std::vector<KeyHeading> parent;
};

struct GroupTable {
  std::vector<arrow::Field> fields;
  arrow::Batch batch;
};

// The typed table of a group: "_id" and "_parent_id" first when `keys` is
// given, then one nullable column per heading in HEADING order (TYPE "X" and
// UNIT "" where those rows are short), then `content_hash` as the
// non-nullable "_content_hash" when given. The error is the batch assembly's
// text (a group with no column at all has no row count).
[[nodiscard]] Expected<GroupTable, std::string> typed_group_table(const text::ParsedGroup& group,
                                                                  const GroupKeys* keys,
                                                                  std::optional<arrow::Column> content_hash);

// ---------------------------------------------------------------------------
// Arrow cell text: every cell of a foreign table as the AGS writers take it.

// Appends the Arrow display text of a non-null slot (dates as 2024-05-01,
// timestamps as 2024-05-01T10:30:00, decimals, hex for binaries, nested types
// in brackets); a null slot appends nothing. Opaque layouts append nothing.
void append_display(const arrow::ColumnView& column, std::int64_t row, std::string& out);

// Appends the text of one cell: empty for null, "True"/"False", integers in
// decimal, floats by `append_float_text`, strings unchanged, every other type
// its display text.
void append_cell_text(const arrow::ColumnView& column, std::int64_t row, std::string& out);

// 3.0 -> "3.0" (integral below 1e16), else the shortest round-trip text in
// fixed notation ("0.1", "10000000000000000", "0.0000001"), "NaN", "inf", "-inf".
void append_float_text(double x, std::string& out);

// Rows of texts in one contiguous block: row 0 holds the column names.
class StringMatrix {
 public:
  std::size_t rows() const noexcept { return rows_; }
  std::size_t columns() const noexcept { return columns_; }
  std::string_view cell(std::size_t row, std::size_t col) const noexcept {
    std::size_t k = row * columns_ + col;
    std::size_t b = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(bytes_).substr(b, ends_[k] - b);
  }

 private:
  friend StringMatrix frame_to_string_matrix(const arrow::ImportedTable& table);
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  std::vector<std::size_t> ends_;
  std::string bytes_;
};

// The column names, then one row per row of every batch in stream order.
StringMatrix frame_to_string_matrix(const arrow::ImportedTable& table);

}  // namespace qdl::tables
