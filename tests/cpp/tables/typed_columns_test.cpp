// Typed columns of a parsed group: the Arrow type by TYPE and UNIT, and the
// value (or null) of every cell.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "arrow/arrow.hpp"
#include "tables/tables.hpp"
#include "text/types.hpp"
#include "../hand_group.hpp"

using namespace qdl::arrow;
using namespace qdl::tables;

namespace {

// A one-heading group with one DATA row per cell; a missing optional is a row
// that ends before the column.
qdl::text::ParsedGroup one_column(const std::vector<std::optional<std::string>>& cells) {
  qdl::text::ParsedGroup g;
  g.code = "TEST";
  g.headings = {"TEST_A"};
  auto text = std::make_shared<std::string>();
  for (const auto& c : cells) {
    qdl::text::DataRow r;
    r.first_cell = static_cast<std::uint32_t>(g.cells.size());
    r.cell_count = c ? 1 : 0;
    if (c) {
      auto start = static_cast<std::uint32_t>(text->size());
      *text += *c;
      g.cells.push_back({start, static_cast<std::uint32_t>(text->size())});
    }
    g.rows.push_back(r);
  }
  g.text = text;
  return g;
}

// The column's cells as text ("null" for nulls) through export and import.
std::pair<std::string, std::vector<std::string>> typed(std::string_view code, std::string_view unit,
                                                       const std::vector<std::optional<std::string>>& cells) {
  auto g = one_column(cells);
  auto col = typed_column(code, unit, g, 0);
  EXPECT_TRUE(col);
  ColumnType type = col->type;
  std::vector<Column> cols;
  cols.push_back(std::move(*col));
  std::vector<Field> fields = {{"TEST_A", type}};
  auto batch = make_batch(fields, std::move(cols));
  ArrowSchema s{};
  ArrowArray a{};
  export_schema(fields, &s);
  export_batch(std::move(*batch), &a);
  auto table = import_batch(&s, &a);
  EXPECT_TRUE(table) << table.error();
  std::vector<std::string> out;
  ColumnView v = table->column(0, 0);
  for (std::int64_t i = 0; i < v.length(); ++i) {
    std::string t;
    if (v.is_null(i)) t = "null";
    else append_cell_text(v, i, t);
    out.push_back(t);
  }
  return {table->schema.children[0].format, out};
}

using V = std::vector<std::string>;
using P = std::pair<std::string, V>;

using qdl::testing::append_row;

}  // namespace

TEST(TypedColumns, NumbersAndBooleans) {
  EXPECT_EQ(typed("2DP", "m", {"1.50", " 2 ", "", "abc", "nan", "inf", "1e400", "-0.5e1"}),
            (P{"g", {"1.5", "2.0", "null", "null", "null", "null", "null", "-5.0"}}));
  EXPECT_EQ(typed("0DP", "", {"7.9", "-7.9", "1e3", "9.3e18", "9223372036854775807", "-9223372036854775808", "nan"}),
            (P{"l", {"7", "-7", "1000", "null", "9223372036854775807", "-9223372036854775808", "null"}}));
  EXPECT_EQ(typed("00DP", "", {"2.5"}), (P{"g", {"2.5"}}));
  EXPECT_EQ(typed(" 3sf", "", {"1.25"}), (P{"g", {"1.25"}}));
  EXPECT_EQ(typed("YN", "", {"y", "No", "1", "x", " yes ", ""}),
            (P{"b", {"True", "False", "True", "null", "True", "null"}}));
}

TEST(TypedColumns, DateTimes) {
  EXPECT_EQ(typed("DT", "yyyy-mm-dd", {"2024-05-01", "2024-05-01T10:30", "01/05/2024", "2024", " ", "1969-12-31 23:59:59.5"}),
            (P{"tsu:",
               {"2024-05-01T00:00:00", "2024-05-01T10:30:00", "2024-05-01T00:00:00", "null", "null",
                "1969-12-31T23:59:59.500"}}));
  EXPECT_EQ(typed("DT", "yyyy", {"2024", "2024-05"}), (P{"tsu:", {"2024-01-01T00:00:00", "null"}}));
  EXPECT_EQ(typed("DT", " hh:mm ", {"10:30", "10:30:15.5", "25:00", "", "10:30:15.1234567891", "9:05", "10:30 "}),
            (P{"ttu",
               {"10:30:00", "10:30:15.500", "null", "null", "10:30:15.123456", "09:05:00", "10:30:00"}}));
  EXPECT_EQ(typed("dt", "hh:mm:ss.sss", {"10:30:15.", "10:30:61", "10:61", "10:30:00x"}),
            (P{"ttu", {"null", "null", "null", "null"}}));
}

TEST(TypedColumns, TimeOfDayReading) {
  EXPECT_EQ(time_of_day_micros("10:30"), 37800000000);
  EXPECT_EQ(time_of_day_micros("10:30:15.5"), 37815500000);
  EXPECT_EQ(time_of_day_micros("12:00:60"), 43260000000);  // a leap second
  // A leap second at the day's end, with or without a fraction, passes midnight.
  EXPECT_EQ(time_of_day_micros("23:59:59.999999"), 86399999999);
  EXPECT_EQ(time_of_day_micros("23:59:60"), std::nullopt);
  EXPECT_EQ(time_of_day_micros("23:59:60.5"), std::nullopt);
  EXPECT_EQ(time_of_day_micros("25:00"), std::nullopt);
  EXPECT_EQ(time_of_day_micros("10"), std::nullopt);
}

TEST(TypedColumns, TextTypesTrimAndNullBlanks) {
  for (std::string_view code : {"X", "PA", "ABC", "", "DP"}) {
    EXPECT_EQ(typed(code, "", {" BH 1 ", "", "\xC2\xA0", "x"}), (P{"u", {"BH 1", "null", "null", "x"}})) << code;
  }
}

TEST(TypedColumns, ShortRowsGiveNullsInEveryType) {
  for (auto [code, unit] : {std::pair{"X", ""}, {"0DP", ""}, {"2DP", ""}, {"YN", ""}, {"DT", "yyyy-mm-dd"},
                            {"DT", "hh:mm"}}) {
    auto [format, cells] = typed(code, unit, {std::nullopt, std::nullopt});
    EXPECT_EQ(cells, (V{"null", "null"})) << code << " " << unit;
  }
}

TEST(TypedColumns, ColumnTypeByTypeAndUnit) {
  EXPECT_EQ(column_type_for("DT", "hh:mm:ss"), ColumnType::Time64Micros);
  EXPECT_EQ(column_type_for("DT", "yyyy-mm-ddThh:mm"), ColumnType::TimestampMicros);
  EXPECT_EQ(column_type_for("DT", "HH:MM"), ColumnType::TimestampMicros);
  EXPECT_EQ(column_type_for("0DP", ""), ColumnType::Int64);
  EXPECT_EQ(column_type_for("2SCI", ""), ColumnType::Float64);
  EXPECT_EQ(column_type_for("YN", ""), ColumnType::Boolean);
  EXPECT_EQ(column_type_for("+2DP", ""), ColumnType::Utf8);
}

TEST(TypedColumns, GroupTableLayout) {
  auto g = one_column({"BH1", "BH2"});
  g.code = "LOCA";
  g.headings = {"LOCA_ID", "LOCA_GL", "LOCA_GL"};
  g.units = {"", "m"};  // shorter than the headings: the last column has no unit
  g.types = {"ID", "2DP"};  // shorter too: the last column is "X", so Utf8

  GroupKeys keys{{{"LOCA_ID", 0}}, std::nullopt, {}};
  Utf8Builder hash;
  hash.append("h1");
  hash.append("h2");
  auto t = typed_group_table(g, &keys, *hash.finish());
  ASSERT_TRUE(t) << t.error();
  std::vector<std::string> names;
  for (const Field& f : t->fields) names.push_back(f.name);
  EXPECT_EQ(names, (V{"_id", "_parent_id", "LOCA_ID", "LOCA_GL", "LOCA_GL", "_content_hash"}));
  EXPECT_EQ(t->fields[3].type, ColumnType::Float64);
  EXPECT_EQ(t->fields[4].type, ColumnType::Utf8);
  EXPECT_FALSE(t->fields[5].nullable);
  EXPECT_EQ(t->batch.rows, 2);
  EXPECT_EQ(t->batch.columns[1].null_count, 2);  // no parent: every "_parent_id" is null

  auto plain = typed_group_table(g, nullptr, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->fields[0].name, "LOCA_ID");

  qdl::text::ParsedGroup empty;
  empty.code = "NONE";
  auto refused = typed_group_table(empty, nullptr, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a record batch needs at least one column to fix its row count");
}

namespace {

// Each row of a column as text: "null", the Utf8 text, or the 8 value bytes.
V rows_of(const Column& c) {
  V out;
  for (std::int64_t i = 0; i < c.length; ++i) {
    const bool valid = c.validity.empty() || (c.validity.data()[i >> 3] >> (i & 7)) & 1;
    if (!valid) {
      out.push_back("null");
    } else if (c.type == ColumnType::Utf8) {
      const auto* offsets = reinterpret_cast<const std::int32_t*>(c.values.data());
      out.emplace_back(reinterpret_cast<const char*>(c.data.data()) + offsets[i], offsets[i + 1] - offsets[i]);
    } else {
      out.emplace_back(reinterpret_cast<const char*>(c.values.data()) + 8 * i, 8);
    }
  }
  return out;
}

}  // namespace

// A table is built in blocks of rows, identifiers computed once per run of
// equal keys (for a group this large on a thread of their own): across block
// edges, short rows and padded keys every row must read as its own column and
// identifier would on their own.
TEST(TypedColumns, LargeTablesAgreeRowByRow) {
  qdl::text::ParsedGroup g;
  g.code = "SAMP";
  g.headings = {"LOCA_ID", "SAMP_TOP", "SAMP_DTIM"};
  g.units = {"", "m", "yyyy-mm-ddThh:mm"};
  g.types = {"ID", "2DP", "DT"};
  auto text = std::make_shared<std::string>();
  for (int r = 0; r < 10000; ++r) {
    std::vector<std::string> row = {"BH" + std::to_string(r / 7), std::to_string(r % 50) + ".25",
                                    "2024-0" + std::to_string(1 + r % 9) + "-1" + std::to_string(r % 10) + "T08:30"};
    if (r % 13 == 0) row[0] = " " + row[0];  // padding does not change a key
    if (r % 11 == 0) row.resize(1 + r % 3);  // short rows
    append_row(g, *text, row);
  }
  g.text = text;

  GroupKeys keys{{{"LOCA_ID", 0}, {"SAMP_TOP", 1}}, std::string("LOCA"), {{"LOCA_ID", 0}}};
  auto t = typed_group_table(g, &keys, std::nullopt);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->batch.columns.size(), 5u);

  RowHasher hasher;
  const V ids = rows_of(t->batch.columns[0]), parents = rows_of(t->batch.columns[1]);
  for (std::size_t r = 0; r < g.rows.size(); ++r) {
    ASSERT_EQ(ids[r], uuid_text(hasher.row_uuid("SAMP", keys.own, g, r))) << r;
    ASSERT_EQ(parents[r], uuid_text(hasher.row_uuid("LOCA", keys.parent, g, r))) << r;
  }
  EXPECT_EQ(parents[0], parents[6]);
  EXPECT_NE(parents[6], parents[7]);

  for (std::size_t j = 0; j < 3; ++j) {
    auto alone = typed_column(g.types[j], g.units[j], g, j);
    ASSERT_TRUE(alone);
    EXPECT_EQ(rows_of(t->batch.columns[2 + j]), rows_of(*alone)) << g.headings[j];
    if (j > 0) {
      EXPECT_GT(t->batch.columns[2 + j].null_count, 0);  // the short rows
    }
  }
}

// Text cells are copied in wide moves and numbers read a word at a time: the
// cells are packed with no separator (the bytes after a cell are the next
// cell's), the last one ends the text, and every value must still be exactly
// its own trimmed cell.
TEST(TypedColumns, PackedCellsReadAsThemselves) {
  std::vector<std::optional<std::string>> text_cells, number_cells;
  std::vector<std::string> want_text;
  std::vector<std::optional<double>> want_numbers;
  for (int r = 0; r < 1500; ++r) {
    std::string t;
    if (r % 7 == 0) t = "";
    else if (r % 11 == 0) t = " \t ";                          // blank: a null
    else if (r % 5 == 0) t = " " + std::string(40 + r % 70, char('a' + r % 26)) + " ";  // long, padded
    else t = std::string(1 + r % 31, char('A' + r % 26));
    if (r > 300) t += std::string(r % 3 == 0 ? 200 : 0, 'z');  // more text than the first rows promise
    text_cells.push_back(r % 17 == 0 ? std::nullopt : std::optional<std::string>(t));
    const std::string trimmed = qdl::text::trim_cell(t).empty() ? "null" : std::string(qdl::text::trim_cell(t));
    want_text.push_back(r % 17 == 0 ? "null" : trimmed);

    static const char* const kNumbers[] = {"1.5", "99", "-0.25", "12345678", "1234.5678", ".5", "7.", "1e3",
                                           "12.5x", "-", "0.000001", "-12345678", "3.14159265358979", "1..2"};
    const std::string n = kNumbers[r % 14];
    number_cells.push_back(n);
    want_numbers.push_back(qdl::text::parse_number(n));
  }
  text_cells.back() = "end";  // the text's last bytes
  want_text.back() = "end";
  number_cells.back() = "2.75";
  want_numbers.back() = 2.75;

  auto tg = one_column(text_cells);
  auto tc = typed_column("X", "", tg, 0);
  ASSERT_TRUE(tc);
  EXPECT_EQ(rows_of(*tc), want_text);

  auto ng = one_column(number_cells);
  auto nc = typed_column("2DP", "", ng, 0);
  ASSERT_TRUE(nc);
  const V got = rows_of(*nc);
  for (std::size_t r = 0; r < got.size(); ++r) {
    if (!want_numbers[r]) {
      EXPECT_EQ(got[r], "null") << r;
      continue;
    }
    double v;
    ASSERT_EQ(got[r].size(), 8u) << r;
    std::memcpy(&v, got[r].data(), 8);
    EXPECT_EQ(v, *want_numbers[r]) << r << " " << *number_cells[r];
  }

  // Integers packed the same way: "12" followed by "34" is twelve.
  auto ig = one_column({"12", "34", "-7", "+8", "1.9", "x", "99999999", "123456789", "5"});
  auto ic = typed_column("0DP", "", ig, 0);
  ASSERT_TRUE(ic);
  const V ints = rows_of(*ic);
  const std::optional<std::int64_t> want_ints[] = {12, 34, -7, 8, 1, std::nullopt, 99999999, 123456789, 5};
  for (std::size_t r = 0; r < ints.size(); ++r) {
    if (!want_ints[r]) {
      EXPECT_EQ(ints[r], "null") << r;
      continue;
    }
    std::int64_t v;
    std::memcpy(&v, ints[r].data(), 8);
    EXPECT_EQ(v, *want_ints[r]) << r;
  }
}

// A group whose parent is keyed by a heading that is not among its own keys,
// and by one the group lacks: both identifier columns, filled together, must
// still be what each row gets on its own. The last key cell ends the text.
TEST(TypedColumns, IdentifiersOfUnsharedAndMissingKeys) {
  qdl::text::ParsedGroup g;
  g.code = "ISPT";
  g.headings = {"ISPT_TOP", "ISPT_REP", "LOCA_ID"};
  auto text = std::make_shared<std::string>();
  for (int r = 0; r < 900; ++r) {
    std::vector<std::string> row = {std::to_string(r % 40) + ".0", "r" + std::string(r % 45, 'p'),
                                    "BH" + std::to_string(r / 60)};
    if (r % 97 == 0) row.resize(2);
    append_row(g, *text, row);
  }
  g.text = text;
  GroupKeys keys{{{"ISPT_TOP", 0}, {"ISPT_REP", 1}}, std::string("LOCA"), {{"PROJ_ID", std::nullopt}, {"LOCA_ID", 2}}};
  auto t = typed_group_table(g, &keys, std::nullopt);
  ASSERT_TRUE(t) << t.error();
  RowHasher hasher;
  const V ids = rows_of(t->batch.columns[0]), parents = rows_of(t->batch.columns[1]);
  for (std::size_t r = 0; r < g.rows.size(); ++r) {
    ASSERT_EQ(ids[r], uuid_text(hasher.row_uuid("ISPT", keys.own, g, r))) << r;
    ASSERT_EQ(parents[r], uuid_text(hasher.row_uuid("LOCA", keys.parent, g, r))) << r;
  }
}
