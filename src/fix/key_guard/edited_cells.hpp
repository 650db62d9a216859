// The cells the fixes edit: the DATA rows value edits fall on and the fields
// of a row they meet, then (once a guard has rows to watch) every edit by
// line (in plan order) and the fixes that change values on each line. Read
// once for a guard, whatever asks after it. Internal to the KEY guard.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "fix/planner.hpp"

namespace qdl::fix::detail {

// A DATA row that value edits fall on, with its record and those edits.
struct RowEdits {
  const text::DataRow* row;
  std::string_view record;
  std::span<const TextEdit* const> edits;
  // The fields (counted after the row tag) before field `read` that the
  // edits meet, ascending: read as far as asked for.
  std::vector<std::size_t> met = {};
  std::size_t read = 0;
};
using EditedRows = std::map<const text::ParsedGroup*, std::vector<RowEdits>>;

// One edit of a fix, filed under its line.
struct LineEdit {
  std::uint32_t line;
  std::uint32_t fix;
  const TextEdit* edit;
};

class EditedCells {
 public:
  EditedCells(const text::ParsedFile& parsed, std::span<const AppliedFix> fixes);
  EditedCells(const EditedCells&) = delete;
  EditedCells& operator=(const EditedCells&) = delete;

  // The rows whose values the edits may change, by group.
  EditedRows& rows() { return rows_; }
  // Files every edit under its line, for on() and fixes_on(): only a guard
  // with rows to watch asks, and most calls' fixes meet no KEY cell.
  void index_by_line(std::span<const AppliedFix> fixes);
  // Every edit on `line`, in plan order (deletions of the record included).
  std::span<const LineEdit> on(std::uint32_t line) const;
  // The fixes whose edits on `line` may change values, in plan order.
  std::span<const std::uint32_t> fixes_on(std::uint32_t line) const;

 private:
  std::vector<const TextEdit*> value_edits_;  // by line
  EditedRows rows_;
  std::vector<LineEdit> all_;                          // by line, in plan order within one
  // The fixes that change values on a line, each once: by line, in plan order within one.
  std::vector<std::uint32_t> changing_lines_, changing_fixes_;
};

// The rows of a group with an edit that meets one of its fields `columns`,
// by line, and per column whether some such edit meets it. `spans` is scratch.
struct WatchedRows {
  std::vector<const text::DataRow*> rows;
  std::vector<bool> changes_column;
};
WatchedRows watched_rows(std::span<const std::size_t> columns,
                         std::span<RowEdits> edited, std::vector<text::FieldSpan>& spans);

}  // namespace qdl::fix::detail
