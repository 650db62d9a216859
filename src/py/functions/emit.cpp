#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kEmitAgs4FromArrowParams[] = {
    {"tables", ""}, {"edition", "None"}, {"mode", "None"}, {"units", "None"}, {"types", "None"}, {"synthesise_metadata", "False"}, {"tran_issue", "None"}, {"tran_date", "None"}, {"tran_producer", "None"}, {"tran_recipient", "None"}, {"tran_status", "None"}, {"tran_description", "None"}, {"tran_remarks", "None"}, {"dict_rows", "None"}, {"row_order", "None"}};

constexpr Param kEmitAgs4FromArrowUncheckedParams[] = {
    {"tables", ""}, {"edition", "None"}, {"units", "None"}, {"types", "None"}};

constexpr Param kEmitAgs4CompatParams[] = {
    {"tables", ""}};

constexpr Param kEmitAgs4CompatToPathParams[] = {
    {"tables", ""}, {"path", ""}};

}  // namespace

const FunctionSpec kEmitAgs4FromArrow{.name = "emit_ags4_from_arrow", .params = kEmitAgs4FromArrowParams, .pending = true};
const FunctionSpec kEmitAgs4FromArrowUnchecked{.name = "emit_ags4_from_arrow_unchecked", .params = kEmitAgs4FromArrowUncheckedParams, .pending = true};
const FunctionSpec kEmitAgs4Compat{.name = "emit_ags4_compat", .params = kEmitAgs4CompatParams, .pending = true};
const FunctionSpec kEmitAgs4CompatToPath{.name = "emit_ags4_compat_to_path", .params = kEmitAgs4CompatToPathParams, .pending = true};

}  // namespace qdl::py
