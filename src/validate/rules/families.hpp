// What every rule family sees, and the entry point of each family. Internal to
// the validator: the driver runs the families in the order of its table.
#pragma once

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
      : parsed(parsed), view(view), options(options), guarantees(guarantees),
        in_order_(text::groups_in_order(parsed)), groups(in_order_) {}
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

// Rules 11a-c; the last step of check_relational.
void check_record_links(const text::ParsedFile& parsed, GroupList groups, FindingsByRule& out);

// check_relational in two parts, for a validation whose key checks come
// later (validate_parsed_without_keys): the key checks alone (rules 10a-c
// with their warning and FYI notes), split for the shared walk, and the
// record links alone, as a family check.
std::unique_ptr<RowWork> plan_relational_keys(const RuleContext& cx);
void check_relational_links(const RuleContext& cx, FindingsByRule& out);

}  // namespace qdl::validate
