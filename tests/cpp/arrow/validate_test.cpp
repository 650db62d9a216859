// Foreign arrays that break the Arrow format are refused with an error text
// before any value is read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "arrow/arrow.hpp"
#include "../hand_arrays.hpp"

using namespace qdl::arrow;
using namespace qdl::arrow::testing;

namespace {

// Parses the schema first and validates the array only against a parsed type. A schema error comes
// back with "schema: " in front, so a mistake in a fixture's schema cannot pass for the array
// error a case expects. An array that is accepted gives "ok".
std::string check(HandSchema& s, HandArray& a) {
  auto t = parse_schema(s.raw);
  if (!t) return "schema: " + t.error();
  auto r = validate_array(*t, a.raw);
  return r ? "ok" : r.error();
}

}  // namespace

TEST(Validate, StringArrays) {
  // Four offsets bound three strings over "abcde": "ab", an empty one from 2 to 2, and "cde".
  // Equal neighbours are legal; only a decrease is refused.
  const std::int32_t good_offsets[] = {0, 2, 2, 5};
  // Slot 1 would run from 3 back to 2, which is why the expected text names slot 1 and both
  // numbers.
  const std::int32_t falling[] = {0, 3, 2, 5};
  const std::int32_t negative_first[] = {-1, 2, 2, 5};
  // The five bytes are valid UTF-8 as a whole, so only a check of each string boundary can refuse
  // these offsets.
  const std::int32_t split_char[] = {0, 1, 2, 5};  // cuts "é" (C3 A9) in two
  const char ascii[] = "abcde";
  // The literal is in two pieces because a hex escape takes every hex digit that follows it, and
  // c, d and e would all be read as part of \xA9.
  const char latin[] = "\xC3\xA9" "cde";
  // C0 AF spells "/" in two bytes where one is enough, a form UTF-8 forbids. The final "e" stands
  // apart for the same reason as above.
  const char overlong[] = "ab\xC0\xAF" "e";
  // Validity bits are read from the lowest up, and a set bit means a value: slots 0 and 2 are
  // valid, slot 1 is null.
  const std::uint8_t one_null = 0b101;

  struct Case {
    const char* name;
    const void* validity;
    // The Arrow C data interface uses -1 for a count the producer has not computed, so there is
    // nothing to compare with the bitmap and the array is accepted.
    std::int64_t null_count;
    const std::int32_t* offsets;
    const char* data;
    std::string expected;
  };
  const Case cases[] = {
      {"good", nullptr, 0, good_offsets, ascii, "ok"},
      {"good with nulls", &one_null, 1, good_offsets, ascii, "ok"},
      {"unknown null count", &one_null, -1, good_offsets, ascii, "ok"},
      {"null count disagrees with bits", &one_null, 2, good_offsets, ascii,
       "column \"c\" ('u'): null_count 2 but the validity bits show 1"},
      {"nulls without bitmap", nullptr, 1, good_offsets, ascii,
       "column \"c\" ('u'): null_count 1 without a validity buffer"},
      {"offsets fall", nullptr, 0, falling, ascii, "column \"c\" ('u'): offsets decrease at slot 1 (3 then 2)"},
      {"first offset negative", nullptr, 0, negative_first, ascii, "column \"c\" ('u'): first offset -1 is negative"},
      {"no offsets", nullptr, 0, nullptr, ascii, "column \"c\" ('u'): offset buffer is null"},
      {"no data", nullptr, 0, good_offsets, nullptr, "column \"c\" ('u'): data buffer is null"},
      {"overlong UTF-8", nullptr, 0, good_offsets, overlong, "column \"c\" ('u'): string data is not valid UTF-8"},
      {"boundary inside a character", nullptr, 0, split_char, latin,
       "column \"c\" ('u'): string data is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    HandSchema s("u", "c");
    // Buffers stand in the order the format gives for strings: validity, offsets, data. The empty
    // braces are the children, which a string array does not have.
    HandArray a(3, {c.validity, c.offsets, c.data}, {}, c.null_count);
    EXPECT_EQ(check(s, a), c.expected) << c.name;
  }
  // The same bytes are fine as binary: no UTF-8 rule there.
  HandSchema s("z", "c");
  // The overlong bytes refused above pass here, so the UTF-8 check must depend on the column type
  // and not on the buffer layout, which is the same.
  HandArray a(3, {nullptr, good_offsets, overlong});
  EXPECT_EQ(check(s, a), "ok");
}

// Text longer than the blocks of ASCII looked at together: what follows
// the first non-ASCII block is decoded, and string boundaries are checked.
TEST(Validate, LongTextPastItsAsciiBlocks) {
  const std::string text = std::string(70, 'a') + "\xC3\xA9" + "b";  // "é" at bytes 70 and 71
  // 65 + 1 + 7 bytes make 73, the same length as the good text, so the same offsets fit both and
  // only the byte FF can cause the refusal.
  const std::string bad = std::string(65, 'a') + "\xFF" + std::string(7, 'b');
  const std::int32_t around[] = {0, 35, 70, 73};
  // Offset 71 falls between the two bytes of "é", while 70 in the row above falls just before it.
  const std::int32_t through[] = {0, 35, 71, 73};
  const std::int32_t falling_late[] = {0, 70, 35, 73};
  struct Case {
    const std::int32_t* offsets;
    const std::string* data;
    std::string expected;
  };
  const Case cases[] = {
      {around, &text, "ok"},
      {through, &text, "column \"c\" ('u'): string data is not valid UTF-8"},
      {around, &bad, "column \"c\" ('u'): string data is not valid UTF-8"},
      {falling_late, &text, "column \"c\" ('u'): offsets decrease at slot 1 (70 then 35)"},
  };
  for (const Case& c : cases) {
    HandSchema s("u", "c");
    HandArray a(3, {nullptr, c.offsets, c.data->data()});
    // The third offset labels a failure. It is 70 in two rows, which then differ in their expected
    // text.
    EXPECT_EQ(check(s, a), c.expected) << c.offsets[2];
  }
}

TEST(Validate, ArrayHeaders) {
  const std::int64_t values[] = {1, 2, 3};
  struct Case {
    const char* name;
    // Changes the finished array in place, so each case starts from the same valid one of three
    // int64 slots and differs from it only in the field it sets.
    std::function<void(ArrowArray&)> breakit;
    std::string expected;
  };
  const Case cases[] = {
      {"negative length", [](ArrowArray& a) { a.length = -1; },
       "column \"n\" ('l'): negative or oversized length/offset (-1/0)"},
      {"negative offset", [](ArrowArray& a) { a.offset = -2; },
       "column \"n\" ('l'): negative or oversized length/offset (3/-2)"},
      {"null count above length", [](ArrowArray& a) { a.null_count = 4; },
       "column \"n\" ('l'): null_count 4 outside 0..3"},
      {"one buffer too few", [](ArrowArray& a) { a.n_buffers = 1; }, "column \"n\" ('l'): expected 2 buffers, got 1"},
      {"buffer list missing", [](ArrowArray& a) { a.buffers = nullptr; }, "column \"n\" ('l'): broken buffer list"},
      {"unexpected child", [](ArrowArray& a) { a.n_children = 1; }, "column \"n\" ('l'): broken child list"},
      {"released", [](ArrowArray& a) { a.release = nullptr; }, "column \"n\" ('l'): array is released"},
      {"value buffer missing", [](ArrowArray& a) { a.buffers[1] = nullptr; },
       "column \"n\" ('l'): value buffer is null"},
  };
  for (const Case& c : cases) {
    HandSchema s("l", "n");
    // No validity buffer is needed while the null count is 0, so the null first entry is legal.
    // The value buffer in second place is the one that must exist.
    HandArray a(3, {nullptr, values});
    c.breakit(a.raw);
    EXPECT_EQ(check(s, a), c.expected) << c.name;
  }
}

// An array broken in two ways is refused for the one found first: its own
// header fields, then the buffers and children its type asks for, then the
// null count against the validity bits, then its values; an opaque array is
// read no further than its header, and an empty one's values are never read
// (a struct's children still are).
TEST(Validate, TheFirstBrokenStageIsNamed) {
  const std::int64_t values[] = {1, 2, 3};
  // Slot 1 is null here while the array's null count stays 0, which gives the mismatch "null_count
  // 0 but the validity bits show 1".
  const std::uint8_t one_null = 0b101;
  struct Case {
    const char* name;
    // The format varies by case because the opaque one needs a union type, while the others use
    // int64.
    const char* format;
    std::function<void(ArrowArray&)> breakit;
    std::string expected;
  };
  const Case cases[] = {
      {"released, and a negative length", "l", [](ArrowArray& a) { a.release = nullptr; a.length = -1; },
       "column \"n\" ('l'): array is released"},
      {"null count above length, and a buffer too few", "l", [](ArrowArray& a) { a.null_count = 4; a.n_buffers = 1; },
       "column \"n\" ('l'): null_count 4 outside 0..3"},
      {"a buffer too few, and a child too many", "l", [](ArrowArray& a) { a.n_buffers = 1; a.n_children = 1; },
       "column \"n\" ('l'): broken child list"},
      {"a buffer too many, and the validity bits disagree", "l",
       [&](ArrowArray& a) { a.n_buffers = 3; a.buffers[0] = &one_null; },
       "column \"n\" ('l'): expected 2 buffers, got 3"},
      {"the validity bits disagree, and no value buffer", "l",
       [&](ArrowArray& a) { a.buffers[0] = &one_null; a.buffers[1] = nullptr; },
       "column \"n\" ('l'): null_count 0 but the validity bits show 1"},
      {"opaque, with buffers it does not have", "+us:0,1", [](ArrowArray& a) { a.n_buffers = 2; }, "ok"},
      {"empty, without a value buffer", "l", [](ArrowArray& a) { a.length = 0; a.buffers[1] = nullptr; }, "ok"},
  };
  for (const Case& c : cases) {
    HandSchema s(c.format, "n");
    // Three pointers are supplied so that the case which raises the buffer count to 3 still has a
    // list of that length behind it.
    HandArray a(3, {nullptr, values, nullptr});
    // The count is then set to what each format starts with: two for int64, validity and values,
    // and one for the union. The cases change it from there.
    a.raw.n_buffers = std::string_view(c.format) == "l" ? 2 : 1;
    c.breakit(a.raw);
    EXPECT_EQ(check(s, a), c.expected) << c.name;
  }

  // An empty struct still holds its children to the format.
  HandSchema child_s("l", "x");
  HandSchema st("+s", "", {&child_s});
  HandArray child(0, {nullptr, nullptr});
  // A null release callback is how the Arrow C interface marks an array as released. The parent
  // has no slots, so only an unconditional descent into the children can find this.
  child.raw.release = nullptr;
  HandArray parent(0, {nullptr}, {&child});
  EXPECT_EQ(check(st, parent), "column \"x\" ('l'): array is released");

  // A dictionary-encoded array without its index buffer is refused before its dictionary is looked at.
  HandSchema dict_s("u");
  HandSchema ds("c", "d");
  // In a dictionary-encoded column the format of the schema itself, here int8, is the index type,
  // and the attached schema describes the values.
  ds.raw.dictionary = &dict_s.raw;
  HandArray dict(2, {nullptr, nullptr, nullptr});
  // Now both arrays are broken: the indices lack their buffer and the dictionary is released.
  // Which error appears shows the order of the checks.
  dict.raw.release = nullptr;
  HandArray indices(2, {nullptr, nullptr});
  indices.raw.dictionary = &dict.raw;
  EXPECT_EQ(check(ds, indices), "column \"d\" ('c'): index buffer is null");
  // With no slots there are no indices to read, so the missing buffer no longer matters and the
  // check goes on to the dictionary. Its schema has no name, hence "array 'u'" in place of a
  // column.
  indices.raw.length = 0;
  EXPECT_EQ(check(ds, indices), "array 'u': array is released");
}

TEST(Validate, ChildrenMustCoverTheirParent) {
  const std::int64_t values[] = {1, 2, 3};
  HandSchema child_s("l", "x");
  HandSchema s("+s", "", {&child_s});
  {
    HandArray child(2, {nullptr, values});
    HandArray parent(2, {nullptr}, {&child}, 0, 1);  // offset 1 + length 2 needs 3 child slots
    EXPECT_EQ(check(s, parent), "column \"x\" ('l'): length 2 is shorter than the 3 slots its parent addresses");
  }
  {
    HandArray child(3, {nullptr, values});
    // The same parent over one more child slot: it addresses slots 1 and 2, so a child of length 3
    // is just long enough.
    HandArray parent(2, {nullptr}, {&child}, 0, 1);
    EXPECT_EQ(check(s, parent), "ok");
  }
  // A list whose last offset passes its child's length.
  const std::int32_t offsets[] = {0, 2, 4};
  HandSchema item("l", "item");
  HandSchema ls("+l", "xs", {&item});
  HandArray items(3, {nullptr, values});
  // The last offset, 4, decides how many child slots the list addresses, and the child has 3.
  HandArray list(2, {nullptr, offsets, nullptr}, {&items});
  // A list has two buffers, validity and offsets, so the count is set to 2 although three pointers
  // were given.
  list.raw.n_buffers = 2;
  EXPECT_EQ(check(ls, list), "column \"item\" ('l'): length 3 is shorter than the 4 slots its parent addresses");
}

TEST(Validate, DictionaryIndicesStayInsideTheDictionary) {
  const std::int32_t offsets[] = {0, 1, 2};
  const char data[] = "ab";
  const std::int8_t good[] = {0, 1, 1, 0};
  // The dictionary holds "a" and "b", so 2 is the first index past its end.
  const std::int8_t too_big[] = {0, 2, 1, 0};
  const std::int8_t negative[] = {0, -1, 1, 0};
  // Bit 1 is clear, so slot 1, where the bad index stands, is null and the other three slots are
  // valid.
  const std::uint8_t second_null = 0b1101;

  HandSchema dict_s("u");
  HandSchema s("c", "d");
  s.raw.dictionary = &dict_s.raw;
  struct Case {
    const void* indices;
    const void* validity;
    std::int64_t null_count;
    std::string expected;
  };
  const Case cases[] = {
      {good, nullptr, 0, "ok"},
      {too_big, nullptr, 0, "column \"d\" ('c'): dictionary index at slot 1 is outside the dictionary of 2 values"},
      {negative, nullptr, 0, "column \"d\" ('c'): dictionary index at slot 1 is outside the dictionary of 2 values"},
      {too_big, &second_null, 1, "ok"},  // a null slot's index is never read
  };
  for (const Case& c : cases) {
    HandArray dict(2, {nullptr, offsets, data});
    HandArray a(4, {c.validity, c.indices});
    a.raw.null_count = c.null_count;
    // The array only points at the dictionary, so both are built inside the loop body and live
    // equally long.
    a.raw.dictionary = &dict.raw;
    EXPECT_EQ(check(s, a), c.expected);
  }
  // The schema still declares a dictionary but this array carries none. Its indices are good, so
  // the absence itself is what gets refused.
  HandArray a(4, {nullptr, good});
  EXPECT_EQ(check(s, a), "column \"d\" ('c'): dictionary array missing");
}

TEST(Validate, StringViewsPointInsideTheirBuffers) {
  // Builds one 16-byte view in the long form: length, the first four characters, buffer number,
  // offset. Arrow uses this form for strings over 12 bytes; shorter ones sit inside the view and
  // have no buffer number or offset. The case with length 13 is therefore just long enough for its
  // buffer number to count.
  auto view = [](std::int32_t len, std::int32_t buf, std::int32_t off) {
    std::array<std::uint8_t, 16> v{};
    std::memcpy(v.data(), &len, 4);
    std::memcpy(v.data() + 4, "long", 4);
    std::memcpy(v.data() + 8, &buf, 4);
    std::memcpy(v.data() + 12, &off, 4);
    return v;
  };
  const char data[] = "long string here";
  // The last buffer of a view array lists the sizes of its data buffers. There is one, of 16
  // bytes, so a length of 16 fits at offset 0 but would end at 17 from offset 1, and buffer number
  // 1 does not exist.
  const std::int64_t sizes[] = {16};
  struct Case {
    std::array<std::uint8_t, 16> v;
    std::string expected;
  };
  const Case cases[] = {
      {view(16, 0, 0), "ok"},
      {view(16, 0, 1), "column \"v\" ('vu'): view at slot 0 points outside its data buffer"},
      {view(13, 1, 0), "column \"v\" ('vu'): view at slot 0 points outside its data buffer"},
      {view(-5, 0, 0), "column \"v\" ('vu'): negative view length at slot 0"},
  };
  for (const Case& c : cases) {
    HandSchema s("vu", "v");
    HandArray a(1, {nullptr, c.v.data(), data, sizes});
    EXPECT_EQ(check(s, a), c.expected);
  }
}

TEST(Validate, SchemaRefusals) {
  HandSchema unknown("Q", "q");
  EXPECT_EQ(parse_schema(unknown.raw).error(), "unknown Arrow format 'Q'");
  HandSchema no_child("+l", "xs");
  EXPECT_EQ(parse_schema(no_child.raw).error(), "format '+l' needs 1 child schema(s), got 0");
  HandSchema k("u"), v("l");
  HandSchema flat_entries("+s", "entries", {&k, &v});
  // A map's single child must be a struct holding key and value. This one has the usual name but
  // is a plain int64, so the refusal rests on its type.
  HandSchema not_struct("l", "entries");
  HandSchema map("+m", "m", {&not_struct});
  EXPECT_EQ(parse_schema(map.raw).error(), "map entries must be a struct of two fields");
  HandSchema good_map("+m", "m", {&flat_entries});
  EXPECT_TRUE(parse_schema(good_map.raw));
  HandSchema float_index("g", "d"), dict("u");
  float_index.raw.dictionary = &dict.raw;
  EXPECT_EQ(parse_schema(float_index.raw).error(), "dictionary index type 'g' is not an integer");
  // The third number is the bit width, and Arrow has no decimal of 100 bits.
  HandSchema bad_decimal("d:5,2,100");
  EXPECT_EQ(parse_schema(bad_decimal.raw).error(), "unknown Arrow format 'd:5,2,100'");
  // A table's column that cannot be read is named, however deep the fault lies.
  HandSchema fine("l", "ok"), wide("_pli128", "big"), deep("Q", "q");
  HandSchema table("+s", "", {&fine, &wide});
  EXPECT_EQ(parse_schema(table.raw).error(), "column \"big\": unknown Arrow format '_pli128'");
  // The fault lies in "q", inside "s". The message names "s", the column of the table, and not the
  // nested field.
  HandSchema inner("+s", "s", {&deep});
  HandSchema nested("+s", "", {&fine, &inner});
  EXPECT_EQ(parse_schema(nested.raw).error(), "column \"s\": unknown Arrow format 'Q'");
  // A schema that contains itself is cut off by the depth limit instead of recursing forever.
  HandSchema loop("+l", "loop");
  // The children field is a list of pointers, so the address of this one pointer serves as a list
  // of length 1 whose entry is the schema itself.
  ArrowSchema* self = &loop.raw;
  loop.raw.n_children = 1;
  loop.raw.children = &self;
  EXPECT_EQ(parse_schema(loop.raw).error(), "schema nests deeper than 64 levels");
}

namespace {

struct FailingStream {
  static int get_schema(ArrowArrayStream*, ArrowSchema* out) {
    // The schema is delivered properly so that the import gets as far as asking for a batch, where
    // the failure waits.
    export_schema({{"a", ColumnType::Int64}}, out);
    return 0;
  }
  static int get_next(ArrowArrayStream*, ArrowArray*) { return EIO; }
  static const char* last_error(ArrowArrayStream*) { return "disk went away"; }
  // Counts its calls through private_data and then clears the callback, as the Arrow C interface
  // requires of a release, so the consumer can see that the stream is finished.
  static void release(ArrowArrayStream* s) {
    ++*static_cast<int*>(s->private_data);
    s->release = nullptr;
  }
};

}  // namespace

TEST(Validate, StreamFailuresAreErrorsAndTheStreamIsReleased) {
  int releases = 0;
  ArrowArrayStream s{&FailingStream::get_schema, &FailingStream::get_next, &FailingStream::last_error,
                     &FailingStream::release, &releases};
  auto t = import_stream(&s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "arrow stream get_next failed: disk went away");
  // Zero would mean the failed import leaked the stream, and two that it was released twice.
  EXPECT_EQ(releases, 1);

  // Zero initialisation leaves the release callback null, which by itself marks a stream as
  // released.
  ArrowArrayStream released{};
  EXPECT_EQ(import_stream(&released).error(), "arrow stream is released");
}

TEST(Validate, StreamOfNonStructIsRefused) {
  struct IntStream {
    static int get_schema(ArrowArrayStream*, ArrowSchema* out) {
      // Static because only the raw struct is copied out; what it points to must still exist after
      // this function returns.
      static HandSchema s("l");
      *out = s.raw;
      return 0;
    }
    static int get_next(ArrowArrayStream*, ArrowArray* out) {
      // A batch with a null release callback marks the end of the stream.
      out->release = nullptr;
      return 0;
    }
    static void release(ArrowArrayStream* s) { s->release = nullptr; }
  };
  ArrowArrayStream s{&IntStream::get_schema, &IntStream::get_next, nullptr, &IntStream::release, nullptr};
  EXPECT_EQ(import_stream(&s).error(), "arrow stream schema is 'l', not a struct of columns");
}

TEST(Validate, BadBatchInAStreamNamesItsPosition) {
  const std::int64_t values[] = {1, 2};
  // These objects are static so that the member functions of the local struct can name them; a
  // local class cannot use its function's automatic variables.
  static HandSchema col("l", "a");
  static HandSchema root("+s", "", {&col});
  static HandArray child(2, {nullptr, values});
  // The null count of 3 exceeds the length of 2, so the header alone is enough to refuse this
  // child.
  static HandArray bad_child(2, {nullptr, values}, {}, 3);
  static HandArray good(2, {nullptr}, {&child});
  static HandArray bad(2, {nullptr}, {&bad_child});
  struct Two {
    static int get_schema(ArrowArrayStream*, ArrowSchema* out) {
      *out = root.raw;
      return 0;
    }
    static int get_next(ArrowArrayStream* s, ArrowArray* out) {
      // The stream's private data counts the batches handed out: the first call gives the good
      // one, later calls the bad one.
      int& n = *static_cast<int*>(s->private_data);
      if (n == 0) *out = good.raw;
      else *out = bad.raw;
      ++n;
      return 0;
    }
    static void release(ArrowArrayStream* s) { s->release = nullptr; }
  };
  int n = 0;
  ArrowArrayStream s{&Two::get_schema, &Two::get_next, nullptr, &Two::release, &n};
  // Batches are numbered from 0, so the second one is "record batch 1".
  EXPECT_EQ(import_stream(&s).error(), "record batch 1: column \"a\" ('l'): null_count 3 outside 0..2");
}
