// Validity certificates and the check engine.
//
// A certificate (Sidecar) states that one exact byte string passed validation
// by this engine under a named edition, decoder and dictionary, with the count
// of each severity tier and the byte span of every GROUP section. It is stored
// beside the AGS4 file as `.ags.idx` JSON. A certificate is a cache that the
// caller trusts: nothing in it is signed, so whoever can write the file can
// make a later check answer "valid" for bytes of the same size and digest. Its
// freshness test compares the bytes' SHA-256 and the request's settings, not
// the certificate's own authenticity.
//
// Nothing here touches Python. Nothing reads or writes files except
// run_check (it reads the document at the caller's path, and the custom
// dictionary the options name) and the attached-file check that
// check_document runs when asked. Input problems are values; only broken
// invariants throw (Fault). Every function may run without the interpreter
// lock; certificates are immutable once built or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/failure.hpp"
#include "dict/custom.hpp"
#include "dict/edition.hpp"
#include "dict/standard.hpp"
#include "load/load.hpp"
#include "text/model.hpp"
#include "text/raw_groups.hpp"
#include "validate/validate.hpp"

namespace qdl::cert {

// ---- The certificate -----------------------------------------------------------

// The only format version minting writes and reading accepts.
inline constexpr std::uint32_t kFormatVersion = 2;
// The validator name minting records and freshness expects.
inline constexpr std::string_view kValidatorName = "quendril_ags4";

// Bytes [start, end) of the certified input, counted from its first byte (a
// byte-order mark included). start <= end <= the certificate's file size in
// every certificate built or read.
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteSpan&) const = default;
};

// One group code of the index with the span of each of its GROUP rows, in file order.
struct GroupSpans {
  std::string code;
  std::vector<ByteSpan> spans;
  bool operator==(const GroupSpans&) const = default;
};

struct FileMeta {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::optional<std::string> etag;           // carried unchanged; minting leaves it absent
  std::optional<std::string> last_modified;  // likewise
  bool operator==(const FileMeta&) const = default;
};

// How the edition was chosen: resolved from TRAN_AGS (Auto) or forced by the
// caller (Forced). `name` is the resolved edition of an Auto stamp and the
// forced edition of a Forced one; either may name an edition this build does
// not carry (a hand-written certificate). `resolution` is meaningful for Auto
// only; Forced stamps hold Resolution::Forced.
struct EditionInput {
  enum class Mode : std::uint8_t { Auto, Forced };
  Mode mode = Mode::Auto;
  std::string name;
  dict::Resolution resolution = dict::Resolution::Forced;

  static EditionInput automatic(std::string resolved, dict::Resolution resolution) {
    return {Mode::Auto, std::move(resolved), resolution};
  }
  static EditionInput forced(std::string edition) { return {Mode::Forced, std::move(edition), dict::Resolution::Forced}; }
  bool operator==(const EditionInput&) const = default;
};

struct CustomDictRef {
  std::string name;  // as the dictionary options name it
  std::string hash;  // the dictionary's content digest, 64 lower-case hexadecimal digits
  bool operator==(const CustomDictRef&) const = default;
};

// A tier's result: the number of findings when its rules ran, none when they
// did not (not measured, which is not the same as zero).
using TierCoverage = std::optional<std::uint32_t>;

struct ValidationStamp {
  std::string validator;
  std::string engine;                 // the engine fingerprint of the build that minted it
  std::optional<std::string> compat;  // the caller's label; absent when not given
  std::string checked_at;             // the caller's text, never interpreted
  EditionInput edition;
  std::string encoding;               // canonical decoder name: "UTF-8", "windows-1252", ...
  std::optional<CustomDictRef> custom_dict;
  TierCoverage errors, warnings, fyi;
  bool operator==(const ValidationStamp&) const = default;
};

struct Sidecar {
  std::uint32_t version = kFormatVersion;
  FileMeta file;
  ValidationStamp validation;
  // The byte-offset index: for every GROUP row one span, the spans of a code
  // in file order. Codes are kept in file order (a certificate read from JSON:
  // in document order), so the JSON written is the same bytes every time.
  std::vector<GroupSpans> groups;
  std::vector<std::string> order;  // codes by their first GROUP row, each once
  // The codes the file's own DICT declares, ascending by byte value; empty
  // when it declares none; absent only in certificates older than the field.
  std::optional<std::vector<std::string>> defines;
  bool operator==(const Sidecar&) const = default;

  // The spans of `code`, or null.
  const GroupSpans* find_group(std::string_view code) const;
};

// The index walked in `order`: each code of `order` that has spans, with them.
// What Sidecar.index() returns; views into the certificate.
struct IndexEntry {
  std::string_view code;
  std::span<const ByteSpan> spans;
};
[[nodiscard]] std::vector<IndexEntry> index_in_order(const Sidecar& sidecar);

// "<Sidecar v{version} {codes in order} groups {size} bytes edition={edition
// name} by {validator} engine {engine}>".
[[nodiscard]] std::string sidecar_repr(const Sidecar& sidecar);

// ---- Digests -------------------------------------------------------------------

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The SHA-256 text of one byte string, computed on first use and kept, so the
// strict certificate test and the freshness test hash a large input once.
// Views `bytes`, which must outlive it.
class BytesDigest {
 public:
  explicit BytesDigest(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes() const { return bytes_; }
  std::uint64_t size() const { return bytes_.size(); }
  const std::string& hex();
  bool computed() const { return hex_.has_value(); }

 private:
  std::string_view bytes_;
  std::optional<std::string> hex_;
};

// Whether the certificate is of format 2 and records exactly these bytes (size,
// then SHA-256 compared as text; the digest only when the size agrees). What
// Sidecar.is_fresh_for and run_check's strict test ask.
[[nodiscard]] bool certifies_bytes(const Sidecar& sidecar, BytesDigest& bytes);
[[nodiscard]] bool certifies_bytes(const Sidecar& sidecar, std::string_view bytes);

// ---- JSON ----------------------------------------------------------------------

// The `.ags.idx` document: pretty JSON, two spaces per level, keys in
// declaration order, absent values as null, no final line end. Fails only
// with Schema "sidecar serialize: {}" when a text field is not valid UTF-8
// (never for a certificate this system built or read).
[[nodiscard]] Expected<std::string, text::CoreError> sidecar_to_json(const Sidecar& sidecar);

// Reads a certificate document: any key order, extra keys skipped, records also
// as arrays of their fields in declaration order. Fails with Schema
// "sidecar parse: {problem} at line {} column {}" (a span that starts after
// its end or ends past the file's `size` among the problems, so that no span
// reaches outside the bytes a fresh certificate describes) or, for a document
// that parsed, "sidecar version {} unsupported (expected 2) — rebuild it".
[[nodiscard]] Expected<Sidecar, text::CoreError> sidecar_from_json(std::string_view bytes);

// ---- Building ------------------------------------------------------------------

struct GroupIndex {
  std::vector<GroupSpans> groups;
  std::vector<std::string> order;
};

// The index of a parse whose offsets are offsets into the certified bytes
// (ParsedFile::text_is_source): one span per GROUP row, from the row's first
// byte to the next GROUP row's (the last to the input's end). Schema errors:
// "byte offsets are not source-true (encoding substitution shifted a record
// start)", "GROUP row missing group code".
[[nodiscard]] Expected<GroupIndex, text::CoreError> index_groups(const text::ParsedFile& parsed);

// Re-parses the bytes as strict UTF-8 (structure only, no text kept) and
// indexes that parse; a parse failure is its read error ("input is not valid
// UTF-8", ...).
[[nodiscard]] Expected<GroupIndex, text::CoreError> reparse_and_index(std::string_view bytes);

// Finishes a certificate: collects what each DICT section of the index
// declares (each section parsed on its own span, strict UTF-8), computes the
// file identity and assembles the Sidecar. Schema errors: "DICT span exceeds
// the file", a section's read error.
[[nodiscard]] Expected<Sidecar, text::CoreError> scan_dict_defines(std::string_view bytes, GroupIndex index,
                                                                   ValidationStamp stamp);

// The certificate of `bytes` with the stamp of a validation of `parsed` (a
// parse of those bytes): indexed from the parse when it is source-true, else
// from a strict UTF-8 re-parse.
[[nodiscard]] Expected<Sidecar, text::CoreError> build_sidecar(std::string_view bytes,
                                                               const text::ParsedFile& parsed,
                                                               ValidationStamp stamp);

// ---- Freshness -----------------------------------------------------------------

// Why a certificate does not answer a request. The numbers are part of the
// interface (reported by number, named by revalidate_reason_name).
enum class ReasonCode : std::uint8_t {
  FormatVersion = 0,
  SizeChanged = 1,
  ContentChanged = 2,
  DifferentValidator = 3,
  DifferentEngine = 4,
  EditionDiffers = 5,
  EncodingDiffers = 6,
  TierNotMeasured = 7,  // with the tier
  TierNotClean = 8,     // with the tier
  DictionaryChanged = 9,
  Count,  // closes the numbered codes (common/enum_table.hpp): add a code before it
  Fresh = 255,
};

struct RevalidateReason {
  ReasonCode code = ReasonCode::Fresh;
  validate::Severity tier = validate::Severity::Error;  // codes 7 and 8 only
  bool fresh() const { return code == ReasonCode::Fresh; }
  bool operator==(const RevalidateReason&) const = default;
};

// "format_version", ..., "tier_not_clean_fyi", "dictionary_changed"; empty for Fresh.
[[nodiscard]] std::string_view revalidate_reason_name(RevalidateReason reason);

// What a request would record in a certificate.
struct RequestedStamp {
  std::string_view encoding;                  // canonical decoder name
  std::optional<dict::DictVersion> edition;   // the forced edition; none for automatic
  std::optional<CustomDictRef> custom_dict;
  bool include_warnings = false;
  bool include_fyi = false;
  std::optional<std::string_view> source_path;  // kept only when the attached-file check is asked
};

// Who this engine is.
struct EngineIdentity {
  std::string validator;
  std::string engine;
  std::optional<std::string> compat;
};

// The stamp of a request; CheckFilesNeedsSource when the options ask for the
// attached-file check without a source path.
[[nodiscard]] Expected<RequestedStamp, validate::ValidatorError> requested_stamp(
    const validate::ValidateOptions& options, std::optional<std::string_view> source_path);

[[nodiscard]] CustomDictRef custom_dict_ref(const dict::Overlay& overlay);

// This build's identity (its engine fingerprint) with the caller's label.
[[nodiscard]] EngineIdentity engine_identity(std::optional<std::string> compat);

// The first reason the certificate does not answer the request, or Fresh. The
// digest is computed only when the size matched. A certificate whose edition
// this build does not carry differs in edition from every request. The error
// tier must be measured and clean for every request, the warning tier for one
// that reports warnings or FYI (a finding may move between those two with the
// tiers asked), the FYI tier for one that reports FYI.
[[nodiscard]] RevalidateReason stale_reason(const Sidecar& sidecar, BytesDigest& bytes,
                                            const RequestedStamp& stamp, const EngineIdentity& identity);
[[nodiscard]] RevalidateReason stale_reason(const Sidecar& sidecar, std::string_view bytes,
                                            const RequestedStamp& stamp, const EngineIdentity& identity);

// ---- Minting -------------------------------------------------------------------

enum class MintErrc : std::uint8_t { Validation, HasErrors, Index };

struct MintError {
  MintErrc code;
  std::string message;         // the text Sidecar.mint raises
  std::uint32_t error_count = 0;  // HasErrors
};

// Validates `bytes` with every tier on (the attached-file check off), refuses
// them when any finding is of error severity, and builds their certificate.
// Messages: the validator error's own text; "cannot certify: {n}
// error-severity finding(s) — a certificate asserts an error-clean
// validation"; "cannot index the source: {core error display text}".
[[nodiscard]] Expected<Sidecar, MintError> mint_certificate(std::string_view bytes,
                                                            const validate::ValidateOptions& options,
                                                            std::string checked_at,
                                                            std::optional<std::string> compat);

// ---- The check engine ------------------------------------------------------------

struct CheckRequest {
  std::optional<std::string_view> source_path;  // the path the bytes came from; none for text or bytes
  std::optional<std::string> compat;            // run_check passes none
  std::string_view bytes;                       // the input exactly as read
  // When set, the buffer that `bytes` views: a parse may take it over instead
  // of copying it. Unspecified after the call.
  std::string* owned = nullptr;
  // What the file reader learnt of `bytes`, sparing the parse a pass; optional.
  const text::InputFacts* facts = nullptr;
  validate::ValidateOptions options;
  const Sidecar* certificate = nullptr;  // borrowed for the call
  // The bytes' digest when the caller keeps one (so it is computed once); none:
  // check_document makes its own.
  BytesDigest* digest = nullptr;
};

struct CheckOutcome {
  validate::FindingsByRule findings;
  // Why the supplied certificate did not answer; none when none was supplied or it answered.
  std::optional<RevalidateReason> reason;
  dict::DictVersion edition = dict::kFallbackEdition;
  dict::Resolution resolution = dict::Resolution::Fallback;
  bool certified = false;  // the verdict comes from the certificate
};

// Answers one validation request: from a supplied certificate that is fresh
// for it, else by parsing (lossy, the options' decoder) and validating. A
// certified answer holds the findings the validation would give: none of its
// rules' (every tier asked for is clean), and what it reports whatever they
// find (validate::validate_parsed_without_rules: the attached-file check when
// asked, the edition note a heading's edition change brings). The bytes are
// parsed for these only when the attached-file check is asked or the
// certificate's edition is one a heading may have changed. A certificate
// naming an edition this build does not carry is never fresh (EditionDiffers).
[[nodiscard]] Expected<CheckOutcome, validate::ValidatorError> check_document(const CheckRequest& request);

// ---- run_check -------------------------------------------------------------------

// run_check's arguments as C++ values, filled by the binding: the document
// and its options as the loader takes them, then the check's own. Views are
// of objects the caller keeps alive and unchanged for the call.
struct RunCheckRequest : load::DocumentArgs {
  bool include_warnings = false;
  bool include_fyi = false;
  bool warnings_as_errors = false;
  bool check_files = false;
  const Sidecar* cert = nullptr;  // borrowed for the call
  bool strict_cert = false;
};

struct RunCheckResult {
  std::string file;  // the path, "<text>" or "<bytes>"
  CheckOutcome outcome;
  std::size_t document_bytes = 0;  // the size of the document loaded, what the call works on
};

// The whole engine phase of run_check, refusals in this order: the loader's
// (load::kRunCheck: the edition, the encoding, the custom dictionary, the
// document), the strict certificate test ("stale_cert"), then check_document's.
// The document's held bytes are taken over. `warnings_as_errors` also measures
// the warnings it judges; the caller derives the verdict from the findings.
[[nodiscard]] Expected<RunCheckResult, CallFailure> run_check(RunCheckRequest& request);

}  // namespace qdl::cert
