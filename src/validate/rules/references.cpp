// References: what one part of a document says about another. Reports rule 19b
// for headings borrowed from another group (the borrowed name must be one that
// group defines) and rule 20 inside the document (every FILE_FSET named
// anywhere is defined by a FILE row). Reads the document, the dictionary view
// and the document's own DICT; no options. The on-disk side of rule 20 is
// attached_files.cpp.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "dict/custom.hpp"
#include "dict/file_dict.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/families.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule19b = "AGS Format Rule 19b";
constexpr std::string_view kRule20 = "AGS Format Rule 20";

constexpr std::string_view kNoFileGroup = "FILE group not found, but FILE_FSET entries are used elsewhere.";

using NameSet = std::unordered_set<std::string_view>;

// Every heading name listed under any group by the standard dictionary in use,
// the custom dictionary and the document's DICT. Views into the tables, the
// effective dictionary and `file_dict`.
NameSet headings_defined_anywhere(const dict::DictionaryView& view, const dict::FileDict& file_dict) {
  NameSet out;
  const dict::EffectiveDictionary* custom = view.effective;
  if (!custom || custom->extends) {
    for (const dict::GroupHeadingList& list : dict::standard_heading_lists(view.edition))
      out.insert(list.names.begin(), list.names.end());
  }
  if (custom) {
    for (const auto& [code, names] : custom->heading_lists) out.insert(names.begin(), names.end());
  }
  for (const auto& [code, defs] : file_dict.headings)
    for (const dict::FileHeadingDef& d : defs) out.insert(d.name);
  return out;
}

// The names of the headings the dictionaries define for a group.
std::unordered_set<std::string> defined_names(const dict::DictContext& dcx, std::string_view group) {
  std::vector<std::string> order = dict::dictionary_heading_order(dcx, group);
  return {std::make_move_iterator(order.begin()), std::make_move_iterator(order.end())};
}

bool has_letter_or_digit(std::string_view s) {
  for (char c : s)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return false;
}

Location heading_at(std::uint32_t i, const std::string& name) {
  Location loc;
  loc.target = LocationTarget::Heading;
  loc.field_index = i;
  loc.heading = name;
  return loc;
}

// headings_defined_anywhere, made the first time a heading needs it (a
// large set, which most documents never consult).
class DefinedAnywhere {
 public:
  DefinedAnywhere(const dict::DictionaryView& view, const dict::FileDict& file_dict)
      : view_(view), file_dict_(file_dict) {}
  bool count(const std::string& name) {
    if (!names_) names_ = headings_defined_anywhere(view_, file_dict_);
    return names_->count(name) > 0;
  }

 private:
  const dict::DictionaryView& view_;
  const dict::FileDict& file_dict_;
  std::optional<NameSet> names_;
};

void check_borrowing(GroupList groups, const dict::DictContext& dcx, DefinedAnywhere& anywhere,
                     FindingsByRule& out) {
  // The lenders' headings, looked up once per prefix.
  std::map<std::string, std::unordered_set<std::string>, std::less<>> lenders;
  for (const text::ParsedGroup* group : groups) {
    const text::ParsedGroup& g = *group;
    if (!g.heading_line || g.headings.empty()) continue;
    std::optional<std::unordered_set<std::string>> own;  // this group's defined names, built on demand
    for (std::size_t i = 0; i < g.headings.size(); ++i) {
      const std::string& h = g.headings[i];
      std::size_t underscore = h.find('_');
      if (underscore == std::string::npos) continue;
      std::string_view prefix = std::string_view(h).substr(0, underscore);
      if (prefix == g.code || prefix == "SPEC" || prefix == "TEST") continue;
      auto known = lenders.find(prefix);
      if (known == lenders.end())
        known = lenders.emplace(std::string(prefix), defined_names(dcx, prefix)).first;
      const std::unordered_set<std::string>& lender = known->second;
      const auto add = [&](std::string desc) {
        add_finding(out, kRule19b, g.heading_line, g.code, std::move(desc), heading_at(std::uint32_t(i), h));
      };
      if (lender.empty()) {
        add("Group " + std::string(prefix) + " referred to in " + h +
            " could not be found in either the standard dictionary or the DICT group.");
        if (!anywhere.count(h)) add(h + " does not start with the name of this group, nor is it defined in another group.");
        continue;
      }
      if (lender.count(h)) continue;
      if (!own) own = defined_names(dcx, g.code);
      if (own->count(h)) {
        add("Heading " + unicode::quoted_literal(h) + " is defined under group " + g.code +
            " but its prefix names group " + std::string(prefix) + "; rename it or define it under " +
            std::string(prefix) + ".");
      } else if (!anywhere.count(h)) {
        add("Heading " + unicode::quoted_literal(h) + " neither starts with group " + g.code +
            " nor is defined in another group.");
      }
    }
  }
}

std::optional<std::uint32_t> first_heading(const text::ParsedGroup& g, std::string_view name) {
  for (std::size_t i = 0; i < g.headings.size(); ++i)
    if (g.headings[i] == name) return std::uint32_t(i);
  return std::nullopt;
}

struct FileSetReference {
  const text::ParsedGroup* group;
  std::string_view value;
  std::uint32_t line;
  std::uint32_t field_index;
  std::uint32_t data_row;
};

void check_file_sets(const text::ParsedFile& doc, GroupList groups, FindingsByRule& out) {
  std::vector<FileSetReference> refs;
  for (const text::ParsedGroup* group : groups) {
    const text::ParsedGroup& g = *group;
    std::optional<std::uint32_t> c = first_heading(g, "FILE_FSET");
    if (!c) continue;
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
      std::optional<std::string_view> cell = text::group_cell(g, g.rows[r], *c);
      // Blanks, "-" and other punctuation name no file set.
      if (cell && has_letter_or_digit(*cell)) refs.push_back({&g, *cell, g.rows[r].line, *c, std::uint32_t(r + 1)});
    }
  }
  if (refs.empty()) return;
  const text::ParsedGroup* file = doc.group("FILE");
  if (!file) {
    add_finding(out, kRule20, std::nullopt, "FILE", std::string(kNoFileGroup));
    return;
  }
  NameSet defined;
  if (std::optional<std::uint32_t> c = first_heading(*file, "FILE_FSET")) {
    for (const text::DataRow& row : file->rows)
      if (auto cell = text::group_cell(*file, row, *c)) defined.insert(*cell);
  }
  for (const FileSetReference& ref : refs) {
    if (defined.count(ref.value)) continue;
    Location loc;
    loc.target = LocationTarget::Cell;
    loc.field_index = ref.field_index;
    loc.heading = "FILE_FSET";
    loc.data_row = ref.data_row;
    add_finding(out, kRule20, ref.line, ref.group->code,
                "FILE_FSET " + unicode::quoted_literal(ref.value) + " is not defined in the FILE group.",
                std::move(loc));
  }
}

}  // namespace

void check_references(const RuleContext& cx, FindingsByRule& out) {
  const dict::FileDict file_dict = dict::file_dict_definitions(cx.parsed);
  const dict::DictContext dcx{cx.view, &file_dict};
  DefinedAnywhere anywhere(cx.view, file_dict);
  check_borrowing(cx.groups, dcx, anywhere, out);
  check_file_sets(cx.parsed, cx.groups, out);
}

}  // namespace qdl::validate
