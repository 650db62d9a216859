// Key tuples: the values of a row's cells under some headings as one string,
// each value length first, so that tuples compare and hash as strings. Read
// from the parse, or from a record's text as the parser reads its cells.
// Internal to the KEY guard.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/model.hpp"
#include "text/parser.hpp"

namespace qdl::fix::detail {

// Appends one value to a tuple.
void append_value(std::string& tuple, std::string_view value);

// The hash of a tuple, value after value: eight bytes at a time, as every
// row of a guarded group may be hashed once a call.
[[gnu::always_inline]] inline std::size_t hash_after(std::size_t h, std::string_view value) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  auto mix = [](std::uint64_t x) {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    return x ^ (x >> 32);
  };
  h = mix(h ^ (value.size() * kMul));
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, value.data() + i, sizeof w);
    h = mix((h ^ w) * kMul);
  }
  // The last bytes in two loads that may overlap (one to three: the first,
  // middle and last): with the length mixed in, each tail reads differently.
  const std::size_t rest = value.size() - i;
  const char* p = value.data() + i;
  std::uint64_t tail = 0;
  if (rest >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&last, p + rest - 4, sizeof last);
    tail = std::uint64_t(last) << 32 | first;
  } else if (rest > 0) {
    const auto byte = [&](std::size_t k) { return std::uint64_t(static_cast<unsigned char>(p[k])); };
    tail = byte(0) << 16 | byte(rest / 2) << 8 | byte(rest - 1);
  }
  return mix((h ^ tail) * kMul);
}

// The hash of a tuple: hash_after over its values.
std::size_t tuple_hash(std::string_view tuple);

// The values of a tuple.
std::vector<std::string_view> tuple_values(std::string_view tuple);

// Whether every value of a tuple is blank (white space at most): such a
// row names no row, nor is named.
bool blank_tuple(std::string_view tuple);

// The places where two tuples of as many values differ.
std::vector<std::size_t> differing(std::string_view a, std::string_view b);

// A DATA row's tuple on `columns` of its group (a missing cell reads empty),
// and its hash (tuple_hash of that tuple, without making it).
std::string row_tuple(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns);
std::size_t row_hash(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns);
// Whether a DATA row's values on `columns` are `tuple` (read in place).
bool row_holds(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns,
               std::string_view tuple);

// The tuple of a DATA record's text on `columns` (counted after the row
// tag), read as the parser reads its cells. `spans` is scratch.
std::string record_tuple(std::string_view record, std::span<const std::size_t> columns,
                         std::vector<text::FieldSpan>& spans);

}  // namespace qdl::fix::detail
