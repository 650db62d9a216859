// The emit driver: groups in, each ordered and written as it comes, the
// document composed, then judged by the emit mode. The verdict is computed on
// the ParsedFile the builder made while writing: report and strict never
// parse their own output.
#include <algorithm>

#include "emit/state.hpp"
#include "fix/fix.hpp"
#include "text/parser.hpp"
#include "validate/validate.hpp"

namespace qdl::emit {
namespace {

using detail::EmitState;

// The bytes the builder wrote (it may have appended unescaped copies of
// quoted cells after them).
EmittedBytes emitted_bytes(const text::BuiltFile& built) { return EmittedBytes(built.file.text, built.emitted_len); }

// The verdict of a whole validation of the file; `guarantees` (of the text
// as written) spare the checks they settle.
validate::FindingsByRule verdict_of(const text::ParsedFile& file, const dict::DictionaryView& view,
                                    const validate::WriterGuarantees* guarantees = nullptr) {
  validate::FindingsByRule findings;
  validate::ValidateOptions options;  // warnings and FYI notes are not asked for
  validate::run_rules(file, view, options, findings, guarantees);
  return findings;
}

std::size_t error_count(const validate::FindingsByRule& findings) {
  std::size_t n = 0;
  for (const auto& [label, list] : findings)
    for (const validate::Finding& f : list) n += f.severity == validate::Severity::Error;
  return n;
}

// Autofix: the safe fixes the first verdict calls for, applied to the text
// and judged again, under fix_file's guards: no fix gives two rows one KEY or
// leaves a finding the first verdict lacks (it is held back and its finding
// stays), so the output is never worse than report mode's. Only the fixes
// carried out are listed.
Expected<EmitResult, EmitError> autofix(const text::BuiltFile& built, const EmitState& state, EmitResult report) {
  const dict::DictionaryView& view = state.view;
  std::vector<fix::AppliedFix> kept;
  for (fix::AppliedFix& f : fix::fix_row_layer(built.file, report.verdict, view))
    if (!f.risky) kept.push_back(std::move(f));
  if (kept.empty()) {
    report.bytes = emitted_bytes(built);
    return report;
  }
  const std::string_view written = std::string_view(*built.file.text).substr(0, built.emitted_len);
  auto guarded = fix::fix_text_guarded(written, built.file, report.verdict, view, kept,
                                       [&](const text::ParsedFile& file) { return verdict_of(file, view); });
  if (!guarded)
    return unexpected(
        EmitError::reparse(validate::validator_error_message(validate::validator_error_from_parse(guarded.error()))));
  EmitResult result;
  result.verdict = std::move(guarded->findings);
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (guarded->fixed.applied[i]) result.applied.push_back(std::move(kept[i]));
  result.bytes = EmittedBytes(std::move(guarded->fixed.text));
  return result;
}

Expected<EmitResult, EmitError> judge_emitted(EmitState& state) {
  QDL_TRY(built, detail::compose_document(state));
  EmitResult result;
  // Every line of the builder was written by write_quoted_line or a
  // DataLineWriter: quoted, quotes doubled, a descriptor first, a line break
  // in a cell refused.
  state.guarantees.lines_well_formed = true;
  state.guarantees.ascii_len = built.ascii_len;
  if (state.options.mode != dict::EmitMode::Report || state.options.verdict)
    result.verdict = verdict_of(built.file, state.view, &state.guarantees);
  switch (state.options.mode) {
    case dict::EmitMode::Strict:
      if (error_count(result.verdict) != 0)
        return unexpected(EmitError::invalid(validate::count_findings(result.verdict)));
      break;
    case dict::EmitMode::Report:
    case dict::EmitMode::Count:
      break;
    case dict::EmitMode::AutoFix:
      return autofix(built, state, std::move(result));
  }
  result.bytes = emitted_bytes(built);
  return result;
}

// The writing every emit shares, before its document is composed: the
// input's DICT rows captured up front when rows are ordered by key, then
// every group ordered and written.
Expected<Ok, EmitError> write_tables(EmitState& state, std::span<const ArrowGroupInput> tables) {
  // Room for the document up front, generously: pages never written are
  // never touched, and the text is not copied as it grows.
  std::size_t estimate = 1 << 16;
  for (const ArrowGroupInput& t : tables)
    estimate += std::size_t(t.table.row_count()) * (16 * t.table.column_count() + 8);
  state.builder.text.reserve(std::min<std::size_t>(estimate, text::kMaxTextBytes));
  if (state.captured_dict) {
    for (const ArrowGroupInput& t : tables) {
      if (t.code != "DICT") continue;
      QDL_TRY(matrix, ingest_arrow_table(t, state.view));
      detail::capture_dict_rows(*state.captured_dict, matrix);
    }
    state.dict_captured_up_front = true;
  }
  for (const ArrowGroupInput& t : tables)
    QDL_TRY_OK(detail::emit_arrow_table(state, t));
  return Ok{};
}

}  // namespace

Expected<EmitResult, EmitError> emit_checked(std::span<const ArrowGroupInput> tables, const EmitOptions& options) {
  EmitState state(options);
  QDL_TRY_OK(write_tables(state, tables));
  return judge_emitted(state);
}

Expected<EmittedBytes, EmitError> emit_unchecked(std::span<const ArrowGroupInput> tables, dict::DictVersion edition,
                                                 unsigned write_threads) {
  EmitOptions options;
  options.mode = dict::EmitMode::Report;
  options.edition = edition;
  options.write_threads = write_threads;
  EmitState state(options);
  state.builder.index_data = false;  // nothing judges the document: its text is all that is wanted
  QDL_TRY_OK(write_tables(state, tables));
  QDL_TRY(built, detail::compose_document(state));
  return emitted_bytes(built);
}

Expected<EmitResult, EmitError> emit_groups(std::vector<GroupMatrix> groups, const EmitOptions& options) {
  EmitState state(options);
  state.builder.index_data = options.mode != dict::EmitMode::Report || options.verdict;
  // Room for the whole document up front, and for the unescaped copies of
  // cells holding quotes that finishing the builder appends: pages never
  // written are never touched, and the text is not moved as it grows.
  std::size_t estimate = 1 << 16;
  for (const GroupMatrix& g : groups) {
    estimate += g.rows.all_text().size() + 3 * g.rows.cell_count() + 10 * g.rows.size();
    for (const std::string& h : g.headings) estimate += 3 * (h.size() + 4);
  }
  estimate += estimate / 4;
  state.builder.text.reserve(std::min<std::size_t>(estimate, text::kMaxTextBytes));
  if (state.captured_dict) {
    for (const GroupMatrix& g : groups)
      if (g.code == "DICT") detail::capture_dict_rows(*state.captured_dict, g);
    state.dict_captured_up_front = true;
  }
  for (GroupMatrix& g : groups)
    QDL_TRY_OK(detail::order_rows(state, std::move(g)));
  return judge_emitted(state);
}

}  // namespace qdl::emit
