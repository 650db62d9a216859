// Parsed groups built by hand from lists of cell texts, for the engines' tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text/model.hpp"

namespace qdl::testing {

// Appends one DATA row of unquoted cells to a group and its text.
inline void append_row(text::ParsedGroup& g, std::string& text, const std::vector<std::string>& row) {
  text::DataRow d;
  d.first_cell = static_cast<std::uint32_t>(g.cells.size());
  d.cell_count = static_cast<std::uint32_t>(row.size());
  for (const std::string& cell : row) {
    auto start = static_cast<std::uint32_t>(text.size());
    text += cell;
    g.cells.push_back({start, static_cast<std::uint32_t>(text.size())});
  }
  g.rows.push_back(d);
}

// A group whose rows are given as lists of cell texts.
inline text::ParsedGroup make_group(std::string code, std::vector<std::string> headings,
                                    const std::vector<std::vector<std::string>>& rows) {
  text::ParsedGroup g;
  g.code = std::move(code);
  g.headings = std::move(headings);
  auto text = std::make_shared<std::string>();
  for (const auto& row : rows) append_row(g, *text, row);
  g.text = text;
  return g;
}

}  // namespace qdl::testing
