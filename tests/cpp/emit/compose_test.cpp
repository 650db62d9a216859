/*
 * Runs whole emits and checks what is composed around the caller's tables: the TRAN stamp, the
 * made UNIT, TYPE and ABBR groups, the pruning of DICT rows, and the report, strict and autofix
 * modes. Most tests build groups by hand, emit them and read the bytes back through the parser, so
 * they judge the document and not the engine's inner state. The option helpers start from report
 * mode, in which findings do not stop the emit, so a small table without its companion groups can
 * still be written.
 */
#include <gtest/gtest.h>

#include "emit/emit.hpp"
#include "emit_fixture.hpp"

using namespace qdl;
using emit::testing::emit_and_read;
using emit::testing::group;
using emit::testing::report;
using emit::testing::Rows;
using Strings = std::vector<std::string>;

namespace {

// Without a stamp no TRAN is made, but the other groups still are.
emit::EmitOptions synthesis(std::optional<emit::TranStamp> stamp = std::nullopt) {
  emit::EmitOptions o = report();
  o.synthesise_metadata = true;
  o.tran = std::move(stamp);
  return o;
}

emit::EmitOptions pruning() {
  emit::EmitOptions o = report();
  o.dict_rows = dict::DictRows::Prune;
  return o;
}

// The first dereference opens the result and the second the optional stamp in it. Both hold a
// value because all five required values are given. The positions are issue, date, producer,
// recipient, status, description and remarks.
emit::TranStamp full_stamp() {
  auto s = emit::build_tran_stamp({"1", "2024-05-01", "Us", "Them", "Final", std::nullopt, std::nullopt});
  return **s;
}

// Its cells fit their types, so autofix finds nothing to change in it. It brings one unit, "m",
// and two types, ID and 2DP, which the synthesis tests count on.
emit::GroupMatrix loca() {
  return group("LOCA", {"LOCA_ID", "LOCA_GL"}, {"", "m"}, {"ID", "2DP"}, {{"BH1", "1.00"}});
}

// Each row is a type, a group and a heading. The heading is left empty for a GROUP row.
emit::GroupMatrix dict_table(const Rows& rows) {
  return group("DICT", {"DICT_TYPE", "DICT_GRP", "DICT_HDNG"}, {"", "", ""}, {"PA", "X", "X"}, rows);
}

}  // namespace

TEST(TranStamp, AllFiveOrNone) {
  using V = emit::TranValues;
  struct Case {
    V values;
    std::optional<Strings> missing;  // none: a stamp or no stamp
    bool stamp;
  };
  // Blank text counts as not given: spaces in remarks ask for no stamp, and a date of space and
  // tab is reported missing. Any real value, even the optional remarks alone, makes all five
  // required. The missing names come in a fixed order, whichever value was given.
  const Case cases[] = {
      {V{}, std::nullopt, false},
      {V{.remarks = "   "}, std::nullopt, false},
      {V{.remarks = "late"}, Strings{"issue", "date", "producer", "recipient", "status"}, false},
      {V{.issue = "1"}, Strings{"date", "producer", "recipient", "status"}, false},
      {V{"1", " \t", "P", "R", "S", std::nullopt, std::nullopt}, Strings{"date"}, false},
      {V{"1", "2024-05-01", "P", "R", "S", std::nullopt, std::nullopt}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto r = emit::build_tran_stamp(c.values);
    if (c.missing) {
      ASSERT_FALSE(r);
      EXPECT_EQ(Strings(r.error().missing.begin(), r.error().missing.end()), *c.missing);
      continue;
    }
    ASSERT_TRUE(r);
    // A successful result still has two outcomes, so the stamp itself is checked too: nothing
    // given is no error and gives no stamp.
    EXPECT_EQ(r->has_value(), c.stamp);
  }
  EXPECT_EQ(emit::incomplete_tran_message({{"issue", "date"}}),
            "incomplete TRAN: missing issue, date. All five are REQUIRED headings (TRAN_ISNO/DATE/PROD/RECV/STAT), "
            "so a partial stamp would emit a TRAN that fails Rule 10b. Supply all five, or none to omit TRAN and let "
            "Rule 14 report the gap.");
}

TEST(TranStamp, TheTranGroupHoldsTheValuesAsGivenInDictionaryOrder) {
  auto stamp = emit::build_tran_stamp({" 1 ", "2024-05-01", "P", "R", "S", "About", "Notes"});
  auto o = synthesis(**stamp);
  o.edition = dict::DictVersion::V4_0_4;
  const auto doc = emit_and_read({loca()}, o);
  // The order is the dictionary's and not that of the values: TRAN_STAT comes before TRAN_RECV,
  // though the recipient is given before the status.
  EXPECT_EQ(doc.headings("TRAN"), (Strings{"TRAN_ISNO", "TRAN_DATE", "TRAN_PROD", "TRAN_STAT", "TRAN_DESC",
                                            "TRAN_AGS", "TRAN_RECV", "TRAN_DLIM", "TRAN_RCON", "TRAN_REM"}));
  // The issue keeps its spaces. TRAN_AGS comes from the edition set in the options, and the
  // delimiter "|" and concatenator "+" are filled in without being given.
  EXPECT_EQ(doc.rows("TRAN"), (Rows{{" 1 ", "2024-05-01", "P", "S", "About", "4.0.4", "R", "|", "+", "Notes"}}));
  EXPECT_EQ(doc.group("TRAN").types, (Strings{"X", "DT", "X", "X", "X", "X", "X", "X", "X", "X"}));
}

TEST(Synthesis, UnitsAndTypesOfTheWrittenGroups) {
  const auto doc = emit_and_read({loca()}, synthesis());
  EXPECT_EQ(doc.group_order(), (Strings{"LOCA", "UNIT", "TYPE"}));
  // LOCA_ID's blank unit makes no row. "m" is its own description here.
  EXPECT_EQ(doc.rows("UNIT"), (Rows{{"m", "m"}}));
  // LOCA has no X column, yet X is listed, as it also is when there are no tables at all.
  EXPECT_EQ(doc.rows("TYPE"), (Rows{{"2DP", "2DP"}, {"ID", "ID"}, {"X", "X"}}));

  const auto stamped = emit_and_read({loca()}, synthesis(full_stamp()));
  EXPECT_EQ(stamped.group_order(), (Strings{"LOCA", "TRAN", "UNIT", "TYPE"}));
  // The date unit and the type DT appear only with the stamp, so the TRAN group must be made
  // before units and types are collected.
  EXPECT_EQ(stamped.column("UNIT", "UNIT_UNIT"), (Strings{"m", "yyyy-mm-dd"}));
  EXPECT_EQ(stamped.column("TYPE", "TYPE_TYPE"), (Strings{"2DP", "DT", "ID", "X"}));
}

TEST(Synthesis, AbbreviationsFromPickListsSplitByTheFilesConcatenator) {
  // The first SAMP_TYPE cell holds two codes joined by ";". The last row is blank in both
  // SAMP_TYPE and SAMP_UNIT, to show that empty cells add nothing.
  auto samp = group("SAMP", {"LOCA_ID", "SAMP_TYPE", "SAMP_REM", "SAMP_UNIT"}, {"", "", "", ""},
                    {"ID", "PA", "X", "PU"},
                    {{"BH1", "B;ZZQ", "", "kPa"}, {"BH1", "B", "", "m"}, {"BH1", "", "", ""}});
  // The concatenator has spaces around it, and "B;ZZQ" is still split at the bare ";".
  auto tran = group("TRAN", {"TRAN_ISNO", "TRAN_RCON"}, {"", ""}, {"X", "X"}, {{"1", " ; "}});
  const auto doc = emit_and_read({std::move(tran), std::move(samp)}, synthesis(full_stamp()));
  // The input's TRAN stands: no TRAN is made, and its concatenator splits.
  EXPECT_EQ(doc.group_order(), (Strings{"TRAN", "SAMP", "UNIT", "TYPE", "ABBR"}));
  // B is used in two rows but listed once, with the dictionary's description. ZZQ is not in the
  // pick list, so the code serves as its own description.
  EXPECT_EQ(doc.rows("ABBR"), (Rows{{"SAMP_TYPE", "B", "Bulk disturbed sample"}, {"SAMP_TYPE", "ZZQ", "ZZQ"}}));
  EXPECT_EQ(doc.column("UNIT", "UNIT_UNIT"), (Strings{"kPa", "m"}));  // the PU column's values are units
}

TEST(Synthesis, GroupsTheInputSuppliesAreNotMade) {
  auto unit = group("UNIT", {"UNIT_UNIT", "UNIT_DESC"}, {"", ""}, {"X", "X"}, {{"mm", "millimetre"}});
  const auto doc = emit_and_read({loca(), std::move(unit)}, synthesis());
  // Each group is decided by itself: the supplied UNIT stays in its place and TYPE is still made.
  EXPECT_EQ(doc.group_order(), (Strings{"LOCA", "UNIT", "TYPE"}));
  EXPECT_EQ(doc.rows("UNIT"), (Rows{{"mm", "millimetre"}}));  // m is used but not added
}

TEST(Synthesis, WithoutTablesAndWithSynthesisOff) {
  EXPECT_EQ(emit_and_read({}, synthesis()).rows("TYPE"), (Rows{{"X", "X"}}));
  EXPECT_EQ(emit_and_read({}, synthesis(full_stamp())).group_order(), (Strings{"TRAN", "UNIT", "TYPE"}));
  EXPECT_EQ(emit_and_read({loca()}, report()).group_order(), (Strings{"LOCA"}));

  // With no tables and no synthesis there is no GROUP line to judge, so the emit fails while
  // building its verdict. The two synthesised cases above succeed because the made groups give the
  // parser something to read.
  auto none = emit::emit_groups({}, report());
  ASSERT_FALSE(none);
  EXPECT_EQ(write::emit_error_message(none.error()),
            "ags4 emit: building the output's verdict failed: not a parseable AGS4 file: no GROUP rows found");
}

TEST(DictPruning, RowsForStandardOrUnusedDefinitionsGo) {
  auto mygp = group("MYGP", {"MYGP_X"}, {""}, {"X"}, {{"1"}});
  // LOCA_ID is standard, MYGP_UNUSED is a heading nobody writes and OTHR is a group nobody writes,
  // so those three rows go. The NOTE row names no group and therefore cannot be judged unused.
  const auto doc = emit_and_read({dict_table({{"GROUP", "MYGP", ""},
                                              {"HEADING", "LOCA", "LOCA_ID"},
                                              {"HEADING", "MYGP", "MYGP_X"},
                                              {"HEADING", "MYGP", "MYGP_UNUSED"},
                                              {"GROUP", "OTHR", ""},
                                              {"NOTE", "", "kept: no group named"}}),
                                  loca(), std::move(mygp)},
                                 pruning());
  EXPECT_EQ(doc.group_order(), (Strings{"LOCA", "MYGP", "DICT"}));  // held to the end
  EXPECT_EQ(doc.rows("DICT"),
            (Rows{{"GROUP", "MYGP", ""}, {"HEADING", "MYGP", "MYGP_X"}, {"NOTE", "", "kept: no group named"}}));
}

TEST(DictPruning, AGroupsRowStaysWhenAHeadingOfItsFamilyIsUsed) {
  // No MYGP group is written here. The heading MYGP_Y inside LOCA is enough to keep the GROUP row
  // for MYGP.
  auto loca_with = group("LOCA", {"LOCA_ID", "MYGP_Y"}, {"", ""}, {"ID", "X"}, {{"BH1", "y"}});
  const auto doc = emit_and_read({std::move(loca_with), dict_table({{"GROUP", "MYGP", ""}})}, pruning());
  EXPECT_EQ(doc.rows("DICT"), (Rows{{"GROUP", "MYGP", ""}}));
}

TEST(DictPruning, NothingRetained) {
  const Rows standard_only = {{"HEADING", "LOCA", "LOCA_ID"}};
  // Every heading written is standard: the DICT group goes.
  EXPECT_EQ(emit_and_read({dict_table(standard_only), loca()}, pruning()).group_order(), (Strings{"LOCA"}));
  // A heading the dictionary lacks is written: the DICT group stays whole.
  auto odd = group("LOCA", {"LOCA_ID", "LOCA_ODD"}, {"", ""}, {"ID", "X"}, {{"BH1", "x"}});
  // The only row defines a standard heading and would be dropped as above. LOCA_ODD, which neither
  // dictionary nor DICT defines, is what keeps it.
  EXPECT_EQ(emit_and_read({dict_table(standard_only), std::move(odd)}, pruning()).rows("DICT"), standard_only);
  // A DICT table without DICT_GRP is written unchanged, after the others.
  auto bare = group("DICT", {"DICT_TYPE"}, {""}, {"PA"}, {{"GROUP"}});
  EXPECT_EQ(emit_and_read({std::move(bare), loca()}, pruning()).group_order(), (Strings{"LOCA", "DICT"}));
  // Keep (the default) writes DICT in its place with every row.
  EXPECT_EQ(emit_and_read({dict_table(standard_only), loca()}, report()).group_order(), (Strings{"DICT", "LOCA"}));
}

TEST(EmitModes, ReportStrictAndAutofix) {
  // A 2DP cell that is not 2DP: an error-tier finding (with the missing
  // PROJ/TRAN/UNIT/TYPE groups).
  auto bad = [] { return group("LOCA", {"LOCA_ID", "LOCA_GL"}, {"", "m"}, {"ID", "2DP"}, {{"BH1", "1.5"}}); };
  // bad is a lambda because emit_groups takes its groups over; each call needs a fresh one. "1.5"
  // has one decimal where 2DP asks for two.
  auto r = emit::emit_groups({bad()}, report());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->verdict.count("AGS Format Rule 8"));
  EXPECT_TRUE(r->applied.empty());
  // A report without its verdict (a merge's): the same bytes, nothing judged.
  emit::EmitOptions bytes_only = report();
  bytes_only.verdict = false;
  auto unjudged = emit::emit_groups({bad()}, bytes_only);
  ASSERT_TRUE(unjudged);
  // Compared with the judged report, so skipping the verdict must not change a byte.
  EXPECT_EQ(unjudged->bytes.view(), r->bytes.view());
  EXPECT_TRUE(unjudged->verdict.empty());

  emit::EmitOptions strict = report();
  strict.mode = dict::EmitMode::Strict;
  auto refused = emit::emit_groups({bad()}, strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, emit::EmitErrc::Invalid);
  // The number comes from the report's verdict on the same table, so the two modes must count the
  // same findings.
  EXPECT_EQ(write::emit_error_message(refused.error()),
            "ags4 emit: strict mode rejected output (" + std::to_string(validate::count_findings(r->verdict)) +
                " finding(s))");

  emit::EmitOptions autofix = report();
  autofix.mode = dict::EmitMode::AutoFix;
  auto fixed = emit::emit_groups({bad()}, autofix);
  ASSERT_TRUE(fixed);
  ASSERT_EQ(fixed->applied.size(), 1u);
  EXPECT_EQ(fix::fix_kind_name(fixed->applied[0].kind), "reformat_numeric");
  // The verdict describes the document after the fix: "1.5" was rewritten as "1.50", and the Rule
  // 8 finding is gone.
  EXPECT_FALSE(fixed->verdict.count("AGS Format Rule 8"));
  EXPECT_NE(std::string(fixed->bytes.view()).find("\"1.50\""), std::string::npos);

  // Nothing to fix: autofix returns the report's bytes.
  auto clean = emit::emit_groups({loca()}, autofix);
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->applied.empty());
  EXPECT_EQ(clean->bytes.view(), emit::emit_groups({loca()}, report())->bytes.view());
}

TEST(EmitModes, ALineBreakInACellFailsTheEmit) {
  auto g = group("LOCA", {"LOCA_ID", "LOCA_REM"}, {"", ""}, {"ID", "X"}, {{"BH1", "two\nlines"}});
  auto r = emit::emit_groups({std::move(g)}, report());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, emit::EmitErrc::EmbeddedNewline);
  // LOCA_REM is at index 1 in the headings but is reported as field 2, so this is not the
  // zero-based column index.
  EXPECT_EQ(r.error().field, 2u);
}
