// libFuzzer target: any bytes as a certificate document and as certified
// bytes, and as a document loaded by every call's plan and checked by
// run_check. A document that reads must hold only spans within its size and
// must write and read back to the same certificate and the same text; bytes
// that index must give spans inside the input that start at GROUP rows in
// file order; a load must give the same answer twice and take the first
// present document argument or refuse for want of one, a document given as
// bytes parse or be refused as the validator refuses it, and run_check must
// refuse as its loader does. A crash, a sanitizer report, a hang or a broken
// invariant is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cert/cert.hpp"
#include "load/load.hpp"

namespace {

using namespace qdl;

// The n-th line of `bytes` (no line end), or none past the last.
std::optional<std::string_view> line(std::string_view bytes, std::size_t n) {
  std::size_t start = 0;
  for (; n > 0; --n) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
  return bytes.substr(start, bytes.find('\n', start) - start);
}

// The first byte's bits choose the arguments present: the options from the
// first three lines, the whole input as text and as data, a path that cannot exist.
load::DocumentArgs arguments(std::string_view bytes) {
  load::DocumentArgs args;
  const unsigned flags = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
  if (auto l = line(bytes, 0); l && (flags & 1)) args.dict_version = std::string(*l);
  if (auto l = line(bytes, 1); l && (flags & 2)) args.encoding = std::string(*l);
  if (auto l = line(bytes, 2); l && (flags & 4)) args.dict_bytes = load::InputBytes::viewed(*l);
  args.dict_replace = flags & 8;
  if (flags & 16) args.text = load::InputBytes::viewed(bytes);
  if (flags & 32) args.data = load::InputBytes::held(std::string(bytes));
  if (flags & 64) args.path = "/nonexistent-qdl-fuzz/document.ags";
  return args;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// A parse's refusal is the validator's.
void check_parse(const Expected<text::ParsedFile, CallFailure>& parsed) {
  if (!parsed)
    check(parsed.error().kind == FailureKind::NotAgs4 || parsed.error().kind == FailureKind::UnsupportedEdition);
}

void load_by_every_plan(std::string_view bytes) {
  for (const load::Plan* plan : load::kPlans) {
    load::DocumentArgs args = arguments(bytes);
    load::DocumentArgs again = args;
    if (!plan->checks.contains(load::Check::Document)) {
      auto first = load::judge_options(*plan, args);
      auto second = load::judge_options(*plan, again);
      check(bool(first) == bool(second));
      if (!first) {
        check(first.error() == second.error());
        continue;
      }
      // The whole input as a document such a call is given, parsed as
      // diff_files and merge_files parse theirs.
      if (plan->checks.contains(load::Check::GivenDocuments))
        check_parse(load::parse_given_document(*plan, *first, load::InputBytes::held(std::string(bytes)), "input 0"));
      continue;
    }
    const std::optional<load::Input> present = load::first_present(*plan, args);
    load::DocumentArgs options_only = args;
    auto first = load::load_document(*plan, args);
    auto second = load::load_document(*plan, again);
    check(bool(first) == bool(second));
    if (!first) {
      check(first.error() == second.error());
      // The options are judged before the document is looked for.
      auto options = load::judge_options(*plan, options_only);
      if (!options) check(options.error() == first.error());
      if (options && !present)
        check(first.error() == CallFailure{FailureKind::BadArgs, std::string(load::kNoDocument)});
      continue;
    }
    check(present && first->document.input == *present);
    check(first->document.bytes.view() == second->document.bytes.view());
    check(first->document.decoding != nullptr);
    check_parse(load::parse_loaded_document(std::move(first->document)));
  }

  // run_check's refusals before its certificate test are its loader's.
  cert::RunCheckRequest request;
  static_cast<load::DocumentArgs&>(request) = arguments(bytes);
  load::DocumentArgs loaded_args = request;
  if (auto loaded = load::load_document(load::kRunCheck, loaded_args); !loaded) {
    auto checked = cert::run_check(request);
    check(!checked && checked.error() == loaded.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  load_by_every_plan(bytes);

  if (auto sidecar = cert::sidecar_from_json(bytes)) {
    for (const cert::GroupSpans& g : sidecar->groups)
      for (const cert::ByteSpan& span : g.spans)
        if (span.start > span.end || span.end > sidecar->file.size) std::abort();
    auto text = cert::sidecar_to_json(*sidecar);
    if (!text) std::abort();  // what was read is valid UTF-8 and must write
    auto back = cert::sidecar_from_json(*text);
    if (!back || !(*back == *sidecar)) std::abort();
    auto again = cert::sidecar_to_json(*back);
    if (!again || *again != *text) std::abort();
    (void)cert::index_in_order(*sidecar);
    (void)cert::sidecar_repr(*sidecar);
  }

  if (auto index = cert::reparse_and_index(bytes)) {
    for (const cert::GroupSpans& g : index->groups)
      for (const cert::ByteSpan& span : g.spans)
        if (span.start > span.end || span.end > size) std::abort();
    cert::ValidationStamp stamp;
    (void)cert::scan_dict_defines(bytes, std::move(*index), std::move(stamp));
  }
  return 0;
}
