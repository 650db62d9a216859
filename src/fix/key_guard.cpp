// The KEY guard: a fix that changes cells may not make two rows of a group
// hold the same KEY values when they held different ones. The applier asks
// it once every fix in play can be carried out, with the records as those
// fixes would leave them; it reads KEY cells from the text alone, so it
// judges what is written, whichever fixes wrote it.
#include <algorithm>

#include "dict/custom.hpp"
#include "dict/file_dict.hpp"
#include "fix/planner.hpp"
#include "text/parser.hpp"
#include "unicode/unicode.hpp"

namespace qdl::fix {

std::vector<KeyColumns> key_columns(const text::ParsedFile& parsed, const dict::DictionaryView& view) {
  const dict::FileDict file_dict = dict::file_dict_definitions(parsed);
  const dict::DictContext dcx{view, &file_dict};
  std::vector<KeyColumns> out;
  for (const std::string& code : parsed.group_order) {
    const text::ParsedGroup* g = parsed.group(code);
    KeyColumns k{g, dict::headings_with_status(dcx, code, "KEY"), {}};
    bool complete = !k.names.empty();
    for (const std::string& name : k.names) {
      auto it = std::find(g->headings.begin(), g->headings.end(), name);
      if (it == g->headings.end()) {
        complete = false;
        break;
      }
      k.columns.push_back(std::size_t(it - g->headings.begin()));
    }
    if (complete) out.push_back(std::move(k));
  }
  return out;
}

namespace detail {
namespace {

// One KEY value of a tuple, length first, so that tuples compare as strings.
void append_value(std::string& key, std::string_view value) {
  const auto n = std::uint32_t(value.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(value);
}

std::string row_key(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns) {
  std::string key;
  for (std::size_t c : columns) append_value(key, text::group_cell_or_empty(g, row, c));
  return key;
}

// The KEY values of a DATA record's text, read as the parser reads its cells
// (a missing cell reads empty).
std::string record_key(std::string_view record, std::span<const std::size_t> columns,
                       std::vector<text::FieldSpan>& spans) {
  text::scan_field_spans(record, spans);
  std::string key;
  for (std::size_t c : columns)
    append_value(key, c + 1 < spans.size() ? text::unquote_field(record, spans[c + 1]) : std::string());
  return key;
}

// Fixes whose edits keep every value of a row as it was.
bool keeps_values(FixKind kind) { return kind == FixKind::PadShortRow || kind == FixKind::QuoteUnquotedRow; }

}  // namespace

KeyGuard::KeyGuard(const text::ParsedFile& parsed, const dict::DictionaryView& view,
                   std::span<const AppliedFix> fixes) {
  std::vector<std::uint32_t> lines;
  for (const AppliedFix& fix : fixes)
    if (!keeps_values(fix.kind))
      for (const TextEdit& e : fix.edits) lines.push_back(e.line);
  if (lines.empty()) return;
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());

  for (const KeyColumns& k : key_columns(parsed, view)) {
    const text::ParsedGroup& g = *k.group;
    const auto group = std::uint32_t(groups_.size());
    const std::size_t first = rows_.size();
    for (const text::DataRow& row : g.rows)
      if (std::binary_search(lines.begin(), lines.end(), row.line)) rows_.push_back(Row{row.line, group, {}});
    if (rows_.size() == first) continue;
    Group guarded{k.columns, {}};
    guarded.held.reserve(g.rows.size());
    std::size_t next = first;
    for (const text::DataRow& row : g.rows) {
      std::string key = row_key(g, row, k.columns);
      ++guarded.held[std::hash<std::string>{}(key)];
      if (next < rows_.size() && rows_[next].line == row.line) rows_[next++].key = std::move(key);
    }
    groups_.push_back(std::move(guarded));
  }
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.line < b.line; });
}

bool KeyGuard::take_out(std::span<const EditedRecord> records, std::span<const AppliedFix> fixes,
                        std::vector<bool>& in_play) const {
  if (rows_.empty()) return false;

  // The guarded rows whose KEY values the fixes in play change or delete.
  struct Changed {
    const Row* row;
    const EditedRecord* record;
    std::string key;  // the values afterwards (none when deleted)
  };
  std::vector<Changed> changed;
  std::vector<text::FieldSpan> spans;
  for (const EditedRecord& rec : records) {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), rec.line,
                               [](const Row& r, std::uint32_t line) { return r.line < line; });
    if (it == rows_.end() || it->line != rec.line) continue;
    if (rec.deleted) {
      changed.push_back(Changed{&*it, &rec, {}});
      continue;
    }
    std::string key = record_key(rec.after, groups_[it->group].columns, spans);
    if (key != it->key) changed.push_back(Changed{&*it, &rec, std::move(key)});
  }
  if (changed.empty()) return false;

  // Values of one group, as map keys.
  auto in_group = [](std::uint32_t group, std::string_view key) {
    std::string out(reinterpret_cast<const char*>(&group), sizeof group);
    return out.append(key);
  };
  // A row no fix changes holds its values afterwards.
  std::unordered_map<std::string, std::uint32_t> leaving;  // values -> changed rows that held them
  for (const Changed& c : changed) ++leaving[in_group(c.row->group, c.row->key)];
  auto held_after = [&](std::uint32_t group, const std::string& key) {
    const auto& held = groups_[group].held;
    auto h = held.find(std::hash<std::string>{}(key));
    if (h == held.end()) return false;
    auto l = leaving.find(in_group(group, key));
    return h->second > (l == leaving.end() ? 0 : l->second);
  };

  // The fixes in play that edit each changed row, in plan order.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> editing;
  for (const Changed& c : changed) editing[c.row->line];
  for (std::uint32_t i = 0; i < fixes.size(); ++i) {
    if (!in_play[i]) continue;
    for (const TextEdit& e : fixes[i].edits) {
      auto it = editing.find(e.line);
      if (it != editing.end() && (it->second.empty() || it->second.back() != i)) it->second.push_back(i);
    }
  }
  // The last fix in plan order whose edits meet the row's KEY cells (any
  // fix editing the row, if none does).
  auto last_culprit = [&](const Changed& c) -> std::optional<std::uint32_t> {
    const std::string_view before = c.record->before;
    text::scan_field_spans(before, spans);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> key_fields;  // characters, both ends counted
    for (std::size_t col : groups_[c.row->group].columns) {
      if (col + 1 >= spans.size()) continue;
      const text::FieldSpan& f = spans[col + 1];
      const auto start = std::uint32_t(unicode::count_chars(before.substr(0, f.start)));
      key_fields.emplace_back(start,
                              start + std::uint32_t(unicode::count_chars(before.substr(f.start, f.end - f.start))));
    }
    const std::vector<std::uint32_t>& candidates = editing[c.row->line];
    for (auto i = candidates.rbegin(); i != candidates.rend(); ++i) {
      if (keeps_values(fixes[*i].kind)) continue;
      for (const TextEdit& e : fixes[*i].edits)
        if (e.line == c.row->line && std::any_of(key_fields.begin(), key_fields.end(), [&](const auto& f) {
              return e.start <= f.second && e.end >= f.first;
            }))
          return *i;
    }
    return candidates.empty() ? std::nullopt : std::optional(candidates.back());
  };

  // Changed rows by the values they take. Where rows that held different
  // values would take the same, the rows that held one set of them keep
  // it: the unchanged row's, else those of the row whose last fix comes
  // first in plan order. Every other row loses its last fix.
  std::unordered_map<std::string, std::vector<const Changed*>> taking;
  for (const Changed& c : changed)
    if (!c.record->deleted) taking[in_group(c.row->group, c.key)].push_back(&c);
  std::vector<std::uint32_t> out;
  for (const auto& entry : taking) {
    const std::vector<const Changed*>& rows = entry.second;
    const bool held = held_after(rows.front()->row->group, rows.front()->key);
    const bool merges = held || std::any_of(rows.begin(), rows.end(), [&](const Changed* c) {
                          return c->row->key != rows.front()->row->key;
                        });
    if (!merges) continue;
    std::vector<std::optional<std::uint32_t>> culprits;
    const std::string* keeper = nullptr;  // the values before of the rows that keep theirs
    std::optional<std::uint32_t> earliest;
    for (const Changed* c : rows) {
      culprits.push_back(last_culprit(*c));
      if (!held && culprits.back() && (!earliest || *culprits.back() < *earliest)) {
        earliest = culprits.back();
        keeper = &c->row->key;
      }
    }
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (culprits[r] && !(keeper && rows[r]->row->key == *keeper)) out.push_back(*culprits[r]);
  }
  for (std::uint32_t i : out) in_play[i] = false;
  return !out.empty();
}

}  // namespace detail
}  // namespace qdl::fix
