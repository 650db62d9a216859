// Dictionary: each group's HEADING row held against the dictionary in force
// together with the document's own DICT definitions. Reports rules 7 (no
// duplicate names, dictionary order) and 9 (every heading defined). Reads the
// view and the document; no options.
#include <unordered_set>

#include "dict/custom.hpp"
#include "dict/file_dict.hpp"
#include "validate/rules/families.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule7 = "AGS Format Rule 7";
constexpr std::string_view kRule9 = "AGS Format Rule 9";

constexpr std::string_view kDuplicate = "HEADING row contains duplicate field names.";
// "Heading {} is not in the standard dictionary or the file's DICT group."
constexpr std::string_view kUndefinedTail = " is not in the standard dictionary or the file's DICT group.";
constexpr std::string_view kOrderUnavailable =
    "Heading order cannot be checked: one or more headings are not in the standard dictionary or DICT group "
    "(see Rule 9).";
// "Headings out of order from {}. Expected dictionary order from here: {}"

Location heading_location(const std::string& name, std::optional<std::uint32_t> field_index) {
  Location loc;
  loc.target = LocationTarget::Heading;
  loc.field_index = field_index;
  loc.heading = name;
  return loc;
}

void check_group(const dict::DictContext& dcx, const text::ParsedGroup& g, FindingsByRule& out) {
  const std::vector<std::string>& row = g.headings;
  const auto line = g.heading_line;

  std::unordered_set<std::string_view> seen;
  seen.reserve(row.size());
  for (const std::string& name : row) {
    if (!seen.insert(name).second) {
      // The group is left empty on this finding.
      add_finding(out, kRule7, line, {}, std::string(kDuplicate), heading_location(name, std::nullopt));
      break;
    }
  }

  std::vector<std::string> defined = dict::dictionary_heading_order(dcx, g.code);
  std::unordered_set<std::string_view> defined_set(defined.begin(), defined.end());
  bool all_defined = true;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (defined_set.count(row[i])) continue;
    all_defined = false;
    add_finding(out, kRule9, line, g.code, "Heading " + row[i] + std::string(kUndefinedTail),
                heading_location(row[i], std::uint32_t(i)));
  }

  if (row.empty()) return;
  if (!all_defined) {
    add_finding(out, kRule7, line, g.code, std::string(kOrderUnavailable));
    return;
  }
  std::vector<std::string_view> expected;
  for (const std::string& name : defined)
    if (seen.count(name)) expected.push_back(name);
  std::size_t n = std::min(expected.size(), row.size());
  for (std::size_t p = 0; p < n; ++p) {
    if (row[p] == expected[p]) continue;
    std::string desc = "Headings out of order from " + row[p] + ". Expected dictionary order from here: ";
    for (std::size_t q = p; q < expected.size(); ++q) {
      if (q > p) desc += '|';
      desc += expected[q];
    }
    add_finding(out, kRule7, line, g.code, std::move(desc));
    return;
  }
}

}  // namespace

void check_dictionary(const RuleContext& cx, FindingsByRule& out) {
  const dict::FileDict file_dict = dict::file_dict_definitions(cx.parsed);
  const dict::DictContext dcx{cx.view, &file_dict};
  for (const text::ParsedGroup* g : cx.groups)
    if (g->heading_line) check_group(dcx, *g, out);
}

}  // namespace qdl::validate
