// libFuzzer target: the XLSX writer. The input (past its first byte, which
// picks the reading options) is AGS4 text converted to a workbook; every
// workbook the writer returns must read back through our own reader with the
// same cells: one sheet per group in the document's order, named by its code,
// and in each the tag column, the headings, the non-empty units and types
// and the non-empty DATA cells, as the file holds them (white space kept), at
// the places the writer promises, nothing else. A refusal is fine; a crash, a sanitizer report, a hang, a workbook
// our reader refuses or one that reads back otherwise is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sheets/sheets.hpp"

namespace s = qdl::sheets;
namespace t = qdl::text;

namespace {

using Cells = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>;

// What the writer promises for one group, in the reader's order (row, then column).
Cells expected_cells(const t::RawGroup& g) {
  Cells out;
  const std::size_t n = g.headings.size();
  const auto row = [&](std::uint32_t r, std::string_view tag, const auto& value_at) {
    out.emplace_back(r, 0, std::string(tag));
    for (std::size_t i = 0; i < n; ++i)
      if (const std::string_view v = value_at(i); !v.empty()) out.emplace_back(r, std::uint32_t(i + 1), std::string(v));
  };
  row(0, "HEADING", [&](std::size_t i) { return std::string_view(g.headings[i]); });
  const auto at = [](const std::vector<std::string>& v, std::size_t i) {
    return i < v.size() ? std::string_view(v[i]) : std::string_view();
  };
  row(1, "UNIT", [&](std::size_t i) { return at(g.units_as_written, i); });
  row(2, "TYPE", [&](std::size_t i) { return at(g.types_as_written, i); });
  for (std::size_t r = 0; r < g.parsed.rows.size(); ++r)
    row(std::uint32_t(r + 3), "DATA",
        [&](std::size_t i) { return t::raw_cell_as_written(g, r, i).value_or(std::string_view()); });
  return out;
}

Cells read_cells(const s::SheetRange& range) {
  Cells out;
  for (const s::Cell& c : range.cells()) {
    const s::CellValue v = range.value(c);
    if (v.kind != s::CellKind::Text) std::abort();  // every value is written as text
    out.emplace_back(c.row, c.col, s::cell_text(v));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  t::ReadOptions options;
  options.recover_duplicate_headings = (data[0] & 1) != 0;
  options.excess_fields = (data[0] & 2) != 0 ? t::ExcessFields::Truncate : t::ExcessFields::Refuse;
  const std::string_view ags(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto written = s::ags4_to_xlsx(ags, std::nullopt, options);
  if (!written) return 0;
  auto doc = t::read_groups_raw_from_bytes(ags, options);
  if (!doc) std::abort();  // the writer read what the raw reader refuses
  auto book = s::Workbook::open(written->workbook);
  if (!book || book->format() != s::WorkbookFormat::Xlsx) std::abort();
  if (book->sheet_names() != doc->order) std::abort();
  for (std::size_t i = 0; i < doc->order.size(); ++i) {
    auto range = book->read_sheet(i);
    if (!range) std::abort();
    if (read_cells(*range) != expected_cells(doc->groups.at(doc->order[i]))) std::abort();
  }
  return 0;
}
