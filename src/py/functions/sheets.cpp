#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

constexpr Param kAgs4ToExcelParams[] = {
    {"input_file", ""}, {"output_file", ""}, {"ordered_keys", "None"}};

constexpr Param kExcelToAgs4Params[] = {
    {"input_file", ""}, {"output_file", ""}, {"format_numeric_columns", "True"}};

constexpr Param kAgs4BytesToXlsxParams[] = {
    {"data", ""}, {"ordered_keys", "None"}, {"recover_duplicate_headings", "False"}, {"truncate_excess_fields", "False"}};

constexpr Param kXlsxBytesToAgs4Params[] = {
    {"data", ""}, {"format_numeric_columns", "True"}};

}  // namespace

const FunctionSpec kAgs4ToExcel{.name = "ags4_to_excel", .params = kAgs4ToExcelParams, .pending = true};
const FunctionSpec kExcelToAgs4{.name = "excel_to_ags4", .params = kExcelToAgs4Params, .pending = true};
const FunctionSpec kAgs4BytesToXlsx{.name = "ags4_bytes_to_xlsx", .params = kAgs4BytesToXlsxParams, .pending = true};
const FunctionSpec kXlsxBytesToAgs4{.name = "xlsx_bytes_to_ags4", .params = kXlsxBytesToAgs4Params, .pending = true};

}  // namespace qdl::py
