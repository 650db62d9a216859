// The comparison of two parsed documents: the group walk, heading lists, row
// matching through a hash index of b's keys, and the cell comparison of
// matched pairs.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/bytes.hpp"
#include "diff/diff.hpp"
#include "dict/edition.hpp"
#include "dict/registry.hpp"
#include "tables/tables.hpp"
#include "text/blocks.hpp"
#include "text/document.hpp"
#include "text/raw_groups.hpp"
#include "text/types.hpp"

namespace qdl::diff {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

// Cell `i` of a row as a view into the group's text; none past the row's end.
inline std::optional<std::string_view> cell_of(const text::ParsedGroup& g, const text::DataRow& row,
                                               std::uint32_t i) {
  if (i >= row.cell_count) return std::nullopt;
  const text::Span s = g.cells[row.first_cell + i];
  return std::string_view(g.text->data() + s.start, s.end - s.start);
}

inline std::string_view cell_or_empty(const text::ParsedGroup& g, const text::DataRow& row, std::uint32_t i) {
  return cell_of(g, row, i).value_or(std::string_view());
}

// Heading name to its position among the group's headings; a repeated name's
// last position wins.
using Positions = std::unordered_map<std::string_view, std::uint32_t>;

Positions heading_positions(const std::vector<std::string>& headings) {
  Positions out;
  out.reserve(headings.size());
  for (std::uint32_t i = 0; i < headings.size(); ++i) out[headings[i]] = i;
  return out;
}

// How one document's rows of a group are keyed: one text per position (the
// row's cell there, read by cell_or_empty: the empty text when the row has no
// such cell or, at kNone, the document no such heading), then the row's cells
// from `extras_from` on (an unkeyed group's cells past the last heading;
// kNone takes none).
struct KeySide {
  std::vector<std::uint32_t> positions;
  std::uint32_t extras_from = kNone;
};

// A group's row key in each document: its KEY headings' cells or, unkeyed,
// every heading's cell by name (b's headings, then those only a has) and the
// cells past the last heading.
struct KeyLayout {
  bool keyed = false;
  KeySide a, b;
};

// The number of texts in the row's key: one per position, then its cells
// from `extras_from` on.
inline std::uint32_t key_length(const text::DataRow& row, const KeySide& side) {
  const auto named = static_cast<std::uint32_t>(side.positions.size());
  return side.extras_from < row.cell_count ? named + row.cell_count - side.extras_from : named;
}

// Text `k` of the row's key.
inline std::string_view key_text(const text::ParsedGroup& g, const text::DataRow& row, const KeySide& side,
                                 std::uint32_t k) {
  const auto named = static_cast<std::uint32_t>(side.positions.size());
  return cell_or_empty(g, row, k < named ? side.positions[k] : side.extras_from + (k - named));
}

std::uint64_t key_hash(const text::ParsedGroup& g, const text::DataRow& row, const KeySide& side) {
  tables::KeyHash h;
  for (std::uint32_t k = 0, n = key_length(row, side); k < n; ++k) h.add(key_text(g, row, side, k));
  return h.value();
}

// One side of a key comparison: a row of a group with that document's side of the key.
struct KeyedRow {
  const text::ParsedGroup& group;
  const text::DataRow& row;
  const KeySide& side;
};

bool keys_equal(const KeyedRow& x, const KeyedRow& y) {
  const std::uint32_t n = key_length(x.row, x.side);
  if (n != key_length(y.row, y.side)) return false;
  for (std::uint32_t k = 0; k < n; ++k)
    if (!same_bytes(key_text(x.group, x.row, x.side, k), key_text(y.group, y.row, y.side, k))) return false;
  return true;
}

std::vector<std::string> row_key(const text::ParsedGroup& g, const text::DataRow& row, const KeySide& side) {
  std::vector<std::string> key;
  const std::uint32_t n = key_length(row, side);
  key.reserve(n);
  for (std::uint32_t k = 0; k < n; ++k) key.emplace_back(key_text(g, row, side, k));
  return key;
}

// b's rows by key, from a first row on: each distinct key holds a first-in
// first-out queue of its rows in b's order. Open addressing over the distinct
// keys; a queue is a chain through one `next` entry per row.
class KeyIndex {
 public:
  KeyIndex(const text::ParsedGroup& b, const KeyLayout& layout, std::uint32_t first)
      : b_(b), layout_(layout), next_(b.rows.size(), kNone), entry_of_(b.rows.size(), kNone) {
    const std::size_t count = b.rows.size() - first;
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
    entries_.reserve(count);
    for (std::uint32_t r = first; r < b.rows.size(); ++r) insert(r);
  }

  // Takes the first queued b row whose key equals the a row's; kNone when
  // there is none (the key is absent, or its queue is used up).
  std::uint32_t take(const text::ParsedGroup& a, const text::DataRow& row) {
    const std::uint64_t h = key_hash(a, row, layout_.a);
    const KeyedRow probe{a, row, layout_.a};
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) return kNone;
      Entry& e = entries_[slot - 1];
      if (e.hash != h || !keys_equal(probe, b_row(e.first))) continue;
      const std::uint32_t r = e.head;
      if (r != kNone) e.head = next_[r];
      return r;
    }
  }

  // Fast path of take() for revisions that keep their rows' order: when b
  // row `r` (indexed) is the first queued row of its key and that key is the
  // a row's, take() would give `r`; takes it without hashing or probing.
  bool take_if_next(const text::ParsedGroup& a, const text::DataRow& row, std::uint32_t r) {
    Entry& e = entries_[entry_of_[r]];
    if (e.head != r || !keys_equal(KeyedRow{a, row, layout_.a}, b_row(r))) return false;
    e.head = next_[r];
    return true;
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::uint32_t first;  // the key's first row: its texts stand for the key
    std::uint32_t head;   // the next row to take, or kNone
    std::uint32_t tail;
  };

  KeyedRow b_row(std::uint32_t r) const { return KeyedRow{b_, b_.rows[r], layout_.b}; }

  void insert(std::uint32_t r) {
    const std::uint64_t h = key_hash(b_, b_.rows[r], layout_.b);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) {
        entry_of_[r] = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(Entry{h, r, r, r});
        slots_[i] = static_cast<std::uint32_t>(entries_.size());
        return;
      }
      Entry& e = entries_[slot - 1];
      if (e.hash == h && keys_equal(b_row(e.first), b_row(r))) {
        entry_of_[r] = slot - 1;
        next_[e.tail] = r;
        e.tail = r;
        return;
      }
    }
  }

  const text::ParsedGroup& b_;
  const KeyLayout& layout_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> entry_of_;  // each indexed row's key entry
  std::vector<std::uint32_t> slots_;     // entry index + 1; 0 is empty
  std::size_t mask_ = 0;
  std::vector<Entry> entries_;
};

// A heading both documents have, with its position and TYPE in each.
struct CommonHeading {
  std::string_view name;
  std::uint32_t a_position, b_position;
  std::string_view a_type, b_type;
};

// A document's TYPE for a heading: its TYPE row's entry, else the edition's
// dictionary, else "X".
std::string_view heading_type(const text::ParsedGroup& g, std::uint32_t position, const dict::DictionaryView& view,
                              std::string_view heading) {
  if (position < g.types.size()) return g.types[position];
  const auto def = dict::lookup_heading(view, g.code, heading);
  if (def && !def->type.empty()) return def->type;
  return "X";
}

// The group's standard KEY headings that both documents carry, positioned in
// each; without one, every heading by name: b's, then those only a has (a
// name that repeats at its last position, as its cells are compared).
KeyLayout key_layout(const text::ParsedGroup& a, const text::ParsedGroup& b, const Positions& in_a,
                     const Positions& in_b, std::vector<std::string>& names) {
  KeyLayout layout;
  const dict::GroupDescriptor* descriptor = dict::registry_lookup(a.code);
  if (descriptor) {
    const auto key_a = tables::key_heading_positions(descriptor->headings, a.headings);
    const auto key_b = tables::key_heading_positions(descriptor->headings, b.headings);
    for (std::size_t k = 0; k < key_a.size(); ++k) {
      if (!key_a[k].position || !key_b[k].position) continue;
      names.push_back(key_a[k].name);
      layout.a.positions.push_back(*key_a[k].position);
      layout.b.positions.push_back(*key_b[k].position);
    }
  }
  layout.keyed = !names.empty();
  if (layout.keyed) return layout;
  auto position_in = [](const Positions& in, std::string_view h) {
    const auto at = in.find(h);
    return at == in.end() ? kNone : at->second;
  };
  for (std::uint32_t i = 0; i < b.headings.size(); ++i) {
    if (in_b.at(b.headings[i]) != i) continue;
    layout.a.positions.push_back(position_in(in_a, b.headings[i]));
    layout.b.positions.push_back(i);
  }
  for (std::uint32_t i = 0; i < a.headings.size(); ++i) {
    if (in_a.at(a.headings[i]) != i || in_b.contains(a.headings[i])) continue;
    layout.a.positions.push_back(i);
    layout.b.positions.push_back(kNone);
  }
  layout.a.extras_from = static_cast<std::uint32_t>(a.headings.size());
  layout.b.extras_from = static_cast<std::uint32_t>(b.headings.size());
  return layout;
}

class GroupComparison {
 public:
  GroupComparison(const text::ParsedGroup& a, const text::ParsedGroup& b, const dict::DictionaryView& view,
                  std::optional<std::uint64_t> row_limit, QuoteLossCheck* losses)
      : a_(a), b_(b), limit_(row_limit), losses_(losses) {
    out_.code = b.code;
    const Positions in_a = heading_positions(a.headings);
    const Positions in_b = heading_positions(b.headings);
    for (const std::string& h : b.headings) {
      const auto at = in_a.find(h);
      if (at == in_a.end()) {
        out_.headings_added.push_back(h);
        continue;
      }
      const std::uint32_t b_position = in_b.at(h);
      common_.push_back(CommonHeading{h, at->second, b_position, heading_type(a, at->second, view, h),
                                      heading_type(b, b_position, view, h)});
    }
    for (const std::string& h : a.headings)
      if (!in_b.contains(h)) out_.headings_removed.push_back(h);
    layout_ = key_layout(a, b, in_a, in_b, out_.key_headings);
    out_.keyed = layout_.keyed;
  }

  GroupDelta run() && {
    const auto a_rows = static_cast<std::uint32_t>(a_.rows.size());
    const auto b_rows = static_cast<std::uint32_t>(b_.rows.size());
    std::vector<std::uint8_t> matched(b_rows, 0);
    // While row i of each document has the same key, b's row i is the first
    // queued row of that key (every b row before it is matched): the pairs
    // need no index. A revision that only edits cells stays on this path.
    std::uint32_t i = 0;
    for (; i < a_rows && i < b_rows && keys_equal(a_row(i), b_row(i)); ++i) {
      matched[i] = 1;
      pair(a_.rows[i], b_.rows[i]);
    }
    if (i < a_rows) {
      // From the first difference on, b's rows not yet matched are indexed.
      KeyIndex index(b_, layout_, i);
      std::uint32_t next_b = i;  // the b row after the last one matched
      for (; i < a_rows; ++i) {
        const text::DataRow& row = a_.rows[i];
        const std::uint32_t r =
            next_b < b_rows && index.take_if_next(a_, row, next_b) ? next_b : index.take(a_, row);
        if (r == kNone) {
          ++out_.removed;
          if (recording()) record(ChangeKind::Removed, a_, row, layout_.a, row.line, std::nullopt, {});
          continue;
        }
        matched[r] = 1;
        next_b = r + 1;
        pair(row, b_.rows[r]);
      }
    }
    for (std::uint32_t r = 0; r < b_rows; ++r) {
      if (matched[r]) continue;
      ++out_.added;
      const text::DataRow& row = b_.rows[r];
      if (recording()) record(ChangeKind::Added, b_, row, layout_.b, std::nullopt, row.line, {});
    }
    return std::move(out_);
  }

 private:
  KeyedRow a_row(std::uint32_t r) const { return KeyedRow{a_, a_.rows[r], layout_.a}; }
  KeyedRow b_row(std::uint32_t r) const { return KeyedRow{b_, b_.rows[r], layout_.b}; }

  // A matched pair: compared, and recorded when a cell differs.
  void pair(const text::DataRow& ra, const text::DataRow& rb) {
    if (losses_) losses_->pair(ra.line, rb.line);
    compare(ra, rb, cells_);
    if (cells_.empty()) return;
    ++out_.changed;
    if (recording()) record(ChangeKind::Changed, a_, ra, layout_.a, ra.line, rb.line, std::move(cells_));
    cells_.clear();
  }

  bool recording() const { return !limit_ || out_.rows.size() < *limit_; }

  void record(ChangeKind kind, const text::ParsedGroup& g, const text::DataRow& row,
              const KeySide& side, std::optional<std::uint32_t> line_a,
              std::optional<std::uint32_t> line_b, std::vector<CellChange> cells) {
    out_.rows.push_back(RowChange{kind, row_key(g, row, side), line_a, line_b, std::move(cells)});
  }

  // The differing cells of a matched pair, in the order of b's headings.
  void compare(const text::DataRow& ra, const text::DataRow& rb, std::vector<CellChange>& out) const {
    for (const CommonHeading& h : common_) {
      const auto ca = cell_of(a_, ra, h.a_position);
      const auto cb = cell_of(b_, rb, h.b_position);
      // Fast path: identical texts, the common case, need no typed reading.
      if (ca && cb && same_bytes(*ca, *cb)) continue;
      if (cells_equal(ca, h.a_type, cb, h.b_type)) continue;
      out.push_back(CellChange{std::string(h.name), std::string(h.b_type),
                               ca ? std::optional<std::string>(*ca) : std::nullopt,
                               cb ? std::optional<std::string>(*cb) : std::nullopt});
    }
  }

  const text::ParsedGroup& a_;
  const text::ParsedGroup& b_;
  std::optional<std::uint64_t> limit_;
  QuoteLossCheck* losses_;  // none when neither document lost text to quoting
  std::vector<CommonHeading> common_;
  KeyLayout layout_;
  GroupDelta out_;
  std::vector<CellChange> cells_;  // the pair at hand's
};

// Whether the group names one of its standard KEY headings, without which
// key_layout pairs its rows by all their cells.
bool carries_key_heading(const text::ParsedGroup& group) {
  const dict::GroupDescriptor* descriptor = dict::registry_lookup(group.code);
  if (!descriptor) return false;
  const auto keys = tables::key_heading_positions(descriptor->headings, group.headings);
  return std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k.position.has_value(); });
}

}  // namespace

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added: return "added";
    case ChangeKind::Removed: return "removed";
    case ChangeKind::Changed: return "changed";
  }
  return "changed";
}

bool cells_equal(std::optional<std::string_view> a, std::string_view a_type, std::optional<std::string_view> b,
                 std::string_view b_type) {
  if (a && b && *a == *b) return true;
  if (!a && !b) return true;
  const text::AgsValue va = text::parse_typed_value(a, a_type);
  if (va.kind == text::AgsValue::Kind::Null) return false;
  return va == text::parse_typed_value(b, b_type);
}

std::optional<std::string> comparison_refusal(const text::ParsedFile& document, std::string_view name) {
  if (const std::optional<text::GroupShapeFault> fault = text::group_shape_fault(document))
    return std::string(name) + ": " + text::group_shape_fault_text(*fault, "a comparison");
  // A pair matched by its KEY cells is compared under the headings both
  // documents name: cells past the last heading would go unseen. (A group
  // without KEY headings pairs its rows by every cell, those included.)
  std::optional<text::CoreError> first;
  for (const auto& [code, group] : document.groups) {
    if (!carries_key_heading(group)) continue;
    auto ragged = text::first_ragged_row(group, code);
    if (ragged && (!first || ragged->line < first->line)) first = std::move(ragged);
  }
  if (first) return std::string(name) + ": " + text::ragged_row_text(*first, "compared whole");
  return std::nullopt;
}

dict::DictVersion diff_edition(std::optional<dict::DictVersion> forced, const text::ParsedFile& b) {
  const std::optional<std::string> tran_ags = text::read_tran_ags(b);
  auto choice = dict::resolve_edition(forced, tran_ags ? std::optional<std::string_view>(*tran_ags) : std::nullopt);
  return choice ? choice->edition : dict::kFallbackEdition;
}

RevisionDelta diff_documents(const text::ParsedFile& a, const text::ParsedFile& b, const dict::DictionaryView& view,
                             std::optional<std::uint64_t> row_limit, QuoteLossCheck* losses) {
  if (losses && losses->idle()) losses = nullptr;
  RevisionDelta delta;
  for (const std::string& code : b.group_order) {
    const text::ParsedGroup* gb = b.group(code);
    const text::ParsedGroup* ga = a.group(code);
    if (!gb) continue;
    if (!ga) {
      delta.groups_added.push_back(code);
      continue;
    }
    GroupDelta g = GroupComparison(*ga, *gb, view, row_limit, losses).run();
    delta.total_added += g.added;
    delta.total_removed += g.removed;
    delta.total_changed += g.changed;
    if (g.added != 0 || g.removed != 0 || g.changed != 0 || !g.headings_added.empty() || !g.headings_removed.empty())
      delta.groups.push_back(std::move(g));
  }
  for (const std::string& code : a.group_order)
    if (!b.group(code)) delta.groups_removed.push_back(code);
  return delta;
}

}  // namespace qdl::diff
