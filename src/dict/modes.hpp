// The option enumerations the module accepts, each declared once with its
// option texts in declaration order (the default first). Parsers, messages and
// the registry functions all read these tables, so no list is kept twice.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "common/enum_table.hpp"
#include "common/expected.hpp"

namespace qdl::dict {

template <class E>
struct ModeName {
  E value;
  std::string_view name;
};

// How a merge settles one heading declared with different TYPE codes.
enum class TypeClashMode : std::uint8_t { Error, Widen, Promote, Count };
inline constexpr ModeName<TypeClashMode> kTypeClashModes[] = {
    {TypeClashMode::Error, "error"}, {TypeClashMode::Widen, "widen"}, {TypeClashMode::Promote, "promote"}};

// What a merge does without a TRAN stamp.
enum class MissingTranMode : std::uint8_t { Reconcile, Error, Count };
inline constexpr ModeName<MissingTranMode> kMissingTranModes[] = {{MissingTranMode::Reconcile, "reconcile"},
                                                                  {MissingTranMode::Error, "error"}};

// Whether DICT rows of groups not written are kept or pruned.
enum class DictRows : std::uint8_t { Keep, Prune, Count };
inline constexpr ModeName<DictRows> kDictRowsModes[] = {{DictRows::Keep, "keep"}, {DictRows::Prune, "prune"}};

// Whether rows keep their input order or are sorted by key.
enum class RowOrder : std::uint8_t { Input, Key, Count };
inline constexpr ModeName<RowOrder> kRowOrderModes[] = {{RowOrder::Input, "input"}, {RowOrder::Key, "key"}};

// Whether ABBR codes differing only in letter case keep their spelling or
// take the dictionary's.
enum class CodeCaseMode : std::uint8_t { Keep, Standard, Count };
inline constexpr ModeName<CodeCaseMode> kCodeCaseModes[] = {{CodeCaseMode::Keep, "keep"},
                                                            {CodeCaseMode::Standard, "standard"}};

// How the emit path treats the validity of what it wrote.
enum class EmitMode : std::uint8_t { AutoFix, Report, Strict, Count };
inline constexpr ModeName<EmitMode> kEmitModes[] = {
    {EmitMode::AutoFix, "autofix"}, {EmitMode::Report, "report"}, {EmitMode::Strict, "strict"}};

static_assert(rows_match_enum(kTypeClashModes, &ModeName<TypeClashMode>::value));
static_assert(rows_match_enum(kMissingTranModes, &ModeName<MissingTranMode>::value));
static_assert(rows_match_enum(kDictRowsModes, &ModeName<DictRows>::value));
static_assert(rows_match_enum(kRowOrderModes, &ModeName<RowOrder>::value));
static_assert(rows_match_enum(kCodeCaseModes, &ModeName<CodeCaseMode>::value));
static_assert(rows_match_enum(kEmitModes, &ModeName<EmitMode>::value));

template <class E, std::size_t N>
constexpr std::span<const ModeName<E>> mode_table(const ModeName<E> (&table)[N]) {
  return table;
}

// Every mode table, each found by its enum.
inline constexpr std::tuple kModeTables{mode_table(kTypeClashModes), mode_table(kMissingTranModes),
                                        mode_table(kDictRowsModes),  mode_table(kRowOrderModes),
                                        mode_table(kCodeCaseModes),  mode_table(kEmitModes)};

// The option text of a mode ("keep" for DictRows::Keep).
template <class E>
constexpr std::string_view mode_name(E mode) {
  return std::get<std::span<const ModeName<E>>>(kModeTables)[static_cast<std::size_t>(mode)].name;
}

// The option texts joined by `sep` ("keep, standard" for ", ").
template <class E, std::size_t N>
std::string joined_mode_names(const ModeName<E> (&table)[N], std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out.append(sep);
    out.append(table[i].name);
  }
  return out;
}

// The text trimmed of Unicode white space, ASCII letters lower-cased: what
// the table's names are matched against.
std::string folded_mode_text(std::string_view text);

// The folded text matched exactly against the table's names.
std::optional<std::size_t> match_mode_index(std::span<const std::string_view> names, std::string_view text);

template <class E, std::size_t N>
std::optional<E> parse_mode(const ModeName<E> (&table)[N], std::string_view text) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
  auto i = match_mode_index(names, text);
  if (!i) return std::nullopt;
  return table[*i].value;
}

// `on_code_case`: the mode, or "unknown on_code_case {text}; expected one of
// keep, standard" with the text as given.
[[nodiscard]] Expected<CodeCaseMode, std::string> parse_code_case_mode(std::string_view text);

// `on_type_clash`: the mode, or "unknown on_type_clash {quoted text}; expected
// one of error, widen, promote" with the text as given in quoted form.
[[nodiscard]] Expected<TypeClashMode, std::string> parse_type_clash_mode(std::string_view text);

// `on_missing_tran`: the mode, or "unknown on_missing_tran {quoted text};
// expected one of reconcile, error" with the text as given in quoted form.
[[nodiscard]] Expected<MissingTranMode, std::string> parse_missing_tran_mode(std::string_view text);

// `dict_rows`: the mode, or "unknown dict_rows {quoted text}; expected one of
// keep, prune" with the text as given in quoted form.
[[nodiscard]] Expected<DictRows, std::string> parse_dict_rows(std::string_view text);

// `row_order`: the mode, or "unknown row_order {quoted text}; expected one of
// input, key" with the text as given in quoted form.
[[nodiscard]] Expected<RowOrder, std::string> parse_row_order(std::string_view text);

}  // namespace qdl::dict
