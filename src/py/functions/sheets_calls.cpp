// ags4_to_excel, excel_to_ags4, ags4_bytes_to_xlsx and xlsx_bytes_to_ags4.
//
// Each body converts its arguments, then lets the interpreter lock go for the
// whole conversion: the file reads and staged writes, and the conversion
// itself, which touches no Python object (the arguments are C++ values or a
// view into a bytes object that the call keeps alive and that never changes).
// Independent conversions thus run in parallel from Python threads.
#include <optional>
#include <type_traits>

#include "py/bind/gil.hpp"
#include "py/bind/objects.hpp"
#include "py/failures.hpp"
#include "py/functions/functions.hpp"
#include "sheets/sheets.hpp"

namespace qdl::py {
namespace {

using Keys = std::optional<std::vector<std::string>>;

// {"sheets_written", "rows_written", "warnings"}, in that order.
PyObject* excel_stats_dict(const sheets::ExcelStats& stats) {
  Ref dict = new_dict();
  PyObject* d = dict.get();
  if (!set_item(d, "sheets_written", new_uint(stats.sheets_written)) ||
      !set_item(d, "rows_written", new_uint(stats.rows_written)) ||
      !set_item(d, "warnings", str_list(stats.warnings)))
    return nullptr;
  return dict.release();
}

// (output bytes, stats dict).
PyObject* output_and_stats(std::string_view output, const sheets::ExcelStats& stats) {
  Ref bytes = new_bytes(output);
  Ref dict = Ref::steal(excel_stats_dict(stats));
  if (!dict) return nullptr;
  return new_tuple(std::move(bytes), std::move(dict)).release();
}

// Runs `convert` without the interpreter lock, then raises its error or
// returns `result` of its value.
template <class Convert, class Result>
PyObject* run_unlocked(Convert&& convert, Result&& result) {
  auto done = without_lock(std::forward<Convert>(convert));
  if (!done) return raise_exit_error(done.error());
  return result(*done);
}

// ---- ags4_to_excel ---------------------------------------------------------

struct Ags4ToExcelArgs {
  Path input_file;
  Path output_file;
  Keys ordered_keys;
};

constexpr Param kAgs4ToExcelParams[] = {param<&Ags4ToExcelArgs::input_file>("input_file", kRequired),
                                        param<&Ags4ToExcelArgs::output_file>("output_file", kRequired),
                                        param<&Ags4ToExcelArgs::ordered_keys>("ordered_keys")};

PyObject* ags4_to_excel_body(PyObject*, Ags4ToExcelArgs& a) {
  return run_unlocked(
      [&] {
        // The file form always reads strictly.
        return sheets::ags4_to_excel_file(a.input_file.value, a.output_file.value, a.ordered_keys, {});
      },
      excel_stats_dict);
}

// ---- excel_to_ags4 ---------------------------------------------------------

struct ExcelToAgs4Args {
  Path input_file;
  Path output_file;
  bool format_numeric_columns = true;
};

constexpr Param kExcelToAgs4Params[] = {param<&ExcelToAgs4Args::input_file>("input_file", kRequired),
                                        param<&ExcelToAgs4Args::output_file>("output_file", kRequired),
                                        param<&ExcelToAgs4Args::format_numeric_columns>("format_numeric_columns")};

PyObject* excel_to_ags4_body(PyObject*, ExcelToAgs4Args& a) {
  return run_unlocked(
      [&] { return sheets::excel_to_ags4_file(a.input_file.value, a.output_file.value, a.format_numeric_columns); },
      excel_stats_dict);
}

// ---- ags4_bytes_to_xlsx ----------------------------------------------------

struct Ags4BytesToXlsxArgs : text::ReadOptions {
  ExactBytes data;
  Keys ordered_keys;
};

using XlsxParams = ParamsOf<Ags4BytesToXlsxArgs>;
constexpr Param kAgs4BytesToXlsxParams[] = {
    XlsxParams::param<&Ags4BytesToXlsxArgs::data>("data", kRequired),
    XlsxParams::param<&Ags4BytesToXlsxArgs::ordered_keys>("ordered_keys"),
    XlsxParams::param<&Ags4BytesToXlsxArgs::recover_duplicate_headings>("recover_duplicate_headings"),
    XlsxParams::param<&Ags4BytesToXlsxArgs::excess_fields, TruncateExcessFields>("truncate_excess_fields")};

PyObject* ags4_bytes_to_xlsx_body(PyObject*, Ags4BytesToXlsxArgs& a) {
  const text::ReadOptions& options = a;
  return run_unlocked([&] { return sheets::ags4_to_xlsx(a.data.value, a.ordered_keys, options); },
                      [](const sheets::XlsxOutput& out) { return output_and_stats(out.workbook, out.stats); });
}

// ---- xlsx_bytes_to_ags4 ----------------------------------------------------

struct XlsxBytesToAgs4Args {
  ExactBytes data;
  bool format_numeric_columns = true;
};

constexpr Param kXlsxBytesToAgs4Params[] = {
    param<&XlsxBytesToAgs4Args::data>("data", kRequired),
    param<&XlsxBytesToAgs4Args::format_numeric_columns>("format_numeric_columns")};

PyObject* xlsx_bytes_to_ags4_body(PyObject*, XlsxBytesToAgs4Args& a) {
  return run_unlocked([&] { return sheets::spreadsheet_to_ags4(a.data.value, a.format_numeric_columns); },
                      [](const sheets::Ags4Output& out) { return output_and_stats(out.ags4, out.stats); });
}

}  // namespace

constinit const CallableSpec kAgs4ToExcel = function<Ags4ToExcelArgs, ags4_to_excel_body>(
    "ags4_to_excel", kAgs4ToExcelParams, "");

constinit const CallableSpec kExcelToAgs4 = function<ExcelToAgs4Args, excel_to_ags4_body>(
    "excel_to_ags4", kExcelToAgs4Params, "");

constinit const CallableSpec kAgs4BytesToXlsx = function<Ags4BytesToXlsxArgs, ags4_bytes_to_xlsx_body>(
    "ags4_bytes_to_xlsx", kAgs4BytesToXlsxParams,
    "Convert AGS4 bytes to XLSX workbook bytes, as ags4_to_excel does for files, with the two\n"
    "reading options of the raw reader. Returns (workbook bytes, statistics).");

constinit const CallableSpec kXlsxBytesToAgs4 = function<XlsxBytesToAgs4Args, xlsx_bytes_to_ags4_body>(
    "xlsx_bytes_to_ags4", kXlsxBytesToAgs4Params,
    "Convert workbook bytes (XLSX, XLSB, XLS or ODS) to AGS4 bytes, as excel_to_ags4 does for\n"
    "files. Returns (AGS4 bytes, statistics).");

}  // namespace qdl::py
