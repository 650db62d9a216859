// Relational: how the rows of one document relate to each other. Reports rules
// 10a (KEY headings present, KEY combinations unique), 10b (REQUIRED headings
// present and filled) and 10c (each child row has its parent row), the 10c
// warning for rows that claim no parent and the 10c FYI note on KEY fields
// owned by an undeclared group; then the record-link rules (record_links.cpp).
// Reads the document, the dictionary view with the document's own DICT, and
// the two tier switches. Adds findings only.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "dict/custom.hpp"
#include "dict/file_dict.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/families.hpp"
#include "validate/rules/repeats.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule10a = "AGS Format Rule 10a";
constexpr std::string_view kRule10b = "AGS Format Rule 10b";
constexpr std::string_view kRule10c = "AGS Format Rule 10c";
constexpr std::string_view kRule10cWarning = "Warning (Related to Rule 10c)";
constexpr std::string_view kRule10cFyi = "FYI (Related to Rule 10c)";

constexpr std::string_view kUndefined =
    "Could not check parent entries: group not defined in the standard dictionary or DICT group.";
constexpr std::string_view kBlankParent = "Parent group is left blank in the dictionary.";

// Groups whose rows are never held against a parent.
constexpr std::string_view kExempt[] = {"PROJ", "TRAN", "ABBR", "DICT", "UNIT", "TYPE",
                                        "LOCA", "FILE", "LBSG", "PREM", "STND"};

bool is_exempt(std::string_view code) {
  for (std::string_view e : kExempt)
    if (e == code) return true;
  return false;
}

using Positions = std::vector<std::uint32_t>;

// For each name, the position of the first heading equal to it (none if absent).
std::vector<std::optional<std::uint32_t>> heading_positions(const std::vector<std::string>& headings,
                                                            const std::vector<std::string>& names) {
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::optional<std::uint32_t> pos;
    for (std::size_t i = 0; i < headings.size(); ++i) {
      if (headings[i] == name) {
        pos = std::uint32_t(i);
        break;
      }
    }
    out.push_back(pos);
  }
  return out;
}

// The KEY tuple of one row: its cells at `positions`, borrowed from the
// document. A position past the row's end reads as the empty text.
struct TupleRef {
  const text::ParsedGroup* group;
  const text::DataRow* row;
  const Positions* positions;

  std::size_t size() const { return positions->size(); }
  std::string_view at(std::size_t j) const {
    return text::group_cell(*group, *row, (*positions)[j]).value_or(std::string_view());
  }
  std::string joined() const {
    std::string out;
    for (std::size_t j = 0; j < size(); ++j) {
      if (j) out += '|';
      out += at(j);
    }
    return out;
  }
};

struct TupleHash {
  std::size_t operator()(const TupleRef& t) const noexcept {
    std::size_t h = 0x9e3779b97f4a7c15ull ^ t.size();
    for (std::size_t j = 0; j < t.size(); ++j)
      h = (h ^ std::hash<std::string_view>{}(t.at(j))) * 0x100000001b3ull + (h >> 29);
    return h;
  }
};

// Exact bytes: letter case and white space count.
struct TupleEq {
  bool operator()(const TupleRef& a, const TupleRef& b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j)
      if (a.at(j) != b.at(j)) return false;
    return true;
  }
};

using TupleSet = std::unordered_set<TupleRef, TupleHash, TupleEq>;

// A parent's tuple set, built the first time a child names the parent. The
// positions are owned here so the set's keys stay valid for the whole call.
struct ParentKeys {
  Positions positions;
  TupleSet tuples;
};

Location cell_row(std::uint32_t r) {
  Location loc;
  loc.target = LocationTarget::Cell;
  loc.data_row = r;
  return loc;
}

Location heading_named(const std::string& name) {
  Location loc;
  loc.target = LocationTarget::Heading;
  loc.heading = name;
  return loc;
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

class Relational {
 public:
  Relational(const RuleContext& cx, FindingsByRule& out)
      : doc_(cx.parsed), options_(cx.options), file_dict_(dict::file_dict_definitions(cx.parsed)),
        dcx_{cx.view, &file_dict_}, out_(out) {}

  void run() {
    for (const std::string& code : doc_.group_order) {
      const text::ParsedGroup& g = *doc_.group(code);
      check_keys_unique(g);
      check_required(g);
      if (is_exempt(g.code)) continue;
      check_parent_rows(g);
      if (options_.include_fyi) note_undeclared_owners(g);
    }
  }

 private:
  std::vector<std::string> key_headings(std::string_view group, std::string_view part) const {
    return dict::headings_with_status(dcx_, group, part);
  }

  // The declared parent: "" for a blank one, none when no dictionary defines the group.
  std::optional<std::string> declared_parent(std::string_view code) const {
    if (auto def = dict::lookup_group(dcx_.view, code)) return std::string(def->parent);
    if (auto p = dict::file_dict_parent(file_dict_, code)) return *p == "-" ? std::string() : std::string(*p);
    return std::nullopt;
  }

  // Rule 10a.
  void check_keys_unique(const text::ParsedGroup& g) {
    const std::vector<std::string> keys = key_headings(g.code, "KEY");
    if (keys.empty()) return;
    const auto found = heading_positions(g.headings, keys);
    bool complete = true;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (found[k]) continue;
      complete = false;
      if (g.heading_line)
        add_finding(out_, kRule10a, g.heading_line, g.code, "KEY field " + keys[k] + " is not present.",
                    heading_named(keys[k]));
    }
    if (!complete || g.rows.empty()) return;
    Positions positions;
    for (const auto& p : found) positions.push_back(*p);

    const std::vector<bool> repeated = detail::rows_with_repeated_keys(
        g.rows.size(),
        [&](std::uint32_t r) -> std::optional<std::uint64_t> {
          const text::DataRow& row = g.rows[r];
          std::uint64_t h = 0x9e3779b97f4a7c15ull;
          for (std::uint32_t p : positions) {
            std::string_view v;
            if (p < row.cell_count) {
              const text::Span s = g.cells[row.first_cell + p];
              v = std::string_view(g.text->data() + s.start, s.end - s.start);
            }
            h = detail::hash_bytes(v, h);
          }
          return h;
        },
        [&](std::uint32_t a, std::uint32_t b) {
          return TupleEq{}(TupleRef{&g, &g.rows[a], &positions}, TupleRef{&g, &g.rows[b], &positions});
        });
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
      TupleRef t{&g, &g.rows[r], &positions};
      if (!repeated[r]) continue;
      add_finding(out_, kRule10a, g.rows[r].line, g.code, "Duplicate KEY field combination: " + t.joined(),
                  cell_row(std::uint32_t(r + 1)));
    }
  }

  // Rule 10b.
  void check_required(const text::ParsedGroup& g) {
    const std::vector<std::string> required = key_headings(g.code, "REQUIRED");
    if (required.empty()) return;
    const auto found = heading_positions(g.headings, required);
    std::vector<bool> is_required(g.headings.size(), false);
    Positions present;
    for (std::size_t q = 0; q < required.size(); ++q) {
      if (found[q]) {
        is_required[*found[q]] = true;
        present.push_back(*found[q]);
      } else if (g.heading_line) {
        add_finding(out_, kRule10b, g.heading_line, g.code, "REQUIRED field " + required[q] + " is not present.",
                    heading_named(required[q]));
      }
    }
    if (present.empty() || g.rows.empty()) return;
    std::vector<bool> empty_here(g.headings.size(), false);
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
      const text::DataRow& row = g.rows[r];
      bool any_empty = false;
      for (std::uint32_t p : present) {
        auto cell = text::group_cell(g, row, p);
        empty_here[p] = !cell || blank(*cell);
        any_empty = any_empty || empty_here[p];
      }
      if (!any_empty) continue;
      // The row as "DATA|cell|??HEADING??|..." over the heading positions only.
      std::string shown = "DATA";
      for (std::size_t j = 0; j < g.headings.size(); ++j) {
        shown += '|';
        if (is_required[j] && empty_here[j]) {
          shown += "??" + g.headings[j] + "??";
        } else {
          shown += text::group_cell(g, row, j).value_or(std::string_view());
        }
      }
      add_finding(out_, kRule10b, row.line, g.code, "Empty REQUIRED fields: " + shown,
                  cell_row(std::uint32_t(r + 1)));
    }
  }

  const TupleSet& parent_tuples(const text::ParsedGroup& parent, const std::vector<std::string>& parent_keys) {
    auto it = parent_cache_.find(parent.code);
    if (it != parent_cache_.end()) return it->second.tuples;
    ParentKeys& entry = parent_cache_[parent.code];
    for (const auto& p : heading_positions(parent.headings, parent_keys)) entry.positions.push_back(*p);
    entry.tuples.reserve(parent.rows.size());
    for (const text::DataRow& row : parent.rows) entry.tuples.insert(TupleRef{&parent, &row, &entry.positions});
    return entry.tuples;
  }

  // Rule 10c.
  void check_parent_rows(const text::ParsedGroup& g) {
    const std::optional<std::string> parent = declared_parent(g.code);
    if (!parent) {
      add_finding(out_, kRule10c, std::nullopt, g.code, std::string(kUndefined));
      return;
    }
    if (parent->empty()) {
      add_finding(out_, kRule10c, std::nullopt, g.code, std::string(kBlankParent));
      return;
    }
    const std::string& q = *parent;
    const text::ParsedGroup* pg = doc_.group(q);
    if (!pg) {
      add_finding(out_, kRule10c, std::nullopt, g.code, "Parent group " + q + " is not in the file.");
      return;
    }
    const std::vector<std::string> parent_keys = key_headings(q, "KEY");
    if (parent_keys.empty()) {
      add_finding(out_, kRule10c, std::nullopt, g.code, "No KEY fields are defined in the parent group (" + q + ").");
      return;
    }
    const std::vector<std::string> child_keys = key_headings(g.code, "KEY");
    std::vector<std::string> not_child;
    for (const std::string& k : parent_keys)
      if (std::find(child_keys.begin(), child_keys.end(), k) == child_keys.end()) not_child.push_back(k);
    if (!not_child.empty()) {
      add_finding(out_, kRule10c, std::nullopt, g.code,
                  join(not_child, ", ") + " defined as KEY field(s) in the parent group (" + q +
                      ") but not in the child group.");
      return;
    }
    const auto in_child = heading_positions(g.headings, parent_keys);
    const auto in_parent = heading_positions(pg->headings, parent_keys);
    for (std::size_t k = 0; k < parent_keys.size(); ++k) {
      if (in_child[k] && in_parent[k]) continue;
      if (g.heading_line)
        add_finding(out_, kRule10c, g.heading_line, g.code,
                    "Could not check parent entries: KEY fields missing in " + g.code + " or " + q + " (see Rule 10a).");
      return;
    }
    Positions positions;
    for (const auto& p : in_child) positions.push_back(*p);
    const TupleSet& tuples = parent_tuples(*pg, parent_keys);
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
      TupleRef t{&g, &g.rows[r], &positions};
      bool all_blank = true;
      for (std::size_t j = 0; j < t.size() && all_blank; ++j) all_blank = blank(t.at(j));
      if (all_blank) {
        if (options_.include_warnings)
          add_finding(out_, kRule10cWarning, g.rows[r].line, g.code,
                      "Parentage not checked: every " + q + " key field on this row (" + join(parent_keys, ", ") +
                          ") is empty, so the row claims no parent; a standalone record and a blanked key look the "
                          "same here.",
                      cell_row(std::uint32_t(r + 1)), Severity::Warning);
        continue;
      }
      // Looked up with the exact texts, blanks included.
      if (!tuples.count(t))
        add_finding(out_, kRule10c, g.rows[r].line, g.code,
                    "No parent entry in " + q + " for KEY combination: " + t.joined(),
                    cell_row(std::uint32_t(r + 1)));
    }
  }

  // The 10c FYI note: KEY fields under another group's prefix that hold that
  // group's whole KEY set, while the declared parent is a different group.
  void note_undeclared_owners(const text::ParsedGroup& g) {
    const std::optional<std::string> parent = declared_parent(g.code);
    if (!parent || parent->empty()) return;
    const std::vector<std::string> keys = key_headings(g.code, "KEY");
    if (keys.empty()) return;
    const auto ancestors = dict::group_lineage(dcx_, g.code);
    std::map<std::string, std::vector<std::string>> by_prefix;  // ordered by the prefix's bytes
    for (const std::string& k : keys) {
      std::size_t underscore = k.find('_');
      if (underscore == std::string::npos) continue;
      std::string prefix = k.substr(0, underscore);
      if (ancestors.count(prefix)) continue;
      by_prefix[prefix].push_back(k);
    }
    if (by_prefix.empty()) return;
    const std::unordered_set<std::string_view> key_set(keys.begin(), keys.end());
    std::vector<std::string_view> candidates;
    for (const auto& [prefix, names] : by_prefix) {
      const std::vector<std::string> owner_keys = key_headings(prefix, "KEY");
      if (owner_keys.empty()) continue;
      bool covered = true;
      for (const std::string& k : owner_keys) covered = covered && key_set.count(k);
      if (covered) candidates.push_back(prefix);
    }
    std::vector<std::set<std::string, std::less<>>> lineages;
    lineages.reserve(candidates.size());
    for (std::string_view c : candidates) lineages.push_back(dict::group_lineage(dcx_, c));
    const std::string& q = *parent;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      bool ancestor_of_other = false;
      for (std::size_t j = 0; j < candidates.size() && !ancestor_of_other; ++j)
        ancestor_of_other = j != i && lineages[j].count(candidates[i]);
      if (ancestor_of_other) continue;
      const std::string p(candidates[i]);
      Location loc;
      loc.target = LocationTarget::Group;
      add_finding(out_, kRule10cFyi, g.heading_line, g.code,
                  g.code + " keys on " + join(by_prefix[p], ", ") + ", owned by " + p + ", while declaring " + q +
                      " as its parent. Every KEY field of " + p + " is present in " + g.code +
                      ", so those cells identify an " + p + " row too — and Rule 10c checks the declared " + q +
                      " link only, so nothing verifies that row exists.",
                  std::move(loc), Severity::Fyi);
    }
  }

  const text::ParsedFile& doc_;
  const ValidateOptions& options_;
  const dict::FileDict file_dict_;
  const dict::DictContext dcx_;
  FindingsByRule& out_;
  std::unordered_map<std::string, ParentKeys> parent_cache_;
};

}  // namespace

void check_relational(const RuleContext& cx, FindingsByRule& out) {
  Relational(cx, out).run();
  check_record_links(cx.parsed, out);
}

}  // namespace qdl::validate
