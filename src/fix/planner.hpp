// What the sections of the fix planner share: the planning context (the
// document, its findings, the dictionary view) and the helpers over one
// record's characters. Internal to the fix engine.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/enum_table.hpp"
#include "fix/fix.hpp"
#include "text/parser.hpp"
#include "unicode/unicode.hpp"

namespace qdl::fix::detail {

// unicode::decode_at, with the well-formed two- and three-byte sequences
// read inline: the planner and the applier read every character of the
// records they edit.
inline unicode::Decoded next_char(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {char32_t(b0), 1, true};
  const auto continues = [&](std::size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF && continues(1)) return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
  // E0 and ED take a narrower second byte: decode_at reads them.
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && continues(1) && continues(2))
    return {char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
  return unicode::decode_at(s, pos);
}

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

// The DATA row that starts on `line`: its group (the group of the last GROUP
// row above it) and its place among the group's rows; none for any other record.
struct RowPlace {
  const text::ParsedGroup* group;
  std::uint32_t row;
};
std::optional<RowPlace> data_row_at(const text::ParsedFile& parsed, std::uint32_t line);
// The text of the record that starts on `line`; none when no record does.
std::optional<std::string_view> record_at(const text::ParsedFile& parsed, std::uint32_t line);

// The characters of the fields `columns` (counted after the row tag) of a
// record, one range per column, both ends counted (an insertion at either end
// changes the value); a missing field's range meets no edit. `spans` is scratch.
std::vector<std::pair<std::uint32_t, std::uint32_t>> field_chars(std::string_view record,
                                                                 std::span<const std::size_t> columns,
                                                                 std::vector<text::FieldSpan>& spans);
// The values of the fields `columns` (counted after the row tag) of a DATA
// record's text, read as the parser reads its cells (a missing one reads
// empty). `spans` is scratch.
std::vector<std::string> record_values(std::string_view record, std::span<const std::size_t> columns,
                                       std::vector<text::FieldSpan>& spans);
// `record` as `edits` of it leave it (edits that never overlap, as those
// of the fixes carried out on one record).
std::string edited_record(std::string_view record, std::vector<const TextEdit*> edits);
// The cells among `columns` (every cell, for none) of the record `before` on
// `line` of group `g` that `fix` would have changed, each listed with the
// group and the record's values of its KEY cells `key` as it stands (none
// for a row that has none, as a HEADING row). None for the recode, whose
// rewrite sets the driver names. `spans` is scratch.
std::vector<SkippedCodeFix> listed_cells(const text::ParsedGroup& g, std::span<const std::size_t> key,
                                         std::string_view before, std::uint32_t line, const AppliedFix& fix,
                                         std::span<const std::size_t> columns, std::vector<text::FieldSpan>& spans);
// Whether edit `e` meets one of `fields`.
bool meets(const TextEdit& e, std::span<const std::pair<std::uint32_t, std::uint32_t>> fields);
// Fixes whose edits keep every value of a row as it was (padding, quoting).
bool keeps_values(FixKind kind);

struct PlanContext {
  const text::ParsedFile& parsed;
  const validate::FindingsByRule& findings;
  const dict::DictionaryView& view;
  const CallerLines* caller = nullptr;  // none: the text is the caller's
  RiskyTypography typography = RiskyTypography::Planned;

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

// The edits of the characters of `run`, a per-character edit (TextEdit::
// per_character), appended to `out` in text order: as the typography fix
// would plan them one character at a time.
void character_edits(const TextEdit& run, std::vector<TextEdit>& out);

// Appends what edit `e` writes over its range: its new text, or for a
// per-character edit the ASCII texts of its characters.
void append_new_text(const TextEdit& e, std::string& out);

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
// row the KEY values that another row of its group holds afterwards when the
// two rows' values differed before (rows whose values were equal already may
// stay so), nor change whom a row names. A group is judged on the KEY
// headings it holds. A row names the rows of a group on its dictionary parent
// chain, of a group whose KEY headings are a strict part of its own, and, in
// a group no dictionary defines, of every group whose KEY headings it holds,
// by that group's KEY headings both hold (a child its parent, as Rule 10c
// links them, a specimen its borehole, a schedule's test its sample; two
// groups with the same KEY headings that are not parent and child, sibling
// lab groups, name neither the other): here the naming row is the child, the
// named one the parent. A row that named rows names the same rows afterwards,
// so a fix of the cells by which a child names a parent stands only with the
// parent's matching fix, and one of the parent's KEY cells only with its
// children's. One mechanism over one index of rows: the groups are related
// by their distinct sets of KEY headings and by one walk of their parent
// tree, each side of a relation indexed once, and only where a fix edits one
// of its cells; a call settles every relation and merge in one pass, parents
// before children, judging again only what a fix taken out changed. The
// guard costs what the rows and the edits of such cells do, never pairs of
// groups nor the depth of a chain. Its pieces are in src/fix/key_guard/.
class KeyGuard {
 public:
  KeyGuard();
  // Reads the KEY cells of the rows that `fixes` edit, what every other row
  // of their groups holds there, and the rows that name them or that they
  // name, from `parsed`, the text they were planned on; keeps nothing of it
  // but the rows it needs.
  KeyGuard(const text::ParsedFile& parsed, const dict::DictionaryView& view, std::span<const AppliedFix> fixes);
  KeyGuard(KeyGuard&&) noexcept;
  KeyGuard& operator=(KeyGuard&&) noexcept;
  ~KeyGuard();

  // A fix take_out took out: the row of the text planned on (by line) whose
  // cells it changed, and those cells' fields (by which the row named or was
  // named, or the KEY cells by which it merged the row with another).
  struct HeldRow {
    std::uint32_t fix;
    std::uint32_t line;
    std::vector<std::size_t> columns;
    // The cells of the row the fix would have changed, each as the call lists
    // it (the recode's are named by the driver, its sets by their codes).
    std::vector<SkippedCodeFix> listed = {};
  };
  // What one call of take_out did: whether it took any fix out, and the rows
  // it took them out for.
  struct TakenOut {
    bool any = false;
    std::vector<HeldRow> rows;
  };
  // Takes fixes out of `in_play` (indices into `fixes`) until the records,
  // as the fixes left in play leave them, change whom no row names and
  // merge no KEY values: while a row names other rows than it did (or none),
  // the fixes that change the cells of the relation on the row and on the
  // rows it named or comes to name; then, a group after the groups it names,
  // where rows would take one set of values, each row's last fix (in plan
  // order) of the KEY cells where it held values the others did not, but for
  // the rows no such fix changes or, where every row has one, those whose fix
  // comes first. `records` are those it watches, as the fixes in play leave
  // them (by line); a second call with the records as it leaves them takes
  // nothing out.
  TakenOut take_out(std::span<const EditedRecord> records, std::span<const AppliedFix> fixes,
                    std::vector<bool>& in_play) const;
  // Whether take_out reads the record on `line` (a row whose KEY values a
  // fix may change, or the cells by which it names a row or is named): the
  // others need not be given.
  bool watches(std::uint32_t line) const;

 private:
  struct Parts;  // the pieces that judge (key_guard.cpp)
  std::unique_ptr<Parts> parts_;
  std::vector<std::uint32_t> watched_;  // every line take_out reads, sorted
  // The fixes in play as the last call left them, settled: a call given them
  // again has nothing to take out.
  mutable std::vector<bool> settled_;
};

// One record the applier rewrote where it stood: its content [old_start,
// old_end) in the text it read is [new_start, new_end) in the text it wrote.
struct RecordChange {
  std::uint32_t line;
  std::size_t old_start, old_end, new_start, new_end;
};

// The buffer a fixed text is written into, asked for once the fixes in
// play are settled and only when one is: the caller keeps what it would
// give up for it (a parse's text) while nothing is carried out.
using TakeBuffer = std::function<std::string()>;

// The fixes a pass weighs, where the guards may carry out some fixes in
// part: a fix of a kind that parts by cell (parts_by_cell) stands as one
// part per edit, so that a guard holds back the cells it must and the fix's
// other cells are carried out. Parts of one fix are carried out or not
// together for any other reason (an edit that cannot be applied, another in
// its way), as the fix would be.
// Where no fix parts, the parts are the fixes themselves, not a copy of them.
struct FixParts {
  std::vector<AppliedFix> split;     // the parts, where some fix parts
  std::span<const AppliedFix> parts; // in plan order: `split`, or the fixes
  std::vector<std::uint32_t> whole;  // per part, the fix it is part of
  FixParts() = default;
  FixParts(FixParts&&) = default;  // `parts` stays on the same elements
  FixParts(const FixParts&) = delete;
  FixParts& operator=(const FixParts&) = delete;
};
// Whether a guard may carry out part of a fix of `kind`: the typography fix
// of a row (an edit per field) and the trim of a code (an edit per cell).
bool parts_by_cell(FixKind kind);
FixParts in_parts(std::span<const AppliedFix> fixes);
// The label of a fix of a kind that parts by cell, for the part `kept` of
// `whole` (each names what its edits change, as the planner counts it).
using PartLabel = std::string (*)(const AppliedFix& whole, std::span<const TextEdit> kept);
std::string typography_part_label(const AppliedFix& whole, std::span<const TextEdit> kept);  // value.cpp
std::string trim_part_label(const AppliedFix& whole, std::span<const TextEdit> kept);        // abbreviation.cpp
// What is carried out of fix `whole` when only the parts `kept` (its edits)
// are: the fix with those edits, its label counting what they change.
AppliedFix in_part(const AppliedFix& whole, std::vector<TextEdit> kept);

// How an application is guarded: a KEY guard, whose held back fixes are not
// carried out either (the rows it took them out for appended to `held_rows`,
// when given); the fixes held back before (`held`, per fix); and the fixes
// whose parts `whole` gives (per fix; empty: each fix is its own).
struct Guarding {
  const KeyGuard* guard = nullptr;
  const std::vector<bool>* held = nullptr;
  std::vector<KeyGuard::HeldRow>* held_rows = nullptr;
  std::span<const std::uint32_t> whole = {};
};

// fix_text_layer over records already found: `records` are every record
// of `text` in order, as the parser or the record cursor cuts them (offsets
// into `text`). The fixed text has room for `room` more bytes, and is written
// into the buffer `take_buffer` gives (whatever it holds; its memory serves);
// with `take_buffer`, nothing is written when no fix is carried out (the
// text comes back empty). With `changes`: the
// records rewritten, in text order, when every other byte of the text stays
// as it was (no line endings normalised, no mark added or removed, no record
// deleted); none otherwise. Guarded as `guarding` says.
TextLayerResult apply_fixes(std::string_view text, std::span<const text::RecordSpan> records, bool had_bom,
                            std::span<const AppliedFix> fixes, std::size_t room = 0,
                            const TakeBuffer& take_buffer = {},
                            std::optional<std::vector<RecordChange>>* changes = nullptr,
                            const Guarding& guarding = {});

// fix_text_layer guarded as `guarding` says, written into the buffer
// `take_buffer` gives as apply_fixes writes it.
TextLayerResult apply_guarded(std::string_view text, bool had_bom, std::span<const AppliedFix> fixes,
                              const Guarding& guarding, const TakeBuffer& take_buffer = {});

// The parse of a fixed text made by mending `parsed`, the parse of the text
// it was fixed from (`old_text`, its input), instead of reading the fixed text
// again: when every change keeps its record's quotes, commas and line breaks,
// row tag and cells with doubled quotes, in a DATA row of a group, the records
// and cells of the fixed text are those of `parsed` moved, and the changed
// rows' cells are read again. `fixed` holds the fixed text, which the parse
// takes (the unescaped copies of `parsed` are appended to it). Gives the
// same ParsedFile as a parse of the fixed text, and in `edits` the rows
// changed with the cells whose text changed (in text order, as
// validate::validate_edited takes them); false, with nothing changed, when a
// change does not qualify. `parsed` must not hold its text any longer.
bool mend_parse(text::ParsedFile& parsed, std::string_view old_text, std::string_view copies,
                std::span<const RecordChange> changes, const std::shared_ptr<std::string>& fixed,
                std::vector<validate::EditedRow>& edits);

// A section of the planner: appends the fixes of its kinds that the
// findings call for, in the order of the findings it reads. Each has its row
// in the kind table (model.cpp), whose order is the planner's.
using Planner = void (*)(const PlanContext& cx, std::vector<AppliedFix>& plan);

void plan_line_endings(const PlanContext& cx, std::vector<AppliedFix>& plan);        // rule 2a (row_layer.cpp)
void plan_bom(const PlanContext& cx, std::vector<AppliedFix>& plan);                 // rule 1 (row_layer.cpp)
void plan_embedded_breaks(const PlanContext& cx, std::vector<AppliedFix>& plan);     // rule 6 (row_layer.cpp)
void plan_duplicate_headings(const PlanContext& cx, std::vector<AppliedFix>& plan);  // rule 7 (row_layer.cpp)
void plan_tran_defaults(const PlanContext& cx, std::vector<AppliedFix>& plan);       // rules 11a, 11b (row_layer.cpp)
void plan_typed_values(const PlanContext& cx, std::vector<AppliedFix>& plan);        // rule 8 (value.cpp)
void plan_typography(const PlanContext& cx, std::vector<AppliedFix>& plan);          // rule 1 (value.cpp)
void plan_short_rows(const PlanContext& cx, std::vector<AppliedFix>& plan);          // rule 4 (row_layer.cpp)
void plan_unquoted_rows(const PlanContext& cx, std::vector<AppliedFix>& plan);       // rule 5 (row_layer.cpp)
void plan_abbreviation_trim(const PlanContext& cx, std::vector<AppliedFix>& plan);   // rule 16 (abbreviation.cpp)

// Every section of the planner, in the kind table's order.
void plan_sections(const PlanContext& cx, std::vector<AppliedFix>& plan);

// The planner's section of each kind (indexed by FixKind), which orders the
// applied fixes of every pass: the place of the kind whose section plans it.
using KindSections = std::array<std::uint8_t, enum_count<FixKind>>;
const KindSections& kind_sections();

// ---- The findings guard (finding_guard.cpp) -----------------------------------

// A DATA row a fix deletes, in the text it was planned on.
struct DeletedRow {
  std::string group;
  std::uint32_t row;
};

// The findings of one text as the guard tells them apart: rule label, group
// and DATA row (its place among the group's rows; a finding of a line-level
// rule counts by the DATA row its line falls in), counted; and the number of
// DATA rows of each group. Owns what it compares; a finding it points to is
// the caller's and lives as long as the findings given.
class FindingTally {
 public:
  // For a text fixed from another (`source`, that text's tally): its groups
  // are known by their GROUP rows' codes in that text (a fix may change a
  // code), and its rows as that text's, less the rows the fixes `deleted`.
  FindingTally(const text::ParsedFile& parsed, const validate::FindingsByRule& findings,
               const FindingTally* source = nullptr, std::span<const DeletedRow> deleted = {});

  // A finding of another text that this one lacks, or (no rule) a group
  // whose DATA rows were not kept as they stood, so that any of its findings
  // may stand on another row.
  struct Added {
    std::string_view rule;
    std::string_view group;
    std::optional<std::uint32_t> row;
    const validate::Finding* finding;  // one of its kind in the other text; none for a group
    // For a finding on another record of its group (GROUP, HEADING, UNIT or
    // TYPE row): that record's place among them (header_lines).
    std::optional<std::uint32_t> header = std::nullopt;
  };
  // The findings of `after` (a text fixed from this one) that this text
  // lacks, two of a kind where one stood counting as one added, less those
  // a rename of a duplicate heading in one of the `renamed` groups announces
  // (rules 9, 7 and 19b in the group, Rule 18 in the file); then the groups
  // whose DATA rows changed in number.
  std::vector<Added> added_in(const FindingTally& after, std::span<const std::string> renamed) const;

 private:
  struct Id {
    std::string_view group;
    std::uint32_t row;  // UINT32_MAX: none
    const validate::Finding* finding;
    std::uint32_t header = UINT32_MAX;  // the place of its record among the group's others; UINT32_MAX: none
    // Codes are interned: within one tally the same code is the same view.
    bool operator<(const Id& o) const {
      if (group.data() != o.group.data() && group != o.group) return group < o.group;
      return row < o.row;
    }
  };
  // The findings of one label: ids_[begin, end).
  struct Label {
    std::string_view rule;
    std::size_t begin, end;
  };
  std::string_view intern(std::string_view name);

  std::set<std::string, std::less<>> names_;  // rule labels and group codes
  const std::string* last_name_ = nullptr;
  std::vector<Label> labels_;                  // in label order
  std::vector<Id> ids_;                        // each label's sorted
  std::map<std::string_view, std::uint32_t> rows_;  // DATA rows per group
  std::vector<std::string_view> group_rows_;   // the code of every GROUP row, in file order
};

// The groups by the line their HEADING row starts at (in code order): their
// first block's, and with `every_block` each block's.
std::unordered_map<std::uint32_t, std::vector<const text::ParsedGroup*>> groups_by_heading_line(
    const text::ParsedFile& parsed, bool every_block);

// What the fixes of one pass do besides editing cells, read from the text
// they were planned on: the group whose heading each rename renames, the
// rows each recode deletes.
class PassFacts {
 public:
  PassFacts(const text::ParsedFile& parsed, std::span<const AppliedFix> fixes);
  // Of the fixes carried out (`applied`, per fix).
  std::vector<std::string> renamed(const std::vector<bool>& applied) const;
  std::vector<DeletedRow> deleted(const std::vector<bool>& applied) const;

 private:
  std::vector<std::pair<std::uint32_t, std::string>> renamed_;  // (fix, group)
  std::vector<std::pair<std::uint32_t, DeletedRow>> deleted_;   // (fix, row)
};

// Whether `fixes` may change what the relational key checks (rules 10a to
// 10c) find in `parsed`, beyond what the KEY guard keeps: an edit of a KEY
// cell that names a parent row, of any KEY cell of a group that parents one
// present, of a REQUIRED cell by a character fix (the one fix that can make
// a cell blank), of any record but a DATA row, of a DICT or TRAN row (they
// define headings and the edition), or of a group written in blocks; or a
// deleted row. Padding and quoting keep values and never do.
bool may_change_relations(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                          std::span<const AppliedFix> fixes);

// The first line of every record of group `g` that is not a DATA row (its
// GROUP, HEADING, UNIT and TYPE rows, of every block), in line order.
std::vector<std::uint32_t> header_lines(const text::ParsedGroup& g);

// A fix an added finding is laid to, and the DATA row of the text it was
// planned on that it is laid to it for: the finding's row, or for a row that
// lost its parent the parent row whose KEY the fix changed; `columns` the
// row's fields it changed there (none: any of the row's). No group: laid to
// it by the finding's group or file.
struct LaidFix {
  std::uint32_t fix;
  const text::ParsedGroup* group = nullptr;
  std::uint32_t row = 0;
  std::vector<std::size_t> columns = {};
};

// The fixes carried out (`applied`, per fix of `fixes`, planned on `source`)
// that the added findings are laid to: for a finding on a DATA row, the fixes
// whose edits meet its cell, else every fix of the row, else (no fix edits
// the row: a value another row's fix made it repeat) the fixes whose edits
// meet its column in the group's other rows; for a row that lost
// its parent (rule 10c), the fixes that changed the row's copy of the
// parent's KEY or the KEY of the parent rows it named, in the cells where
// the two differ afterwards (in any cell of the KEY, where none differs);
// for a finding on a GROUP, HEADING, UNIT or TYPE row, the fixes whose edits
// meet its field, else every fix of that record. Where none is found, every
// fix of the finding's group, else every fix carried out. In fix order.
std::vector<LaidFix> laid_fixes(std::span<const FindingTally::Added> added, const text::ParsedFile& source,
                                const dict::DictionaryView& view, std::span<const AppliedFix> fixes,
                                const std::vector<bool>& applied);
// The fixes of laid_fixes, sorted, each once.
std::vector<std::uint32_t> fixes_laid_to(std::span<const FindingTally::Added> added, const text::ParsedFile& source,
                                         const dict::DictionaryView& view, std::span<const AppliedFix> fixes,
                                         const std::vector<bool>& applied);

// A pass whose fixed text has a finding its text lacked is tried again this
// many times, each time with the fixes laid to the new findings held back;
// then every fix is held back.
constexpr int kMaxAttempts = 4;

// Holds back in `held` what attempt `attempt` of a pass must not try again:
// the fixes `laid` names, or from the last attempt on every fix.
void hold_back(std::span<const LaidFix> laid, int attempt, std::vector<bool>& held);
// The rows of the fixes that `held` holds back and `was_held` did not, as
// the KEY guard names its own, each with its cells as listed_cells lists them,
// from `parsed`, the text they were planned on: a fix laid to a row (`laid`)
// every cell it changes there (the columns it was laid to with them); one
// laid to no row, or held back with every fix, the cells of each DATA,
// HEADING, UNIT or TYPE row it edits. In fix order; the recode's cells none.
std::vector<KeyGuard::HeldRow> rows_held_back(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                                              std::span<const AppliedFix> fixes, std::span<const LaidFix> laid,
                                              const std::vector<bool>& held, const std::vector<bool>& was_held);

// The rewrite sets of the recode fix `recode` (its rewrites `rewrites`,
// planned on `parsed`) that the findings guard held back for the rows
// `laid` (its entries for the recode): the sets of the codes it rewrites in
// the fields it was laid to, each with the row's group and KEY values as
// they stand (abbreviation.cpp); every set when none is among them, named
// by the first row (as named_rewrite_sets names them, where none has a row).
std::vector<SkippedCodeFix> recode_held_back(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                                             const dict::RecodeMap& rewrites, const AppliedFix& recode,
                                             std::span<const LaidFix> laid);
// Every rewrite set of `rewrites`, as skipped records naming `group` and `key`.
std::vector<SkippedCodeFix> rewrite_sets(const dict::RecodeMap& rewrites, const std::string& group,
                                         const std::vector<std::string>& key);
// Every rewrite set of `rewrites`, each named by the first row of `parsed`
// holding one of its codes (in a PA cell under its heading outside ABBR,
// else the ABBR row declaring it) with its KEY values as they stand; by no
// group only where no row holds one.
std::vector<SkippedCodeFix> named_rewrite_sets(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                                               const dict::RecodeMap& rewrites);

// The other fixes of the recode's pass (`others`, planned on `parsed`, by
// their places, in order) in the way of the recode fix `recode` of
// `rewrites` (heading -> code -> target): those that change a cell under a
// recoded heading, or the code of an ABBR row of one (a trimmed " u", a
// character made ASCII), which the recode is to rewrite as the fix leaves it
// (it waits for them, or once folded, is carried out without them). A cell
// the recode rewrites itself (it holds a code of the map as it stands) is
// the recode's: a fix of it does not count (the driver takes such fixes out
// of the pass) (abbreviation.cpp).
std::vector<std::size_t> in_recode_way(const text::ParsedFile& parsed, const dict::RecodeMap& rewrites,
                                       std::span<const AppliedFix> others, const AppliedFix& recode);

// Folds into the recode fix `recode` of `rewrites` (planned on `parsed`) the
// cells that the other fixes of its pass (`others`) would make hold a code
// it rewrites: each takes the rewritten value in one edit of the recode,
// which then counts it in its label (the driver takes the other fixes of
// those cells out of the pass), so that no such cell is left holding a code
// the recode was carried out for (abbreviation.cpp).
void fold_into_recode(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                      const dict::RecodeMap& rewrites, std::span<const AppliedFix> others, AppliedFix& recode);

// One rewrite of a recode map: a code under a heading, and its target.
struct MapRewrite {
  std::string heading, code, target;
  auto operator<=>(const MapRewrite&) const = default;
};
// How a document holds a code of a recode map: the cells holding it (in the
// first column of its heading in each group outside ABBR, under PA), and
// whether an ABBR row declares it.
struct CodeUse {
  std::size_t cells = 0;
  bool declared = false;
};
// The use of each rewrite of a map, in the order of the rewrites.
using CodeUses = std::vector<std::pair<MapRewrite, CodeUse>>;
// The use of every rewrite of `map` in `parsed`, one walk over the cells
// whatever the number of codes (abbreviation.cpp).
CodeUses code_use(const text::ParsedFile& parsed, const dict::RecodeMap& map);
// The use of `rewrite` among `uses`; null when it is none of theirs.
const CodeUse* use_of(const CodeUses& uses, const MapRewrite& rewrite);

// Whether the skipped record `s` gives up the rewrite of `code` to `target`
// under `heading`: one of its codes, not any rewrite to its target.
bool gives_up(const SkippedCodeFix& s, std::string_view heading, std::string_view code, std::string_view target);

}  // namespace qdl::fix::detail
