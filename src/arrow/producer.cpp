// Producer side: buffers, builders, record batches and their export through the
// C data and C stream interfaces. The exported structs own their buffers and
// free them in their release callbacks; nothing here knows about Python.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "arrow/arrow.hpp"

namespace qdl::arrow {
namespace {

constexpr std::size_t kAlign = 64;

// A stand-in for the buffers of empty columns: consumers get a valid,
// aligned pointer instead of null.
alignas(kAlign) const std::uint8_t kEmptyBlock[kAlign] = {};

const void* or_empty(const Buffer& b) { return b.data() != nullptr ? b.data() : kEmptyBlock; }

}  // namespace

// ---------------------------------------------------------------------------
// Buffer

void Buffer::grow(std::size_t need) {
  // Starts from the present capacity, or 64, and doubles: with 64 held and 200 needed it goes 128,
  // 256.
  std::size_t cap = cap_ < 64 ? 64 : cap_;
  while (cap < need) cap += cap;  // doubling keeps appends amortised O(1)
  // Allocated before the old block is freed, so if this throws the buffer still has its contents.
  auto* p = static_cast<std::uint8_t*>(::operator new(cap, std::align_val_t{kAlign}));
  if (size_ != 0) std::memcpy(p, data_, size_);
  // free() resets the pointer and the capacity but not size_, which must survive here to describe
  // the bytes just copied.
  free();
  data_ = p;
  cap_ = cap;
}

void Buffer::free() noexcept {
  // The alignment has to match the one given to operator new in grow.
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kAlign});
  data_ = nullptr;
  cap_ = 0;
}

// These are the format strings that parse_format reads on the consumer side. The timestamp ends in
// a bare colon, meaning no timezone.
const char* format_of(ColumnType type) {
  switch (type) {
    case ColumnType::Utf8: return "u";
    case ColumnType::Int64: return "l";
    case ColumnType::Float64: return "g";
    case ColumnType::Boolean: return "b";
    case ColumnType::TimestampMicros: return "tsu:";
    case ColumnType::Time64Micros: return "ttu";
  }
  return "n";
}

// ---------------------------------------------------------------------------
// Builders

void ValidityBuilder::materialise() {
  // Until now the slots were only counted, because all were valid; this writes the bits they stand
  // for. With length_ 19, two bytes are filled with 0xFF and slots 16 to 18 are set one by one.
  std::size_t full = static_cast<std::size_t>(length_ >> 3);
  bits_.reserve(full + 64);
  if (full != 0) std::memset(bits_.extend(full), 0xFF, full);
  for (std::int64_t i = static_cast<std::int64_t>(full) * 8; i < length_; ++i) set(i, true);
}

// Appends the low `count` bits of `valid`, lowest first, a set bit meaning a valid slot. `count`
// may be at most 64 and bits above it must be clear, since the null count below takes a popcount
// of the whole word.
void ValidityBuilder::append_bits_slow(std::uint64_t valid, unsigned count) {
  if (bits_.empty()) materialise();
  // The bytes past the last slot are zero: or the new bits into them.
  const std::size_t need = static_cast<std::size_t>((length_ + count + 7) >> 3);
  if (need > bits_.size()) std::memset(bits_.extend(need - bits_.size()), 0, need - bits_.size());
  std::uint8_t* p = bits_.data() + (length_ >> 3);
  const unsigned shift = static_cast<unsigned>(length_ & 7);
  unsigned done = 0;
  // Fills up the partly used last byte first. With length_ 5 and count 10, the low 3 bits go into
  // bits 5 to 7 of byte 0, `done` becomes 3, and one more byte takes the other 7.
  if (shift != 0) {
    *p++ |= static_cast<std::uint8_t>(valid << shift);
    done = 8 - shift;
  }
  for (; done < count; done += 8) *p++ = static_cast<std::uint8_t>(valid >> done);
  length_ += count;
  nulls_ += count - static_cast<unsigned>(__builtin_popcountll(valid));
}

Utf8Builder::Utf8Builder(std::size_t rows_hint, std::size_t bytes_hint) {
  // One offset more than there are rows, because each string needs a start and an end; the leading
  // 0 pushed below is the start of the first.
  offsets_.reserve((rows_hint + 1) * sizeof(std::int32_t));
  bytes_.reserve(bytes_hint == 0 ? 1 : bytes_hint);
  offsets_.push<std::int32_t>(0);
}

Expected<Column, std::string> Utf8Builder::finish() {
  // 0x7FFFFFFF is the largest int32 and so the largest end offset. The test comes before any
  // buffer is moved out, so a refused builder still holds its data.
  if (bytes_.size() > 0x7FFFFFFFu) {
    return unexpected(std::string("string column holds ") + std::to_string(bytes_.size()) +
                      " bytes, more than 32-bit offsets can address");
  }
  Column c;
  c.type = ColumnType::Utf8;
  c.length = validity_.length();
  c.null_count = validity_.null_count();
  c.validity = validity_.take();
  c.values = std::move(offsets_);
  c.data = std::move(bytes_);
  return c;
}

Column BooleanBuilder::finish() {
  Column c;
  c.type = ColumnType::Boolean;
  c.length = validity_.length();
  c.null_count = validity_.null_count();
  c.validity = validity_.take();
  c.values = std::move(bits_);
  return c;
}

// ---------------------------------------------------------------------------
// Batches

Expected<Batch, std::string> make_batch(const std::vector<Field>& fields, std::vector<Column> columns) {
  if (columns.empty()) return unexpected(std::string("a record batch needs at least one column to fix its row count"));
  if (columns.size() != fields.size()) {
    return unexpected("schema has " + std::to_string(fields.size()) + " fields but " + std::to_string(columns.size()) +
                      " columns were given");
  }
  // The first column sets the row count that the others must match, which is why an empty list was
  // refused above.
  const std::int64_t rows = columns[0].length;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    if (c.type != fields[i].type) {
      return unexpected("column \"" + fields[i].name + "\" has format " + format_of(c.type) + ", its field " +
                        format_of(fields[i].type));
    }
    if (c.length != rows) {
      return unexpected("column \"" + fields[i].name + "\" has " + std::to_string(c.length) + " rows, column \"" +
                        fields[0].name + "\" " + std::to_string(rows));
    }
    if (!fields[i].nullable && c.null_count != 0) {
      return unexpected("column \"" + fields[i].name + "\" is declared non-nullable but holds nulls");
    }
  }
  Batch b;
  b.rows = rows;
  b.columns = std::move(columns);
  return b;
}

// ---------------------------------------------------------------------------
// Export

namespace {

// Backing store of one exported schema node. The struct's format, name and child pointers lead
// into this object, so it must stay at one address until the release callback deletes it.
struct SchemaData {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
};

void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* d = static_cast<SchemaData*>(s->private_data);
  // A child whose release is null has been moved out by the consumer and is no longer ours to
  // free. The rest go before `d`, whose vector holds their structs.
  for (ArrowSchema* c : d->child_ptrs) {
    if (c->release != nullptr) c->release(c);
  }
  delete d;
  s->release = nullptr;
}

void fill_schema(ArrowSchema* out, SchemaData* d, std::int64_t flags) {
  out->format = d->format.c_str();
  out->name = d->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(d->child_ptrs.size());
  out->children = d->child_ptrs.empty() ? nullptr : d->child_ptrs.data();
  out->dictionary = nullptr;
  out->release = &release_schema;
  out->private_data = d;
}

// Owns what one exported array points to: a column's buffers for a child, or the child structs for
// a batch.
struct ArrayData {
  Column column;
  const void* buffers[3] = {};
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
};

void release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  auto* d = static_cast<ArrayData*>(a->private_data);
  for (ArrowArray* c : d->child_ptrs) {
    if (c->release != nullptr) c->release(c);
  }
  // A child that the consumer moved out has an ArrayData of its own, so it outlives this one.
  delete d;
  a->release = nullptr;
}

void export_column(Column&& column, ArrowArray* out) {
  auto* d = new ArrayData;
  // Moved to its final place before any address is taken; the pointers below must refer to the
  // copy that `d` keeps alive.
  d->column = std::move(column);
  const Column& c = d->column;
  // Without nulls the validity buffer is left out, which the consumer reads as every slot being
  // valid.
  d->buffers[0] = c.null_count == 0 ? nullptr : c.validity.data();
  d->buffers[1] = or_empty(c.values);
  std::int64_t n_buffers = 2;
  if (c.type == ColumnType::Utf8) {
    d->buffers[2] = or_empty(c.data);
    n_buffers = 3;
  }
  out->length = c.length;
  out->null_count = c.null_count;
  out->offset = 0;
  out->n_buffers = n_buffers;
  out->n_children = 0;
  out->buffers = d->buffers;
  out->children = nullptr;
  out->dictionary = nullptr;
  out->release = &release_array;
  out->private_data = d;
}

// A batch whose buffers hold few bytes in all is exported as one block: the
// children's structs, the buffer pointer tables and a copy of every buffer's
// bytes. A table of many small groups would otherwise keep a header and a
// 64-byte aligned block per buffer for each, several times its data. A
// consumer may move a child out and release it after the struct array, so
// the block counts the arrays that still hold it.
constexpr std::size_t kPackedBytes = 4096;
constexpr std::size_t kPackedAlign = 8;  // enough for every value type we make

struct PackedBlock {
  std::atomic<std::size_t> holders;
};

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr std::size_t packed_size(std::size_t n) { return (n + kPackedAlign - 1) & ~(kPackedAlign - 1); }

void drop_packed(PackedBlock* block) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last holder. The
  // acquire-release order makes what other threads did with the block happen before it is freed.
  if (block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~PackedBlock();
  ::operator delete(block);
}

void release_packed_child(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  // Cleared before the drop because `a` may itself lie inside the block, which the drop can free.
  a->release = nullptr;
  drop_packed(static_cast<PackedBlock*>(a->private_data));
}

// The parent's own hold keeps the block alive during the loop, so the child structs in it stay
// readable even after their holds are gone. It has to be dropped last.
void release_packed_batch(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  // The children the consumer has not taken are released with their parent.
  for (std::int64_t i = 0; i < a->n_children; ++i)
    if (a->children[i]->release != nullptr) a->children[i]->release(a->children[i]);
  a->release = nullptr;
  drop_packed(static_cast<PackedBlock*>(a->private_data));
}

// The bytes a packed export of `batch` takes, or 0 when the batch is too
// large to pack.
std::size_t packed_bytes(const Batch& batch) {
  const std::size_t n = batch.columns.size();
  std::size_t data = 0;
  for (const Column& c : batch.columns) {
    if (c.null_count != 0) data += packed_size(c.validity.size());
    data += packed_size(c.values.size()) + packed_size(c.data.size());
  }
  // Only the column bytes count towards the limit, not the structs and pointer tables. The size
  // returned below includes the block header, so 0 can only mean "do not pack".
  if (data > kPackedBytes) return 0;
  // The sum must follow the layout in export_packed_batch piece by piece. With 8-byte pointers and
  // two columns it is 8 + 160 + 16 + 8 + 48 = 240 bytes plus the data.
  return packed_size(sizeof(PackedBlock)) + n * sizeof(ArrowArray) + n * sizeof(ArrowArray*) + sizeof(void*) +
         3 * n * sizeof(void*) + data;
}

void export_packed_batch(Batch&& batch, std::size_t bytes, ArrowArray* out) {
  const std::size_t n = batch.columns.size();
  auto* base = static_cast<std::uint8_t*>(::operator new(bytes));
  // One hold for the struct array and one for each child.
  auto* block = new (base) PackedBlock{{1 + n}};
  std::uint8_t* at = base + packed_size(sizeof(PackedBlock));
  auto* children = reinterpret_cast<ArrowArray*>(at);
  at += n * sizeof(ArrowArray);
  auto* child_ptrs = reinterpret_cast<ArrowArray**>(at);
  at += n * sizeof(ArrowArray*);
  auto* root_buffers = reinterpret_cast<const void**>(at);
  at += sizeof(void*);
  auto* child_buffers = reinterpret_cast<const void**>(at);
  at += 3 * n * sizeof(void*);
  // Copies a buffer and moves `at` on by the padded size, so the next copy starts on a multiple of
  // 8. An empty buffer still gets a non-null address.
  auto copy = [&](const Buffer& b) -> const void* {
    const void* where = at;
    if (b.size() != 0) std::memcpy(at, b.data(), b.size());
    at += packed_size(b.size());
    return where;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Column& c = batch.columns[i];
    const void** buffers = child_buffers + 3 * i;
    buffers[0] = c.null_count == 0 ? nullptr : copy(c.validity);
    buffers[1] = copy(c.values);
    buffers[2] = c.type == ColumnType::Utf8 ? copy(c.data) : nullptr;
    ArrowArray& child = children[i];
    child.length = c.length;
    child.null_count = c.null_count;
    child.offset = 0;
    child.n_buffers = c.type == ColumnType::Utf8 ? 3 : 2;
    child.n_children = 0;
    child.buffers = buffers;
    child.children = nullptr;
    child.dictionary = nullptr;
    child.release = &release_packed_child;
    child.private_data = block;
    // Points into the block, so the table stays right when the consumer moves the parent struct
    // elsewhere.
    child_ptrs[i] = &child;
  }
  root_buffers[0] = nullptr;
  out->length = batch.rows;
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = 1;
  out->n_children = static_cast<std::int64_t>(n);
  out->buffers = root_buffers;
  out->children = child_ptrs;
  out->dictionary = nullptr;
  out->release = &release_packed_batch;
  out->private_data = block;
  std::vector<Column>().swap(batch.columns);  // copied: the columns' own buffers go now
}

struct StreamData {
  std::vector<Field> fields;
  std::vector<Batch> batches;
  std::size_t next = 0;
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  // Exceptions must not cross a C callback, so any failure is turned into an error code here and
  // in stream_get_next.
  try {
    export_schema(static_cast<StreamData*>(s->private_data)->fields, out);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  try {
    auto* d = static_cast<StreamData*>(s->private_data);
    // `next` stays at the end, so further calls report the end of the stream again.
    if (d->next == d->batches.size()) {
      out->release = nullptr;  // end of stream
      return 0;
    }
    // The batch is moved out, so the stream can be read only once, and the array handed over no
    // longer depends on the stream.
    export_batch(std::move(d->batches[d->next++]), out);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

// With no text to give, the consumer has to go by the returned code; stream_error does so with
// strerror.
const char* stream_get_last_error(ArrowArrayStream*) { return nullptr; }

void stream_release(ArrowArrayStream* s) {
  if (s == nullptr || s->release == nullptr) return;
  // Frees the batches not yet handed out as well.
  delete static_cast<StreamData*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

void export_schema(const std::vector<Field>& fields, ArrowSchema* out) {
  auto root = std::make_unique<SchemaData>();
  root->format = "+s";
  // Sized once before any address is taken; growing the vector later would move the structs and
  // leave child_ptrs dangling.
  root->children.resize(fields.size());
  root->child_ptrs.reserve(fields.size());
  for (ArrowSchema& c : root->children) c.release = nullptr;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto child = std::make_unique<SchemaData>();
    child->format = format_of(fields[i].type);
    child->name = fields[i].name;
    // From here the child's data is owned by its struct and freed through release_schema.
    fill_schema(&root->children[i], child.release(), fields[i].nullable ? kFlagNullable : 0);
    root->child_ptrs.push_back(&root->children[i]);
  }
  fill_schema(out, root.release(), 0);
}

void export_batch(Batch&& batch, ArrowArray* out) {
  // Small batches go into one shared block; a result of 0 sends the rest down the path below,
  // where each column keeps its own buffers and nothing is copied.
  if (const std::size_t bytes = packed_bytes(batch)) {
    export_packed_batch(std::move(batch), bytes, out);
    return;
  }
  auto d = std::make_unique<ArrayData>();
  d->children.resize(batch.columns.size());
  // Reserved up front so that push_back in the loop cannot throw after a child has been exported,
  // which would hide that child from the cleanup.
  d->child_ptrs.reserve(batch.columns.size());
  for (ArrowArray& c : d->children) c.release = nullptr;
  try {
    for (std::size_t i = 0; i < batch.columns.size(); ++i) {
      export_column(std::move(batch.columns[i]), &d->children[i]);
      d->child_ptrs.push_back(&d->children[i]);
    }
  } catch (...) {
    // child_ptrs lists just the children that were completed, so these are the ones to release.
    for (ArrowArray* c : d->child_ptrs) release_array(c);
    throw;
  }
  d->buffers[0] = nullptr;
  out->length = batch.rows;
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = 1;
  out->n_children = static_cast<std::int64_t>(d->child_ptrs.size());
  out->buffers = d->buffers;
  out->children = d->child_ptrs.empty() ? nullptr : d->child_ptrs.data();
  out->dictionary = nullptr;
  out->release = &release_array;
  out->private_data = d.release();
}

// Nothing is compared here: each batch must already match `fields`, which is what make_batch
// establishes.
void export_stream(std::vector<Field> fields, std::vector<Batch> batches, ArrowArrayStream* out) {
  auto* d = new StreamData{std::move(fields), std::move(batches), 0};
  out->get_schema = &stream_get_schema;
  out->get_next = &stream_get_next;
  out->get_last_error = &stream_get_last_error;
  out->release = &stream_release;
  out->private_data = d;
}

}  // namespace qdl::arrow
