// The XLSX writer as the file form calls it: a failed write of the workbook
// then reads as a failed write of the output file.
#pragma once

#include <optional>
#include <string_view>

#include "sheets/sheets.hpp"

namespace qdl::sheets::detail {

// ags4_to_xlsx for a workbook that goes to `output`. A write, flush or close
// of the workbook that failed is "save xlsx {output}: {system's reason}";
// without an output (in memory) it is "build xlsx: {text} ({system's reason})".
[[nodiscard]] Expected<XlsxOutput, CoreError> build_xlsx(std::string_view ags4,
                                                         const std::optional<std::vector<std::string>>& ordered_keys,
                                                         text::ReadOptions options,
                                                         std::optional<std::string_view> output);

}  // namespace qdl::sheets::detail
