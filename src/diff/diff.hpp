// The diff engine: what changed between two parsed AGS4 documents, as a
// RevisionDelta and as its JSON text.
//
// Document a is the base, b the one compared with it: "added" means present in
// b only, "removed" present in a only. Rows of a group both documents have are
// matched by their KEY cells (the group's standard KEY headings that both
// documents carry, as the tables engine positions them) or, for a group
// without such headings, by all their cells taken by heading name (so that a
// revision that only reorders its columns pairs every row); matched rows are
// compared cell by cell as typed values. Nothing here changes either
// document, reads a file or touches Python; only diff_files (diff_files.hpp),
// the call's whole engine phase, refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/failure.hpp"
#include "dict/standard.hpp"
#include "text/model.hpp"

namespace qdl::diff {

// ---------------------------------------------------------------------------
// The delta. Field order is the order of the JSON keys.

// One cell of a matched row pair that differs.
struct CellChange {
  std::string heading;
  std::string type;              // the TYPE b's cell was read with
  std::optional<std::string> a;  // the cell's text exactly as a holds it; none when a's row is shorter
  std::optional<std::string> b;
};

enum class ChangeKind : std::uint8_t { Added, Removed, Changed };

// "added", "removed", "changed".
std::string_view change_kind_name(ChangeKind kind);

struct RowChange {
  ChangeKind kind = ChangeKind::Changed;
  std::vector<std::string> key;        // of the a row (removed, changed) or the b row (added)
  std::optional<std::uint32_t> line_a;  // none for an added row
  std::optional<std::uint32_t> line_b;  // none for a removed row
  std::vector<CellChange> cells;        // empty for added and removed rows
};

struct GroupDelta {
  std::string code;
  std::uint64_t added = 0;    // b rows no a row matched
  std::uint64_t removed = 0;  // a rows that matched no b row
  std::uint64_t changed = 0;  // matched pairs with at least one differing cell
  std::vector<std::string> headings_added;    // b's headings a lacks, in b's order
  std::vector<std::string> headings_removed;  // a's headings b lacks, in a's order
  bool keyed = false;
  std::vector<std::string> key_headings;
  // The changed and removed rows in a's row order, then the added rows in b's;
  // at most the row limit of them (the counts count every change).
  std::vector<RowChange> rows;
};

struct RevisionDelta {
  std::vector<GroupDelta> groups;           // groups both have that differ, in b's group order
  std::vector<std::string> groups_added;    // in b's group order
  std::vector<std::string> groups_removed;  // in a's group order
  std::uint64_t total_added = 0;    // over the groups both documents have
  std::uint64_t total_removed = 0;
  std::uint64_t total_changed = 0;

  bool empty() const {
    return groups.empty() && groups_added.empty() && groups_removed.empty() && total_added == 0 &&
           total_removed == 0 && total_changed == 0;
  }
};

// ---------------------------------------------------------------------------
// Text lost to quoting

// One field's text after its closing quote, which its parse drops.
struct LostField {
  std::string column;       // the heading of its column; empty on a GROUP row, past the headings
  std::uint32_t field = 0;  // its place in its line, the tag being 0
  std::string text;
};

// A row of a group whose quoting lost text: a GROUP, HEADING, UNIT, TYPE or
// DATA row the comparison reads, with each field's lost text, in field order.
struct LostRow {
  std::uint32_t line = 0;
  std::string group;
  std::string_view tag;  // "GROUP", "HEADING", "UNIT", "TYPE", "DATA" (a static text)
  std::vector<LostField> fields;
  std::uint32_t named_field = 0;  // the field a refusal names: the first whose text the other side lacks
  bool settled = false;           // the other document loses the same text there
};

// What a document's quoting lost, row by row in line order, each field
// named by the heading of its column (on a HEADING row the cell itself;
// past the headings or on a GROUP row, its place). Lines the comparison
// does not read (another tag, before the first GROUP row, a header row a
// later one replaced) are left out. Read from the parse before any group's
// blocks are read as one table (text::read_reordered_blocks), whose row
// lines it keeps.
[[nodiscard]] std::vector<LostRow> lost_to_quoting(const text::ParsedFile& document);

// Holds a comparison to the text its documents' quoting lost: a DATA row is
// settled when the row it is paired with lost the same text (the same
// columns, the same text), any other row when a row of the same group and
// tag in the other document did; a row left unsettled (a pair whose lost
// text differs, a row of either document without a pair) means the delta
// would not tell what the documents hold.
class QuoteLossCheck {
 public:
  QuoteLossCheck(std::vector<LostRow> a, std::vector<LostRow> b);
  // Neither document lost text: nothing to check.
  bool idle() const noexcept { return a_.empty() && b_.empty(); }
  // The DATA rows on these lines of a and b were paired.
  void pair(std::uint32_t line_a, std::uint32_t line_b);
  // After the comparison: the refusal of the first row left unsettled, a's
  // before b's, in line order, naming the document, group, line and field
  // as merge_files names text its groups do not hold ("… so this row
  // cannot be compared whole; …"); none when every row is settled.
  [[nodiscard]] std::optional<std::string> refusal();

 private:
  std::vector<LostRow> a_, b_;
};

// ---------------------------------------------------------------------------
// Comparing

// The delta of b against a. Key headings come from the union registry only
// (never a document's DICT or the view's edition); `view` gives the TYPE of a
// heading whose TYPE row entry is missing ("X" when it has none either).
// `row_limit`: at most this many RowChange entries per group (none: all).
// Rows are paired through a hash index of b's keys, never pairwise; rows with
// equal keys pair in order of appearance; `losses`, when given, is told of
// every pair. Safe to run without the interpreter lock and on any thread.
[[nodiscard]] RevisionDelta diff_documents(const text::ParsedFile& a, const text::ParsedFile& b,
                                           const dict::DictionaryView& view,
                                           std::optional<std::uint64_t> row_limit = std::nullopt,
                                           QuoteLossCheck* losses = nullptr);

// Why a document cannot be compared, or none: a group whose rows have no one
// set of named columns to pair them by (text::group_shape_fault: blocks with
// different HEADING, UNIT or TYPE rows, no headings, a heading named
// twice), then the first DATA row by line, in a group that names one of its
// standard KEY headings, with more fields than the HEADING row of its block
// (text::ragged_row_text, "... cannot be compared whole"): a pair matched by
// its KEY cells is compared under the headings both documents name, so its
// cells past them would go unseen (rows of a group without KEY headings are
// paired by all their cells, those included). The text names the document
// (`name`: "a" or "b"), the group and its lines.
[[nodiscard]] std::optional<std::string> comparison_refusal(const text::ParsedFile& document, std::string_view name);

// The edition a comparison reads TYPEs with: the forced one, else the one b's
// TRAN_AGS names (resolved as the validator does), else the fallback edition
// (also when b names an edition this system does not carry, such as AGS3).
[[nodiscard]] dict::DictVersion diff_edition(std::optional<dict::DictVersion> forced, const text::ParsedFile& b);

// ---------------------------------------------------------------------------
// Typed cell equality, shared by the comparisons of two revisions.

// Whether two cells hold the same value, each read under its own TYPE code
// (text::parse_typed_value): equal when a's cell reads to a value equal to
// b's (same kind and equal: an integer never equals a decimal, decimals
// compare as doubles, date-times by their normalised text, text trimmed), or
// when both texts are byte-for-byte identical, or when both cells are absent.
// A cell that does not read under its TYPE (or is blank) is thus compared by
// its text.
[[nodiscard]] bool cells_equal(std::optional<std::string_view> a, std::string_view a_type,
                               std::optional<std::string_view> b, std::string_view b_type);

// ---------------------------------------------------------------------------
// JSON

// The delta as indented JSON: every key always written in field order, two
// spaces per level, one array element per line, "[]" for an empty array,
// null for an absent line or cell, no line feed after the closing brace.
// Written by the one JSON writer; the same delta always gives the same bytes.
[[nodiscard]] std::string revision_delta_json(const RevisionDelta& delta);

}  // namespace qdl::diff
