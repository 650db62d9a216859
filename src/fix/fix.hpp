// The mechanical fixes: planned from a validation's findings as character-range
// edits of the document's records, selected by the caller, applied to the text,
// and validated again.
//
// Layers: the fix model (kinds, edits, labels: model.hpp), the planner
// (fix_row_layer, with the value and abbreviation sections), the recode fix
// (fix_abbreviations), the applier (fix_text_layer) and the driver
// (fix_document) that runs them over one document; fix_file (fix_file.hpp),
// the call's whole engine phase, loads that document first. Nothing here
// touches Python or the file system; input problems are values (FixError),
// never exceptions. Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/failure.hpp"
#include "dict/edition.hpp"
#include "dict/modes.hpp"
#include "dict/recode.hpp"
#include "dict/standard.hpp"
#include "fix/model.hpp"
#include "text/model.hpp"
#include "text/parser.hpp"
#include "validate/errors.hpp"
#include "validate/findings.hpp"
#include "validate/validate.hpp"

namespace qdl::fix {

// ---- Model: the code fixes -----------------------------------------------------

// A fix a guard held back: a requested abbreviation rewrite set, or one cell
// under `heading` of any other fix (its text the one code); `group` and `key`
// name the row that holds it back, by its KEY values as they stand.
struct SkippedCodeFix {
  std::string heading;
  std::vector<std::string> codes;  // the codes that were to become `target`, in code order
  std::string target;
  std::string group;
  std::vector<std::string> key;
  bool operator==(const SkippedCodeFix&) const = default;
};

// The abbreviation code fixes a caller asks for.
struct CodeFixOptions {
  dict::RecodeMap recode;
  dict::CodeCaseMode mode = dict::CodeCaseMode::Keep;
  // Whether fix_abbreviations runs: a map is given or the mode is Standard.
  bool requested() const { return !recode.empty() || mode == dict::CodeCaseMode::Standard; }
};

// The skipped code fixes as a compact JSON array of {"heading", "codes",
// "target", "group", "key"} objects; "[]" for none.
[[nodiscard]] std::string write_skipped_json(std::span<const SkippedCodeFix> skipped);

// ---- Planner -------------------------------------------------------------------

// Where the records of a text that fixes have changed began in the caller's
// text: a fix planned on it reports the caller's line. Empty: the text is
// the caller's.
class CallerLines {
 public:
  // The caller's line of the record that starts on `line` of the text
  // (`line` itself when the text is the caller's or no record starts there).
  std::uint32_t of(std::uint32_t line) const;
  // Follows one rewrite of the text: `read` holds the first line of every
  // record of the text read, `deleted` the lines of the records the rewrite
  // left out, `written` the records of the text written (the others, in
  // order; trailing empty records may be gone).
  void follow(std::span<const std::uint32_t> read, std::span<const std::uint32_t> deleted,
              std::span<const text::RecordSpan> written);

 private:
  std::vector<std::uint32_t> lines_;   // the first line of each record of the text
  std::vector<std::uint32_t> caller_;  // ... and of the same record in the caller's text
};

// The KEY headings a group holds (those among its headings; none when it holds
// none of them, and the group is left out): the first heading of each name,
// as the dictionary view and the file's DICT rows define KEY, taken through
// validate::cached_key_headings.
struct KeyColumns {
  const text::ParsedGroup* group = nullptr;
  std::vector<std::string> names;
  std::vector<std::size_t> columns;
};
[[nodiscard]] std::vector<KeyColumns> key_columns(const text::ParsedFile& parsed, const dict::DictionaryView& view);

// How the planner lists the risky fixes of non-ASCII characters: in full,
// or, for a caller that carries out no risky fix, the first alone, by its
// kind, rule, line and risk (no edits, no label): enough to tell that such
// fixes are held back, without a plan of every character.
enum class RiskyTypography : std::uint8_t { Planned, Named };

// Every mechanical fix that answers the error-tier findings of `findings`
// (a validation of `parsed`), in planning order: line endings, byte-order
// mark, embedded line breaks, duplicate headings, record-link defaults, typed
// values, non-ASCII characters, short rows, unquoted rows, abbreviation
// whitespace. `view` serves the abbreviation section's KEY headings; labels
// name the lines of the caller's text through `caller` (none: `parsed` is
// the caller's text). Changes nothing; empty when `findings` is empty.
// `parsed` must keep its records.
[[nodiscard]] std::vector<AppliedFix> fix_row_layer(const text::ParsedFile& parsed,
                                                    const validate::FindingsByRule& findings,
                                                    const dict::DictionaryView& view,
                                                    const CallerLines* caller = nullptr,
                                                    RiskyTypography typography = RiskyTypography::Planned);

struct AbbreviationFixes {
  std::vector<SkippedCodeFix> skipped;
  std::optional<AppliedFix> fix;  // the one recode fix, when it edits anything
  dict::RecodeMap rewrites;       // what it rewrites: the maps less the skipped rewrites
  // The rewrite sets that would leave a cell holding a code they rewrite
  // with white space around it (the recode rewrites whole codes only), each
  // named by the first row holding one: to be given up, unless another fix
  // trims those cells first.
  std::vector<SkippedCodeFix> left_behind;
};

// The recode fix the caller's maps and code-case mode ask for: the rewrites
// of the recode service, less the rewrite sets `given_up` names (a guard
// held them back before; reported as skipped first) and every rewrite set
// that would make KEY values collide (reported as skipped: planned again
// without them, so that a case rewrite they decided is planned); a rewrite of
// a code to itself changes nothing and decides no spelling. Fails with the
// recode service's refusal of a map.
[[nodiscard]] Expected<AbbreviationFixes, dict::RecodeError> fix_abbreviations(
    const text::ParsedFile& parsed, const dict::DictionaryView& view, const CodeFixOptions& code_fixes,
    std::span<const SkippedCodeFix> given_up = {});

// ---- Applier -------------------------------------------------------------------

struct TextLayerResult {
  std::string text;
  // Per fix, in the order given: whether it was carried out. A fix is carried
  // out whole or not at all: one whose edit cannot be applied (its range no
  // longer holds old_text, it overlaps an edit applied before it, or its line
  // starts no record) has none of its edits applied. Whole-text fixes always are.
  std::vector<bool> applied;
};

// Applies `fixes` to `text` (the document without a byte-order mark, at most
// 4 GiB like every parsed text; `had_bom`: its source began with one). Edits of one record are applied from the right,
// larger start first; of equal starts, in the order of `fixes`; an edit whose
// end passes the start of the last one applied is not applied (two equal
// insertions both are). Then the byte-order mark is restored unless a
// StripBom fix is given, and with a NormalizeCrlf fix every record ends with
// CR LF (line breaks inside quoted fields stay as they are) and trailing
// empty records are dropped. Never fails.
[[nodiscard]] TextLayerResult fix_text_layer(std::string_view text, bool had_bom, std::span<const AppliedFix> fixes);

// How a caller judges a text: the findings it makes of a parse.
using FindingsJudge = std::function<validate::FindingsByRule(const text::ParsedFile&)>;

struct GuardedText {
  TextLayerResult fixed;
  validate::FindingsByRule findings;  // the judge's of fixed.text (the ones given when nothing was carried out)
};

// fix_text_layer with fix_document's guards, for a caller that judges texts
// its own way. Of the fixes that would give a DATA row of `parsed` (the parse
// of `text`, without a byte-order mark) the KEY values (as `view` and the
// document's DICT rows name them) of another row whose values differed,
// only those of the cells that set the rows apart count, and of those, taken
// in the order given, each after the first is not carried out; nor are
// those that would leave a row and a row it named (its parent's, or
// any whose KEY headings it holds) holding different values in the cells by
// which it names it. The
// fixed text, parsed (replacing bytes that do not decode) and judged by
// `judge`, may have no finding that `findings` (its judgement of `parsed`)
// lacks: as in fix_document, the fixes the new findings are laid to are held
// back and the others carried out again. A fix held back keeps its finding.
// Fails only when a fixed text does not parse.
[[nodiscard]] Expected<GuardedText, text::ParseError> fix_text_guarded(std::string_view text,
                                                                       const text::ParsedFile& parsed,
                                                                       const validate::FindingsByRule& findings,
                                                                       const dict::DictionaryView& view,
                                                                       std::span<const AppliedFix> fixes,
                                                                       const FindingsJudge& judge);

// ---- Driver --------------------------------------------------------------------

struct FixOptions {
  // Encoding (none: UTF-8), forced edition, tier switches and custom
  // dictionary of both validations; check_files is not read.
  validate::ValidateOptions validate;
  bool include_risky = false;
  std::optional<std::vector<std::string>> only;  // rule identifiers; none = every fix
  std::vector<std::string> exclude;              // rule identifiers
  CodeFixOptions code_fixes;
};

struct FixOutcome {
  std::string fixed;                  // UTF-8
  // In the planner's section order, the recode fix last (within a section,
  // pass after pass); `line` is the caller's.
  std::vector<AppliedFix> applied;
  std::vector<SkippedCodeFix> skipped;  // the rewrite sets of the recode that a guard held back
  validate::FindingsByRule findings;  // of the fixed text
  std::uint64_t risky_available = 0;  // the risky fixes the same run with risky fixes applies
  dict::DictVersion edition = dict::kFallbackEdition;
  dict::Resolution resolution = dict::Resolution::Fallback;
};

enum class FixErrc : std::uint8_t { Validator, Recode };
struct FixError {
  FixErrc code = FixErrc::Validator;
  validate::ValidatorError validator{};  // Validator
  dict::RecodeError recode{};            // Recode
};

// The display text: the validator error's or the recode refusal's message.
[[nodiscard]] std::string fix_error_message(const FixError& error);

// The failure of fix_file: a validator error's own, a refused recode map
// "bad_args" with its message.
[[nodiscard]] CallFailure fix_failure(const FixError& error);

// Fixes one document: decodes `source` once (a leading byte-order mark is noted
// and set aside, a UTF-8 one whatever the encoding; a UTF-16 one makes the
// source UTF-16 of its order, as in every parse), parses and validates it,
// plans the fixes, adds the recode fix when asked, keeps the selected ones
// (only, exclude, then risk), applies them and validates the fixed text again.
// While a pass applies anything, another pass plans and applies the fixes the
// fixed text still calls for (a fix can bring another to light, or lose its
// place to another's edit), up to eight passes that change the text (and as
// many more that only hold back rewrite sets of the recode); a heading written
// three times takes one rename a run (the first pass's). The recode fix is
// planned in every pass until it is carried out, and no other fix edits its
// cells in the pass it is in: a cell holding a code of the caller's map as it
// stands is the recode's (its trim or typography is the recode's one edit); it
// waits a pass while another fix of its pass would change a cell under a
// heading it rewrites, so that it rewrites cells as the other fixes leave them,
// and once it is carried out it rewrites in the same edit the cells the other
// fixes of its pass would make hold its codes; it is never carried out leaving
// a cell holding such a code with white space around it, which it would not
// rewrite (those rewrite sets are held back, listed with the row). A rewrite of
// a code to itself is none. Each rewrite of the caller's map is carried out in
// every cell holding its code, or held back whole and listed: one a guard held
// back whose cells a fix then made another stays listed; any the run neither
// carried out nor listed is listed when the passes are over, named by a row
// holding its code. No fix gives a row the KEY
// values of another row whose values differed: of the fixes that would, those
// of the KEY cells where the rows differed (a fix that changes both rows alike,
// a recode say, has no part in it), taken in plan order, each one after the
// first is left out (listed; its finding stays). A held back fix holds back
// no fix of other cells: a group's merges are judged once the fixes held back
// with the rows they name are out. A row stays with the rows it names: its
// parent (Rule 10c's link) and every row of another group whose KEY headings it
// holds (a schedule's test names its sample and borehole): a fix of the cells
// by which it names one is carried out only with that row's matching fix, and a
// fix of a row's KEY cells only with those of the rows naming it, so that where
// one is held back the others are too, a grandchild's with its parent's (left
// out, listed; their findings stay); a cell that names no row is fixed as
// any other. No fix makes the text worse: a pass whose fixed text has a finding
// its text lacked (by rule, group and DATA row place; what a rename of a
// duplicate heading announces aside) holds back the fixes the new findings are
// laid to, those whose own edits make them (for a row that lost its parent, the
// fixes of the cells where it and its parent differ), and carries out the rest
// again. No fix a guard holds back is dropped without a word: each is listed
// in `skipped` once per cell it would have changed (its text as the codes,
// what it would have written as the target), with the group and the KEY
// values, as they stand, of the row whose cell it is (none for a HEADING,
// UNIT or TYPE row): the cells of the last pass's fixes held back, and of a
// rename (planned in the first pass only) held back there, each once.
// A recode is listed by its rewrite sets: those that would make KEY values
// collide, those that would part a row from a row it names or make its KEY
// values those of another row beside another fix, those the findings guard
// lays a new finding to (each named by the row whose cells held it back), and
// what is still held back when the passes are over; the other rewrite sets
// are carried out. `applied` lists every pass's fixes in the planner's section
// order, each with its line in `source`; `risky_available` is the number of
// risky fixes the same call with `include_risky` applies (that run is made when
// a pass held a risky fix back). With nothing applied, `fixed` is the decoded
// source and the findings are the first validation's. Fails with Validator: the
// source does not decode without replacing bytes (NotAgs4 "file is not valid
// UTF-8", or "file is not valid {encoding}"), does not parse, or its edition or
// custom dictionary is refused (as the validator reports them); with Recode
// when a recode map is refused. No fixed text comes with a failure.
[[nodiscard]] Expected<FixOutcome, FixError> fix_document(std::string_view source, const FixOptions& options);

// fix_document of a source the caller gives up (`source` is left
// unspecified): a UTF-8 source without a byte-order mark is read where it
// lies, not copied, and comes back as the fixed text when nothing is
// fixed. `known`, when given, must be true of the source's bytes (well-formed
// UTF-8 is then not checked again).
[[nodiscard]] Expected<FixOutcome, FixError> fix_owned_document(std::string&& source, const FixOptions& options,
                                                                const text::InputFacts* known = nullptr);

}  // namespace qdl::fix
