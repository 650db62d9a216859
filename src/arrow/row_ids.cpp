// Row identifiers: version-8 UUIDs over a SHA-256 digest of a row's group code
// and key values, one message per row hashed in one call.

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
  const text::ParsedGroup* group;
  std::span<const KeyHeading> keys;
  Utf8Builder out;
  MessageDigest hasher;
  // The message is the fixed head, then per key its fixed name part and the
  // row's value: the fixed parts are encoded once per column.
  std::string head;
  std::vector<std::string> names;
  std::size_t fixed_size = 0;  // the message without the values' bytes
  // Rows in a run with equal key values (children under one parent) share
  // one identifier: it is computed once per run.
  std::vector<std::string_view> values, previous;
  bool have_previous = false;
  char id[36] = {};

  State(std::string_view leading, std::span<const KeyHeading> k, const text::ParsedGroup& g)
      : group(&g), keys(k), out(g.rows.size(), g.rows.size() * 36), names(k.size()), values(k.size()),
        previous(k.size()) {
    put_text(head, leading);
    put_u32(head, static_cast<std::uint32_t>(keys.size()));
    fixed_size = head.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      put_text(names[i], keys[i].name);
      fixed_size += names[i].size() + 4;
    }
  }

  void compute_id() {
    std::size_t size = fixed_size;
    for (std::string_view v : values) size += v.size();
    std::string& m = hasher.message;
    if (m.size() < size) m.resize(size);
    char* at = m.data();
    std::memcpy(at, head.data(), head.size());
    at += head.size();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::memcpy(at, names[k].data(), names[k].size());
      at += names[k].size();
      const auto len = static_cast<std::uint32_t>(values[k].size());
      const char le[4] = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                          static_cast<char>(len >> 24)};
      std::memcpy(at, le, 4);
      if (len != 0) std::memcpy(at + 4, values[k].data(), len);
      at += 4 + len;
    }
    crypto::row_uuid_text(MessageDigest::digest(std::string_view(m.data(), size)), id);
  }

  void fill_rows(std::size_t begin, std::size_t end) {
    const char* const chars = group->text->data();
    const text::Span* const cells = group->cells.data();
    const text::DataRow* const rows = group->rows.data();
    for (std::size_t r = begin; r < end; ++r) {
      const text::DataRow& row = rows[r];
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::optional<std::uint32_t> at = keys[k].position;
        std::string_view v;
        if (at && *at < row.cell_count) {
          const text::Span span = cells[row.first_cell + *at];
          v = text::trim_cell(std::string_view(chars + span.start, span.end - span.start));
        }
        values[k] = v;
      }
      if (!have_previous || values != previous) {
        compute_id();
        previous.swap(values);
        have_previous = true;
      }
      out.append(std::string_view(id, 36));
    }
  }
};

RowIdBuilder::RowIdBuilder(std::string_view leading, std::span<const KeyHeading> keys,
                           const text::ParsedGroup& group)
    : state_(std::make_unique<State>(leading, keys, group)) {}
RowIdBuilder::~RowIdBuilder() = default;
RowIdBuilder::RowIdBuilder(RowIdBuilder&&) noexcept = default;
RowIdBuilder& RowIdBuilder::operator=(RowIdBuilder&&) noexcept = default;

void RowIdBuilder::fill_rows(std::size_t begin, std::size_t end) { state_->fill_rows(begin, end); }

Expected<Column, std::string> RowIdBuilder::finish() { return state_->out.finish(); }

}  // namespace detail

Expected<Column, std::string> row_id_column(std::string_view leading, std::span<const KeyHeading> keys,
                                            const text::ParsedGroup& group) {
  detail::RowIdBuilder b(leading, keys, group);
  b.fill_rows(0, group.rows.size());
  return b.finish();
}

}  // namespace qdl::arrow
