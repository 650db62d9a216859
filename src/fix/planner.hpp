// What the sections of the fix planner share: the planning context (the
// document, its findings, the dictionary view) and the helpers over one
// record's characters. Internal to the fix engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fix/fix.hpp"

namespace qdl::fix::detail {

// Character positions of a UTF-8 text as byte offsets.
class CharOffsets {
 public:
  explicit CharOffsets(std::string_view text);
  std::uint32_t count() const { return count_; }
  // Where character `i` starts; the text's size for i == count().
  std::size_t at(std::uint32_t i) const { return ascii_ ? i : starts_[i]; }

 private:
  bool ascii_ = true;
  std::uint32_t count_ = 0;
  std::vector<std::size_t> starts_;  // count_ + 1 entries unless ascii_
};

// The characters [start, end) of `text`; none when the range passes its end.
std::optional<std::string_view> char_slice(std::string_view text, std::uint32_t start, std::uint32_t end);

// Whether `record` followed by CR LF reads as one record ended by that CR LF
// (not when it ends inside a quoted field that the line break would join).
bool line_break_would_end(std::string_view record);

// `text` with every double quote doubled, as it is written inside a quoted field.
std::string double_quotes(std::string_view text);

// What a fix writes over a field's content so that the field reads `value`:
// inside quotes, `value` with its double quotes doubled; in an unquoted field
// `value` as it is, or none when it holds a double quote, a comma or a line
// break (there it would change the record's fields: the row is quoted first).
std::optional<std::string> field_text(bool quoted, std::string_view value);

// "s" unless `count` is 1.
inline std::string_view plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// Where a group is written in blocks with different HEADING, UNIT or TYPE
// rows, the document as the rules judged it (validate::first_blocks_only), so
// that a fix never reads a cell under another block's heading, unit or TYPE;
// none when the document itself serves (no group repeats, or its blocks share
// their three header rows).
std::optional<text::ParsedFile> judged_blocks(const text::ParsedFile& parsed);

struct PlanContext {
  const text::ParsedFile& parsed;
  const validate::FindingsByRule& findings;
  const dict::DictionaryView& view;
  const CallerLines* caller = nullptr;  // none: the text is the caller's

  // The caller's line of the record that starts on `line` (for labels).
  std::uint32_t caller_line(std::uint32_t line) const { return caller ? caller->of(line) : line; }

  struct Field;
  // Whether a field field_at found on `line` is inside double quotes.
  bool quoted(std::uint32_t line, const Field& field) const;

  // The findings under one exact label (empty when none).
  std::span<const validate::Finding> under(std::string_view label) const;
  // The text of the record that starts on `line`; none when no record does.
  std::optional<std::string_view> record_at(std::uint32_t line) const;

  struct Field {
    std::pair<std::uint32_t, std::uint32_t> span;  // characters of the record
    std::string_view raw;                          // those characters, as written
  };
  // Field `n` (counted after the row tag) of the record that starts on
  // `line`, inside its quotes when quoted; none when there is no such field.
  std::optional<Field> field_at(std::uint32_t line, std::size_t n) const;

  // The fields of every record field_at has read, by line: a record is cut
  // into fields once, however many of them are asked for (a wide row with a
  // finding in each cell would otherwise be cut again for every cell).
  struct RecordFields {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bytes;  // of each field after the tag
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chars;  // the same, in characters
  };
  mutable std::unordered_map<std::uint32_t, RecordFields> fields_read = {};
};

// An edit replacing the characters [start, end) of the record on `line`,
// which hold `old_text`.
TextEdit replace(std::uint32_t line, std::pair<std::uint32_t, std::uint32_t> span, std::string old_text,
                 std::string new_text);

// Whether `e`, an edit of `fix`, deletes its whole record with the terminator
// (a recode fix's edit from 0 over the whole old text, writing nothing).
bool deletes_record(const AppliedFix& fix, const TextEdit& e);

// A record some fix works on: `before` its text, `after` the text the fixes
// in play would leave (unless they delete it).
struct EditedRecord {
  std::uint32_t line;
  std::string_view before, after;
  bool deleted;
};

// The KEY guard of one application: the fixes in play may not give a DATA
// row the KEY values that another row holds afterwards when the two rows'
// values differed before (rows whose values were equal already may stay so).
class KeyGuard {
 public:
  KeyGuard() = default;
  // Reads the KEY cells of the rows that `fixes` edit (and what every other
  // row of their groups holds) from `parsed`, the text they were planned on;
  // keeps nothing of it.
  KeyGuard(const text::ParsedFile& parsed, const dict::DictionaryView& view, std::span<const AppliedFix> fixes);

  // Takes fixes out of `in_play` (indices into `fixes`) while the records
  // as the fixes in play leave them merge KEY values: for each merged value,
  // the rows whose fixes come first in plan order keep it, and every other
  // row loses the last fix (in plan order) that changes its KEY cells. True
  // when it took any out.
  bool take_out(std::span<const EditedRecord> records, std::span<const AppliedFix> fixes,
                std::vector<bool>& in_play) const;

 private:
  struct Group {
    std::vector<std::size_t> columns;
    // The hash of the KEY values of every row that could hold a watched
    // row's values afterwards (a hash shared by chance makes the guard hold
    // a fix back, never let one through).
    std::vector<std::size_t> held;
  };
  struct Row {
    std::uint32_t line;
    std::uint32_t group;
    std::string key;  // encoded
  };
  std::vector<Group> groups_;
  std::vector<Row> rows_;  // the rows fixes edit, by line
};

// One record the applier rewrote where it stood: its content [old_start,
// old_end) in the text it read is [new_start, new_end) in the text it wrote.
struct RecordChange {
  std::uint32_t line;
  std::size_t old_start, old_end, new_start, new_end;
};

// fix_text_layer over records already found: `records` are every record
// of `text` in order, as the parser or the record cursor cuts them (offsets
// into `text`). The fixed text has room for `room` more bytes, and is written
// into `buffer` (whatever it holds; its memory serves). With `changes`: the
// records rewritten, in text order, when every other byte of the text stays
// as it was (no line endings normalised, no mark added or removed, no record
// deleted); none otherwise. With `guard`, the fixes it takes out are not
// carried out either.
TextLayerResult apply_fixes(std::string_view text, std::span<const text::RecordSpan> records, bool had_bom,
                            std::span<const AppliedFix> fixes, std::size_t room = 0, std::string buffer = {},
                            std::optional<std::vector<RecordChange>>* changes = nullptr,
                            const KeyGuard* guard = nullptr);

// fix_text_layer with a KEY guard.
TextLayerResult apply_guarded(std::string_view text, bool had_bom, std::span<const AppliedFix> fixes,
                              const KeyGuard* guard);

// The parse of a fixed text made by mending `parsed`, the parse of the text
// it was fixed from (`old_text`, its input), instead of reading the fixed text
// again: when every change keeps its record's quotes, commas and line breaks,
// row tag and cells with doubled quotes, in a DATA row of a group, the records
// and cells of the fixed text are those of `parsed` moved, and the changed
// rows' cells are read again. `fixed` holds the fixed text, which the parse
// takes (the unescaped copies of `parsed` are appended to it). Gives the
// same ParsedFile as a parse of the fixed text; false, with nothing changed,
// when a change does not qualify. `parsed` must not hold its text any longer.
bool mend_parse(text::ParsedFile& parsed, std::string_view old_text, std::string_view copies,
                std::span<const RecordChange> changes, const std::shared_ptr<std::string>& fixed);

// The sections of the planner that live in files of their own, each
// appending its fixes in the order of the findings it reads.
void plan_typed_values(const PlanContext& cx, std::vector<AppliedFix>& plan);      // rule 8 (value.cpp)
void plan_typography(const PlanContext& cx, std::vector<AppliedFix>& plan);        // rule 1 (value.cpp)
void plan_abbreviation_trim(const PlanContext& cx, std::vector<AppliedFix>& plan);  // rule 16 (abbreviation.cpp)

}  // namespace qdl::fix::detail
