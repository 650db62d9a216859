// Row identifiers: version-8 UUIDs over a SHA-256 digest of a row's group code
// and key values. The messages of a chunk of rows are hashed together.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arrow/row_id_builder.hpp"
#include "arrow/typed.hpp"
#include "common/fault.hpp"
#include "text/types.hpp"

namespace qdl::arrow {
namespace {

std::string_view cell_at(const text::ParsedGroup& group, std::size_t row, std::optional<std::uint32_t> position) {
  if (!position) return {};
  const text::DataRow& r = group.rows[row];
  if (*position >= r.cell_count) return {};
  return text::trim_cell(text::span_text(*group.text, group.cells[r.first_cell + *position]));
}

void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// SHA-256 of many short messages. The message of a row is gathered in one
// buffer and hashed with one call: an update per small piece costs more than
// the compression of the one or two blocks a row's message takes.
class MessageDigest {
 public:
  MessageDigest() { message.reserve(256); }

  Uuid digest() { return digest(message); }

  static Uuid digest(std::string_view bytes) { return crypto::row_uuid_from_digest(crypto::sha256(bytes)); }

  std::string message;
};

// Key values are short: compared inline with two overlapping loads where
// they allow it, by memcmp otherwise.
bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4 && n < 8) {
    std::uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 4);
    std::memcpy(&a1, a.data() + n - 4, 4);
    std::memcpy(&b0, b.data(), 4);
    std::memcpy(&b1, b.data() + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}

}  // namespace

struct RowHasher::State {
  MessageDigest digest;
};

RowHasher::RowHasher() : state_(std::make_unique<State>()) {}

RowHasher::~RowHasher() = default;

void RowHasher::feed_u32(std::uint32_t v) { put_u32(state_->digest.message, v); }

void RowHasher::feed_text(std::string_view s) { put_text(state_->digest.message, s); }

Uuid RowHasher::row_uuid(std::string_view leading, std::span<const KeyHeading> keys, const text::ParsedGroup& group,
                         std::size_t row) {
  state_->digest.message.clear();
  feed_text(leading);
  feed_u32(static_cast<std::uint32_t>(keys.size()));
  for (const KeyHeading& k : keys) {
    feed_text(k.name);
    feed_text(cell_at(group, row, k.position));
  }
  return state_->digest.digest();
}

Uuid uuid_from_digest(const std::uint8_t* digest32) { return crypto::row_uuid_from_digest(digest32); }

void uuid_hex_digits(const Uuid& uuid, bool upper, char* out32) { crypto::uuid_hex_digits(uuid, upper, out32); }

void append_uuid_text(const Uuid& uuid, std::string& out) {
  char t[36];
  crypto::row_uuid_text(uuid, t);
  out.append(t, 36);
}

namespace detail {

struct RowIdBuilder::State {
  // Rows whose messages are gathered before they are hashed together: enough
  // to fill the hasher's lanes several times over, few enough that the
  // messages stay in the core's cache.
  static constexpr std::size_t kChunkRows = 128;
  static constexpr std::size_t kAhead = 16;  // rows of prefetch distance

  const text::ParsedGroup* group;
  std::span<const KeyHeading> keys;
  std::size_t rows;
  // Every identifier has 36 characters: the column's text is written in
  // place and its offsets are multiples of 36.
  Buffer text;
  // The message is the fixed head, then per key its fixed name part and the
  // row's value: the fixed parts are encoded once per column.
  std::string head;
  std::vector<std::string> names;
  // Each key's column, or a position no row reaches when the group lacks it.
  std::vector<std::uint32_t> positions;
  std::size_t fixed_size = 0;  // the message without the values' bytes
  // Rows in a run with equal key values (children under one parent) share
  // one identifier: it is computed once per run.
  std::vector<std::string_view> values, previous;
  bool have_previous = false;
  char last_id[36] = {};  // the identifier of `previous`
  // The messages of one chunk, and each row's message (-1: the run began in
  // an earlier chunk, its identifier is `last_id`).
  crypto::MessageBatch batch;
  std::vector<crypto::Digest> digests;
  std::int32_t row_message[kChunkRows] = {};

  State(std::string_view leading, std::span<const KeyHeading> k, const text::ParsedGroup& g)
      : group(&g), keys(k), rows(g.rows.size()), names(k.size()), values(k.size()), previous(k.size()) {
    text.reserve(rows * 36);
    put_text(head, leading);
    put_u32(head, static_cast<std::uint32_t>(keys.size()));
    fixed_size = head.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      positions.push_back(keys[i].position.value_or(UINT32_MAX));
      put_text(names[i], keys[i].name);
      fixed_size += names[i].size() + 4;
    }
  }

  bool same_values() const {
    for (std::size_t k = 0; k < values.size(); ++k)
      if (!same_text(values[k], previous[k])) return false;
    return true;
  }

  // Adds the message of the current `values` to the batch.
  void add_message() {
    std::size_t size = fixed_size;
    for (std::string_view v : values) size += v.size();
    std::uint8_t* out = batch.add(size);
    auto put = [&out](std::string_view bytes) {
      copy_bytes(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      out += bytes.size();
    };
    put(head);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      put(names[k]);
      const auto len = static_cast<std::uint32_t>(values[k].size());
      const char le[4] = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                          static_cast<char>(len >> 24)};
      put(std::string_view(le, 4));
      put(values[k]);
    }
  }

  void fill_chunk(std::size_t begin, std::size_t end) {
    const char* const chars = group->text->data();
    const text::Span* const cells = group->cells.data();
    const text::DataRow* const data_rows = group->rows.data();
    batch.clear();
    for (std::size_t r = begin; r < end; ++r) {
      const text::DataRow& row = data_rows[r];
      if (r + kAhead < rows) {
        // The rows' cells and text are read here first: ask for them a few
        // rows ahead, so that their misses overlap the work on the rows before.
        __builtin_prefetch(cells + data_rows[r + kAhead].first_cell);
        const text::DataRow& near = data_rows[r + kAhead / 2];
        if (near.cell_count != 0) __builtin_prefetch(chars + cells[near.first_cell].start);
      }
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::uint32_t at = positions[k];
        std::string_view v;
        if (at < row.cell_count) {
          const text::Span span = cells[row.first_cell + at];
          v = text::trim_cell(std::string_view(chars + span.start, span.end - span.start));
        }
        values[k] = v;
      }
      if (!have_previous || !same_values()) {
        add_message();
        previous.swap(values);
        have_previous = true;
      }
      row_message[r - begin] = static_cast<std::int32_t>(batch.size()) - 1;
    }
    digests.resize(batch.size());
    batch.digests(digests.data());
    char* out = reinterpret_cast<char*>(text.extend((end - begin) * 36));
    for (std::size_t r = begin; r < end; ++r, out += 36) {
      const std::int32_t m = row_message[r - begin];
      if (m < 0) std::memcpy(out, last_id, 36);
      else if (r > begin && m == row_message[r - begin - 1]) std::memcpy(out, out - 36, 36);
      else crypto::row_uuid_text(crypto::row_uuid_from_digest(digests[static_cast<std::size_t>(m)]), out);
    }
    std::memcpy(last_id, out - 36, 36);
  }

  void fill_rows(std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; at += kChunkRows) fill_chunk(at, std::min(end, at + kChunkRows));
  }

  Expected<Column, std::string> finish() {
    if (text.size() > 0x7FFFFFFFu) {
      return unexpected(std::string("string column holds ") + std::to_string(text.size()) +
                        " bytes, more than 32-bit offsets can address");
    }
    Column c;
    c.type = ColumnType::Utf8;
    c.length = static_cast<std::int64_t>(text.size() / 36);
    auto* offsets = reinterpret_cast<std::int32_t*>(c.values.extend((text.size() / 36 + 1) * sizeof(std::int32_t)));
    for (std::int64_t i = 0; i <= c.length; ++i) offsets[i] = static_cast<std::int32_t>(i * 36);
    c.data = std::move(text);
    return c;
  }
};

RowIdBuilder::RowIdBuilder(std::string_view leading, std::span<const KeyHeading> keys,
                           const text::ParsedGroup& group)
    : state_(std::make_unique<State>(leading, keys, group)) {}
RowIdBuilder::~RowIdBuilder() = default;
RowIdBuilder::RowIdBuilder(RowIdBuilder&&) noexcept = default;
RowIdBuilder& RowIdBuilder::operator=(RowIdBuilder&&) noexcept = default;

void RowIdBuilder::fill_rows(std::size_t begin, std::size_t end) { state_->fill_rows(begin, end); }

Expected<Column, std::string> RowIdBuilder::finish() { return state_->finish(); }

}  // namespace detail

Expected<Column, std::string> row_id_column(std::string_view leading, std::span<const KeyHeading> keys,
                                            const text::ParsedGroup& group) {
  detail::RowIdBuilder b(leading, keys, group);
  b.fill_rows(0, group.rows.size());
  return b.finish();
}

}  // namespace qdl::arrow
