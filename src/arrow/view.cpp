// Reading validated arrays: typed accessors of every layout.
//
// Every accessor assumes `validate_array` accepted the array: no bounds are
// checked here, which keeps the per-cell paths short.
#include <cmath>
#include <cstring>

#include "arrow/arrow.hpp"

namespace qdl::arrow {
namespace detail {

// Builds the magnitude from exponent and mantissa first and sets the sign bit last, so negative
// zero and negative infinity keep their sign.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1F;
  const std::uint32_t man = h & 0x3FF;
  float f;
  if (exp == 0) {
    // Zero and subnormals have no implicit leading bit: the value is man * 2^-24.
    f = std::ldexp(static_cast<float>(man), -24);
  } else if (exp == 31) {
    f = man == 0 ? INFINITY : NAN;
  } else {
    // Restores the implicit leading bit. For 0x3C00, exp is 15 and man 0, giving 1024 * 2^-10 = 1.
    f = std::ldexp(static_cast<float>(man | 0x400), static_cast<int>(exp) - 25);
  }
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits |= sign;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Accessors

std::int64_t ColumnView::dictionary_index(std::int64_t i) const noexcept { return int_value(i); }

ColumnView ColumnView::dictionary() const noexcept {
  // Indices count from the dictionary's own start, so this view's window is not applied to it.
  return ColumnView(*type_->dictionary, *array_->dictionary, 0, array_->dictionary->length);
}

ColumnView ColumnView::child(std::size_t k) const noexcept {
  // The child takes over this view's window, so row i means the same row in both.
  return ColumnView(type_->children[k], *array_->children[k], start_, length_);
}

// Returns a half-open range of positions in `list_child()`. With a fixed size of 3, p = 2 gives 6
// to 9.
std::pair<std::int64_t, std::int64_t> ColumnView::list_range(std::int64_t i) const noexcept {
  const std::int64_t p = start_ + i;
  switch (type_->id) {
    case TypeId::LargeList:
      return {detail::load<std::int64_t>(array_->buffers[1], p), detail::load<std::int64_t>(array_->buffers[1], p + 1)};
    case TypeId::FixedSizeList: return {p * type_->fixed_size, (p + 1) * type_->fixed_size};
    default: return {detail::load<std::int32_t>(array_->buffers[1], p), detail::load<std::int32_t>(array_->buffers[1], p + 1)};
  }
}

ColumnView ColumnView::list_child() const noexcept {
  const ArrowArray& c = *array_->children[0];
  // Covers the whole child from 0, because `list_range` already includes `start_`; applying it
  // here would shift twice.
  return ColumnView(type_->children[0], c, 0, c.length);
}

}  // namespace qdl::arrow
