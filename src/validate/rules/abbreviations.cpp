// Abbreviations: rule 16 (every code of a PA column is declared in ABBR under
// the column's heading) with its FYI notes on near misses, the letter-case
// check of ABBR codes, and the notes that hold ABBR rows against the standard
// abbreviation list. Steps of the group family (groups.cpp calls them in
// order). Reads the document, the view (the edition's standard abbreviations)
// and include_fyi.
#include <algorithm>
#include <unordered_map>

#include "common/ascii.hpp"
#include "dict/closeness.hpp"
#include "unicode/unicode.hpp"
#include "validate/rules/groups.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule16 = "AGS Format Rule 16";
// Near misses, description notes and non-standard codes all share this label, so in the report
// they sit in one list, in the order the checks ran.
constexpr std::string_view kRule16Fyi = "FYI (Related to Rule 16)";

constexpr std::string_view kNoAbbrGroup = "ABBR group not found.";
// Starts with a space because it is appended straight after the full stop of the base sentence.
// The matching codes go between this head and the tail.
constexpr std::string_view kCaseSentenceHead = " Apart from letter case it matches the declared code ";
constexpr std::string_view kCaseSentenceTail =
    ": AGS 4.2 reads the ABBR list without regard to case, but python-ags4 still rejects this spelling. fix and "
    "merge can rewrite it with recode, or with on_code_case where the standard list settles the spelling.";
constexpr std::string_view kCaseWarningTail = " AGS 4.2 treats ABBR codes as case-insensitive.";

// "a", "a or b", "a, b or c".
std::string or_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator is chosen before each item but the first: with three items, i = 1 gives ", "
    // and i = 2, the last, gives " or ", making "a, b or c".
    if (i) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}


// The codes declared under `heading`, in the declarations' order.
std::vector<std::string_view> declared_under(const AbbrDeclarations& decl, std::string_view heading) {
  std::vector<std::string_view> out;
  // The declarations are ordered by heading, then code. An empty code sorts before every other, so
  // the lower bound lands on the heading's first entry and the walk ends at the next heading.
  for (auto it = decl.declared.lower_bound({heading, std::string_view()});
       it != decl.declared.end() && it->first == heading; ++it)
    out.push_back(it->second);
  return out;
}

// "did you mean" items: close declared codes first, then close standard codes
// not declared under the heading; at most three. None when nothing is close.
std::optional<std::string> abbreviation_hint(const AbbrDeclarations& decl, const dict::DictionaryView& view,
                                             std::string_view heading, std::string_view code) {
  const std::vector<std::string_view> declared = declared_under(decl, heading);
  std::vector<std::string> items;
  for (std::string_view c : dict::closest_names(code, declared))
    items.push_back(unicode::quoted_literal(c) + " (declared in ABBR)");
  // Standard codes only fill the places that declared codes left free, so a code the file already
  // declares is suggested ahead of them.
  if (items.size() < 3) {
    const std::vector<std::string_view> standard = dict::abbreviation_codes_for(view, heading);
    for (std::string_view c : dict::closest_names(code, standard)) {
      if (items.size() == 3) break;
      // A standard code declared under this heading was already a candidate in the first loop;
      // skipping it keeps it from appearing twice with different tags.
      if (decl.declared.count({heading, c})) continue;
      items.push_back(unicode::quoted_literal(c) + " (standard abbreviation)");
    }
  }
  if (items.empty()) return std::nullopt;
  return or_list(items);
}

// Files at most two findings for one code: the rule 16 error, then, if FYI is on, one note. The
// whitespace note and the "did you mean" note exclude each other. The error has no line because
// callers pass distinct column values, not rows.
void judge_code(const RuleContext& cx, const AbbrDeclarations& decl, const text::ParsedGroup& g,
                std::string_view heading, std::string_view code, FindingsByRule& out) {
  if (decl.declared.count({heading, code})) return;
  std::string desc =
      "Abbreviation " + unicode::quoted_literal(code) + " under " + std::string(heading) + " is not defined in the ABBR group.";
  // The exact lookup above has failed, so any match here differs in letter case. It only lengthens
  // the message: the finding stays an error in 4.2 too.
  if (cx.view.edition == dict::DictVersion::V4_2) {
    const std::string lower = unicode::to_lower(code);
    std::vector<std::string> matches;
    for (std::string_view c : declared_under(decl, heading))
      if (unicode::to_lower(c) == lower) matches.push_back(unicode::quoted_literal(c));
    if (!matches.empty()) {
      desc += kCaseSentenceHead;
      desc += or_list(matches);
      desc += kCaseSentenceTail;
    }
  }
  add_finding(out, kRule16, std::nullopt, g.code, std::move(desc));
  if (!cx.options.include_fyi) return;
  std::string_view trimmed = unicode::trim(code);
  // For a code without surrounding whitespace, trimmed equals the code, which is known to be
  // undeclared, so control falls through to the hint. With "CP " and a declared "CP", this branch
  // is taken instead.
  if (!trimmed.empty() && decl.declared.count({heading, trimmed})) {
    add_finding(out, kRule16Fyi, std::nullopt, g.code,
                std::string(heading) + ": abbreviation " + unicode::quoted_literal(code) +
                    " is not defined in the ABBR group, but " + unicode::quoted_literal(trimmed) +
                    " is; they differ only by surrounding whitespace.",
                {}, Severity::Fyi);
  } else if (std::optional<std::string> hint = abbreviation_hint(decl, cx.view, heading, code)) {
    add_finding(out, kRule16Fyi, std::nullopt, g.code,
                unicode::quoted_literal(code) + " under " + std::string(heading) + " is not defined; did you mean " +
                    *hint + "?",
                {}, Severity::Fyi);
  }
}

// Types are trimmed before the comparison, here and in check_abbreviations; the two tests must
// stay alike, or columns could be skipped by one and judged by the other.
bool has_pa_column(GroupList groups) {
  for (const text::ParsedGroup* group : groups)
    for (const std::string& type : group->types)
      if (unicode::trim(type) == "PA") return true;
  return false;
}

// The ABBR group with the positions of the named columns (all required).
struct AbbrColumns {
  // Points into the parsed file and owns nothing, so the parsed file must outlive this struct.
  const text::ParsedGroup* group = nullptr;
  std::size_t heading = 0, code = 0;
  // May be absent: only note_abbr_descriptions needs it, and it returns early without it.
  std::optional<std::size_t> desc;
};

// Gives nullopt both for a missing group and for a missing heading or code column. A caller that
// must tell these apart has to look up the group itself, as check_abbreviations does.
std::optional<AbbrColumns> abbr_columns(const text::ParsedFile& doc) {
  const text::ParsedGroup* abbr = doc.group("ABBR");
  if (!abbr) return std::nullopt;
  auto h = find_heading(*abbr, "ABBR_HDNG");
  auto c = find_heading(*abbr, "ABBR_CODE");
  if (!h || !c) return std::nullopt;
  return AbbrColumns{abbr, *h, *c, find_heading(*abbr, "ABBR_DESC")};
}

}  // namespace

std::optional<AbbrDeclarations> read_abbr_declarations(const text::ParsedFile& parsed) {
  const std::optional<AbbrColumns> cols = abbr_columns(parsed);
  if (!cols) return std::nullopt;
  AbbrDeclarations decl;
  // The separator comes from the first TRAN row alone. A missing group, row, heading or cell, or
  // an empty cell, leaves it unset, and values are then judged whole.
  if (const text::ParsedGroup* tran = parsed.group("TRAN"); tran && !tran->rows.empty()) {
    if (auto at = find_heading(*tran, "TRAN_RCON")) {
      auto cell = text::group_cell(*tran, tran->rows.front(), *at);
      if (cell && !cell->empty()) decl.tran_rcon = *cell;
    }
  }
  const text::ParsedGroup& abbr = *cols->group;
  for (const text::DataRow& row : abbr.rows) {
    auto h = text::group_cell(abbr, row, cols->heading);
    auto c = text::group_cell(abbr, row, cols->code);
    // Rows lacking either cell are passed over, but an empty cell is still recorded. Repeated
    // pairs count once.
    if (h && c) decl.declared.emplace(*h, *c);
  }
  return decl;
}

void check_abbreviations(const RuleContext& cx, FindingsByRule& out) {
  const text::ParsedFile& doc = cx.parsed;
  const GroupList groups = cx.groups;
  // Must come before the ABBR test: a file without PA columns needs no ABBR group and gets no
  // finding.
  if (!has_pa_column(groups)) return;
  if (!doc.group("ABBR")) {
    add_finding(out, kRule16, std::nullopt, "ABBR", std::string(kNoAbbrGroup));
    return;
  }
  const std::optional<AbbrDeclarations> decl = read_abbr_declarations(doc);
  // The group exists here, so nullopt means its heading or code column is missing; codes can't be
  // judged then, and nothing is filed.
  if (!decl) return;
  for (const text::ParsedGroup* group : groups) {
    const text::ParsedGroup& g = *group;
    for (std::size_t i = 0; i < g.types.size(); ++i) {
      if (unicode::trim(g.types[i]) != "PA") continue;
      // A type row may be longer than the heading row; the surplus columns are judged under an
      // empty heading rather than read out of bounds.
      std::string_view heading = i < g.headings.size() ? std::string_view(g.headings[i]) : std::string_view();
      for (std::string_view value : distinct_column_values(g, i)) {
        if (!decl->tran_rcon) {
          judge_code(cx, *decl, g, heading, value, out);
          continue;
        }
        const std::string_view sep = *decl->tran_rcon;
        std::size_t start = 0;
        // Splits the value at each separator and judges the pieces. With "+" as separator, "A++B"
        // gives "A", an empty piece that is skipped, and "B". The loop ends because
        // read_abbr_declarations never stores an empty separator, so start moves forward on every
        // hit.
        for (;;) {
          std::size_t hit = value.find(sep, start);
          std::string_view piece = value.substr(start, hit == std::string_view::npos ? hit : hit - start);
          if (!piece.empty()) judge_code(cx, *decl, g, heading, piece, out);
          if (hit == std::string_view::npos) break;
          start = hit + sep.size();
        }
      }
    }
  }
}

// Groups ABBR rows by heading and lower-cased code, then files one finding for each group with two
// or more spellings. The caller picks label and severity, so one check serves as a note or as a
// warning.
void check_abbr_letter_case(const text::ParsedFile& parsed, std::string_view label, Severity severity,
                            FindingsByRule& out) {
  const std::optional<AbbrColumns> cols = abbr_columns(parsed);
  if (!cols) return;
  const text::ParsedGroup& abbr = *cols->group;
  struct Key {
    std::string_view heading;
    // The row where the group was first met; the finding points there, not at the differing
    // spelling.
    std::uint32_t line;
    std::vector<std::string_view> codes;  // distinct spellings, first met first
  };
  std::vector<Key> keys;
  // Holds positions in keys rather than pointers, since keys may reallocate as it grows. Findings
  // are made by walking keys, which keeps file order; this map has none.
  std::unordered_map<std::string, std::size_t> index;  // heading, U+001F, lower-cased code
  for (const text::DataRow& row : abbr.rows) {
    auto h = text::group_cell(abbr, row, cols->heading);
    auto c = text::group_cell(abbr, row, cols->code);
    if (!h || !c || h->empty() || c->empty()) continue;
    std::string k(*h);
    // Keeps heading and code apart: without it, "AB" with "C" and "A" with "BC" would share a key.
    k += dict::kUnitSeparator;
    k += unicode::to_lower(*c);
    // The stored position is the size before the push, which is exactly where the new entry lands
    // on the next line.
    auto [it, inserted] = index.try_emplace(std::move(k), keys.size());
    if (inserted) keys.push_back({*h, row.line, {}});
    std::vector<std::string_view>& codes = keys[it->second].codes;
    // An exact repeat isn't a letter-case conflict: rows "CP", "cp", "CP" leave two spellings,
    // while "CP" twice leaves one and files nothing.
    if (std::find(codes.begin(), codes.end(), *c) == codes.end()) codes.push_back(*c);
  }
  for (const Key& key : keys) {
    if (key.codes.size() < 2) continue;
    std::string desc = std::string(key.heading) + ": codes ";
    for (std::size_t i = 0; i + 1 < key.codes.size(); ++i) {
      if (i) desc += ", ";
      desc += unicode::quoted_literal(key.codes[i]);
    }
    desc += " and " + unicode::quoted_literal(key.codes.back()) +
            " differ only by letter case; some importers treat them as the same code.";
    if (severity == Severity::Warning) desc += kCaseWarningTail;
    add_finding(out, label, key.line, "ABBR", std::move(desc), {}, severity);
  }
}

// Doesn't consult include_fyi, so whether these notes appear is up to the caller; the same holds
// for note_abbr_not_standard.
void note_abbr_descriptions(const RuleContext& cx, FindingsByRule& out) {
  const std::optional<AbbrColumns> cols = abbr_columns(cx.parsed);
  if (!cols || !cols->desc) return;
  const text::ParsedGroup& abbr = *cols->group;
  for (const text::DataRow& row : abbr.rows) {
    std::string_view h = text::group_cell_or_empty(abbr, row, cols->heading);
    std::string_view c = text::group_cell_or_empty(abbr, row, cols->code);
    std::string_view d = text::group_cell_or_empty(abbr, row, *cols->desc);
    if (h.empty() || c.empty()) continue;
    std::optional<std::string_view> standard = dict::lookup_abbreviation(cx.view, h, c);
    // Codes outside the standard list are left to note_abbr_not_standard. Letter case is ignored
    // for ASCII only, and an empty description counts as different from a non-empty standard one.
    if (!standard || equal_ignoring_ascii_case(d, *standard)) continue;
    add_finding(out, kRule16Fyi, row.line, "ABBR",
                std::string(h) + ": Description of abbreviation " + unicode::quoted_literal(c) + " is " +
                    unicode::quoted_literal(d) + " but it should be " + unicode::quoted_literal(*standard) +
                    " according to the standard abbreviations list.",
                {}, Severity::Fyi);
  }
}

void note_abbr_not_standard(const RuleContext& cx, FindingsByRule& out) {
  const std::optional<AbbrColumns> cols = abbr_columns(cx.parsed);
  if (!cols) return;
  const text::ParsedGroup& abbr = *cols->group;
  for (const text::DataRow& row : abbr.rows) {
    std::optional<std::string_view> c = text::group_cell(abbr, row, cols->code);
    std::string_view h = text::group_cell_or_empty(abbr, row, cols->heading);
    if (!c || h.empty() || c->empty()) continue;
    // A heading for which the standard list has no codes offers nothing to compare with, so its
    // codes are passed over instead of all being reported.
    if (dict::abbreviation_codes_for(cx.view, h).empty() || dict::lookup_abbreviation(cx.view, h, *c)) continue;
    std::vector<std::string> suggestions;
    for (std::string_view s : dict::suggest_abbreviation(cx.view, h, *c))
      suggestions.push_back(unicode::quoted_literal(s));
    // Also supplies the sentence's closing punctuation, a full stop or a question mark, so the
    // text below must add none.
    std::string hint = suggestions.empty() ? std::string(".") : "; did you mean " + or_list(suggestions) + "?";
    add_finding(out, kRule16Fyi, row.line, "ABBR",
                std::string(h) + ": abbreviation " + unicode::quoted_literal(*c) +
                    " is declared in the ABBR group but is not a recognised standard abbreviation for " +
                    std::string(h) + hint,
                {}, Severity::Fyi);
  }
}

}  // namespace qdl::validate
