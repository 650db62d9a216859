#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kResolveDictParams[] = {
    {"tran_ags", "None"}, {"override_version", "None"}};

constexpr Param kDictGroupUnitTypeParams[] = {
    {"edition", ""}, {"group", ""}};

constexpr Param kCanonicalTypeParams[] = {
    {"ags_type", ""}};

constexpr Param kDisplayHintParams[] = {
    {"ags_type", ""}};

constexpr Param kParseValueParams[] = {
    {"raw", ""}, {"ags_type", ""}};

}  // namespace

const FunctionSpec kResolveDict{.name = "resolve_dict", .params = kResolveDictParams, .pending = true};
const FunctionSpec kDictGroupUnitType{.name = "dict_group_unit_type", .params = kDictGroupUnitTypeParams, .pending = true};
const FunctionSpec kCanonicalType{.name = "canonical_type", .params = kCanonicalTypeParams, .pending = true};
const FunctionSpec kDisplayHint{.name = "display_hint", .params = kDisplayHintParams, .pending = true};
const FunctionSpec kParseValue{.name = "parse_value", .params = kParseValueParams, .pending = true};

}  // namespace qdl::py
