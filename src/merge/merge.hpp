// The merge engine: two or more parsed AGS4 deliveries of one project become
// one new document. Groups are united by code; per group the headings are
// united, each heading gets one UNIT and one TYPE (refused, widened or
// promoted where the inputs disagree), and rows are united by their KEY
// values, a later input's values winning. The merged groups go through the
// emit engine (column order, row order, DICT pruning) in report mode: no
// value is fixed, rounded or converted on the way out.
//
// Nothing is decided silently: every choice a reader of the merged file
// cannot see is a MergeWarning, every keyed row whose values differ between
// inputs a RowRevision; conflicts no mode settles are a MergeError. Inputs are
// named by their position in the argument list, from 0. merge_files
// (merge_files.hpp), the call's whole engine phase, parses the documents it
// is given first.
// Deterministic; nothing here touches Python or the file system, or changes
// the documents. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/expected.hpp"
#include "common/failure.hpp"
#include "dict/modes.hpp"
#include "dict/recode.hpp"
#include "dict/standard.hpp"
#include "emit/emit.hpp"
#include "text/model.hpp"

namespace qdl::merge {

// ---------------------------------------------------------------------------
// Options

struct MergeOptions {
  std::optional<emit::TranStamp> stamp;  // the merged file's own TRAN row
  dict::RecodeMap recode;                 // the caller's code rewrites
  dict::MissingTranMode missing_tran = dict::MissingTranMode::Reconcile;
  dict::DictRows dict_rows = dict::DictRows::Keep;
  dict::RowOrder row_order = dict::RowOrder::Input;
  dict::CodeCaseMode code_case = dict::CodeCaseMode::Keep;
  dict::TypeClashMode type_clash = dict::TypeClashMode::Error;
  dict::DictVersion edition = dict::kFallbackEdition;        // orders and reads the merged groups
  dict::DictVersion stamp_edition = dict::kFallbackEdition;  // the stamp's TRAN_AGS when it names none
};

// The merge's edition: the one a validation of the last input settles on
// (the forced one, else the one its TRAN_AGS names, a 4.0.x told apart by
// its headings), so that the merged file is ordered and judged by the
// edition its own validation will use; the fallback edition when TRAN_AGS
// names one this system does not carry.
[[nodiscard]] dict::DictVersion merge_edition(std::optional<dict::DictVersion> forced,
                                              std::span<const text::ParsedFile* const> documents);

// The edition a stamp without a TRAN_AGS of its own writes: the forced one,
// else the one the last input's TRAN_AGS names as written
// (dict::resolve_edition: a delivery that says 4.0.3 stays 4.0.3 whatever
// headings it uses); the fallback edition when that resolution fails.
[[nodiscard]] dict::DictVersion stamp_edition(std::optional<dict::DictVersion> forced,
                                              std::span<const text::ParsedFile* const> documents);

// ---------------------------------------------------------------------------
// Outcome

// Declaration order indexes the name table.
enum class WarningKind : std::uint8_t {
  RecencyContradiction,
  AbbrCodeCase,
  TranNotStamped,
  TypePromoted,
  TypeWidened,
  DuplicateKeyInFile,
  PromoteValueKeptVerbatim,
  ParentRevisedCheckChildren,
  DuplicateRowInFile,     // identical rows of a group without KEY headings, inside one input, written once
  BlankUnitFilled,        // a UNIT some inputs leave blank, declared by another for every row
  Utf8ReadAsSingleByte,   // an input of UTF-8 read under the call's single-byte encoding
  BlankTypeFilled,        // a TYPE some inputs leave blank, declared by another for every row
  Count,  // closes the enum (common/enum_table.hpp): add a kind before it
};

// "recency_contradiction", "abbr_code_case", ... as callers see it ("kind").
[[nodiscard]] std::string_view warning_kind_name(WarningKind kind);

struct MergeWarning {
  WarningKind kind = WarningKind::TranNotStamped;
  std::optional<std::string> group;
  std::optional<std::string> heading;
  std::string message;
  std::optional<dict::CodeCaseFinding> case_report;  // only for AbbrCodeCase
};

// A keyed row whose values differed between inputs.
struct RowRevision {
  std::string group;
  std::vector<std::string> key;      // the row's KEY values
  std::vector<std::string> changed;  // headings whose values differed, in the order found
  std::uint32_t winner_file = 0;     // the input whose values were kept
};

struct MergeOutcome {
  emit::EmittedBytes merged;
  std::vector<MergeWarning> warnings;    // in the order raised
  std::vector<RowRevision> revisions;   // in the order raised
};

// ---------------------------------------------------------------------------
// Errors

enum class MergeErrc : std::uint8_t {
  TypeConflict,
  UnitConflict,
  MissingTran,
  Recode,
  KeyCollision,
  Emit,
  GroupShape,  // an input has a group no table of named columns holds (text::group_shape_fault)
  LineBreak,   // a merged cell holds CR or LF, which no AGS4 cell can
  Unwritable,  // an input holds text its parsed groups do not (text::first_lost_text)
};

// A row that a code rewrite would give another row's KEY.
struct CollidingRow {
  std::uint32_t input = 0;
  std::vector<std::string> key;  // its KEY values as written
};

struct MergeError {
  MergeErrc code = MergeErrc::Emit;
  std::string group;                  // TypeConflict, UnitConflict, KeyCollision, GroupShape, LineBreak
  std::string heading;                // TypeConflict, UnitConflict, LineBreak
  std::vector<std::string> declared;  // TypeConflict, UnitConflict: distinct, ascending by bytes
  std::vector<std::string> key;       // KeyCollision: the shared KEY
  std::vector<CollidingRow> rows;     // KeyCollision
  // Recode: the refusal's message; Emit: the emit error's display text; GroupShape, Unwritable: the fault's
  std::string text;
  std::uint32_t input = 0;            // GroupShape, LineBreak, Unwritable: the input, from 0
  std::uint32_t line = 0;             // LineBreak: the line of the row holding the cell
};

// The display text ("type conflict in LOCA.LOCA_GL: files declared [...]. ...").
[[nodiscard]] std::string merge_error_message(const MergeError& error);

// The failure of merge_files: the code's kind ("type_conflict", ..., a refused
// recode map "bad_args", a group no table holds "not_ags4") with the display
// text.
[[nodiscard]] CallFailure merge_failure(const MergeError& error);

// ---------------------------------------------------------------------------
// Merging

// Merges at least two documents, in argument order. An input with a group
// that no table of named columns holds is refused first
// (text::group_shape_fault: blocks with different HEADING, UNIT or TYPE rows,
// no headings, a heading named twice), then one holding text the merged file
// would not (text::first_lost_text, in the words of a re-emit:
// text::lost_text_refusal), input by input; a merged cell holding a line break
// (a DATA cell, or a HEADING, UNIT or TYPE cell) is refused before the emit,
// naming the input and row it came from. The first failure ends the merge; no
// document, warning or revision is returned with it.
[[nodiscard]] Expected<MergeOutcome, MergeError> merge_documents(std::span<const text::ParsedFile* const> documents,
                                                                 const MergeOptions& options);

// The text of the heading's cell in the first DATA row of the document's TRAN
// group (heading found by heading_position_map); none without a TRAN group,
// that heading or a DATA row; "" when the row is shorter.
[[nodiscard]] std::optional<std::string_view> first_tran_value(const text::ParsedFile& document,
                                                               std::string_view heading);

// Heading name -> position; a name that occurs more than once maps to its last position.
using HeadingPositions = std::unordered_map<std::string_view, std::uint32_t>;
[[nodiscard]] HeadingPositions heading_position_map(std::span<const std::string> headings);

// ---------------------------------------------------------------------------
// JSON

// [{"kind","group","heading","message"[,"case":{"heading","spellings":[{"code",
// "inputs"}],"suggested","resolved"}]}], compact; absent texts as null.
[[nodiscard]] std::string merge_warnings_json(std::span<const MergeWarning> warnings);

// [{"group","key","changed","winner_file"}], compact.
[[nodiscard]] std::string revisions_json(std::span<const RowRevision> revisions);

}  // namespace qdl::merge
