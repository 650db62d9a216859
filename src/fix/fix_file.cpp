// fix_file's engine phase: its document loaded by its plan, fixed, and the
// outcome's JSON texts written.
#include "fix/fix_file.hpp"

namespace qdl::fix {

Expected<FixFileResult, CallFailure> fix_file(FixFileRequest& request) {
  auto code_case = [&]() -> std::optional<CallFailure> {
    if (request.refused_mode) return CallFailure{FailureKind::BadArgs, *request.refused_mode};
    return std::nullopt;
  };
  QDL_TRY(loaded, load::load_document(load::kFixFile, request, code_case));

  request.validate = load::validate_options(loaded.options, loaded.document.decoding);
  request.validate.include_warnings = true;
  auto fixed = fix_document(loaded.document.bytes.view(), request);
  if (!fixed) return unexpected(fix_failure(fixed.error()));
  FixFileResult out{std::move(fixed).value(), {}, {}};
  out.findings_json = validate::write_findings_json(out.outcome.findings);
  out.skipped_json = write_skipped_json(out.outcome.skipped);
  return out;
}

}  // namespace qdl::fix
