// libFuzzer target: any bytes through the parser, then every group's typed
// table (number and date readers, row identifiers, content hashes) and the
// re-emit of the whole parse. A crash, a sanitizer report or a hang is a bug;
// so is a table whose columns disagree on the row count, or a re-emit that
// does not parse back to the same group matrices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tables/group_table.hpp"
#include "text/parser.hpp"
#include "write/write.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qdl;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  text::ParseOptions options;
  options.lossy = true;
  auto parsed = text::parse_document(bytes, options);
  if (!parsed) return 0;

  // The two table options, chosen by the input so that every pairing is explored.
  const bool content_hash = (size & 1) != 0, with_keys = (size & 2) != 0;
  for (const std::string& code : parsed->group_order) {
    auto table = tables::table_for_group(*parsed, code, content_hash, with_keys);
    if (!table || !*table) continue;
    const std::int64_t rows = static_cast<std::int64_t>(parsed->group(code)->rows.size());
    check((*table)->batch.rows == rows);
    for (const arrow::Column& column : (*table)->batch.columns) check(column.length == rows);
  }

  auto emitted = write::reemit_parsed(*parsed);
  if (!emitted) return 0;
  auto again = text::parse_document(*emitted, options);
  check(again.has_value());
  const auto before = write::matrices_from_parsed(*parsed);
  const auto after = write::matrices_from_parsed(*again);
  check(before.size() == after.size());
  for (std::size_t g = 0; g < before.size(); ++g)
    check(before[g].code == after[g].code && before[g].lines == after[g].lines);
  return 0;
}
