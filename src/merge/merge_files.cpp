// merge_files' engine phase: its options judged by its plan, each document
// parsed in turn, the TRAN stamp built, the documents merged and the
// outcome's JSON texts written.
#include "merge/merge_files.hpp"

#include <iterator>

#include "text/blocks.hpp"
#include "text/document.hpp"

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
  std::vector<MergeWarning> misread;  // raised before the merge raises any
  for (std::size_t i = 0; i < request.files.size(); ++i) {
    const std::string input = "input " + std::to_string(i);
    if (text::utf8_read_as_single_byte(*options.encoding, request.files[i].view()))
      misread.push_back(MergeWarning{WarningKind::Utf8ReadAsSingleByte, std::nullopt, std::nullopt,
                                     text::utf8_read_as_single_byte_text(input, *options.encoding), std::nullopt});
    QDL_TRY(parsed, load::parse_given_document(load::kMergeFiles, options, std::move(request.files[i]), input));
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
  merged->warnings.insert(merged->warnings.begin(), std::make_move_iterator(misread.begin()),
                          std::make_move_iterator(misread.end()));
  return MergeFilesResult{std::move(merged->merged), merge_warnings_json(merged->warnings),
                          revisions_json(merged->revisions)};
}

}  // namespace qdl::merge
