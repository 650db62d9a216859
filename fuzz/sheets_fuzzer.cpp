// libFuzzer target: the workbook readers. The input is opened as a workbook
// (XLSX, XLSB, XLS or ODS, recognised from its bytes); every sheet is read
// and every cell turned into text, then the whole conversion to AGS4 runs.
// A crash, a sanitizer report, a hang or memory beyond the run's limit is a
// bug; so is a sheet whose cells are not sorted, one per position, inside
// the rectangle it reports, or a conversion that reads the workbook otherwise
// than the reader alone does (one fails and the other does not).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sheets/sheets.hpp"

namespace s = qdl::sheets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool readable = true;
  auto book = s::Workbook::open(bytes);
  if (!book) {
    readable = false;
  } else {
    for (std::size_t i = 0; i < book->sheet_names().size(); ++i) {
      auto range = book->read_sheet(i);
      if (!range) {
        readable = false;
        break;
      }
      const s::Cell* previous = nullptr;
      for (const s::Cell& c : range->cells()) {
        if (c.row >= range->height() || c.col >= range->width()) std::abort();
        if (previous && (previous->row > c.row || (previous->row == c.row && previous->col >= c.col))) std::abort();
        previous = &c;
        (void)s::cell_text(range->value(c));
      }
    }
  }
  auto ags = s::spreadsheet_to_ags4(bytes, true);
  if (!readable && ags) std::abort();
  return 0;
}
