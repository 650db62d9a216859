// The fixes in play during one call of the KEY guard (play.hpp).
#include "fix/key_guard/play.hpp"

#include <algorithm>

namespace qdl::fix::detail {

// Keeps a caller's flags of which fixes count, and rebuilds the records a fix touched once it is
// dropped. The records given are never altered: rebuilt ones sit in an overlay keyed by their
// place, which lookups consult first. Taking a fix out clears its flag, rebuilds its records and
// queues their lines, which the next call for changed lines hands over and forgets.
Play::Play(std::span<const EditedRecord> records, std::span<const AppliedFix> fixes, std::vector<bool>& in_play,
           const EditedCells& cells)
    : records_(records), fixes_(fixes), in_play_(in_play), cells_(cells) {}

std::optional<std::uint32_t> Play::place(std::uint32_t line) const {
  // The binary search needs the records sorted by line.
  const auto it = std::lower_bound(records_.begin(), records_.end(), line,
                                   [](const EditedRecord& r, std::uint32_t l) { return r.line < l; });
  if (it == records_.end() || it->line != line) return std::nullopt;
  return std::uint32_t(it - records_.begin());
}

const EditedRecord* Play::at(std::uint32_t line) const {
  const std::optional<std::uint32_t> k = place(line);
  if (!k) return nullptr;
  const auto made = made_.find(*k);
  return made == made_.end() ? &records_[*k] : &made->second.record;
}

std::vector<std::uint32_t> Play::editing(std::uint32_t line, bool values_only) const {
  std::vector<std::uint32_t> out;
  if (values_only) {
    for (std::uint32_t fix : cells_.fixes_on(line))
      if (in_play_[fix]) out.push_back(fix);
    return out;
  }
  // Comparing with the last fix alone drops repeats because a fix's edits on a line are adjacent:
  // edits of fixes 4, 4, 7 give 4, 7.
  for (const LineEdit& e : cells_.on(line))
    if (in_play_[e.fix] && (out.empty() || out.back() != e.fix)) out.push_back(e.fix);
  return out;
}

std::span<const LineEdit> Play::edits_on(std::uint32_t line) const { return cells_.on(line); }

void Play::take_out(std::uint32_t fix) {
  if (!in_play_[fix]) return;
  // Cleared before the rebuild below, which reads these flags to choose the edits.
  in_play_[fix] = false;
  any_ = true;
  std::vector<std::uint32_t> lines;
  for (const TextEdit& e : fixes_[fix].edits) lines.push_back(e.line);
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  for (std::uint32_t line : lines) {
    const std::optional<std::uint32_t> k = place(line);
    if (!k) continue;
    const EditedRecord& given = records_[*k];
    // The record as the fixes left in play edit it (they were all carried
    // out on it: none of their edits fails or overlaps another).
    std::vector<const TextEdit*> edits;
    bool deleted = false;
    for (const LineEdit& e : cells_.on(line)) {
      if (!in_play_[e.fix]) continue;
      if (deletes_record(fixes_[e.fix], *e.edit)) deleted = true;
      edits.push_back(e.edit);
    }
    Made& made = made_[*k];
    // Starts again from the text planned on, not from an earlier rebuild, so all remaining edits
    // are applied together.
    made.text = deleted ? std::string() : edited_record(given.before, std::move(edits));
    made.record = EditedRecord{given.line, given.before, made.text, deleted};
    changed_.push_back(line);
  }
}

std::vector<std::uint32_t> Play::changed() {
  std::vector<std::uint32_t> out = std::move(changed_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  changed_.clear();
  std::sort(out.begin(), out.end());
  // Two fixes taken out may share a line, which is then queued twice.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qdl::fix::detail
