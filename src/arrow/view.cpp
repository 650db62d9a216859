// Reading validated arrays: typed accessors of every layout.
//
// Every accessor assumes `validate_array` accepted the array: no bounds are
// checked here, which keeps the per-cell paths short.
#include <cmath>
#include <cstring>

#include "arrow/arrow.hpp"

namespace qdl::arrow {
namespace {

template <class T>
T load(const void* base, std::int64_t i) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(base) + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
  return v;
}

bool bit(const void* bits, std::int64_t i) {
  return (static_cast<const std::uint8_t*>(bits)[i >> 3] >> (i & 7)) & 1;
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1F;
  const std::uint32_t man = h & 0x3FF;
  float f;
  if (exp == 0) {
    f = std::ldexp(static_cast<float>(man), -24);
  } else if (exp == 31) {
    f = man == 0 ? INFINITY : NAN;
  } else {
    f = std::ldexp(static_cast<float>(man | 0x400), static_cast<int>(exp) - 25);
  }
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits |= sign;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------
// Accessors

bool ColumnView::is_null(std::int64_t i) const noexcept {
  if (type_->id == TypeId::Null) return true;
  if (type_->id == TypeId::Opaque || array_->n_buffers == 0) return false;
  const void* v = array_->buffers[0];
  return v != nullptr && !bit(v, start_ + i);
}

bool ColumnView::bool_value(std::int64_t i) const noexcept { return bit(array_->buffers[1], start_ + i); }

std::int64_t ColumnView::int_value(std::int64_t i) const noexcept {
  const void* b = array_->buffers[1];
  const std::int64_t p = start_ + i;
  switch (type_->id) {
    case TypeId::Int8: return load<std::int8_t>(b, p);
    case TypeId::Int16: return load<std::int16_t>(b, p);
    case TypeId::Int32: case TypeId::Date32: case TypeId::Time32: case TypeId::IntervalMonths:
      return load<std::int32_t>(b, p);
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
      return static_cast<std::int64_t>(uint_value(i));
    default: return load<std::int64_t>(b, p);
  }
}

std::uint64_t ColumnView::uint_value(std::int64_t i) const noexcept {
  const void* b = array_->buffers[1];
  const std::int64_t p = start_ + i;
  switch (type_->id) {
    case TypeId::UInt8: return load<std::uint8_t>(b, p);
    case TypeId::UInt16: return load<std::uint16_t>(b, p);
    case TypeId::UInt32: return load<std::uint32_t>(b, p);
    case TypeId::UInt64: return load<std::uint64_t>(b, p);
    default: return static_cast<std::uint64_t>(int_value(i));
  }
}

double ColumnView::float_value(std::int64_t i) const noexcept {
  const void* b = array_->buffers[1];
  const std::int64_t p = start_ + i;
  switch (type_->id) {
    case TypeId::Float16: return half_to_float(load<std::uint16_t>(b, p));
    case TypeId::Float32: return load<float>(b, p);
    default: return load<double>(b, p);
  }
}

std::string_view ColumnView::bytes_value(std::int64_t i) const noexcept {
  const std::int64_t p = start_ + i;
  const void* const* bufs = array_->buffers;
  switch (type_->id) {
    case TypeId::Utf8: case TypeId::Binary: {
      auto b = load<std::int32_t>(bufs[1], p), e = load<std::int32_t>(bufs[1], p + 1);
      if (e == b) return {};
      return {static_cast<const char*>(bufs[2]) + b, static_cast<std::size_t>(e - b)};
    }
    case TypeId::LargeUtf8: case TypeId::LargeBinary: {
      auto b = load<std::int64_t>(bufs[1], p), e = load<std::int64_t>(bufs[1], p + 1);
      if (e == b) return {};
      return {static_cast<const char*>(bufs[2]) + b, static_cast<std::size_t>(e - b)};
    }
    case TypeId::Utf8View: case TypeId::BinaryView: {
      const auto* v = static_cast<const std::uint8_t*>(bufs[1]) + 16 * p;
      std::int32_t len;
      std::memcpy(&len, v, 4);
      if (len <= 12) return {reinterpret_cast<const char*>(v + 4), static_cast<std::size_t>(len)};
      std::int32_t buf, off;
      std::memcpy(&buf, v + 8, 4);
      std::memcpy(&off, v + 12, 4);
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

std::int64_t ColumnView::dictionary_index(std::int64_t i) const noexcept { return int_value(i); }

ColumnView ColumnView::dictionary() const noexcept {
  return ColumnView(*type_->dictionary, *array_->dictionary, 0, array_->dictionary->length);
}

ColumnView ColumnView::child(std::size_t k) const noexcept {
  return ColumnView(type_->children[k], *array_->children[k], start_, length_);
}

std::pair<std::int64_t, std::int64_t> ColumnView::list_range(std::int64_t i) const noexcept {
  const std::int64_t p = start_ + i;
  switch (type_->id) {
    case TypeId::LargeList: return {load<std::int64_t>(array_->buffers[1], p), load<std::int64_t>(array_->buffers[1], p + 1)};
    case TypeId::FixedSizeList: return {p * type_->fixed_size, (p + 1) * type_->fixed_size};
    default: return {load<std::int32_t>(array_->buffers[1], p), load<std::int32_t>(array_->buffers[1], p + 1)};
  }
}

ColumnView ColumnView::list_child() const noexcept {
  const ArrowArray& c = *array_->children[0];
  return ColumnView(type_->children[0], c, 0, c.length);
}

}  // namespace qdl::arrow
