// What every rule family sees, and the entry point of each family. Internal to
// the validator: the driver runs the families in the order of its table.
#pragma once

#include <map>
#include <span>
#include <vector>

#include "dict/standard.hpp"
#include "text/model.hpp"
#include "validate/findings.hpp"
#include "validate/rules/row_walk.hpp"
#include "validate/validate.hpp"

namespace qdl::validate {

// One validation run: the document, the dictionary view the rules consult (the
// edition's standard dictionary, or a custom dictionary's effective view), the
// caller's options, what the document's writer guarantees (none for a parsed
// document) and the document's groups in its group order, found once for
// every family (text::groups_in_order). Families read what their header
// comment names; a family that goes through every group takes `groups`, not a
// lookup by code per group.
class RuleContext {
 public:
  RuleContext(const text::ParsedFile& parsed, const dict::DictionaryView& view, const ValidateOptions& options,
              const WriterGuarantees* guarantees = nullptr)
      : RuleContext(parsed, view, options, text::groups_in_order(parsed), guarantees) {}
  // A run over some of the document's groups only (`groups`, in group order).
  RuleContext(const text::ParsedFile& parsed, const dict::DictionaryView& view, const ValidateOptions& options,
              std::vector<const text::ParsedGroup*> groups, const WriterGuarantees* guarantees = nullptr)
      : parsed(parsed), view(view), options(options), guarantees(guarantees), in_order_(std::move(groups)),
        groups(in_order_) {}
  RuleContext(const RuleContext&) = delete;  // `groups` views the context's own list
  RuleContext& operator=(const RuleContext&) = delete;

  const text::ParsedFile& parsed;
  const dict::DictionaryView& view;
  const ValidateOptions& options;
  const WriterGuarantees* const guarantees;

 private:
  std::vector<const text::ParsedGroup*> in_order_;

 public:
  const GroupList groups;
};

using FamilyCheck = void (*)(const RuleContext&, FindingsByRule&);

// A document changed in some DATA cells only, as validate_edited takes it:
// the findings of the document before, and the rows changed (in text order).
struct Revision {
  const FindingsByRule& prior;
  std::span<const EditedRow> edits;
};

// A family that reads every record or DATA row checks again only what the
// edits can change, keeping the prior findings of the rest: the findings the
// family would file for the changed document. The labels it files under are
// its own (no other family files under them).
using FamilyRecheck = void (*)(const RuleContext&, const Revision&, FindingsByRule&);

void check_line_format(const RuleContext& cx, FindingsByRule& out);     // rules 1, 3, 5, 6
void check_structure(const RuleContext& cx, FindingsByRule& out);       // rules 2, 2a, 2b, 4
void check_naming(const RuleContext& cx, FindingsByRule& out);          // rules 19, 19a, 19b (form)
void check_dictionary(const RuleContext& cx, FindingsByRule& out);      // rules 7, 9
void check_typed_values(const RuleContext& cx, FindingsByRule& out);    // rule 8
void check_declared_types(const RuleContext& cx, FindingsByRule& out);  // rule 8 warnings / FYI
void check_relational(const RuleContext& cx, FindingsByRule& out);      // rules 10a-c, 11a-c
void check_references(const RuleContext& cx, FindingsByRule& out);      // rules 19b (borrowing), 20
void check_groups(const RuleContext& cx, FindingsByRule& out);          // rules 13-18

// The two families that read every DATA row, split for the shared walk
// (row_walk.hpp): check_typed_values and check_relational are each the plan,
// a walk of their own and the report.
std::unique_ptr<RowWork> plan_typed_values(const RuleContext& cx);
std::unique_ptr<RowWork> plan_relational(const RuleContext& cx);

// The families' checks again for a changed document (FamilyRecheck): the
// records of the edited rows (line format); the edited rows, or the whole
// group where an ID column of its own changed (typed values); the key checks
// of every group whose KEY cells changed and of their children, and rule
// 10b of the other edited rows, then the record links whole (relational).
void recheck_line_format(const RuleContext& cx, const Revision& revision, FindingsByRule& out);
void recheck_typed_values(const RuleContext& cx, const Revision& revision, FindingsByRule& out);
void recheck_relational(const RuleContext& cx, const Revision& revision, FindingsByRule& out);

// The edits of each group, by code: the rows of a group in row order.
class EditsByGroup {
 public:
  explicit EditsByGroup(std::span<const EditedRow> edits);
  // None for a group without edits.
  std::span<const EditedRow* const> of(std::string_view code) const;

 private:
  std::map<std::string_view, std::vector<const EditedRow*>, std::less<>> by_group_;
};

// Files `list` under `label` of `out` (after any findings there), unless empty.
void file_list(FindingsByRule& out, std::string_view label, std::vector<Finding> list);

// Rules 11a-c; the last step of check_relational.
void check_record_links(const text::ParsedFile& parsed, GroupList groups, FindingsByRule& out);

// check_relational in two parts, for a validation whose key checks come
// later (validate_parsed_without_keys): the key checks alone (rules 10a-c
// with their warning and FYI notes), split for the shared walk, and the
// record links alone, as a family check.
std::unique_ptr<RowWork> plan_relational_keys(const RuleContext& cx);
void check_relational_links(const RuleContext& cx, FindingsByRule& out);

}  // namespace qdl::validate
