// Edition resolution from a forced edition or a file's TRAN_AGS value.
#include "dict/edition.hpp"

#include "unicode/unicode.hpp"

namespace qdl::dict {
namespace {

// An unsigned 32-bit decimal: optional leading "+", then digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // A lone "+" becomes empty here and is rejected by the next check.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
    // Tested after every digit, so v is at most 32 bits wide before the next multiplication and
    // the 64-bit arithmetic cannot wrap.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return std::uint32_t(v);
}

}  // namespace

Expected<EditionChoice, UnsupportedEdition> resolve_edition(std::optional<DictVersion> forced,
                                                            std::optional<std::string_view> tran_ags) {
  // Returns before the file's value is looked at, so a forced edition also suppresses the error
  // for major 3.
  if (forced) return EditionChoice{*forced, Resolution::Forced};
  const EditionChoice fallback{kFallbackEdition, Resolution::Fallback};
  if (!tran_ags) return fallback;
  std::string_view value = unicode::trim(*tran_ags);
  if (value.empty()) return fallback;
  if (auto exact = dict_version_from_name(value)) return EditionChoice{*exact, Resolution::Exact};

  std::size_t dot = value.find('.');
  // Without a dot, find gives npos and substr takes the whole value, so "4" has major 4 and no
  // minor.
  auto major = parse_u32(value.substr(0, dot));
  if (!major) return fallback;
  if (*major == 3) return unexpected(UnsupportedEdition{std::string(value)});
  if (*major != 4) return fallback;

  std::optional<std::uint32_t> minor;
  if (dot != std::string_view::npos) {
    std::string_view rest = value.substr(dot + 1);
    // Only the text between the first and second dots counts: in "4.2.9" the minor is 2.
    minor = parse_u32(rest.substr(0, rest.find('.')));
  }
  // "4", "4.x" and "4.0.9" all arrive here.
  if (!minor || *minor == 0) return EditionChoice{DictVersion::V4_0_4, Resolution::Guessed};
  if (*minor == 1) return EditionChoice{DictVersion::V4_1_1, Resolution::Guessed};
  if (*minor == 2) return EditionChoice{DictVersion::V4_2, Resolution::Guessed};
  return fallback;
}

}  // namespace qdl::dict
