// libFuzzer target: any bytes through the parser and every rule family, with
// both optional tiers on. A crash, a sanitizer report or a hang is a bug; the
// result is ignored.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/parser.hpp"
#include "validate/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qdl;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  text::ParseOptions options;
  options.lossy = true;
  auto parsed = text::parse_document(bytes, options);
  if (!parsed) return 0;
  validate::ValidateOptions vo;
  vo.include_warnings = true;
  vo.include_fyi = true;
  auto outcome = validate::validate_parsed(*parsed, vo);
  if (outcome) {
    (void)validate::render_findings_json("<fuzz>", outcome->findings);
    (void)validate::render_findings_ndjson(outcome->findings);
  }
  return 0;
}
