// diff_files' engine phase: its documents loaded by its plan, parsed in turn,
// compared and written as JSON.
#include "diff/diff_files.hpp"
#include "text/blocks.hpp"
#include "text/document.hpp"

namespace qdl::diff {
namespace {

// The document given as `name`, parsed (a group written in blocks that differ
// only in heading order read as one table), with what its quoting lost in
// `lost`, or the call's refusal: its parse's, or why it cannot be compared. A
// document of UTF-8 read under a single-byte encoding is named in `warnings`.
Expected<text::ParsedFile, CallFailure> comparable(const load::Options& options, load::InputBytes&& bytes,
                                                   std::string_view name, std::vector<std::string>& warnings,
                                                   std::vector<LostRow>& lost) {
  if (text::utf8_read_as_single_byte(*options.encoding, bytes.view()))
    warnings.push_back(text::utf8_read_as_single_byte_text(name, *options.encoding));
  QDL_TRY(parsed, load::parse_given_document(load::kDiffFiles, options, std::move(bytes), name));
  lost = lost_to_quoting(parsed);
  text::read_reordered_blocks(parsed);
  if (auto refused = comparison_refusal(parsed, name))
    return unexpected(CallFailure{FailureKind::NotAgs4, std::move(*refused)});
  return parsed;
}

}  // namespace

Expected<DiffFilesResult, CallFailure> diff_files(DiffFilesRequest& request) {
  QDL_TRY(options, load::judge_options(load::kDiffFiles, request));
  DiffFilesResult out;
  std::vector<LostRow> lost_a, lost_b;
  QDL_TRY(a, comparable(options, std::move(request.a), "a", out.warnings, lost_a));
  QDL_TRY(b, comparable(options, std::move(request.b), "b", out.warnings, lost_b));
  const auto view = dict::DictionaryView::standard(diff_edition(options.edition, b));
  QuoteLossCheck losses(std::move(lost_a), std::move(lost_b));
  const RevisionDelta delta = diff_documents(a, b, view, std::nullopt, &losses);
  if (auto refused = losses.refusal()) return unexpected(CallFailure{FailureKind::NotAgs4, std::move(*refused)});
  out.delta_json = revision_delta_json(delta);
  return out;
}

}  // namespace qdl::diff
