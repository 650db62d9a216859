// diff_files' engine phase: its request, as the binding fills it, and the
// call over it, which judges the options, parses the two documents and
// compares them.
#pragma once

#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/failure.hpp"
#include "diff/diff.hpp"
#include "load/load.hpp"

namespace qdl::diff {

// diff_files' arguments as C++ values, filled by the binding: the options as
// the loader takes them and the two documents, copies of the call's own.
struct DiffFilesRequest : load::OptionArgs {
  load::InputBytes a;  // the earlier
  load::InputBytes b;  // the later
};

struct DiffFilesResult {
  std::string delta_json;             // revision_delta_json
  std::vector<std::string> warnings;  // what a reader of the delta should know of how it was read
};

// The whole engine phase of diff_files: the delta's JSON text and the
// warnings (a document of UTF-8 read under a single-byte encoding,
// text::utf8_read_as_single_byte, named "a" or "b"), or the call's refusal,
// in this order: the loader's (load::kDiffFiles: the edition, the encoding),
// a that does not parse, a that cannot be compared (comparison_refusal,
// "not_ags4"), then the same for b, which is not looked at before a passes,
// then a row whose quoting lost text that the other document does not lose
// the same (QuoteLossCheck, "not_ags4").
// A group written in blocks that differ only in heading order is read as one
// table (text::read_reordered_blocks) before it is judged. The documents'
// bytes are taken over.
[[nodiscard]] Expected<DiffFilesResult, CallFailure> diff_files(DiffFilesRequest& request);

}  // namespace qdl::diff
