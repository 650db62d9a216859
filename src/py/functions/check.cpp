// run_check and list_rules.
//
// run_check converts its arguments with the interpreter lock held, then
// releases the lock for option parsing, reading, decoding, parsing and
// validation (pure C++), and builds the result dict once the lock is back.
#include <cstring>
#include <exception>
#include <system_error>

#include "dict/host_options.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/ref.hpp"
#include "py/validator_failures.hpp"
#include "py/functions/functions.hpp"
#include "text/document.hpp"
#include "text/parser.hpp"
#include "validate/validate.hpp"

namespace qdl::py {

// ValidatorError -> CallFailure: the engine's kind name picks the failure kind.
CallFailure host_failure(const validate::ValidatorError& error) {
  std::string_view kind = validate::validator_error_kind(error.code);
  for (int k = 0; k <= int(FailureKind::EmitError); ++k) {
    if (failure_kind_name(FailureKind(k)) == kind)
      return CallFailure{FailureKind(k), validate::validator_error_message(error)};
  }
  fault("validator error kind without a failure kind: " + std::string(kind));
}

namespace {

constexpr Param kRunCheckParams[] = {
    {"path", "None"},        {"text", "None"},         {"data", "None"},
    {"dict_version", "None"}, {"include_warnings", "False"}, {"include_fyi", "False"},
    {"warnings_as_errors", "False"}, {"check_files", "False"}, {"encoding", "None"},
    {"dict_path", "None"},   {"dict_bytes", "None"},   {"dict_replace", "False"},
    {"cert", "None"},        {"strict_cert", "False"}};

// Everything the engine phase needs, as C++ values. `text` views the UTF-8 of
// the caller's str, which the call keeps alive and which never changes.
struct CheckRequest {
  std::optional<std::string> path;
  std::optional<std::string_view> text;
  std::optional<std::string> data;
  std::optional<std::string> dict_version;
  std::optional<std::string> encoding;
  std::optional<std::string> dict_path;
  std::optional<std::string> dict_bytes;
  bool dict_replace = false;
  bool include_warnings = false;
  bool include_fyi = false;
  bool warnings_as_errors = false;
  bool check_files = false;
};

struct CheckOutcome {
  std::optional<CallFailure> failure;
  std::string file;
  validate::ValidationOutcome validation;
};

CallFailure option_failure(dict::OptionError e) {
  return {e.kind == dict::OptionError::Kind::BadArgs ? FailureKind::BadArgs : FailureKind::BadDict,
          std::move(e.message)};
}

// The engine phase: runs without the interpreter lock and touches no Python object.
CheckOutcome run_check_engine(const CheckRequest& r) {
  CheckOutcome out;
  auto fail = [&out](CallFailure f) {
    out.failure = std::move(f);
    return std::move(out);
  };
  auto edition = dict::parse_edition_option(r.dict_version);
  if (!edition) return fail(bad_dict_failure(std::move(edition.error().message)));  // kind replaced
  const text::Encoding* encoding = text::resolve_encoding(r.encoding);
  if (!encoding) return fail(unknown_encoding_failure(r.encoding ? &*r.encoding : nullptr));
  auto custom = dict::load_custom_dict_option(r.dict_path, r.dict_bytes, r.dict_replace, *edition,
                                              dict::ags_dict_reader(*encoding));
  if (!custom) return fail(option_failure(std::move(custom.error())));

  std::string owned;
  std::string_view bytes;
  std::optional<std::string_view> source;
  if (r.path) {
    auto read = text::read_document(*r.path, *encoding);
    if (!read && read.error().kind == text::LoadError::Kind::Parse)
      return fail(host_failure(validate::validator_error_from_parse(read.error().parse)));
    if (!read) return fail(io_failure(*r.path, read.error().os));
    owned = std::move(read->bytes);
    bytes = owned;
    out.file = *r.path;
    source = *r.path;
  } else if (r.text) {
    bytes = *r.text;
    out.file = "<text>";
  } else if (r.data) {
    bytes = *r.data;
    out.file = "<bytes>";
  } else {
    return fail(bad_args_failure("one of path, text, or data is required"));
  }

  text::ParseOptions parse_options;
  parse_options.encoding = encoding;
  parse_options.lossy = true;
  // A file read here is handed over: the parse keeps it as its text when it
  // decodes to itself, sparing a copy of the whole input.
  auto parsed = r.path ? text::parse_owned_document(std::move(owned), parse_options)
                       : text::parse_document(bytes, parse_options);
  if (!parsed) return fail(host_failure(validate::validator_error_from_parse(parsed.error())));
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
  if (!validated) return fail(host_failure(validated.error()));
  out.validation = std::move(validated).value();
  return out;
}

// ---- result building (lock held) ----

bool set_item(PyObject* dict, const char* key, Ref value) {
  if (!value) fault_from_python(key);
  return PyDict_SetItemString(dict, key, value.get()) == 0;
}

Ref text_object(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace"));
}
Ref uint_object(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref bool_object(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

// The key objects of a finding dict, interned once per result, and the few
// values many findings share.
struct FindingKeys {
  Ref rule = intern("rule"), line = intern("line"), group = intern("group"), desc = intern("desc"),
      target = intern("target"), field_index = intern("field_index"), heading = intern("heading"),
      data_row = intern("data_row"), char_span = intern("char_span"), severity = intern("severity");

  static Ref intern(const char* s) {
    Ref r = Ref::steal(PyUnicode_InternFromString(s));
    if (!r) fault_from_python(s);
    return r;
  }
};

// A text object reused while consecutive findings carry the same text (the
// findings of one rule mostly share a group, a heading or a target).
class TextCache {
 public:
  PyObject* get(std::string_view s) {
    if (!obj_ || s != text_) {
      obj_ = text_object(s);
      if (!obj_) fault_from_python("finding text");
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

  bool put(PyObject* d, const Ref& key, PyObject* value) { return PyDict_SetItem(d, key.get(), value) == 0; }
  bool put(PyObject* d, const Ref& key, Ref value) {
    if (!value) fault_from_python("finding value");
    return put(d, key, value.get());
  }

  Ref dict(PyObject* label, const validate::Finding& f) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) fault_from_python("finding dict");
    PyObject* o = d.get();
    const validate::Location& loc = f.location;
    bool ok = put(o, keys.rule, label) && (f.line ? put(o, keys.line, uint_object(*f.line)) : put(o, keys.line, Py_None)) &&
              put(o, keys.group, group.get(f.group)) && put(o, keys.desc, text_object(f.desc));
    if (ok && loc.target != validate::LocationTarget::Line)
      ok = put(o, keys.target, target.get(validate::target_name(loc.target)));
    if (ok && loc.field_index) ok = put(o, keys.field_index, uint_object(*loc.field_index));
    if (ok && loc.heading) ok = put(o, keys.heading, heading.get(*loc.heading));
    if (ok && loc.data_row) ok = put(o, keys.data_row, uint_object(*loc.data_row));
    if (ok && loc.char_span) {
      Ref span = Ref::steal(PyTuple_New(2));
      if (!span) fault_from_python("char_span");
      Ref start = uint_object(loc.char_span->start), end = uint_object(loc.char_span->end);
      if (!start || !end) fault_from_python("char_span");
      PyTuple_SetItem(span.get(), 0, start.release());
      PyTuple_SetItem(span.get(), 1, end.release());
      ok = put(o, keys.char_span, std::move(span));
    }
    if (ok && f.severity != validate::Severity::Error)
      ok = put(o, keys.severity, severity.get(validate::severity_name(f.severity)));
    return ok ? std::move(d) : Ref();
  }
};

PyObject* check_result(const CheckOutcome& out, bool warnings_as_errors) {
  const validate::ValidationOutcome& v = out.validation;
  const std::size_t total = validate::count_findings(v.findings);
  Ref findings = Ref::steal(PyList_New(Py_ssize_t(total)));
  if (!findings) fault_from_python("findings list");
  {
    FindingBuilder builder;
    Py_ssize_t i = 0;
    for (const auto& [label, list] : v.findings) {
      Ref label_object = text_object(label);
      if (!label_object) fault_from_python("rule label");
      for (const validate::Finding& f : list) {
        Ref item = builder.dict(label_object.get(), f);
        if (!item) return nullptr;
        PyList_SetItem(findings.get(), i++, item.release());
      }
    }
  }
  const validate::TierCounts counts = validate::count_by_tier(v.findings);
  const bool failing = counts.errors > 0 || (warnings_as_errors && counts.warnings > 0);
  Ref d = Ref::steal(PyDict_New());
  if (!d) fault_from_python("result dict");
  PyObject* r = d.get();
  bool ok = set_item(r, "ok", bool_object(true)) && set_item(r, "file", text_object(out.file)) &&
            set_item(r, "dict_version", text_object(dict::edition_name(v.edition))) &&
            set_item(r, "resolution", text_object(dict::resolution_name(v.resolution))) &&
            set_item(r, "certified", bool_object(false)) && set_item(r, "revalidate_reason", Ref::borrow(Py_None)) &&
            set_item(r, "count", uint_object(std::uint64_t(total))) &&
            set_item(r, "errors", uint_object(counts.errors)) && set_item(r, "warnings", uint_object(counts.warnings)) &&
            set_item(r, "fyi", uint_object(counts.fyi)) && set_item(r, "valid", bool_object(!failing)) &&
            set_item(r, "exit_code", uint_object(failing ? 1 : 0)) && set_item(r, "findings", std::move(findings));
  if (!ok) return nullptr;
  std::string json, ndjson;
  {
    GilReleased nogil;  // the renderings read only the engine's findings
    json = validate::render_findings_json(out.file, v.findings);
    ndjson = validate::render_findings_ndjson(v.findings);
  }
  ok = set_item(r, "json", text_object(json)) && set_item(r, "ndjson", text_object(ndjson));
  return ok ? d.release() : nullptr;
}

bool refuse_nul(const std::optional<std::string>& path, std::string_view name) {
  if (!path || path->find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "file name contained an unexpected NUL byte");
  add_argument_note(name);
  return false;
}

PyObject* run_check_body(PyObject*, const BoundArgs& a) {
  CheckRequest req;
  bool strict_cert = false;
  if (!a.opt_text("path", req.path)) return nullptr;
  if (PyObject* text = a.raw("text"); text && PyUnicode_Check(text)) {
    Py_ssize_t n = 0;
    const char* utf8 = utf8_of(text, &n);
    if (!utf8) {
      add_argument_note("text");
      return nullptr;
    }
    req.text = std::string_view(utf8, std::size_t(n));
  } else if (text) {
    std::optional<std::string> refused;
    if (!a.opt_text("text", refused)) return nullptr;
  }
  if (!a.opt_bytes("data", req.data) || !a.opt_text("dict_version", req.dict_version) ||
      !a.flag("include_warnings", req.include_warnings) || !a.flag("include_fyi", req.include_fyi) ||
      !a.flag("warnings_as_errors", req.warnings_as_errors) || !a.flag("check_files", req.check_files) ||
      !a.opt_text("encoding", req.encoding) || !a.opt_text("dict_path", req.dict_path) ||
      !a.opt_bytes("dict_bytes", req.dict_bytes) || !a.flag("dict_replace", req.dict_replace) ||
      !a.flag("strict_cert", strict_cert))
    return nullptr;
  if (a.present("cert")) {
    PyErr_SetString(PyExc_NotImplementedError, "run_check(): the cert argument is not supported by this build yet");
    return nullptr;
  }
  if (!refuse_nul(req.path, "path") || !refuse_nul(req.dict_path, "dict_path")) return nullptr;

  CheckOutcome out;
  {
    GilReleased nogil;
    out = run_check_engine(req);
  }
  if (out.failure) return failure_dict(*out.failure);
  return check_result(out, req.warnings_as_errors);
}

PyObject* list_rules_body(PyObject*) {
  std::string_view text = validate::rule_catalogue_json();
  return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "strict");
}

}  // namespace

const FunctionSpec kListRules{
    .name = "list_rules",
    .params = {},
    .noargs_body = list_rules_body,
    .prose = "The rule catalogue as JSON text: schema_version 1 and the 27 rules with their title, what\n"
             "is checked, severity class, whether a mechanical fix exists, and observations."};

const FunctionSpec kRunCheck{
    .name = "run_check",
    .params = kRunCheckParams,
    .body = run_check_body,
    .prose = "Validate one AGS4 document given as path, text or data (the first present is used).\n"
             "Returns the result dict (findings, counts per tier, verdict, JSON and NDJSON texts) or\n"
             "the failure dict {ok: False, error_kind, error, exit_code}. warnings_as_errors also\n"
             "measures the warnings it judges. Releases the interpreter lock while it works."};

}  // namespace qdl::py
