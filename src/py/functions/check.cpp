// run_check and list_rules.
//
// run_check converts its arguments with the interpreter lock held (a
// certificate under a shared borrow), then releases the lock for the check
// engine (option parsing, reading, hashing, decoding, parsing and validation,
// or the answer of a fresh certificate), and builds the result dict once the
// lock is back.
#include "cert/cert.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "py/sidecar.hpp"
#include "validate/validate.hpp"

namespace qdl::py {
namespace {

// Owns or borrows what check_request's views point to, so it must stay in place until the engine
// has returned. An empty optional stands for an argument not given, which differs from an empty
// text or empty data.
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
  SidecarArg cert;  // a shared borrow for the call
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

// The engine's request: views of the converted arguments, which outlive the call.
cert::RunCheckRequest check_request(const RunCheckArgs& a) {
  // Each input that was given is passed on, even when there are several: the choice among path,
  // text and data is left to the engine. The tests keep an empty optional from being dereferenced
  // and leave the request's field at its default.
  cert::RunCheckRequest r;
  if (a.path) r.path = a.path->value;
  if (a.text) r.text = a.text->value;
  if (a.data) r.data = a.data->value;
  r.dict_version = a.dict_version;
  r.encoding = a.encoding;
  if (a.dict_path) r.dict_path = a.dict_path->value;
  if (a.dict_bytes) r.dict_bytes = a.dict_bytes->value;
  r.dict_replace = a.dict_replace;
  r.include_warnings = a.include_warnings;
  r.include_fyi = a.include_fyi;
  r.warnings_as_errors = a.warnings_as_errors;
  r.check_files = a.check_files;
  r.cert = a.cert.value;
  r.strict_cert = a.strict_cert;
  return r;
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
  // Returns a borrowed reference, good until the next call with a different text: the caller must
  // store it in a container at once. Only the last text is kept, so the sequence A, A, B, A makes
  // three strs.
  PyObject* get(std::string_view s) {
    // The test of obj_ matters for an empty first text: text_ starts empty too, so comparing texts
    // alone would return a null object.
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

// Made once per result, so that all its findings share the keys and caches. Each field has a cache
// of its own: in a single one, the group and heading of the same finding would push each other out
// every time.
struct FindingBuilder {
  FindingKeys keys;
  TextCache group, heading, target, severity;

  // Takes a borrowed object, such as a cache's; the overload below takes a fresh one, whose own
  // reference ends once the dict holds it.
  bool put(PyObject* d, const Ref& key, PyObject* value) { return set_item(d, key.get(), value); }
  bool put(PyObject* d, const Ref& key, Ref value) { return set_item(d, key.get(), value.get()); }

  // Rule, line, group and desc are in every finding dict; the other keys appear only when they say
  // something. Each step runs only while ok holds, so no further object is made once an insertion
  // has failed with its exception pending.
  Ref dict(PyObject* label, const validate::Finding& f) {
    Ref d = new_dict();
    PyObject* o = d.get();
    const validate::Location& loc = f.location;
    bool ok = put(o, keys.rule, label) && put(o, keys.line, optional_uint(f.line)) &&
              put(o, keys.group, group.get(f.group)) && put(o, keys.desc, new_str(f.desc));
    // A finding without "target" is about its whole line.
    if (ok && loc.target != validate::LocationTarget::Line)
      ok = put(o, keys.target, target.get(validate::target_name(loc.target)));
    // Tests presence, not value: field index 0 still gets its key, as does data row 0 below.
    if (ok && loc.field_index) ok = put(o, keys.field_index, new_uint(*loc.field_index));
    if (ok && loc.heading) ok = put(o, keys.heading, heading.get(*loc.heading));
    if (ok && loc.data_row) ok = put(o, keys.data_row, new_uint(*loc.data_row));
    if (ok && loc.char_span)
      ok = put(o, keys.char_span, new_tuple(new_uint(loc.char_span->start), new_uint(loc.char_span->end)));
    // Errors carry no "severity" key, so readers must take its absence as an error.
    if (ok && f.severity != validate::Severity::Error)
      ok = put(o, keys.severity, severity.get(validate::severity_name(f.severity)));
    // An empty Ref tells check_result to stop and return nullptr.
    return ok ? std::move(d) : Ref();
  }
};

PyObject* check_result(const cert::RunCheckResult& result, bool warnings_as_errors) {
  const cert::CheckOutcome& v = result.outcome;
  // Counted beforehand because the list is made at its full length: the loops below must fill
  // exactly this many places.
  const std::size_t total = validate::count_findings(v.findings);
  Ref findings = new_list(total);
  {
    FindingBuilder builder;
    std::size_t i = 0;
    for (const auto& [label, list] : v.findings) {
      // One str per label, shared by the dicts of all its findings.
      Ref label_object = new_str(label);
      for (const validate::Finding& f : list) {
        Ref item = builder.dict(label_object.get(), f);
        if (!item) return nullptr;
        // The index runs on across labels: after a first label with 2 findings, the 3 of the next
        // go to places 2 to 4.
        list_set(findings.get(), i++, std::move(item));
      }
    }
  }
  const validate::TierCounts counts = validate::count_by_tier(v.findings);
  // Fyi findings have no part in the verdict. With no errors and 2 warnings the document is valid
  // with exit_code 0; with warnings_as_errors the same counts give valid False and exit_code 1.
  const bool failing = counts.errors > 0 || (warnings_as_errors && counts.warnings > 0);
  Ref d = new_dict();
  PyObject* r = d.get();
  // "ok" says that the check ran, not that the document passed: it is True even with errors found,
  // and the verdict is in "valid" and "exit_code".
  bool ok = set_item(r, "ok", new_bool(true)) && set_item(r, "file", new_str(result.file)) &&
            set_item(r, "dict_version", new_str(dict::edition_name(v.edition))) &&
            set_item(r, "resolution", new_str(dict::resolution_name(v.resolution))) &&
            set_item(r, "certified", new_bool(v.certified)) &&
            set_item(r, "revalidate_reason",
                     v.reason ? new_str(cert::revalidate_reason_name(*v.reason)) : new_none()) &&
            set_item(r, "count", new_uint(total)) && set_item(r, "errors", new_uint(counts.errors)) &&
            set_item(r, "warnings", new_uint(counts.warnings)) && set_item(r, "fyi", new_uint(counts.fyi)) &&
            set_item(r, "valid", new_bool(!failing)) && set_item(r, "exit_code", new_uint(failing ? 1 : 0)) &&
            set_item(r, "findings", std::move(findings));
  // Leaves before the lock is released: with an exception pending there is no use in rendering.
  if (!ok) return nullptr;
  // Declared outside the block so that the texts outlive it: they are rendered without the lock,
  // but the strs made from them need it back.
  std::string json, ndjson;
  {
    GilReleased nogil;  // the renderings read only the engine's findings
    json = validate::render_findings_json(result.file, v.findings);
    ndjson = validate::render_findings_ndjson(v.findings);
  }
  ok = set_item(r, "json", new_str(json)) && set_item(r, "ndjson", new_str(ndjson));
  return ok ? d.release() : nullptr;
}

// The request views `a`, which the caller keeps alive past this body. An engine error comes back
// as an ordinary failure dict; nullptr is left for failures in building the Python objects.
PyObject* run_check_body(PyObject*, RunCheckArgs& a) {
  const cert::RunCheckRequest request = check_request(a);
  // The engine touches no Python object; the certificate is immutable.
  auto out = without_lock([&] { return cert::run_check(request); });
  if (!out) return failure_dict(failure_of(out.error()));
  return check_result(*out, a.warnings_as_errors);
}

// The new reference passes to the caller, hence the release.
PyObject* list_rules_body(PyObject*, NoArgs&) { return new_str(validate::rule_catalogue_json()).release(); }

}  // namespace

// constinit makes the compiler reject a spec that would need code run at start-up, so the spec is
// complete before any dynamic initialiser could read it.
constinit const CallableSpec kListRules = function<NoArgs, list_rules_body>(
    "list_rules", {},
    "The rule catalogue as JSON text: schema_version 1 and the 27 rules with their title, what\n"
    "is checked, severity class, whether a mechanical fix exists, and observations.");

constinit const CallableSpec kRunCheck = function<RunCheckArgs, run_check_body>(
    "run_check", kRunCheckParams,
    "Validate one AGS4 document given as path, text or data (the first present is used).\n"
    "Returns the result dict (findings, counts per tier, verdict, JSON and NDJSON texts) or\n"
    "the failure dict {ok: False, error_kind, error, exit_code}. warnings_as_errors also\n"
    "measures the warnings it judges. A Sidecar given as cert answers without validating\n"
    "while it is fresh for the bytes and the request (\"certified\"); otherwise the document is\n"
    "validated and \"revalidate_reason\" says why. strict_cert refuses a certificate whose size\n"
    "or SHA-256 differs (\"stale_cert\"). Releases the interpreter lock while it works.");

}  // namespace qdl::py
