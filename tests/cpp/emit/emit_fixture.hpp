// Emitting hand-made text groups and reading the document back, for the emit
// engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "emit/emit.hpp"
#include "text/parser.hpp"

namespace qdl::emit::testing {

using Rows = std::vector<std::vector<std::string>>;

// The lengths of the lists and rows are not checked against each other, so tests can build short
// unit lists and uneven rows on purpose.
inline GroupMatrix group(std::string code, std::vector<std::string> headings, std::vector<std::string> units,
                         std::vector<std::string> types, const Rows& rows = {}) {
  GroupMatrix g{std::move(code), std::move(headings), std::move(units), std::move(types), {}};
  for (const auto& row : rows) g.rows.add_row(row);
  return g;
}

// Report mode unless the options say otherwise.
inline EmitOptions report(EmitOptions o = {}) {
  // The mode is overwritten whatever the caller passed. A test that wants another mode sets it on
  // the returned options.
  o.mode = dict::EmitMode::Report;
  return o;
}

// The emitted text; a failure fails the test.
inline std::string emitted(std::vector<GroupMatrix> groups, const EmitOptions& options) {
  // A failed emit is recorded and the function goes on, returning an empty string, because a fatal
  // assertion cannot be used in a function that returns a value.
  auto r = emit_groups(std::move(groups), options);
  EXPECT_TRUE(r) << (r ? "" : write::emit_error_message(r.error()));
  return r ? std::string(r->bytes.view()) : std::string();
}

// The emitted document read back by the parser.
struct Document {
  text::ParsedFile file;

  std::vector<std::string> group_order() const { return file.group_order; }
  // The reference points into file, so the Document must outlive it. A missing group throws, which
  // ends the test with the group's name instead of following a null pointer.
  const text::ParsedGroup& group(std::string_view code) const {
    const text::ParsedGroup* g = file.group(code);
    if (g == nullptr) throw std::runtime_error("no group " + std::string(code));
    return *g;
  }
  std::vector<std::string> headings(std::string_view code) const { return group(code).headings; }
  Rows rows(std::string_view code) const {
    const text::ParsedGroup& g = group(code);
    Rows out;
    for (const text::DataRow& row : g.rows) {
      std::vector<std::string> cells;
      // Goes by the row's own cell count and not the number of headings, and copies each cell.
      for (std::uint32_t i = 0; i < row.cell_count; ++i) cells.emplace_back(*text::group_cell(g, row, i));
      out.push_back(std::move(cells));
    }
    return out;
  }
  // One column of a group, by heading.
  std::vector<std::string> column(std::string_view code, std::string_view heading) const {
    const auto hs = headings(code);
    std::size_t k = 0;
    while (k < hs.size() && hs[k] != heading) ++k;
    std::vector<std::string> out;
    // If the heading is absent, k ends at hs.size(), and a row no wider than the headings gives
    // "<missing>". The same text stands for a cell that a short row lacks.
    for (const auto& row : rows(code)) out.push_back(k < row.size() ? row[k] : "<missing>");
    return out;
  }
};

inline Document read_back(const std::string& bytes) {
  auto parsed = text::parse_document(bytes, text::ParseOptions{});
  EXPECT_TRUE(parsed);
  return Document{std::move(parsed).value()};
}

// The emitted string is a temporary that is gone when this returns, so the parsed file must not
// depend on it.
inline Document emit_and_read(std::vector<GroupMatrix> groups, const EmitOptions& options) {
  return read_back(emitted(std::move(groups), options));
}

}  // namespace qdl::emit::testing
