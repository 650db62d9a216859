// The compat writer: tables laid out line by line, written verbatim group by
// group into a string or a staged file, and refused whole for a value with no
// AGS4 text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "emit/emit.hpp"
#include "files/files.hpp"

namespace qdl::emit {
namespace {

using arrow::ColumnType;

// A table whose columns are the HEADING line: the tag column, an ID and a
// float (written as Python writes a float: 2 as "2.0").
NamedTable laid_out(std::string code, const std::vector<std::string>& tags, const std::vector<double>& values) {
  const std::vector<arrow::Field> fields = {
      {"HEADING", ColumnType::Utf8}, {code + "_ID", ColumnType::Utf8}, {code + "_X", ColumnType::Float64}};
  arrow::Utf8Builder tag, id;
  arrow::Float64Builder x(ColumnType::Float64);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    tag.append(tags[i]);
    id.append(tags[i] == "DATA" ? "BH" + std::to_string(i) : "");
    x.append(values[i]);
  }
  std::vector<arrow::Column> columns;
  columns.push_back(*tag.finish());
  columns.push_back(*id.finish());
  columns.push_back(x.finish());
  std::vector<arrow::Batch> batches;
  batches.push_back(std::move(*arrow::make_batch(fields, std::move(columns))));
  arrow::ArrowArrayStream stream{};
  arrow::export_stream(fields, std::move(batches), &stream);
  return {std::move(code), std::move(*arrow::import_stream(&stream))};
}

TEST(CompatWriter, WritesEachTableAsItsGroupIntoAStringOrAStagedFile) {
  std::vector<NamedTable> tables;
  tables.push_back(laid_out("ZZAA", {"DATA", "DATA"}, {1.5, 2}));
  tables.push_back(laid_out("ZZBB", {"DATA"}, {-0.25}));
  std::string text;
  ASSERT_TRUE(write_compat_groups(text, tables));
  EXPECT_EQ(text,
            "\"GROUP\",\"ZZAA\"\r\n\"HEADING\",\"ZZAA_ID\",\"ZZAA_X\"\r\n\"DATA\",\"BH0\",\"1.5\"\r\n"
            "\"DATA\",\"BH1\",\"2.0\"\r\n\r\n\"GROUP\",\"ZZBB\"\r\n\"HEADING\",\"ZZBB_ID\",\"ZZBB_X\"\r\n"
            "\"DATA\",\"BH0\",\"-0.25\"\r\n\r\n");

  const testing::TempDir dir;
  const std::string path = (dir.path / "out.ags").string();
  auto file = files::StagedFile::create(path, files::kCompatStage);
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_compat_groups(*file, tables));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(testing::slurp(path), text);
}

TEST(CompatWriter, RefusesAnInfiniteFloatBeforeWritingAnything) {
  std::vector<NamedTable> tables;
  tables.push_back(laid_out("ZZAA", {"DATA"}, {1}));
  tables.push_back(laid_out("ZZBB", {"DATA", "DATA"}, {0, std::numeric_limits<double>::infinity()}));
  std::string text;
  auto written = write_compat_groups(text, tables);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, write::EmitErrc::UnwritableColumn);
  EXPECT_NE(write::emit_error_message(written.error()).find("ZZBB_X"), std::string::npos)
      << write::emit_error_message(written.error());
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace qdl::emit
