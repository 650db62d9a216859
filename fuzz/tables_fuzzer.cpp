// libFuzzer target: any bytes through the parser (in one of several
// encodings), then every group's typed table (number and date readers, row
// identifiers, content hashes) and the re-emit of the whole parse. A crash,
// a sanitizer report or a hang is a bug; so is a table whose columns disagree
// on the row count, or a re-emit that does not parse back to the same group
// matrices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "tables/group_table.hpp"
#include "text/encoding.hpp"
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
  // The encodings decoded here and a few of those read through iconv, picked
  // by the input's length so that every input meets each of them in turn.
  static constexpr std::string_view kLabels[] = {"utf-8", "windows-1252", "iso-8859-15", "utf-16le",
                                                 "shift_jis", "gb18030", "iso-2022-jp", "x-user-defined"};
  text::ParseOptions options;
  options.lossy = true;
  options.encoding = text::resolve_encoding(kLabels[(size >> 2) % std::size(kLabels)]);
  if (options.encoding == nullptr) std::abort();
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
  // The re-emitted text is UTF-8 whatever the source's encoding was.
  text::ParseOptions utf8;
  auto again = text::parse_document(*emitted, utf8);
  check(again.has_value());
  const auto before = write::matrices_from_parsed(*parsed);
  const auto after = write::matrices_from_parsed(*again);
  check(before.size() == after.size());
  for (std::size_t g = 0; g < before.size(); ++g)
    check(before[g].code == after[g].code && before[g].lines == after[g].lines);
  return 0;
}
