// Row identifiers built a block of rows at a time, so that a group's table can
// fill its identifier and value columns block by block while the rows' text is
// in cache. Internal to the tables engine: others use row_id_column.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tables/tables.hpp"

namespace qdl::tables::detail {

// The leading text and key headings of one identifier column.
struct IdKeys {
  std::string_view leading;
  std::span<const KeyHeading> keys;
};

// The identifier columns of one group ("_id", and "_parent_id" when there is
// a parent), filled together: the key cells they share are read once a row.
class RowIdBuilder {
 public:
  // `group` and the texts and keys of `columns` must outlive the builder.
  RowIdBuilder(const text::ParsedGroup& group, std::span<const IdKeys> columns);
  ~RowIdBuilder();
  RowIdBuilder(RowIdBuilder&&) noexcept;
  RowIdBuilder& operator=(RowIdBuilder&&) noexcept;

  // Appends the identifiers of DATA rows [begin, end); blocks come in row order.
  void fill_rows(std::size_t begin, std::size_t end);
  // The identifiers of rows [begin, end), a part no other call fills (and
  // none of fill_rows), from any thread: parts may be filled at once, each
  // with a state of its own. The same texts: a run of equal keys going on
  // into a part is hashed again at its first row.
  void fill_part(std::size_t begin, std::size_t end) const;
  // Column `column` (in the order given), once every row is filled.
  [[nodiscard]] Expected<arrow::Column, std::string> finish(std::size_t column);
  // The SHA-256 blocks column `column`'s identifiers took so far (leading
  // blocks that rows share are hashed once).
  std::size_t blocks_hashed(std::size_t column) const;

 private:
  struct Fillers;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qdl::tables::detail
