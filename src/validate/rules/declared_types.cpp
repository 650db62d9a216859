// Declared types: the warning and FYI notes of rule 8 that compare a TYPE row
// with the type the standard dictionary of the view's edition gives the heading
// (never a custom dictionary's). Runs only when warnings or FYI notes are asked for.
#include <unordered_set>

#include "common/ascii.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/families.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule8Warning = "Warning (Related to Rule 8)";
constexpr std::string_view kRule8Fyi = "FYI (Related to Rule 8)";
constexpr std::string_view kKeyPhrase = "is a KEY heading declared";
constexpr std::string_view kPhrase = "is declared";
// "{group}.{heading} {phrase} {type}; the {edition} dictionary type is {dictionary type}."


}  // namespace

void check_declared_types(const RuleContext& cx, FindingsByRule& out) {
  const ValidateOptions& o = cx.options;
  if (!o.include_warnings && !o.include_fyi) return;
  const dict::DictionaryView standard = dict::DictionaryView::standard(cx.view.edition);
  const std::string_view edition = dict::edition_name(cx.view.edition);
  for (const text::ParsedGroup* group : cx.groups) {
    const text::ParsedGroup& g = *group;
    if (!g.type_line) continue;
    std::unordered_set<std::string_view> seen;
    std::size_t n = std::min(g.types.size(), g.headings.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view declared = unicode::trim(g.types[i]);
      if (declared.empty()) continue;
      const std::string& heading = g.headings[i];
      if (!seen.insert(heading).second) continue;
      std::optional<dict::HeadingDef> def = dict::lookup_heading(standard, g.code, heading);
      if (!def) continue;
      std::string_view dict_type = unicode::trim(def->type);
      if (dict_type.empty() || dict_type == declared) continue;
      bool is_key = equal_ignoring_ascii_case(unicode::trim(def->status), "KEY");
      if (is_key ? !o.include_warnings : !o.include_fyi) continue;
      std::string desc = g.code + "." + heading + " ";
      desc += is_key ? kKeyPhrase : kPhrase;
      desc += ' ';
      desc += declared;
      desc += "; the ";
      desc += edition;
      desc += " dictionary type is ";
      desc += dict_type;
      desc += '.';
      Location loc;
      loc.target = LocationTarget::Heading;
      loc.field_index = std::uint32_t(i);
      loc.heading = heading;
      add_finding(out, is_key ? kRule8Warning : kRule8Fyi, g.type_line, g.code, std::move(desc), std::move(loc),
                  is_key ? Severity::Warning : Severity::Fyi);
    }
  }
}

}  // namespace qdl::validate
