// libFuzzer target: our OOXML scanner against expat. The input past its
// first byte is an XML document, handed to the scanner in pieces of a size
// the first byte picks (0: whole). A document the scanner reads to its end
// must be one expat reads, to the same events; one it leaves to expat is not
// judged (the workbook reader then takes expat's reading whole). A difference,
// a crash, a sanitizer report or a hang is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/cpp/sheets/xml_events.hpp"
#include "sheets/xml.hpp"

namespace d = qdl::sheets::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kPieces[] = {0, 1, 2, 3, 4, 5, 7, 8, 13, 16, 31, 64, 100, 257, 1000, 4096};
  const std::size_t piece = kPieces[data[0] % std::size(kPieces)];
  const std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
  xml_events::EventLog scanned;
  if (d::scan_xml(document, scanned, piece) != d::ScanOutcome::Read) return 0;
  xml_events::EventLog parsed;
  if (!d::expat_parse_xml(document, "part.xml", parsed)) std::abort();  // read what expat refuses
  if (scanned.lines() != parsed.lines()) std::abort();
  return 0;
}
