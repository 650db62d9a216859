// Recoding of abbreviation codes across one or more parsed documents: the
// caller's recode map and, in "standard" code-case mode, the dictionary's own
// spelling of codes written in several letter cases. Nothing here changes a
// document: plan_recode checks the map and builds the rules, apply_recode turns
// them into cell edits, ABBR row drops and the key collisions they would cause.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/hash.hpp"
#include "dict/modes.hpp"
#include "dict/standard.hpp"

namespace qdl::text {
struct ParsedFile;
struct ParsedGroup;
}

namespace qdl::dict {

// Heading -> (code -> target code), both levels ordered bytewise; exact matching.
using RecodeMap = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;
using RecodePlan = RecodeMap;

struct CodeSpelling {
  std::string code;                  // as written in ABBR_CODE
  std::vector<std::uint32_t> inputs;  // ascending document positions carrying it
};

// Spellings of one code under one heading that differ only in letter case.
struct CodeCaseFinding {
  std::string heading;
  std::vector<CodeSpelling> spellings;   // two or more, in order of first appearance
  std::optional<std::string> suggested;  // the single standard code equal ignoring case
  std::optional<std::string> resolved;   // what every spelling becomes under the plan, when one code
};

struct CellEdit {
  std::string group;
  std::string value;
  std::uint32_t input = 0;
  std::uint32_t row = 0;     // 0-based DATA row within the group
  std::uint32_t column = 0;  // 0-based heading index
};

struct RowDrop {
  std::string group;  // always "ABBR"
  std::uint32_t input = 0;
  std::uint32_t row = 0;
};

struct CollidingRow {
  std::uint32_t input = 0;
  std::uint32_t row = 0;
  std::vector<std::string> key_before;
};

struct RecodeCollision {
  std::string group;
  std::vector<std::string> key;  // the shared key after the rewrite
  std::vector<CollidingRow> rows;
  std::vector<std::pair<std::string, std::string>> codes;  // (heading, code) rewritten in those keys
};

struct RecodeEdits {
  std::vector<CellEdit> cell_edits;  // sorted by (group, input, row, column)
  std::vector<RowDrop> row_drops;
  std::vector<RecodeCollision> collisions;
};

// LineBreakTarget: a target holding CR or LF, which no AGS4 cell may hold.
enum class RecodeErrc : std::uint8_t { NotPaHeading, CodeNotUsed, EmptyTarget, LineBreakTarget };
struct RecodeError {
  RecodeErrc code;
  std::string heading;
  std::string code_text;  // CodeNotUsed, EmptyTarget, LineBreakTarget
};

// "recode names {heading}, which no input carries as a PA heading; ...", etc.
std::string recode_error_message(const RecodeError& error);

struct RecodePlanning {
  std::vector<CodeCaseFinding> findings;
  RecodePlan plan;
};

// Checks the map against the documents (first refusal in heading, then code
// order), then builds the plan: the map, plus in Standard mode the rewrites of
// case-variant ABBR spellings to the view's single standard spelling. Findings
// are made in both modes.
[[nodiscard]] Expected<RecodePlanning, RecodeError> plan_recode(std::span<const text::ParsedFile* const> documents,
                                                                const DictionaryView& view, const RecodeMap& map,
                                                                CodeCaseMode mode);

// plan_recode's parts, for a caller that plans one map more than once
// (less the rules it gives up) and needs no findings: the first refusal
// plan_recode gives, and the plan it builds without checking the map.
std::optional<RecodeError> check_recode_map(std::span<const text::ParsedFile* const> documents, const RecodeMap& map);
RecodePlan recode_plan(std::span<const text::ParsedFile* const> documents, const DictionaryView& view,
                       const RecodeMap& map, CodeCaseMode mode);

// The edits that carry out a plan; never fails.
RecodeEdits apply_recode(std::span<const text::ParsedFile* const> documents, const DictionaryView& view,
                         const RecodePlan& plan);

// apply_recode without the search for collisions (`collisions` left empty):
// for a plan known to cause none, whose CollisionSearch found none.
RecodeEdits recode_edits(std::span<const text::ParsedFile* const> documents, const DictionaryView& view,
                         const RecodePlan& plan);

// recode_plan in Standard mode for a map whose rules are given up one by
// one, kept up to date rather than planned again: a rule given up reads its
// code as written again, which can change the case rewrites planned only in
// the spellings of its code and of its target. The documents and the view
// must outlive it.
class StandardPlan {
 public:
  StandardPlan(std::span<const text::ParsedFile* const> documents, const DictionaryView& view, RecodeMap map);
  ~StandardPlan();
  StandardPlan(const StandardPlan&) = delete;
  StandardPlan& operator=(const StandardPlan&) = delete;

  // recode_plan of the rules left.
  [[nodiscard]] RecodePlan plan() const;
  // Takes out the rule of `code` under `heading` when it rewrites to
  // `target` (nothing otherwise): true when that changes the case rewrites
  // planned beside the rules left.
  bool give_up(std::string_view heading, std::string_view code, std::string_view target);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether plan_recode in Standard mode could plan a case rewrite beside
// `map`, or beside a map of some of its rules: whether two ABBR codes of one
// heading could be read, as written or as rewritten, as two codes equal
// ignoring case but not equal. When it could not, the plan of such a map is
// the map itself in either mode.
bool case_rewrites_possible(std::span<const text::ParsedFile* const> documents, const RecodeMap& map);

// The KEY collisions of a plan as its rules are taken out one by one: `front`
// is the first collision apply_recode would find under the rules left.
// Built in one read of the groups whose KEY columns the plan rewrites; taking
// a rule out reads again only the rows it rewrote. The documents must
// outlive it.
class CollisionSearch {
 public:
  CollisionSearch(std::span<const text::ParsedFile* const> documents, const RecodePlan& plan);
  ~CollisionSearch();
  CollisionSearch(const CollisionSearch&) = delete;
  CollisionSearch& operator=(const CollisionSearch&) = delete;

  // The first collision under the rules left; none when they make none.
  [[nodiscard]] std::optional<RecodeCollision> front() const;
  // Takes the rule of `code` under `heading` out (nothing when there is none).
  void drop(std::string_view heading, std::string_view code);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Helpers (exposed for the fix and merge drivers and tests) ----

// The TRAN_RCON cell of TRAN's first DATA row as written; none when absent or empty.
std::optional<std::string_view> tran_rcon_of(const text::ParsedFile& document);

// The codes of a cell: split at every occurrence of the concatenator when it
// is given and occurs (empty pieces kept); otherwise the whole cell.
std::vector<std::string_view> split_codes(std::string_view cell, std::optional<std::string_view> concatenator);

// Calls `f` with each code split_codes gives, in order, without making the
// vector: for the walks over every cell of a column.
template <class F>
void for_each_code(std::string_view cell, std::optional<std::string_view> concatenator, F&& f) {
  std::size_t start = 0;
  if (concatenator && !concatenator->empty()) {
    for (std::size_t at = cell.find(*concatenator); at != std::string_view::npos;
         at = cell.find(*concatenator, start)) {
      f(cell.substr(start, at - start));
      start = at + concatenator->size();
    }
  }
  f(cell.substr(start));
}

// The first column of each heading of `pg`, by name: views into it (a
// group's rows are read at the first heading of each name).
std::unordered_map<std::string_view, std::size_t> first_columns(const text::ParsedGroup& pg);

// None when no code of the cell has a rule; otherwise the codes with every
// rule applied, joined by the concatenator.
std::optional<std::string> recode_cell(std::string_view cell, std::optional<std::string_view> concatenator,
                                       const std::map<std::string, std::string, std::less<>>& rules);

// A (heading, code) pair, as views, hashed: the lookups by the thousand of a
// map of many codes, where a tree keyed by strings compares whole strings at
// every level. Both are hashed: one code under many headings of a length
// (ZAAA_TYPE, ZAAB_TYPE, ...) would otherwise share one bucket.
using CodeKey = std::pair<std::string_view, std::string_view>;
struct CodeKeyHash {
  std::size_t operator()(const CodeKey& key) const noexcept { return hash_after(hash_after(0, key.first), key.second); }
};
template <class T>
using CodeTable = std::unordered_map<CodeKey, T, CodeKeyHash>;

// The target of every rule of `plan` by (heading, code): views into the plan,
// which must outlive it.
CodeTable<const std::string*> index_rules(const RecodePlan& plan);

}  // namespace qdl::dict
