// Tables indexed by an enum: each row repeats its enumerator, and one
// compile-time check holds the rows to the enum's order, so a row moved,
// missing or added cannot go unnoticed.
#pragma once

#include <cstddef>

namespace qdl {

// Whether row i of `rows` names enumerator i (its member `key`) and the rows
// end at `last`. Meant for a static_assert beside the table.
template <class Row, std::size_t N, class E>
constexpr bool rows_match_enum(const Row (&rows)[N], E Row::*key, E last) {
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(rows[i].*key) != i) return false;
  return N == static_cast<std::size_t>(last) + 1;
}

// The same for rows that hold their enumerator in a member named `code`.
template <class Row, std::size_t N, class E>
constexpr bool rows_match_enum(const Row (&rows)[N], E last) {
  return rows_match_enum(rows, &Row::code, last);
}

}  // namespace qdl
