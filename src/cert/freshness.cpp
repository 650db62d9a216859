// Whether a certificate still answers a request: the same bytes, read through
// the same decoder, judged by the same engine against the same edition and
// dictionary, with every tier the request reports measured and clean (the
// warning tier too when only FYI is reported).
#include <array>

#include "cert/cert.hpp"
#include "common/enum_table.hpp"
#include "engine_fingerprint.inc"  // kEngineFingerprintText, generated at build time

namespace qdl::cert {
namespace {

// The names the module surface reports. Users match on them: change them only with the tests.
struct ReasonRow {
  ReasonCode code;
  std::string_view name;  // empty for the two tier codes, named by tier below
};
constexpr ReasonRow kReasonNames[] = {
    {ReasonCode::FormatVersion, "format_version"},
    {ReasonCode::SizeChanged, "size_changed"},
    {ReasonCode::ContentChanged, "content_changed"},
    {ReasonCode::DifferentValidator, "different_validator"},
    {ReasonCode::DifferentEngine, "different_engine"},
    {ReasonCode::EditionDiffers, "edition_differs"},
    {ReasonCode::EncodingDiffers, "encoding_differs"},
    {ReasonCode::TierNotMeasured, {}},
    {ReasonCode::TierNotClean, {}},
    {ReasonCode::DictionaryChanged, "dictionary_changed"},
};
static_assert(rows_match_enum(kReasonNames));

struct TierReasonRow {
  validate::Severity tier;
  std::string_view not_measured;
  std::string_view not_clean;
};
constexpr TierReasonRow kTierReasonNames[] = {
    {validate::Severity::Error, "tier_not_measured_errors", "tier_not_clean_errors"},
    {validate::Severity::Warning, "tier_not_measured_warnings", "tier_not_clean_warnings"},
    {validate::Severity::Fyi, "tier_not_measured_fyi", "tier_not_clean_fyi"},
};
static_assert(rows_match_enum(kTierReasonNames, &TierReasonRow::tier));

// The tier's reason, or Fresh when it is measured with no finding.
RevalidateReason tier_reason(const TierCoverage& coverage, validate::Severity tier) {
  if (!coverage) return {ReasonCode::TierNotMeasured, tier};
  if (*coverage != 0) return {ReasonCode::TierNotClean, tier};
  return {};
}

bool edition_matches(const EditionInput& certified, std::optional<dict::DictVersion> requested) {
  // An edition this build does not carry answers nothing: its verdict was
  // reached under rules this engine cannot apply, so the file is validated
  // again.
  if (!dict::dict_version_from_name(certified.name)) return false;
  // An automatic request is answered by any automatic certificate, whatever
  // edition it resolved; a forced one only by the same forced edition (an
  // automatic certificate that resolved to it was not judged as forced).
  if (!requested) return certified.mode == EditionInput::Mode::Auto;
  return certified.mode == EditionInput::Mode::Forced && certified.name == dict::edition_name(*requested);
}

}  // namespace

std::string_view revalidate_reason_name(RevalidateReason reason) {
  const auto code = std::size_t(reason.code);
  const auto tier = std::size_t(reason.tier);
  switch (reason.code) {
    case ReasonCode::TierNotMeasured: return kTierReasonNames[tier].not_measured;
    case ReasonCode::TierNotClean: return kTierReasonNames[tier].not_clean;
    case ReasonCode::Fresh: return {};
    default: return kReasonNames[code].name;
  }
}

Expected<RequestedStamp, validate::ValidatorError> requested_stamp(const validate::ValidateOptions& options,
                                                                   std::optional<std::string_view> source_path) {
  if (options.check_files && !source_path) return unexpected(validate::ValidatorError::check_files_needs_source());
  RequestedStamp stamp;
  stamp.encoding = (options.encoding ? *options.encoding : text::utf8_encoding()).name;
  stamp.edition = options.dict_version;
  if (options.custom_dict) stamp.custom_dict = custom_dict_ref(*options.custom_dict);
  stamp.include_warnings = options.include_warnings;
  stamp.include_fyi = options.include_fyi;
  if (options.check_files) stamp.source_path = source_path;
  return stamp;
}

CustomDictRef custom_dict_ref(const dict::Overlay& overlay) { return {overlay.name, overlay.digest_hex()}; }

EngineIdentity engine_identity(std::optional<std::string> compat) {
  return {std::string(kValidatorName), std::string(kEngineFingerprintText), std::move(compat)};
}

RevalidateReason stale_reason(const Sidecar& s, BytesDigest& bytes, const RequestedStamp& stamp,
                              const EngineIdentity& identity) {
  const ValidationStamp& v = s.validation;
  // The order is fixed and is not the order of the codes: the decoder before
  // the edition, the dictionary after both, the tiers last.
  if (s.version != kFormatVersion) return {ReasonCode::FormatVersion};
  if (s.file.size != bytes.size()) return {ReasonCode::SizeChanged};  // before any hashing
  if (s.file.sha256 != bytes.hex()) return {ReasonCode::ContentChanged};
  if (v.validator != identity.validator || v.compat != identity.compat) return {ReasonCode::DifferentValidator};
  if (v.engine != identity.engine) return {ReasonCode::DifferentEngine};
  if (v.encoding != stamp.encoding) return {ReasonCode::EncodingDiffers};
  if (!edition_matches(v.edition, stamp.edition)) return {ReasonCode::EditionDiffers};
  if (v.custom_dict != stamp.custom_dict) return {ReasonCode::DictionaryChanged};
  if (RevalidateReason r = tier_reason(v.errors, validate::Severity::Error); !r.fresh()) return r;
  // Some findings are warnings when warnings are asked and FYI notes when
  // only FYI is (an unrecognized TRAN_AGS, a DICT row restating a standard
  // heading with a reason): a clean FYI tier says nothing of them, so a
  // request for FYI needs the warning tier clean too.
  if (stamp.include_warnings || stamp.include_fyi)
    if (RevalidateReason r = tier_reason(v.warnings, validate::Severity::Warning); !r.fresh()) return r;
  if (stamp.include_fyi)
    if (RevalidateReason r = tier_reason(v.fyi, validate::Severity::Fyi); !r.fresh()) return r;
  return {};
}

RevalidateReason stale_reason(const Sidecar& s, std::string_view bytes, const RequestedStamp& stamp,
                              const EngineIdentity& identity) {
  BytesDigest digest(bytes);
  return stale_reason(s, digest, stamp, identity);
}

}  // namespace qdl::cert
