// The fix model: the kind table, the rule identifier, the skipped code fixes'
// JSON and the error text.
#include "common/enum_table.hpp"
#include "fix/fix.hpp"
#include "json/json.hpp"

namespace qdl::fix {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
struct KindInfo {
  FixKind kind;
  std::string_view name;
  std::string_view rule;
};
constexpr KindInfo kKinds[] = {
    {FixKind::NormalizeCrlf, "normalize_crlf", "AGS Format Rule 2a"},
    {FixKind::StripBom, "strip_bom", "AGS Format Rule 1"},
    {FixKind::StripEmbeddedCr, "strip_embedded_cr", "AGS Format Rule 6"},
    {FixKind::RenameDuplicateHeading, "rename_duplicate_heading", "AGS Format Rule 7"},
    {FixKind::InsertTranDlim, "insert_tran_dlim", "AGS Format Rule 11a"},
    {FixKind::InsertTranRcon, "insert_tran_rcon", "AGS Format Rule 11b"},
    {FixKind::ReformatNumeric, "reformat_numeric", "AGS Format Rule 8"},
    {FixKind::CanonicalizeDatetime, "canonicalize_datetime", "AGS Format Rule 8"},
    {FixKind::NormalizeTypography, "normalize_typography", "AGS Format Rule 1"},
    {FixKind::PadShortRow, "pad_short_row", "AGS Format Rule 4"},
    {FixKind::QuoteUnquotedRow, "quote_unquoted_row", "AGS Format Rule 5"},
    {FixKind::TrimAbbreviation, "trim_abbreviation", "AGS Format Rule 16"},
    {FixKind::RecodeAbbreviation, "recode_abbreviation", "AGS Format Rule 16"},
};

static_assert(rows_match_enum(kKinds, &KindInfo::kind));

constexpr std::string_view kRulePrefix = "AGS Format Rule ";

}  // namespace

std::string_view fix_kind_name(FixKind kind) { return kKinds[std::size_t(kind)].name; }
std::string_view fix_kind_rule(FixKind kind) { return kKinds[std::size_t(kind)].rule; }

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
