// diff_files' engine phase: its documents loaded by its plan, parsed in turn,
// compared and written as JSON.
#include "diff/diff_files.hpp"
#include "text/blocks.hpp"

namespace qdl::diff {
namespace {

// The document given as `name`, parsed (a group written in blocks that differ
// only in heading order read as one table), or the call's refusal: its
// parse's, or why it cannot be compared.
Expected<text::ParsedFile, CallFailure> comparable(const load::Options& options, load::InputBytes&& bytes,
                                                   std::string_view name) {
  QDL_TRY(parsed, load::parse_given_document(load::kDiffFiles, options, std::move(bytes), name));
  text::read_reordered_blocks(parsed);
  if (auto refused = comparison_refusal(parsed, name))
    return unexpected(CallFailure{FailureKind::NotAgs4, std::move(*refused)});
  return parsed;
}

}  // namespace

Expected<std::string, CallFailure> diff_files(DiffFilesRequest& request) {
  QDL_TRY(options, load::judge_options(load::kDiffFiles, request));
  QDL_TRY(a, comparable(options, std::move(request.a), "a"));
  QDL_TRY(b, comparable(options, std::move(request.b), "b"));
  const auto view = dict::DictionaryView::standard(diff_edition(options.edition, b));
  return revision_delta_json(diff_documents(a, b, view));
}

}  // namespace qdl::diff
