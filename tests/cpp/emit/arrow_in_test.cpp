// Arrow tables written straight into the document: a large group's DATA lines
// written in runs on several threads give the bytes, the verdict and the
// fixes of writing them on one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emit/emit.hpp"
#include "validate/findings.hpp"

namespace qdl::emit {
namespace {

using arrow::ColumnType;

// A remark with quotes now and then.
std::string text_cell(std::size_t row) {
  if (row % 997 == 5) return "say \"" + std::to_string(row) + "\"";
  return "BH-" + std::to_string(row);
}

// One group's table in `batch_rows` batches of uneven length, so that the
// runs start and end inside batches and across their bounds. Columns: an ID
// text, a float and an integer under 2DP, a timestamp under DT, text under
// 2DP (one row in 50 not 2DP: a finding and a fix; now and then a quote),
// remarks (quotes, nulls), and a float under 3SF and a boolean, whose texts
// are made in the plan's scratch buffers.
// `broken_rows`: rows with a line break, in the remark on an even row, in
// the ID on an odd one.
ArrowGroupInput table(std::string code, const std::vector<std::size_t>& batch_rows,
                      const std::vector<std::size_t>& broken_rows = {}) {
  const std::string p = code + "_";
  const std::vector<arrow::Field> fields = {{p + "ID", ColumnType::Utf8},         {p + "DPTH", ColumnType::Float64},
                                            {p + "CNT", ColumnType::Int64},       {p + "DATE", ColumnType::TimestampMicros},
                                            {p + "VAL", ColumnType::Utf8},        {p + "REM", ColumnType::Utf8},
                                            {p + "SF", ColumnType::Float64},      {p + "FLAG", ColumnType::Boolean}};
  std::vector<arrow::Batch> batches;
  std::size_t row = 0;
  for (const std::size_t n : batch_rows) {
    arrow::Utf8Builder id, val, rem;
    arrow::Float64Builder depth(ColumnType::Float64), figures(ColumnType::Float64);
    arrow::BooleanBuilder flag;
    arrow::Int64Builder count(ColumnType::Int64), date(ColumnType::TimestampMicros);
    for (std::size_t k = 0; k < n; ++k, ++row) {
      bool broken = false;
      for (std::size_t b : broken_rows) broken = broken || b == row;
      if (broken && row % 2 == 1) id.append("two\r\nlines");
      else id.append(code + "-" + std::to_string(row));
      if (row % 13 == 0) depth.append_null();
      else depth.append(double(row) * 0.37 - 150.0);
      count.append(std::int64_t(row * 7) - 1000);
      figures.append(double(row) * 1.0371);
      flag.append(row % 3 == 0);
      date.append(1714559400000000 + std::int64_t(row) * 60000000);
      if (row % 997 == 3) val.append("1\"5");  // quoted in the text: the finding names it unquoted
      else val.append(row % 50 == 1 ? std::to_string(row % 9) + ".5" : std::to_string(row % 9) + ".25");
      if (broken && row % 2 == 0) rem.append("two\nlines");
      else if (row % 11 == 0) rem.append_null();
      else rem.append(text_cell(row));
    }
    std::vector<arrow::Column> columns;
    columns.push_back(*id.finish());
    columns.push_back(depth.finish());
    columns.push_back(count.finish());
    columns.push_back(date.finish());
    columns.push_back(*val.finish());
    columns.push_back(*rem.finish());
    columns.push_back(figures.finish());
    columns.push_back(flag.finish());
    batches.push_back(std::move(*arrow::make_batch(fields, std::move(columns))));
  }
  arrow::ArrowArrayStream stream{};
  arrow::export_stream(fields, std::move(batches), &stream);
  ArrowGroupInput input;
  input.code = std::move(code);
  input.table = std::move(*arrow::import_stream(&stream));
  input.types = HeadingTexts{{p + "ID", "ID"},  {p + "DPTH", "2DP"}, {p + "CNT", "2DP"},
                             {p + "DATE", "DT"}, {p + "VAL", "2DP"},  {p + "REM", "X"},
                             {p + "SF", "3SF"},  {p + "FLAG", "X"}};
  input.units = HeadingTexts{{p + "DATE", "yyyy-mm-ddThh:mm"}};
  return input;
}

// Groups of several sizes: one small, two beyond the size at which the
// emit picks threads by itself (about 60 bytes a row).
std::vector<ArrowGroupInput> tables(const std::vector<std::size_t>& broken_rows = {}) {
  std::vector<ArrowGroupInput> out;
  out.push_back(table("ZZAA", {120}));
  out.push_back(table("ZZBB", {30000, 7, 25000, 1, 24000}, broken_rows));
  out.push_back(table("ZZCC", {3}));
  out.push_back(table("ZZDD", {64000}));
  return out;
}

EmitOptions with_threads(dict::EmitMode mode, unsigned threads) {
  EmitOptions o;
  o.mode = mode;
  o.write_threads = threads;
  return o;
}

}  // namespace

TEST(ArrowEmitThreads, AnyNumberOfThreadsWritesTheDocumentOneThreadWrites) {
  const std::vector<ArrowGroupInput> in = tables();
  auto serial = emit_checked(in, with_threads(dict::EmitMode::Report, 1));
  ASSERT_TRUE(serial) << write::emit_error_message(serial.error());
  const std::string bytes(serial->bytes.view());
  ASSERT_GT(bytes.size(), std::size_t{8} << 20);
  ASSERT_TRUE(serial->verdict.count("AGS Format Rule 8"));  // the verdict reads cells deep in every run
  const std::string verdict = validate::render_findings_json("f", serial->verdict);

  auto serial_fixed = emit_checked(in, with_threads(dict::EmitMode::AutoFix, 1));
  ASSERT_TRUE(serial_fixed);
  ASSERT_FALSE(serial_fixed->applied.empty());

  // 0: the emit's own choice (threads for the two large groups); more
  // threads than rows for the small ones.
  for (const unsigned threads : {0u, 2u, 3u, 8u, 200u}) {
    SCOPED_TRACE(threads);
    auto r = emit_checked(in, with_threads(dict::EmitMode::Report, threads));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->bytes.view() == bytes);
    EXPECT_EQ(validate::render_findings_json("f", r->verdict), verdict);

    // The fixes are placed by the cells the builder filed from each run.
    auto fixed = emit_checked(in, with_threads(dict::EmitMode::AutoFix, threads));
    ASSERT_TRUE(fixed);
    EXPECT_TRUE(fixed->bytes.view() == serial_fixed->bytes.view());
    ASSERT_EQ(fixed->applied.size(), serial_fixed->applied.size());
    for (std::size_t k = 0; k < fixed->applied.size(); ++k) EXPECT_EQ(fixed->applied[k].line, serial_fixed->applied[k].line);

    auto unchecked = emit_unchecked(in, dict::kFallbackEdition, threads);
    ASSERT_TRUE(unchecked);
    EXPECT_TRUE(unchecked->view() == bytes);
  }
}

TEST(ArrowEmitKeptBuffers, AnEmitWritesIntoTheTextTheEmitBeforeLetGoAndNeverIntoOneStillHeld) {
  const std::vector<ArrowGroupInput> in = tables();
  std::string first;
  const char* first_at = nullptr;
  {
    auto r = emit_checked(in, with_threads(dict::EmitMode::Report, 0));
    ASSERT_TRUE(r);
    first = std::string(r->bytes.view());
    first_at = r->bytes.view().data();
  }
  // Let go: the next emit writes into the same memory, over the old text.
  auto again = emit_checked(in, with_threads(dict::EmitMode::Report, 0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes.view().data(), first_at);
  EXPECT_TRUE(again->bytes.view() == first);
  // Still held: another emit, serial or threaded, writes elsewhere and
  // leaves the held text whole.
  for (const unsigned threads : {1u, 4u}) {
    auto other = emit_unchecked(std::span(in).subspan(2), dict::kFallbackEdition, threads);
    ASSERT_TRUE(other);
    EXPECT_NE(other->view().data(), first_at);
    EXPECT_TRUE(again->bytes.view() == first);
  }
}

TEST(ArrowEmitThreads, ARefusedLineIsTheFirstOneWritingInOrderMeets) {
  // Rows of ZZBB (79008 rows) with a break in the ID (field 1) or in the
  // remarks (field 6): in the first run, in later runs (found first by their
  // threads), in two runs at once.
  struct Case {
    std::vector<std::size_t> broken;
    std::size_t field;
  };
  for (const Case& c : {Case{{2}, 6}, Case{{70001, 40000}, 6}, Case{{79007}, 1}, Case{{40000, 11}, 1}}) {
    const std::vector<ArrowGroupInput> in = tables(c.broken);
    auto serial = emit_checked(in, with_threads(dict::EmitMode::Report, 1));
    ASSERT_FALSE(serial);
    EXPECT_EQ(serial.error().field, c.field);
    for (const unsigned threads : {0u, 4u, 7u}) {
      auto r = emit_checked(in, with_threads(dict::EmitMode::Report, threads));
      ASSERT_FALSE(r);
      EXPECT_EQ(write::emit_error_message(r.error()), write::emit_error_message(serial.error()));
      auto unchecked = emit_unchecked(in, dict::kFallbackEdition, threads);
      ASSERT_FALSE(unchecked);
      EXPECT_EQ(unchecked.error().kind, EmitErrc::EmbeddedNewline);
    }
  }
}

}  // namespace qdl::emit
