// Option-text matching shared by the mode parsers.
#include "dict/modes.hpp"

#include "unicode/unicode.hpp"

namespace qdl::dict {

std::optional<std::size_t> match_mode_index(std::span<const std::string_view> names, std::string_view text) {
  std::string folded(unicode::trim(text));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == folded) return i;
  }
  return std::nullopt;
}

Expected<CodeCaseMode, std::string> parse_code_case_mode(std::string_view text) {
  if (auto mode = parse_mode(kCodeCaseModes, text)) return *mode;
  return unexpected("unknown on_code_case " + std::string(text) + "; expected one of " +
                    joined_mode_names(kCodeCaseModes, ", "));
}

}  // namespace qdl::dict
