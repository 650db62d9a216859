// One group of a merge. Columns: the union of the inputs' headings in order
// of first appearance, one UNIT per heading (two different ones are refused),
// one TYPE per heading (two different ones refused, widened to X or promoted
// to the greatest nDP by the type-clash mode). Rows: united by the values of
// the group's KEY headings (every heading where it has none), each input in
// turn updating the rows it shares with earlier ones cell by cell; a keyed
// row whose values really change between inputs is a revision. Promoted
// columns are zero-padded last, never rounded.
#include <algorithm>
#include <cstring>

#include "diff/diff.hpp"
#include "dict/registry.hpp"
#include "merge/group.hpp"
#include "tables/tables.hpp"
#include "text/format.hpp"
#include "text/types.hpp"
#include "unicode/unicode.hpp"

namespace qdl::merge::detail {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

// One input that has the group.
struct Present {
  std::uint32_t input = 0;
  const text::ParsedGroup* group = nullptr;
  HeadingPositions positions;             // heading -> its last position
  std::vector<std::uint32_t> column_of;  // each heading's merged column
  std::uint32_t first_type = 0;           // the id of its first heading's TYPE text
  std::span<const dict::CellEdit> edits;  // this input's, by (row, column)
  std::span<const dict::RowDrop> drops;   // this input's, by row
};

// One merged heading's settled declarations.
struct Column {
  std::string unit;
  std::string type;
  std::optional<std::uint64_t> pad_to;  // promoted: zero-pad values to this many decimals
};

// A merged cell: a view of the text of the input (or rewrite) it came from,
// with the id of the TYPE it was declared under; `size == kNone` for a cell
// no input supplied.
struct Cell {
  const char* data = nullptr;
  std::uint32_t size = kNone;
  std::uint32_t type = 0;

  bool has_value() const { return size != kNone; }
  std::string_view text() const { return std::string_view(data, size); }
};

// The distinct non-empty texts among `seen`, ascending by bytes.
std::vector<std::string> distinct_sorted(std::vector<std::string_view> seen) {
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  return std::vector<std::string>(seen.begin(), seen.end());
}

void add_distinct(std::vector<std::string_view>& seen, std::string_view text) {
  if (!text.empty() && std::find(seen.begin(), seen.end(), text) == seen.end()) seen.push_back(text);
}

MergeError conflict(MergeErrc code, std::string_view group, std::string_view heading,
                    std::vector<std::string_view> declared) {
  MergeError e;
  e.code = code;
  e.group = std::string(group);
  e.heading = std::string(heading);
  e.declared = distinct_sorted(std::move(declared));
  return e;
}

MergeWarning warning(WarningKind kind, std::string_view group, std::optional<std::string_view> heading,
                     std::string message) {
  MergeWarning w;
  w.kind = kind;
  w.group = std::string(group);
  if (heading) w.heading = std::string(*heading);
  w.message = std::move(message);
  return w;
}

// Open addressing over the merged rows' keys, which are views kept per row.
class KeyTable {
 public:
  explicit KeyTable(std::size_t width) : width_(width) { slots_.assign(64, 0); }

  // The merged row holding `key`, or kNone.
  std::uint32_t find(std::span<const std::string_view> key, std::uint64_t hash) const {
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) return kNone;
      if (hashes_[slot - 1] == hash && same(slot - 1, key)) return slot - 1;
    }
  }

  // Enters `key` for the next merged row (the row count before the call).
  void insert(std::span<const std::string_view> key, std::uint64_t hash) {
    if (2 * (hashes_.size() + 1) > slots_.size()) grow();
    const auto row = static_cast<std::uint32_t>(hashes_.size());
    hashes_.push_back(hash);
    keys_.insert(keys_.end(), key.begin(), key.end());
    place(row);
  }

  void reserve(std::size_t rows) {
    hashes_.reserve(rows);
    keys_.reserve(rows * width_);
    std::size_t size = slots_.size();
    while (size < 2 * rows) size *= 2;
    if (size != slots_.size()) rehash(size);
  }

 private:
  bool same(std::uint32_t row, std::span<const std::string_view> key) const {
    const std::string_view* held = keys_.data() + std::size_t(row) * width_;
    for (std::size_t k = 0; k < width_; ++k)
      if (held[k].size() != key[k].size() || std::memcmp(held[k].data(), key[k].data(), key[k].size()) != 0)
        return false;
    return true;
  }
  void place(std::uint32_t row) {
    for (std::size_t i = hashes_[row] & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == 0) {
        slots_[i] = row + 1;
        return;
      }
    }
  }
  void grow() { rehash(slots_.size() * 2); }
  void rehash(std::size_t size) {
    slots_.assign(size, 0);
    for (std::uint32_t row = 0; row < hashes_.size(); ++row) place(row);
  }

  std::size_t width_;
  std::vector<std::uint32_t> slots_;  // merged row + 1; 0 is empty
  std::vector<std::uint64_t> hashes_;  // per merged row
  std::vector<std::string_view> keys_;  // per merged row, `width_` views
};

class GroupMerge {
 public:
  GroupMerge(std::string_view code, std::span<const text::ParsedFile* const> documents,
             const GroupRewrites& rewrites, std::vector<MergeWarning>& warnings,
             std::vector<RowRevision>& revisions)
      : code_(code), warnings_(warnings), revisions_(revisions) {
    for (std::uint32_t i = 0; i < documents.size(); ++i) {
      const text::ParsedGroup* g = documents[i]->group(code);
      if (!g) continue;
      Present p;
      p.input = i;
      p.group = g;
      p.positions = heading_position_map(g->headings);
      p.first_type = static_cast<std::uint32_t>(types_.size());
      for (std::size_t c = 0; c < g->headings.size(); ++c)
        types_.push_back(c < g->types.size() ? std::string_view(g->types[c]) : std::string_view());
      p.edits = slice_of(rewrites.edits, i);
      p.drops = slice_of(rewrites.drops, i);
      present_.push_back(std::move(p));
    }
    // Merged headings: each name once, in order of first appearance.
    for (Present& p : present_) {
      p.column_of.reserve(p.group->headings.size());
      for (const std::string& h : p.group->headings) {
        auto [at, fresh] = column_index_.try_emplace(h, static_cast<std::uint32_t>(headings_.size()));
        if (fresh) headings_.push_back(h);
        p.column_of.push_back(at->second);
      }
    }
  }

  Expected<Ok, MergeError> settle_columns(dict::TypeClashMode mode) {
    columns_.resize(headings_.size());
    for (std::size_t c = 0; c < headings_.size(); ++c) {
      std::vector<std::string_view> units, types;
      for (const Present& p : present_) {
        const auto at = p.positions.find(headings_[c]);
        if (at == p.positions.end()) continue;
        const text::ParsedGroup& g = *p.group;
        if (at->second < g.units.size()) add_distinct(units, g.units[at->second]);
        if (at->second < g.types.size()) add_distinct(types, g.types[at->second]);
      }
      Column& column = columns_[c];
      if (units.size() > 1) return unexpected(conflict(MergeErrc::UnitConflict, code_, headings_[c], units));
      if (units.size() == 1) column.unit = std::string(units[0]);
      if (types.size() == 1) column.type = std::string(types[0]);
      if (types.size() > 1) {
        if (mode == dict::TypeClashMode::Error)
          return unexpected(conflict(MergeErrc::TypeConflict, code_, headings_[c], types));
        settle_type_clash(mode, c, types);
      }
    }
    return Ok{};
  }

  void merge_rows() {
    key_columns();
    std::size_t rows = 0;
    for (const Present& p : present_) rows += p.group->rows.size();
    table_.reserve(rows);
    cells_.reserve(rows * headings_.size());
    source_.reserve(rows);
    for (const Present& p : present_) merge_input(p);
  }

  // The merged group with padded promoted columns, units and TYPEs resolved
  // against `view` where blank.
  emit::GroupMatrix finish(const dict::DictionaryView& view) {
    emit::GroupMatrix out;
    out.code = std::string(code_);
    out.headings.reserve(headings_.size());
    emit::HeadingTexts units, types;
    for (std::size_t c = 0; c < headings_.size(); ++c) {
      out.headings.emplace_back(headings_[c]);
      if (!columns_[c].unit.empty()) units.emplace(headings_[c], columns_[c].unit);
      if (!columns_[c].type.empty()) types.emplace(headings_[c], columns_[c].type);
    }
    emit::UnitsAndTypes declared = emit::heading_units_and_types(code_, out.headings, &units, &types, view);
    out.units = std::move(declared.units);
    out.types = std::move(declared.types);

    const std::size_t width = headings_.size();
    std::size_t bytes = 0;
    for (const Cell& cell : cells_) bytes += cell.has_value() ? cell.size : 0;
    const std::size_t row_count = width == 0 ? 0 : cells_.size() / width;
    out.rows.reserve(row_count, cells_.size(), bytes + bytes / 8);
    std::vector<std::uint64_t> unpadded(width, 0);
    for (std::size_t r = 0; r < row_count; ++r) {
      const Cell* row = cells_.data() + r * width;
      for (std::size_t c = 0; c < width; ++c) {
        if (!row[c].has_value()) {
          out.rows.end_cell();
          continue;
        }
        const std::string_view value = row[c].text();
        if (columns_[c].pad_to && !unicode::trim(value).empty()) {
          if (auto padded = text::zero_pad_decimal(value, *columns_[c].pad_to)) {
            out.rows.add_cell(*padded);
            continue;
          }
          ++unpadded[c];
        }
        out.rows.add_cell(value);
      }
      out.rows.end_row();
    }
    for (std::size_t c = 0; c < width; ++c) {
      if (unpadded[c] == 0) continue;
      warnings_.push_back(warning(
          WarningKind::PromoteValueKeptVerbatim, code_, headings_[c],
          std::to_string(unpadded[c]) + " value(s) could not be zero-padded to the promoted TYPE " +
              std::to_string(*columns_[c].pad_to) +
              "DP and were kept byte-for-byte (merge never rounds). They were already invalid for the TYPE their "
              "own file declared, and will trip Rule 8 on the merged file — fix them at source"));
    }
    return out;
  }

 private:
  template <class Item>
  static std::span<const Item> slice_of(std::span<const Item> items, std::uint32_t input) {
    const auto first = std::partition_point(items.begin(), items.end(), [&](const Item& e) { return e.input < input; });
    const auto last = std::partition_point(first, items.end(), [&](const Item& e) { return e.input <= input; });
    return std::span<const Item>(first, last);
  }

  void settle_type_clash(dict::TypeClashMode mode, std::size_t c, const std::vector<std::string_view>& types) {
    Column& column = columns_[c];
    const std::vector<std::string> declared = distinct_sorted(types);
    if (mode == dict::TypeClashMode::Promote) {
      std::optional<std::uint64_t> places = 0;
      for (std::string_view t : types) {
        const auto n = text::dp_places(t);
        if (!n) {
          places.reset();
          break;
        }
        places = std::max(*places, *n);
      }
      if (places) {
        column.type = std::to_string(*places) + "DP";
        column.pad_to = *places;
        warnings_.push_back(warning(WarningKind::TypePromoted, code_, headings_[c],
                                    "files disagree on TYPE " + quoted_list(declared, "{", "}") + "; promoted to " +
                                        column.type +
                                        " (the greatest precision declared) and zero-padded the lower-precision "
                                        "values — no digit is changed, but the merged file asserts " +
                                        std::to_string(*places) + " decimal places"));
        return;
      }
    }
    // Widen (also a promotion that is not all nDP).
    column.type = "X";
    const auto not_x = std::count_if(types.begin(), types.end(), [](std::string_view t) { return t != "X"; });
    if (not_x >= 2)
      warnings_.push_back(warning(WarningKind::TypeWidened, code_, headings_[c],
                                  "files disagree on TYPE " + quoted_list(declared, "{", "}") +
                                      "; widened to X (values kept as raw text)"));
  }

  // The group's KEY headings (the registry's, among the merged headings), or
  // every merged heading, unkeyed.
  void key_columns() {
    if (const dict::GroupDescriptor* descriptor = dict::registry_lookup(code_)) {
      std::vector<std::string> names(headings_.begin(), headings_.end());
      for (const tables::KeyHeading& k : tables::key_heading_positions(descriptor->headings, names))
        if (k.position) key_columns_.push_back(*k.position);
    }
    keyed_ = !key_columns_.empty();
    if (!keyed_)
      for (std::uint32_t c = 0; c < headings_.size(); ++c) key_columns_.push_back(c);
    table_ = KeyTable(key_columns_.size());
  }

  // The rewrite of cell `column` among a row's rewrites, or nullptr.
  static const dict::CellEdit* rewrite_at(std::span<const dict::CellEdit> row_edits, std::uint32_t column) {
    for (const dict::CellEdit& e : row_edits)
      if (e.column == column) return &e;
    return nullptr;
  }

  // A cell as a row of input `p` gives it: its rewrite, else its own cell;
  // none past the row's end.
  static std::optional<std::string_view> input_cell(const Present& p, const text::DataRow& row,
                                                    std::span<const dict::CellEdit> row_edits, std::uint32_t pos) {
    if (!row_edits.empty())
      if (const dict::CellEdit* e = rewrite_at(row_edits, pos)) return std::string_view(e->value);
    return text::group_cell(*p.group, row, pos);
  }

  void merge_input(const Present& p) {
    const text::ParsedGroup& g = *p.group;
    // The key headings' positions in this input (kNone where it lacks one).
    std::vector<std::uint32_t> key_positions;
    for (std::uint32_t c : key_columns_) {
      const auto at = p.positions.find(headings_[c]);
      key_positions.push_back(at == p.positions.end() ? kNone : at->second);
    }
    std::vector<std::string_view> key(key_columns_.size());
    std::vector<std::string> changed;
    const std::size_t width = headings_.size();
    std::size_t edit = 0, drop = 0;
    bool duplicate_warned = duplicate_warned_;
    for (std::uint32_t r = 0; r < g.rows.size(); ++r) {
      while (drop < p.drops.size() && p.drops[drop].row < r) ++drop;
      if (drop < p.drops.size() && p.drops[drop].row == r) continue;
      while (edit < p.edits.size() && p.edits[edit].row < r) ++edit;
      std::size_t edit_end = edit;
      while (edit_end < p.edits.size() && p.edits[edit_end].row == r) ++edit_end;
      const std::span<const dict::CellEdit> row_edits = p.edits.subspan(edit, edit_end - edit);
      const text::DataRow& row = g.rows[r];

      tables::KeyHash hash;
      for (std::size_t k = 0; k < key.size(); ++k) {
        key[k] = key_positions[k] == kNone ? std::string_view()
                                          : input_cell(p, row, row_edits, key_positions[k]).value_or(std::string_view());
        hash.add(key[k]);
      }
      const std::uint64_t h = hash.value();
      std::uint32_t at = table_.find(key, h);
      bool cross_file = false;
      if (at == kNone) {
        at = static_cast<std::uint32_t>(source_.size());
        table_.insert(key, h);
        source_.push_back(p.input);
        last_input_.push_back(p.input);
        cells_.resize(cells_.size() + width);
      } else {
        cross_file = source_[at] != p.input;
        if (keyed_ && last_input_[at] == p.input && !duplicate_warned) {
          duplicate_warned = true;
          warnings_.push_back(warning(WarningKind::DuplicateKeyInFile, code_, std::nullopt,
                                      "file[" + std::to_string(p.input) + "] has more than one " + std::string(code_) +
                                          " row with the same KEY " + quoted_list(key) +
                                          " (a data-quality error); later wins, but review the source"));
        }
        last_input_[at] = p.input;
      }
      const bool check = keyed_ && cross_file;
      Cell* merged = cells_.data() + std::size_t(at) * width;
      const auto count = std::min<std::size_t>(g.headings.size(), row.cell_count);
      for (std::uint32_t pos = 0; pos < count; ++pos) {
        const std::string_view value = *input_cell(p, row, row_edits, pos);
        const std::uint32_t type = p.first_type + pos;
        Cell& cell = merged[p.column_of[pos]];
        if (check && cell.has_value() && cell.text() != value &&
            !diff::cells_equal(cell.text(), types_[cell.type], value, types_[type])) {
          const std::string_view heading = headings_[p.column_of[pos]];
          if (std::find(changed.begin(), changed.end(), heading) == changed.end()) changed.emplace_back(heading);
        }
        cell = Cell{value.data(), static_cast<std::uint32_t>(value.size()), type};
      }
      if (!changed.empty()) {
        revisions_.push_back(RowRevision{std::string(code_), std::vector<std::string>(key.begin(), key.end()),
                                         std::move(changed), p.input});
        changed.clear();
      }
    }
    duplicate_warned_ = duplicate_warned;
  }

  std::string_view code_;
  std::vector<MergeWarning>& warnings_;
  std::vector<RowRevision>& revisions_;
  std::vector<Present> present_;
  std::vector<std::string_view> types_;  // every present input's TYPE texts, by heading
  std::vector<std::string_view> headings_;
  std::unordered_map<std::string_view, std::uint32_t> column_index_;
  std::vector<Column> columns_;
  std::vector<std::uint32_t> key_columns_;
  bool keyed_ = false;
  KeyTable table_{0};
  std::vector<Cell> cells_;                // merged rows, `headings_.size()` cells each
  std::vector<std::uint32_t> source_;      // per merged row: the input that made it
  std::vector<std::uint32_t> last_input_;  // per merged row: the last input that met its key
  bool duplicate_warned_ = false;
};

template <class Text>
std::string quoted_join(std::span<const Text> items, std::string_view open, std::string_view close) {
  std::string out(open);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += unicode::quoted_literal(items[i]);
  }
  out += close;
  return out;
}

}  // namespace

std::string quoted_list(std::span<const std::string> items, std::string_view open, std::string_view close) {
  return quoted_join(items, open, close);
}
std::string quoted_list(std::span<const std::string_view> items, std::string_view open, std::string_view close) {
  return quoted_join(items, open, close);
}

Expected<emit::GroupMatrix, MergeError> reconcile_columns(std::string_view code,
                                                          std::span<const text::ParsedFile* const> documents,
                                                          dict::TypeClashMode type_clash,
                                                          const GroupRewrites& rewrites,
                                                          const dict::DictionaryView& view,
                                                          std::vector<MergeWarning>& warnings,
                                                          std::vector<RowRevision>& revisions) {
  GroupMerge merge(code, documents, rewrites, warnings, revisions);
  if (auto settled = merge.settle_columns(type_clash); !settled) return unexpected(std::move(settled).error());
  merge.merge_rows();
  return merge.finish(view);
}

}  // namespace qdl::merge::detail
