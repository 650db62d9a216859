// The fix model: the kinds of fix and the fixes themselves, as planned and
// as reported. What a caller that only reads fixes needs (the emit's autofix
// reports them), without the planner, the driver or fix_file's loader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qdl::fix {

// The kinds of fix. Declaration order is part of the interface: it indexes
// the kind table (model.cpp: name, rule label, planner section), whose order
// is the planner's.
enum class FixKind : std::uint8_t {
  NormalizeCrlf,
  StripBom,
  StripEmbeddedCr,
  RenameDuplicateHeading,
  InsertTranDlim,
  InsertTranRcon,
  ReformatNumeric,
  CanonicalizeDatetime,
  NormalizeTypography,
  PadShortRow,
  QuoteUnquotedRow,
  TrimAbbreviation,
  RecodeAbbreviation,
  Count,  // closes the enum (common/enum_table.hpp): add a kind before it
};

// "normalize_crlf", "strip_bom", ... as callers see it ("kind").
[[nodiscard]] std::string_view fix_kind_name(FixKind kind);
// The rule label every fix of the kind answers ("AGS Format Rule 2a", ...).
[[nodiscard]] std::string_view fix_kind_rule(FixKind kind);

// Whether an edit stands for one edit of each non-ASCII character of its
// old text, and how those characters' ASCII texts are written (in a field
// inside double quotes or outside them). The typography fix edits a field's
// characters so, as one edit from the first to the last (the characters
// between kept): a long cell costs one edit, not one per character, and
// its new text is made as it is written, not held (new_text stays empty).
enum class PerCharacter : std::uint8_t { No, Unquoted, Quoted };

// One replacement of a character range of one record. Positions count code
// points of the record's text without its terminator; `end` is exclusive and
// equals `start` for an insertion. The edit is carried out only while the
// range holds `old_text`.
struct TextEdit {
  std::string new_text;
  std::string old_text;
  std::uint32_t line = 0;  // the first physical line of the record, from 1
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // Not No: the applier carries the edit out as the edits of its
  // characters wherever that could differ from carrying it out whole.
  PerCharacter per_character = PerCharacter::No;
  bool operator==(const TextEdit&) const = default;
};

// One planned fix, and once applied, one reported fix. A recode fix's edit
// with start 0, empty new_text and end = the character count of old_text
// deletes its whole record with the terminator.
struct AppliedFix {
  std::string label;
  std::string rule;              // the finding label it answers
  std::vector<TextEdit> edits;   // none for NormalizeCrlf and StripBom (whole-text fixes)
  std::optional<std::uint32_t> line;
  bool risky = false;
  FixKind kind = FixKind::NormalizeCrlf;
};

// "risky" or "safe" ("risk" of an applied fix).
[[nodiscard]] std::string_view fix_risk_name(const AppliedFix& fix);

// The rule identifier callers select fixes by: the rule label with every
// leading "AGS Format Rule " removed ("2a", "1", "16").
[[nodiscard]] std::string_view rule_identifier(std::string_view rule);

}  // namespace qdl::fix
