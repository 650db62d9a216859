// What a merge says: the warning kinds' names, the display texts of its
// errors, and the JSON texts of its warnings and revisions.
#include <iterator>

#include "common/enum_table.hpp"
#include "json/json.hpp"
#include "merge/group.hpp"
#include "unicode/unicode.hpp"

namespace qdl::merge {
namespace {

// The kind stands beside its name, though lookup goes by position alone, so that the check below
// the table can compare each row's place with the enum.
struct KindRow {
  WarningKind kind;
  std::string_view name;
};
// The names are fixed: the Python layer and users match on them.
constexpr KindRow kWarningKinds[] = {
    {WarningKind::RecencyContradiction, "recency_contradiction"},
    {WarningKind::AbbrCodeCase, "abbr_code_case"},
    {WarningKind::TranNotStamped, "tran_not_stamped"},
    {WarningKind::TypePromoted, "type_promoted"},
    {WarningKind::TypeWidened, "type_widened"},
    {WarningKind::DuplicateKeyInFile, "duplicate_key_in_file"},
    {WarningKind::PromoteValueKeptVerbatim, "promote_value_kept_verbatim"},
    {WarningKind::ParentRevisedCheckChildren, "parent_revised_check_children"},
    {WarningKind::DuplicateRowInFile, "duplicate_row_in_file"},
    {WarningKind::BlankUnitFilled, "blank_unit_filled"},
    {WarningKind::Utf8ReadAsSingleByte, "utf8_read_as_single_byte"},
    {WarningKind::BlankTypeFilled, "blank_type_filled"},
};
// warning_kind_name uses the enum value as the row index, so a row added or moved out of enum
// order would give kinds one another's names.
static_assert(rows_match_enum(kWarningKinds, &KindRow::kind));

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kMissingTran =
    "no merge TRAN stamp supplied and on_missing_tran=error: the merged file is a new transmission and needs its "
    "own TRAN row. Reconciling instead keeps each input's TRAN — TRAN_ISNO is a KEY heading, so distinct issue "
    "numbers do not collide — and more than one row fails Rule 14, which requires exactly one. Supply a "
    "transmission stamp to synthesise that single row, or pass on_missing_tran=reconcile to merge TRAN like any "
    "other group and be warned instead of refused.";

// A heading as a refusal names it: in its quoted form when the heading's own
// cell holds the line break the refusal is about.
std::string shown_heading(const std::string& heading) {
  // Either a carriage return or a line feed is enough to quote the heading; printed raw, it would
  // split the message across lines.
  return heading.find_first_of("\r\n") == std::string::npos ? heading : unicode::quoted_literal(heading);
}

// Writes one member into an object the caller has already begun; an empty list still writes its
// key, with an empty array.
void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

// Writes a whole object as a value, so the caller must have written its key first. Each spelling
// becomes an object of its own: a code "a" found in inputs 0 and 2 gives the code "a" and the
// inputs [0, 2].
void case_object(json::Writer& w, const dict::CodeCaseFinding& f) {
  w.begin_object();
  w.member("heading", f.heading);
  w.key("spellings").begin_array();
  for (const dict::CodeSpelling& s : f.spellings) {
    w.begin_object().member("code", s.code).key("inputs").begin_array();
    for (std::uint32_t i : s.inputs) w.uinteger(i);
    w.end_array().end_object();
  }
  w.end_array();
  w.member_or_null("suggested", f.suggested);
  w.member_or_null("resolved", f.resolved);
  w.end_object();
}

}  // namespace

// The index is not bounds-checked: the kind must be an enumerator that has a row. The view
// returned points into a string literal, so it stays valid for the whole run.
std::string_view warning_kind_name(WarningKind kind) { return kWarningKinds[std::size_t(kind)].name; }

// The code decides which fields of the error are read: a type conflict needs the group, heading
// and declared list, a line break the input and line as well.
std::string merge_error_message(const MergeError& e) {
  using detail::quoted_list;
  switch (e.code) {
    case MergeErrc::TypeConflict:
      return "type conflict in " + e.group + "." + e.heading + ": files declared " + quoted_list(e.declared) +
             ". Resolve it in the source files, or choose how merge should settle it: on_type_clash=promote keeps "
             "the column numeric when every code is nDP (max precision, values zero-padded), on_type_clash=widen "
             "falls back to X (free text, bytes untouched).";
    case MergeErrc::UnitConflict:
      return "unit conflict in " + e.group + "." + e.heading + ": files declared " + quoted_list(e.declared) +
             ". Merge will not convert units, and no mode can absorb this — picking one would silently mislabel "
             "the other file's values. Reconcile the UNIT row in the source files.";
    case MergeErrc::MissingTran:
      return std::string(kMissingTran);
    case MergeErrc::Recode:
      return e.text;
    case MergeErrc::KeyCollision: {
      // Joins the rows as "key (input 0), key (input 1)". Each entry adds text even when its key
      // is empty, so testing the string for emptiness is enough to place the commas.
      std::string rows;
      for (const CollidingRow& r : e.rows) {
        if (!rows.empty()) rows += ", ";
        rows += quoted_list(r.key) + " (input " + std::to_string(r.input) + ")";
      }
      return "key collision in " + e.group + ": the requested code rewrite gives the rows " + rows +
             " the same KEY " + quoted_list(e.key) +
             ", and merging them would lose a row. Leave that heading's codes as written (on_code_case=keep, no "
             "recode for it), or correct the rows in the source files.";
    }
    case MergeErrc::Emit:
      return "emit failed: " + e.text;
    case MergeErrc::GroupShape:
    case MergeErrc::Unwritable:
      return "input " + std::to_string(e.input) + ": " + e.text;
    case MergeErrc::LineBreak:
      return "input " + std::to_string(e.input) + ", group " + e.group + ", heading " + shown_heading(e.heading) +
             ", line " + std::to_string(e.line) +
             ": the cell holds a line break, which an AGS4 file cannot hold in a cell. fix_file folds line "
             "breaks inside cells into spaces: run it on that input, then merge.";
  }
  // Reached only by a value outside the cases, since each of them returns.
  return e.text;
}

namespace {

// A switch, so that a new code without a kind does not compile quietly (-Wswitch).
FailureKind failure_kind(MergeErrc code) {
  switch (code) {
    case MergeErrc::TypeConflict: return FailureKind::TypeConflict;
    case MergeErrc::UnitConflict: return FailureKind::UnitConflict;
    case MergeErrc::MissingTran: return FailureKind::MissingTran;
    // Shares its kind with the argument refusals of merge_files, so only the message tells them
    // apart.
    case MergeErrc::Recode: return FailureKind::BadArgs;
    case MergeErrc::KeyCollision: return FailureKind::KeyCollision;
    case MergeErrc::Emit: return FailureKind::EmitError;
    case MergeErrc::GroupShape:
    case MergeErrc::Unwritable: return FailureKind::NotAgs4;
    // Same kind as Emit, but the message differs: this one names the input, group, heading and
    // line to repair.
    case MergeErrc::LineBreak: return FailureKind::EmitError;
  }
  return FailureKind::EmitError;
}

}  // namespace

// Kind and text come from the same error, so callers can branch on the kind while users read the
// message.
CallFailure merge_failure(const MergeError& error) {
  return {failure_kind(error.code), merge_error_message(error)};
}

// Keeps the order given, so the encoding warnings that merge_files puts in front come out first.
// No warnings give an empty array, not an empty string.
std::string merge_warnings_json(std::span<const MergeWarning> warnings) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const MergeWarning& m : warnings) {
    w.begin_object();
    w.member("kind", warning_kind_name(m.kind));
    w.member_or_null("group", m.group);
    w.member_or_null("heading", m.heading);
    w.member("message", m.message);
    // Unlike group and heading, this key is left out when there is nothing to report, so a reader
    // must test for its presence.
    if (m.case_report) {
      w.key("case");
      case_object(w, *m.case_report);
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

std::string revisions_json(std::span<const RowRevision> revisions) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const RowRevision& r : revisions) {
    w.begin_object();
    w.member("group", r.group);
    // The key goes out as an array, one string per part, so a key of several parts needs no
    // separator that a value might contain.
    strings(w, "key", r.key);
    strings(w, "changed", r.changed);
    w.member_uint("winner_file", r.winner_file);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace qdl::merge
