// Option-text matching shared by the mode parsers.
#include "dict/modes.hpp"

#include "unicode/unicode.hpp"

namespace qdl::dict {

std::string folded_mode_text(std::string_view text) {
  std::string folded(unicode::trim(text));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return folded;
}

std::optional<std::size_t> match_mode_index(std::span<const std::string_view> names, std::string_view text) {
  const std::string folded = folded_mode_text(text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == folded) return i;
  }
  return std::nullopt;
}

namespace {

// How a refusal shows the caller's text: as given (on_code_case's argument
// unchanged), or in quoted form, untrimmed (every other option's).
enum class Shown : std::uint8_t { AsGiven, Quoted };

// The refusal names the option and shows the caller's text.
template <class E, std::size_t N>
Expected<E, std::string> parse_option(const ModeName<E> (&table)[N], std::string_view option,
                                      std::string_view text, Shown shown = Shown::AsGiven) {
  if (auto mode = parse_mode(table, text)) return *mode;
  const std::string given = shown == Shown::Quoted ? unicode::quoted_literal(text) : std::string(text);
  return unexpected("unknown " + std::string(option) + " " + given + "; expected one of " +
                    joined_mode_names(table, ", "));
}

}  // namespace

Expected<CodeCaseMode, std::string> parse_code_case_mode(std::string_view text) {
  return parse_option(kCodeCaseModes, "on_code_case", text);
}

Expected<TypeClashMode, std::string> parse_type_clash_mode(std::string_view text) {
  return parse_option(kTypeClashModes, "on_type_clash", text, Shown::Quoted);
}

Expected<MissingTranMode, std::string> parse_missing_tran_mode(std::string_view text) {
  return parse_option(kMissingTranModes, "on_missing_tran", text, Shown::Quoted);
}

Expected<DictRows, std::string> parse_dict_rows(std::string_view text) {
  return parse_option(kDictRowsModes, "dict_rows", text, Shown::Quoted);
}

Expected<RowOrder, std::string> parse_row_order(std::string_view text) {
  return parse_option(kRowOrderModes, "row_order", text, Shown::Quoted);
}

}  // namespace qdl::dict
