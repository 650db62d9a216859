// The fix model: the kind table (names, rule labels, and the planner's
// sections in their order), the rule identifier, the skipped code fixes' JSON
// and the error text.
#include "common/enum_table.hpp"
#include "fix/fix.hpp"
#include "fix/planner.hpp"
#include "json/json.hpp"

namespace qdl::fix {
namespace {

using detail::Planner;

// One row per kind, in planning order: the place of a row orders the planner
// sections (fix_row_layer runs them in this order) and the applied fixes of
// every pass (by section).
struct KindInfo {
  FixKind kind;
  // User-visible texts. Users and other tools match on them: change only with the tests.
  std::string_view name;
  std::string_view rule;
  // The section that plans fixes of this kind and of the rows below that
  // share its section; none for a row that shares the section above, and for
  // the recode, which the driver plans (fix_abbreviations) after the others.
  Planner plan;
  // The kind whose section plans it: itself, or the section of the row above.
  FixKind section;
  // For a kind whose fixes a guard may carry out in part, an edit at a time
  // (one per cell), the label of a part; none for a kind carried out whole.
  detail::PartLabel part_label = nullptr;
};
constexpr KindInfo kKinds[] = {
    {FixKind::NormalizeCrlf, "normalize_crlf", "AGS Format Rule 2a", detail::plan_line_endings, FixKind::NormalizeCrlf},
    {FixKind::StripBom, "strip_bom", "AGS Format Rule 1", detail::plan_bom, FixKind::StripBom},
    {FixKind::StripEmbeddedCr, "strip_embedded_cr", "AGS Format Rule 6", detail::plan_embedded_breaks,
     FixKind::StripEmbeddedCr},
    {FixKind::RenameDuplicateHeading, "rename_duplicate_heading", "AGS Format Rule 7",
     detail::plan_duplicate_headings, FixKind::RenameDuplicateHeading},
    {FixKind::InsertTranDlim, "insert_tran_dlim", "AGS Format Rule 11a", detail::plan_tran_defaults,
     FixKind::InsertTranDlim},
    {FixKind::InsertTranRcon, "insert_tran_rcon", "AGS Format Rule 11b", nullptr, FixKind::InsertTranDlim},
    {FixKind::ReformatNumeric, "reformat_numeric", "AGS Format Rule 8", detail::plan_typed_values,
     FixKind::ReformatNumeric},
    {FixKind::CanonicalizeDatetime, "canonicalize_datetime", "AGS Format Rule 8", nullptr, FixKind::ReformatNumeric},
    {FixKind::NormalizeTypography, "normalize_typography", "AGS Format Rule 1", detail::plan_typography,
     FixKind::NormalizeTypography, detail::typography_part_label},
    {FixKind::PadShortRow, "pad_short_row", "AGS Format Rule 4", detail::plan_short_rows, FixKind::PadShortRow},
    {FixKind::QuoteUnquotedRow, "quote_unquoted_row", "AGS Format Rule 5", detail::plan_unquoted_rows,
     FixKind::QuoteUnquotedRow},
    {FixKind::TrimAbbreviation, "trim_abbreviation", "AGS Format Rule 16", detail::plan_abbreviation_trim,
     FixKind::TrimAbbreviation, detail::trim_part_label},
    {FixKind::RecodeAbbreviation, "recode_abbreviation", "AGS Format Rule 16", nullptr, FixKind::RecodeAbbreviation},
};

static_assert(rows_match_enum(kKinds, &KindInfo::kind));

// Whether the kinds of a section stand together, its own row first: a row
// opens its section or shares the one above, and only a row that opens one
// names a planner.
constexpr bool sections_hold_together() {
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    const KindInfo& k = kKinds[i];
    if (k.section == k.kind) continue;
    if (i == 0 || k.section != kKinds[i - 1].section || k.plan != nullptr) return false;
  }
  return true;
}
static_assert(sections_hold_together());

constexpr detail::KindSections make_sections() {
  detail::KindSections out{};
  for (const KindInfo& k : kKinds) out[std::size_t(k.kind)] = std::uint8_t(k.section);
  return out;
}
constexpr detail::KindSections kSections = make_sections();

constexpr std::string_view kRulePrefix = "AGS Format Rule ";

}  // namespace

std::string_view fix_kind_name(FixKind kind) { return kKinds[std::size_t(kind)].name; }
std::string_view fix_kind_rule(FixKind kind) { return kKinds[std::size_t(kind)].rule; }

void detail::plan_sections(const detail::PlanContext& cx, std::vector<AppliedFix>& plan) {
  for (const KindInfo& k : kKinds)
    if (k.plan) k.plan(cx, plan);
}

const detail::KindSections& detail::kind_sections() { return kSections; }

bool detail::parts_by_cell(FixKind kind) { return kKinds[std::size_t(kind)].part_label != nullptr; }

detail::FixParts detail::in_parts(std::span<const AppliedFix> fixes) {
  const auto parts_of = [](const AppliedFix& fix) {
    return parts_by_cell(fix.kind) && fix.edits.size() >= 2 ? fix.edits.size() : std::size_t(1);
  };
  std::size_t count = 0;
  for (const AppliedFix& fix : fixes) count += parts_of(fix);
  FixParts out;
  out.whole.reserve(count);
  if (count == fixes.size()) {
    for (std::uint32_t i = 0; i < fixes.size(); ++i) out.whole.push_back(i);
    out.parts = fixes;
    return out;
  }
  out.split.reserve(count);
  for (std::uint32_t i = 0; i < fixes.size(); ++i) {
    const AppliedFix& fix = fixes[i];
    if (parts_of(fix) == 1) {
      out.split.push_back(fix);
      out.whole.push_back(i);
      continue;
    }
    for (const TextEdit& e : fix.edits) {
      out.split.push_back(AppliedFix{fix.label, fix.rule, {e}, fix.line, fix.risky, fix.kind});
      out.whole.push_back(i);
    }
  }
  out.parts = out.split;
  return out;
}

AppliedFix detail::in_part(const AppliedFix& whole, std::vector<TextEdit> kept) {
  AppliedFix out{kKinds[std::size_t(whole.kind)].part_label(whole, kept), whole.rule, std::move(kept), whole.line,
                 whole.risky, whole.kind};
  // A fix placed by its first edit (the trim, at its first cell) is placed by the first it keeps.
  if (whole.line && !whole.edits.empty() && *whole.line == whole.edits.front().line) out.line = out.edits.front().line;
  return out;
}

std::string_view fix_risk_name(const AppliedFix& fix) { return fix.risky ? "risky" : "safe"; }

std::string_view rule_identifier(std::string_view rule) {
  while (rule.starts_with(kRulePrefix)) rule.remove_prefix(kRulePrefix.size());
  return rule;
}

std::string write_skipped_json(std::span<const SkippedCodeFix> skipped) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const SkippedCodeFix& s : skipped) {
    w.begin_object().member("heading", s.heading).key("codes").begin_array();
    for (const std::string& code : s.codes) w.string(code);
    w.end_array().member("target", s.target).member("group", s.group).key("key").begin_array();
    for (const std::string& value : s.key) w.string(value);
    w.end_array().end_object();
  }
  w.end_array();
  return out;
}

std::string fix_error_message(const FixError& error) {
  return error.code == FixErrc::Recode ? dict::recode_error_message(error.recode)
                                       : validate::validator_error_message(error.validator);
}

CallFailure fix_failure(const FixError& error) {
  if (error.code == FixErrc::Recode) return {FailureKind::BadArgs, fix_error_message(error)};
  return validate::validator_failure(error.validator);
}

}  // namespace qdl::fix
