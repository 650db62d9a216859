// fix_file's engine phase: its request, as the binding fills it, and the
// call over it, which loads the document (reading its file, when the
// document is a path) and fixes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "common/failure.hpp"
#include "fix/fix.hpp"
#include "load/load.hpp"

namespace qdl::fix {

// fix_file's arguments as C++ values, filled by the binding: the document and
// its options as the loader takes them, and the fixes' options, whose
// `validate` the call sets from the loaded options. Views are of objects the
// caller keeps alive and unchanged for the call.
struct FixFileRequest : load::DocumentArgs, FixOptions {
  // The refusal of the caller's on_code_case text (dict::parse_code_case_mode),
  // when the binding's reading refused it: the call's own check.
  std::optional<std::string> refused_mode;
  // Set by fix_file once the document is loaded: its size in bytes, what the
  // call works on.
  std::size_t document_bytes = 0;
};

struct FixFileResult {
  FixOutcome outcome;
  std::string findings_json;  // outcome.findings as validate::write_findings_json writes them
  std::string skipped_json;   // outcome.skipped as write_skipped_json writes them
};

// The whole engine phase of fix_file, refusals in this order: the loader's
// (load::kFixFile: the code-case mode, the edition, the encoding, the custom
// dictionary, the document), then fix_document's (fix_failure). Both
// validations measure warnings, not FYI findings; the document is decoded as
// its plan says (a str as UTF-8).
[[nodiscard]] Expected<FixFileResult, CallFailure> fix_file(FixFileRequest& request);

}  // namespace qdl::fix
