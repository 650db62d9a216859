// The `.ags.idx` document written: the pretty JSON of one certificate. Every
// key is written, absent values as null, in declaration order, so the same
// certificate always gives the same bytes.
#include "cert/cert.hpp"
#include "json/json.hpp"
#include "unicode/unicode.hpp"

namespace qdl::cert {
namespace {

// The keys and state names must match `kMeasuredFields` and `kStates` in the reader. An unmeasured
// tier has no `count` key at all, rather than a null one, and a measured count of 0 is still
// written.
void tier(json::Writer& w, std::string_view key, const TierCoverage& coverage) {
  w.key(key).begin_object();
  if (coverage) {
    w.member("state", "measured").member_uint("count", *coverage);
  } else {
    w.member("state", "not_measured");
  }
  w.end_object();
}

void edition(json::Writer& w, const EditionInput& e) {
  w.key("edition").begin_object();
  // A forced edition is written without its resolution, which the reader sets by itself on the way
  // back.
  if (e.mode == EditionInput::Mode::Forced) {
    w.member("mode", "forced").member("edition", e.name);
  } else {
    w.member("mode", "auto").member("resolved", e.name).member("resolution", dict::resolution_name(e.resolution));
  }
  w.end_object();
}

// Writes only the array, so the caller has to write the key first.
void string_list(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

// The writer copies text bytes as they are: text that is not UTF-8 would make
// a document no reader accepts, so it is refused instead.
bool all_utf8(const Sidecar& s) {
  const ValidationStamp& v = s.validation;
  auto ok = [](std::string_view t) { return unicode::is_valid_utf8(t); };
  // An absent value passes, as it is written as null.
  auto ok_opt = [&](const std::optional<std::string>& t) { return !t || ok(*t); };
  auto ok_list = [&](const std::vector<std::string>& list) {
    for (const std::string& t : list)
      if (!ok(t)) return false;
    return true;
  };
  // The checks from here on are a hand-kept list of the free text that goes into the document. A
  // new text field has to be added here as well as in `sidecar_to_json`; numbers and the fixed
  // names need no check.
  if (!ok(s.file.sha256) || !ok_opt(s.file.etag) || !ok_opt(s.file.last_modified)) return false;
  if (!ok(v.validator) || !ok(v.engine) || !ok_opt(v.compat) || !ok(v.checked_at) || !ok(v.edition.name) ||
      !ok(v.encoding))
    return false;
  if (v.custom_dict && (!ok(v.custom_dict->name) || !ok(v.custom_dict->hash))) return false;
  for (const GroupSpans& g : s.groups)
    if (!ok(g.code)) return false;
  return ok_list(s.order) && (!s.defines || ok_list(*s.defines));
}

}  // namespace

Expected<std::string, text::CoreError> sidecar_to_json(const Sidecar& s) {
  // Done before the writer starts, so a refused certificate yields an error and never part of a
  // document.
  if (!all_utf8(s)) return unexpected(text::CoreError::schema("sidecar serialize: a text field is not valid UTF-8"));
  // The writer appends to this string, so it is declared first and outlives the writer.
  std::string out;
  json::Writer w(out, /*pretty=*/true);
  w.begin_object();
  // From here the calls fix the order of the keys. The reader takes them in any order, but moving
  // one changes the bytes written.
  w.member_uint("version", s.version);

  w.key("file").begin_object();
  w.member_uint("size", s.file.size).member("sha256", s.file.sha256);
  w.member_or_null("etag", s.file.etag);
  w.member_or_null("last_modified", s.file.last_modified);
  w.end_object();

  const ValidationStamp& v = s.validation;
  w.key("validation").begin_object();
  w.member("validator", v.validator).member("engine", v.engine);
  w.member_or_null("compat", v.compat);
  w.member("checked_at", v.checked_at);
  edition(w, v.edition);
  w.member("encoding", v.encoding);
  w.key("custom_dict");
  if (v.custom_dict)
    w.begin_object().member("name", v.custom_dict->name).member("hash", v.custom_dict->hash).end_object();
  else
    w.null();
  tier(w, "errors", v.errors);
  tier(w, "warnings", v.warnings);
  tier(w, "fyi", v.fyi);
  w.end_object();

  w.key("groups").begin_object();
  // Groups keep the order of the vector, which the reader restores; each span becomes a
  // two-element array, such as `[10, 25]`.
  for (const GroupSpans& g : s.groups) {
    w.key(g.code).begin_array();
    for (const ByteSpan& span : g.spans) w.begin_array().uinteger(span.start).uinteger(span.end).end_array();
    w.end_array();
  }
  w.end_object();

  w.key("order");
  string_list(w, s.order);
  w.key("defines");
  // An empty list is written as `[]` and an absent one as null, so the two are still distinct when
  // read back.
  if (s.defines)
    string_list(w, *s.defines);
  else
    w.null();
  w.end_object();
  return out;
}

}  // namespace qdl::cert
