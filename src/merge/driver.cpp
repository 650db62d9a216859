// The merge driver: the TRAN_DATE order check, the code rewrites (the
// caller's and, asked for, the dictionary's letter case), the group order,
// each group merged in turn (TRAN built from the stamp when there is one),
// the warning for revised parents, and the emit of the merged groups.
#include <algorithm>
#include <set>

#include "dict/edition.hpp"
#include "dict/registry.hpp"
#include "merge/group.hpp"
#include "text/blocks.hpp"
#include "text/document.hpp"
#include "text/raw_groups.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"
#include "validate/validate.hpp"
#include "write/write.hpp"

namespace qdl::merge {
namespace {

using detail::quoted_list;
using Documents = std::span<const text::ParsedFile* const>;

// The fifth field is left empty here; case_warning is the one caller that fills in case_report
// afterwards.
MergeWarning warning(WarningKind kind, std::optional<std::string> group, std::optional<std::string> heading,
                     std::string message) {
  return MergeWarning{kind, std::move(group), std::move(heading), std::move(message), std::nullopt};
}

// A later input whose TRAN_DATE falls on an earlier day than an earlier
// input's: argument order still decides, but the caller may have swapped them.
void check_recency(Documents documents, std::vector<MergeWarning>& warnings) {
  // The greatest day met so far and the input that holds it. Each later input is compared with
  // this pair, not just with its neighbour: after days 2024-03-05, 2024-03-01 and 2024-03-04, both
  // file[1] and file[2] are reported against file[0].
  std::optional<std::string> latest;
  std::size_t latest_input = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto written = first_tran_value(*documents[i], "TRAN_DATE");
    // An input without a TRAN row or a TRAN_DATE heading takes no part; it neither warns nor moves
    // the latest day.
    if (!written) continue;
    const text::AgsValue value = text::parse_typed_value(*written, "DT");
    // A date that does not come out as non-empty text cannot be ordered, so it is passed over
    // rather than reported.
    if (value.kind != text::AgsValue::Kind::Text || value.text.empty()) continue;
    // Only the first ten characters count and they are compared as text, which follows the
    // calendar for days written year first, as in 2024-03-05. Two times on one day are therefore
    // equal and raise nothing.
    std::string day = value.text.substr(0, 10);
    // The strict comparison leaves latest_input at the first input of that day when several share
    // it.
    if (!latest || day > *latest) {
      latest = std::move(day);
      latest_input = i;
    } else if (day < *latest) {
      warnings.push_back(warning(WarningKind::RecencyContradiction, "TRAN", "TRAN_DATE",
                                 "file[" + std::to_string(i) + "] is later in argument order but its TRAN_DATE (" +
                                     std::string(*written) + ") predates file[" + std::to_string(latest_input) +
                                     "]'s (" + *latest + "); argument order still wins"));
    }
  }
}

// "cs" (inputs 0, 2)
std::string spelling_text(const dict::CodeSpelling& s) {
  // The indexes are positions in the argument list, counted from 0, like the file[i] of the other
  // warnings.
  std::string out = unicode::quoted_literal(s.code) + (s.inputs.size() == 1 ? " (input " : " (inputs ");
  for (std::size_t i = 0; i < s.inputs.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(s.inputs[i]);
  }
  return out + ")";
}

MergeWarning case_warning(const dict::CodeCaseFinding& finding, dict::CodeCaseMode mode) {
  std::string spellings;
  for (const dict::CodeSpelling& s : finding.spellings) {
    if (!spellings.empty()) spellings += ", ";
    spellings += spelling_text(s);
  }
  std::string tail;
  // The order of the tests matters: a spelling that was applied is reported first, and a
  // suggestion is worded by mode only when nothing was applied. The last branch is left for a
  // finding with neither.
  if (finding.resolved) {
    tail = "rewritten to " + unicode::quoted_literal(*finding.resolved);
  } else if (finding.suggested && mode == dict::CodeCaseMode::Standard) {
    tail = "left as written; the standard spelling is " + unicode::quoted_literal(*finding.suggested);
  } else if (finding.suggested) {
    tail = "kept as written; the standard spelling is " + unicode::quoted_literal(*finding.suggested) +
           ", which on_code_case=standard would apply";
  } else {
    tail = "left as written: no single standard code matches them, so name the spelling with recode";
  }
  MergeWarning w = warning(WarningKind::AbbrCodeCase, "ABBR", finding.heading,
                           "ABBR codes under " + finding.heading + " differ only by letter case: " + spellings + "; " +
                               tail);
  // The finding travels whole beside the message, so a caller can read the spellings without
  // parsing the text.
  w.case_report = finding;
  return w;
}

// The rows carry the key each had before the rewrite, since that is how they can be found in the
// inputs; e.key is the collision's own key.
MergeError key_collision(const dict::RecodeCollision& collision) {
  MergeError e;
  e.code = MergeErrc::KeyCollision;
  e.group = collision.group;
  e.key = collision.key;
  for (const dict::CollidingRow& row : collision.rows) e.rows.push_back(CollidingRow{row.input, row.key_before});
  return e;
}

// Every group code of the inputs: PROJ first, TRAN next, the others by bytes;
// TRAN also when only the stamp makes it.
std::vector<std::string_view> group_order(Documents documents, bool stamped) {
  // The set removes codes shared by several inputs and sorts them by bytes. Its views point into
  // the documents, which must outlive the returned order.
  std::set<std::string_view> codes;
  for (const text::ParsedFile* d : documents)
    for (const auto& [code, group] : d->groups) codes.insert(code);
  if (stamped) codes.insert("TRAN");
  std::vector<std::string_view> order;
  // Erasing while testing keeps the two codes from being appended again below: GEOL, LOCA, PROJ
  // and TRAN come out as PROJ, TRAN, GEOL, LOCA.
  for (std::string_view first : {std::string_view("PROJ"), std::string_view("TRAN")})
    if (codes.erase(first)) order.push_back(first);
  order.insert(order.end(), codes.begin(), codes.end());
  return order;
}

// The merged file's TRAN group: the stamp's values, the merge's edition where
// the stamp names none, and remarks saying which deliveries it merges.
emit::GroupMatrix stamped_tran(const emit::TranStamp& stamp, Documents documents, dict::DictVersion edition,
                               const dict::DictionaryView& view) {
  std::vector<std::string> items;
  for (const text::ParsedFile* d : documents) {
    const auto issue = first_tran_value(*d, "TRAN_ISNO");
    const auto date = first_tran_value(*d, "TRAN_DATE");
    // An input is left out only when both values are missing or empty. The count in the remarks is
    // thus of the inputs listed, not of all: three inputs, one with neither value, read "Merged
    // from 2 deliveries".
    if ((!issue || issue->empty()) && (!date || date->empty())) continue;
    items.push_back("ISNO=" + std::string(issue.value_or("")) + " (" + std::string(date.value_or("")) + ")");
  }
  std::string remarks = "Merged from " + std::to_string(items.size()) + " deliveries: ";
  for (std::size_t i = 0; i < items.size(); ++i) remarks += (i ? "; " : "") + items[i];
  // The caller's remarks follow the generated ones instead of replacing them. Trimming serves the
  // blank test only; the text is added as given.
  if (stamp.remarks && !unicode::trim(*stamp.remarks).empty()) remarks += "; " + *stamp.remarks;

  emit::GroupMatrix g;
  g.code = "TRAN";
  g.headings = {"TRAN_ISNO", "TRAN_DATE", "TRAN_PROD", "TRAN_STAT", "TRAN_AGS",
                "TRAN_RECV", "TRAN_DLIM", "TRAN_RCON", "TRAN_REM"};
  const std::string_view ags =
      unicode::trim(stamp.ags).empty() ? dict::edition_name(edition) : std::string_view(stamp.ags);
  // Cells match g.headings by position, so a heading added or moved above needs the same change
  // here; "|" stands under TRAN_DLIM and "+" under TRAN_RCON.
  std::vector<std::string_view> row = {stamp.issue, stamp.date, stamp.producer, stamp.status, ags,
                                       stamp.recipient, "|", "+", remarks};
  // Heading and cell are added together to keep the row as wide as the headings, and before the
  // units and types are looked up from that list.
  if (stamp.description) {
    g.headings.emplace_back("TRAN_DESC");
    row.push_back(*stamp.description);
  }
  g.rows.add_row(row);
  // The two null arguments mean no input's UNIT or TYPE texts are offered, unlike in the
  // reconciled groups, which pass theirs.
  emit::UnitsAndTypes declared = emit::heading_units_and_types("TRAN", g.headings, nullptr, nullptr, view);
  g.units = std::move(declared.units);
  g.types = std::move(declared.types);
  return g;
}

// A revised group whose registry children some input carries: the merge did
// not check them against the new parent rows.
void warn_revised_parents(Documents documents, const std::vector<RowRevision>& revisions,
                          std::vector<MergeWarning>& warnings) {
  std::set<std::string_view> codes, revised;
  for (const text::ParsedFile* d : documents)
    for (const auto& [code, group] : d->groups) codes.insert(code);
  // A group with many revised rows is entered once, so it gets one warning.
  for (const RowRevision& r : revisions) revised.insert(r.group);
  for (std::string_view parent : revised) {
    std::vector<std::string_view> children;
    // Only direct children are named, not their own children, and a child counts as soon as one
    // input has the group.
    for (const dict::GroupDescriptor& g : dict::registry().entries())
      if (g.parent && *g.parent == parent && codes.count(g.code)) children.push_back(g.code);
    if (children.empty()) continue;
    warnings.push_back(warning(WarningKind::ParentRevisedCheckChildren, std::string(parent), std::nullopt,
                               std::string(parent) + " was revised; verify child group(s) " + quoted_list(children) +
                                   " are still consistent (merge performs no cross-group consistency check)"));
  }
}

// The items of one group, found by binary search, so the list must already be sorted by group. The
// result is empty when none match, and it borrows from the list, which must stay unchanged while
// the span is used.
template <class Item>
std::span<const Item> group_slice(const std::vector<Item>& items, std::string_view code) {
  // equal_range calls the comparison with the code on either side, so the lambda checks which
  // argument is the plain code and reads the group from the other.
  const auto [first, last] = std::equal_range(items.begin(), items.end(), code, [](const auto& a, const auto& b) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::string_view>)
      return a < std::string_view(b.group);
    else
      return std::string_view(a.group) < b;
  });
  return std::span<const Item>(first, last);
}

// The first input, in order, whose groups no table of named columns holds
// or that holds text its groups do not (a row cut to the heading count, a
// replaced UNIT row, a line filed nowhere: the merged file would lose it
// without a word).
std::optional<MergeError> unmergeable_input(Documents documents) {
  for (std::uint32_t i = 0; i < documents.size(); ++i) {
    MergeError e;
    e.input = i;
    // Shape is tested before lost text within each input, and both before the next input, so the
    // refusal names the earliest faulty input.
    if (auto fault = text::group_shape_fault(*documents[i])) {
      e.code = MergeErrc::GroupShape;
      e.group = fault->code;
      e.text = text::group_shape_fault_text(*fault, "a merge");
      return e;
    }
    if (auto lost = text::first_lost_text(*documents[i], true)) {
      e.code = MergeErrc::Unwritable;
      e.group = lost->group.value_or(std::string());
      e.text = text::lost_text_refusal(*lost, "written back");
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace

// Reads the first TRAN row only. No value means there is no TRAN group, no row or no such heading;
// an empty cell is a present but empty value, so callers that want text must test for both.
std::optional<std::string_view> first_tran_value(const text::ParsedFile& document, std::string_view heading) {
  const text::ParsedGroup* tran = document.group("TRAN");
  if (!tran || tran->rows.empty()) return std::nullopt;
  const HeadingPositions positions = heading_position_map(tran->headings);
  const auto at = positions.find(heading);
  if (at == positions.end()) return std::nullopt;
  return text::group_cell_or_empty(*tran, tran->rows.front(), at->second);
}

HeadingPositions heading_position_map(std::span<const std::string> headings) {
  HeadingPositions out;
  out.reserve(headings.size());
  // Assignment lets a repeated heading end at its last position: A, B, A maps A to 2.
  for (std::uint32_t i = 0; i < headings.size(); ++i) out[headings[i]] = i;
  return out;
}

// The last input decides, in line with later inputs winning elsewhere in the merge. The early
// return keeps back() off an empty list.
dict::DictVersion merge_edition(std::optional<dict::DictVersion> forced, Documents documents) {
  if (documents.empty()) return forced.value_or(dict::kFallbackEdition);
  auto settled = validate::settle_edition(*documents.back(), forced);
  return settled ? settled->choice.edition : dict::kFallbackEdition;
}

// Differs from merge_edition in weighing only the forced edition and the last input's TRAN_AGS
// text; stamped_tran writes the result when the stamp's own edition is blank.
dict::DictVersion stamp_edition(std::optional<dict::DictVersion> forced, Documents documents) {
  if (documents.empty()) return forced.value_or(dict::kFallbackEdition);
  const std::optional<std::string> tran_ags = text::read_tran_ags(*documents.back());
  auto choice = dict::resolve_edition(forced, tran_ags ? std::optional<std::string_view>(*tran_ags) : std::nullopt);
  return choice ? choice->edition : dict::kFallbackEdition;
}

// Refusals return at once and drop the warnings gathered so far, as they live in the local
// outcome. The inputs are never altered: rewrites are kept as separate edits and laid over the
// cells as each group is merged.
Expected<MergeOutcome, MergeError> merge_documents(Documents documents, const MergeOptions& options) {
  if (auto refused = unmergeable_input(documents)) return unexpected(std::move(*refused));
  MergeOutcome out;
  const dict::DictionaryView view = dict::DictionaryView::standard(options.edition);

  check_recency(documents, out.warnings);

  auto planned = dict::plan_recode(documents, view, options.recode, options.code_case);
  if (!planned) {
    MergeError e;
    e.code = MergeErrc::Recode;
    e.text = dict::recode_error_message(planned.error());
    return unexpected(std::move(e));
  }
  for (const dict::CodeCaseFinding& f : planned->findings) out.warnings.push_back(case_warning(f, options.code_case));

  dict::RecodeEdits edits = dict::apply_recode(documents, view, planned->plan);
  // Only the first collision is reported, even when there are several.
  if (!edits.collisions.empty()) return unexpected(key_collision(edits.collisions.front()));
  // group_slice searches this list by group, the group merge then narrows it by input and walks it
  // by row, so all three keys are needed in this order. Out of order, a drop could be missed and
  // its row written.
  std::stable_sort(edits.row_drops.begin(), edits.row_drops.end(), [](const dict::RowDrop& a, const dict::RowDrop& b) {
    return std::tie(a.group, a.input, a.row) < std::tie(b.group, b.input, b.row);
  });

  std::vector<emit::GroupMatrix> groups;
  for (std::string_view code : group_order(documents, options.stamp.has_value())) {
    // A stamp replaces TRAN outright: the inputs' rows are not reconciled and reach the output
    // only through the remarks.
    if (code == "TRAN" && options.stamp) {
      groups.push_back(stamped_tran(*options.stamp, documents, options.stamp_edition, view));
      continue;
    }
    if (code == "TRAN") {
      // Reached only when some input has a TRAN group. With no stamp and no TRAN anywhere the code
      // is not in the order, so neither this refusal nor the warning below arises.
      if (options.missing_tran == dict::MissingTranMode::Error) {
        MergeError e;
        e.code = MergeErrc::MissingTran;
        return unexpected(std::move(e));
      }
      out.warnings.push_back(warning(
          WarningKind::TranNotStamped, "TRAN", std::nullopt,
          "no merge TRAN stamp supplied; TRAN was reconciled like any other group, so each input's TRAN row "
          "survives unless another input's TRAN_ISNO collides with it — more than one surviving row fails Rule 14, "
          "which requires exactly one"));
    }
    // Both spans point into edits, which therefore has to live until the loop is done.
    const detail::GroupRewrites rewrites{group_slice(edits.cell_edits, code), group_slice(edits.row_drops, code)};
    QDL_TRY(merged,
            detail::reconcile_columns(code, documents, options.type_clash, rewrites, view, out.warnings, out.revisions));
    groups.push_back(std::move(merged));
  }

  // Has to follow the loop, which is what fills out.revisions.
  warn_revised_parents(documents, out.revisions, out.warnings);

  // Report mode: the emit fixes nothing, so every value is written as its
  // input holds it; the verdict is not the merge's to give, so none is made.
  emit::EmitOptions emit_options;
  emit_options.dict_rows = options.dict_rows;
  emit_options.row_order = options.row_order;
  emit_options.mode = dict::EmitMode::Report;
  emit_options.verdict = false;
  emit_options.edition = options.edition;
  auto emitted = emit::emit_groups(std::move(groups), emit_options);
  if (!emitted) {
    MergeError e;
    e.code = MergeErrc::Emit;
    e.text = write::emit_error_message(emitted.error());
    return unexpected(std::move(e));
  }
  out.merged = std::move(emitted->bytes);
  return out;
}

}  // namespace qdl::merge
