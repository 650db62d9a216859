#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kCanonicalTypeParams[] = {
    {"ags_type", ""}};

constexpr Param kDisplayHintParams[] = {
    {"ags_type", ""}};

constexpr Param kParseValueParams[] = {
    {"raw", ""}, {"ags_type", ""}};

}  // namespace

const FunctionSpec kCanonicalType{.name = "canonical_type", .params = kCanonicalTypeParams, .pending = true};
const FunctionSpec kDisplayHint{.name = "display_hint", .params = kDisplayHintParams, .pending = true};
const FunctionSpec kParseValue{.name = "parse_value", .params = kParseValueParams, .pending = true};

}  // namespace qdl::py
