// fix_file: the mechanical fixes of one document, returned as fixed bytes
// with a report; nothing is written.
//
// The arguments are converted with the interpreter lock held; then the lock
// is released for the whole engine phase (option parsing, the custom
// dictionary, reading the file, decoding, fixing, re-validating and the JSON
// renderings), and the result dict is built once the lock is back.
#include "dict/host_options.hpp"
#include "fix/fix.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "text/document.hpp"
#include "text/encoding.hpp"

namespace qdl::py {
namespace {

struct FixFileArgs {
  std::optional<Path> path;
  std::optional<StrView> text;  // the caller's str, alive and unchanged for the call
  std::optional<BytesView> data;  // a 20 MB document is not copied to be read
  std::optional<std::string> dict_version;
  std::optional<std::string> encoding;
  bool include_risky = false;
  std::optional<std::vector<std::string>> only;
  std::optional<std::vector<std::string>> exclude;
  std::optional<Path> dict_path;
  std::optional<Bytes> dict_bytes;
  bool dict_replace = false;
  std::string on_code_case = "keep";
  std::optional<dict::RecodeMap> recode;  // heading -> code -> target
};

constexpr Param kFixFileParams[] = {
    param<&FixFileArgs::path>("path"),
    param<&FixFileArgs::text>("text"),
    param<&FixFileArgs::data>("data"),
    param<&FixFileArgs::dict_version>("dict_version"),
    param<&FixFileArgs::encoding>("encoding"),
    param<&FixFileArgs::include_risky>("include_risky"),
    param<&FixFileArgs::only>("only"),
    param<&FixFileArgs::exclude>("exclude"),
    param<&FixFileArgs::dict_path>("dict_path"),
    param<&FixFileArgs::dict_bytes>("dict_bytes"),
    param<&FixFileArgs::dict_replace>("dict_replace"),
    param<&FixFileArgs::on_code_case>("on_code_case"),
    param<&FixFileArgs::recode>("recode")};

// What the engine phase hands back: the driver's outcome and its two JSON texts.
struct FixFileOutput {
  fix::FixOutcome outcome;
  std::string findings_json;
  std::string skipped_json;
};

// The engine phase: touches no Python object, so it runs without the lock.
// Refusals in this order: the code-case mode, the edition option, the
// encoding, the custom dictionary, the input (path, else data, else text),
// then the driver's own.
Expected<FixFileOutput, CallFailure> fix_file_engine(FixFileArgs& a) {
  auto mode = dict::parse_code_case_mode(a.on_code_case);
  if (!mode) return unexpected(bad_args_failure(std::move(mode).error()));
  auto edition = dict::parse_edition_option(view_of(a.dict_version));
  if (!edition) return unexpected(bad_dict_failure(std::move(edition.error().message)));
  const text::Encoding* encoding = text::resolve_encoding(view_of(a.encoding));
  if (!encoding) return unexpected(unknown_encoding_failure(a.encoding ? &*a.encoding : nullptr));
  auto custom = dict::load_custom_dict_option(view_of(a.dict_path), view_of(a.dict_bytes), a.dict_replace,
                                              *edition, *encoding);
  if (!custom) return unexpected(failure_of(custom.error()));

  fix::FixOptions options;
  options.validate.encoding = encoding;
  std::string read;
  std::string_view source;
  if (a.path) {
    auto file = text::read_document(a.path->value, *encoding);
    if (!file) return unexpected(failure_of(file.error()));
    read = std::move(file->bytes);
    source = read;
  } else if (a.data) {
    source = a.data->bytes();
  } else if (a.text) {
    source = a.text->value;
    // A str is UTF-8 whatever the encoding label says: decoding its UTF-8
    // bytes as another encoding would garble every non-ASCII character.
    options.validate.encoding = &text::utf8_encoding();
  } else {
    return unexpected(bad_args_failure("one of path, text, or data is required"));
  }

  options.validate.dict_version = *edition;
  options.validate.custom_dict = *custom ? &**custom : nullptr;
  options.validate.include_warnings = true;
  options.validate.include_fyi = false;
  options.include_risky = a.include_risky;
  options.only = std::move(a.only);
  if (a.exclude) options.exclude = std::move(*a.exclude);
  if (a.recode) options.code_fixes.recode = std::move(*a.recode);
  options.code_fixes.mode = *mode;

  auto fixed = fix::fix_document(source, options);
  if (!fixed) return unexpected(failure_of(fixed.error()));
  FixFileOutput out{std::move(fixed).value(), {}, {}};
  out.findings_json = validate::write_findings_json(out.outcome.findings);
  out.skipped_json = fix::write_skipped_json(out.outcome.skipped);
  return out;
}

// ---- result building (lock held) ----

PyObject* fix_result(const FixFileOutput& out) {
  const fix::FixOutcome& v = out.outcome;
  Ref applied = applied_fixes_list(v.applied);
  if (!applied) return nullptr;
  Ref d = new_dict();
  PyObject* r = d.get();
  const bool ok = set_item(r, "ok", new_bool(true)) && set_item(r, "fixed", new_bytes(v.fixed)) &&
                  set_item(r, "dict_version", new_str(dict::edition_name(v.edition))) &&
                  set_item(r, "resolution", new_str(dict::resolution_name(v.resolution))) &&
                  set_item(r, "risky_available", new_uint(v.risky_available)) &&
                  set_item(r, "findings_json", new_str(out.findings_json)) &&
                  set_item(r, "fixes_applied", new_uint(v.applied.size())) &&
                  set_item(r, "applied", std::move(applied)) &&
                  set_item(r, "skipped_json", new_str(out.skipped_json));
  return ok ? d.release() : nullptr;
}

PyObject* fix_file_body(PyObject*, FixFileArgs& a) {
  auto out = [&] {
    GilReleased nogil;  // the arguments are C++ values, or views of an immutable str or bytes
    return fix_file_engine(a);
  }();
  if (!out) return failure_dict(out.error());
  return fix_result(*out);
}

}  // namespace

Ref applied_fixes_list(const std::vector<fix::AppliedFix>& applied) {
  const Ref kind = interned_str("kind"), label = interned_str("label"), rule = interned_str("rule"),
            line = interned_str("line"), risk = interned_str("risk");
  Ref list = new_list(applied.size());
  for (std::size_t i = 0; i < applied.size(); ++i) {
    const fix::AppliedFix& f = applied[i];
    Ref d = new_dict();
    PyObject* o = d.get();
    if (!set_item(o, kind.get(), new_str(fix::fix_kind_name(f.kind)).get()) ||
        !set_item(o, label.get(), new_str(f.label).get()) || !set_item(o, rule.get(), new_str(f.rule).get()) ||
        !set_item(o, line.get(), optional_uint(f.line).get()) ||
        !set_item(o, risk.get(), new_str(fix::fix_risk_name(f)).get()))
      return Ref();
    list_set(list.get(), i, std::move(d));
  }
  return list;
}

constinit const CallableSpec kFixFile = function<FixFileArgs, fix_file_body>(
    "fix_file", kFixFileParams,
    "Apply the mechanical fixes to one AGS4 document given as path, data or text (the first\n"
    "present in that order is used; a text is UTF-8 whatever encoding says). Writes nothing:\n"
    "returns {ok, fixed (UTF-8 bytes), dict_version, resolution, risky_available, findings_json,\n"
    "fixes_applied, applied, skipped_json}, or the failure dict {ok: False, error_kind, error,\n"
    "exit_code}. only / exclude select fixes by rule identifier (\"2a\", \"8\"); risky fixes\n"
    "are held back unless include_risky. recode maps heading -> code -> new code; on_code_case\n"
    "\"standard\" rewrites case variants of a code to the dictionary's spelling. A document\n"
    "that cannot be decoded without replacing bytes is refused, never returned as fixed.\n"
    "Releases the interpreter lock while it works.");

}  // namespace qdl::py
