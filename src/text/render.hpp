// The CSV and JSON renderings of one group (`qdl read --csv` / `--json`):
// one writer each, so every surface prints byte-identical text.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace qdl::text {

// A heading line, then one line per row; exactly as many values per line as
// headings (short rows padded with empty values, extra values ignored). A value
// is quoted only when it holds LF, CR, '"' or ','. Every line ends with LF.
[[nodiscard]] std::string render_rows_csv(std::span<const std::string> headings,
                                          std::span<const std::vector<std::string>> rows);

// What Python's json.dumps(rows_as_dicts, indent=2, ensure_ascii=False)
// returns, followed by LF. A repeated heading keeps its first position and
// the last value.
[[nodiscard]] std::string render_rows_json(std::span<const std::string> headings,
                                           std::span<const std::vector<std::string>> rows);

}  // namespace qdl::text
