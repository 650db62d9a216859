// The emit driver: groups in, each ordered and written as it comes, the
// document composed, then judged by the emit mode. The verdict is computed on
// the ParsedFile the builder made while writing: report and strict never
// parse their own output.
#include "emit/state.hpp"
#include "validate/validate.hpp"

namespace qdl::emit {
namespace {

using detail::EmitState;

// The bytes the builder wrote (it may have appended unescaped copies of
// quoted cells after them).
std::string emitted_bytes(const text::BuiltFile& built) { return built.file.text->substr(0, built.emitted_len); }

validate::FindingsByRule verdict_of(const text::ParsedFile& file, const dict::DictionaryView& view) {
  validate::FindingsByRule findings;
  validate::ValidateOptions options;  // warnings and FYI notes are not asked for
  validate::run_rules(file, view, options, findings);
  return findings;
}

std::size_t error_count(const validate::FindingsByRule& findings) {
  std::size_t n = 0;
  for (const auto& [label, list] : findings)
    for (const validate::Finding& f : list) n += f.severity == validate::Severity::Error;
  return n;
}

Expected<EmitResult, EmitError> judge_emitted(EmitState& state) {
  auto built = detail::compose_document(state);
  if (!built) return unexpected(std::move(built).error());
  EmitResult result;
  result.verdict = verdict_of(built->file, state.view);
  switch (state.options.mode) {
    case dict::EmitMode::Strict:
      if (error_count(result.verdict) != 0)
        return unexpected(EmitError::invalid(validate::count_findings(result.verdict)));
      break;
    case dict::EmitMode::Report:
      break;
    case dict::EmitMode::AutoFix:
      return unexpected(EmitError::reparse("autofix mode is not available in this build"));
  }
  result.bytes = emitted_bytes(*built);
  return result;
}

// Steps 1 to 3 of every emit: the state, the input's DICT rows captured up
// front when rows are ordered by key, then every group ordered and written.
template <class Groups, class Take>
Expected<Ok, EmitError> write_groups(EmitState& state, Groups& groups, Take&& take) {
  if (state.captured_dict) {
    for (auto& g : groups) {
      if (g.code != "DICT") continue;
      auto matrix = take(g, /*copy=*/true);
      if (!matrix) return unexpected(std::move(matrix).error());
      detail::capture_dict_rows(*state.captured_dict, *matrix);
    }
    state.dict_captured_up_front = true;
  }
  for (auto& g : groups) {
    auto matrix = take(g, /*copy=*/false);
    if (!matrix) return unexpected(std::move(matrix).error());
    if (auto r = detail::order_rows(state, std::move(*matrix)); !r) return r;
  }
  return Ok{};
}

Expected<Ok, EmitError> write_tables(EmitState& state, std::span<const ArrowGroupInput> tables) {
  return write_groups(state, tables, [&](const ArrowGroupInput& t, bool) { return ingest_arrow_table(t, state.view); });
}

}  // namespace

Expected<EmitResult, EmitError> emit_checked(std::span<const ArrowGroupInput> tables, const EmitOptions& options) {
  EmitState state(options);
  if (auto r = write_tables(state, tables); !r) return unexpected(std::move(r).error());
  return judge_emitted(state);
}

Expected<std::string, EmitError> emit_unchecked(std::span<const ArrowGroupInput> tables, dict::DictVersion edition) {
  EmitOptions options;
  options.mode = dict::EmitMode::Report;
  options.edition = edition;
  EmitState state(options);
  if (auto r = write_tables(state, tables); !r) return unexpected(std::move(r).error());
  auto built = detail::compose_document(state);
  if (!built) return unexpected(std::move(built).error());
  return emitted_bytes(*built);
}

Expected<EmitResult, EmitError> emit_groups(std::vector<GroupMatrix> groups, const EmitOptions& options) {
  EmitState state(options);
  auto take = [](GroupMatrix& g, bool copy) -> Expected<GroupMatrix, EmitError> {
    if (copy) return GroupMatrix(g);
    return std::move(g);
  };
  if (auto r = write_groups(state, groups, take); !r) return unexpected(std::move(r).error());
  return judge_emitted(state);
}

}  // namespace qdl::emit
