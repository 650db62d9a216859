// The text of every Arrow cell as the AGS writer takes it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "arrow/arrow.hpp"
#include "tables/tables.hpp"
#include "../hand_arrays.hpp"

using namespace qdl::arrow;
using namespace qdl::tables;
using namespace qdl::arrow::testing;

namespace {

// Texts of every slot of a one-column array of `format` ("" for null).
std::vector<std::string> texts(HandSchema& s, HandArray& a) {
  auto t = parse_schema(s.raw);
  EXPECT_TRUE(t) << t.error();
  auto ok = validate_array(*t, a.raw);
  EXPECT_TRUE(ok) << ok.error();
  std::vector<std::string> out;
  // EXPECT_TRUE does not stop the test, so this return keeps cells from being read out of an array
  // that failed validation. The empty vector then fails the caller's comparison too.
  if (!t || !ok) return out;
  ColumnView v(*t, a.raw, 0, a.raw.length);
  for (std::int64_t i = 0; i < a.raw.length; ++i) {
    std::string s1;
    append_cell_text(v, i, s1);
    out.push_back(s1);
  }
  return out;
}

// T must have the width that the format string implies, since nothing here ties the two together.
// The null count is passed on as given, not counted from the bitmap. Taking the values by value
// keeps their storage alive until texts has read them.
template <class T>
std::vector<std::string> fixed(const char* format, std::vector<T> values, const std::uint8_t* validity = nullptr,
                               std::int64_t nulls = 0) {
  HandSchema s(format);
  HandArray a(static_cast<std::int64_t>(values.size()), {validity, values.data()}, {}, nulls);
  return texts(s, a);
}

using V = std::vector<std::string>;

}  // namespace

// Pins where whole numbers lose their ".0": 999999999999999.0 keeps it, 1e16 does not. Large
// values show their shortest round-trip digits padded with zeros, never an exponent, so 2^64 ends
// in 552000 and not in its exact 551616.
TEST(CellText, FloatRule) {
  const std::pair<double, std::string> cases[] = {
      {3.0, "3.0"},
      {-12.0, "-12.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {999999999999999.0, "999999999999999.0"},
      {1e16, "10000000000000000"},
      {1e23, "100000000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},
      {-1.5e300, "-15" + std::string(299, '0')},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (auto [x, want] : cases) {
    std::string s;
    append_float_text(x, s);
    EXPECT_EQ(s, want) << x;
  }
  // A float is widened to double before it is formatted, so 0.1f shows the digits of the widened
  // value and not "0.1".
  EXPECT_EQ(fixed<float>("f", {0.1f, 2.0f}), (V{"0.10000000149011612", "2.0"}));
}

// append_float_text itself writes "NaN", as the test above shows; the blank comes from the cell
// layer. No validity bitmap is set here, so each blank is due to the value alone.
TEST(CellText, NanIsAnEmptyCellWhateverTheWidthOrEncoding) {
  const double nan = std::nan("");
  EXPECT_EQ(fixed<double>("g", {nan, 2.5}), (V{"", "2.5"}));
  EXPECT_EQ(fixed<float>("f", {float(nan), 2.5f}), (V{"", "2.5"}));
  // Half-precision bits: 0x7e00 has all exponent bits set and a non-zero fraction, hence NaN;
  // 0x4100 is 1.25 times 2, hence 2.5.
  EXPECT_EQ(fixed<std::uint16_t>("e", {0x7e00, 0x4100}), (V{"", "2.5"}));  // half precision
  // Through a dictionary of each width, a NaN value shared by two rows.
  const double doubles[] = {2.5, nan};
  const float floats[] = {2.5f, float(nan)};
  const std::uint16_t halves[] = {0x4100, 0x7e00};
  const std::pair<const char*, const void*> dictionaries[] = {{"g", doubles}, {"f", floats}, {"e", halves}};
  for (auto [format, values] : dictionaries) {
    HandSchema value_s(format);
    HandSchema s("c", "d");
    // The dictionary has to be linked on the schema and on the array alike; the "c" format
    // describes only the int8 indices.
    s.raw.dictionary = &value_s.raw;
    const std::int8_t idx[] = {1, 0, 1};
    HandArray value_a(2, {nullptr, values});
    HandArray a(3, {nullptr, idx});
    a.raw.dictionary = &value_a.raw;
    EXPECT_EQ(texts(s, a), (V{"", "2.5", ""})) << format;
  }
}

TEST(CellText, PrimitivesAndNulls) {
  // Validity bits run from the least significant, so 0b101 marks slot 1 as null. The value stored
  // under it, such as 99, must not reach the text.
  const std::uint8_t middle_null = 0b101;
  EXPECT_EQ(fixed<double>("g", {1.0, 99, 1e16}, &middle_null, 1), (V{"1.0", "", "10000000000000000"}));
  EXPECT_EQ(fixed<std::int8_t>("c", {-128, 0, 127}), (V{"-128", "0", "127"}));
  EXPECT_EQ(fixed<std::uint64_t>("L", {0, 18446744073709551615ull, 7}, &middle_null, 1),
            (V{"0", "", "7"}));
  EXPECT_EQ(fixed<std::int32_t>("i", {-5, 5, 0}, &middle_null, 1), (V{"-5", "", "0"}));

  // Booleans are packed one per bit, so they are built by hand and not through fixed. Slot 0 is
  // true, slot 1 false, and slot 2 is null because its validity bit is clear.
  const std::uint8_t bits = 0b001, validity = 0b011;
  HandSchema bs("b");
  HandArray ba(3, {&validity, &bits}, {}, 1);
  EXPECT_EQ(texts(bs, ba), (V{"True", "False", ""}));

  HandSchema ns("n");
  HandArray na(2, {}, {}, 2);
  EXPECT_EQ(texts(ns, na), (V{"", ""}));
}

TEST(CellText, StringsPassUnchanged) {
  // Slot i spans the bytes from offsets[i] up to offsets[i+1]: slot 0 is empty, slot 1 is bytes 0
  // to 2, slot 2 is bytes 3 to 6. Quotes and line breaks come out as they are, with no quoting
  // added.
  const std::int32_t offsets[] = {0, 0, 3, 7, 8};
  const char data[] = "a\"b\r\nx\ty";
  HandSchema s("u");
  HandArray a(4, {nullptr, offsets, data});
  EXPECT_EQ(texts(s, a), (V{"", "a\"b", "\r\nx\t", "y"}));

  const std::int64_t large[] = {0, 2, 2};
  const std::uint8_t second_null = 0b01;
  HandSchema ls("U");
  HandArray la(2, {&second_null, large, "hi"}, {}, 1);
  EXPECT_EQ(texts(ls, la), (V{"hi", ""}));

  // Views: one inline (12 bytes or fewer), one in a data buffer.
  std::uint8_t views[32] = {};
  // Each view takes 16 bytes and starts with its length. The long one goes on with a 4-byte
  // prefix, a buffer index and an offset; 14 bytes from offset 2 end exactly at the payload's 16.
  std::int32_t n1 = 5, n2 = 14, buf = 0, off = 2;
  std::memcpy(views, &n1, 4);
  std::memcpy(views + 4, "short", 5);
  std::memcpy(views + 16, &n2, 4);
  std::memcpy(views + 20, "a lo", 4);
  std::memcpy(views + 24, &buf, 4);
  std::memcpy(views + 28, &off, 4);
  const char payload[] = "xxa long string!";
  // The last buffer of a view array lists the byte sizes of its data buffers.
  const std::int64_t sizes[] = {16};
  HandSchema vs("vu");
  HandArray va(2, {nullptr, views, payload, sizes});
  EXPECT_EQ(texts(vs, va), (V{"short", "a long string!"}));
}

TEST(CellText, TemporalDisplay) {
  EXPECT_EQ(fixed<std::int32_t>("tdD", {19844, 0, -1}), (V{"2024-05-01", "1970-01-01", "1969-12-31"}));
  // Midnight in a millisecond date shows the date alone; a remainder of 37800 seconds adds
  // T10:30:00.
  EXPECT_EQ(fixed<std::int64_t>("tdm", {1714521600000, 1714559400000}), (V{"2024-05-01", "2024-05-01T10:30:00"}));
  EXPECT_EQ(fixed<std::int64_t>("tss:", {1714559400}), (V{"2024-05-01T10:30:00"}));
  EXPECT_EQ(fixed<std::int64_t>("tsm:", {1714559400250}), (V{"2024-05-01T10:30:00.250"}));
  EXPECT_EQ(fixed<std::int64_t>("tsn:", {1714559400000000001}), (V{"2024-05-01T10:30:00.000000001"}));
  EXPECT_EQ(fixed<std::int64_t>("tsu:UTC", {1714559400000000}), (V{"2024-05-01T10:30:00Z"}));
  // The offset is added to the clock before display, 10:30 plus 01:30 giving 12:00, and is then
  // appended.
  EXPECT_EQ(fixed<std::int64_t>("tss:+01:30", {1714559400}), (V{"2024-05-01T12:00:00+01:30"}));
  EXPECT_EQ(fixed<std::int64_t>("tss:", {-62135596800}), (V{"0001-01-01T00:00:00"}));
  EXPECT_EQ(fixed<std::int32_t>("tts", {37800, 86399}), (V{"10:30:00", "23:59:59"}));
  EXPECT_EQ(fixed<std::int32_t>("ttm", {37815500}), (V{"10:30:15.500"}));
  EXPECT_EQ(fixed<std::int64_t>("ttu", {37815500001}), (V{"10:30:15.500001"}));
  EXPECT_EQ(fixed<std::int64_t>("ttn", {1}), (V{"00:00:00.000000001"}));
  // 90061 is one day of 86400 seconds plus 3661, which stays in seconds. A negative duration
  // carries its sign in front of the P.
  EXPECT_EQ(fixed<std::int64_t>("tDs", {90061, 0, -1}), (V{"P1DT3661S", "PT0S", "-PT1S"}));
  EXPECT_EQ(fixed<std::int64_t>("tDm", {1500}), (V{"PT1.500S"}));
}

// The ends of the 64-bit range, with and without a zone's offset: no step of
// the date arithmetic may overflow.
TEST(CellText, TemporalRangeEnds) {
  constexpr std::int64_t lo = INT64_MIN, hi = INT64_MAX;
  // Negative instants round down to the second, so the fraction stays positive:
  // -9223372036854.775808 seconds becomes -9223372036855 plus .224192.
  EXPECT_EQ(fixed<std::int64_t>("tsu:", {hi, lo}),
            (V{"+294247-01-10T04:00:54.775807", "-290308-12-21T19:59:05.224192"}));
  EXPECT_EQ(fixed<std::int64_t>("tsm:", {lo}), (V{"-292275055-05-16T16:47:04.192"}));
  // Adding 19800 seconds to this value would not fit in 64 bits, so the offset cannot simply be
  // added to the raw count.
  EXPECT_EQ(fixed<std::int64_t>("tss:+05:30", {hi}), (V{"+292277026596-12-04T21:00:07+05:30"}));
  EXPECT_EQ(fixed<std::int64_t>("tsu:-01:00", {lo}), (V{"-290308-12-21T18:59:05.224192-01:00"}));
}

// The display written in place agrees with the appended display for every
// unit, and leaves the years outside 0 to 9999 (shown with a sign) to it.
TEST(CellText, NaiveTimestampWrittenInPlace) {
  std::mt19937_64 rng(7);
  const char* formats[] = {"tss:", "tsm:", "tsu:", "tsn:"};
  const std::int64_t per_second[] = {1, 1000, 1000000, 1000000000};
  const TimeUnit units[] = {TimeUnit::Second, TimeUnit::Milli, TimeUnit::Micro, TimeUnit::Nano};
  for (int u = 0; u < 4; ++u) {
    // Year 0 and year 9999 at their first and last instants, the epoch, the ends of the range, then any.
    std::vector<std::int64_t> values = {0, -1, 1, INT64_MIN, INT64_MAX};
    // The first and last seconds of years 0 and 9999, each with its neighbour outside. The strict
    // bounds leave room to add extra without overflow; in nanoseconds none of the four fits, so
    // all are skipped.
    for (const std::int64_t seconds : {-62167219200ll, -62167219201ll, 253402300799ll, 253402300800ll})
      if (seconds > INT64_MIN / per_second[u] && seconds < INT64_MAX / per_second[u])
        for (const std::int64_t extra : {std::int64_t(0), per_second[u] - 1})
          values.push_back(seconds * per_second[u] + extra);
    for (int i = 0; i < 20000; ++i) {
      const std::int64_t v = std::int64_t(rng());
      // Random 64-bit counts of seconds mostly fall far outside the four-digit years. Every other
      // draw is therefore reduced to within about 200 years of the epoch, so that the in-place
      // writer is exercised too.
      values.push_back(i % 2 == 0 ? v : v % (std::int64_t(200) * 365 * 86400 * per_second[u]));
    }
    const std::vector<std::string> shown = fixed<std::int64_t>(formats[u], values);
    ASSERT_EQ(shown.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      char buf[kNaiveTimestampMaxChars];
      const char* end = write_naive_timestamp(buf, values[i], units[u]);
      const bool signed_year = shown[i][0] == '+' || shown[i][0] == '-';
      // A null return is how the writer declines a year that needs a sign; it must do so for
      // exactly those values.
      ASSERT_EQ(end == nullptr, signed_year) << shown[i];
      if (end != nullptr) {
        ASSERT_EQ(std::string(static_cast<const char*>(buf), end), shown[i]) << values[i];
      }
    }
  }
}

TEST(CellText, DecimalsAndBinaries) {
  __int128 values[] = {12345, -5, 0};
  HandSchema d("d:10,2");
  HandArray da(3, {nullptr, values});
  EXPECT_EQ(texts(d, da), (V{"123.45", "-0.05", "0.00"}));
  // A negative scale multiplies: 12345 with scale -2 gains two zeros.
  HandSchema neg("d:10,-2");
  HandArray na(1, {nullptr, values});
  EXPECT_EQ(texts(neg, na), (V{"1234500"}));
  std::uint64_t big[4] = {~0ull, ~0ull, ~0ull, ~0ull};  // -1 in 256 bits
  HandSchema d256("d:76,0,256");
  HandArray a256(1, {nullptr, big});
  EXPECT_EQ(texts(d256, a256), (V{"-1"}));
  std::int32_t d32[] = {-12345};
  HandSchema s32("d:9,3,32");
  HandArray a32(1, {nullptr, d32});
  EXPECT_EQ(texts(s32, a32), (V{"-12.345"}));

  const std::int32_t offsets[] = {0, 2, 2};
  HandSchema bin("z");
  HandArray ba(2, {nullptr, offsets, "\xde\xad"});
  EXPECT_EQ(texts(bin, ba), (V{"dead", ""}));
  HandSchema fsb("w:3");
  HandArray fa(1, {nullptr, "\x01\x02\xff"});
  EXPECT_EQ(texts(fsb, fa), (V{"0102ff"}));
}

TEST(CellText, DictionaryAndNestedDisplay) {
  const std::int32_t offsets[] = {0, 2, 5};
  HandSchema dict_s("u");
  HandSchema s("i", "d");
  s.raw.dictionary = &dict_s.raw;
  const std::int32_t idx[] = {1, 0, 1};
  // The third index points at "001", but its own validity bit is clear, so the cell is blank.
  const std::uint8_t last_null = 0b011;
  HandArray dict(2, {nullptr, offsets, "BH001"});
  HandArray a(3, {&last_null, idx}, {}, 1);
  a.raw.dictionary = &dict.raw;
  EXPECT_EQ(texts(s, a), (V{"001", "BH", ""}));

  // list<int64> [[1, 2], [], [null]]
  const std::int64_t items[] = {1, 2, 3};
  const std::uint8_t item_valid = 0b011;
  const std::int32_t list_offsets[] = {0, 2, 2, 3};
  HandSchema item_s("l", "item");
  HandSchema list_s("+l", "xs", {&item_s});
  HandArray item(3, {&item_valid, items}, {}, 1);
  HandArray list(3, {nullptr, list_offsets}, {&item});
  // A null item adds no text, so a list holding one null looks the same as an empty list.
  EXPECT_EQ(texts(list_s, list), (V{"[1, 2]", "[]", "[]"}));

  // struct<a: int64, b: bool> shifted by the parent's offset.
  const std::uint8_t bools = 0b10;
  HandSchema fa("l", "a"), fb("b", "b");
  HandSchema st("+s", "st", {&fa, &fb});
  HandArray ca(3, {nullptr, items}), cb(3, {nullptr, &bools});
  // Offset 1 makes struct rows 0 and 1 read child rows 1 and 2, so the children need three rows.
  // Nested booleans are lower case, unlike a plain boolean cell.
  HandArray sa(2, {nullptr}, {&ca, &cb}, 0, 1);
  EXPECT_EQ(texts(st, sa), (V{"{a: 2, b: true}", "{a: 3, b: false}"}));
}

TEST(CellText, IntervalsAndTimesOutsideTheDay) {
  EXPECT_EQ(fixed<std::int32_t>("tiM", {14, -1}), (V{"14 mons", "-1 mons"}));
  struct DayTime {
    std::int32_t days, ms;
  };
  EXPECT_EQ(fixed<DayTime>("tiD", {{2, 1500}, {-1, 0}}), (V{"2 days PT1.500S", "-1 days PT0S"}));
  struct MonthDayNano {
    std::int32_t months, days;
    std::int64_t nanos;
  };
  EXPECT_EQ(fixed<MonthDayNano>("tin", {{1, 2, 3000000001}}), (V{"1 mons 2 days PT3.000000001S"}));
  // 86399 is the last valid second; values outside the day are reported with their raw count and
  // not wrapped round.
  EXPECT_EQ(fixed<std::int32_t>("tts", {86400, -1}), (V{"invalid time 86400", "invalid time -1"}));
  EXPECT_EQ(fixed<std::int64_t>("ttn", {86400000000000}), (V{"invalid time 86400000000000"}));
}

TEST(CellText, MapsAndFixedSizeLists) {
  // map<utf8, int64> [{"a": 1, "bc": null}, {}]
  const std::int32_t key_offsets[] = {0, 1, 3};
  const std::int64_t values[] = {1, 2};
  // The second value is null, so key "bc" keeps its colon with nothing after it.
  const std::uint8_t first_valid = 0b01;
  const std::int32_t map_offsets[] = {0, 2, 2};
  HandSchema key_s("u", "key"), value_s("l", "value");
  HandSchema entries_s("+s", "entries", {&key_s, &value_s});
  HandSchema map_s("+m", "m", {&entries_s});
  HandArray keys(2, {nullptr, key_offsets, "abc"}), vals(2, {&first_valid, values}, {}, 1);
  HandArray entries(2, {nullptr}, {&keys, &vals});
  HandArray map(2, {nullptr, map_offsets}, {&entries});
  EXPECT_EQ(texts(map_s, map), (V{"{a: 1, bc: }", "{}"}));

  // fixed_size_list<int64, 2> [[1, 2]]
  HandSchema item_s("l", "item");
  HandSchema pair_s("+w:2", "p", {&item_s});
  // The same values without a bitmap, so the 2 now shows. Fixed-size lists have no offsets; the
  // list size alone places each row.
  HandArray items(2, {nullptr, values});
  HandArray pairs(1, {nullptr}, {&items});
  EXPECT_EQ(texts(pair_s, pairs), (V{"[1, 2]"}));
}

TEST(CellText, OpaqueLayoutsGiveEmptyText) {
  // Neither slot is marked null, yet a union passes validation and yields blank cells, not an
  // error.
  HandSchema u("+us:0,1");
  HandArray a(2, {nullptr});
  EXPECT_EQ(texts(u, a), (V{"", ""}));
}
