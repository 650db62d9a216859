// The DICT group: rule 18 (a file with undefined headings needs a DICT group),
// the review of DICT rows that restate a standard group or heading, and the
// structural warnings on the DICT group itself. Steps of the group family
// (groups.cpp calls them in order). Reads the document, the run's edition
// (always the built-in standard of it, never a custom dictionary), both tier
// switches and whether rule 9 already reported.
#include <set>

#include "common/ascii.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/groups.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule9 = "AGS Format Rule 9";
constexpr std::string_view kRule18 = "AGS Format Rule 18";
constexpr std::string_view kRule18Warning = "Warning (Related to Rule 18)";
constexpr std::string_view kRule18Fyi = "FYI (Related to Rule 18)";

constexpr std::string_view kNoDictGroup =
    "DICT group not found, but the file uses non-standard headings (see Rule 9) that must be defined in a DICT "
    "group.";
constexpr std::string_view kBlankGroup =
    "DICT row has a blank DICT_GRP — every DICT definition must name the group it belongs to.";
// This and the next text are clauses: review_dict_definitions puts them after "; " and adds the
// full stop, so they start in lower case and end without punctuation.
constexpr std::string_view kHierarchyReason =
    "it gives the group a different parent, so a reader that takes DICT literally gets the group hierarchy wrong";
constexpr std::string_view kDropsKeyReason =
    "it drops KEY, so a reader that takes DICT literally gets the row key wrong";

// Only `text` is folded, so `upper` must already be in capitals: ("Group", "GROUP") matches,
// ("GROUP", "Group") does not. Bytes outside a-z are compared as they are.
bool ascii_upper_equals(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}


std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// "KEY+REQUIRED" and " required + key" agree.
std::set<std::string> status_parts(std::string_view status) {
  std::set<std::string> parts;
  std::size_t start = 0;
  // For "KEY+REQUIRED" the first pass finds the plus at 3 and stores "KEY"; the second starts at
  // 4, finds no plus, stores "REQUIRED" and returns. Blank parts are dropped, so an empty status
  // gives an empty set.
  for (;;) {
    std::size_t plus = status.find('+', start);
    // Without a further plus the length passed is npos, which makes substr take the rest of the
    // text.
    std::string_view part = unicode::trim(status.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (!part.empty()) parts.insert(ascii_upper(part));
    if (plus == std::string_view::npos) return parts;
    start = plus + 1;
  }
}

// Looks for the letters anywhere in the status, so "required + key" counts without being split
// into parts.
bool status_mentions_key(std::string_view status) { return ascii_upper(status).find("KEY") != std::string::npos; }

// The DICT columns, each the first heading of its name.
struct DictColumns {
  // Each stays empty when the DICT group has no such heading, and cell_of passes that on as "no
  // cell". A missing column can thus be told from a blank cell.
  std::optional<std::size_t> type, group, heading, status, data_type, unit, parent, desc;

  explicit DictColumns(const text::ParsedGroup& g)
      : type(find_heading(g, "DICT_TYPE")), group(find_heading(g, "DICT_GRP")),
        heading(find_heading(g, "DICT_HDNG")), status(find_heading(g, "DICT_STAT")),
        data_type(find_heading(g, "DICT_DTYP")), unit(find_heading(g, "DICT_UNIT")),
        parent(find_heading(g, "DICT_PGRP")), desc(find_heading(g, "DICT_DESC")) {}
};

// A present column's cell ("" past the row's end); none for an absent column.
std::optional<std::string_view> cell_of(const text::ParsedGroup& g, const text::DataRow& row,
                                        std::optional<std::size_t> column) {
  if (!column) return std::nullopt;
  return text::group_cell_or_empty(g, row, *column);
}

// "{column} {file} vs standard {standard}" when the two differ; descriptions
// differ only beyond ASCII letter case.
void note_dict_difference(std::vector<std::string>& diffs, std::string_view column,
                          std::optional<std::string_view> file, std::string_view standard) {
  // An absent column declares nothing and so can't differ; a blank cell in a present column is
  // compared as "".
  if (!file) return;
  // Only the standard side is trimmed here; callers pass the file's text already trimmed.
  standard = unicode::trim(standard);
  const bool same = column == "DICT_DESC" ? equal_ignoring_ascii_case(*file, standard) : *file == standard;
  if (same) return;
  diffs.push_back(std::string(column) + " " + unicode::quoted_literal(*file) + " vs standard " +
                  unicode::quoted_literal(standard));
}

std::optional<std::string_view> trimmed(std::optional<std::string_view> s) {
  if (!s) return s;
  return unicode::trim(*s);
}

}  // namespace

void check_dict_required(const RuleContext& cx, FindingsByRule& out) {
  // Rule 9 findings must already be in `out` when this runs, since their presence is the only sign
  // here that the file uses undefined headings.
  if (out.count(kRule9) && !cx.parsed.group("DICT"))
    add_finding(out, kRule18, std::nullopt, "DICT", std::string(kNoDictGroup));
}

// Each row takes one of two paths, group or heading, which collects its differences and perhaps a
// reason; the shared tail then files at most one finding for the row. Rows that define something
// the standard dictionary lacks are skipped, as there is nothing to compare them with.
void review_dict_definitions(const RuleContext& cx, FindingsByRule& out) {
  const text::ParsedGroup* dg = cx.parsed.group("DICT");
  if (!dg) return;
  const DictColumns col(*dg);
  if (!col.group) return;
  const dict::DictionaryView standard = dict::DictionaryView::standard(cx.view.edition);
  const bool warnings = cx.options.include_warnings;
  const bool fyi = cx.options.include_fyi;
  for (const text::DataRow& row : dg->rows) {
    // The dereference relies on the return above for a missing DICT_GRP column: with the column
    // present, cell_of gives a value even for a short row.
    std::string_view g = unicode::trim(*cell_of(*dg, row, col.group));
    if (g.empty()) continue;
    std::vector<std::string> diffs;
    // Doubles as the severity switch: it stays empty unless the row changes the parent group or
    // drops KEY, and only a row with a reason can become a warning.
    std::string_view reason;
    std::string subject;
    std::optional<std::string_view> type = cell_of(*dg, row, col.type);
    // Any other type, and a missing DICT_TYPE column, goes to the heading branch, where a row
    // without a heading name is skipped.
    if (type && ascii_upper_equals(unicode::trim(*type), "GROUP")) {
      std::optional<dict::GroupDef> def = dict::lookup_group(standard, g);
      if (!def) continue;
      if (std::optional<std::string_view> p = trimmed(cell_of(*dg, row, col.parent))) {
        // A lone "-" is read as no parent, so it agrees with a standard group whose parent is
        // empty.
        std::string_view parent = *p == "-" ? std::string_view() : *p;
        if (parent != def->parent) reason = kHierarchyReason;
        note_dict_difference(diffs, "DICT_PGRP", parent, def->parent);
      }
      note_dict_difference(diffs, "DICT_DESC", trimmed(cell_of(*dg, row, col.desc)), def->description);
      subject = "group " + std::string(g) + ", a standard group";
    } else {
      std::optional<std::string_view> hd = trimmed(cell_of(*dg, row, col.heading));
      if (!hd || hd->empty()) continue;
      std::optional<dict::HeadingDef> def = dict::lookup_heading(standard, g, *hd);
      if (!def) continue;
      if (std::optional<std::string_view> s = trimmed(cell_of(*dg, row, col.status))) {
        // Compared as sets first, so "REQUIRED+KEY" against "KEY+REQUIRED" is no difference
        // although the plain text comparison in note_dict_difference would report one.
        if (status_parts(*s) != status_parts(def->status)) note_dict_difference(diffs, "DICT_STAT", *s, def->status);
        // Works in one direction only: a row that adds KEY to a heading gets a DICT_STAT
        // difference but no reason, and so stays an FYI note.
        if (status_mentions_key(def->status) && !status_mentions_key(*s)) reason = kDropsKeyReason;
      }
      note_dict_difference(diffs, "DICT_DTYP", trimmed(cell_of(*dg, row, col.data_type)), def->type);
      note_dict_difference(diffs, "DICT_UNIT", trimmed(cell_of(*dg, row, col.unit)), def->unit);
      note_dict_difference(diffs, "DICT_DESC", trimmed(cell_of(*dg, row, col.desc)), def->description);
      subject = std::string(g) + "." + std::string(*hd) + ", a standard heading";
    }
    std::string review = "DICT declares " + subject + " in " + std::string(dict::edition_name(cx.view.edition));
    if (!diffs.empty()) {
      review += " (";
      for (std::size_t i = 0; i < diffs.size(); ++i) {
        if (i) review += ", ";
        review += diffs[i];
      }
      review += ")";
    }
    // With warnings off and FYI on, a row that has a reason falls through to the FYI branch and is
    // filed without it. With only warnings on, a row without a reason files nothing. A row that
    // matches the standard exactly still gets its FYI note, just without the bracketed
    // differences.
    if (!reason.empty() && warnings) {
      add_finding(out, kRule18Warning, row.line, "DICT",
                  review + "; " + std::string(reason) + ". The standard definition applies.", {}, Severity::Warning);
    } else if (fyi) {
      add_finding(out, kRule18Fyi, row.line, "DICT", review + "; the standard definition applies.", {},
                  Severity::Fyi);
    }
  }
}

void check_dict_structure(const RuleContext& cx, FindingsByRule& out) {
  const text::ParsedGroup* dg = cx.parsed.group("DICT");
  if (!dg) return;
  const DictColumns col(*dg);
  // Missing columns are reported at the HEADING row, or at the GROUP row when the group has no
  // HEADING row.
  const std::uint32_t line = dg->heading_line.value_or(dg->group_line);
  // The array order is the order in which missing columns are filed. The status, type, unit,
  // parent and description columns are not demanded here.
  const std::pair<std::string_view, bool> required[] = {
      {"DICT_TYPE", col.type.has_value()}, {"DICT_GRP", col.group.has_value()}, {"DICT_HDNG", col.heading.has_value()}};
  for (const auto& [name, present] : required) {
    if (!present)
      add_finding(out, kRule18Warning, line, "DICT",
                  "DICT group is missing the required " + std::string(name) +
                      " column; its non-standard definitions can't be validated.",
                  {}, Severity::Warning);
  }
  // Its absence was filed just above; the row checks below all start from this column's cell.
  if (!col.group) return;
  for (const text::DataRow& row : dg->rows) {
    // Not trimmed: a cell of blanks names a group here.
    std::optional<std::string_view> g = text::group_cell(*dg, row, *col.group);
    // Having no cell counts the same as having an empty one.
    if (!g || g->empty()) {
      add_finding(out, kRule18Warning, row.line, "DICT", std::string(kBlankGroup), {}, Severity::Warning);
      // A row with a blank group gets this one finding, even if its DICT_HDNG is blank too.
      continue;
    }
    std::optional<std::string_view> type = cell_of(*dg, row, col.type);
    // Only HEADING rows need a heading name, so GROUP rows may leave DICT_HDNG blank.
    if (!type || !ascii_upper_equals(*type, "HEADING")) continue;
    // If the DICT_HDNG column itself is missing, `hd` is empty for every row, so each HEADING row
    // is reported in addition to the missing column.
    std::optional<std::string_view> hd = col.heading ? text::group_cell(*dg, row, *col.heading) : std::nullopt;
    if (!hd || hd->empty())
      add_finding(out, kRule18Warning, row.line, "DICT",
                  "DICT row defines a HEADING for group " + unicode::quoted_literal(*g) + " but DICT_HDNG is blank.",
                  {}, Severity::Warning);
  }
}

}  // namespace qdl::validate
