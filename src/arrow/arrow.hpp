// Our Arrow layer: the C data and C stream interface structs, owners that
// release them, column builders and record-batch/stream export (producer),
// and validated import of foreign schemas, arrays and streams (consumer).
//
// Touches no Python. Nothing here throws for bad input: a foreign array that
// breaks the Arrow format is an error value, never a read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/expected.hpp"

namespace qdl::arrow {

// ---------------------------------------------------------------------------
// The C data interface ABI (layout fixed by the Arrow project; do not reorder).

inline constexpr std::int64_t kFlagDictionaryOrdered = 1;
inline constexpr std::int64_t kFlagNullable = 2;
inline constexpr std::int64_t kFlagMapKeysSorted = 4;

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  std::int64_t flags;
  std::int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  std::int64_t length;
  std::int64_t null_count;
  std::int64_t offset;
  std::int64_t n_buffers;
  std::int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};

// ---------------------------------------------------------------------------
// Owners: call `release` once when they go out of scope. Moving a C struct is a
// bitwise copy followed by clearing the source's `release`.

template <class T>
class Owner {
 public:
  Owner() noexcept { raw_.release = nullptr; }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  Owner(Owner&& o) noexcept : raw_(o.raw_) { o.raw_.release = nullptr; }
  Owner& operator=(Owner&& o) noexcept {
    if (this != &o) {
      reset();
      raw_ = o.raw_;
      o.raw_.release = nullptr;
    }
    return *this;
  }
  ~Owner() { reset(); }

  // Takes over `*src` (moved, the source marked released).
  static Owner adopt(T* src) noexcept {
    Owner o;
    o.raw_ = *src;
    src->release = nullptr;
    return o;
  }
  void reset() noexcept {
    if (raw_.release != nullptr) raw_.release(&raw_);
    raw_.release = nullptr;
  }
  // Moves the struct into `*dst`, which the caller then owns.
  void move_into(T* dst) noexcept {
    *dst = raw_;
    raw_.release = nullptr;
  }
  bool released() const noexcept { return raw_.release == nullptr; }
  T* get() noexcept { return &raw_; }
  const T* get() const noexcept { return &raw_; }
  T* operator->() noexcept { return &raw_; }
  const T* operator->() const noexcept { return &raw_; }

 private:
  T raw_;
};

using SchemaOwner = Owner<ArrowSchema>;
using ArrayOwner = Owner<ArrowArray>;
using StreamOwner = Owner<ArrowArrayStream>;

// ---------------------------------------------------------------------------
// Producer: the column types we build, their buffers and builders.

enum class ColumnType : std::uint8_t { Utf8, Int64, Float64, Boolean, TimestampMicros, Time64Micros };

// The Arrow format string: "u", "l", "g", "b", "tsu:", "ttu".
const char* format_of(ColumnType type);

using qdl::copy_bytes;

// A growable, 64-byte aligned byte buffer that never zero-fills what it grows.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      free();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~Buffer() { free(); }

  void reserve(std::size_t n) {
    if (n > cap_) grow(n);
  }
  // Appends n uninitialised bytes and returns where they start.
  std::uint8_t* extend(std::size_t n) {
    if (size_ + n > cap_) grow(size_ + n);
    std::uint8_t* p = data_ + size_;
    size_ += n;
    return p;
  }
  void append(const void* src, std::size_t n) {
    if (size_ + n > cap_) grow(size_ + n);
    copy_bytes(data_ + size_, static_cast<const std::uint8_t*>(src), n);
    size_ += n;
  }
  template <class T>
  void push(T value) {
    if (size_ + sizeof(T) > cap_) grow(size_ + sizeof(T));
    __builtin_memcpy(data_ + size_, &value, sizeof(T));
    size_ += sizeof(T);
  }
  // Forgets the contents and keeps the room.
  void clear() noexcept { size_ = 0; }
  // Sets the size to n <= capacity(): bytes written past size() through
  // data() become part of the contents.
  void set_size(std::size_t n) noexcept { size_ = n; }
  std::size_t capacity() const noexcept { return cap_; }
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  void grow(std::size_t need);
  void free() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// One finished column. The buffers follow Arrow's layout for the type:
// `values` holds int32 offsets (Utf8), packed bits (Boolean) or 8-byte values;
// `data` holds the string bytes of a Utf8 column. `validity` is empty when the
// column has no null.
struct Column {
  ColumnType type = ColumnType::Utf8;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  Buffer validity;
  Buffer values;
  Buffer data;
};

// Validity bits, materialised on the first null only.
class ValidityBuilder {
 public:
  void append_valid() {
    if (!bits_.empty()) set(length_, true);
    ++length_;
  }
  void append_null() {
    if (bits_.empty()) materialise();
    set(length_, false);
    ++length_;
    ++nulls_;
  }
  // Appends `count` (1 to 64) slots at once: bit i of `valid` for slot i.
  void append_bits(std::uint64_t valid, unsigned count) {
    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    valid &= all;
    if (valid == all && bits_.empty()) {
      length_ += count;
      return;
    }
    append_bits_slow(valid, count);
  }
  std::int64_t length() const noexcept { return length_; }
  std::int64_t null_count() const noexcept { return nulls_; }
  Buffer take() { return std::move(bits_); }

 private:
  void set(std::int64_t i, bool valid) {
    if ((i & 7) == 0) bits_.push<std::uint8_t>(0);
    if (valid) bits_.data()[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
  }
  // The bits of the slots so far, all valid: written at the first null.
  void materialise();
  void append_bits_slow(std::uint64_t valid, unsigned count);
  Buffer bits_;
  std::int64_t length_ = 0;
  std::int64_t nulls_ = 0;
};

// Utf8 column builder: offsets and bytes appended in place.
class Utf8Builder {
 public:
  explicit Utf8Builder(std::size_t rows_hint = 1024, std::size_t bytes_hint = 1024);
  void append(std::string_view s) {
    bytes_.append(s.data(), s.size());
    offsets_.push(static_cast<std::int32_t>(bytes_.size()));
    validity_.append_valid();
  }
  void append_null() {
    offsets_.push(static_cast<std::int32_t>(bytes_.size()));
    validity_.append_null();
  }
  std::int64_t length() const noexcept { return validity_.length(); }
  // Fails when the text passes the 32-bit offset range of Utf8.
  [[nodiscard]] Expected<Column, std::string> finish();

  // Appends without a check per value, for a loop that writes many: make
  // room for `rows` offsets, write each value's text at text_base() +
  // text_size() + (bytes so far) within text_room(), and its end offset at
  // offsets()[k]; then commit the text (before make_text_room moves it) and
  // the offsets, and append the values' bits to validity().
  void reserve_values(std::size_t rows) { offsets_.reserve(offsets_.size() + rows * sizeof(std::int32_t)); }
  std::int32_t* offsets() noexcept { return reinterpret_cast<std::int32_t*>(offsets_.data() + offsets_.size()); }
  void commit_values(std::size_t rows) noexcept { offsets_.set_size(offsets_.size() + rows * sizeof(std::int32_t)); }
  std::uint8_t* text_base() noexcept { return bytes_.data(); }
  std::size_t text_size() const noexcept { return bytes_.size(); }
  std::size_t text_room() const noexcept { return bytes_.capacity() - bytes_.size(); }
  void commit_text(std::size_t bytes) noexcept { bytes_.set_size(bytes_.size() + bytes); }
  void make_text_room(std::size_t bytes) { bytes_.reserve(bytes_.size() + bytes); }
  ValidityBuilder& validity() noexcept { return validity_; }

 private:
  Buffer offsets_;
  Buffer bytes_;
  ValidityBuilder validity_;
};

// Columns of 8-byte values: Int64, Float64, TimestampMicros, Time64Micros.
template <class T>
class FixedBuilder {
 public:
  explicit FixedBuilder(ColumnType type, std::size_t rows_hint = 1024) : type_(type) {
    values_.reserve(rows_hint * sizeof(T));
  }
  void append(T v) {
    values_.push(v);
    validity_.append_valid();
  }
  void append_null() {
    values_.push(T{});
    validity_.append_null();
  }
  std::int64_t length() const noexcept { return validity_.length(); }
  // Appends without a check per value: room for `rows` values, written at
  // the pointer returned, then committed with their bits in validity().
  T* reserve_values(std::size_t rows) {
    values_.reserve(values_.size() + rows * sizeof(T));
    return reinterpret_cast<T*>(values_.data() + values_.size());
  }
  void commit_values(std::size_t rows) noexcept { values_.set_size(values_.size() + rows * sizeof(T)); }
  ValidityBuilder& validity() noexcept { return validity_; }
  Column finish() {
    Column c;
    c.type = type_;
    c.length = validity_.length();
    c.null_count = validity_.null_count();
    c.validity = validity_.take();
    c.values = std::move(values_);
    return c;
  }

 private:
  ColumnType type_;
  Buffer values_;
  ValidityBuilder validity_;
};

using Int64Builder = FixedBuilder<std::int64_t>;
using Float64Builder = FixedBuilder<double>;

class BooleanBuilder {
 public:
  explicit BooleanBuilder(std::size_t rows_hint = 1024) { bits_.reserve((rows_hint + 7) / 8); }
  void append(bool v) {
    push_bit(v);
    validity_.append_valid();
  }
  void append_null() {
    push_bit(false);
    validity_.append_null();
  }
  std::int64_t length() const noexcept { return validity_.length(); }
  Column finish();

 private:
  void push_bit(bool v) {
    std::int64_t n = validity_.length();
    if ((n & 7) == 0) bits_.push<std::uint8_t>(0);
    if (v) bits_.data()[n >> 3] |= static_cast<std::uint8_t>(1u << (n & 7));
  }
  Buffer bits_;
  ValidityBuilder validity_;
};

// ---------------------------------------------------------------------------
// Record batches and their export.

struct Field {
  std::string name;
  ColumnType type = ColumnType::Utf8;
  bool nullable = true;
};

struct Batch {
  std::int64_t rows = 0;
  std::vector<Column> columns;
};

// Checks the columns against the fields (count, types, equal lengths, no null
// in a non-nullable field). A batch without columns is refused: it has no row count.
[[nodiscard]] Expected<Batch, std::string> make_batch(const std::vector<Field>& fields, std::vector<Column> columns);

// Writes the struct schema ("+s") of the fields into `out`, which the caller owns.
void export_schema(const std::vector<Field>& fields, ArrowSchema* out);
// Moves the batch into a struct array in `out`, which the caller owns.
void export_batch(Batch&& batch, ArrowArray* out);
// A stream that yields the batches in order, then the end of the stream.
void export_stream(std::vector<Field> fields, std::vector<Batch> batches, ArrowArrayStream* out);

// ---------------------------------------------------------------------------
// Consumer: the data type of a foreign schema, validation and reading.

enum class TypeId : std::uint8_t {
  Null, Boolean,
  Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
  Float16, Float32, Float64,
  Binary, LargeBinary, BinaryView, FixedSizeBinary,
  Utf8, LargeUtf8, Utf8View,
  Decimal,
  Date32, Date64, Time32, Time64, Timestamp, Duration,
  IntervalMonths, IntervalDayTime, IntervalMonthDayNano,
  List, LargeList, FixedSizeList, Struct, Map,
  // Known layouts that we hold but never read: their cells show as empty text.
  Opaque,
};

enum class TimeUnit : std::uint8_t { Second, Milli, Micro, Nano };

struct DataType {
  TypeId id = TypeId::Null;
  TimeUnit unit = TimeUnit::Second;
  std::int32_t fixed_size = 0;   // FixedSizeBinary bytes, FixedSizeList items
  std::int32_t precision = 0;    // Decimal
  std::int32_t scale = 0;        // Decimal
  std::int32_t bit_width = 0;    // Decimal: 32, 64, 128 or 256
  std::string timezone;          // Timestamp; empty when naive
  std::string name;              // the field name
  std::string format;            // the format string as given
  bool nullable = true;
  std::vector<DataType> children;
  // Set when the column is dictionary-encoded: `id` is then the index type.
  std::shared_ptr<DataType> dictionary;
};

bool is_integer(TypeId id);

// Parses and checks a foreign schema tree (formats, child counts, dictionary
// index types, nesting depth). Reads the schema, keeps no pointer into it.
[[nodiscard]] Expected<DataType, std::string> parse_schema(const ArrowSchema& schema);

// Validates a foreign array against its type before anything reads it: buffer
// and child counts, lengths and offsets, null counts against the validity bits,
// offsets monotonic and in range, string views within their data buffers, UTF-8
// of string data and dictionary indices within the dictionary.
[[nodiscard]] Expected<Ok, std::string> validate_array(const DataType& type, const ArrowArray& array);

namespace detail {
template <class T>
T load(const void* base, std::int64_t i) {
  T v;
  __builtin_memcpy(&v, static_cast<const std::uint8_t*>(base) + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
  return v;
}
inline bool bit(const void* bits, std::int64_t i) {
  return (static_cast<const std::uint8_t*>(bits)[i >> 3] >> (i & 7)) & 1;
}
float half_to_float(std::uint16_t h);
}  // namespace detail

// A read-only view of one validated array (or of a struct's child, shifted by
// the parent's offset). Valid while the array lives.
class ColumnView {
 public:
  ColumnView(const DataType& type, const ArrowArray& array, std::int64_t shift, std::int64_t length)
      : type_(&type), array_(&array), start_(array.offset + shift), length_(length),
        all_null_(type.id == TypeId::Null),
        validity_(type.id == TypeId::Null || type.id == TypeId::Opaque || array.n_buffers == 0 ||
                          array.null_count == 0
                      ? nullptr
                      : array.buffers[0]) {}

  const DataType& type() const noexcept { return *type_; }
  std::int64_t length() const noexcept { return length_; }
  // The accessors are inline: they sit on every per-cell path. Every one
  // assumes validate_array accepted the array (no bounds are checked).
  bool is_null(std::int64_t i) const noexcept {
    // The validity bits were looked up once: none when no slot is null (the
    // null count was checked against them).
    return all_null_ || (validity_ != nullptr && !detail::bit(validity_, start_ + i));
  }

  bool bool_value(std::int64_t i) const noexcept { return detail::bit(array_->buffers[1], start_ + i); }

  // Signed ints and the temporal types.
  std::int64_t int_value(std::int64_t i) const noexcept {
    const void* b = array_->buffers[1];
    const std::int64_t p = start_ + i;
    switch (type_->id) {
      case TypeId::Int8: return detail::load<std::int8_t>(b, p);
      case TypeId::Int16: return detail::load<std::int16_t>(b, p);
      case TypeId::Int32: case TypeId::Date32: case TypeId::Time32: case TypeId::IntervalMonths:
        return detail::load<std::int32_t>(b, p);
      case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
        return static_cast<std::int64_t>(uint_value(i));
      default: return detail::load<std::int64_t>(b, p);
    }
  }

  // Unsigned ints.
  std::uint64_t uint_value(std::int64_t i) const noexcept {
    const void* b = array_->buffers[1];
    const std::int64_t p = start_ + i;
    switch (type_->id) {
      case TypeId::UInt8: return detail::load<std::uint8_t>(b, p);
      case TypeId::UInt16: return detail::load<std::uint16_t>(b, p);
      case TypeId::UInt32: return detail::load<std::uint32_t>(b, p);
      case TypeId::UInt64: return detail::load<std::uint64_t>(b, p);
      default: return static_cast<std::uint64_t>(int_value(i));
    }
  }

  // Float16/32 widened, Float64.
  double float_value(std::int64_t i) const noexcept {
    const void* b = array_->buffers[1];
    const std::int64_t p = start_ + i;
    switch (type_->id) {
      case TypeId::Float16: return detail::half_to_float(detail::load<std::uint16_t>(b, p));
      case TypeId::Float32: return detail::load<float>(b, p);
      default: return detail::load<double>(b, p);
    }
  }

  // Strings and binaries of every layout.
  std::string_view bytes_value(std::int64_t i) const noexcept {
    const std::int64_t p = start_ + i;
    const void* const* bufs = array_->buffers;
    switch (type_->id) {
      case TypeId::Utf8: case TypeId::Binary: {
        auto b = detail::load<std::int32_t>(bufs[1], p), e = detail::load<std::int32_t>(bufs[1], p + 1);
        if (e == b) return {};
        return {static_cast<const char*>(bufs[2]) + b, static_cast<std::size_t>(e - b)};
      }
      case TypeId::LargeUtf8: case TypeId::LargeBinary: {
        auto b = detail::load<std::int64_t>(bufs[1], p), e = detail::load<std::int64_t>(bufs[1], p + 1);
        if (e == b) return {};
        return {static_cast<const char*>(bufs[2]) + b, static_cast<std::size_t>(e - b)};
      }
      case TypeId::Utf8View: case TypeId::BinaryView: {
        const auto* v = static_cast<const std::uint8_t*>(bufs[1]) + 16 * p;
        std::int32_t len;
        __builtin_memcpy(&len, v, 4);
        if (len <= 12) return {reinterpret_cast<const char*>(v + 4), static_cast<std::size_t>(len)};
        std::int32_t buf, off;
        __builtin_memcpy(&buf, v + 8, 4);
        __builtin_memcpy(&off, v + 12, 4);
        return {static_cast<const char*>(bufs[2 + buf]) + off, static_cast<std::size_t>(len)};
      }
      case TypeId::FixedSizeBinary: {
        const auto n = static_cast<std::size_t>(type_->fixed_size);
        if (n == 0) return {};
        return {static_cast<const char*>(bufs[1]) + p * type_->fixed_size, n};
      }
      default: return {};
    }
  }
  std::int64_t dictionary_index(std::int64_t i) const noexcept;
  ColumnView dictionary() const noexcept;
  ColumnView child(std::size_t k) const noexcept;  // Struct fields
  // [begin, end) of the child items of a list-like slot, and the child.
  std::pair<std::int64_t, std::int64_t> list_range(std::int64_t i) const noexcept;
  ColumnView list_child() const noexcept;

  // The array and the index of this view's slot 0 in its buffers, for a
  // reader of the layouts the accessors above do not cover (decimals,
  // intervals).
  const ArrowArray& array() const noexcept { return *array_; }
  std::int64_t start() const noexcept { return start_; }

 private:
  const DataType* type_;
  const ArrowArray* array_;
  std::int64_t start_;
  std::int64_t length_;
  bool all_null_;
  const void* validity_;
};

// A foreign table held whole: its struct schema and every record batch, each
// validated. Owns the arrays; the schema is kept as a parsed DataType.
struct ImportedTable {
  DataType schema;                 // a Struct; its children are the columns
  std::vector<ArrayOwner> batches; // struct arrays
  std::size_t column_count() const noexcept { return schema.children.size(); }
  std::int64_t row_count() const noexcept;
  ColumnView column(std::size_t batch, std::size_t col) const noexcept;
};

// Reads a stream to its end and releases it. Every batch is validated against
// the stream's schema, which must be a struct.
[[nodiscard]] Expected<ImportedTable, std::string> import_stream(ArrowArrayStream* stream);
// Takes over a schema and one struct array (both released on return).
[[nodiscard]] Expected<ImportedTable, std::string> import_batch(ArrowSchema* schema, ArrowArray* array);

}  // namespace qdl::arrow
