// Row identifiers: version-8 UUIDs over a SHA-256 digest of a row's group code
// and key values. The messages of a chunk of rows are hashed together.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tables/row_id_builder.hpp"
#include "tables/tables.hpp"
#include "common/bytes.hpp"
#include "common/fault.hpp"
#include "text/types.hpp"

namespace qdl::tables {

using arrow::Buffer;
using arrow::Column;
using arrow::ColumnType;
using arrow::copy_bytes;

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

  RowUuid digest() { return digest(message); }

  static RowUuid digest(std::string_view bytes) { return crypto::uuid_from_digest(crypto::sha256(bytes)); }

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

RowUuid RowHasher::row_uuid(std::string_view leading, std::span<const KeyHeading> keys, const text::ParsedGroup& group,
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

void append_uuid_text(const RowUuid& uuid, std::string& out) {
  char t[36];
  crypto::uuid_text(uuid, t);
  out.append(t, 36);
}

namespace detail {

namespace {

// Rows whose messages are gathered before they are hashed together: enough
// to fill the hasher's lanes several times over, few enough that the
// messages stay in the core's cache.
constexpr std::size_t kChunkRows = 128;
constexpr std::size_t kAhead = 16;  // rows of prefetch distance
// Message pieces are copied in moves of 16 or 32 bytes, which may pass a
// piece's end: the next piece (or the batch's padding) overwrites that.
constexpr std::size_t kWide = 32;

// A piece of `n` bytes from `src`, which is readable for kWide bytes past `n`.
void put_wide(std::uint8_t*& out, const char* src, std::size_t n) {
  if (n <= 16) [[likely]] {
    __builtin_memcpy(out, src, 16);
  } else {
    for (std::size_t i = 0; i < n; i += kWide) __builtin_memcpy(out + i, src + i, kWide);
  }
  out += n;
}

// A key value of `n` bytes from `src` in the file's text, which ends at `end`:
// in wide moves unless they would read past the text.
void put_value(std::uint8_t*& out, const char* src, std::size_t n, const char* end) {
  if (static_cast<std::size_t>(end - src) >= n + kWide) [[likely]] {
    put_wide(out, src, n);
    return;
  }
  copy_bytes(out, reinterpret_cast<const std::uint8_t*>(src), n);
  out += n;
}

// One identifier column: its message layout, fixed once and read by every
// filler, and its text, which the fillers write in place.
struct IdColumn {
  // The message is the fixed head, then per key its fixed name part and the
  // row's value. The fixed parts are encoded once: piece 0 holds the head and
  // the first key's name, piece k the name of key k; `pieces` keeps kWide
  // spare bytes so that they can be copied in wide moves.
  std::string pieces;
  std::vector<std::uint32_t> piece_at, piece_size;
  std::size_t fixed_size = 0;  // the message without the values' bytes and their lengths
  // Each key's value among the row's key cells.
  std::vector<std::uint32_t> slots;
  // Rows in a run with equal key values (children under one parent) share
  // one identifier: it is computed once per run. Only where runs are the
  // rule: a row's own keys seldom repeat the previous row's, and a repeat
  // hashed again gives the same identifier.
  bool runs;
  // Every identifier has 36 characters: row r's is at 36 * r of the text,
  // sized for every row at the start, and the offsets are multiples of 36.
  Buffer text;
  std::atomic<std::size_t> blocks_hashed = 0;  // by every filler so far

  IdColumn(const IdKeys& spec, std::vector<std::uint32_t>& positions, std::size_t rows, bool share_runs)
      : runs(share_runs) {
    text.reserve(rows * 36 + crypto::MessageBatch::kTextSlack);
    text.extend(rows * 36);
    std::string head;
    put_text(head, spec.leading);
    put_u32(head, static_cast<std::uint32_t>(spec.keys.size()));
    piece_at.push_back(0);
    pieces = head;
    for (std::size_t k = 0; k < spec.keys.size(); ++k) {
      if (k != 0) piece_at.push_back(static_cast<std::uint32_t>(pieces.size()));
      put_text(pieces, spec.keys[k].name);
      const std::uint32_t at = spec.keys[k].position.value_or(UINT32_MAX);
      auto found = std::find(positions.begin(), positions.end(), at);
      slots.push_back(static_cast<std::uint32_t>(found - positions.begin()));
      if (found == positions.end()) positions.push_back(at);
    }
    piece_at.push_back(static_cast<std::uint32_t>(pieces.size()));
    for (std::size_t k = 0; k + 1 < piece_at.size(); ++k) piece_size.push_back(piece_at[k + 1] - piece_at[k]);
    piece_at.pop_back();
    fixed_size = pieces.size() + 4 * spec.keys.size();
    pieces.append(kWide, '\0');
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

// One identifier column filled over rows that come in order, by one thread:
// the messages of a chunk, the run the rows are in, the rows' texts.
struct IdFiller {
  IdColumn& column;
  std::vector<std::string_view> previous;  // the key values of the last message
  bool have_previous = false;
  const char* last_id = nullptr;  // the identifier of `previous`, in the column's text
  std::size_t blocks_hashed = 0;
  // The messages of one chunk, and each row's message (-1: the run began in
  // an earlier chunk, its identifier is `last_id`), and the messages' texts
  // when rows share them or the chunk's texts may not run past its end.
  crypto::MessageBatch batch;
  std::int32_t row_message[kChunkRows] = {};
  char texts[kChunkRows * 36 + crypto::MessageBatch::kTextSlack];

  explicit IdFiller(IdColumn& c) : column(c), previous(c.slots.size()) {}
  IdFiller(const IdFiller&) = delete;
  IdFiller& operator=(const IdFiller&) = delete;
  ~IdFiller() { column.blocks_hashed.fetch_add(blocks_hashed, std::memory_order_relaxed); }

  // Adds the row's message when its key values (`row`, its key cells) differ
  // from the previous row's, or always without runs; notes which message is
  // the row's. Rows under one parent whose own keys come last (a test's
  // readings of one specimen) have messages that begin with the same
  // blocks: the batch hashes those once. The layout is read into locals
  // first: the messages' byte stores would otherwise make every member be
  // read again.
  void take_row(const std::string_view* row, std::size_t at_in_chunk, const char* chars_end) {
    const IdColumn& c = column;
    const std::size_t keys = c.slots.size();
    const std::uint32_t* const slot = c.slots.data();
    if (c.runs) {
      bool same = have_previous;
      for (std::size_t k = 0; same && k < keys; ++k) same = same_bytes(row[slot[k]], previous[k]);
      if (same) {
        row_message[at_in_chunk] = static_cast<std::int32_t>(batch.size()) - 1;
        return;
      }
      for (std::size_t k = 0; k < keys; ++k) previous[k] = row[slot[k]];
      have_previous = true;
    }
    const char* const piece = c.pieces.data();
    const std::uint32_t* const piece_start = c.piece_at.data();
    const std::uint32_t* const piece_bytes = c.piece_size.data();
    std::size_t size = c.fixed_size;
    for (std::size_t k = 0; k < keys; ++k) size += row[slot[k]].size();
    std::uint8_t* out = batch.open(size);
    for (std::size_t k = 0; k < keys; ++k) {
      put_wide(out, piece + piece_start[k], piece_bytes[k]);
      const std::string_view v = row[slot[k]];
      const auto len = static_cast<std::uint32_t>(v.size());
      const std::uint8_t le[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                  static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
      __builtin_memcpy(out, le, 4);
      out += 4;
      // A missing or blank value: its length alone.
      if (!v.empty()) put_value(out, v.data(), v.size(), chars_end);
    }
    if (keys == 0) put_wide(out, piece, piece_bytes[0]);
    batch.seal();
    batch.share_leading_blocks();
    row_message[at_in_chunk] = static_cast<std::int32_t>(batch.size()) - 1;
  }

  // Hashes the chunk's messages and writes the identifiers of its `rows`
  // from row `first`. `open_end`: the texts may run past the chunk's end,
  // where rows filled later go (never where another filler writes).
  void finish_chunk(std::size_t first, std::size_t rows, bool open_end) {
    char* out = reinterpret_cast<char*>(column.text.data()) + 36 * first;
    if (batch.size() == rows && open_end) {
      batch.uuid_texts(out);  // a message per row
    } else {
      batch.uuid_texts(texts);
      for (std::size_t r = 0; r < rows; ++r) {
        const std::int32_t m = row_message[r];
        std::memcpy(out + 36 * r, m < 0 ? last_id : texts + 36 * static_cast<std::size_t>(m), 36);
      }
    }
    last_id = out + 36 * (rows - 1);
    blocks_hashed += batch.blocks_hashed();
    batch.clear();
  }
};

}  // namespace

// The fillers of every identifier column over rows in order, and the key
// cells of the row at hand.
struct RowIdBuilder::Fillers {
  std::vector<std::unique_ptr<IdFiller>> columns;
  std::vector<std::string_view> cells;
};

struct RowIdBuilder::State {
  const text::ParsedGroup* group;
  std::size_t rows;
  // The columns of the key cells that any identifier reads (a position no
  // row reaches for a key the group lacks): each is trimmed once per row.
  std::vector<std::uint32_t> positions;
  std::vector<std::unique_ptr<IdColumn>> columns;
  std::unique_ptr<Fillers> in_order;  // of fill_rows

  State(const text::ParsedGroup& g, std::span<const IdKeys> specs) : group(&g), rows(g.rows.size()) {
    columns.reserve(specs.size());
    // "_id" first, then "_parent_id", whose rows come in runs under one parent.
    for (const IdKeys& spec : specs)
      columns.push_back(std::make_unique<IdColumn>(spec, positions, rows, !columns.empty()));
  }

  std::unique_ptr<Fillers> new_fillers() {
    auto f = std::make_unique<Fillers>();
    for (auto& c : columns) f->columns.push_back(std::make_unique<IdFiller>(*c));
    f->cells.resize(positions.size());
    return f;
  }

  // Rows [begin, end) of a part of the rows that ends at `part_end`.
  void fill_chunk(Fillers& fillers, std::size_t begin, std::size_t end, std::size_t part_end) {
    const char* const chars = group->text->data();
    const char* const chars_end = chars + group->text->size();
    const text::CellTable& spans = group->cells;
    const text::DataRow* const data_rows = group->rows.data();
    const std::size_t width = positions.size();
    const std::uint32_t* const position = positions.data();
    std::string_view* const out = fillers.cells.data();
    for (std::size_t r = begin; r < end; ++r) {
      const text::DataRow& row = data_rows[r];
      if (r + kAhead < rows) {
        // The rows' cells and text are read here first: ask for them a few
        // rows ahead, so that their misses overlap the work on the rows before.
        spans.prefetch(data_rows[r + kAhead].first_cell);
        const text::DataRow& near = data_rows[r + kAhead / 2];
        if (near.cell_count != 0) {
          // Key cells lead a row and often pass its first cache line.
          const char* at = chars + spans[near.first_cell].start;
          __builtin_prefetch(at);
          __builtin_prefetch(at + 64);
        }
      }
      const std::uint32_t first = row.first_cell, count = row.cell_count;
      for (std::size_t k = 0; k < width; ++k) {
        const std::uint32_t at = position[k];
        std::string_view v;
        if (at < count) {
          const text::Span span = spans[first + at];
          v = text::trim_cell(std::string_view(chars + span.start, span.end - span.start));
        }
        out[k] = v;
      }
      for (auto& c : fillers.columns) c->take_row(out, r - begin, chars_end);
    }
    // Past a part's end lie rows another filler may have written.
    const bool open_end = end < part_end || part_end == rows;
    for (auto& c : fillers.columns) c->finish_chunk(begin, end - begin, open_end);
  }

  void fill(Fillers& fillers, std::size_t begin, std::size_t end, std::size_t part_end) {
    for (std::size_t at = begin; at < end; at += kChunkRows)
      fill_chunk(fillers, at, std::min(end, at + kChunkRows), part_end);
  }
};

RowIdBuilder::RowIdBuilder(const text::ParsedGroup& group, std::span<const IdKeys> columns)
    : state_(std::make_unique<State>(group, columns)) {}
RowIdBuilder::~RowIdBuilder() = default;
RowIdBuilder::RowIdBuilder(RowIdBuilder&&) noexcept = default;
RowIdBuilder& RowIdBuilder::operator=(RowIdBuilder&&) noexcept = default;

void RowIdBuilder::fill_rows(std::size_t begin, std::size_t end) {
  if (!state_->in_order) state_->in_order = state_->new_fillers();
  state_->fill(*state_->in_order, begin, end, state_->rows);
}

void RowIdBuilder::fill_part(std::size_t begin, std::size_t end) const {
  auto fillers = state_->new_fillers();
  state_->fill(*fillers, begin, end, end);
}

Expected<Column, std::string> RowIdBuilder::finish(std::size_t column) {
  state_->in_order.reset();  // its counts into the column's
  return state_->columns[column]->finish();
}

std::size_t RowIdBuilder::blocks_hashed(std::size_t column) const {
  std::size_t in_order = 0;
  if (state_->in_order) in_order = state_->in_order->columns[column]->blocks_hashed;
  return state_->columns[column]->blocks_hashed.load(std::memory_order_relaxed) + in_order;
}

}  // namespace detail

Expected<Column, std::string> row_id_column(std::string_view leading, std::span<const KeyHeading> keys,
                                            const text::ParsedGroup& group) {
  const detail::IdKeys spec{leading, keys};
  detail::RowIdBuilder b(group, std::span<const detail::IdKeys>(&spec, 1));
  b.fill_rows(0, group.rows.size());
  return b.finish(0);
}

}  // namespace qdl::tables
