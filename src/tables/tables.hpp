// The tables engine: what a row of a parsed AGS4 group is, as typed data and
// as an identity. It holds the one cast from cell text to typed Arrow columns,
// the one definition of a row's identity (its key headings, its identifier
// and its parent's, its content hash), a group's typed record batch, and the
// text of a foreign Arrow value as the AGS writers take it.
//
// An engine that needs a row's identity (its identifier, its parent's, its
// content hash) takes it from the row identity sections below, so that one
// record gets one identifier in every file, every reading and every engine.
//
// Reads parses, the union registry and a file's own DICT; builds columns with
// the Arrow layer and hashes with crypto. Touches no Python. Cell content
// never fails anything here: a cell that does not read under its TYPE is a
// null (typed columns) or left out (content hash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/arrow.hpp"
#include "common/expected.hpp"
#include "crypto/crypto.hpp"
#include "dict/file_dict.hpp"
#include "dict/registry.hpp"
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
// Row identity: key headings
//
// A row's identity is its group and the trimmed values of the group's KEY
// headings. The key headings come from the union registry for a group any
// edition defines (whatever the file declares), else from the file's DICT.

// A KEY heading as the identifiers use it: its dictionary name and the index
// of the group's column that carries it (none when the group lacks it).
struct KeyHeading {
  std::string name;
  std::optional<std::uint32_t> position;
};

// The identity keys of one group: its own keys, and its parent's code and the
// parent's KEY headings, positioned in this group's columns, when the group
// has a usable parent (none: no parent identifier).
struct GroupKeys {
  std::vector<KeyHeading> own;
  std::optional<std::string> parent_code;
  std::vector<KeyHeading> parent;
};

// For each descriptor heading whose status has KEY, in descriptor order: its
// name and the index of the LAST heading of the group equal to it (none when
// the group lacks it).
std::vector<KeyHeading> key_heading_positions(std::span<const dict::HeadingDescriptor> descriptor_headings,
                                              std::span<const std::string> group_headings);

// The KEY headings of a group: from the registry when it knows the code,
// otherwise from the file's DICT (statuses containing "KEY" anywhere, ASCII
// case-insensitive), positions looked up in `group_headings`.
std::vector<KeyHeading> group_key_headings(const dict::Registry& registry, const dict::FileDict& file_dict,
                                           std::string_view code, std::span<const std::string> group_headings);

// A file's own DICT definitions, read the first time a group's keys need
// them and kept for the tables of its other groups (a file of many groups
// the DICT defines would otherwise read the DICT once for each). Safe to
// share between threads; lives no longer than the file.
class FileDefinitions {
 public:
  explicit FileDefinitions(const text::ParsedFile& file) : file_(file) {}
  const dict::FileDict& get() const;

 private:
  const text::ParsedFile& file_;
  mutable std::once_flag read_;
  mutable dict::FileDict dict_;
};

// The identity keys of `group`, one of `file`'s groups. A registry group:
// its descriptor's KEY headings, and its parent's when the registry knows the
// parent. Any other group: the KEY headings its DICT declares, and a parent
// when the DICT names one (not "" or "-") that has KEY headings of its own.
// `own` is empty when the group has no KEY heading at all: such rows have no
// identity, and their table no identifier columns. The file's DICT is read
// from `definitions` when given, else afresh.
GroupKeys group_keys(const text::ParsedFile& file, const text::ParsedGroup& group,
                     const FileDefinitions* definitions = nullptr);

// ---------------------------------------------------------------------------
// Row identity: exact key texts
//
// The engines that pair rows of several documents by their KEY cells as
// written (the diff, the merge) hash those texts with this one hash.

// A 64-bit hash of a row's key texts (exact bytes, each with its length). Not
// an identity: equal hashes are confirmed by comparing the texts.
class KeyHash {
 public:
  void add(std::string_view s) {
    h_ = mix(h_ ^ s.size(), kLength);
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h_ = mix(h_ ^ w, kWord);
    }
    if (n != 0) h_ = mix(h_ ^ tail_word(p, n), kWord);
  }
  std::uint64_t value() const { return mix(h_, kLength); }

 private:
  static std::uint64_t mix(std::uint64_t x, std::uint64_t k) {
    const unsigned __int128 r = static_cast<unsigned __int128>(x) * k;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }
  // The n < 8 bytes at p as the low bytes of a word (what copying them into
  // a zeroed word gives on a little-endian machine), built in a register:
  // a byte-wise copy through memory would stall the load that follows it.
  static std::uint64_t tail_word(const char* p, std::size_t n) {
    std::uint64_t w = 0;
    unsigned shift = 0;
    if (n & 4) {
      std::uint32_t x;
      std::memcpy(&x, p, 4);
      w = x;
      p += 4;
      shift = 32;
    }
    if (n & 2) {
      std::uint16_t x;
      std::memcpy(&x, p, 2);
      w |= std::uint64_t(x) << shift;
      p += 2;
      shift += 16;
    }
    if (n & 1) w |= std::uint64_t(static_cast<unsigned char>(*p)) << shift;
    return w;
  }
  static constexpr std::uint64_t kLength = 0x9E3779B97F4A7C15ull;
  static constexpr std::uint64_t kWord = 0xD6E8FEB86659FD93ull;
  std::uint64_t h_ = 0x243F6A8885A308D3ull;
};

// ---------------------------------------------------------------------------
// Row identity: identifiers and content hashes
//
// Both are name-based UUIDs (version 8) over a SHA-256 digest, written as 36
// lower-case hyphenated characters (8-4-4-4-12). To key rows: take
// `group_keys`, then per row `RowHasher::row_uuid(group.code, keys.own, ...)`
// (its "_id") and, with a parent, `row_uuid(*keys.parent_code, keys.parent,
// ...)` (its "_parent_id", equal to the "_id" of the parent row with the same
// key values); `GroupContentHasher` gives its "_content_hash". The column
// builders give exactly the same texts.

using RowUuid = crypto::Uuid;
using crypto::uuid_from_digest;  // a digest's first 16 bytes, version and variant bits set
using crypto::uuid_hex_digits;   // 32 hexadecimal digits, "a"-"f" or "A"-"F"
using crypto::uuid_text;         // the 36-character text

// Appends the 36-character text.
void append_uuid_text(const RowUuid& uuid, std::string& out);

// Row identifiers, one row at a time. One SHA-256 state serves a whole
// column. Digest input: u32le length + bytes of the leading text (the group
// code, or the parent's for a parent identifier), u32le key count, then per
// key u32le length + name, u32le length + trimmed key value (the empty text
// for a key the group lacks or a row too short to reach it).
class RowHasher {
 public:
  RowHasher();
  ~RowHasher();
  RowHasher(const RowHasher&) = delete;
  RowHasher& operator=(const RowHasher&) = delete;

  RowUuid row_uuid(std::string_view leading, std::span<const KeyHeading> keys, const text::ParsedGroup& group,
                   std::size_t row);

 private:
  void feed_text(std::string_view s);
  void feed_u32(std::uint32_t v);
  struct State;
  std::unique_ptr<State> state_;
};

// One identifier per DATA row of the group, never null: the texts of
// RowHasher::row_uuid, hashed many rows at a time.
[[nodiscard]] Expected<arrow::Column, std::string> row_id_column(std::string_view leading,
                                                                 std::span<const KeyHeading> keys,
                                                                 const text::ParsedGroup& group);

// A row's content hash fingerprints its typed values: blank cells, column
// order and texts that read to the same typed value do not change it; a
// value, unit or heading name does.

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

// Hashes rows one after another with one SHA-256 state and one scratch list.
class ContentHasher {
 public:
  // The UUID of: the tag "{code}\x1FCONTENT2", the item count, then each
  // item sorted by name (bytes; equal names keep column order) as name, unit
  // and value, every text preceded by its 32-bit little-endian byte length.
  RowUuid hash(std::string_view code, std::span<const ContentEntry> entries);

 private:
  crypto::Sha256 sha_;
};

inline RowUuid content_hash(std::string_view code, std::span<const ContentEntry> entries) {
  return ContentHasher().hash(code, entries);
}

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

// ---------------------------------------------------------------------------
// A group's typed table

struct GroupTable {
  std::vector<arrow::Field> fields;
  arrow::Batch batch;
};

// The names of the row-identity columns a group's table may carry beside its
// headings. They are ours, never AGS headings: the writers from Arrow leave
// them out.
inline constexpr std::string_view kRowIdColumn = "_id";
inline constexpr std::string_view kParentIdColumn = "_parent_id";
inline constexpr std::string_view kContentHashColumn = "_content_hash";
inline bool is_row_identity_column(std::string_view name) noexcept {
  return name == kRowIdColumn || name == kParentIdColumn || name == kContentHashColumn;
}

// The typed table of a group: "_id" and "_parent_id" first when `keys` is
// given, then one nullable column per heading in HEADING order (TYPE "X" and
// UNIT "" where those rows are short), then `content_hash` as the
// non-nullable "_content_hash" when given. The error is the batch assembly's
// text (a group with no column at all has no row count).
[[nodiscard]] Expected<GroupTable, std::string> typed_group_table(const text::ParsedGroup& group,
                                                                  const GroupKeys* keys,
                                                                  std::optional<arrow::Column> content_hash);

// Why a group's table could not be made. Blocks: the group is written in
// blocks whose rows cannot all be read under one set of header rows by name
// (text::rows_by_heading_name; the caller's input is at fault); Batch: the
// group has no HEADING row, or the batch assembly failed.
struct TableError {
  enum class Kind : std::uint8_t { Blocks, Batch };
  Kind kind = Kind::Batch;
  std::string text;
};

// The table of `code` (exact match), or none when the file lacks the group:
// identifier columns when `with_keys` and the group has KEY headings
// (group_keys), the content hash column when `content_hash`; a group written
// in blocks is read as text::rows_by_heading_name reads it. A group without a
// HEADING row has no columns for its rows and is refused whatever the flags.
// The error text is "arrow batch for {code}: {reason}".
// The file's DICT is read from `definitions` when given, else afresh.
[[nodiscard]] Expected<std::optional<GroupTable>, TableError> table_for_group(
    const text::ParsedFile& file, std::string_view code, bool content_hash, bool with_keys,
    const FileDefinitions* definitions = nullptr);

// ---------------------------------------------------------------------------
// Arrow cell text: every cell of a foreign table as the AGS writers take it.
// Reads arrays that arrow::validate_array accepted.

// Appends the Arrow display text of a non-null slot (dates as 2024-05-01,
// timestamps as 2024-05-01T10:30:00, decimals, hex for binaries, nested types
// in brackets); a null slot appends nothing. Opaque layouts append nothing.
void append_display(const arrow::ColumnView& column, std::int64_t row, std::string& out);

// The display text of a timestamp without a zone, `value` units after the
// epoch, at `out`, which holds kNaiveTimestampMaxChars: the text
// append_display writes, for a year from 0 to 9999; nullptr (nothing written)
// for any other year.
inline constexpr std::size_t kNaiveTimestampMaxChars = 29;  // yyyy-mm-ddThh:mm:ss and nine decimals
char* write_naive_timestamp(char* out, std::int64_t value, arrow::TimeUnit unit);

// Whether slot `row` of a float column (half, single or double precision,
// plain or dictionary-encoded) holds NaN: a missing value, which every
// writer writes as an empty cell. False for a null and for other columns.
bool holds_nan(const arrow::ColumnView& column, std::int64_t row);

// Appends the text of one cell: empty for null and NaN, "True"/"False",
// integers in decimal, floats by `append_float_text`, strings unchanged,
// every other type its display text.
void append_cell_text(const arrow::ColumnView& column, std::int64_t row, std::string& out);

// 3.0 -> "3.0" (integral below 1e16), else the shortest round-trip text in
// fixed notation ("0.1", "10000000000000000", "0.0000001"), "NaN", "inf", "-inf".
void append_float_text(double x, std::string& out);

// A column whose Arrow type has no text (run-end encoded, union, list view,
// or a nested type holding one of them): every value of it would be written
// as an empty cell, so the AGS writers refuse it.
struct UnwritableColumn {
  std::string name;  // the column's name
  std::string type;  // e.g. "dense union (format \"+ud:0,1\")", "list of run-end encoded (format \"+r\")"
};

// The first such column of the table's struct schema, or none.
std::optional<UnwritableColumn> find_unwritable_column(const arrow::DataType& schema);
// The first such column among `columns` (indices of the schema's children, in order), or none.
std::optional<UnwritableColumn> find_unwritable_column(const arrow::DataType& schema,
                                                       std::span<const std::size_t> columns);

// What the writers say when they refuse it: "column {name} of group {code}
// has the Arrow type {type}, which has no AGS4 text; ..." (name and code quoted).
std::string unwritable_column_text(std::string_view code, const UnwritableColumn& column);

// An infinite value in a float column (plain or dictionary-encoded): AGS4 has
// no text for it, and an empty cell would turn it into a missing value, so
// the AGS writers refuse it. (NaN is a missing value.)
struct InfiniteFloat {
  std::string name;      // the column's name
  std::int64_t row = 0;  // counted from 0 across the table's batches
  bool negative = false;
};

// The first infinite value of the table in row order among `columns`
// (indices of the schema's children; within a row the first of them wins),
// or none.
std::optional<InfiniteFloat> find_infinite_float(const arrow::ImportedTable& table,
                                                 std::span<const std::size_t> columns);

// What the writers say when they refuse it: "column {name} of group {code}
// holds {-inf|inf} in row {row} (counted from 0), which has no AGS4 text; ..."
std::string infinite_float_text(std::string_view code, const InfiniteFloat& value);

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
