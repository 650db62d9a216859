// The compat writer: tables laid out line by line, written verbatim group by
// group into a string or a staged file, refused whole for a value with no
// AGS4 text, and the steps of the path writer in the order they fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <variant>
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

  const qdl::testing::TempDir dir;
  const std::string path = (dir.path / "out.ags").string();
  ASSERT_TRUE(write_compat_file(path, tables));
  EXPECT_EQ(qdl::testing::slurp(path), text);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.ags"});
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


// The failure of a path write, as the binding tells them apart.
struct Failure {
  std::optional<files::WriteStage> file_stage;  // a failure of the file
  int os_code = 0;
  std::optional<write::EmitErrc> refused;       // else the tables' refusal
  std::string text;
};

Failure failure_of(const Expected<Ok, CompatFileError>& written) {
  if (written) return {};
  if (const auto* file = std::get_if<files::WriteError>(&written.error()))
    return {file->stage, file->os.code, std::nullopt, write::compat_write_error_message(*file)};
  const auto& refused = std::get<write::EmitError>(written.error());
  return {std::nullopt, 0, refused.kind, write::emit_error_message(refused)};
}

TEST(CompatFile, TheFirstFailingStepEndsTheWriteAndLeavesThePathAsItWas) {
  const qdl::testing::TempDir dir;
  const std::string dest = (dir.path / "out.ags").string();
  qdl::testing::put_file(dest, "previous");
  std::vector<NamedTable> infinite;
  infinite.push_back(laid_out("ZZAA", {"DATA"}, {std::numeric_limits<double>::infinity()}));
  std::vector<NamedTable> small;
  small.push_back(laid_out("ZZAA", {"DATA", "DATA"}, {1, 2}));
  std::vector<NamedTable> large;  // more than the staged file buffers
  large.push_back(laid_out("ZZAA", std::vector<std::string>(600, "DATA"), std::vector<double>(600, 0.5)));

  // The file is made first: a path that cannot be staged fails before the tables are judged.
  Failure missing = failure_of(write_compat_file((dir.path / "missing" / "x.ags").string(), infinite));
  EXPECT_EQ(missing.file_stage, files::WriteStage::Create);
  EXPECT_EQ(missing.text, "compat write: temp file: No such file or directory (os error 2)");
  std::filesystem::create_directory(dir.path / "taken");
  Failure taken = failure_of(write_compat_file((dir.path / "taken").string(), infinite));
  EXPECT_EQ(taken.file_stage, files::WriteStage::Place);
  EXPECT_EQ(taken.text, "compat write: rename into place: Is a directory (os error 21)");

  // Then the tables; then the commit, whose flush is the first write of a
  // document smaller than the buffer.
  const struct {
    const std::vector<NamedTable>* tables;
    rlim_t limit;
    Failure expected;
  } cases[] = {
      {&infinite, RLIM_INFINITY, {std::nullopt, 0, write::EmitErrc::UnwritableColumn, {}}},
      {&infinite, 10, {std::nullopt, 0, write::EmitErrc::UnwritableColumn, {}}},
      {&small, 10, {files::WriteStage::Flush, EFBIG, std::nullopt, "compat write: flush: File too large (os error 27)"}},
      {&large, 100, {std::nullopt, 0, write::EmitErrc::Write, "ags4 emit: write failed: File too large (os error 27)"}},
  };
  for (const auto& c : cases) {
    Failure got;
    {
      qdl::testing::FileSizeLimit limit(c.limit);
      got = failure_of(write_compat_file(dest, *c.tables));
    }
    EXPECT_EQ(got.file_stage, c.expected.file_stage) << got.text;
    EXPECT_EQ(got.os_code, c.expected.os_code) << got.text;
    EXPECT_EQ(got.refused, c.expected.refused) << got.text;
    if (!c.expected.text.empty()) {
      EXPECT_EQ(got.text, c.expected.text);
    }
    EXPECT_EQ(qdl::testing::slurp(dest), "previous");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"out.ags", "taken"}));
  }
}

}  // namespace
}  // namespace qdl::emit
