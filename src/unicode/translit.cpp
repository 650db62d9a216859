// The ASCII transliteration table: lookups over the generated blocks.
#include <optional>

#include "translit_table.inc"
#include "unicode/unicode.hpp"

namespace qdl::unicode {

// Finds the replacement through a block index, then a slot in that block, whose number locates the
// text in one pool.
std::optional<std::string_view> ascii_transliteration(char32_t cp) noexcept {
  using namespace detail;
  if (cp > kTranslitLast) return std::nullopt;
  const std::uint16_t block = kTranslitBlockIndex[cp / kTranslitBlock];
  const std::uint16_t number = kTranslitBlocks[block][cp % kTranslitBlock];
  if (number == kTranslitNone) return std::nullopt;
  const std::uint32_t start = kTranslitOffsets[number];
  // The next offset ends this text, so equal offsets give an empty replacement.
  return std::string_view(kTranslitPool + start, kTranslitOffsets[number + 1] - start);
}

}  // namespace qdl::unicode
