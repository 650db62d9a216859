// Groups: the metadata groups of a document. Reports rules 13 and 14 (PROJ and
// TRAN hold exactly one DATA row), the TRAN_AGS edition warning, rule 15
// (units declared in UNIT) and rule 17 (types declared in TYPE), and runs the
// abbreviation (rule 16) and DICT (rule 18) steps in their places. Reads the
// document, the view's edition, both tier switches and, for rule 18, the
// findings of earlier families.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "common/bytes.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/groups.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule13 = "AGS Format Rule 13";
constexpr std::string_view kRule14 = "AGS Format Rule 14";
constexpr std::string_view kRule15 = "AGS Format Rule 15";
constexpr std::string_view kRule17 = "AGS Format Rule 17";
constexpr std::string_view kRule14Warning = "Warning (Related to Rule 14)";
constexpr std::string_view kFyi = "FYI";
constexpr std::string_view kRule16Warning = "Warning (Related to Rule 16)";
constexpr std::string_view kRule16Fyi = "FYI (Related to Rule 16)";

constexpr std::string_view kNoUnitGroup = "UNIT group not found.";
constexpr std::string_view kNoTypeGroup = "TYPE group not found.";
constexpr std::string_view kBlankType =
    " is blank: every heading needs a data type, defined in the TYPE group.";  // after the heading

// TRAN_AGS values that name an edition ("4.0" included).
constexpr std::string_view kKnownEditions[] = {"4.0.3", "4.0.4", "4.1", "4.1.1", "4.2", "4.0"};

void require_single_row_group(const text::ParsedFile& doc, std::string_view code, std::string_view label,
                              FindingsByRule& out) {
  const text::ParsedGroup* g = doc.group(code);
  const std::string group(code);
  if (!g) {
    add_finding(out, label, std::nullopt, group, group + " group not found.");
    return;
  }
  if (g->rows.empty()) {
    add_finding(out, label, g->group_line, group, "The " + group + " group must contain at least one DATA row.");
    return;
  }
  for (std::size_t r = 1; r < g->rows.size(); ++r)
    add_finding(out, label, g->rows[r].line, group, "The " + group + " group must contain only one DATA row.");
}

void check_tran_ags_version(const text::ParsedFile& doc, std::string_view label, Severity severity,
                            FindingsByRule& out) {
  const text::ParsedGroup* tran = doc.group("TRAN");
  if (!tran || tran->rows.empty()) return;
  std::optional<std::size_t> at = find_heading(*tran, "TRAN_AGS");
  if (!at) return;
  std::optional<std::string_view> cell = text::group_cell(*tran, tran->rows.front(), *at);
  if (!cell) return;
  std::string_view value = unicode::trim(*cell);
  if (value.empty()) return;
  for (std::string_view known : kKnownEditions)
    if (value == known) return;
  add_finding(out, label, std::nullopt, "TRAN",
              "TRAN_AGS is not a recognized AGS4 version: " + unicode::quoted_literal(value) +
                  ". The standard editions are 4.0.3 / 4.0.4 / 4.1 / 4.1.1 / 4.2.",
              {}, severity);
}

// A set of declared texts: one column's distinct values.
bool contains(const std::vector<std::string_view>& sorted, std::string_view text) {
  return std::binary_search(sorted.begin(), sorted.end(), text);
}

std::vector<std::string_view> declared_in(const text::ParsedFile& doc, std::string_view code,
                                          std::string_view heading) {
  const text::ParsedGroup* g = doc.group(code);
  if (!g) return {};
  std::optional<std::size_t> at = find_heading(*g, heading);
  return at ? distinct_column_values(*g, *at) : std::vector<std::string_view>{};
}

// Rule 15.
void check_units(const text::ParsedFile& doc, GroupList groups, FindingsByRule& out) {
  if (!doc.group("UNIT")) {
    add_finding(out, kRule15, std::nullopt, "UNIT", std::string(kNoUnitGroup));
    return;
  }
  // Unit -> where it was first used; iterates in byte order of the units.
  std::map<std::string_view, std::string> used;
  const auto note_first_use = [&used](std::string_view unit, auto&& describe) {
    if (unit.empty() || unit == "UNIT" || used.count(unit)) return;
    used.emplace(unit, describe());
  };
  for (const text::ParsedGroup* group : groups) {
    const text::ParsedGroup& g = *group;
    for (const std::string& unit : g.units) note_first_use(unit, [&] { return "the UNIT row of " + g.code; });
    for (std::size_t i = 0; i < g.types.size(); ++i) {
      if (unicode::trim(g.types[i]) != "PU") continue;
      const std::string heading = i < g.headings.size() ? g.headings[i] : std::string("?");
      for (std::string_view unit : distinct_column_values(g, i))
        note_first_use(unit, [&] { return "column " + heading + " of " + g.code; });
    }
  }
  const std::vector<std::string_view> declared = declared_in(doc, "UNIT", "UNIT_UNIT");
  for (const auto& [unit, where] : used) {
    if (contains(declared, unit)) continue;
    add_finding(out, kRule15, std::nullopt, "UNIT",
                "Unit " + unicode::quoted_literal(unit) + " (first used in " + where +
                    ") is not defined in the UNIT group.");
  }
}

// Rule 17, a heading without a data type: its TYPE entry is blank. Judged
// whether or not the file has a TYPE group; an entry past the HEADING row is
// left to Rule 4.
void report_blank_types(GroupList groups, FindingsByRule& out) {
  for (const text::ParsedGroup* group : groups) {
    const text::ParsedGroup& g = *group;
    if (!g.type_line) continue;
    const std::size_t n = std::min(g.types.size(), g.headings.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!unicode::trim(g.types[i]).empty()) continue;
      add_finding(out, kRule17, g.type_line, g.code, "Data type of " + g.headings[i] + std::string(kBlankType));
    }
  }
}

// Rule 17.
void check_types(const text::ParsedFile& doc, GroupList groups, FindingsByRule& out) {
  report_blank_types(groups, out);
  if (!doc.group("TYPE")) {
    add_finding(out, kRule17, std::nullopt, "TYPE", std::string(kNoTypeGroup));
    return;
  }
  const std::vector<std::string_view> declared = declared_in(doc, "TYPE", "TYPE_TYPE");
  std::set<std::string_view> used;
  for (const text::ParsedGroup* group : groups) {
    for (const std::string& type : group->types) {
      std::string_view t = unicode::trim(type);
      if (!t.empty() && t != "TYPE") used.insert(t);
    }
  }
  for (std::string_view type : used) {
    if (contains(declared, type)) continue;
    add_finding(out, kRule17, std::nullopt, "TYPE",
                "Data type " + unicode::quoted_literal(type) + " is not defined in the TYPE group.");
  }
}

}  // namespace

std::optional<std::size_t> find_heading(const text::ParsedGroup& group, std::string_view name) {
  for (std::size_t i = 0; i < group.headings.size(); ++i)
    if (group.headings[i] == name) return i;
  return std::nullopt;
}

std::vector<std::string_view> distinct_column_values(const text::ParsedGroup& group, std::size_t column) {
  // A column repeats few values (codes, units): each distinct value is kept
  // once, found among the few met so far by a scan, among many through a
  // hash set; only the distinct ones are sorted.
  constexpr std::size_t kScanned = 16;
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> out;
  for (const text::DataRow& row : group.rows) {
    std::optional<std::string_view> cell = text::group_cell(group, row, column);
    if (!cell || cell->empty()) continue;
    if (out.size() <= kScanned) {
      if (std::any_of(out.begin(), out.end(), [&](std::string_view v) { return same_bytes(v, *cell); })) continue;
      out.push_back(*cell);
      if (out.size() > kScanned) seen.insert(out.begin(), out.end());
    } else if (seen.insert(*cell).second) {
      out.push_back(*cell);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void check_groups(const RuleContext& cx, FindingsByRule& out) {
  const text::ParsedFile& doc = cx.parsed;
  const ValidateOptions& opt = cx.options;
  require_single_row_group(doc, "PROJ", kRule13, out);
  require_single_row_group(doc, "TRAN", kRule14, out);
  check_units(doc, cx.groups, out);
  check_abbreviations(cx, out);
  check_types(doc, cx.groups, out);
  check_dict_required(cx, out);
  if (doc.group("DICT") && (opt.include_warnings || opt.include_fyi)) review_dict_definitions(cx, out);
  if (doc.group("DICT") && opt.include_warnings) check_dict_structure(cx, out);
  if (opt.include_warnings) {
    check_tran_ags_version(doc, kRule14Warning, Severity::Warning, out);
  } else if (opt.include_fyi) {
    check_tran_ags_version(doc, kFyi, Severity::Fyi, out);
  }
  const bool case_warning = opt.include_warnings && cx.view.edition == dict::DictVersion::V4_2;
  if (case_warning) check_abbr_letter_case(doc, kRule16Warning, Severity::Warning, out);
  if (opt.include_fyi) {
    note_abbr_descriptions(cx, out);
    note_abbr_not_standard(cx, out);
    if (!case_warning) check_abbr_letter_case(doc, kRule16Fyi, Severity::Fyi, out);
  }
}

}  // namespace qdl::validate
