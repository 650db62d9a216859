/*
 * Checks how rows are sorted when the options ask for key order. natural_compare is tested alone
 * first, then whole emits are read back and a column with a different text in each row shows where
 * the rows went. The keys come from the standard dictionary or from a DICT group in the input, and
 * groups without usable keys have to keep their rows as given.
 */
#include <gtest/gtest.h>

#include "emit/emit.hpp"
#include "emit_fixture.hpp"

using namespace qdl;
using emit::testing::emit_and_read;
using emit::testing::group;
using emit::testing::report;
using emit::testing::Rows;

namespace {

emit::EmitOptions by_key() {
  emit::EmitOptions o = report();
  o.row_order = dict::RowOrder::Key;
  return o;
}

// Turns the ordering into -1, 0 or 1, so that it can be negated and printed when a check fails.
int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

}  // namespace

TEST(NaturalCompare, RunsOfDigitsByValueOthersByLowerCaseThenBytes) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // "x9" comes before "x10" since 9 is less than 10, and "B2" after "a10" since b follows a once
  // case is ignored. "007" and "7" have equal value, so their bytes decide and "0" comes first.
  // The hyphen in "a-2" is plain text and not a minus sign, so 2 still precedes 10.
  const Case cases[] = {
      {"x9", "x10", -1},   {"B2", "a10", 1},   {"A1", "a1", -1},      {"007", "7", -1},   {"1a", "12", -1},
      {"BH2", "bh10", -1}, {"abc", "abc", 0},  {"ab", "abc", -1},     {"1", "a", -1},     {"", "a", -1},
      {"x00", "x0", 1},    {"Éa", "éb", -1},   {"ΣA", "σb", -1},      {"a-2", "a-10", -1}, {"10.5", "9.50", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(emit::natural_compare(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    // The swapped pair must give the opposite sign, or a sort using this comparison would have no
    // consistent order.
    EXPECT_EQ(sign(emit::natural_compare(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(RowOrder, TextKeysInNaturalOrderAndEqualKeysKeepTheirOrder) {
  // SAMP's KEY headings: LOCA_ID, SAMP_TOP, SAMP_REF, SAMP_TYPE, SAMP_ID.
  auto samp = group("SAMP", {"LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID", "SAMP_REM"},
                    {"", "m", "", "", "", ""}, {"ID", "2DP", "X", "PA", "ID", "X"},
                    {{"BH10", "1.00", "1", "B", "S1", "first"},
                     {"BH2", "1.00", "1", "B", "S2", "second"},
                     {"bh1", "1.00", "1", "B", "S3", "third"},
                     {"BH2", "1.00", "1", "B", "S2", "fourth, equal in every key to second"}});
  // LOCA_ID settles most of it: bh1, then both BH2 rows, then BH10. The BH2 rows agree in every
  // key, so only a stable sort keeps "second" before "fourth".
  const auto doc = emit_and_read({std::move(samp)}, by_key());
  EXPECT_EQ(doc.column("SAMP", "SAMP_REM"),
            (std::vector<std::string>{"third", "second", "fourth, equal in every key to second", "first"}));
}

TEST(RowOrder, NumericKeysByExactValueThenTextThenBlanks) {
  // LOCA_ID is the same throughout, so GEOL_TOP decides, while the letters in GEOL_BASE label the
  // rows. " .5 " counts as a number despite its spaces, but "1e" and "1.2.3" are text.
  auto geol = group("GEOL", {"LOCA_ID", "GEOL_TOP", "GEOL_BASE"}, {"", "m", "m"}, {"ID", "2DP", "2DP"},
                    {{"BH1", "10.5", "a"},
                     {"BH1", "", "b"},
                     {"BH1", "abc", "c"},
                     {"BH1", "-3", "d"},
                     {"BH1", "9.50", "e"},
                     {"BH1", "0", "f"},
                     {"BH1", "1e", "g"},
                     {"BH1", "95E-1", "h"},
                     {"BH1", "-0", "i"},
                     {"BH1", "1.2.3", "j"},
                     {"BH1", " .5 ", "k"}});
  const auto doc = emit_and_read({std::move(geol)}, by_key());
  // 9.50 and 95E-1 are the same value (input order kept), -0 equals 0; text
  // cells sort naturally after every number, blank cells last.
  EXPECT_EQ(doc.column("GEOL", "GEOL_BASE"),
            (std::vector<std::string>{"d", "f", "i", "k", "e", "h", "a", "j", "g", "c", "b"}));
}

TEST(RowOrder, GroupsThatKeepTheirRowOrder) {
  // In each case the first row would sort after the second, so looking at the first cell alone is
  // enough to notice an unwanted sort.
  const Rows reversed = {{"BH2"}, {"BH1"}};
  struct Case {
    const char* why;
    emit::GroupMatrix g;
  };
  Case cases[] = {
      {"TRAN is never sorted", group("TRAN", {"TRAN_ISNO"}, {""}, {"X"}, {{"2"}, {"1"}})},
      {"ABBR is never sorted", group("ABBR", {"ABBR_HDNG"}, {""}, {"X"}, {{"b"}, {"a"}})},
      {"a row with an extra cell", group("LOCA", {"LOCA_ID"}, {""}, {"ID"}, {{"BH2", "x"}, {"BH1"}})},
      {"no DICT defines the group", group("MYGP", {"MYGP_ID"}, {""}, {"ID"}, reversed)},
      {"no KEY heading present", group("LOCA", {"LOCA_TYPE"}, {""}, {"PA"}, {{"RC"}, {"CP"}})},
  };
  for (Case& c : cases) {
    const std::string code = c.g.code, first = c.g.headings[0];
    // Copied out before the group is moved into the emit on the next line.
    const std::string want = std::string(c.g.rows.cell(0, 0));
    const auto doc = emit_and_read({std::move(c.g)}, by_key());
    EXPECT_EQ(doc.rows(code)[0][0], want) << c.why;
  }
}

TEST(RowOrder, TheCallersDictGivesKeysAndParentEvenWhenItComesLast) {
  // MYGP is not standard: its DICT rows, after it in the list, make LOCA its
  // parent (LOCA_ID first) and MYGP_ID a KEY.
  auto mygp = group("MYGP", {"MYGP_ID", "LOCA_ID", "MYGP_REM"}, {"", "", ""}, {"X", "ID", "X"},
                    {{"2", "BH1", "a"}, {"1", "BH2", "b"}, {"1", "BH1", "c"}});
  // There is no row for LOCA_ID under MYGP, so that key can only come from the parent named in
  // DICT_PGRP. MYGP_REM is marked OTHER and takes no part in the sort.
  auto dict = group("DICT", {"DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_PGRP"}, {"", "", "", "", ""},
                    {"PA", "X", "X", "X", "X"},
                    {{"GROUP", "MYGP", "", "", "LOCA"},
                     {"HEADING", "MYGP", "MYGP_ID", "Key+Required", ""},
                     {"HEADING", "MYGP", "MYGP_REM", "OTHER", ""}});
  const auto doc = emit_and_read({std::move(mygp), std::move(dict)}, by_key());
  // The parent's key leads although MYGP_ID is the first column: c is BH1 with 1, a is BH1 with 2
  // and b is BH2 with 1. With MYGP_ID leading, a would come last.
  EXPECT_EQ(doc.column("MYGP", "MYGP_REM"), (std::vector<std::string>{"c", "a", "b"}));
}
