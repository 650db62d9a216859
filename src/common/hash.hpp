// Hashing short strings, inline: the engines' tables keyed by cells and codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qdl {

// A hash of values one after another (`h` the hash of those before, 0 for
// none): eight bytes at a time, short values in two loads, for the lookups
// made for every cell of a column (a row of a guarded group, a code of a
// recoded column).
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

}  // namespace qdl
