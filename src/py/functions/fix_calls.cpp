// fix_file: the mechanical fixes of one document, returned as fixed bytes
// with a report; nothing is written.
//
// The arguments are converted into the engine's request with the interpreter
// lock held; then the lock is released for the whole engine phase
// (fix::fix_file: option checks, the custom dictionary, reading the file,
// decoding, fixing, re-validating and the JSON renderings), and the result
// dict is built once the lock is back.
#include "fix/fix_file.hpp"
#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/document_input.hpp"
#include "py/failures.hpp"
#include "py/functions/freed_memory.hpp"
#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

// The engine's request, filled by the binding.
struct FixFileArgs : fix::FixFileRequest {};

using P = ParamsOf<FixFileArgs>;
using CodeCase = ParsedArg<dict::parse_code_case_mode, &FixFileArgs::refused_mode>;
constexpr Param kFixFileParams[] = {
    P::param<&FixFileArgs::path, As<Path>>("path"),
    P::param<&FixFileArgs::text, As<StrView>>("text"),  // the caller's str, alive and unchanged for the call
    P::param<&FixFileArgs::data, As<BytesView>>("data"),  // a 20 MB document is not copied to be read
    P::param<&FixFileArgs::dict_version>("dict_version"),
    P::param<&FixFileArgs::encoding>("encoding"),
    P::param<&FixFileArgs::include_risky>("include_risky"),
    P::param<&FixFileArgs::only>("only"),
    P::param<&FixFileArgs::exclude, As<std::optional<std::vector<std::string>>>>("exclude"),
    P::param<&FixFileArgs::dict_path, As<Path>>("dict_path"),
    P::param<&FixFileArgs::dict_bytes, As<Bytes>>("dict_bytes"),
    P::param<&FixFileArgs::dict_replace>("dict_replace"),
    P::param<&FixFileArgs::code_fixes, IntoField<&fix::CodeFixOptions::mode, CodeCase>>("on_code_case"),
    P::param<&FixFileArgs::code_fixes,
             IntoField<&fix::CodeFixOptions::recode, As<std::optional<dict::RecodeMap>>>>("recode")};

// ---- result building (lock held) ----

PyObject* fix_result(const fix::FixFileResult& out) {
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
  // The arguments are C++ values, or views of an immutable str or bytes.
  auto out = engine_phase([&] {
    auto fixed = fix::fix_file(a);
    give_back_before_result();  // the fixed text is made next, by the interpreter's allocator
    return fixed;
  });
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
    "\"standard\" rewrites case variants of a code to the dictionary's spelling. skipped_json\n"
    "lists every fix a guard held back (one that would give two rows the same KEY values,\n"
    "change whom a row names, or add a finding), recodes by their rewrite sets and any other\n"
    "fix once per cell: {heading, codes (the cell's text), target (what the fix would have\n"
    "written), group, key (the KEY values of the row, as they stand)}. A fix of several cells\n"
    "that stand apart (a row's non-ASCII characters, a code's white space) is carried out in\n"
    "the cells no guard holds back, its label counting those. A document that cannot be\n"
    "decoded without replacing bytes is refused, never returned as fixed.\n"
    "Releases the interpreter lock while it works.");

}  // namespace qdl::py
