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
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/freed_memory.hpp"
#include "py/functions/functions.hpp"
#include "py/sidecar.hpp"
#include "validate/validate.hpp"

namespace qdl::py {
namespace {

// The engine's request, filled by the binding; the certificate's borrow stays here.
struct RunCheckArgs : cert::RunCheckRequest {
  SharedBorrow cert_borrow;  // of `cert`, for the call
};

using P = ParamsOf<RunCheckArgs>;
constexpr Param kRunCheckParams[] = {
    P::param<&RunCheckArgs::path, As<Path>>("path"),
    P::param<&RunCheckArgs::text, As<StrView>>("text"),  // the caller's str, alive and unchanged for the call
    P::param<&RunCheckArgs::data, As<Bytes>>("data"),
    P::param<&RunCheckArgs::dict_version>("dict_version"),
    P::param<&RunCheckArgs::include_warnings>("include_warnings"),
    P::param<&RunCheckArgs::include_fyi>("include_fyi"),
    P::param<&RunCheckArgs::warnings_as_errors>("warnings_as_errors"),
    P::param<&RunCheckArgs::check_files>("check_files"),
    P::param<&RunCheckArgs::encoding>("encoding"),
    P::param<&RunCheckArgs::dict_path, As<Path>>("dict_path"),
    P::param<&RunCheckArgs::dict_bytes, As<Bytes>>("dict_bytes"),
    P::param<&RunCheckArgs::dict_replace>("dict_replace"),
    P::param<&RunCheckArgs::cert, SidecarArg<&RunCheckArgs::cert_borrow>>("cert"),
    P::param<&RunCheckArgs::strict_cert>("strict_cert")};

// ---- result building ----
//
// What the result needs beside its Python objects is kept small: each text is
// rendered without the lock and handed to Python before the next is made (a
// large one piece by piece), and the finding dicts come last, each C++
// finding's texts freed once its dict is made, each rule's list once its
// dicts are. A large result gives what its C++ side freed back to the system
// as it goes when that is much (give_back_if_call_holds_much): the
// interpreter's allocations cannot use our allocator's free memory.

// Findings from which a result counts as large: some 100 MB of Python objects.
constexpr std::size_t kManyFindings = std::size_t(1) << 18;

// The key objects of a finding dict, interned once per result.
struct FindingKeys {
  Ref rule = interned_str("rule"), line = interned_str("line"), group = interned_str("group"),
      desc = interned_str("desc"), target = interned_str("target"), field_index = interned_str("field_index"),
      heading = interned_str("heading"), data_row = interned_str("data_row"), char_span = interned_str("char_span"),
      severity = interned_str("severity");
};

// A text object reused while consecutive findings carry the same text (the
// findings of one rule mostly share a group, a heading, a target, and often
// their whole description).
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

// The same for a line number, which a rule's findings on one row share.
class LineCache {
 public:
  PyObject* get(const std::optional<std::uint32_t>& line) {
    if (!obj_ || line != line_) {
      obj_ = optional_uint(line);
      line_ = line;
    }
    return obj_.get();
  }

 private:
  std::optional<std::uint32_t> line_;
  Ref obj_;
};

struct FindingBuilder {
  FindingKeys keys;
  TextCache group, desc, heading, target, severity;
  LineCache line;

  bool put(PyObject* d, const Ref& key, PyObject* value) { return set_item(d, key.get(), value); }
  bool put(PyObject* d, const Ref& key, Ref value) { return set_item(d, key.get(), value.get()); }

  Ref dict(PyObject* label, const validate::Finding& f) {
    Ref d = new_dict();
    PyObject* o = d.get();
    const validate::Location& loc = f.location;
    bool ok = put(o, keys.rule, label) && put(o, keys.line, line.get(f.line)) &&
              put(o, keys.group, group.get(f.group)) && put(o, keys.desc, desc.get(f.desc));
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

// The finding dicts in label order, the engine's findings emptied on the way.
Ref finding_list(validate::FindingsByRule& findings, std::size_t total) {
  Ref list = filled_list(total);
  LongBuild build;
  FindingBuilder builder;
  std::size_t i = 0;
  for (auto& rule : findings) {
    Ref label_object = new_str(rule.first);
    std::vector<validate::Finding>& entries = rule.second;  // captured below: not a binding (clang 14)
    for (validate::Finding& f : entries) {
      Ref item = builder.dict(label_object.get(), f);
      if (!item) return Ref();
      list_set(list.get(), i++, std::move(item));
      std::string().swap(f.desc);
      f.location.heading.reset();
      build.step();
    }
    if (entries.size() < kManyFindings / 8) continue;
    build.without_lock([&] {
      std::vector<validate::Finding>().swap(entries);
      give_back_if_call_holds_much();
    });
  }
  return list;
}

// A text rendered without the lock (the renderings read only the engine's
// findings), as a str; empty with the exception set when it cannot be made.
// A large text is rendered a few megabytes at a time, each piece appended to
// the str before the next is made: the str, held by us alone, grows in place
// (the allocator extends its block), so the C++ side holds one piece instead
// of the whole text beside its str, and the lock is let go between pieces.
// The str is copied whole only where the text's first character wider than
// the str's kind comes (at most once per kind).
Ref rendered_str(validate::RenderedPieces pieces, bool large) {
  if (!large) {
    std::string text;
    {
      GilReleased nogil;
      text.reserve(pieces.size_hint());
      while (pieces.next(text, std::size_t(-1))) {
      }
    }
    return new_str(text);
  }
  constexpr std::size_t kPieceBytes = std::size_t(4) << 20;
  Ref text = new_str("");
  std::string piece;
  for (;;) {
    bool more = false;
    {
      GilReleased nogil;
      piece.clear();
      more = pieces.next(piece, kPieceBytes);
    }
    if (!more) break;
    PyObject* grown = text.release();
    PyUnicode_Append(&grown, new_str(piece).get());
    if (!grown) return Ref();
    text = Ref::steal(grown);
  }
  return text;
}

PyObject* check_result(cert::RunCheckResult& result, bool warnings_as_errors) {
  validate::FindingsByRule& findings = result.outcome.findings;
  const cert::CheckOutcome& v = result.outcome;
  const std::size_t total = validate::count_findings(findings);
  const validate::TierCounts counts = validate::count_by_tier(findings);
  const bool large = total >= kManyFindings;
  const bool failing = counts.errors > 0 || (warnings_as_errors && counts.warnings > 0);
  Ref d = new_dict();
  PyObject* r = d.get();
  // "findings" takes its place among the keys now and its list last.
  bool ok = set_item(r, "ok", new_bool(true)) && set_item(r, "file", new_str(result.file)) &&
            set_item(r, "dict_version", new_str(dict::edition_name(v.edition))) &&
            set_item(r, "resolution", new_str(dict::resolution_name(v.resolution))) &&
            set_item(r, "certified", new_bool(v.certified)) &&
            set_item(r, "revalidate_reason",
                     v.reason ? new_str(cert::revalidate_reason_name(*v.reason)) : new_none()) &&
            set_item(r, "count", new_uint(total)) && set_item(r, "errors", new_uint(counts.errors)) &&
            set_item(r, "warnings", new_uint(counts.warnings)) && set_item(r, "fyi", new_uint(counts.fyi)) &&
            set_item(r, "valid", new_bool(!failing)) && set_item(r, "exit_code", new_uint(failing ? 1 : 0)) &&
            set_item(r, "findings", new_none());
  if (!ok) return nullptr;
  Ref json = rendered_str(validate::RenderedPieces::report_json(result.file, findings), large);
  if (!json || !set_item(r, "json", std::move(json))) return nullptr;
  Ref ndjson = rendered_str(validate::RenderedPieces::report_ndjson(findings), large);
  if (!ndjson || !set_item(r, "ndjson", std::move(ndjson))) return nullptr;
  Ref list = finding_list(findings, total);
  if (!list || !set_item(r, "findings", std::move(list))) return nullptr;
  return d.release();
}

PyObject* run_check_body(PyObject*, RunCheckArgs& a) {
  // The engine touches no Python object; the certificate is immutable.
  auto out = engine_phase([&] { return cert::run_check(a); });
  if (!out) return failure_dict(out.error());
  return check_result(*out, a.warnings_as_errors);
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
    "measures the warnings it judges. A Sidecar given as cert answers without validating\n"
    "while it is fresh for the bytes and the request (\"certified\"); otherwise the document is\n"
    "validated and \"revalidate_reason\" says why. strict_cert refuses a certificate whose size\n"
    "or SHA-256 differs (\"stale_cert\"). Releases the interpreter lock while it works.");

}  // namespace qdl::py
