// libFuzzer target: any bytes through the fix engine with risky fixes on
// (the first byte picks UTF-8 or windows-1252). A crash, a sanitizer report
// or a hang is a bug, and so is a broken promise of a fix run: the residual
// findings must be what a new validation finds in the fixed text, and fixing
// it again may only take the next step of a fault that needs one run each.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fix/fix.hpp"
#include "text/parser.hpp"
#include "validate/validate.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qdl;
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  fix::FixOptions options;
  options.validate.include_warnings = true;
  options.include_risky = true;
  if (data[0] & 1) options.validate.encoding = text::resolve_encoding("windows-1252");
  auto first = fix::fix_document(bytes, options);
  if (!first) return 0;

  text::ParseOptions parse_options;
  auto parsed = text::parse_document(first->fixed, parse_options);
  require(parsed.has_value());
  auto again = validate::validate_parsed(*parsed, options.validate);
  require(again.has_value());
  require(validate::write_findings_json(again->findings) == validate::write_findings_json(first->findings));

  options.validate.encoding = nullptr;
  // Fixing again applies nothing but the next step of a fault that takes one
  // run each, and what that step brings to light.
  auto second = fix::fix_document(first->fixed, options);
  require(second.has_value());
  require(second->applied.empty() ||
          std::any_of(second->applied.begin(), second->applied.end(), [](const fix::AppliedFix& f) {
            return f.kind == fix::FixKind::StripEmbeddedCr || f.kind == fix::FixKind::RenameDuplicateHeading;
          }));
  (void)fix::write_skipped_json(first->skipped);
  return 0;
}
