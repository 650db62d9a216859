/*
 * Turns a call's option and document arguments into judged Options and a loaded Document, and
 * passes document bytes on to the AGS4 parser. The Plan steers it: its checks run in their listed
 * order, and its inputs decide which document argument is taken. load_document judges the options
 * first, because reading the document needs the encoding they settle, and parse_loaded_document
 * then consumes the result. parse_given_document takes a document handed over as bytes together
 * with Options judged beforehand. A refusal comes back as a CallFailure in place of the result.
 */
#include "load/load.hpp"

#include "common/fault.hpp"
#include "dict/host_options.hpp"
#include "text/document.hpp"
#include "validate/errors.hpp"
#include "validate/validate.hpp"

namespace qdl::load {
namespace {

// The view points into the caller's string, so the arguments must outlive its use.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::optional<std::string_view> view_of(const std::optional<InputBytes>& b) {
  return b ? std::optional<std::string_view>(b->view()) : std::nullopt;
}

CallFailure unreadable(const Plan& plan, text::LoadError&& error) {
  using Kind = text::LoadError::Kind;
  // A parse failure is worded as the validator's whatever the plan says; the plan's choice applies
  // only to files that could not be found or read.
  if (error.kind == Kind::Parse) return validate::validator_failure(validate::validator_error_from_parse(error.parse));
  switch (plan.unreadable_file) {
    case UnreadableFile::PathThenSystemText:
      return {error.kind == Kind::NotFound ? FailureKind::NotFound : FailureKind::Io,
              error.path + ": " + error.os.text()};
    case UnreadableFile::AsTheValidator: break;
  }
  return validate::validator_failure(error.kind == Kind::NotFound
                                  ? validate::ValidatorError::not_found(std::move(error.path))
                                  : validate::ValidatorError::io(std::move(error.path), std::move(error.os)));
}

// The refusal of the plan's checks before Document, or none with `out` filled.
std::optional<CallFailure> judge_into(const Plan& plan, const OptionArgs& args, OwnChecks own, Options& out) {
  // The default for a plan that lists no Encoding check; later steps dereference this pointer.
  out.encoding = &text::utf8_encoding();
  // The first refusal ends the loop, so when several options are bad, the order in the plan
  // decides which one the caller hears about.
  for (Check check : plan.checks) {
    switch (check) {
      case Check::CallOptions:
        if (auto refused = own()) return refused;
        break;
      case Check::Edition: {
        auto edition = dict::parse_edition_option(view_of(args.dict_version));
        // Whatever the option's own kind: a refused edition is a dictionary refusal.
        if (!edition) return CallFailure{FailureKind::BadDict, std::move(edition.error().message)};
        out.edition = *edition;
        break;
      }
      case Check::Encoding:
        out.encoding = text::resolve_encoding(view_of(args.encoding));
        // Returning here keeps a null encoding from reaching the CustomDict check, which
        // dereferences it.
        if (!out.encoding) return CallFailure{FailureKind::BadArgs, unknown_encoding_message(args.encoding)};
        break;
      case Check::CustomDict: {
        // Uses the edition and encoding as they stand now, so a plan has to list those checks
        // before this one for the caller's choices to count.
        auto custom = dict::load_custom_dict_option(view_of(args.dict_path), view_of(args.dict_bytes),
                                                    args.dict_replace, out.edition, *out.encoding);
        if (!custom) return dict::option_failure(custom.error());
        out.custom_dict = std::move(*custom);
        break;
      }
      case Check::Document: break;        // take_into's
      case Check::GivenDocuments: break;  // parse_given_document's, called by the call
    }
  }
  return std::nullopt;
}

// The refusal of the plan's Document check, or none with `doc` filled.
std::optional<CallFailure> take_into(const Plan& plan, const Options& options, DocumentArgs& args, Document& doc) {
  const std::optional<Input> input = first_present(plan, args);
  if (!input) return CallFailure{FailureKind::BadArgs, std::string(kNoDocument)};
  doc.input = *input;
  // The judged encoding is the starting point; the Text case below may replace it for this
  // document alone, leaving the options as they were.
  doc.decoding = options.encoding;
  switch (*input) {
    case Input::Path: {
      doc.path = *args.path;  // copied: a request of a path can be run again
      auto read = text::read_document(doc.path, *options.encoding);
      if (!read) return unreadable(plan, std::move(read).error());
      doc.bytes = InputBytes::held(std::move(read->bytes));
      // Facts are recorded only for a document read from a path; parse_loaded_document passes them
      // on to the parser.
      doc.facts = read->facts;
      break;
    }
    case Input::Text:
      // Text and Data are moved out of `args`, so unlike a path they cannot be relied on for a
      // second load.
      doc.bytes = std::move(*args.text);
      // A str's bytes are its UTF-8: decoded as another encoding, every
      // non-ASCII character would be garbled.
      if (plan.str_decoding == StrDecoding::Utf8) doc.decoding = &text::utf8_encoding();
      break;
    case Input::Data: doc.bytes = std::move(*args.data); break;
  }
  return std::nullopt;
}

}  // namespace

std::string unknown_encoding_message(const std::optional<std::string>& label) {
  return "unknown encoding " + label.value_or(std::string());
}

Expected<Options, CallFailure> judge_options(const Plan& plan, const OptionArgs& args, OwnChecks own) {
  Expected<Options, CallFailure> out;
  if (auto refused = judge_into(plan, args, own, *out)) return unexpected(std::move(*refused));
  return out;
}

// The plan's order decides, not the caller's: if both a path and data are given, the one listed
// first in plan.inputs wins and the other is ignored without an error.
std::optional<Input> first_present(const Plan& plan, const DocumentArgs& args) {
  for (Input input : plan.inputs) {
    switch (input) {
      case Input::Path:
        if (args.path) return input;
        break;
      case Input::Text:
        if (args.text) return input;
        break;
      case Input::Data:
        if (args.data) return input;
        break;
    }
  }
  return std::nullopt;
}

Expected<Loaded, CallFailure> load_document(const Plan& plan, DocumentArgs& args, OwnChecks own) {
  // Filled in place: a call's load costs no moves of its parts.
  Expected<Loaded, CallFailure> out;
  // Has to come before take_into, which reads and decodes with the encoding set here.
  if (auto refused = judge_into(plan, args, own, out->options)) return unexpected(std::move(*refused));
  if (auto refused = take_into(plan, out->options, args, out->document)) return unexpected(std::move(*refused));
  return out;
}

Expected<text::ParsedFile, CallFailure> parse_loaded_document(Document&& document, text::FiledRows* filed) {
  text::ParseOptions options;
  options.lossy = true;
  options.keep_records = false;
  options.encoding = document.decoding;
  options.filed_rows = filed;
  const text::InputFacts* known = document.facts ? &*document.facts : nullptr;
  std::string* held = document.bytes.held();
  // Bytes the document owns are given up to the parser by move, along with any known facts;
  // otherwise the parser works from a view, and the storage behind it must last through the call.
  auto parsed = held ? text::parse_owned_document(std::move(*held), options, known)
                     : text::parse_document(document.bytes.view(), options);
  if (!parsed) return unexpected(validate::validator_failure(validate::validator_error_from_parse(parsed.error())));
  return std::move(parsed).value();
}

Expected<text::ParsedFile, CallFailure> parse_given_document(const Plan& plan, const Options& options,
                                                             InputBytes&& bytes, std::string_view input) {
  // Reaching this with a plan that does not list GivenDocuments is a mistake in the calling code,
  // not in the user's input, so it is a fault rather than a CallFailure.
  if (!plan.checks.contains(Check::GivenDocuments)) fault("a document given as bytes to a call whose plan takes none");
  Document doc;
  doc.input = Input::Data;
  doc.bytes = std::move(bytes);
  doc.decoding = options.encoding;
  // `input` is added only to the NotAgs4 message; other failures keep their wording.
  auto parsed = parse_loaded_document(std::move(doc));
  // A call given several documents says which one is not AGS4.
  if (!parsed && parsed.error().kind == FailureKind::NotAgs4) parsed.error().error += " in " + std::string(input);
  // parse_loaded_document hands back a result with `replaced` set as a success; for a given
  // document it is turned into a refusal that names the input.
  if (parsed && parsed->replaced)
    return unexpected(CallFailure{FailureKind::NotAgs4, text::replaced_bytes_text(*parsed->replaced, input)});
  return parsed;
}

// `decoding` is passed separately because it can differ from options.encoding: a document taken as
// text may be fixed to UTF-8 by the plan.
validate::ValidateOptions validate_options(const Options& options, const text::Encoding* decoding) {
  validate::ValidateOptions out;
  out.dict_version = options.edition;
  out.encoding = decoding;
  out.custom_dict = options.custom_dict_or_null();
  return out;
}

}  // namespace qdl::load
