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
#include <tuple>

#include "common/bytes.hpp"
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

// One merged heading's settled declarations.
struct Column {
  std::string unit;
  std::string type;
  // Whether some input's UNIT (TYPE) row reaches the heading: a blank entry
  // an input declares stays blank; only a heading no input declares at all
  // takes the dictionary's.
  bool unit_declared = false;
  bool type_declared = false;
  std::optional<std::uint64_t> pad_to;  // promoted: zero-pad values to this many decimals
};

// A blank UNIT or TYPE entry that the merged file fills from another
// input's: the row, where its entries and the settled one are, and the words
// of the warning that names it.
struct FilledDeclaration {
  WarningKind kind;
  std::string_view tag;                                 // "UNIT", "TYPE"
  std::vector<std::string> text::ParsedGroup::*entries;  // an input's row
  std::string Column::*settled;                         // the merged column's
  std::string_view never;                               // what the merge never does to the values
  std::string_view check;                               // what a reader checks them for
};
constexpr FilledDeclaration kFilledUnit{WarningKind::BlankUnitFilled, "UNIT", &text::ParsedGroup::units, &Column::unit,
                                        "merge never converts units", "in that unit"};
constexpr FilledDeclaration kFilledType{WarningKind::BlankTypeFilled, "TYPE", &text::ParsedGroup::types, &Column::type,
                                        "merge never rewrites values", "written as that TYPE asks"};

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

// Open addressing over the merged rows by the hash of their KEY texts; the
// caller confirms a hash match by comparing the texts.
class KeyTable {
 public:
  KeyTable() { slots_.assign(64, 0); }

  void reserve(std::size_t rows) {
    hashes_.reserve(rows);
    std::size_t size = slots_.size();
    while (size < 2 * rows) size *= 2;
    if (size != slots_.size()) rehash(size);
  }

  // The first row with this hash that `same(row)` accepts, or kNone.
  template <class Same>
  std::uint32_t find(std::uint64_t hash, Same&& same) const {
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) return kNone;
      if (hashes_[slot - 1] == hash && same(slot - 1)) return slot - 1;
    }
  }

  // Enters the next merged row (the row count before the call).
  void insert(std::uint64_t hash) {
    if (2 * (hashes_.size() + 1) > slots_.size()) rehash(slots_.size() * 2);
    hashes_.push_back(hash);
    place(static_cast<std::uint32_t>(hashes_.size() - 1));
  }

 private:
  void place(std::uint32_t row) {
    for (std::size_t i = hashes_[row] & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == 0) {
        slots_[i] = row + 1;
        return;
      }
    }
  }
  void rehash(std::size_t size) {
    slots_.assign(size, 0);
    for (std::uint32_t row = 0; row < hashes_.size(); ++row) place(row);
  }

  std::vector<std::uint32_t> slots_;   // merged row + 1; 0 is empty
  std::vector<std::uint64_t> hashes_;  // per merged row
};

// A merged row: the DATA row that made it and, once another row updated it
// (or a code rewrite touched it), its own cells. A row nothing changed is
// read from its input when the group is written: most rows are never copied
// cell by cell.
struct MergedRow {
  std::uint32_t present = 0;        // the input that made it, among the present ones
  std::uint32_t row = 0;            // its DATA row there
  std::uint32_t own = kNone;        // the first of its cells in GroupMerge::own_cells_, or kNone
  std::uint32_t last_input = 0;     // the last input that met its key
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
    for (Present& p : present_) {
      p.position_of.assign(headings_.size(), kNone);
      for (std::uint32_t pos = 0; pos < p.column_of.size(); ++pos) p.position_of[p.column_of[pos]] = pos;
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
        Column& column = columns_[c];
        if (at->second < g.units.size()) {
          column.unit_declared = true;
          add_distinct(units, g.units[at->second]);
        }
        if (at->second < g.types.size()) {
          column.type_declared = true;
          add_distinct(types, g.types[at->second]);
        }
      }
      Column& column = columns_[c];
      if (units.size() > 1) return unexpected(conflict(MergeErrc::UnitConflict, code_, headings_[c], units));
      if (units.size() == 1) {
        column.unit = std::string(units[0]);
        warn_filled(c, kFilledUnit);
      }
      if (types.size() == 1) column.type = std::string(types[0]);
      if (types.size() > 1) {
        if (mode == dict::TypeClashMode::Error)
          return unexpected(conflict(MergeErrc::TypeConflict, code_, headings_[c], types));
        settle_type_clash(mode, c, types);
      }
      if (!types.empty()) warn_filled(c, kFilledType, types.size() > 1);
    }
    return Ok{};
  }

  void merge_rows() {
    key_columns();
    std::size_t rows = 0;
    for (const Present& p : present_) rows += p.group->rows.size();
    table_.reserve(rows);
    rows_.reserve(rows);
    for (std::uint32_t k = 0; k < present_.size(); ++k) merge_input(k);
  }

  // The merged group with padded promoted columns; a heading whose UNIT or
  // TYPE no input declares takes `view`'s. A cell holding a line break, which
  // the writer would refuse without saying where it came from, is refused here.
  Expected<emit::GroupMatrix, MergeError> finish(const dict::DictionaryView& view) {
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
    for (std::size_t c = 0; c < headings_.size(); ++c) {
      if (columns_[c].unit_declared && columns_[c].unit.empty()) out.units[c].clear();
      if (columns_[c].type_declared && columns_[c].type.empty()) out.types[c].clear();
    }

    if (auto broken = header_line_break(out)) return unexpected(std::move(*broken));

    const std::size_t width = headings_.size();
    if (width == 0) return out;
    bool padding = false;
    for (const Column& column : columns_) padding = padding || column.pad_to.has_value();
    out.rows.reserve(rows_.size(), rows_.size() * width, cell_bytes());
    std::vector<std::uint64_t> unpadded(width, 0);
    std::vector<std::string_view> cells(width);
    for (const MergedRow& m : rows_) {
      if (m.own == kNone && !padding) {
        // Straight from the input's row.
        const Present& p = present_[m.present];
        const text::DataRow& row = p.group->rows[m.row];
        const std::string& input = *p.group->text;
        for (std::size_t c = 0; c < width; ++c) {
          const std::uint32_t pos = p.position_of[c];
          cells[c] = pos < row.cell_count ? text::span_text(input, p.group->cells[row.first_cell + pos])
                                          : std::string_view();
        }
        out.rows.append_row(cells);
        continue;
      }
      for (std::size_t c = 0; c < width; ++c) {
        const Cell cell = cell_of(m, c);
        if (!cell.has_value()) {
          out.rows.end_cell();
          continue;
        }
        const std::string_view value = cell.text();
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
    if (auto broken = line_break(out.rows)) return unexpected(std::move(*broken));
    return out;
  }

 private:
  // One input that has the group.
  struct Present {
    std::uint32_t input = 0;
    const text::ParsedGroup* group = nullptr;
    HeadingPositions positions;               // heading -> its last position
    std::vector<std::uint32_t> column_of;    // each heading's merged column
    std::vector<std::uint32_t> position_of;  // each merged column's position here, or kNone
    std::vector<std::uint32_t> key_positions;  // each key column's position here, or kNone
    std::uint32_t first_type = 0;             // the id of its first heading's TYPE text
    std::span<const dict::CellEdit> edits;    // this input's, by (row, column)
    std::span<const dict::RowDrop> drops;     // this input's, by row
  };

  template <class Item>
  static std::span<const Item> slice_of(std::span<const Item> items, std::uint32_t input) {
    const auto first = std::partition_point(items.begin(), items.end(), [&](const Item& e) { return e.input < input; });
    const auto last = std::partition_point(first, items.end(), [&](const Item& e) { return e.input <= input; });
    return std::span<const Item>(first, last);
  }

  // The inputs that have heading `c` with a blank UNIT or TYPE (or a row
  // that does not reach it), when another declares the column's or the
  // type-clash mode settles it (`by_clash_mode`, which may pad their values):
  // the merged file declares it over their values too.
  void warn_filled(std::size_t c, const FilledDeclaration& row, bool by_clash_mode = false) {
    std::string blank;
    for (const Present& p : present_) {
      const auto at = p.positions.find(headings_[c]);
      const std::vector<std::string>& declared = p.group->*row.entries;
      if (at == p.positions.end() || (at->second < declared.size() && !declared[at->second].empty())) continue;
      blank += (blank.empty() ? "file[" : ", file[") + std::to_string(p.input) + "]";
    }
    if (blank.empty()) return;
    const std::string heading(headings_[c]), filled = unicode::quoted_literal(columns_[c].*row.settled);
    const std::string declared = by_clash_mode ? " and the files that declare it disagree; on_type_clash settled " +
                                                     filled + ", which the merged file declares"
                                               : " and " + filled + " in another file; the merged file declares " +
                                                     filled;
    const std::string never = by_clash_mode ? "" : " (" + std::string(row.never) + ")";
    warnings_.push_back(warning(row.kind, code_, heading,
                                "the " + std::string(row.tag) + " of " + heading + " is blank in " + blank + declared +
                                    " for every " + heading + " value, theirs included" + never +
                                    " \u2014 check that those values are " + std::string(row.check)));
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
    // Widen (also a promotion that is not all nDP): reported when two TYPEs
    // other than X meet; an X beside one other TYPE is no news.
    column.type = "X";
    if (std::count_if(declared.begin(), declared.end(), [](const std::string& t) { return t != "X"; }) < 2) return;
    warnings_.push_back(warning(WarningKind::TypeWidened, code_, headings_[c],
                                "files disagree on TYPE " + quoted_list(declared, "{", "}") +
                                    "; widened to X (values kept as raw text)"));
  }

  // The group's KEY headings (the registry's, among the merged headings), or
  // every merged heading, unkeyed; and their positions in each input.
  void key_columns() {
    if (const dict::GroupDescriptor* descriptor = dict::registry_lookup(code_)) {
      std::vector<std::string> names(headings_.begin(), headings_.end());
      for (const tables::KeyHeading& k : tables::key_heading_positions(descriptor->headings, names))
        if (k.position) key_columns_.push_back(*k.position);
    }
    keyed_ = !key_columns_.empty();
    if (!keyed_)
      for (std::uint32_t c = 0; c < headings_.size(); ++c) key_columns_.push_back(c);
    for (Present& p : present_)
      for (std::uint32_t c : key_columns_) p.key_positions.push_back(p.position_of[c]);
  }

  // The rewrite of cell `pos` among a row's rewrites, or nullptr.
  static const dict::CellEdit* rewrite_at(std::span<const dict::CellEdit> row_edits, std::uint32_t pos) {
    for (const dict::CellEdit& e : row_edits)
      if (e.column == pos) return &e;
    return nullptr;
  }

  // A cell as a row gives it: its rewrite, else its own cell; none past the row's end.
  static std::optional<std::string_view> input_cell(const Present& p, const text::DataRow& row,
                                                    std::span<const dict::CellEdit> row_edits, std::uint32_t pos) {
    if (!row_edits.empty())
      if (const dict::CellEdit* e = rewrite_at(row_edits, pos)) return std::string_view(e->value);
    return text::group_cell(*p.group, row, pos);
  }

  // Merged cell `c` of a row: its own, else its input row's.
  Cell cell_of(const MergedRow& m, std::size_t c) const {
    if (m.own != kNone) return own_cells_[m.own + c];
    const Present& p = present_[m.present];
    const std::uint32_t pos = p.position_of[c];
    const text::DataRow& row = p.group->rows[m.row];
    if (pos >= row.cell_count) return Cell{};
    const std::string_view v = text::span_text(*p.group->text, p.group->cells[row.first_cell + pos]);
    return Cell{v.data(), static_cast<std::uint32_t>(v.size()), p.first_type + pos};
  }

  // Key text `k` of a merged row (the empty text for a key it has no value for).
  std::string_view key_of(const MergedRow& m, std::size_t k) const {
    const Cell cell = cell_of(m, key_columns_[k]);
    return cell.has_value() ? cell.text() : std::string_view();
  }

  // The bytes of the merged rows' cells as the inputs hold them: the room the
  // group's text needs (padding may add a little).
  std::size_t cell_bytes() const {
    std::size_t bytes = 0;
    for (const MergedRow& m : rows_) {
      if (m.own != kNone) {
        for (std::size_t c = 0; c < headings_.size(); ++c)
          if (own_cells_[m.own + c].has_value()) bytes += own_cells_[m.own + c].size;
        continue;
      }
      const text::ParsedGroup& g = *present_[m.present].group;
      const text::DataRow& row = g.rows[m.row];
      for (std::uint32_t i = 0; i < row.cell_count; ++i) {
        const text::Span s = g.cells[row.first_cell + i];
        bytes += s.end - s.start;
      }
    }
    return bytes;
  }

  // The first merged cell that holds CR or LF, as the error naming the input,
  // heading and DATA line it came from; none when no cell holds one (a scan of
  // the group's text: the search for the cell's origin runs only on refusal).
  std::optional<MergeError> line_break(const write::DataRows& rows) const {
    const std::string_view all = rows.all_text();
    const auto* cr = static_cast<const char*>(std::memchr(all.data(), '\r', all.size()));
    const auto* lf = static_cast<const char*>(std::memchr(all.data(), '\n', all.size()));
    if (!cr && !lf) return std::nullopt;
    const std::size_t offset = std::size_t((cr && (!lf || cr < lf) ? cr : lf) - all.data());
    const std::size_t r = rows.row_at_text_offset(offset);
    std::size_t c = 0;
    for (; c + 1 < rows.width(r); ++c) {
      const std::string_view cell = rows.cell(r, c);
      if (std::size_t(cell.data() - all.data()) + cell.size() > offset) break;
    }
    const MergedRow& m = rows_[r];
    std::uint32_t present = m.present, row = m.row;
    if (m.own != kNone) {
      const Cell cell = own_cells_[m.own + c];
      while (present_[present].first_type > cell.type) --present;
      while (present + 1 < present_.size() && present_[present + 1].first_type <= cell.type) ++present;
      row = row_holding(present_[present], cell.data).value_or(m.row);
    }
    const Present& p = present_[present];
    MergeError e;
    e.code = MergeErrc::LineBreak;
    e.input = p.input;
    e.group = std::string(code_);
    e.heading = std::string(headings_[c]);
    e.line = p.group->rows[row].line;
    return e;
  }

  // The first HEADING, UNIT or TYPE cell of the merged group that holds CR or
  // LF, as the error naming the first input that declares that text for the
  // heading and the line of its row; none when no such cell holds one. (A
  // settled UNIT or TYPE is an input's, or a text without line breaks.)
  std::optional<MergeError> header_line_break(const emit::GroupMatrix& out) const {
    using Cells = std::vector<std::string> text::ParsedGroup::*;
    using Line = std::optional<std::uint32_t> text::ParsedGroup::*;
    const std::tuple<const std::vector<std::string>&, Cells, Line> rows[] = {
        {out.headings, &text::ParsedGroup::headings, &text::ParsedGroup::heading_line},
        {out.units, &text::ParsedGroup::units, &text::ParsedGroup::unit_line},
        {out.types, &text::ParsedGroup::types, &text::ParsedGroup::type_line}};
    for (const auto& [merged, cells, line] : rows) {
      for (std::size_t c = 0; c < merged.size(); ++c) {
        if (merged[c].find_first_of("\r\n") == std::string::npos) continue;
        for (const Present& p : present_) {
          const auto at = p.positions.find(headings_[c]);
          const std::vector<std::string>& declared = (*p.group).*cells;
          if (at == p.positions.end() || at->second >= declared.size() || declared[at->second] != merged[c]) continue;
          MergeError e;
          e.code = MergeErrc::LineBreak;
          e.input = p.input;
          e.group = std::string(code_);
          e.heading = std::string(headings_[c]);
          e.line = ((*p.group).*line).value_or(p.group->group_line);
          return e;
        }
      }
    }
    return std::nullopt;
  }

  // The DATA row of an input whose cell (or code rewrite) is the text at `data`.
  static std::optional<std::uint32_t> row_holding(const Present& p, const char* data) {
    const text::ParsedGroup& g = *p.group;
    for (std::uint32_t r = 0; r < g.rows.size(); ++r)
      for (std::uint32_t i = 0; i < g.rows[r].cell_count; ++i)
        if (text::span_text(*g.text, g.cells[g.rows[r].first_cell + i]).data() == data) return r;
    for (const dict::CellEdit& e : p.edits)
      if (e.value.data() == data) return e.row;
    return std::nullopt;
  }

  // Gives a merged row cells of its own, copied from its input row.
  void own_cells(MergedRow& m) {
    if (m.own != kNone) return;
    const std::size_t width = headings_.size();
    const auto at = static_cast<std::uint32_t>(own_cells_.size());
    own_cells_.resize(own_cells_.size() + width);
    for (std::size_t c = 0; c < width; ++c) own_cells_[at + c] = cell_of(m, c);
    m.own = at;
  }

  // One row of an input on its way in: its rewrites and the hash of its KEY texts.
  struct Incoming {
    std::uint32_t row = 0;
    std::span<const dict::CellEdit> edits;
    std::uint64_t hash = 0;
  };

  void merge_input(std::uint32_t k) {
    const Present& p = present_[k];
    const text::ParsedGroup& g = *p.group;
    std::vector<std::string_view> key(key_columns_.size());
    std::vector<std::string> changed;
    std::size_t edit = 0, drop = 0;
    for (std::uint32_t r = 0; r < g.rows.size(); ++r) {
      while (drop < p.drops.size() && p.drops[drop].row < r) ++drop;
      if (drop < p.drops.size() && p.drops[drop].row == r) continue;
      while (edit < p.edits.size() && p.edits[edit].row < r) ++edit;
      std::size_t edit_end = edit;
      while (edit_end < p.edits.size() && p.edits[edit_end].row == r) ++edit_end;
      Incoming in{r, p.edits.subspan(edit, edit_end - edit), 0};
      tables::KeyHash hash;
      for (std::size_t i = 0; i < key.size(); ++i) {
        const std::uint32_t pos = p.key_positions[i];
        key[i] = pos == kNone ? std::string_view() : input_cell(p, g.rows[r], in.edits, pos).value_or(std::string_view());
        hash.add(key[i]);
      }
      in.hash = hash.value();
      merge_row(k, in, key, changed);
    }
    warn_repeated_rows(p.input);
  }

  // The rows of one input, in a group without KEY headings, that repeat an
  // earlier row of the same input exactly: the union by whole rows wrote
  // them once (rows shared by two inputs are the usual overlap, not said).
  void warn_repeated_rows(std::uint32_t input) {
    if (repeated_.empty()) return;
    const std::size_t repeats = repeated_.size();
    std::sort(repeated_.begin(), repeated_.end());
    const auto distinct = std::size_t(std::unique(repeated_.begin(), repeated_.end()) - repeated_.begin());
    repeated_.clear();
    warnings_.push_back(warning(WarningKind::DuplicateRowInFile, code_, std::nullopt,
                                "file[" + std::to_string(input) + "] has " + std::to_string(repeats) + " " +
                                    std::string(code_) +
                                    " row(s) repeating an earlier row of its own exactly; a group merged without KEY "
                                    "headings keeps one copy of identical rows, so " +
                                    std::to_string(repeats + distinct) + " rows were written as " +
                                    std::to_string(distinct) + " \u2014 review the source if the repeats are meant"));
  }

  void merge_row(std::uint32_t k, const Incoming& in, std::span<const std::string_view> key,
                 std::vector<std::string>& changed) {
    const Present& p = present_[k];
    const text::DataRow& row = p.group->rows[in.row];
    const std::uint32_t at = table_.find(in.hash, [&](std::uint32_t m) {
      for (std::size_t i = 0; i < key.size(); ++i)
        if (!same_bytes(key_of(rows_[m], i), key[i])) return false;
      return true;
    });
    if (at == kNone) {
      table_.insert(in.hash);
      rows_.push_back(MergedRow{k, in.row, kNone, p.input});
      // A row read as it stands needs no cells of its own.
      if (!in.edits.empty()) {
        MergedRow& fresh = rows_.back();
        fresh.own = static_cast<std::uint32_t>(own_cells_.size());
        own_cells_.resize(own_cells_.size() + headings_.size());
        update(fresh, p, row, in.edits, /*check=*/false, changed);
      }
      return;
    }
    MergedRow& merged = rows_[at];
    const bool cross_file = present_[merged.present].input != p.input;
    if (!keyed_ && merged.last_input == p.input) repeated_.push_back(at);
    if (keyed_ && merged.last_input == p.input && !duplicate_warned_) {
      duplicate_warned_ = true;
      warnings_.push_back(warning(WarningKind::DuplicateKeyInFile, code_, std::nullopt,
                                  "file[" + std::to_string(p.input) + "] has more than one " + std::string(code_) +
                                      " row with the same KEY " + quoted_list(key) +
                                      " (a data-quality error); later wins, but review the source"));
    }
    merged.last_input = p.input;
    own_cells(merged);
    update(merged, p, row, in.edits, keyed_ && cross_file, changed);
    if (!changed.empty()) {
      revisions_.push_back(RowRevision{std::string(code_), std::vector<std::string>(key.begin(), key.end()),
                                       std::move(changed), p.input});
      changed.clear();
    }
  }

  // A row's cells over a merged row's own ones, heading by heading (later
  // wins); with `check`, the headings whose values really change go to `changed`.
  void update(const MergedRow& merged, const Present& p, const text::DataRow& row,
              std::span<const dict::CellEdit> row_edits, bool check, std::vector<std::string>& changed) {
    Cell* cells = own_cells_.data() + merged.own;
    const auto count = std::min<std::size_t>(p.group->headings.size(), row.cell_count);
    for (std::uint32_t pos = 0; pos < count; ++pos) {
      const std::string_view value = *input_cell(p, row, row_edits, pos);
      const std::uint32_t type = p.first_type + pos;
      Cell& cell = cells[p.column_of[pos]];
      if (check && cell.has_value() && cell.text() != value &&
          !diff::cells_equal(cell.text(), types_[cell.type], value, types_[type])) {
        const std::string_view heading = headings_[p.column_of[pos]];
        if (std::find(changed.begin(), changed.end(), heading) == changed.end()) changed.emplace_back(heading);
      }
      cell = Cell{value.data(), static_cast<std::uint32_t>(value.size()), type};
    }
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
  KeyTable table_;
  std::vector<MergedRow> rows_;  // in order of first appearance of their keys
  std::vector<Cell> own_cells_;  // the own cells of updated rows, `headings_.size()` each
  bool duplicate_warned_ = false;
  std::vector<std::uint32_t> repeated_;  // unkeyed: the merged rows the current input has repeated, once per repeat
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
  QDL_TRY_OK(merge.settle_columns(type_clash));
  merge.merge_rows();
  return merge.finish(view);
}

}  // namespace qdl::merge::detail
