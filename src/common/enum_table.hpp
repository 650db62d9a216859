// Tables indexed by an enum: each row repeats its enumerator, and one
// compile-time check holds the rows to the enum's order and count, so a row
// moved, missing or added, or an enumerator added without its row, cannot go
// unnoticed.
//
// An enum with such a table closes with the enumerator `Count`, which names no
// value: its number is how many enumerators stand before it. An enumerator
// added at the end goes before `Count`, so the count the tables are held to
// grows with it.
#pragma once

#include <cstddef>

namespace qdl {

// The number of enumerators of E before its closing `Count`.
template <class E>
inline constexpr std::size_t enum_count = static_cast<std::size_t>(E::Count);

// Whether row i of `rows` names enumerator i (its member `key`) and there is
// one row for every enumerator. Meant for a static_assert beside the table.
template <class Row, std::size_t N, class E>
constexpr bool rows_match_enum(const Row (&rows)[N], E Row::*key) {
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(rows[i].*key) != i) return false;
  return N == enum_count<E>;
}

// The same for rows that hold their enumerator in a member named `code`.
template <class Row, std::size_t N>
constexpr bool rows_match_enum(const Row (&rows)[N]) {
  return rows_match_enum(rows, &Row::code);
}

}  // namespace qdl
