// run_check and list_rules.
//
// run_check converts its arguments with the interpreter lock held, then
// releases the lock for option parsing, reading, decoding, parsing and
// validation (pure C++), and builds the result dict once the lock is back.
#include "dict/host_options.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "text/document.hpp"
#include "text/parser.hpp"
#include "validate/validate.hpp"

namespace qdl::py {
namespace {

struct RunCheckArgs {
  std::optional<Path> path;
  std::optional<StrView> text;  // the caller's str, alive and unchanged for the call
  std::optional<Bytes> data;
  std::optional<std::string> dict_version;
  bool include_warnings = false;
  bool include_fyi = false;
  bool warnings_as_errors = false;
  bool check_files = false;
  std::optional<std::string> encoding;
  std::optional<Path> dict_path;
  std::optional<Bytes> dict_bytes;
  bool dict_replace = false;
  std::optional<Object> cert;
  bool strict_cert = false;
};

constexpr Param kRunCheckParams[] = {
    param<&RunCheckArgs::path>("path"),
    param<&RunCheckArgs::text>("text"),
    param<&RunCheckArgs::data>("data"),
    param<&RunCheckArgs::dict_version>("dict_version"),
    param<&RunCheckArgs::include_warnings>("include_warnings"),
    param<&RunCheckArgs::include_fyi>("include_fyi"),
    param<&RunCheckArgs::warnings_as_errors>("warnings_as_errors"),
    param<&RunCheckArgs::check_files>("check_files"),
    param<&RunCheckArgs::encoding>("encoding"),
    param<&RunCheckArgs::dict_path>("dict_path"),
    param<&RunCheckArgs::dict_bytes>("dict_bytes"),
    param<&RunCheckArgs::dict_replace>("dict_replace"),
    param<&RunCheckArgs::cert>("cert"),
    param<&RunCheckArgs::strict_cert>("strict_cert")};

struct CheckOutcome {
  std::optional<CallFailure> failure;
  std::string file;
  validate::ValidationOutcome validation;
};

// The engine phase: runs without the interpreter lock and touches no Python object.
CheckOutcome run_check_engine(const RunCheckArgs& r) {
  CheckOutcome out;
  auto fail = [&out](CallFailure f) {
    out.failure = std::move(f);
    return std::move(out);
  };
  auto edition = dict::parse_edition_option(r.dict_version);
  if (!edition) return fail(bad_dict_failure(std::move(edition.error().message)));  // kind replaced
  const text::Encoding* encoding = text::resolve_encoding(r.encoding);
  if (!encoding) return fail(unknown_encoding_failure(r.encoding ? &*r.encoding : nullptr));
  const std::optional<std::string_view> dict_path =
      r.dict_path ? std::optional<std::string_view>(r.dict_path->value) : std::nullopt;
  const std::optional<std::string_view> dict_bytes =
      r.dict_bytes ? std::optional<std::string_view>(r.dict_bytes->value) : std::nullopt;
  auto custom = dict::load_custom_dict_option(dict_path, dict_bytes, r.dict_replace, *edition,
                                              dict::ags_dict_reader(*encoding));
  if (!custom) return fail(failure_of(custom.error()));

  std::string owned;
  text::InputFacts facts;
  std::string_view bytes;
  std::optional<std::string_view> source;
  if (r.path) {
    auto read = text::read_document(r.path->value, *encoding);
    if (!read && read.error().kind == text::LoadError::Kind::Parse)
      return fail(failure_of(validate::validator_error_from_parse(read.error().parse)));
    if (!read) return fail(io_failure(r.path->value, read.error().os));
    owned = std::move(read->bytes);
    facts = read->facts;
    bytes = owned;
    out.file = r.path->value;
    source = r.path->value;
  } else if (r.text) {
    bytes = r.text->value;
    out.file = "<text>";
  } else if (r.data) {
    bytes = r.data->value;
    out.file = "<bytes>";
  } else {
    return fail(bad_args_failure("one of path, text, or data is required"));
  }

  text::ParseOptions parse_options;
  parse_options.encoding = encoding;
  parse_options.lossy = true;
  // A file read here is handed over: the parse keeps it as its text when it
  // decodes to itself, sparing a copy of the whole input.
  auto parsed = r.path ? text::parse_owned_document(std::move(owned), parse_options, &facts)
                       : text::parse_document(bytes, parse_options);
  if (!parsed) return fail(failure_of(validate::validator_error_from_parse(parsed.error())));
  std::string().swap(owned);

  validate::ValidateOptions options;
  options.custom_dict = *custom ? &**custom : nullptr;
  options.encoding = encoding;
  // Warnings that are to count as errors must be measured, or a file with
  // such warnings would pass.
  options.include_warnings = r.include_warnings || r.warnings_as_errors;
  options.include_fyi = r.include_fyi;
  options.check_files = r.check_files;
  options.dict_version = *edition;
  auto validated = validate::validate_parsed(*parsed, options, r.check_files ? source : std::nullopt);
  if (!validated) return fail(failure_of(validated.error()));
  out.validation = std::move(validated).value();
  return out;
}

// ---- result building (lock held) ----

// The key objects of a finding dict, interned once per result, and the few
// values many findings share.
struct FindingKeys {
  Ref rule = interned_str("rule"), line = interned_str("line"), group = interned_str("group"),
      desc = interned_str("desc"), target = interned_str("target"), field_index = interned_str("field_index"),
      heading = interned_str("heading"), data_row = interned_str("data_row"), char_span = interned_str("char_span"),
      severity = interned_str("severity");
};

// A text object reused while consecutive findings carry the same text (the
// findings of one rule mostly share a group, a heading or a target).
class TextCache {
 public:
  PyObject* get(std::string_view s) {
    if (!obj_ || s != text_) {
      obj_ = new_str(s);
      text_.assign(s);
    }
    return obj_.get();
  }

 private:
  std::string text_;
  Ref obj_;
};

struct FindingBuilder {
  FindingKeys keys;
  TextCache group, heading, target, severity;

  bool put(PyObject* d, const Ref& key, PyObject* value) { return set_item(d, key.get(), value); }
  bool put(PyObject* d, const Ref& key, Ref value) { return set_item(d, key.get(), value.get()); }

  Ref dict(PyObject* label, const validate::Finding& f) {
    Ref d = new_dict();
    PyObject* o = d.get();
    const validate::Location& loc = f.location;
    bool ok = put(o, keys.rule, label) && put(o, keys.line, optional_uint(f.line)) &&
              put(o, keys.group, group.get(f.group)) && put(o, keys.desc, new_str(f.desc));
    if (ok && loc.target != validate::LocationTarget::Line)
      ok = put(o, keys.target, target.get(validate::target_name(loc.target)));
    if (ok && loc.field_index) ok = put(o, keys.field_index, new_uint(*loc.field_index));
    if (ok && loc.heading) ok = put(o, keys.heading, heading.get(*loc.heading));
    if (ok && loc.data_row) ok = put(o, keys.data_row, new_uint(*loc.data_row));
    if (ok && loc.char_span)
      ok = put(o, keys.char_span, new_tuple(new_uint(loc.char_span->start), new_uint(loc.char_span->end)));
    if (ok && f.severity != validate::Severity::Error)
      ok = put(o, keys.severity, severity.get(validate::severity_name(f.severity)));
    return ok ? std::move(d) : Ref();
  }
};

PyObject* check_result(const CheckOutcome& out, bool warnings_as_errors) {
  const validate::ValidationOutcome& v = out.validation;
  const std::size_t total = validate::count_findings(v.findings);
  Ref findings = new_list(total);
  {
    FindingBuilder builder;
    std::size_t i = 0;
    for (const auto& [label, list] : v.findings) {
      Ref label_object = new_str(label);
      for (const validate::Finding& f : list) {
        Ref item = builder.dict(label_object.get(), f);
        if (!item) return nullptr;
        list_set(findings.get(), i++, std::move(item));
      }
    }
  }
  const validate::TierCounts counts = validate::count_by_tier(v.findings);
  const bool failing = counts.errors > 0 || (warnings_as_errors && counts.warnings > 0);
  Ref d = new_dict();
  PyObject* r = d.get();
  bool ok = set_item(r, "ok", new_bool(true)) && set_item(r, "file", new_str(out.file)) &&
            set_item(r, "dict_version", new_str(dict::edition_name(v.edition))) &&
            set_item(r, "resolution", new_str(dict::resolution_name(v.resolution))) &&
            set_item(r, "certified", new_bool(false)) && set_item(r, "revalidate_reason", new_none()) &&
            set_item(r, "count", new_uint(total)) && set_item(r, "errors", new_uint(counts.errors)) &&
            set_item(r, "warnings", new_uint(counts.warnings)) && set_item(r, "fyi", new_uint(counts.fyi)) &&
            set_item(r, "valid", new_bool(!failing)) && set_item(r, "exit_code", new_uint(failing ? 1 : 0)) &&
            set_item(r, "findings", std::move(findings));
  if (!ok) return nullptr;
  std::string json, ndjson;
  {
    GilReleased nogil;  // the renderings read only the engine's findings
    json = validate::render_findings_json(out.file, v.findings);
    ndjson = validate::render_findings_ndjson(v.findings);
  }
  ok = set_item(r, "json", new_str(json)) && set_item(r, "ndjson", new_str(ndjson));
  return ok ? d.release() : nullptr;
}

PyObject* run_check_body(PyObject*, RunCheckArgs& a) {
  if (a.cert) {
    PyErr_SetString(PyExc_NotImplementedError, "run_check(): the cert argument is not supported by this build yet");
    return nullptr;
  }
  CheckOutcome out;
  {
    GilReleased nogil;
    out = run_check_engine(a);
  }
  if (out.failure) return failure_dict(*out.failure);
  return check_result(out, a.warnings_as_errors);
}

PyObject* list_rules_body(PyObject*, NoArgs&) { return new_str(validate::rule_catalogue_json()).release(); }

}  // namespace

constinit const CallableSpec kListRules = function<NoArgs, list_rules_body>(
    "list_rules", {},
    "The rule catalogue as JSON text: schema_version 1 and the 27 rules with their title, what\n"
    "is checked, severity class, whether a mechanical fix exists, and observations.");

constinit const CallableSpec kRunCheck = function<RunCheckArgs, run_check_body>(
    "run_check", kRunCheckParams,
    "Validate one AGS4 document given as path, text or data (the first present is used).\n"
    "Returns the result dict (findings, counts per tier, verdict, JSON and NDJSON texts) or\n"
    "the failure dict {ok: False, error_kind, error, exit_code}. warnings_as_errors also\n"
    "measures the warnings it judges. Releases the interpreter lock while it works.");

}  // namespace qdl::py
