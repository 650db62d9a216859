// libFuzzer target: any bytes through the parser (in one of several
// encodings), then every group's typed table (number and date readers, row
// identifiers, content hashes) and the re-emit of the whole parse. A crash,
// a sanitizer report or a hang is a bug; so is a table whose columns disagree
// on the row count, a typed value other than the one the scalar readers give
// for its cell, a row identifier of the batch hasher other than the row-by-row
// hasher's, or a re-emit that cuts a cell or does not parse back to the same
// group matrices.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/arrow.hpp"
#include "tables/row_id_builder.hpp"
#include "tables/tables.hpp"
#include "text/blocks.hpp"
#include "text/encoding.hpp"
#include "text/parser.hpp"
#include "text/types.hpp"
#include "write/write.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using namespace qdl;

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  return era * 146097 + static_cast<std::int64_t>(yoe * 365 + yoe / 4 - yoe / 100 + doy) - 719468;
}

template <class T>
T value_at(const arrow::Column& c, std::size_t row) {
  T v;
  std::memcpy(&v, c.values.data() + row * sizeof(T), sizeof(T));
  return v;
}

bool bit_at(const arrow::Buffer& bits, std::size_t row) { return (bits.data()[row / 8] >> (row % 8)) & 1; }

// Column `j` of the group's table against the scalar readers, cell by cell:
// the column type of its TYPE and UNIT, and per row the value (or null) that
// the column rules give when read with the reference functions rather than
// the columns' own fast readers.
void check_typed_column(const text::ParsedGroup& g, std::size_t j, const arrow::Column& c) {
  const std::string_view code = j < g.types.size() ? std::string_view(g.types[j]) : "X";
  const std::string_view unit = j < g.units.size() ? std::string_view(g.units[j]) : "";
  check(c.type == tables::column_type_for(code, unit));
  for (std::size_t r = 0; r < g.rows.size(); ++r) {
    const std::optional<std::string_view> cell = text::group_cell(g, g.rows[r], j);
    const std::string_view t = cell ? text::trim_cell(*cell) : std::string_view();
    const bool valid = c.validity.empty() || bit_at(c.validity, r);
    switch (c.type) {
      case arrow::ColumnType::Int64: {
        const auto want = t.empty() ? std::nullopt : text::parse_integer_value(t);
        check(valid == want.has_value() && (!want || value_at<std::int64_t>(c, r) == *want));
        break;
      }
      case arrow::ColumnType::Float64: {
        auto want = t.empty() ? std::nullopt : text::parse_number(t);
        if (want && !std::isfinite(*want)) want.reset();
        check(valid == want.has_value());
        if (want) {
          const double got = value_at<double>(c, r);
          check(std::memcmp(&got, &*want, sizeof got) == 0);  // bit for bit, signed zeros included
        }
        break;
      }
      case arrow::ColumnType::Boolean: {
        const text::AgsValue want = text::parse_typed_value(cell, code);
        const bool has = want.kind == text::AgsValue::Kind::Bool;
        check(valid == has && (!has || bit_at(c.values, r) == want.boolean));
        break;
      }
      case arrow::ColumnType::TimestampMicros: {
        std::optional<std::int64_t> want;
        if (!t.empty())
          if (auto dt = text::parse_datetime_for_unit(*cell, unit); dt && dt->year >= -290000 && dt->year <= 290000)
            want = (days_from_civil(dt->year, dt->month, dt->day) * 86400 + dt->hour * 3600 + dt->minute * 60 +
                    dt->second) * 1000000 + dt->nanosecond / 1000;
        check(valid == want.has_value() && (!want || value_at<std::int64_t>(c, r) == *want));
        break;
      }
      case arrow::ColumnType::Utf8: {
        check(valid == !t.empty());
        if (valid) {
          const auto at = value_at<std::int32_t>(c, r), end = value_at<std::int32_t>(c, r + 1);
          check(std::string_view(reinterpret_cast<const char*>(c.data.data()) + at, std::size_t(end - at)) == t);
        }
        break;
      }
      default:
        break;  // times of day: the column reads them with the one reader there is
    }
  }
}

// The identifiers of the batch hasher against the row-by-row one, for keys
// made of the group's first headings (and, by turns, a key the group lacks).
// The second column shares one identifier over each run of equal keys. Rows
// go in blocks of a size that does not divide the hasher's chunks.
void check_row_ids(const text::ParsedGroup& g, bool missing_key) {
  std::vector<tables::KeyHeading> own, parent;
  for (std::size_t j = 0; j < g.headings.size() && j < 3; ++j) own.push_back({g.headings[j], std::uint32_t(j)});
  if (missing_key) own.push_back({"NOT_A_HEADING", std::nullopt});
  if (!g.headings.empty()) parent.push_back({g.headings[0], 0});
  const tables::detail::IdKeys specs[2] = {{g.code, own}, {"PARENT", parent}};
  tables::detail::RowIdBuilder builder(g, specs);
  constexpr std::size_t kBlock = 77;
  for (std::size_t begin = 0; begin < g.rows.size(); begin += kBlock)
    builder.fill_rows(begin, std::min(g.rows.size(), begin + kBlock));
  tables::RowHasher hasher;
  std::string want;
  for (std::size_t k = 0; k < 2; ++k) {
    auto column = builder.finish(k);
    check(column.has_value() && column->length == std::int64_t(g.rows.size()));
    const char* got = reinterpret_cast<const char*>(column->data.data());
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
      want.clear();
      tables::append_uuid_text(hasher.row_uuid(specs[k].leading, specs[k].keys, g, r), want);
      check(std::string_view(got + 36 * r, 36) == want);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Encodings of each kind of decoder (UTF-8, UTF-16, built-in and iconv-read
  // single-byte tables, multi-byte through iconv), picked by the input's
  // length so that every input meets each of them in turn.
  static constexpr std::string_view kLabels[] = {"utf-8",     "windows-1252", "iso-8859-15", "utf-16le",
                                                 "utf-16be",  "windows-1258", "koi8-u",      "shift_jis",
                                                 "gb18030",   "iso-2022-jp",  "x-user-defined"};
  text::ParseOptions options;
  options.lossy = true;
  options.encoding = text::resolve_encoding(kLabels[(size >> 2) % std::size(kLabels)]);
  check(options.encoding != nullptr);
  auto parsed = text::parse_document(bytes, options);
  if (!parsed) return 0;

  // The two table options, chosen by the input so that every pairing is explored.
  const bool content_hash = (size & 1) != 0, with_keys = (size & 2) != 0;
  for (const std::string& code : parsed->group_order) {
    auto table = tables::table_for_group(*parsed, code, content_hash, with_keys);
    if (!table || !*table) continue;
    // A group written in blocks is read by heading name: its cells are checked as that reading places them.
    const auto by_name = text::rows_by_heading_name(*parsed->group(code));
    check(by_name.has_value());
    const text::ParsedGroup& group = *by_name ? **by_name : *parsed->group(code);
    const auto& columns = (*table)->batch.columns;
    const std::int64_t rows = static_cast<std::int64_t>(group.rows.size());
    check((*table)->batch.rows == rows);
    for (const arrow::Column& column : columns) check(column.length == rows);
    // The heading columns come after the identifiers and before the content hash.
    const std::size_t headings = group.headings.size(), after = content_hash ? 1 : 0;
    check(columns.size() >= headings + after);
    const std::size_t first = columns.size() - headings - after;
    for (std::size_t j = 0; j < headings; ++j) check_typed_column(group, j, columns[first + j]);
    check_row_ids(group, with_keys);
  }

  auto emitted = write::reemit_parsed(*parsed);
  if (!emitted) return 0;
  // Nothing was read as U+FFFD, and the re-emitted text is UTF-8 whatever the source's encoding was.
  check(!parsed->replaced);
  text::ParseOptions utf8;
  auto again = text::parse_document(*emitted, utf8);
  check(again.has_value());
  // Written whole: the groups as their blocks read by heading name, no row longer than its headings.
  text::ParsedFile by_name = *parsed;
  check(text::read_blocks_by_heading_name(by_name).has_value());
  for (const text::ParsedGroup* group : text::groups_in_order(by_name))
    for (const text::DataRow& row : group->rows) check(row.cell_count <= group->headings.size());
  const auto before = write::matrices_from_parsed(by_name);
  const auto after = write::matrices_from_parsed(*again);
  check(before.size() == after.size());
  for (std::size_t g = 0; g < before.size(); ++g)
    check(before[g].code == after[g].code && before[g].lines == after[g].lines);
  return 0;
}
