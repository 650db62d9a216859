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
  request.document_bytes = loaded.document.bytes.view().size();

  request.validate = load::validate_options(loaded.options, loaded.document.decoding);
  request.validate.include_warnings = true;
  // A file's bytes, read for the call, are read in place.
  load::Document& document = loaded.document;
  std::string* held = document.bytes.held();
  const text::InputFacts* known = document.facts ? &*document.facts : nullptr;
  auto fixed = held ? fix_owned_document(std::move(*held), request, known)
                    : fix_document(document.bytes.view(), request);
  if (!fixed) return unexpected(fix_failure(fixed.error()));
  FixFileResult out{std::move(fixed).value(), {}, {}};
  out.findings_json = validate::write_findings_json(out.outcome.findings);
  out.skipped_json = write_skipped_json(out.outcome.skipped);
  return out;
}

}  // namespace qdl::fix
