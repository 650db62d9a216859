// The document of a call: what every call that takes an AGS4 document does
// before its own work. Its options are judged (its own, the edition, the
// encoding, a custom dictionary), the first document argument present is
// taken and, when it is a path, read; the document is then parsed, or handed
// to the call's engine. A call given its documents as required bytes (diff,
// merge) has each decoded and parsed in turn instead. Which checks run in
// which order, which document argument wins and how an unreadable file reads
// differ by call: each call's plan says so, and the plans stand together at
// the end of this header. A refusal is the call's CallFailure. Nothing here
// touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/failure.hpp"
#include "dict/custom.hpp"
#include "dict/standard.hpp"
#include "text/encoding.hpp"
#include "text/model.hpp"
#include "text/parser.hpp"
#include "validate/validate.hpp"

namespace qdl::load {

// ---- the call's arguments --------------------------------------------------------

// The bytes of an argument: a view of an object the caller keeps alive and
// unchanged for the call, or a copy of the call's own, which a parse takes
// over (a large document is not copied again).
class InputBytes {
 public:
  InputBytes() = default;
  static InputBytes viewed(std::string_view bytes) {
    InputBytes b;
    b.viewed_ = bytes;
    return b;
  }
  static InputBytes held(std::string bytes) {
    InputBytes b;
    b.held_ = std::move(bytes);
    return b;
  }
  std::string_view view() const { return held_ ? std::string_view(*held_) : viewed_; }
  // The copy a parse may take over (left unspecified then); nullptr for a view.
  std::string* held() { return held_ ? &*held_ : nullptr; }

 private:
  std::string_view viewed_;
  std::optional<std::string> held_;
};

// The option arguments of a call that takes a document; a call that lacks
// one leaves it absent.
struct OptionArgs {
  std::optional<std::string> dict_version;
  std::optional<std::string> encoding;
  std::optional<std::string> dict_path;
  std::optional<InputBytes> dict_bytes;
  bool dict_replace = false;
};

// The document arguments beside the options.
struct DocumentArgs : OptionArgs {
  std::optional<std::string> path;
  std::optional<InputBytes> text;  // a str, as its UTF-8
  std::optional<InputBytes> data;
};

// ---- plans -----------------------------------------------------------------------

enum class Check : std::uint8_t {
  // The call's own options (its modes, a count of files), judged by the
  // call's OwnChecks with their own texts.
  CallOptions,
  // `dict_version`: "bad_dict" with the option's text, whatever the option's own kind.
  Edition,
  // `encoding`: "bad_args" "unknown encoding {label}".
  Encoding,
  // `dict_path` / `dict_bytes` / `dict_replace`: the option's kind and text.
  CustomDict,
  // The first present document argument in the plan's order ("bad_args"
  // kNoDocument without one), read when it is a path (load_document). Last
  // in a plan that has it.
  Document,
  // Each document the call is given as required bytes, decoded as a data
  // argument is and parsed in turn (parse_given_document); the first that
  // does not parse or decode is the refusal, and the call's own checks between two
  // documents run in between. Last in a plan that has it.
  GivenDocuments,
};

enum class Input : std::uint8_t { Path, Text, Data };

// How a document file that cannot be read is reported. A file too large to
// decode is a parse failure either way ("not_ags4").
enum class UnreadableFile : std::uint8_t {
  // "{path}: {system text}", "not_found" for ENOENT/ENOTDIR, "io" otherwise.
  PathThenSystemText,
  // As the validator says it: "not_found" "file not found: {path}", or "io"
  // "read error on {path}: {system text}".
  AsTheValidator,
};

// How a str document is decoded.
enum class StrDecoding : std::uint8_t {
  ByEncoding,  // by the encoding option, as bytes are
  Utf8,        // as UTF-8 whatever the option says
};

// A short list in order, written as a braced list in a plan.
template <class T>
class InOrder {
 public:
  constexpr InOrder(std::initializer_list<T> items) {
    if (items.size() > kCapacity) throw "a plan lists more than six entries";
    for (T item : items) items_[size_++] = item;
  }
  constexpr const T* begin() const { return items_; }
  constexpr const T* end() const { return items_ + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool contains(T item) const {
    for (T t : *this)
      if (t == item) return true;
    return false;
  }

 private:
  static constexpr std::size_t kCapacity = 6;
  T items_[kCapacity]{};
  std::size_t size_ = 0;
};

struct Plan {
  std::string_view call;
  InOrder<Check> checks;   // the order in which the checks run
  InOrder<Input> inputs;   // the document arguments, the first present winning
  UnreadableFile unreadable_file = UnreadableFile::PathThenSystemText;
  StrDecoding str_decoding = StrDecoding::Utf8;
};

// The refusal when no document argument is present.
inline constexpr std::string_view kNoDocument = "one of path, text, or data is required";

// "unknown encoding {label}" (nothing after the space without a label).
[[nodiscard]] std::string unknown_encoding_message(const std::optional<std::string>& label);

// ---- loading ---------------------------------------------------------------------

// What the option checks make of the options.
struct Options {
  std::optional<dict::DictVersion> edition;  // forced; none: the document's own
  const text::Encoding* encoding = nullptr;  // the option's (UTF-8 without one)
  std::optional<dict::Overlay> custom_dict;
  const dict::Overlay* custom_dict_or_null() const { return custom_dict ? &*custom_dict : nullptr; }
};

// The call's own checks, run where its plan's CallOptions check stands: a
// refusal, or none. Refers to the caller's callable, which outlives the load.
class OwnChecks {
 public:
  OwnChecks() = default;
  template <class F>
  OwnChecks(F& check)
      : context_(&check), run_([](void* f) -> std::optional<CallFailure> { return (*static_cast<F*>(f))(); }) {}
  std::optional<CallFailure> operator()() const { return run_ ? run_(context_) : std::nullopt; }

 private:
  void* context_ = nullptr;
  std::optional<CallFailure> (*run_)(void*) = nullptr;
};

struct Document {
  Input input = Input::Data;
  std::string path;                          // Input::Path
  InputBytes bytes;                          // as given, or as read
  std::optional<text::InputFacts> facts;     // what reading the file learnt of its bytes
  const text::Encoding* decoding = nullptr;  // what the bytes are decoded with
};

// Runs the plan's checks before Document, in order; the first refusal ends it.
[[nodiscard]] Expected<Options, CallFailure> judge_options(const Plan& plan, const OptionArgs& args,
                                                           OwnChecks own = {});

struct Loaded {
  Options options;
  Document document;
};

// The load of a call of one document: judge_options, then the first present
// document argument in the plan's order (held bytes moved out of `args`),
// read when it is a path. Needs a plan with a Document check.
[[nodiscard]] Expected<Loaded, CallFailure> load_document(const Plan& plan, DocumentArgs& args, OwnChecks own = {});

// The first of the plan's document arguments that `args` holds; none without one.
[[nodiscard]] std::optional<Input> first_present(const Plan& plan, const DocumentArgs& args);

// Decodes the loaded document, undecodable input replaced, and parses it
// without the per-record index (its callers read groups only); held bytes
// become the parsed text, so the document is not copied. A refusal of the
// parse is the validator's ("not_ags4", "unsupported_edition"). `filed`, when
// given, is told of the DATA rows as they are filed.
[[nodiscard]] Expected<text::ParsedFile, CallFailure> parse_loaded_document(Document&& document,
                                                                          text::FiledRows* filed = nullptr);

// A document given as bytes to a call whose plan takes its documents so
// (Check::GivenDocuments: diff_files' a and b, merge_files' files), decoded as
// a data argument is and parsed as parse_loaded_document parses. Such a call
// writes or compares every value it reads, so bytes that do not decode are
// refused ("not_ags4", text::replaced_bytes_text naming the document by
// `input`: "a", "input 1") instead of being read as U+FFFD. A document that
// is not AGS4 is named after the parse's words ("not a parseable AGS4 file:
// no GROUP rows found in input 1").
[[nodiscard]] Expected<text::ParsedFile, CallFailure> parse_given_document(const Plan& plan, const Options& options,
                                                                           InputBytes&& bytes,
                                                                           std::string_view input);

// The validator's options of a loaded call: its forced edition, its custom
// dictionary and `decoding`, what the document is decoded with (the
// options' encoding, or UTF-8 for a str a plan decodes so); every other
// option at its default, for the call to set.
[[nodiscard]] validate::ValidateOptions validate_options(const Options& options, const text::Encoding* decoding);

// ---- the plans -------------------------------------------------------------------
//
// Every call that takes an AGS4 document, with the checks it makes before its
// engine's own. What comes after is the engine's: run_check's strict
// certificate test, then the validation; fix_file's driver; diff_files refuses
// a document its comparison cannot read before the next is parsed; merge_files
// builds its TRAN stamp once every document is parsed.

// The edition, the encoding and the custom dictionary; the first of path,
// text, data; a str decoded by the encoding option.
inline constexpr Plan kRunCheck{
    .call = "run_check",
    .checks = {Check::Edition, Check::Encoding, Check::CustomDict, Check::Document},
    .inputs = {Input::Path, Input::Text, Input::Data},
    .unreadable_file = UnreadableFile::PathThenSystemText,
    .str_decoding = StrDecoding::ByEncoding,
};

// The code-case mode first; data before text; a str always UTF-8.
inline constexpr Plan kFixFile{
    .call = "fix_file",
    .checks = {Check::CallOptions, Check::Edition, Check::Encoding, Check::CustomDict, Check::Document},
    .inputs = {Input::Path, Input::Data, Input::Text},
    .unreadable_file = UnreadableFile::PathThenSystemText,
    .str_decoding = StrDecoding::Utf8,
};

// a, then b, each given as bytes and decoded by the encoding option.
inline constexpr Plan kDiffFiles{
    .call = "diff_files",
    .checks = {Check::Edition, Check::Encoding, Check::GivenDocuments},
    .inputs = {},
};

// The file count and the five modes first; each file, given as bytes and
// decoded by the encoding option, in turn.
inline constexpr Plan kMergeFiles{
    .call = "merge_files",
    .checks = {Check::CallOptions, Check::Edition, Check::Encoding, Check::GivenDocuments},
    .inputs = {},
};

// The parse functions: the encoding only; an unreadable file as the validator says it.
constexpr Plan parse_plan(std::string_view call) {
  return {
      .call = call,
      .checks = {Check::Encoding, Check::Document},
      .inputs = {Input::Path, Input::Text, Input::Data},
      .unreadable_file = UnreadableFile::AsTheValidator,
  };
}
inline constexpr Plan kParsePrimitives = parse_plan("parse_primitives");
inline constexpr Plan kParseArrow = parse_plan("parse_arrow");
inline constexpr Plan kParseCompatArrow = parse_plan("parse_compat_arrow");

// Sidecar.mint: the options only (its data is required bytes, which minting
// validates itself); it raises each refusal as ValueError with its text.
inline constexpr Plan kSidecarMint{
    .call = "Sidecar.mint",
    .checks = {Check::Edition, Check::Encoding, Check::CustomDict},
    .inputs = {},
};

inline constexpr const Plan* kPlans[] = {&kRunCheck,        &kFixFile,    &kDiffFiles,        &kMergeFiles,
                                         &kParsePrimitives, &kParseArrow, &kParseCompatArrow, &kSidecarMint};

// A plan's Document or GivenDocuments check comes last, it has at most one
// of them, and only a plan with a Document check lists inputs.
constexpr bool well_formed(const Plan& plan) {
  for (std::size_t i = 0; i < plan.checks.size(); ++i) {
    const Check check = plan.checks.begin()[i];
    if ((check == Check::Document || check == Check::GivenDocuments) && i + 1 != plan.checks.size()) return false;
  }
  return plan.checks.contains(Check::Document) == (plan.inputs.size() != 0);
}
static_assert([] {
  for (const Plan* plan : kPlans)
    if (!well_formed(*plan)) return false;
  return true;
}());

}  // namespace qdl::load
