// The rule catalogue: one JSON text embedded at build time from
// data/rules/catalogue.json. Nothing in the validator reads it.
#include "rule_catalogue.inc"  // kRuleCatalogueText, generated
#include "validate/validate.hpp"

namespace qdl::validate {

std::string_view rule_catalogue_json() { return detail::kRuleCatalogueText; }

}  // namespace qdl::validate
