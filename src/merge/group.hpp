// One group of a merge: columns (headings, one UNIT and one TYPE each), rows
// (united by KEY, later wins, revisions), padding of promoted columns; and
// the message helpers the merge's files share. Internal to the merge engine.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "merge/merge.hpp"

namespace qdl::merge::detail {

// The code rewrites and dropped rows of one group, each sorted by (input,
// row[, column]).
struct GroupRewrites {
  std::span<const dict::CellEdit> edits;
  std::span<const dict::RowDrop> drops;
};

// Merges group `code` of the documents that have it: the merged group as the
// emit step takes it (units and TYPEs settled, blank ones from `view`), or
// the first unit or TYPE conflict in heading order. Raises the group's
// warnings and revisions into the lists in the order found.
[[nodiscard]] Expected<emit::GroupMatrix, MergeError> reconcile_columns(
    std::string_view code, std::span<const text::ParsedFile* const> documents, dict::TypeClashMode type_clash,
    const GroupRewrites& rewrites, const dict::DictionaryView& view, std::vector<MergeWarning>& warnings,
    std::vector<RowRevision>& revisions);

// Each text in quoted form, joined by ", ", between `open` and `close`:
// ["2DP", "X"] or {"1DP", "2DP"}.
[[nodiscard]] std::string quoted_list(std::span<const std::string> items, std::string_view open = "[",
                                      std::string_view close = "]");
[[nodiscard]] std::string quoted_list(std::span<const std::string_view> items, std::string_view open = "[",
                                      std::string_view close = "]");

}  // namespace qdl::merge::detail
