// The validator: validates one parsed AGS4 document against the format rules
// and returns its findings filed by rule label, with the dictionary edition
// used and how it was chosen. Also loads a source file for validation and
// holds the rule catalogue.
//
// Nothing here touches Python; only parse_path and the on-disk attached-file
// check touch the file system. Input problems are values (ValidatorError),
// never exceptions; every function may run without the interpreter lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "dict/custom.hpp"
#include "dict/edition.hpp"
#include "dict/standard.hpp"
#include "text/document.hpp"
#include "text/encoding.hpp"
#include "text/model.hpp"
#include "text/parser.hpp"
#include "validate/errors.hpp"
#include "validate/findings.hpp"


namespace qdl::validate {

// The validation engine's own version, independent of the package's: bumped
// by hand when the engine's verdicts may change.
inline constexpr std::string_view kEngineVersion = "0.20.1";

// Read-only options of one validation, filled by the caller.
struct ValidateOptions {
  // A loaded custom dictionary (its edition and resolution were settled when it
  // was loaded); null for the standard dictionaries. Borrowed for the call.
  const dict::Overlay* custom_dict = nullptr;
  const text::Encoding* encoding = nullptr;  // what the document was decoded with (informational)
  bool include_warnings = false;             // run the optional warning-tier checks
  bool include_fyi = false;                  // run the optional FYI-tier checks
  bool check_files = false;                  // run the on-disk attached-file check
  std::optional<dict::DictVersion> dict_version;  // forced edition; none = from TRAN_AGS
};

struct ValidationOutcome {
  FindingsByRule findings;
  dict::DictVersion edition = dict::kFallbackEdition;
  dict::Resolution resolution = dict::Resolution::Fallback;
};

// Settles the edition (a TRAN_AGS of 4.0.x is told apart by the headings 4.0.4
// made standard: used without a definition in the file's DICT they mean 4.0.4,
// defined there they mean 4.0.3; an FYI note says when this changed the
// edition), builds the dictionary view, runs every rule family in
// its fixed order, then the on-disk attached-file check when asked (it looks
// beside `files_source`, the path of the source file). Fails before any rule
// runs with UnsupportedEdition (TRAN_AGS of major version 3),
// CheckFilesNeedsSource (check_files without a source path) or Dict (the
// custom dictionary cannot be resolved).
[[nodiscard]] Expected<ValidationOutcome, ValidatorError> validate_parsed(
    const text::ParsedFile& parsed, const ValidateOptions& options,
    std::optional<std::string_view> files_source = std::nullopt);

// A validation in two steps, for a caller that reads only some labels of a
// first validation and may then want the whole report (the fix planner reads
// none of rules 10a-c). validate_parsed_without_keys is validate_parsed less
// the relational key checks: nothing under the labels of rules 10a, 10b and
// 10c and their warning and FYI notes (the record links of rules 11a-c still
// run). add_key_findings, given the same document and options, adds them:
// the outcome is then validate_parsed's, finding for finding.
[[nodiscard]] Expected<ValidationOutcome, ValidatorError> validate_parsed_without_keys(
    const text::ParsedFile& parsed, const ValidateOptions& options,
    std::optional<std::string_view> files_source = std::nullopt);
void add_key_findings(const text::ParsedFile& parsed, const ValidateOptions& options,
                      std::optional<std::string_view> files_source, ValidationOutcome& outcome);

// One DATA row whose cells a rewrite changed where they stood: its group,
// its place among the group's DATA rows (from 0), and the positions in the
// row of the cells whose text changed, ascending.
struct EditedRow {
  std::string group;
  std::uint32_t row = 0;
  std::vector<std::uint32_t> cells;
};

// The validation of a document rewritten in place, made from the validation
// of the text it was rewritten from. `prior` is that validation (without the
// key checks, or with them when `with_keys`: validate_parsed_without_keys or
// validate_parsed, with these options); the two documents have the same
// records on the same lines and the same groups, rows and cell counts, and
// differ only in the text of the cells `edits` names (in text order). The
// outcome is validate_parsed_without_keys of `parsed` (with `with_keys`,
// validate_parsed), finding for finding: the rules that read every record or
// DATA row read again only the records the edits changed (a group whose ID
// cells changed, the whole group for rule 8; each group whose KEY cells
// changed, and each child of one, the whole group for the key checks),
// keeping the prior findings of the rest, and every other rule runs whole. The whole validation runs
// instead where an edit reaches what every rule reads (a TRAN or DICT row:
// the edition and the definitions), where a group is written in several
// blocks, or with check_files. Fails as validate_parsed does.
[[nodiscard]] Expected<ValidationOutcome, ValidatorError> validate_edited(const text::ParsedFile& parsed,
                                                                        const ValidateOptions& options,
                                                                        const ValidationOutcome& prior,
                                                                        std::span<const EditedRow> edits,
                                                                        bool with_keys);

// validate_parsed less every rule family: what a validation reports whatever
// its rules find. That is the on-disk attached-file check when asked, the
// edition note (given whatever tiers were asked for) and the custom
// dictionary's notes of the tiers asked for. A check that a certificate
// answers adds these to the certified verdict. Fails as validate_parsed does.
[[nodiscard]] Expected<ValidationOutcome, ValidatorError> validate_parsed_without_rules(
    const text::ParsedFile& parsed, const ValidateOptions& options,
    std::optional<std::string_view> files_source = std::nullopt);

// The document as the rules judge it. A group whose GROUP row repeats keeps
// only its first block: that block's own HEADING, UNIT and TYPE rows and its
// DATA rows, so that no row is judged by another block's headings (the
// structure rules report each repeated block). None when no group repeats,
// the usual case: then the document is judged as it is, without a copy.
// Readers of the findings (the fix planner) read the document the same way.
[[nodiscard]] std::optional<text::ParsedFile> first_blocks_only(const text::ParsedFile& parsed);

// What the writer of a document guarantees about the text it wrote: facts
// that hold by the way it writes, so that the checks they settle need not
// read the text again. A validation given them reports exactly what it
// reports without them, as long as they hold.
struct WriterGuarantees {
  // No form promised for a column.
  static constexpr std::int16_t kNoForm = -1;
  // Every record is a line the writer made: empty, or fields in double
  // quotes separated by single commas, every quote inside a field doubled,
  // the first field a data descriptor, no CR or LF anywhere. Only the bytes
  // of 128 and above are left for the line-format checks to read.
  bool lines_well_formed = false;
  // The text holds no byte of 128 or above before this offset.
  std::uint64_t ascii_len = 0;
  // By group code, per field of its DATA rows: n when every non-empty cell
  // of the field is written in fixed-point form with n decimals (an optional
  // '-', digits, then for n > 0 a point and n digits), else kNoForm. Only
  // for a group written in one block.
  std::map<std::string, std::vector<std::int16_t>, std::less<>> fixed_point_places;
};

// Runs every rule family against `view`, appending to `findings`. The fix
// driver and the emit judge call it with a view of their own; the emit judge
// also with what its writer guarantees (borrowed for the call).
void run_rules(const text::ParsedFile& parsed, const dict::DictionaryView& view, const ValidateOptions& options,
               FindingsByRule& findings, const WriterGuarantees* guarantees = nullptr);

// The on-disk attached-file check alone (rules/attached_files.cpp; not in the
// family table: the driver runs it after the rules when asked): probes the
// files the FILE rows name inside the folder beside `files_source`, appending
// its findings. Does nothing without a source.
void check_files_on_disk(const text::ParsedFile& parsed, std::optional<std::string_view> files_source,
                         FindingsByRule& out);

// The edition for an optional forced edition and an optional TRAN_AGS text
// (dict::resolve_edition); UnsupportedEdition for an AGS3 TRAN_AGS.
[[nodiscard]] Expected<dict::EditionChoice, ValidatorError> resolve_edition(
    std::optional<dict::DictVersion> forced, std::optional<std::string_view> tran_ags);

// The edition a validation without a custom dictionary settles on:
// resolve_edition of the forced edition and the file's TRAN_AGS, then a
// TRAN_AGS of 4.0.x told apart by the headings 4.0.4 made standard (used
// without a definition in the file's DICT they mean 4.0.4, defined there
// 4.0.3). `heading_404` / `heading_403` name the heading that changed the
// edition (views into `parsed`).
struct SettledEdition {
  dict::EditionChoice choice;
  std::optional<std::string_view> heading_404;
  std::optional<std::string_view> heading_403;
};
[[nodiscard]] Expected<SettledEdition, ValidatorError> settle_edition(const text::ParsedFile& parsed,
                                                                      std::optional<dict::DictVersion> forced);

// Whether a validation without a custom dictionary that settled on `choice`
// may have added the edition note: only when a heading changed the edition,
// which leaves a guessed 4.0.3 or 4.0.4.
[[nodiscard]] bool edition_may_carry_note(dict::EditionChoice choice);

// Reads the file at `path` whole, as read_document does for `encoding`. NotFound
// when the path does not exist (ENOENT, ENOTDIR); Io for any other file-system
// failure; a file too large for the span space as NotAgs4.
[[nodiscard]] Expected<text::DocumentBytes, ValidatorError> read_source(const std::string& path,
                                                                        const text::Encoding& encoding);

// Reads the file at `path` whole and parses it with `encoding`, undecodable
// bytes replaced. NotFound when the path does not exist (ENOENT, ENOTDIR); Io
// for any other file-system failure; a parse failure as below.
[[nodiscard]] Expected<text::ParsedFile, ValidatorError> parse_path(const std::string& path,
                                                                    const text::Encoding& encoding);
// The same with the caller's parse options.
[[nodiscard]] Expected<text::ParsedFile, ValidatorError> parse_path(const std::string& path,
                                                                    const text::ParseOptions& options);

// A parse failure as the validation side reports it (NotAgs4 or UnsupportedEdition).
[[nodiscard]] ValidatorError validator_error_from_parse(const text::ParseError& error);

// Whether one cell text passes rule 8 under its column's TYPE and UNIT texts
// (as the TYPE and UNIT rows hold them), as the check of every DATA cell
// judges it; repeated ID values aside. An empty text passes. The fixes hold
// the values they write to it.
[[nodiscard]] bool value_passes_type(std::string_view value, std::string_view type_text, std::string_view unit_text);

// What the ABBR group declares, with the text PA values are split at. Views
// into the document: keep the ParsedFile alive while this is used.
struct AbbrDeclarations {
  // TRAN_RCON of TRAN's first DATA row as written; none when anything on the
  // way is missing or the cell is empty.
  std::optional<std::string_view> tran_rcon;
  // (ABBR_HDNG, ABBR_CODE) of every row holding both cells, untrimmed, empty
  // texts kept; ordered by heading bytes, then code bytes.
  std::set<std::pair<std::string_view, std::string_view>> declared;
};

// None when there is no ABBR group or its HEADING row lacks ABBR_HDNG or ABBR_CODE.
[[nodiscard]] std::optional<AbbrDeclarations> read_abbr_declarations(const text::ParsedFile& parsed);

// The parent group the dictionary declares for group `code`, else the one
// the document's DICT rows give it ("" for a blank one); none when neither
// defines the group.
[[nodiscard]] std::optional<std::string> declared_parent(const dict::DictContext& dcx, std::string_view code);

// How the rows of `child` name their parent rows, as Rule 10c looks them up:
// the declared parent group (the dictionary's, else the document's DICT
// rows'), present in `parsed`, its KEY headings, and the position of each in
// either group (the first heading of that name). None where Rule 10c looks
// up no parent row: a group exempt from it, no parent present, or a parent
// KEY heading that is not a KEY heading of `child` or is missing from either.
struct ParentLink {
  const text::ParsedGroup* parent = nullptr;
  std::vector<std::string> keys;
  std::vector<std::uint32_t> in_child, in_parent;
};
[[nodiscard]] std::optional<ParentLink> parent_link(const text::ParsedFile& parsed, const dict::DictContext& dcx,
                                                    const text::ParsedGroup& child);
// The same, with the KEY headings of a group (dict::headings_with_status's
// "KEY") as `key_headings(code)` gives them, for a caller that has them.
using KeyHeadings = std::function<const std::vector<std::string>&(std::string_view code)>;
[[nodiscard]] std::optional<ParentLink> parent_link(const text::ParsedFile& parsed, const dict::DictContext& dcx,
                                                    const text::ParsedGroup& child, const KeyHeadings& key_headings);
// The KEY headings of a group under `dcx` (dict::headings_with_status's
// "KEY"), each group's looked up once, in a cache of the function's own (a
// group no dictionary lists headings for has none, and is not kept): the one
// way the validator and the fix engine take KEY headings.
[[nodiscard]] KeyHeadings cached_key_headings(const dict::DictContext& dcx);

// The rule catalogue JSON that list_rules returns, byte for byte.
[[nodiscard]] std::string_view rule_catalogue_json();

}  // namespace qdl::validate
