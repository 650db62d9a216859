#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kParsePrimitivesParams[] = {
    {"path", "None"}, {"text", "None"}, {"data", "None"}, {"encoding", "None"}};

constexpr Param kParseArrowParams[] = {
    {"path", "None"}, {"text", "None"}, {"data", "None"}, {"encoding", "None"}};

constexpr Param kParseCompatArrowParams[] = {
    {"path", "None"}, {"text", "None"}, {"data", "None"}, {"encoding", "None"}, {"only_groups", "None"}};

constexpr Param kReadGroupsRawParams[] = {
    {"path", ""}, {"recover_duplicate_headings", "False"}, {"truncate_excess_fields", "False"}};

constexpr Param kRenderReadJsonParams[] = {
    {"headings", ""}, {"rows", ""}};

constexpr Param kRenderReadCsvParams[] = {
    {"headings", ""}, {"rows", ""}};

}  // namespace

const FunctionSpec kParsePrimitives{.name = "parse_primitives", .params = kParsePrimitivesParams, .pending = true};
const FunctionSpec kParseArrow{.name = "parse_arrow", .params = kParseArrowParams, .pending = true};
const FunctionSpec kParseCompatArrow{.name = "parse_compat_arrow", .params = kParseCompatArrowParams, .pending = true};
const FunctionSpec kReadGroupsRaw{.name = "read_groups_raw", .params = kReadGroupsRawParams, .pending = true};
const FunctionSpec kRenderReadJson{.name = "render_read_json", .params = kRenderReadJsonParams, .pending = true};
const FunctionSpec kRenderReadCsv{.name = "render_read_csv", .params = kRenderReadCsvParams, .pending = true};

}  // namespace qdl::py
