// Naming: the form of group codes (rule 19) and heading names (rules 19a, 19b),
// judged by their characters alone. Reads each group's code, GROUP and HEADING
// lines and heading names; no dictionary, no options. Whether a heading is
// defined, or borrowed legally, is judged elsewhere.
#include "common/ascii.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/families.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule19 = "AGS Format Rule 19";
constexpr std::string_view kRule19a = "AGS Format Rule 19a";
constexpr std::string_view kRule19b = "AGS Format Rule 19b";

constexpr std::string_view kGroupName = "GROUP name must be exactly 4 uppercase letters (A–Z).";
constexpr std::string_view kNoHeadings = "HEADING row has no field names.";
// "Heading {} ..." messages: the part after the name.
constexpr std::string_view kTooLong = " is more than 9 characters long.";
constexpr std::string_view kBadCharacters = " must contain only uppercase letters, digits, and underscore.";
constexpr std::string_view kNoUnderscore = " must be GROUP_FIELD (4-letter group + underscore + field).";
constexpr std::string_view kBadParts =
    " must be a 4-letter group-name prefix + underscore + a 1–4 character field (uppercase letters/digits).";


bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_group_code(std::string_view code) { return code.size() == 4 && all_of(code, is_upper); }

bool heading_char(char c) { return is_upper(c) || is_digit(c) || c == '_'; }
bool field_char(char c) { return is_upper(c) || is_digit(c); }

void add_heading_finding(FindingsByRule& out, std::string_view label, const text::ParsedGroup& g,
                         std::uint32_t i, const std::string& name, std::string_view tail) {
  Location loc;
  loc.target = LocationTarget::Heading;
  loc.field_index = i;
  loc.heading = name;
  std::string desc = "Heading " + name;
  desc += tail;
  add_finding(out, label, g.heading_line, g.code, std::move(desc), std::move(loc));
}

void check_heading(FindingsByRule& out, const text::ParsedGroup& g, std::uint32_t i, const std::string& name) {
  // Length counts characters, not bytes.
  if (unicode::count_chars(name) > 9) add_heading_finding(out, kRule19a, g, i, name, kTooLong);
  if (!all_of(name, heading_char)) add_heading_finding(out, kRule19a, g, i, name, kBadCharacters);
  std::size_t underscore = name.find('_');
  if (underscore == std::string::npos) {
    add_heading_finding(out, kRule19b, g, i, name, kNoUnderscore);
    return;
  }
  std::string_view prefix = std::string_view(name).substr(0, underscore);
  std::string_view field = std::string_view(name).substr(underscore + 1);
  bool prefix_ok = is_group_code(prefix);
  bool field_ok = !field.empty() && field.size() <= 4 && all_of(field, field_char);
  if (!prefix_ok || !field_ok) add_heading_finding(out, kRule19b, g, i, name, kBadParts);
}

}  // namespace

void check_naming(const RuleContext& cx, FindingsByRule& out) {
  for (const text::ParsedGroup* group : cx.groups) {
    const text::ParsedGroup& g = *group;
    if (!is_group_code(g.code)) {
      Location loc;
      loc.target = LocationTarget::Group;
      add_finding(out, kRule19, g.group_line, g.code, std::string(kGroupName), std::move(loc));
    }
    if (!g.heading_line) continue;
    if (g.headings.empty()) {
      add_finding(out, kRule19a, g.heading_line, g.code, std::string(kNoHeadings));
      continue;
    }
    for (std::size_t i = 0; i < g.headings.size(); ++i) check_heading(out, g, std::uint32_t(i), g.headings[i]);
  }
}

}  // namespace qdl::validate
