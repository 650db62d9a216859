// Row identifiers built a block of rows at a time, so that a group's table can
// fill its identifier and value columns block by block while the rows' text is
// in cache. Internal to the arrow engine: others use row_id_column.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "arrow/typed.hpp"

namespace qdl::arrow::detail {

class RowIdBuilder {
 public:
  // `keys` and `group` must outlive the builder.
  RowIdBuilder(std::string_view leading, std::span<const KeyHeading> keys, const text::ParsedGroup& group);
  ~RowIdBuilder();
  RowIdBuilder(RowIdBuilder&&) noexcept;
  RowIdBuilder& operator=(RowIdBuilder&&) noexcept;

  // Appends the identifiers of DATA rows [begin, end); blocks come in row order.
  void fill_rows(std::size_t begin, std::size_t end);
  [[nodiscard]] Expected<Column, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qdl::arrow::detail
