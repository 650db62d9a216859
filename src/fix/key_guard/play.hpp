// One call of the KEY guard: the fixes still in play and the records as
// they leave them. A fix taken out leaves play for the call, and each record
// it edited is edited again with the fixes left; the guard then judges again
// only what changed. Internal to the KEY guard.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "fix/key_guard/edited_cells.hpp"

namespace qdl::fix::detail {

// A row's cells that hold a fix back: those of `columns` (in the text planned
// on) of the DATA row on `line` of group `group` (in group order).
struct Culprit {
  std::uint32_t group;
  std::uint32_t line;
  std::vector<std::size_t> columns;
};

class Play {
 public:
  // `records` are those the guard watches, as the fixes in play leave them,
  // by line; `in_play` is taken fixes out of.
  Play(std::span<const EditedRecord> records, std::span<const AppliedFix> fixes, std::vector<bool>& in_play,
       const EditedCells& cells);

  // The record on `line` (its text planned on, as the fixes in play leave
  // it, and whether they delete it); none when it is not given.
  const EditedRecord* at(std::uint32_t line) const;
  std::span<const AppliedFix> fixes() const { return fixes_; }
  // The fixes in play with edits on `line` that may change values (or, but
  // for `values_only`, any edit), in plan order.
  std::vector<std::uint32_t> editing(std::uint32_t line, bool values_only = true) const;
  // Every edit on `line` of any fix, in or out of play, in plan order.
  std::span<const LineEdit> edits_on(std::uint32_t line) const;

  // Takes `fix` out of play: every record it edits is edited again.
  void take_out(std::uint32_t fix);
  // Whether any fix was taken out.
  bool any() const { return any_; }
  // The lines of the records that changed since it was last asked, sorted.
  std::vector<std::uint32_t> changed();

 private:
  // The place of the record on `line` among records_; none when it is not given.
  std::optional<std::uint32_t> place(std::uint32_t line) const;
  // A record edited here again: its text, and the record as it stands.
  struct Made {
    std::string text;
    EditedRecord record;
  };
  std::span<const EditedRecord> records_;        // by line, as given
  std::unordered_map<std::uint32_t, Made> made_;  // by place in records_
  std::span<const AppliedFix> fixes_;
  std::vector<bool>& in_play_;
  const EditedCells& cells_;
  std::vector<std::uint32_t> changed_;
  bool any_ = false;
};

}  // namespace qdl::fix::detail
