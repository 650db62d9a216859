// How a dictionary edition is chosen: a forced edition, a file's TRAN_AGS
// value, or (for custom dictionaries) structural agreement or replacement.
// Shared by the validator, the module functions that report an edition, and
// the custom-dictionary loader. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "dict/standard.hpp"

namespace qdl::dict {

// How an edition was chosen. The index is part of the interface (certificates
// store it; Python shows the name).
enum class Resolution : std::uint8_t { Forced = 0, Exact = 1, Guessed = 2, Fallback = 3, Structural = 4, Replacement = 5 };

inline constexpr std::array<std::string_view, 6> kResolutionNames = {"forced",   "exact",      "guessed",
                                                                     "fallback", "structural", "replacement"};
constexpr std::string_view resolution_name(Resolution r) { return kResolutionNames[static_cast<std::size_t>(r)]; }

struct EditionChoice {
  DictVersion edition;
  Resolution resolution;
};

// A TRAN_AGS value naming an edition this system does not carry (AGS3).
// The validator reports it as its UnsupportedEdition error.
struct UnsupportedEdition {
  std::string found;  // the trimmed TRAN_AGS value
};

// The edition for a forced edition (wins, "forced") or a TRAN_AGS value:
// none/blank -> 4.1.1 fallback; an exact edition name -> exact; "4.x..." ->
// 4.0.4 (minor 0, absent or not a number), 4.1.1 (minor 1) or 4.2 (minor 2),
// guessed; 4.3 and later -> 4.1.1 fallback; major 3 -> UnsupportedEdition;
// anything else -> 4.1.1 fallback.
[[nodiscard]] Expected<EditionChoice, UnsupportedEdition> resolve_edition(std::optional<DictVersion> forced,
                                                                          std::optional<std::string_view> tran_ags);

}  // namespace qdl::dict
