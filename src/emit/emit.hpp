// The emit engine: new AGS4 documents from per-group tables. Each group is
// ingested (Arrow tables) or handed over as text (a merge's groups), its
// columns put in dictionary order, its rows optionally sorted by key, DICT
// groups optionally pruned, metadata groups optionally synthesised, and the
// whole written through the AGS4 writer into a document builder, so that the
// judge validates the written bytes without parsing them again and, by the
// emit mode, reports, refuses or repairs them.
//
// The compat writer writes tables already laid out line by line, verbatim.
//
// Nothing here touches Python; the one file written is the compat path
// writer's, staged through the file layer. Every failure is an error value.
// Stateless; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arrow/arrow.hpp"
#include "common/expected.hpp"
#include "dict/host_options.hpp"
#include "dict/modes.hpp"
#include "dict/standard.hpp"
#include "files/files.hpp"
#include "fix/model.hpp"
#include "validate/findings.hpp"
#include "write/write.hpp"

namespace qdl::emit {

using write::EmitErrc;
using write::EmitError;
using write::GroupMatrix;

// ---------------------------------------------------------------------------
// TRAN stamp

// The TRAN values a caller supplies instead of a TRAN table. The five required
// texts stay exactly as given; `ags` is TRAN_AGS when not blank (else the
// emit's edition name); description and remarks are absent when blank.
struct TranStamp {
  std::string issue;
  std::string date;
  std::string producer;
  std::string recipient;
  std::string status;
  std::string ags;
  std::optional<std::string> description;
  std::optional<std::string> remarks;
};

// The seven optional values, as the caller passed them.
struct TranValues {
  std::optional<std::string_view> issue = std::nullopt;
  std::optional<std::string_view> date = std::nullopt;
  std::optional<std::string_view> producer = std::nullopt;
  std::optional<std::string_view> recipient = std::nullopt;
  std::optional<std::string_view> status = std::nullopt;
  std::optional<std::string_view> description = std::nullopt;
  std::optional<std::string_view> remarks = std::nullopt;
};

// The required values that are missing: "issue", "date", "producer",
// "recipient", "status", in that order.
struct IncompleteTran {
  std::vector<std::string_view> missing;
};

// A stamp when all five required values are given (present and not blank);
// none when none of the seven is; IncompleteTran otherwise (also for a
// description or remarks without the five).
[[nodiscard]] Expected<std::optional<TranStamp>, IncompleteTran> build_tran_stamp(const TranValues& values);

// "incomplete TRAN: missing {names}. All five are REQUIRED headings ..."
[[nodiscard]] std::string incomplete_tran_message(const IncompleteTran& error);

// The TRAN group a stamp makes for `edition`: headings TRAN_ISNO, TRAN_DATE,
// TRAN_PROD, TRAN_STAT, TRAN_AGS, TRAN_RECV, TRAN_DLIM, TRAN_RCON, then
// TRAN_DESC and TRAN_REM when given; TRAN_DATE typed DT with unit
// yyyy-mm-dd, every other heading X; one row with "|" and "+" as delimiter and
// concatenator. Columns in input order (the writer orders them).
[[nodiscard]] GroupMatrix tran_group(const TranStamp& stamp, dict::DictVersion edition);

// ---------------------------------------------------------------------------
// Options and results

struct EmitOptions {
  std::optional<TranStamp> tran;  // used only with synthesis and no TRAN group among the input
  bool synthesise_metadata = false;
  dict::DictRows dict_rows = dict::DictRows::Keep;
  dict::RowOrder row_order = dict::RowOrder::Input;
  dict::EmitMode mode = dict::EmitMode::AutoFix;
  dict::DictVersion edition = dict::kFallbackEdition;
  // Report: whether the verdict is computed. A merge, which returns the bytes
  // alone, turns it off (no judge, no index of the DATA rows for it).
  bool verdict = true;
  // Threads that may write a group's DATA lines at once: 0 lets the emit
  // choose by the machine and the work (one below a few MB of a group's
  // output), 1 writes on the calling thread alone, n > 1 up to n even for a
  // small group. The bytes and the verdict never depend on it.
  unsigned write_threads = 0;
};

// What the emits keep for the next call, at most: the text a document was
// written into and the runs its threads wrote DATA lines into, together. A
// text past it, and runs past what the text leaves, are freed when the call
// ends (kept_buffers.cpp).
inline constexpr std::size_t kMostKeptBetweenCalls = std::size_t{64} << 20;

// The bytes of an emitted document: a view of the text it was written into,
// held, never copied.
class EmittedBytes {
 public:
  EmittedBytes() = default;
  EmittedBytes(std::shared_ptr<const std::string> text, std::size_t size) : text_(std::move(text)), size_(size) {}
  explicit EmittedBytes(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))), size_(text_->size()) {}
  std::string_view view() const noexcept {
    return text_ ? std::string_view(*text_).substr(0, size_) : std::string_view();
  }

 private:
  std::shared_ptr<const std::string> text_;
  std::size_t size_ = 0;
};

// emit_ags4_from_arrow's arguments beside its tables as C++ values, filled by
// the binding: the emit's options (`tran` the request's TRAN values make) and
// those values. The binding reads each mode and the edition as it converts
// them, and keeps a refusal for judge_request to report in its turn.
struct EmitRequest : EmitOptions, TranValues {
  std::optional<std::string> refused_mode;     // the mode text's (dict::parse_emit_mode)
  std::optional<std::string> refused_edition;  // the edition text's (parse_emit_edition)
  std::optional<std::string> refused_rows;     // the first of dict_rows' and row_order's
};

// What of the request judge_request refuses; each raises its own exception.
enum class RequestErrc : std::uint8_t { Mode, Edition, Tran, Rows, Count };

struct RequestError {
  RequestErrc code = RequestErrc::Mode;
  std::string message;
};

// The request's refusals, in this order: the mode, the edition, TRAN values
// without the five required (incomplete_tran_message), dict_rows, row_order.
// Sets `tran` from the TRAN values when it refuses nothing.
[[nodiscard]] Expected<Ok, RequestError> judge_request(EmitRequest& request);

// An emit's edition argument: None, blank or "auto" is the fallback edition,
// since a new document has no TRAN_AGS to resolve from; otherwise as
// dict::parse_edition_option reads it.
[[nodiscard]] Expected<dict::DictVersion, dict::OptionError> parse_emit_edition(std::optional<std::string_view> text);

struct EmitResult {
  EmittedBytes bytes;                   // the document (after fixes in autofix mode)
  std::vector<fix::AppliedFix> applied;  // carried out, in proposal order; empty but in autofix
  validate::FindingsByRule verdict;     // error tier only: warnings and FYI are not asked for
};

// ---------------------------------------------------------------------------
// Arrow ingestion

// Heading name -> text (a unit or a TYPE code), matched by exact bytes.
using HeadingTexts = std::map<std::string, std::string, std::less<>>;

// One group's table: the code, the table (its column names are the headings,
// except the row-identity columns of tables::is_row_identity_column), and the
// caller's units and types for this code, when given.
struct ArrowGroupInput {
  std::string code;
  arrow::ImportedTable table;
  std::optional<HeadingTexts> units;
  std::optional<HeadingTexts> types;
};

// One unit and one TYPE per heading: the given text when present (as given,
// untrimmed, blank included), else the dictionary's ("" and "X" for a heading
// the edition does not define, "X" for one it gives no TYPE).
struct UnitsAndTypes {
  std::vector<std::string> units;
  std::vector<std::string> types;
};
[[nodiscard]] UnitsAndTypes heading_units_and_types(std::string_view code, std::span<const std::string> headings,
                                                    const HeadingTexts* given_units,
                                                    const HeadingTexts* given_types,
                                                    const dict::DictionaryView& view);

// The group's text matrix: headings from the column names (the row-identity
// columns "_id", "_parent_id" and "_content_hash" left out), units and types
// resolved, one DATA row per Arrow row with each value written by its Arrow
// type and its column's TYPE (a NaN of any float width or encoding as an empty
// cell). Refuses (UnwritableColumn) a column whose type has no text, a numeric
// column under a DP, SF or SCI code with no usable count (text::has_usable_count)
// and an infinite float; never loses a value's digits (an integer beyond a
// double's exact range is written from its own digits).
// `room`: rows whose buffers the matrix reuses (a group written before).
[[nodiscard]] Expected<GroupMatrix, EmitError> ingest_arrow_table(const ArrowGroupInput& input,
                                                                  const dict::DictionaryView& view,
                                                                  write::DataRows room = {});

// ---------------------------------------------------------------------------
// Ordering

// The columns in the edition's dictionary order: named headings first, in
// the dictionary's order, the others after them in input order. A group the
// edition does not define, or with a row of another width, is left as it is.
void order_columns(GroupMatrix& group, const dict::DictionaryView& view);

// The permutation order_columns applies to a group with these headings (the
// column indices in output order); none when it leaves the columns as they are.
[[nodiscard]] std::optional<std::vector<std::size_t>> dictionary_column_order(std::string_view code,
                                                                              std::span<const std::string> headings,
                                                                              const dict::DictionaryView& view);

// Natural order of two texts: runs of ASCII digits compare by value, other
// runs by their lower-case mapping; texts equal so far compare by bytes.
[[nodiscard]] std::strong_ordering natural_compare(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Emitting

// The judged emit: ingests the tables in order, orders and writes each group,
// composes the document and judges it by the options' mode. Report: the bytes
// and the verdict. Strict: Invalid when the verdict holds an error. Autofix:
// the safe fixes the verdict calls for applied to the text, which is parsed
// and judged again (Reparse when it no longer parses); the ledger lists the
// fixes carried out.
[[nodiscard]] Expected<EmitResult, EmitError> emit_checked(std::span<const ArrowGroupInput> tables,
                                                           const EmitOptions& options);

// The same document as emit_checked in report mode with default options and
// `edition`, without the judge: only the bytes.
[[nodiscard]] Expected<EmittedBytes, EmitError> emit_unchecked(std::span<const ArrowGroupInput> tables,
                                                              dict::DictVersion edition, unsigned write_threads = 0);

// The judged emit of groups already in text form (a merge's groups), in order.
[[nodiscard]] Expected<EmitResult, EmitError> emit_groups(std::vector<GroupMatrix> groups,
                                                          const EmitOptions& options);

// ---------------------------------------------------------------------------
// The compat writer

// A table laid out line by line: its column names are the HEADING line and its
// first column carries each row's tag.
struct NamedTable {
  std::string code;
  arrow::ImportedTable table;
};

// Writes every table as its group, in order, through the compat line writer:
// each table is stringified, written and released before the next one, so a
// streaming sink never holds more than one group's matrix. A NaN is an empty
// cell on every line. A column without text or an infinite float is refused
// (UnwritableColumn) before anything is written; a cell holding CR or LF when
// its line is written.
[[nodiscard]] Expected<Ok, write::EmitError> write_compat_groups(std::string& out, std::span<const NamedTable> tables);

// Why write_compat_file failed: the staged file (files::WriteError) or the
// tables (write_compat_groups' EmitError).
using CompatFileError = std::variant<files::WriteError, write::EmitError>;

// The document of write_compat_groups streamed into a file staged beside
// `path` (files::kCompatStage), one group at a time, and put in place once
// every group is written. The first failing step ends it, in this order:
// making the staged file (WriteError: Create, or Place for a destination that
// cannot be replaced), writing the groups (EmitError: a refused value, or
// Write when the file takes no more), committing the file (WriteError: Flush
// or Place). On any failure `path` keeps what it held and the staged file is
// removed.
[[nodiscard]] Expected<Ok, CompatFileError> write_compat_file(std::string_view path,
                                                              std::span<const NamedTable> tables);

}  // namespace qdl::emit
