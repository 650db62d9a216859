// Merges: no fix gives two rows of a group the same values under the KEY
// headings it holds when they held different ones. Each group whose KEY
// cells fixes edit keeps its edited rows and, once asked, the rows that could
// take their values (those holding a watched row's value in a column no
// edit changes) indexed by their values; settling a group takes out, of the
// rows that come to hold one set of values, the fixes that set them apart
// but for one row's. Internal to the KEY guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "fix/key_guard/edited_cells.hpp"
#include "fix/key_guard/group_graph.hpp"
#include "fix/key_guard/play.hpp"
#include "fix/key_guard/row_index.hpp"

namespace qdl::fix::detail {

class Merges {
 public:
  Merges(const GroupGraph& graph, EditedRows& edited);
  Merges(const Merges&) = delete;
  Merges& operator=(const Merges&) = delete;
  ~Merges();

  // The lines of the rows whose KEY cells fixes edit, sorted.
  const std::vector<std::uint32_t>& lines() const { return lines_; }
  // The groups guarded (in group order), and the one whose row is on `line`.
  std::vector<std::uint32_t> groups() const;
  std::optional<std::uint32_t> group_at(std::uint32_t line) const;

  // Where rows of group `g` that held different values would take the same
  // as `play` leaves them (or those a row no fix changes holds): a row keeps
  // its values where no fix sets it apart from the others (or no fix
  // changes it), else where its fix comes first in plan order; each other
  // row's last fix (in plan order) of the cells that set it apart goes to
  // `held` (its cells listed by the caller), to be taken out.
  void settle(std::uint32_t g, const Play& play, std::vector<KeyGuard::HeldRow>& held);

 private:
  struct Guarded;
  class Settling;

  std::vector<std::unique_ptr<Guarded>> guarded_;             // in group order
  std::unordered_map<std::uint32_t, std::uint32_t> by_group_;  // group -> place in guarded_
  std::vector<std::pair<std::uint32_t, std::uint32_t>> at_;   // (line, place in guarded_), by line
  std::vector<std::uint32_t> lines_;
};

}  // namespace qdl::fix::detail
