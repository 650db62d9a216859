// merge_files' engine phase: its options judged by its plan, each document
// parsed in turn, the TRAN stamp built, the documents merged and the
// outcome's JSON texts written.
#include "merge/merge_files.hpp"
#include "text/blocks.hpp"

namespace qdl::merge {
namespace {

CallFailure bad_args(std::string message) { return CallFailure{FailureKind::BadArgs, std::move(message)}; }

}  // namespace

Expected<MergeFilesResult, CallFailure> merge_files(MergeFilesRequest& request) {
  auto own = [&]() -> std::optional<CallFailure> {
    if (request.files.size() < 2) return bad_args("merge needs at least two files");
    if (request.refused_mode) return bad_args(*request.refused_mode);
    return std::nullopt;
  };
  QDL_TRY(options, load::judge_options(load::kMergeFiles, request, own));

  // The first document that does not parse is reported; the rest are not looked at.
  std::vector<text::ParsedFile> documents;
  documents.reserve(request.files.size());
  for (std::size_t i = 0; i < request.files.size(); ++i) {
    QDL_TRY(parsed, load::parse_given_document(load::kMergeFiles, options, std::move(request.files[i]),
                                               "input " + std::to_string(i)));
    text::read_reordered_blocks(parsed);
    documents.push_back(std::move(parsed));
  }
  std::vector<const text::ParsedFile*> inputs;
  for (const text::ParsedFile& d : documents) inputs.push_back(&d);
  request.edition = merge_edition(options.edition, inputs);
  request.stamp_edition = stamp_edition(options.edition, inputs);

  auto stamp = emit::build_tran_stamp(request);
  if (!stamp) return unexpected(bad_args(emit::incomplete_tran_message(stamp.error())));
  request.stamp = std::move(*stamp);

  auto merged = merge_documents(inputs, request);
  if (!merged) return unexpected(merge_failure(merged.error()));
  return MergeFilesResult{std::move(merged->merged), merge_warnings_json(merged->warnings),
                          revisions_json(merged->revisions)};
}

}  // namespace qdl::merge
