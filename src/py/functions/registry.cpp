#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kResolveDictParams[] = {
    {"tran_ags", "None"}, {"override_version", "None"}};

constexpr Param kDictGroupUnitTypeParams[] = {
    {"edition", ""}, {"group", ""}};

constexpr Param kRegistryAncestorChainParams[] = {
    {"code", ""}};

constexpr Param kRegistryInheritedKeyNamesParams[] = {
    {"code", ""}};

constexpr Param kRegistryDictionaryJsonParams[] = {
    {"edition", "None"}};

constexpr Param kRegistryAbbreviationsJsonParams[] = {
    {"edition", ""}, {"shape", ""}};

constexpr Param kResolveEncodingLabelParams[] = {
    {"label", ""}};

}  // namespace

const FunctionSpec kResolveDict{.name = "resolve_dict", .params = kResolveDictParams, .pending = true};
const FunctionSpec kDictGroupUnitType{.name = "dict_group_unit_type", .params = kDictGroupUnitTypeParams, .pending = true};
const FunctionSpec kRegistryGroupsJson{.name = "registry_groups_json", .pending = true};
const FunctionSpec kRegistryAncestorChain{.name = "registry_ancestor_chain", .params = kRegistryAncestorChainParams, .pending = true};
const FunctionSpec kRegistryInheritedKeyNames{.name = "registry_inherited_key_names", .params = kRegistryInheritedKeyNamesParams, .pending = true};
const FunctionSpec kRegistryDictionaryJson{.name = "registry_dictionary_json", .params = kRegistryDictionaryJsonParams, .pending = true};
const FunctionSpec kRegistryAbbreviationsJson{.name = "registry_abbreviations_json", .params = kRegistryAbbreviationsJsonParams, .pending = true};
const FunctionSpec kRegistryEditions{.name = "registry_editions", .pending = true};
const FunctionSpec kResolveEncodingLabel{.name = "resolve_encoding_label", .params = kResolveEncodingLabelParams, .pending = true};
const FunctionSpec kRegistryFallbackEdition{.name = "registry_fallback_edition", .pending = true};
const FunctionSpec kRegistryTypeClashModes{.name = "registry_type_clash_modes", .pending = true};
const FunctionSpec kRegistryMissingTranModes{.name = "registry_missing_tran_modes", .pending = true};
const FunctionSpec kRegistryDictRowsModes{.name = "registry_dict_rows_modes", .pending = true};
const FunctionSpec kRegistryRowOrderModes{.name = "registry_row_order_modes", .pending = true};
const FunctionSpec kRegistryCodeCaseModes{.name = "registry_code_case_modes", .pending = true};

}  // namespace qdl::py
