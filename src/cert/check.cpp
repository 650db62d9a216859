// Minting, the check engine and run_check's engine phase. Minting validates
// the bytes itself, so no caller can assert a verdict; the check engine
// answers from a fresh certificate (reading, hashing and comparing only) and
// validates otherwise.
#include <array>

#include "cert/cert.hpp"
#include "common/fault.hpp"
#include "text/document.hpp"
#include "text/parser.hpp"

namespace qdl::cert {
namespace {

const text::Encoding& encoding_of(const validate::ValidateOptions& options) {
  return options.encoding ? *options.encoding : text::utf8_encoding();
}

// The bytes parsed as the validator reads them: the options' decoder, bytes
// it cannot map replaced, no structural refusals. Takes `owned` over when given.
Expected<text::ParsedFile, validate::ValidatorError> parse_for_validation(const CheckRequest& request) {
  const std::string_view bytes = request.bytes;
  std::string* owned = request.owned;
  const validate::ValidateOptions& options = request.options;
  text::ParseOptions parse_options;
  parse_options.encoding = &encoding_of(options);
  parse_options.lossy = true;
  auto parsed = owned ? text::parse_owned_document(std::move(*owned), parse_options, request.facts)
                      : text::parse_document(bytes, parse_options);
  if (owned) std::string().swap(*owned);  // a parse that copied the text no longer needs the input
  if (!parsed) return unexpected(validate::validator_error_from_parse(parsed.error()));
  return std::move(parsed).value();
}

// Whether the verdict of a fresh certificate may lack the edition note, which
// a validation gives whatever tiers were asked for and no certificate
// records: an automatic edition that a heading may have changed, without a
// custom dictionary.
bool may_lack_edition_note(const Sidecar& sidecar) {
  const ValidationStamp& v = sidecar.validation;
  if (v.edition.mode != EditionInput::Mode::Auto || v.custom_dict) return false;
  const std::optional<dict::DictVersion> edition = dict::dict_version_from_name(v.edition.name);
  return edition && validate::edition_may_carry_note({*edition, v.edition.resolution});
}

std::uint32_t saturated(std::uint64_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(n); }

// The verdict of a fresh certificate. Freshness asks for an edition this
// build carries, so the certificate's is one.
CheckOutcome certified_outcome(const Sidecar& sidecar, validate::FindingsByRule findings) {
  const EditionInput& e = sidecar.validation.edition;
  const std::optional<dict::DictVersion> edition = dict::dict_version_from_name(e.name);
  if (!edition) fault("a fresh certificate names an edition this build does not carry");
  CheckOutcome out;
  out.findings = std::move(findings);
  out.edition = *edition;
  out.resolution = e.mode == EditionInput::Mode::Forced ? dict::Resolution::Forced : e.resolution;
  out.certified = true;
  return out;
}

}  // namespace

Expected<Sidecar, MintError> mint_certificate(std::string_view bytes, const validate::ValidateOptions& options,
                                              std::string checked_at, std::optional<std::string> compat) {
  auto validation_failure = [](const validate::ValidatorError& e) {
    return unexpected(MintError{MintErrc::Validation, validate::validator_error_message(e)});
  };
  validate::ValidateOptions every_tier = options;
  every_tier.include_warnings = true;
  every_tier.include_fyi = true;
  every_tier.check_files = false;

  CheckRequest request;
  request.bytes = bytes;
  request.options = every_tier;
  auto parsed = parse_for_validation(request);
  if (!parsed) return validation_failure(parsed.error());
  auto validated = validate::validate_parsed(*parsed, every_tier);
  if (!validated) return validation_failure(validated.error());
  const validate::TierCounts counts = validate::count_by_tier(validated->findings);
  if (counts.errors != 0) {
    const std::uint32_t n = saturated(counts.errors);
    return unexpected(MintError{MintErrc::HasErrors,
                                "cannot certify: " + std::to_string(n) +
                                    " error-severity finding(s) \u2014 a certificate asserts an error-clean validation",
                                n});
  }

  EngineIdentity identity = engine_identity(std::move(compat));
  ValidationStamp stamp;
  stamp.validator = std::move(identity.validator);
  stamp.engine = std::move(identity.engine);
  stamp.compat = std::move(identity.compat);
  stamp.checked_at = std::move(checked_at);
  stamp.edition = options.dict_version
                      ? EditionInput::forced(std::string(dict::edition_name(*options.dict_version)))
                      : EditionInput::automatic(std::string(dict::edition_name(validated->edition)),
                                                validated->resolution);
  stamp.encoding = encoding_of(options).name;
  if (options.custom_dict) stamp.custom_dict = custom_dict_ref(*options.custom_dict);
  stamp.errors = 0;
  stamp.warnings = saturated(counts.warnings);
  stamp.fyi = saturated(counts.fyi);

  auto sidecar = build_sidecar(bytes, *parsed, std::move(stamp));
  if (!sidecar)
    return unexpected(MintError{MintErrc::Index, "cannot index the source: " + text::core_error_message(sidecar.error())});
  return std::move(sidecar).value();
}

Expected<CheckOutcome, validate::ValidatorError> check_document(const CheckRequest& request) {
  QDL_TRY(stamp, requested_stamp(request.options, request.source_path));
  std::optional<RevalidateReason> reason;
  if (const Sidecar* sidecar = request.certificate) {
    const EngineIdentity identity = engine_identity(request.compat);
    BytesDigest own(request.bytes);
    reason = stale_reason(*sidecar, request.digest ? *request.digest : own, stamp, identity);
    if (reason->fresh()) {
      // What a validation reports whatever its rules find still comes, as the
      // validation would give it: it needs the parse, and only it.
      validate::FindingsByRule findings;
      if (stamp.source_path || may_lack_edition_note(*sidecar)) {
        QDL_TRY(parsed, parse_for_validation(request));
        QDL_TRY(beside, validate::validate_parsed_without_rules(parsed, request.options, stamp.source_path));
        findings = std::move(beside.findings);
      }
      return certified_outcome(*sidecar, std::move(findings));
    }
  }
  QDL_TRY(parsed, parse_for_validation(request));
  QDL_TRY(validated, validate::validate_parsed(parsed, request.options, stamp.source_path));
  CheckOutcome out;
  out.findings = std::move(validated.findings);
  out.reason = reason;
  out.edition = validated.edition;
  out.resolution = validated.resolution;
  return out;
}

Expected<RunCheckResult, CallFailure> run_check(RunCheckRequest& r) {
  QDL_TRY(loaded, load::load_document(load::kRunCheck, r));
  load::Document& doc = loaded.document;
  RunCheckResult result;
  result.document_bytes = doc.bytes.view().size();
  CheckRequest request;
  request.bytes = doc.bytes.view();
  request.owned = doc.bytes.held();
  request.facts = doc.facts ? &*doc.facts : nullptr;
  switch (doc.input) {
    case load::Input::Path:
      request.source_path = doc.path;
      result.file = doc.path;
      break;
    case load::Input::Text: result.file = "<text>"; break;
    case load::Input::Data: result.file = "<bytes>"; break;
  }

  BytesDigest digest(request.bytes);
  if (r.strict_cert && r.cert && !certifies_bytes(*r.cert, digest))
    return unexpected(CallFailure{FailureKind::StaleCert,
                                  "the certificate does not match " + result.file +
                                      " (size / SHA-256 differ) \u2014 the file changed under it; rebuild it with "
                                      "read(...).validate().certify()"});

  request.options = load::validate_options(loaded.options, doc.decoding);
  // Warnings that are to count as errors must be measured, or a file with
  // such warnings would pass.
  request.options.include_warnings = r.include_warnings || r.warnings_as_errors;
  request.options.include_fyi = r.include_fyi;
  request.options.check_files = r.check_files;
  request.certificate = r.cert;
  request.digest = &digest;
  auto outcome = check_document(request);
  if (!outcome) return unexpected(validate::validator_failure(outcome.error()));
  result.outcome = std::move(outcome).value();
  return result;
}

}  // namespace qdl::cert
