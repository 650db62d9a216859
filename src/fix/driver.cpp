// The fix driver: one document decoded once, validated, planned, selected,
// fixed and validated again, pass after pass while fixes apply. Each pass
// plans and applies on one text, so what is planned is what is applied.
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
  std::optional<std::string> owned;  // the decoded text; none: `borrowed` is the text
  std::size_t mark = 0;              // bytes of `owned` that are a decoded mark
  std::string_view borrowed;
  bool had_bom = false;

  std::string_view text() const { return owned ? std::string_view(*owned).substr(mark) : borrowed; }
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
    out.borrowed = source;
    return out;
  }
  text::DecodedText decoded = text::decode(encoding, source);
  if (decoded.malformed)
    return unexpected(validator_failure(
        validate::ValidatorError::not_ags4("file is not valid " + std::string(encoding.name))));
  // A mark the encoding decodes to U+FEFF is a byte-order mark too.
  if (!out.had_bom && std::string_view(decoded.text).starts_with(kBom)) {
    out.had_bom = true;
    out.mark = kBom.size();
  }
  out.owned = std::move(decoded.text);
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

// A run stops after this many passes; what is left is for another run.
constexpr int kMaxPasses = 8;

// Faults that take one run each (a heading written three times, a record
// with several line breaks): their fixes are planned in the first pass only.
bool one_per_run(const AppliedFix& fix) {
  return fix.kind == FixKind::RenameDuplicateHeading || fix.kind == FixKind::StripEmbeddedCr;
}

// One text of the run and what the validator says of it.
struct Pass {
  bool fixed = false;      // the first pass reads the source, later ones a fixed text
  std::string owned;       // the fixed text, mark included
  std::string_view source; // the decoded source, without its mark (first pass)
  bool had_bom = false;
  text::ParsedFile parsed;
  validate::ValidationOutcome validation;

  // The text without its byte-order mark (a view of `owned` is taken anew:
  // a short string moves with its characters).
  std::string_view text() const {
    return fixed ? std::string_view(owned).substr(had_bom ? kBom.size() : 0) : source;
  }
};

// The pass over the decoded source (`source`), or over a fixed text (`owned`).
Expected<Pass, FixError> open_pass(std::optional<std::string> owned, std::string_view source, bool had_bom,
                                   const validate::ValidateOptions& options) {
  Pass pass;
  if (owned) {
    pass.fixed = true;
    pass.owned = std::move(*owned);
    had_bom = std::string_view(pass.owned).starts_with(kBom);
  }
  pass.source = source;
  pass.had_bom = had_bom;
  const std::string_view text = pass.text();
  auto parsed = parse_text(text, had_bom);
  if (!parsed) return unexpected(std::move(parsed).error());
  pass.parsed = std::move(parsed).value();
  auto validated = validate_text(pass.parsed, options);
  if (!validated) return unexpected(std::move(validated).error());
  pass.validation = std::move(validated).value();
  return pass;
}

}  // namespace

Expected<FixOutcome, FixError> fix_document(std::string_view source, const FixOptions& options) {
  validate::ValidateOptions vopts = options.validate;
  vopts.check_files = false;
  const text::Encoding& encoding = vopts.encoding ? *vopts.encoding : text::utf8_encoding();
  vopts.encoding = &encoding;

  auto decoded = decode_source(source, encoding);
  if (!decoded) return unexpected(std::move(decoded).error());
  auto opened = open_pass(std::nullopt, decoded->text(), decoded->had_bom, vopts);
  if (!opened) return unexpected(std::move(opened).error());
  Pass pass = std::move(opened).value();

  // Planning consults the dictionary the validation used.
  std::optional<dict::EffectiveDictionary> effective;
  if (vopts.custom_dict) {
    auto resolved = dict::effective_dictionary(*vopts.custom_dict);
    if (!resolved) fault("a custom dictionary the validation accepted no longer resolves");
    effective = std::move(resolved).value();
  }

  // A fix can bring another to light (a character made ASCII leaves a number
  // to reformat, a padded row a cell to fill) or lose its place to another
  // fix's edit: passes go on over the fixed text while they apply anything.
  FixOutcome out;
  for (int round = 1; round <= kMaxPasses; ++round) {
    const dict::DictionaryView view =
        effective ? dict::DictionaryView{effective->edition, &*effective}
                  : dict::DictionaryView::standard(pass.validation.edition);
    std::vector<AppliedFix> plan = fix_row_layer(pass.parsed, pass.validation.findings, view);
    if (round == 1 && options.code_fixes.requested()) {
      auto abbreviations = fix_abbreviations(pass.parsed, view, options.code_fixes);
      if (!abbreviations) return unexpected(FixError{FixErrc::Recode, {}, std::move(abbreviations).error()});
      if (abbreviations->fix) plan.push_back(std::move(*abbreviations->fix));
      out.skipped = std::move(abbreviations->skipped);
    }

    std::vector<AppliedFix> selected;
    out.risky_available = 0;
    for (AppliedFix& fix : plan) {
      const std::string_view id = rule_identifier(fix.rule);
      if (options.only && !listed(*options.only, id)) continue;
      if (listed(options.exclude, id)) continue;
      if (round > 1 && one_per_run(fix)) continue;
      if (fix.risky && !options.include_risky) {
        ++out.risky_available;
        continue;
      }
      selected.push_back(std::move(fix));
    }
    if (selected.empty()) break;

    // The parse's records are spans of the text itself, unless the text was
    // too large for the parse to keep it whole (then the applier finds them).
    const std::string_view text = pass.text();
    TextLayerResult result = text.size() <= text::kMaxTextBytes / 2
                                 ? detail::apply_fixes(text, pass.parsed.records, pass.had_bom, selected)
                                 : fix_text_layer(text, pass.had_bom, selected);
    const std::size_t before = out.applied.size();
    for (std::size_t i = 0; i < selected.size(); ++i)
      if (result.applied[i]) out.applied.push_back(std::move(selected[i]));
    if (out.applied.size() == before) break;

    auto next = open_pass(std::move(result.text), {}, false, vopts);
    if (!next) return unexpected(std::move(next).error());
    pass = std::move(next).value();
  }

  if (!pass.fixed) {
    // Nothing changed: the decoded source, mark included.
    out.fixed.reserve(kBom.size() + pass.source.size());
    if (pass.had_bom) out.fixed.append(kBom);
    out.fixed.append(pass.source);
  } else {
    out.fixed = std::move(pass.owned);
  }
  out.findings = std::move(pass.validation.findings);
  out.edition = pass.validation.edition;
  out.resolution = pass.validation.resolution;
  return out;
}

}  // namespace qdl::fix
