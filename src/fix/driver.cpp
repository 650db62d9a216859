// The fix driver: one document decoded once, validated, planned, selected,
// fixed and validated again. The plan and the edits refer to the one decoded
// text, so what is planned is what is applied.
#include <algorithm>

#include "common/fault.hpp"
#include "dict/custom.hpp"
#include "fix/fix.hpp"
#include "fix/planner.hpp"
#include "text/encoding.hpp"
#include "text/parser.hpp"
#include "unicode/unicode.hpp"

namespace qdl::fix {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

FixError validator_failure(validate::ValidatorError e) { return FixError{FixErrc::Validator, std::move(e), {}}; }

// The source as UTF-8 text with its byte-order mark (a UTF-8 mark in the
// bytes, or a mark the encoding decodes to U+FEFF) set aside: a view of the
// source itself when it is UTF-8, else the decoded text. A decode that would
// have to replace bytes fails: the caller would otherwise get the
// replacement characters back as the fixed document.
struct DecodedSource {
  std::string owned;
  std::string_view text;
  bool had_bom = false;
};

Expected<DecodedSource, FixError> decode_source(std::string_view source, const text::Encoding& encoding) {
  DecodedSource out;
  if (source.starts_with(kBom)) {
    out.had_bom = true;
    source.remove_prefix(kBom.size());
  }
  if (encoding.id == text::EncodingId::Utf8) {
    if (!unicode::is_valid_utf8(source))
      return unexpected(validator_failure(validate::ValidatorError::not_ags4("file is not valid UTF-8")));
    out.text = source;
    return out;
  }
  text::DecodedText decoded = text::decode(encoding, source);
  if (decoded.malformed)
    return unexpected(validator_failure(
        validate::ValidatorError::not_ags4("file is not valid " + std::string(encoding.name))));
  out.owned = std::move(decoded.text);
  out.text = out.owned;
  if (!out.had_bom && out.text.starts_with(kBom)) {
    out.had_bom = true;
    out.text.remove_prefix(kBom.size());
  }
  return out;
}

// Parses UTF-8 text whose byte-order mark, if it had one, was set aside.
Expected<text::ParsedFile, FixError> parse_text(std::string_view text, bool had_bom) {
  text::ParseOptions options;  // UTF-8, nothing replaced: the text is valid UTF-8
  text::InputFacts known;
  known.utf8 = true;  // all the parse reads of it for UTF-8
  std::string copy(text);
  auto parsed = text::parse_owned_document(std::move(copy), options, &known);
  if (!parsed) return unexpected(validator_failure(validate::validator_error_from_parse(parsed.error())));
  parsed->had_bom = had_bom;
  return std::move(parsed).value();
}

Expected<validate::ValidationOutcome, FixError> validate_text(const text::ParsedFile& parsed,
                                                             const validate::ValidateOptions& options) {
  auto outcome = validate::validate_parsed(parsed, options);
  if (!outcome) return unexpected(validator_failure(std::move(outcome).error()));
  return std::move(outcome).value();
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

Expected<FixOutcome, FixError> fix_document(std::string_view source, const FixOptions& options) {
  validate::ValidateOptions vopts = options.validate;
  vopts.check_files = false;
  const text::Encoding& encoding = vopts.encoding ? *vopts.encoding : text::utf8_encoding();
  vopts.encoding = &encoding;

  auto decoded = decode_source(source, encoding);
  if (!decoded) return unexpected(std::move(decoded).error());
  const bool had_bom = decoded->had_bom;
  const std::string_view text = decoded->text;
  auto parsed = parse_text(text, had_bom);
  if (!parsed) return unexpected(std::move(parsed).error());

  auto first = validate_text(*parsed, vopts);
  if (!first) return unexpected(std::move(first).error());

  // Planning consults the dictionary the validation used.
  std::optional<dict::EffectiveDictionary> effective;
  dict::DictionaryView view = dict::DictionaryView::standard(first->edition);
  if (vopts.custom_dict) {
    auto resolved = dict::effective_dictionary(*vopts.custom_dict);
    if (!resolved) fault("a custom dictionary the validation accepted no longer resolves");
    effective = std::move(resolved).value();
    view = dict::DictionaryView{effective->edition, &*effective};
  }

  FixOutcome out;
  std::vector<AppliedFix> plan = fix_row_layer(*parsed, first->findings, view);
  if (options.code_fixes.requested()) {
    auto abbreviations = fix_abbreviations(*parsed, view, options.code_fixes);
    if (!abbreviations) return unexpected(FixError{FixErrc::Recode, {}, std::move(abbreviations).error()});
    if (abbreviations->fix) plan.push_back(std::move(*abbreviations->fix));
    out.skipped = std::move(abbreviations->skipped);
  }

  std::vector<AppliedFix> selected;
  for (AppliedFix& fix : plan) {
    const std::string_view id = rule_identifier(fix.rule);
    if (options.only && !listed(*options.only, id)) continue;
    if (listed(options.exclude, id)) continue;
    if (fix.risky && !options.include_risky) {
      ++out.risky_available;
      continue;
    }
    selected.push_back(std::move(fix));
  }

  TextLayerResult result;
  if (!selected.empty()) {
    // The parse's records are spans of the text itself, unless the text was
    // too large for the parse to keep it whole (then the applier finds them).
    if (text.size() <= text::kMaxTextBytes / 2)
      result = detail::apply_fixes(text, parsed->records, had_bom, selected);
    else
      result = fix_text_layer(text, had_bom, selected);
  }
  for (std::size_t i = 0; i < selected.size(); ++i)
    if (result.applied[i]) out.applied.push_back(std::move(selected[i]));

  if (out.applied.empty()) {
    // Nothing changes: the decoded source, mark included, and its findings.
    out.fixed.reserve(kBom.size() + text.size());
    if (had_bom) out.fixed.append(kBom);
    out.fixed.append(text);
    out.findings = std::move(first->findings);
    out.edition = first->edition;
    out.resolution = first->resolution;
    return out;
  }

  out.fixed = std::move(result.text);
  std::string_view fixed_text = out.fixed;
  const bool fixed_bom = fixed_text.starts_with(kBom);
  if (fixed_bom) fixed_text.remove_prefix(kBom.size());
  auto reparsed = parse_text(fixed_text, fixed_bom);
  if (!reparsed) return unexpected(std::move(reparsed).error());
  auto second = validate_text(*reparsed, vopts);
  if (!second) return unexpected(std::move(second).error());
  out.findings = std::move(second->findings);
  out.edition = second->edition;
  out.resolution = second->resolution;
  return out;
}

}  // namespace qdl::fix
