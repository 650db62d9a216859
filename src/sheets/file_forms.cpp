// The file forms of the conversions: the input read whole through the file
// layer, the output staged into place only after the conversion succeeded.
#include "files/files.hpp"
#include "sheets/sheets.hpp"
#include "sheets/xlsx_write.hpp"
#include "text/document.hpp"
#include "text/encoding.hpp"

namespace qdl::sheets {
namespace {

// Reads the input whole under the limit of `options`; a file past it is
// refused as every read refuses one, naming the limit.
Expected<std::string, CoreError> read_input(std::string_view path, const files::ReadOptions& options) {
  auto read = files::read_file(path, options);
  if (!read) return unexpected(CoreError::schema("read " + std::string(path) + ": " + read.error().text()));
  return std::move(read).value();
}

Expected<Ok, CoreError> write_output(std::string_view verb, std::string_view path, std::string_view bytes) {
  auto written = files::write_file(path, bytes);
  if (!written)
    return unexpected(CoreError::schema(std::string(verb) + " " + std::string(path) + ": " + written.error().os.text()));
  return Ok{};
}

}  // namespace

Expected<ExcelStats, CoreError> ags4_to_excel_file(std::string_view input, std::string_view output,
                                                   const std::optional<std::vector<std::string>>& ordered_keys,
                                                   text::ReadOptions options) {
  files::ReadOptions document;
  document.limit_by_head = [](std::string_view head) {
    return text::document_byte_limit(text::utf8_encoding(), head);
  };
  QDL_TRY(ags4, read_input(input, document));
  QDL_TRY(converted, detail::build_xlsx(ags4, ordered_keys, options, output));
  QDL_TRY_OK(write_output("save xlsx", output, converted.workbook));
  return std::move(converted.stats);
}

Expected<ExcelStats, CoreError> excel_to_ags4_file(std::string_view input, std::string_view output,
                                                   bool format_numeric_columns) {
  QDL_TRY(workbook, read_input(input, {.limit = kMaxWorkbookBytes}));
  QDL_TRY(converted, spreadsheet_to_ags4(workbook, format_numeric_columns));
  QDL_TRY_OK(write_output("create", output, converted.ags4));
  return std::move(converted.stats);
}

}  // namespace qdl::sheets
