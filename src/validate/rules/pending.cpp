// Families whose rules are not written yet. Each reports nothing; replace a
// stub with its own file under rules/ (see README.md in this folder's parent).
#include "validate/rules/families.hpp"

namespace qdl::validate {

void check_relational(const RuleContext&, FindingsByRule&) {}
void check_references(const RuleContext&, FindingsByRule&) {}
void check_groups(const RuleContext&, FindingsByRule&) {}

}  // namespace qdl::validate

namespace qdl::validate {

// The on-disk FILE check: reports nothing until written.
void check_files_on_disk(const text::ParsedFile&, std::optional<std::string_view>, FindingsByRule&) {}

}  // namespace qdl::validate
