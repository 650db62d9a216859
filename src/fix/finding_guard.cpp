// The findings guard: a pass of fixes may not leave a finding its text did
// not have. Findings are told apart by their rule label, their group and their
// DATA row (counted among the group's rows: lines move when a fix joins them),
// and counted. The driver compares the findings of the fixed text with those
// of the text it was fixed from, and the new ones are laid here to the fixes
// that brought them: those are held back (each listed by the cells it would
// have changed) and the rest carried out again.
// Reads parses and findings; changes nothing.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "dict/custom.hpp"
#include "dict/file_dict.hpp"
#include "fix/key_guard/group_graph.hpp"
#include "fix/planner.hpp"
#include "text/parser.hpp"

namespace qdl::fix::detail {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule10c = "AGS Format Rule 10c";
constexpr std::string_view kRule10cWarning = "Warning (Related to Rule 10c)";
// What a rename of a duplicate heading brings to its group, as its label
// announces: the new name is no dictionary heading (Rule 9), and the heading
// rules follow; and to the file, the call for a DICT group (Rule 18).
constexpr std::string_view kRenameFollowers[] = {"AGS Format Rule 9", "AGS Format Rule 7", "AGS Format Rule 19b"};
constexpr std::string_view kRule18 = "AGS Format Rule 18";

constexpr std::uint32_t kNoRow = UINT32_MAX;

// The first line of the record that holds `line` (a line inside a quoted
// field's line break belongs to the record it started in).
std::uint32_t record_line_of(const text::ParsedFile& parsed, std::uint32_t line) {
  auto it = std::upper_bound(parsed.records.begin(), parsed.records.end(), line,
                             [](std::uint32_t l, const text::RecordSpan& r) { return l < r.line; });
  return it == parsed.records.begin() ? line : std::prev(it)->line;
}

const text::DataRow* row_on_line(const text::ParsedGroup& g, std::uint32_t line) {
  auto it = std::lower_bound(g.rows.begin(), g.rows.end(), line,
                             [](const text::DataRow& r, std::uint32_t l) { return r.line < l; });
  return it != g.rows.end() && it->line == line ? &*it : nullptr;
}

// The first line of every record of group `g`: GROUP, HEADING, UNIT and TYPE
// rows of every block, and the DATA rows.
std::vector<std::uint32_t> group_lines(const text::ParsedGroup& g) {
  std::vector<std::uint32_t> out = header_lines(g);
  for (const text::DataRow& row : g.rows) out.push_back(row.line);
  std::sort(out.begin(), out.end());
  return out;
}

// The place of `line` among `lines` (sorted); UINT32_MAX when it is none of them.
std::uint32_t place_among(const std::vector<std::uint32_t>& lines, std::uint32_t line) {
  auto it = std::lower_bound(lines.begin(), lines.end(), line);
  return it != lines.end() && *it == line ? std::uint32_t(it - lines.begin()) : kNoRow;
}

// The declared parent of a group ("" for none), as the relational rules read it.
std::string declared_parent(const dict::DictContext& dcx, std::string_view code) {
  return validate::declared_parent(dcx, code).value_or(std::string());
}

}  // namespace

std::vector<std::uint32_t> header_lines(const text::ParsedGroup& g) {
  std::vector<std::uint32_t> out{g.group_line};
  for (const auto& line : {g.heading_line, g.unit_line, g.type_line})
    if (line) out.push_back(*line);
  for (const text::GroupBlock& b : g.blocks) {
    out.push_back(b.group_line);
    for (const auto& line : {b.heading_line, b.unit_line, b.type_line})
      if (line) out.push_back(*line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<RowPlace> data_row_at(const text::ParsedFile& parsed, std::uint32_t line) {
  // The group of the last GROUP row above the line holds the row, if any does.
  const auto& occurrences = parsed.group_records;
  auto it = std::upper_bound(occurrences.begin(), occurrences.end(), line,
                             [](std::uint32_t l, const text::GroupOccurrence& o) { return l < o.line; });
  if (it == occurrences.begin()) return std::nullopt;
  const text::ParsedGroup* g = parsed.group(std::prev(it)->code);
  if (!g) return std::nullopt;
  const text::DataRow* row = row_on_line(*g, line);
  if (!row) return std::nullopt;
  return RowPlace{g, std::uint32_t(row - g->rows.data())};
}

FindingTally::FindingTally(const text::ParsedFile& parsed, const validate::FindingsByRule& findings,
                           const FindingTally* source, std::span<const DeletedRow> deleted) {
  for (const text::GroupOccurrence& o : parsed.group_records) group_rows_.push_back(intern(o.code));
  // A group is its GROUP rows: one whose code a fix changed (a character
  // made ASCII) is known by the code it had.
  std::map<std::string_view, std::string_view> was;
  if (source && source->group_rows_.size() == group_rows_.size())
    for (std::size_t k = 0; k < group_rows_.size(); ++k) was.emplace(group_rows_[k], source->group_rows_[k]);
  auto source_code = [&](std::string_view code) {
    auto it = was.find(code);
    return it == was.end() ? intern(code) : it->second;
  };
  // Rows after a deleted one are counted as the rows of the text fixed from.
  std::map<std::string_view, std::vector<std::uint32_t>> gone;
  for (const DeletedRow& d : deleted) gone[d.group].push_back(d.row);
  for (auto& [code, rows] : gone) std::sort(rows.begin(), rows.end());
  auto source_row = [&](std::string_view code, std::uint32_t row) {
    auto it = gone.find(code);
    if (it == gone.end()) return row;
    for (std::uint32_t d : it->second)
      if (d <= row) ++row;
    return row;
  };
  for (const auto& [code, g] : parsed.groups) {
    const std::string_view code_was = source_code(code);
    auto it = gone.find(code_was);
    rows_[code_was] = std::uint32_t(g.rows.size() + (it == gone.end() ? 0 : it->second.size()));
  }

  // The labels come in order: each label's findings are sorted apart, by group and row.
  std::size_t listed = 0;
  for (const auto& [label, list] : findings) listed += list.size();
  ids_.reserve(listed);  // a finding an id at most
  for (const auto& [label, list] : findings) {
    const std::string_view rule = intern(label);
    const std::size_t first = ids_.size();
    const text::ParsedGroup* last = nullptr;  // findings of one group come together
    std::vector<std::uint32_t> last_headers;  // ... and its header_lines
    for (const validate::Finding& f : list) {
      std::string_view group = f.group;
      std::uint32_t row = kNoRow, header = kNoRow;
      if (f.line) {
        const std::uint32_t line = record_line_of(parsed, *f.line);
        if (group.empty()) {
          if (const auto place = data_row_at(parsed, line)) {
            group = place->group->code;
            row = place->row;
          }
        } else {
          if (!last || last->code != group) {
            last = parsed.group(group);
            last_headers = last ? header_lines(*last) : std::vector<std::uint32_t>();
          }
          if (const text::DataRow* r = last ? row_on_line(*last, line) : nullptr)
            row = std::uint32_t(r - last->rows.data());
          else
            header = place_among(last_headers, line);
        }
      }
      if (!group.empty()) group = source_code(group);
      if (row != kNoRow) row = source_row(group, row);
      ids_.push_back(Id{group, row, &f, header});
    }
    std::sort(ids_.begin() + std::ptrdiff_t(first), ids_.end());
    labels_.push_back(Label{rule, first, ids_.size()});
  }
}

std::string_view FindingTally::intern(std::string_view name) {
  if (last_name_ && *last_name_ == name) return *last_name_;
  auto it = names_.find(name);
  if (it == names_.end()) it = names_.emplace(name).first;
  last_name_ = &*it;
  return *it;
}

std::vector<FindingTally::Added> FindingTally::added_in(const FindingTally& after,
                                                       std::span<const std::string> renamed) const {
  std::vector<Added> out;
  const std::unordered_set<std::string_view> renamed_groups(renamed.begin(), renamed.end());
  auto announced = [&](std::string_view rule, const Id& id) {
    if (renamed_groups.empty()) return false;
    return rule == kRule18 ||
           (std::find(std::begin(kRenameFollowers), std::end(kRenameFollowers), rule) != std::end(kRenameFollowers) &&
            renamed_groups.count(id.group) != 0);
  };
  // Labels and each label's findings sorted: walk them together, each
  // finding of `after` taking one of the same kind here while any is left.
  auto label = labels_.begin();
  for (const Label& theirs : after.labels_) {
    while (label != labels_.end() && label->rule < theirs.rule) ++label;
    const bool shared = label != labels_.end() && label->rule == theirs.rule;
    auto here = shared ? ids_.begin() + std::ptrdiff_t(label->begin) : ids_.end();
    const auto end = shared ? ids_.begin() + std::ptrdiff_t(label->end) : ids_.end();
    for (std::size_t k = theirs.begin; k < theirs.end; ++k) {
      const Id& id = after.ids_[k];
      while (here != end && *here < id) ++here;
      if (here != end && !(id < *here)) {
        ++here;
        continue;
      }
      if (announced(theirs.rule, id)) continue;
      auto place = [](std::uint32_t n) { return n == kNoRow ? std::nullopt : std::optional(n); };
      out.push_back(Added{theirs.rule, id.group, place(id.row), id.finding, place(id.header)});
    }
  }
  // A group whose DATA rows were not all kept as they stood (a row made
  // another record, or one made a DATA row) has its rows counted anew:
  // every finding of it could stand on another row.
  std::set<std::string_view> codes;
  for (const auto& [code, n] : rows_) codes.insert(code);
  for (const auto& [code, n] : after.rows_) codes.insert(code);
  for (std::string_view code : codes) {
    auto a = rows_.find(code), b = after.rows_.find(code);
    if (a == rows_.end() || b == after.rows_.end() || a->second != b->second)
      out.push_back(Added{{}, code, std::nullopt, nullptr});
  }
  return out;
}

std::unordered_map<std::uint32_t, std::vector<const text::ParsedGroup*>> groups_by_heading_line(
    const text::ParsedFile& parsed, bool every_block) {
  std::unordered_map<std::uint32_t, std::vector<const text::ParsedGroup*>> out;
  for (const auto& entry : parsed.groups) {
    const text::ParsedGroup& g = entry.second;
    if (g.heading_line) out[*g.heading_line].push_back(&g);
    if (!every_block) continue;
    for (const text::GroupBlock& b : g.blocks) {
      if (!b.heading_line) continue;
      std::vector<const text::ParsedGroup*>& at = out[*b.heading_line];
      if (at.empty() || at.back() != &g) at.push_back(&g);
    }
  }
  return out;
}

PassFacts::PassFacts(const text::ParsedFile& parsed, std::span<const AppliedFix> fixes) {
  std::optional<std::unordered_map<std::uint32_t, std::vector<const text::ParsedGroup*>>> heading_at;
  for (std::uint32_t i = 0; i < fixes.size(); ++i) {
    const AppliedFix& fix = fixes[i];
    if (fix.kind == FixKind::RenameDuplicateHeading && fix.line) {
      if (!heading_at) heading_at = groups_by_heading_line(parsed, true);
      if (const auto at = heading_at->find(*fix.line); at != heading_at->end())
        for (const text::ParsedGroup* g : at->second) renamed_.emplace_back(i, g->code);
    }
    if (fix.kind != FixKind::RecodeAbbreviation) continue;
    for (const TextEdit& e : fix.edits)
      if (deletes_record(fix, e))
        if (const auto place = data_row_at(parsed, e.line))
          deleted_.emplace_back(i, DeletedRow{place->group->code, place->row});
  }
}

std::vector<std::string> PassFacts::renamed(const std::vector<bool>& applied) const {
  std::vector<std::string> out;
  for (const auto& [fix, code] : renamed_)
    if (applied[fix]) out.push_back(code);
  return out;
}

std::vector<DeletedRow> PassFacts::deleted(const std::vector<bool>& applied) const {
  std::vector<DeletedRow> out;
  for (const auto& [fix, row] : deleted_)
    if (applied[fix]) out.push_back(row);
  return out;
}

namespace {

// Per group, the cells whose change may change a relational finding: the
// KEY cells a child row names its parent by (its copy of its parent's KEY),
// every KEY cell of a group that parents one present, and REQUIRED cells,
// which only a character fix can make blank. Other KEY cells are the KEY
// guard's: no fix makes two rows' KEY values equal.
struct Watched {
  std::vector<std::size_t> named, required;
};

class WatchedCells {
 public:
  WatchedCells(const text::ParsedFile& parsed, const dict::DictionaryView& view) : parsed_(parsed), view_(view) {}

  const Watched& in(const text::ParsedGroup& g) {
    auto known = watched_.find(&g);
    if (known != watched_.end()) return known->second;
    const dict::DictContext& cx = context();
    auto positions = [&](const std::vector<std::string>& names) {
      std::vector<std::size_t> out;
      const ColumnFinder column(g, names.size());
      for (const std::string& name : names)
        if (const auto c = column(name)) out.push_back(*c);
      return out;
    };
    Watched w;
    if (parents_.count(g.code)) {
      w.named = positions(dict::headings_with_status(cx, g.code, "KEY"));
    } else if (const std::string parent = declared_parent(cx, g.code); !parent.empty() && parsed_.group(parent)) {
      w.named = positions(dict::headings_with_status(cx, parent, "KEY"));
    }
    w.required = positions(dict::headings_with_status(cx, g.code, "REQUIRED"));
    return watched_.emplace(&g, std::move(w)).first->second;
  }

 private:
  const dict::DictContext& context() {
    if (!dcx_) {
      file_dict_ = dict::file_dict_definitions(parsed_);
      dcx_ = dict::DictContext{view_, &*file_dict_};
      for (const std::string& code : parsed_.group_order) parents_.insert(declared_parent(*dcx_, code));
    }
    return *dcx_;
  }

  const text::ParsedFile& parsed_;
  const dict::DictionaryView& view_;
  std::optional<dict::FileDict> file_dict_;
  std::optional<dict::DictContext> dcx_;
  std::set<std::string> parents_;  // the declared parents of the groups present
  std::unordered_map<const text::ParsedGroup*, Watched> watched_;
};

// Whether an edit meets a watched cell of its row, the row's fields found
// once however many fixes edit it: edits asked in line order reuse the row
// before's (the caller sorts them by line when they come out of order).
class WatchedRow {
 public:
  explicit WatchedRow(const text::ParsedFile& parsed) : parsed_(parsed) {}

  // The last line asked for, if any.
  std::optional<std::uint32_t> line() const { return line_; }

  bool met(std::uint32_t line, bool blanks, const TextEdit& e, const Watched& w) {
    if (line_ != line) {
      text_ = *record_at(parsed_, line);
      named_ = field_chars(text_, w.named, spans_);
      required_read_ = false;
      line_ = line;
    }
    if (blanks && !required_read_) {
      required_ = field_chars(text_, w.required, spans_);
      required_read_ = true;
    }
    return meets(e, named_) || (blanks && meets(e, required_));
  }

 private:
  const text::ParsedFile& parsed_;
  std::optional<std::uint32_t> line_;
  std::string_view text_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> named_, required_;
  bool required_read_ = false;
  std::vector<text::FieldSpan> spans_;
};

}  // namespace

bool may_change_relations(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                          std::span<const AppliedFix> fixes) {
  WatchedCells watched(parsed, view);
  WatchedRow row(parsed);
  // The edits met out of line order, and those after them: sorted first
  // (kept only then: edits come in order mostly).
  struct Edit {
    std::uint32_t line;
    bool blanks;  // a character fix, which can make a cell blank
    const TextEdit* edit;
  };
  std::vector<Edit> later;
  for (const AppliedFix& fix : fixes) {
    if (keeps_values(fix.kind)) continue;
    const bool blanks = fix.kind == FixKind::NormalizeTypography;
    for (const TextEdit& e : fix.edits) {
      if (deletes_record(fix, e)) return true;
      const auto place = data_row_at(parsed, e.line);
      // Header rows, and the rows that define headings and the edition.
      if (!place || !place->group->blocks.empty() || place->group->code == "DICT" || place->group->code == "TRAN")
        return true;
      const Watched& w = watched.in(*place->group);
      if (w.named.empty() && (w.required.empty() || !blanks)) continue;
      if (!later.empty() || (row.line() && *row.line() > e.line))
        later.push_back(Edit{e.line, blanks, &e});
      else if (row.met(e.line, blanks, e, w))
        return true;
    }
  }
  std::sort(later.begin(), later.end(), [](const Edit& a, const Edit& b) { return a.line < b.line; });
  for (const Edit& e : later)
    if (row.met(e.line, e.blanks, *e.edit, watched.in(*data_row_at(parsed, e.line)->group))) return true;
  return false;
}

namespace {

// The fixes carried out, by the lines they edit, read against the text they
// were planned on.
class CarriedFixes {
 public:
  CarriedFixes(const text::ParsedFile& source, std::span<const AppliedFix> fixes, const std::vector<bool>& applied)
      : source_(source), fixes_(fixes) {
    for (std::uint32_t i = 0; i < fixes.size(); ++i) {
      if (!applied[i]) continue;
      every_.push_back(i);
      for (const TextEdit& e : fixes[i].edits) edits_.push_back(Edit{e.line, i, &e});
    }
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.line < b.line; });
  }

  const std::vector<std::uint32_t>& every() const { return every_; }

  // The fixes on `line` whose edits meet the fields `columns` (every fix on it for none).
  std::vector<std::uint32_t> meeting(std::uint32_t line, std::optional<std::span<const std::size_t>> columns) {
    const std::span<const Edit> edits = on(line);
    std::vector<std::uint32_t> out;
    for (const Edit& e : edits)
      if (out.empty() || out.back() != e.fix) out.push_back(e.fix);
    if (!columns || out.empty()) return out;
    const auto fields = field_chars(record_of(line), *columns, spans_);
    const auto meets_fields = [&](std::uint32_t i) {
      return !keeps_values(fixes_[i].kind) &&
             std::any_of(edits.begin(), edits.end(), [&](const Edit& e) { return e.fix == i && meets(*e.edit, fields); });
    };
    out.erase(std::remove_if(out.begin(), out.end(), [&](std::uint32_t i) { return !meets_fields(i); }), out.end());
    return out;
  }

  // The values of the fields `columns` of the record on `line` as the fixes
  // carried out leave it.
  std::vector<std::string> values_after(std::uint32_t line, std::span<const std::size_t> columns) {
    std::vector<const TextEdit*> edits;
    for (const Edit& e : on(line)) edits.push_back(e.edit);
    return record_values(edited_record(record_of(line), std::move(edits)), columns, spans_);
  }

  // The fixes whose edits meet field `column` of a DATA row of group `g`.
  const std::vector<std::uint32_t>& in_column(const text::ParsedGroup& g, std::size_t column) {
    const auto [at, added] = columns_.try_emplace({&g, column});
    if (!added) return at->second;
    std::vector<std::uint32_t>& out = at->second;
    for (const text::DataRow& row : g.rows)
      if (!on(row.line).empty()) {
        const auto met = meeting(row.line, std::span(&column, 1));
        out.insert(out.end(), met.begin(), met.end());
      }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // Every fix on the records of group `g`.
  const std::vector<std::uint32_t>& in_group(const text::ParsedGroup& g) {
    const auto [at, added] = groups_.try_emplace(&g);
    std::vector<std::uint32_t>& out = at->second;
    if (!added) return out;
    for (std::uint32_t line : group_lines(g)) {
      const auto on = meeting(line, std::nullopt);
      out.insert(out.end(), on.begin(), on.end());
    }
    return out;
  }

 private:
  // An edit of a fix carried out, filed under its line.
  struct Edit {
    std::uint32_t line;
    std::uint32_t fix;
    const TextEdit* edit;
  };

  std::string_view record_of(std::uint32_t line) const {
    return *record_at(source_, line);
  }
  // The edits on `line`: in fix order, each fix's in its order.
  std::span<const Edit> on(std::uint32_t line) const {
    const auto [from, to] = std::equal_range(edits_.begin(), edits_.end(), Edit{line, 0, nullptr},
                                             [](const Edit& a, const Edit& b) { return a.line < b.line; });
    return {from, to};
  }

  const text::ParsedFile& source_;
  std::span<const AppliedFix> fixes_;
  std::vector<Edit> edits_;  // by line: one array, where a table of lines would take several times its room
  std::unordered_map<const text::ParsedGroup*, std::vector<std::uint32_t>> groups_;  // in_group's
  std::map<std::pair<const text::ParsedGroup*, std::size_t>, std::vector<std::uint32_t>> columns_;  // in_column's
  std::vector<std::uint32_t> every_;
  std::vector<text::FieldSpan> spans_;
};

// Appends the fixes `indices` to `out`, laid to them for row `row` of `g`
// (none: for no row) at its fields `columns`.
void lay(std::vector<LaidFix>& out, const std::vector<std::uint32_t>& indices, const text::ParsedGroup* g,
         std::uint32_t row, std::span<const std::size_t> columns) {
  for (std::uint32_t i : indices)
    out.push_back(LaidFix{i, g, row, std::vector<std::size_t>(columns.begin(), columns.end())});
}

// Row `r` of `child` lost its parent: its own copy of the parent's KEY
// changed, or the parent rows holding that KEY changed theirs. The fixes
// that changed a cell of either where the two differ afterwards (any cell
// of the link, where none differs), each laid for the row whose cells it
// changed.
void laid_to_lost_parent(CarriedFixes& carried, const text::ParsedFile& source, const dict::DictContext& dcx,
                         const text::ParsedGroup& child, std::uint32_t r, std::vector<LaidFix>& out) {
  const text::DataRow& row = child.rows[r];
  const std::optional<validate::ParentLink> link = validate::parent_link(source, dcx, child);
  if (!link) return;
  const std::vector<std::size_t> in_child(link->in_child.begin(), link->in_child.end());
  const std::vector<std::size_t> in_parent(link->in_parent.begin(), link->in_parent.end());
  const text::ParsedGroup& parent = *link->parent;
  const auto at = [](const std::vector<std::size_t>& columns, const std::vector<std::size_t>& picked) {
    std::vector<std::size_t> out;
    for (std::size_t j : picked) out.push_back(columns[j]);
    return picked.empty() ? columns : out;
  };
  const std::vector<std::string> child_after = carried.values_after(row.line, in_child);
  std::vector<LaidFix> parents;
  std::set<std::size_t> child_differs;
  for (std::size_t k = 0; k < parent.rows.size(); ++k) {
    const text::DataRow& p = parent.rows[k];
    bool same = true;
    for (std::size_t j = 0; j < in_child.size() && same; ++j)
      same = text::group_cell_or_empty(parent, p, in_parent[j]) == text::group_cell_or_empty(child, row, in_child[j]);
    if (!same) continue;
    const std::vector<std::string> parent_after = carried.values_after(p.line, in_parent);
    std::vector<std::size_t> differ;
    for (std::size_t j = 0; j < in_child.size(); ++j)
      if (child_after[j] != parent_after[j]) differ.push_back(j);
    child_differs.insert(differ.begin(), differ.end());
    const std::vector<std::size_t> columns = at(in_parent, differ);
    lay(parents, carried.meeting(p.line, columns), &parent, std::uint32_t(k), columns);
  }
  const std::vector<std::size_t> columns = at(in_child, {child_differs.begin(), child_differs.end()});
  lay(out, carried.meeting(row.line, columns), &child, r, columns);
  out.insert(out.end(), std::make_move_iterator(parents.begin()), std::make_move_iterator(parents.end()));
}

}  // namespace

std::vector<LaidFix> laid_fixes(std::span<const FindingTally::Added> added, const text::ParsedFile& source,
                                const dict::DictionaryView& view, std::span<const AppliedFix> fixes,
                                const std::vector<bool>& applied) {
  CarriedFixes carried(source, fixes, applied);
  std::optional<dict::FileDict> file_dict;  // read once, for the first row that lost its parent
  std::vector<LaidFix> out;
  // A list of fixes laid by a group or the file (for no row) goes in once,
  // however many findings it is laid to: nothing reads it but its fixes.
  std::unordered_set<const std::vector<std::uint32_t>*> laid_whole;
  bool wholesale = false;  // the finding's fixes were such a list
  const auto lay_whole = [&](const std::vector<std::uint32_t>& indices) {
    wholesale = !indices.empty();
    if (wholesale && laid_whole.insert(&indices).second) lay(out, indices, nullptr, 0, {});
  };
  for (const FindingTally::Added& a : added) {
    const text::ParsedGroup* g = source.group(a.group);
    const std::size_t before = out.size();
    wholesale = false;
    const auto none = [&] { return out.size() == before && !wholesale; };
    const std::optional<std::size_t> field = a.finding ? a.finding->location.field_index : std::nullopt;
    const auto in_field = field ? std::span(&*field, 1) : std::span<const std::size_t>();
    if (g && a.row && *a.row < g->rows.size()) {
      const std::uint32_t line = g->rows[*a.row].line;
      if (a.rule == kRule10c || a.rule == kRule10cWarning) {
        if (!file_dict) file_dict = dict::file_dict_definitions(source);
        laid_to_lost_parent(carried, source, dict::DictContext{view, &*file_dict}, *g, *a.row, out);
      } else if (field) {
        lay(out, carried.meeting(line, in_field), g, *a.row, in_field);
      }
      if (none()) lay(out, carried.meeting(line, std::nullopt), g, *a.row, {});
      // A cell no fix of its row changes (a value another row's fix made it
      // repeat): the fixes of its column, each listed on the rows it edits.
      if (none() && field) lay_whole(carried.in_column(*g, *field));
    } else if (g && a.header) {
      // A GROUP, HEADING, UNIT or TYPE row: the fixes of its field, else of the record.
      const std::vector<std::uint32_t> lines = header_lines(*g);
      const std::uint32_t line = *a.header < lines.size() ? lines[*a.header] : 0;
      if (field) lay(out, carried.meeting(line, in_field), nullptr, 0, {});
      if (none()) lay(out, carried.meeting(line, std::nullopt), nullptr, 0, {});
    }
    // Else every fix of the group, else every fix carried out.
    if (none() && g) lay_whole(carried.in_group(*g));
    if (none()) lay_whole(carried.every());
  }
  std::stable_sort(out.begin(), out.end(), [](const LaidFix& a, const LaidFix& b) { return a.fix < b.fix; });
  return out;
}

std::vector<std::uint32_t> fixes_laid_to(std::span<const FindingTally::Added> added, const text::ParsedFile& source,
                                         const dict::DictionaryView& view, std::span<const AppliedFix> fixes,
                                         const std::vector<bool>& applied) {
  std::vector<std::uint32_t> out;
  for (const LaidFix& l : laid_fixes(added, source, view, fixes, applied)) out.push_back(l.fix);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void hold_back(std::span<const LaidFix> laid, int attempt, std::vector<bool>& held) {
  if (attempt >= kMaxAttempts) {
    held.assign(held.size(), true);
    return;
  }
  for (const LaidFix& l : laid) held[l.fix] = true;
}

namespace {

// The groups by the lines their own HEADING, UNIT and TYPE rows start on.
std::unordered_map<std::uint32_t, const text::ParsedGroup*> groups_by_header_line(const text::ParsedFile& parsed) {
  std::unordered_map<std::uint32_t, const text::ParsedGroup*> out;
  for (const auto& [code, g] : parsed.groups)
    for (const auto& at : {g.heading_line, g.unit_line, g.type_line})
      if (at) out.emplace(*at, &g);
  return out;
}

}  // namespace

std::vector<KeyGuard::HeldRow> rows_held_back(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                                              std::span<const AppliedFix> fixes, std::span<const LaidFix> laid,
                                              const std::vector<bool>& held, const std::vector<bool>& was_held) {
  std::vector<KeyGuard::HeldRow> out;
  // Read for the first row listed: each group's KEY columns, and the groups by their header lines.
  std::optional<std::vector<KeyColumns>> keys;
  std::unordered_map<const text::ParsedGroup*, const KeyColumns*> keys_of;
  std::optional<std::unordered_map<std::uint32_t, const text::ParsedGroup*>> headed_at;
  std::vector<text::FieldSpan> spans;
  // Lists the cells of `fix` on `line` of `g` (a DATA row's with its KEY values when `row`); false for none.
  const auto list = [&](std::uint32_t fix, const text::ParsedGroup& g, bool row, std::uint32_t line,
                        std::span<const std::size_t> columns) {
    if (!keys) {
      keys = key_columns(parsed, view);
      for (const KeyColumns& k : *keys) keys_of.emplace(k.group, &k);
    }
    const auto k = keys_of.find(&g);
    const auto key =
        row && k != keys_of.end() ? std::span<const std::size_t>(k->second->columns) : std::span<const std::size_t>();
    // Every cell the fix changes on the row: a fix a guard holds back is held back whole (a
    // fix that parts by cell is weighed a part, one cell, at a time).
    std::vector<SkippedCodeFix> cells = listed_cells(g, key, *record_at(parsed, line), line, fixes[fix], {}, spans);
    const bool any = !cells.empty();
    out.push_back(KeyGuard::HeldRow{fix, line, {columns.begin(), columns.end()}, std::move(cells)});
    return any;
  };
  auto next = laid.begin();
  for (std::uint32_t i = 0; i < fixes.size(); ++i) {
    bool on_row = false;
    for (; next != laid.end() && next->fix == i; ++next)
      if (next->group && !was_held[i])
        on_row = list(i, *next->group, true, next->group->rows[next->row].line, next->columns) || on_row;
    if (!held[i] || was_held[i] || on_row) continue;
    // Laid to no row of its own: the cells of every row it edits, each once.
    std::set<std::uint32_t> lines;
    for (const TextEdit& e : fixes[i].edits) lines.insert(e.line);
    for (std::uint32_t line : lines)
      if (const auto place = data_row_at(parsed, line))
        list(i, *place->group, true, line, {});
      else {
        if (!headed_at) headed_at = groups_by_header_line(parsed);
        if (const auto g = headed_at->find(line); g != headed_at->end()) list(i, *g->second, false, line, {});
      }
  }
  return out;
}

}  // namespace qdl::fix::detail

namespace qdl::fix {

Expected<GuardedText, text::ParseError> fix_text_guarded(std::string_view text, const text::ParsedFile& parsed,
                                                         const validate::FindingsByRule& findings,
                                                         const dict::DictionaryView& view,
                                                         std::span<const AppliedFix> fixes,
                                                         const FindingsJudge& judge) {
  const detail::FindingTally before(parsed, findings);
  const detail::PassFacts facts(parsed, fixes);
  const detail::KeyGuard guard(parsed, view, fixes);
  std::vector<bool> held(fixes.size(), false);
  text::ParseOptions lossy;
  lossy.lossy = true;
  for (int attempt = 1;; ++attempt) {
    TextLayerResult fixed = detail::apply_guarded(text, /*had_bom=*/false, fixes, detail::Guarding{&guard, &held});
    if (std::find(fixed.applied.begin(), fixed.applied.end(), true) == fixed.applied.end())
      return GuardedText{std::move(fixed), findings};
    QDL_TRY(reparsed, text::parse_document(fixed.text, lossy));
    validate::FindingsByRule judged = judge(reparsed);
    const detail::FindingTally after(reparsed, judged, &before, facts.deleted(fixed.applied));
    const auto added = before.added_in(after, facts.renamed(fixed.applied));
    if (added.empty()) return GuardedText{std::move(fixed), std::move(judged)};
    detail::hold_back(detail::laid_fixes(added, parsed, view, fixes, fixed.applied), attempt, held);
  }
}

}  // namespace qdl::fix
