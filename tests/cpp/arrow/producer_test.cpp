// Our own columns and batches, exported through the C stream interface and read
// back through the validating consumer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "arrow/arrow.hpp"

using namespace qdl::arrow;

namespace {

// Every slot of a column as its raw value: strings as stored, the 8-byte
// types (timestamps and times too) as integers, floats by to_string.
std::vector<std::string> column_texts(const ImportedTable& t, std::size_t col) {
  std::vector<std::string> out;
  // Batches are walked in stream order and rows in order within them, so the rows of a second
  // batch follow those of the first in one flat list that the tests compare whole.
  for (std::size_t b = 0; b < t.batches.size(); ++b) {
    ColumnView v = t.column(b, col);
    for (std::int64_t r = 0; r < v.length(); ++r) {
      std::string s;
      // Nullness is tested before the value is read, because the bytes under a null slot mean
      // nothing in Arrow. A stored string spelling this marker would look the same, so the test
      // data holds none.
      if (v.is_null(r)) s = "<null>";
      else if (v.type().id == TypeId::Utf8) s = v.bytes_value(r);
      else if (v.type().id == TypeId::Boolean) s = v.bool_value(r) ? "true" : "false";
      else if (v.type().id == TypeId::Float64) s = std::to_string(v.float_value(r));
      else s = std::to_string(v.int_value(r));
      out.push_back(s);
    }
  }
  return out;
}

// Builds three rows over six columns, with one null per column placed at differing rows. `base`
// changes only row 0 of the string and Int64 columns: base 2 gives "BH2" and -2, which tells the
// batches apart when read back.
Batch sample_batch(int base) {
  Utf8Builder s(2, 4);
  s.append("BH" + std::to_string(base));
  s.append_null();
  // An empty string is a value, not a null: it must read back as "" while the slot before it reads
  // as "<null>".
  s.append("");
  Int64Builder i(ColumnType::Int64);
  i.append(-base);
  // The largest Int64 shows that values are not passed through a double, which could not hold it
  // exactly.
  i.append(INT64_MAX);
  i.append_null();
  Float64Builder f(ColumnType::Float64);
  // The null comes before any value here, so the validity bits are needed from slot 0.
  f.append_null();
  f.append(2.5);
  f.append(3.0);
  BooleanBuilder b;
  b.append(true);
  b.append_null();
  b.append(false);
  Int64Builder ts(ColumnType::TimestampMicros);
  ts.append(1714559400000000);  // 2024-05-01 10:30:00
  // One microsecond before the epoch: negative timestamps are ordinary values and must keep their
  // sign.
  ts.append(-1);
  ts.append_null();
  Int64Builder tm(ColumnType::Time64Micros);
  // 37815500000 microseconds are 37815.5 seconds, or 10:30:15.5. The 0 appended below is midnight,
  // a valid time distinct from the null before it.
  tm.append(37815500000);
  tm.append_null();
  tm.append(0);
  std::vector<Column> cols;
  cols.push_back(*s.finish());
  cols.push_back(i.finish());
  cols.push_back(f.finish());
  cols.push_back(b.finish());
  cols.push_back(ts.finish());
  cols.push_back(tm.finish());
  // The fields pair with the columns by position, so this list follows the push_back order above.
  // kSampleFields repeats it as the schema of the stream; a column added or moved must change in
  // both places.
  return std::move(*make_batch({{"s", ColumnType::Utf8}, {"i", ColumnType::Int64}, {"f", ColumnType::Float64},
                                {"b", ColumnType::Boolean}, {"ts", ColumnType::TimestampMicros},
                                {"tm", ColumnType::Time64Micros}},
                               std::move(cols)));
}

const std::vector<Field> kSampleFields = {{"s", ColumnType::Utf8},  {"i", ColumnType::Int64},
                                          {"f", ColumnType::Float64}, {"b", ColumnType::Boolean},
                                          {"ts", ColumnType::TimestampMicros}, {"tm", ColumnType::Time64Micros}};

}  // namespace

TEST(Producer, StreamOfTwoBatchesReadsBackCellByCell) {
  std::vector<Batch> batches;
  batches.push_back(sample_batch(1));
  batches.push_back(sample_batch(2));
  ArrowArrayStream stream{};
  export_stream(kSampleFields, std::move(batches), &stream);
  auto table = import_stream(&stream);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(stream.release, nullptr);  // the consumer took the stream over
  ASSERT_EQ(table->batches.size(), 2u);
  EXPECT_EQ(table->row_count(), 6);
  // These are the format strings of the Arrow C data interface: a microsecond timestamp without a
  // time zone, then a microsecond time of day.
  EXPECT_EQ(table->schema.children[4].format, "tsu:");
  EXPECT_EQ(table->schema.children[5].format, "ttu");
  EXPECT_TRUE(table->schema.children[0].nullable);

  using V = std::vector<std::string>;
  EXPECT_EQ(column_texts(*table, 0), (V{"BH1", "<null>", "", "BH2", "<null>", ""}));
  EXPECT_EQ(column_texts(*table, 1), (V{"-1", "9223372036854775807", "<null>", "-2", "9223372036854775807", "<null>"}));
  EXPECT_EQ(column_texts(*table, 2), (V{"<null>", "2.500000", "3.000000", "<null>", "2.500000", "3.000000"}));
  EXPECT_EQ(column_texts(*table, 3), (V{"true", "<null>", "false", "true", "<null>", "false"}));
  EXPECT_EQ(column_texts(*table, 4),
            (V{"1714559400000000", "-1", "<null>", "1714559400000000", "-1", "<null>"}));
  EXPECT_EQ(column_texts(*table, 5), (V{"37815500000", "<null>", "0", "37815500000", "<null>", "0"}));
}

TEST(Producer, BatchesOfEverySizeReadBackWithAlignedBuffers) {
  // Small batches leave as one block, larger ones column by column: both read back alike.
  for (int rows : {0, 1, 40, 300, 5000}) {
    Utf8Builder s(1, 1);
    Int64Builder i(ColumnType::Int64, 1);
    BooleanBuilder b(1);
    std::vector<std::string> texts;
    for (int r = 0; r < rows; ++r) {
      // Lengths cycle through 0 to 4 and slots 3, 10, 17 and so on are null: rows 0 to 4 give "",
      // "b", "cc", null, "eeee".
      texts.push_back(r % 7 == 3 ? "<null>" : std::string(std::size_t(r % 5), char('a' + r % 26)));
      // A null goes into the three builders together, keeping their lengths equal; make_batch
      // refuses columns of differing lengths.
      if (r % 7 == 3) {
        s.append_null();
        i.append_null();
        b.append_null();
      } else {
        s.append(texts.back());
        i.append(r);
        b.append(r % 2 == 0);
      }
    }
    std::vector<Column> cols;
    cols.push_back(*s.finish());
    cols.push_back(i.finish());
    cols.push_back(b.finish());
    const std::vector<Field> fields = {{"s", ColumnType::Utf8}, {"i", ColumnType::Int64}, {"b", ColumnType::Boolean}};
    std::vector<Batch> batches;
    batches.push_back(*make_batch(fields, std::move(cols)));
    ArrowArrayStream stream{};
    export_stream(fields, std::move(batches), &stream);
    auto table = import_stream(&stream);
    ASSERT_TRUE(table) << rows << ": " << table.error();
    EXPECT_EQ(column_texts(*table, 0), texts) << rows;
    const std::vector<std::string> ints = column_texts(*table, 1), bools = column_texts(*table, 2);
    for (int r = 0; r < rows; ++r) {
      EXPECT_EQ(ints[r], r % 7 == 3 ? "<null>" : std::to_string(r)) << rows << " row " << r;
      EXPECT_EQ(bools[r], r % 7 == 3 ? "<null>" : r % 2 == 0 ? "true" : "false") << rows << " row " << r;
    }
    // Looks at the raw C arrays behind the imported table. With 0 rows there must still be a batch
    // here, an empty one. A null buffer pointer, as a column without nulls may have for its
    // validity bitmap, counts as aligned.
    const ArrowArray& batch = *table->batches[0].get();
    for (std::int64_t c = 0; c < batch.n_children; ++c)
      for (std::int64_t k = 0; k < batch.children[c]->n_buffers; ++k)
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(batch.children[c]->buffers[k]) % 8, 0u) << rows;
  }
}

TEST(Producer, NullsBeyondTheFirstByteKeepEarlierSlotsValid) {
  // The validity bitmap is made on the first null: slots before it stay valid.
  Int64Builder b(ColumnType::Int64, 1);
  // Nineteen valid slots fill two bitmap bytes and three bits of the third. The null is then slot
  // 19, bit 3 of byte 2, so the bits set late must cover whole bytes as well as a partial one.
  for (int i = 0; i < 19; ++i) b.append(i);
  b.append_null();
  b.append(20);
  Column c = b.finish();
  EXPECT_EQ(c.null_count, 1);
  std::vector<Column> cols;
  cols.push_back(std::move(c));
  auto batch = make_batch({{"n", ColumnType::Int64}}, std::move(cols));
  ASSERT_TRUE(batch);
  ArrowSchema schema{};
  ArrowArray array{};
  export_schema({{"n", ColumnType::Int64}}, &schema);
  export_batch(std::move(*batch), &array);
  auto table = import_batch(&schema, &array);
  ASSERT_TRUE(table) << table.error();
  ColumnView v = table->column(0, 0);
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(v.is_null(i), i == 19) << i;
    // The value under the null slot is not compared, since nothing fixes what it holds.
    if (i != 19) {
      EXPECT_EQ(v.int_value(i), i);
    }
  }
}

TEST(Producer, ValidityWordsMatchOneSlotAtATime) {
  // Words of 1 to 64 slots at any bit offset, before and after the first
  // null: the same bits, count of nulls and zeroed tail as slot by slot.
  std::uint64_t x = 88172645463325252ull;
  // A xorshift generator with a fixed seed, so a failing trial number can be reproduced. The seed
  // must not be zero, or the sequence would stay zero.
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int trial = 0; trial < 200; ++trial) {
    ValidityBuilder words, slots;
    for (int piece = 0; piece < 12; ++piece) {
      // The range is 1 to 64, which keeps the shift by `i` below at most 63 and therefore defined.
      const unsigned count = 1 + static_cast<unsigned>(next() % 64);
      // Early pieces are mostly all valid, so that the bits are made late.
      const std::uint64_t bits = piece < 3 && trial % 2 == 0 ? ~0ull : next();
      // Bits above `count` are passed in unmasked, often set, so append_bits has to ignore them.
      // The lowest bit is the first slot: count 3 with low bits 101 means valid, null, valid.
      words.append_bits(bits, count);
      for (unsigned i = 0; i < count; ++i) {
        if ((bits >> i) & 1) slots.append_valid();
        else slots.append_null();
      }
    }
    ASSERT_EQ(words.length(), slots.length());
    ASSERT_EQ(words.null_count(), slots.null_count());
    Buffer a = words.take(), b = slots.take();
    // Equal sizes are asserted first because memcmp reads a.size() bytes from both buffers.
    ASSERT_EQ(a.size(), b.size()) << trial;
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0) << trial;
  }
}

TEST(Producer, EmptyColumnsExportValidBuffers) {
  Utf8Builder s(0, 0);
  std::vector<Column> cols;
  cols.push_back(*s.finish());
  ArrowArrayStream stream{};
  std::vector<Batch> batches;
  batches.push_back(*make_batch({{"s", ColumnType::Utf8}}, std::move(cols)));
  export_stream({{"s", ColumnType::Utf8}}, std::move(batches), &stream);
  auto table = import_stream(&stream);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->row_count(), 0);
  ASSERT_EQ(table->column_count(), 1u);
  EXPECT_EQ(table->schema.children[0].name, "s");
  EXPECT_EQ(table->column(0, 0).length(), 0);
}

TEST(Producer, BatchAssemblyRefusals) {
  struct Case {
    std::vector<Field> fields;
    std::vector<std::int64_t> lengths;  // Int64 columns of these lengths
    std::string message;
  };
  // Each case breaks one rule, so the expected message does not depend on the order of the checks.
  // The third gives an Int64 column (format l) to a Utf8 field (format u).
  const Case cases[] = {
      {{}, {}, "a record batch needs at least one column to fix its row count"},
      {{{"a", ColumnType::Int64}, {"b", ColumnType::Int64}}, {2, 3}, "column \"b\" has 3 rows, column \"a\" 2"},
      {{{"a", ColumnType::Utf8}}, {1}, "column \"a\" has format l, its field u"},
      {{{"a", ColumnType::Int64}}, {1, 1}, "schema has 1 fields but 2 columns were given"},
  };
  for (const Case& c : cases) {
    std::vector<Column> cols;
    for (std::int64_t n : c.lengths) {
      Int64Builder b(ColumnType::Int64);
      for (std::int64_t i = 0; i < n; ++i) b.append(i);
      cols.push_back(b.finish());
    }
    auto r = make_batch(c.fields, std::move(cols));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // Handled apart from the table, whose columns are built without nulls. The `false` below makes
  // the field non-nullable; fields that leave it out are nullable.
  Int64Builder b(ColumnType::Int64);
  b.append_null();
  std::vector<Column> cols;
  cols.push_back(b.finish());
  auto r = make_batch({{"k", ColumnType::Int64, false}}, std::move(cols));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "column \"k\" is declared non-nullable but holds nulls");
}

TEST(Producer, ReleasingAnUnreadStreamFreesItsBatches) {
  // Run under ASan/valgrind to see the leak this guards against; here it must not crash.
  std::vector<Batch> batches;
  batches.push_back(sample_batch(1));
  ArrowArrayStream stream{};
  export_stream(kSampleFields, std::move(batches), &stream);
  ArrowArray first{};
  ASSERT_EQ(stream.get_next(&stream, &first), 0);
  // In the C stream interface a null release after a successful get_next means the end of the
  // stream, so this proves that a batch arrived.
  ASSERT_NE(first.release, nullptr);
  // A consumer may move a child out before releasing the parent.
  ArrowArray moved = *first.children[0];
  // Clearing the source's release completes the move: the parent's release then skips this child,
  // and `moved` alone owns it. Left set, the child would be released twice.
  first.children[0]->release = nullptr;
  first.release(&first);
  // The moved child outlives its parent, so its buffers must not depend on the parent's release.
  // The stream goes last, after the arrays it handed out.
  moved.release(&moved);
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
}
