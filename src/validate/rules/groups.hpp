// The steps of the group family (rules 13 to 18) that live in files of their
// own: the abbreviation steps (abbreviations.cpp) and the DICT steps
// (dict_group.cpp), with the column and ABBR readers they share. Internal to
// the validator; the row-layer fixes read the ABBR declarations too.
#pragma once

#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "validate/rules/families.hpp"

namespace qdl::validate {

// The non-empty texts of one column (rows shorter than the index give
// nothing), each once, in ascending byte order. Views into the document.
std::vector<std::string_view> distinct_column_values(const text::ParsedGroup& group, std::size_t column);

// The first heading of the group exactly equal to `name`.
std::optional<std::size_t> find_heading(const text::ParsedGroup& group, std::string_view name);

// AbbrDeclarations and read_abbr_declarations: validate.hpp (the fixes read them too).

// Rule 16: every code of a PA column declared in ABBR, with the FYI notes on
// near misses when include_fyi is set.
void check_abbreviations(const RuleContext& cx, FindingsByRule& out);

// ABBR codes of one heading that differ only by letter case, under `label`
// with `severity` (the 4.2 sentence is added for the warning tier).
void check_abbr_letter_case(const text::ParsedFile& parsed, std::string_view label, Severity severity,
                            FindingsByRule& out);

// The FYI notes on ABBR rows: descriptions that differ from the standard list,
// then codes the standard list does not know for a heading it covers.
void note_abbr_descriptions(const RuleContext& cx, FindingsByRule& out);
void note_abbr_not_standard(const RuleContext& cx, FindingsByRule& out);

// Rule 18: a DICT group is required once rule 9 found undefined headings.
void check_dict_required(const RuleContext& cx, FindingsByRule& out);
// DICT rows that restate a standard group or heading, held against the
// built-in standard of the run's edition (warning or FYI tier).
void review_dict_definitions(const RuleContext& cx, FindingsByRule& out);
// Missing DICT columns and rows without a group or heading name (warning tier).
void check_dict_structure(const RuleContext& cx, FindingsByRule& out);

}  // namespace qdl::validate
