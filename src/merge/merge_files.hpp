// merge_files' engine phase: its request, as the binding fills it, and the
// call over it, which judges the options, parses the documents and merges them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/failure.hpp"
#include "emit/emit.hpp"
#include "load/load.hpp"
#include "merge/merge.hpp"

namespace qdl::merge {

// merge_files' arguments as C++ values, filled by the binding: the options as
// the loader takes them, the TRAN values of the stamp, the merge's options
// (`stamp`, `edition` and `stamp_edition` the call sets) and the documents,
// copies of the call's own.
struct MergeFilesRequest : load::OptionArgs, emit::TranValues, MergeOptions {
  std::vector<load::InputBytes> files;
  // The first mode text the binding's reading refused, in the order the call
  // checks them (on_type_clash, on_missing_tran, dict_rows, row_order,
  // on_code_case), with its refusal: the call's own check.
  std::optional<std::string> refused_mode;
};

struct MergeFilesResult {
  emit::EmittedBytes merged;
  std::string warnings_json;   // merge_warnings_json
  std::string revisions_json;  // revisions_json
};

// The whole engine phase of merge_files, refusals in this order: the loader's
// (load::kMergeFiles: the file count ("merge needs at least two files") and
// the modes, the edition, the encoding, then each document in turn, the first
// that does not parse ending it), an incomplete TRAN stamp ("bad_args"), then
// merge_documents' (merge_failure). A group written in blocks that differ
// only in heading order is read as one table (text::read_reordered_blocks)
// before anything reads the documents. An input of UTF-8 read under a
// single-byte encoding (text::utf8_read_as_single_byte) is named in a
// warning, before the merge's own. The documents' bytes are taken over.
[[nodiscard]] Expected<MergeFilesResult, CallFailure> merge_files(MergeFilesRequest& request);

}  // namespace qdl::merge
