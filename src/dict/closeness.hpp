// Name closeness: whether a known name is a plausible "did you mean" for an
// unknown one, and the few best candidates. Works on characters (code points),
// never bytes; allocates only per call. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qdl::dict {

// The optimal-string-alignment distance over characters: insertions,
// deletions, substitutions and transpositions of neighbours, a transposed pair
// never edited again ("ca" to "abc" is 3).
std::size_t edit_distance(std::string_view a, std::string_view b);

// Byte-equal, or equal after full Unicode lower-casing (final sigma included).
bool names_equal_ignoring_case(std::string_view a, std::string_view b);

struct Closeness {
  std::uint8_t kind;      // 1 case only; 2 case and separators (- . / _); 3 near by edit distance
  std::size_t distance;   // 0 for kind 1; the lower-cased texts' edit distance otherwise
  bool operator==(const Closeness&) const = default;
};

// None for an identical name; otherwise the first of kinds 1, 2, 3 that holds.
// Kind 3 needs both names at least 4 characters long, a length difference and
// a distance within 1 (longer name under 7 characters) or 2.
std::optional<Closeness> name_closeness(std::string_view name, std::string_view candidate);

// At most three candidates, closest first (kind, then distance, then bytes);
// each text once; never the name itself. The views are the candidates.
std::vector<std::string_view> closest_names(std::string_view name, std::span<const std::string_view> candidates);

}  // namespace qdl::dict
