/*
 * Defines the call specs of four conversions between AGS4 and Excel, two on files and two on
 * bytes. Each spec is made by pending_function from a Python name and a parameter table alone,
 * with no argument struct or body attached.
 */
#include "py/functions/functions.hpp"

namespace qdl::py {
namespace {

// Parameters with a second text have a default, written as Python source.
constexpr Param kAgs4ToExcelParams[] = {
    unbound_param("input_file"), unbound_param("output_file"), unbound_param("ordered_keys", "None")};

constexpr Param kExcelToAgs4Params[] = {
    unbound_param("input_file"), unbound_param("output_file"), unbound_param("format_numeric_columns", "True")};

constexpr Param kAgs4BytesToXlsxParams[] = {
    unbound_param("data"), unbound_param("ordered_keys", "None"), unbound_param("recover_duplicate_headings", "False"), unbound_param("truncate_excess_fields", "False")};

constexpr Param kXlsxBytesToAgs4Params[] = {
    unbound_param("data"), unbound_param("format_numeric_columns", "True")};

}  // namespace

constinit const CallableSpec kAgs4ToExcel = pending_function("ags4_to_excel", kAgs4ToExcelParams);
constinit const CallableSpec kExcelToAgs4 = pending_function("excel_to_ags4", kExcelToAgs4Params);
constinit const CallableSpec kAgs4BytesToXlsx = pending_function("ags4_bytes_to_xlsx", kAgs4BytesToXlsxParams);
constinit const CallableSpec kXlsxBytesToAgs4 = pending_function("xlsx_bytes_to_ags4", kXlsxBytesToAgs4Params);

}  // namespace qdl::py
