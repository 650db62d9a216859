// The merge driver: group order, TRAN (stamped, reconciled or refused), the
// TRAN_DATE order check, code rewrites with their letter-case reports and key
// collisions, revised parents, the emit options, determinism and the edition.
#include <gtest/gtest.h>

#include <algorithm>

#include "merge_fixture.hpp"

using namespace qdl;
using namespace qdl::merge;
using namespace qdl::merge::testing;

namespace {

// The fields are code, headings, units, types and rows; units and types line up with the headings
// by position.
Group proj() { return Group{"PROJ", {"PROJ_ID", "PROJ_NAME"}, {"", ""}, {"ID", "X"}, {{"P1", "Harbour"}}}; }

Group abbr(const Rows& rows) {
  return Group{"ABBR", {"ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"}, {"", "", ""}, {"X", "X", "X"}, rows};
}

// LOCA_TYPE has type PA, which makes its cells codes declared in ABBR; the letter-case handling
// and recoding work on such headings.
Group loca_typed(const Rows& rows) {
  return Group{"LOCA", {"LOCA_ID", "LOCA_TYPE"}, {"", ""}, {"ID", "PA"}, rows};
}

// The optional texts are passed on as views of the parameters, which live until the function
// returns. The result is unwrapped twice without a test, so the fixed values here have to be ones
// that build_tran_stamp accepts.
emit::TranStamp stamp(std::optional<std::string> description = std::nullopt,
                      std::optional<std::string> remarks = std::nullopt) {
  auto s = emit::build_tran_stamp({"7", "2024-06-01", "Us", "Them", "Final",
                                   description ? std::optional<std::string_view>(*description) : std::nullopt,
                                   remarks ? std::optional<std::string_view>(*remarks) : std::nullopt});
  return **s;
}

MergeOptions with_stamp(emit::TranStamp s) {
  MergeOptions o;
  o.stamp = std::move(s);
  return o;
}

}  // namespace

TEST(Driver, GroupOrderPutsProjAndTranFirstThenBytes) {
  // PROJ and TRAN come last in the second input and still lead the output. The rest follow by the
  // bytes of their codes, so GEOL from the second input stands before LOCA from the first.
  auto m = merged({{loca({{"BH1", "1.00"}}), Group{"ZZZZ", {"ZZZZ_A"}, {""}, {"X"}, {{"z"}}}},
                   {Group{"GEOL", {"LOCA_ID"}, {""}, {"ID"}, {{"BH1"}}}, tran("1", "2024-01-01"), proj()}});
  EXPECT_EQ(joined(m.doc.group_order()), "PROJ|TRAN|GEOL|LOCA|ZZZZ");
  // A stamp makes TRAN where no input has one: second after PROJ, else first.
  EXPECT_EQ(joined(merged({{proj(), loca({})}, {loca({})}}, with_stamp(stamp())).doc.group_order()), "PROJ|TRAN|LOCA");
  EXPECT_EQ(joined(merged({{loca({})}, {loca({})}}, with_stamp(stamp())).doc.group_order()), "TRAN|LOCA");
  // No stamp and no TRAN anywhere: no TRAN, no warning, whatever the mode says.
  MergeOptions refuse;
  // Error mode refuses a missing stamp where some input has a TRAN to reconcile; with no TRAN
  // there is nothing to refuse.
  refuse.missing_tran = dict::MissingTranMode::Error;
  auto none = merged({{loca({})}, {loca({})}}, refuse);
  EXPECT_EQ(joined(none.doc.group_order()), "LOCA");
  EXPECT_TRUE(none.outcome.warnings.empty());
}

TEST(Driver, AStampMakesTheOneTranRowAndNamesTheDeliveries) {
  // The third TRAN has its header rows and no DATA row, which is why the summary below speaks of 2
  // deliveries for three inputs.
  const std::vector<std::vector<Group>> inputs = {{tran("1", "2024-01-01"), loca({})},
                                                  {tran("2", "2024-02-01"), loca({})},
                                                  {Group{"TRAN", {"TRAN_ISNO"}, {""}, {"X"}, {}}, loca({})}};
  auto plain = merged(inputs, with_stamp(stamp()));
  // From here on the name hides the fixture's function tran(), which the inputs above still
  // needed.
  const auto& tran = plain.doc.group("TRAN");
  // There is no TRAN_DESC column, because this stamp has no description; the second merge below
  // gives one and gets the column.
  EXPECT_EQ(joined(tran.headings),
            "TRAN_ISNO|TRAN_DATE|TRAN_PROD|TRAN_STAT|TRAN_AGS|TRAN_RECV|TRAN_DLIM|TRAN_RCON|TRAN_REM");
  // The input without a DATA row contributes no item; TRAN_AGS is the edition's name.
  EXPECT_EQ(plain.doc.rows("TRAN"),
            (Rows{{"7", "2024-06-01", "Us", "Final", "4.1.1", "Them", "|", "+",
                   "Merged from 2 deliveries: ISNO=1 (2024-01-01); ISNO=2 (2024-02-01)"}}));
  EXPECT_EQ(tran.units[1], "yyyy-mm-dd");
  EXPECT_EQ(tran.types[1], "DT");
  // With a stamp the inputs' TRAN rows are replaced and not reconciled, so that warning must not
  // appear among any others.
  for (const MergeWarning& w : plain.outcome.warnings) EXPECT_NE(w.kind, WarningKind::TranNotStamped);

  // Remarks follow the summary; the description gets its column (in the
  // dictionary's column order, as every emitted group).
  auto full = merged(inputs, with_stamp(stamp("Merged factual data", "final")));
  // The caller's remark is added after the summary with "; " between them, so it cannot displace
  // the list of deliveries.
  EXPECT_EQ(full.doc.column("TRAN", "TRAN_REM"),
            std::vector<std::string>{"Merged from 2 deliveries: ISNO=1 (2024-01-01); ISNO=2 (2024-02-01); final"});
  EXPECT_EQ(full.doc.column("TRAN", "TRAN_DESC"), std::vector<std::string>{"Merged factual data"});
}

TEST(Driver, WithoutAStampTranIsReconciledWithAWarningOrRefused) {
  const std::vector<std::vector<Group>> inputs = {{tran("1", "2024-01-01")}, {tran("2", "2024-02-01")}};
  auto m = merged(inputs);
  ASSERT_EQ(joined(m.kinds()), "tran_not_stamped");
  EXPECT_EQ(m.outcome.warnings[0].group, "TRAN");
  EXPECT_EQ(m.outcome.warnings[0].heading, std::nullopt);
  // Without a stamp both deliveries' rows stay, in argument order, which is what the warning is
  // about.
  EXPECT_EQ(m.doc.column("TRAN", "TRAN_ISNO"), (std::vector<std::string>{"1", "2"}));

  MergeOptions refuse;
  refuse.missing_tran = dict::MissingTranMode::Error;
  // Calls merge_groups itself, since here the merge is expected to fail and the error is what is
  // tested.
  auto r = merge_groups(inputs, refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, MergeErrc::MissingTran);
  EXPECT_TRUE(merge_error_message(r.error()).starts_with("no merge TRAN stamp supplied and on_missing_tran=error: "));
  // A stamp settles it.
  refuse.stamp = stamp();
  // The mode is still Error; the stamp alone turns the refusal into a merge.
  EXPECT_TRUE(merge_groups(inputs, refuse));
}

TEST(Driver, ALaterDeliveryDatedEarlierIsWarnedAbout) {
  // The dates are measured against the latest so far, file[0]'s 2024-03-01. file[1] is earlier
  // even with its time of day, and file[2], on the same day, is not. 01/02/2024 is earlier in
  // either reading of day and month, and "March 2024" raises no warning.
  auto m = merged({{tran("1", "2024-03-01")}, {tran("2", "2024-02-01T09:00")}, {tran("3", "2024-03-01 08:00")},
                   {tran("4", "01/02/2024")}, {tran("5", "March 2024")}},
                  with_stamp(stamp()));
  ASSERT_EQ(joined(m.kinds()), "recency_contradiction|recency_contradiction");
  EXPECT_EQ(m.outcome.warnings[0].message,
            "file[1] is later in argument order but its TRAN_DATE (2024-02-01T09:00) predates file[0]'s "
            "(2024-03-01); argument order still wins");
  // file[3] is set against file[0] and not its neighbour file[2], so a delivery on the same day
  // does not take over as the one to beat.
  EXPECT_EQ(m.outcome.warnings[1].message,
            "file[3] is later in argument order but its TRAN_DATE (01/02/2024) predates file[0]'s (2024-03-01); "
            "argument order still wins");
  EXPECT_EQ(m.outcome.warnings[0].heading, "TRAN_DATE");
}

TEST(Driver, LetterCaseReportsComeFirstWithTheirTails) {
  // "cp" and "CP" under LOCA_TYPE (CP is the standard code); "zz" and "ZZ"
  // under LOCA_STAT, which no standard code matches.
  const std::vector<std::vector<Group>> inputs = {
      {abbr({{"LOCA_TYPE", "cp", "cable percussion"}, {"LOCA_STAT", "zz", "z"}}), loca_typed({{"BH1", "cp"}})},
      {abbr({{"LOCA_TYPE", "CP", "Cable percussion"}, {"LOCA_STAT", "ZZ", "z"}}), loca_typed({{"BH2", "CP"}})},
      {abbr({{"LOCA_TYPE", "cp", "cable percussion"}}), loca_typed({{"BH3", "cp"}})}};
  auto keep = merged(inputs);
  // Stops the test before the indexes below if a report is missing. More warnings may follow, so
  // the total is left open and the first two places are fixed.
  ASSERT_GE(keep.outcome.warnings.size(), 2u);
  EXPECT_EQ(keep.outcome.warnings[0].message,
            "ABBR codes under LOCA_TYPE differ only by letter case: \"cp\" (inputs 0, 2), \"CP\" (input 1); kept as "
            "written; the standard spelling is \"CP\", which on_code_case=standard would apply");
  EXPECT_EQ(keep.outcome.warnings[1].message,
            "ABBR codes under LOCA_STAT differ only by letter case: \"zz\" (input 0), \"ZZ\" (input 1); left as "
            "written: no single standard code matches them, so name the spelling with recode");
  EXPECT_EQ(keep.outcome.warnings[0].group, "ABBR");
  EXPECT_EQ(keep.outcome.warnings[0].heading, "LOCA_TYPE");
  // The report is optional and read through on the next line, so it has to be there first.
  ASSERT_TRUE(keep.outcome.warnings[0].case_report);
  EXPECT_EQ(keep.outcome.warnings[0].case_report->suggested, std::optional<std::string>("CP"));
  // In the default mode the codes are reported and the cells left alone, with the suggestion going
  // no further than the warning.
  EXPECT_EQ(keep.doc.column("LOCA", "LOCA_TYPE"), (std::vector<std::string>{"cp", "CP", "cp"}));

  MergeOptions standard;
  // Standard mode rewrites where one standard code matches: both "cp" cells become "CP". The
  // report still comes first, now ending in what was done.
  standard.code_case = dict::CodeCaseMode::Standard;
  auto fixed = merged(inputs, standard);
  EXPECT_EQ(fixed.outcome.warnings[0].message,
            "ABBR codes under LOCA_TYPE differ only by letter case: \"cp\" (inputs 0, 2), \"CP\" (input 1); "
            "rewritten to \"CP\"");
  EXPECT_EQ(fixed.doc.column("LOCA", "LOCA_TYPE"), (std::vector<std::string>{"CP", "CP", "CP"}));
  // One ABBR row per code: the rewritten rows that would repeat a declaration are dropped.
  std::vector<std::string> codes = fixed.doc.column("ABBR", "ABBR_CODE");
  // The three inputs declare cp, CP and cp. After the rewrite that would be the same code three
  // times, and one row is left.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "CP"), 1);
}

TEST(Driver, RecodeRefusalsAndKeyCollisionsEndTheMergeFirst) {
  MergeOptions o;
  // A recode is listed by heading, then as pairs of old and new code. LOCA_REM is not a PA heading
  // in these inputs, so the request is refused and not passed over in silence.
  o.recode = {{"LOCA_REM", {{"A", "B"}}}};
  auto refused = merge_groups({{loca({{"BH1", "1.00"}})}, {loca({})}}, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, MergeErrc::Recode);
  EXPECT_EQ(merge_error_message(refused.error()),
            "recode names LOCA_REM, which no input carries as a PA heading; only PA codes can be recoded");

  // Two keyed rows whose PA KEY cells become equal; a later group's type
  // conflict is never reached.
  const Group samp_a{"SAMP", {"LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"}, {"", "m", "", "", ""},
                     {"ID", "2DP", "X", "PA", "ID"}, {{"BH1", "1.00", "1", "A", "S1"}}};
  // Differs from samp_a in SAMP_TYPE alone, A against B. That cell is part of the KEY, so as
  // written these are two separate rows.
  Group samp_b = samp_a;
  samp_b.rows = {{"BH1", "1.00", "1", "B", "S1"}};
  // The two ZZZZ groups give one heading the types 2DP and X, a conflict that would end the merge
  // by itself. Getting KeyCollision below shows that the rewrite is judged first.
  const Group clash_a{"ZZZZ", {"ZZZZ_A"}, {""}, {"2DP"}, {}};
  const Group clash_b{"ZZZZ", {"ZZZZ_A"}, {""}, {"X"}, {}};
  MergeOptions collide;
  // Sends A and B both to C, which makes the keys equal. Merging would then fold two real samples
  // into one, so the merge stops.
  collide.recode = {{"SAMP_TYPE", {{"A", "C"}, {"B", "C"}}}};
  auto r = merge_groups({{samp_a, clash_a}, {samp_b, clash_b}}, collide);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, MergeErrc::KeyCollision);
  EXPECT_EQ(merge_error_message(r.error()),
            "key collision in SAMP: the requested code rewrite gives the rows [\"BH1\", \"1.00\", \"1\", \"A\", "
            "\"S1\"] (input 0), [\"BH1\", \"1.00\", \"1\", \"B\", \"S1\"] (input 1) the same KEY [\"BH1\", \"1.00\", "
            "\"1\", \"C\", \"S1\"], and merging them would lose a row. Leave that heading's codes as written "
            "(on_code_case=keep, no recode for it), or correct the rows in the source files.");

  // Without the collision, the rewrite reaches the merged cells.
  MergeOptions rename;
  // Both inputs hold the same row, so after A becomes C they still merge into one. This is no
  // collision, because the rows were equal before the rewrite.
  rename.recode = {{"SAMP_TYPE", {{"A", "C"}}}};
  auto renamed = merged({{samp_a}, {samp_a}}, rename);
  EXPECT_EQ(renamed.doc.column("SAMP", "SAMP_TYPE"), std::vector<std::string>{"C"});
}

TEST(Driver, ARevisedParentNamesItsChildrenThatSomeInputCarries) {
  // GEOL carries LOCA_ID and is a child of LOCA. One input having it is enough for the warning,
  // even though the input that revises LOCA does not.
  const Group geol{"GEOL", {"LOCA_ID", "GEOL_TOP"}, {"", "m"}, {"ID", "2DP"}, {{"BH1", "0.00"}}};
  auto m = merged({{loca({{"BH1", "1.00"}}), geol}, {loca({{"BH1", "2.00"}})}});
  // The check is on the last warning, since the test has no stamp or other setting that rules out
  // earlier ones.
  ASSERT_EQ(m.kinds().back(), "parent_revised_check_children");
  EXPECT_EQ(m.outcome.warnings.back().group, "LOCA");
  EXPECT_EQ(m.outcome.warnings.back().message,
            "LOCA was revised; verify child group(s) [\"GEOL\"] are still consistent (merge performs no cross-group "
            "consistency check)");
  // No child in any input: no warning.
  for (const MergeWarning& w : merged({{loca({{"BH1", "1.00"}})}, {loca({{"BH1", "2.00"}})}}).outcome.warnings)
    EXPECT_NE(w.kind, WarningKind::ParentRevisedCheckChildren);
}

TEST(Driver, RowOrderAndDictRowsReachTheEmit) {
  MergeOptions by_key;
  by_key.row_order = dict::RowOrder::Key;
  auto sorted = merged({{loca({{"BH10", "1.00"}, {"BH2", "2.00"}})}, {loca({{"BH1", "3.00"}})}}, by_key);
  // Digits inside a key are ordered as numbers: by bytes BH10 would come before BH2.
  EXPECT_EQ(sorted.doc.column("LOCA", "LOCA_ID"), (std::vector<std::string>{"BH1", "BH2", "BH10"}));
  auto input_order = merged({{loca({{"BH10", "1.00"}, {"BH2", "2.00"}})}, {loca({{"BH1", "3.00"}})}});
  // The default keeps the first input's rows as they stand and adds the rows that are new in later
  // inputs after them.
  EXPECT_EQ(input_order.doc.column("LOCA", "LOCA_ID"), (std::vector<std::string>{"BH10", "BH2", "BH1"}));

  // A DICT row defining a standard heading goes under prune, stays under keep.
  const Group dict_group{"DICT", {"DICT_TYPE", "DICT_GRP", "DICT_HDNG"}, {"", "", ""}, {"PA", "X", "X"},
                         {{"HEADING", "LOCA", "LOCA_GL"}, {"HEADING", "LOCA", "LOCA_XXXX"}}};
  // LOCA_GL is a standard heading and LOCA_XXXX is not, so the file needs a DICT row for the
  // second alone.
  const Group wide{"LOCA", {"LOCA_ID", "LOCA_GL", "LOCA_XXXX"}, {"", "m", ""}, {"ID", "2DP", "X"}, {{"BH1", "1.00", "x"}}};
  MergeOptions prune;
  prune.dict_rows = dict::DictRows::Prune;
  // Called without options, so this also fixes keep as the default.
  EXPECT_EQ(merged({{dict_group, wide}, {wide}}).doc.rows("DICT").size(), 2u);
  EXPECT_EQ(merged({{dict_group, wide}, {wide}}, prune).doc.column("DICT", "DICT_HDNG"),
            std::vector<std::string>{"LOCA_XXXX"});
}

TEST(Driver, ACellHoldingALineBreakIsRefusedWithItsOrigin) {
  // Both rows hold a break, one a CRLF and one a bare LF. The error names the first of them.
  const Group remarks{"LOCA", {"LOCA_ID", "LOCA_GL", "LOCA_REM"}, {"", "m", ""}, {"ID", "2DP", "X"},
                      {{"BH1", "1.00", "first\r\nsecond"}, {"BH2", "2.00", "one\ntwo"}}};
  // Has no LOCA_REM, so after it updates BH1 the cell with the break is still input 0's, and the
  // error has to name that input and not the last one to touch the row.
  const Group update{"LOCA", {"LOCA_ID", "LOCA_GL"}, {"", "m"}, {"ID", "2DP"}, {{"BH1", "1.50"}}};
  struct Case {
    const char* name;
    std::vector<std::vector<Group>> inputs;
    std::uint32_t input, line;
  };
  const Case cases[] = {
      // Rows read as they stand, and a row a later input updated (its cell still the earlier input's).
      {"a row nothing updated", {{loca({{"BH9", "9.00"}})}, {remarks}}, 1, 5},
      {"an updated row keeps the earlier input's cell", {{remarks}, {update}}, 0, 5},
      {"the first break in a later row",
       {{Group{"LOCA", {"LOCA_ID", "LOCA_REM"}, {"", ""}, {"ID", "X"}, {{"BH1", "plain"}, {"BH2", "one\ntwo"}}}},
        {update}},
       0, 6},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure in the loop, where the line number would be the same for
    // the three.
    SCOPED_TRACE(c.name);
    auto r = merge_groups(c.inputs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, MergeErrc::LineBreak);
    EXPECT_EQ(r.error().input, c.input);
    EXPECT_EQ(r.error().heading, "LOCA_REM");
    EXPECT_EQ(r.error().line, c.line);
  }
  // Here input 0 has no rows and the break is in input 1, so the message has to count inputs by
  // argument position.
  auto r = merge_groups({{loca({})}, {remarks}});
  ASSERT_FALSE(r);
  EXPECT_EQ(merge_error_message(r.error()),
            "input 1, group LOCA, heading LOCA_REM, line 5: the cell holds a line break, which an AGS4 file cannot "
            "hold in a cell. fix_file folds line breaks inside cells into spaces: run it on that input, then merge.");
}

TEST(Driver, AGroupInBlocksWithDifferentHeaderRowsIsRefused) {
  const std::string first = document({loca({{"BH1", "1.00"}})});
  const std::string swapped =
      first + "\r\n" +
      document({Group{"LOCA", {"LOCA_GL", "LOCA_ID"}, {"m", ""}, {"2DP", "ID"}, {{"2.00", "BH2"}}}});
  // The first two inputs are sound, so the "input 2" in the message shows that each input's blocks
  // are compared with one another and the right one is named.
  auto r = merge_texts({first, first, swapped});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, MergeErrc::GroupShape);
  EXPECT_EQ(merge_error_message(r.error()),
            "input 2: group LOCA is written in blocks with different HEADING rows (GROUP rows on lines 1 and 7), so "
            "its rows do not share one set of headings and a merge would read one block's values under another's. "
            "Write the group as one block, or give every block the same HEADING row.");
  // One HEADING row, but the second block's values are millimetres.
  const std::string millimetres =
      first + "\r\n" + document({Group{"LOCA", {"LOCA_ID", "LOCA_GL"}, {"", "mm"}, {"ID", "0DP"}, {{"BH4", "4000"}}}});
  // The headings agree here, but 4000 under "mm" merged into a column in "m" would read as 4000
  // metres, so a different UNIT row is refused as well.
  r = merge_texts({first, millimetres});
  ASSERT_FALSE(r);
  EXPECT_EQ(merge_error_message(r.error()),
            "input 1: group LOCA is written in blocks with different UNIT rows (GROUP rows on lines 1 and 7), so "
            "its rows do not share one set of units and a merge would read one block's values under another's. "
            "Write the group as one block, or give every block the same UNIT row.");
  // One HEADING row: the blocks' rows join.
  auto joined_blocks = merged({{loca({{"BH1", "1.00"}}), loca({{"BH2", "2.00"}})}, {loca({})}});
  // Blocks with the same header rows are no error: their rows join in file order, as if written as
  // one block.
  EXPECT_EQ(joined_blocks.doc.column("LOCA", "LOCA_GL"), (std::vector<std::string>{"1.00", "2.00"}));
}

TEST(Driver, TheEmitFixesNoValue) {
  // Each of these is a safe fix of the emit's autofix: DT fraction digits, a
  // code padded beside its ABBR row's, a blank TRAN row's delimiter and concatenator.
  const Group tran_blank{"TRAN", {"TRAN_ISNO", "TRAN_DLIM", "TRAN_RCON"}, {"", "", ""}, {"X", "X", "X"},
                         {{"1", "", ""}}};
  const Group dated{"LOCA", {"LOCA_ID", "LOCA_TYPE", "LOCA_STAR"}, {"", "", "yyyy-mm-ddThh:mm:ss.sss"},
                    {"ID", "PA", "DT"}, {{"BH1", " CP", "1977-11-03T00:00:00"}}};
  const Group codes{"ABBR", {"ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"}, {"", "", ""}, {"X", "X", "X"},
                    {{"LOCA_TYPE", "CP", "Cable percussion"}}};
  // Merging two equal inputs leaves one row per group, so a cell that differs from the source
  // could come only from the merge or its emit.
  auto m = merged({{tran_blank, codes, dated}, {tran_blank, codes, dated}});
  // The space before CP and the seconds without a fraction both stay, though the unit asks for
  // .sss and ABBR has the code unpadded.
  EXPECT_EQ(m.doc.rows("LOCA"), (Rows{{"BH1", " CP", "1977-11-03T00:00:00"}}));
  EXPECT_EQ(m.doc.rows("TRAN"), (Rows{{"1", "", ""}}));
}

TEST(Driver, SameInputsGiveTheSameBytesWarningsAndRevisions) {
  // Picked to give the comparison something to hold: the dates run backwards, BH1 appears twice in
  // one input and again in the other, and one level is not a number.
  const std::vector<std::vector<Group>> inputs = {{tran("1", "2024-03-01"), loca({{"BH1", "1.00"}, {"BH1", "1.50"}})},
                                                  {tran("2", "2024-01-01"), loca({{"BH1", "2.00"}, {"BH2", "x"}})}};
  auto a = merged(inputs), b = merged(inputs);
  // The merged bytes are compared whole, so a change in row, column or group order between two
  // runs would show here.
  EXPECT_EQ(a.outcome.merged.view(), b.outcome.merged.view());
  EXPECT_EQ(merge_warnings_json(a.outcome.warnings), merge_warnings_json(b.outcome.warnings));
  EXPECT_EQ(revisions_json(a.outcome.revisions), revisions_json(b.outcome.revisions));
  // Guards the comparison above, which two empty lists would also pass.
  EXPECT_FALSE(a.outcome.revisions.empty());
}

TEST(Driver, TheEditionIsTheOneTheLastInputValidatesWith) {
  // Builds a document whose TRAN names the given version, as free text: it need not be an edition
  // the dictionary knows.
  const auto ags = [](std::string version) {
    return document({Group{"TRAN", {"TRAN_ISNO", "TRAN_AGS"}, {"", ""}, {"X", "X"}, {{"1", std::move(version)}}}});
  };
  // The Inputs object owns what the pointers refer to, so it has to live until merge_edition
  // returns.
  const auto edition = [&](std::vector<std::string> texts, std::optional<dict::DictVersion> forced = std::nullopt) {
    Inputs inputs(texts);
    return merge_edition(forced, inputs.pointers);
  };
  // The last input decides, not the newest edition: 4.0.3 wins here over the 4.2 before it, and
  // swapping the two gives 4.2.
  EXPECT_EQ(edition({ags("4.2"), ags("4.0.3")}), dict::DictVersion::V4_0_3);
  EXPECT_EQ(edition({ags("4.0.3"), ags("4.2")}), dict::DictVersion::V4_2);
  EXPECT_EQ(edition({ags("4.0.3"), ags("4.2")}, dict::DictVersion::V4_1), dict::DictVersion::V4_1);
  // When the last input's version is unknown, or it has no TRAN as in the next line, the fallback
  // is used and the earlier input's 4.2 is not.
  EXPECT_EQ(edition({ags("4.2"), ags("3.1")}), dict::kFallbackEdition);
  EXPECT_EQ(edition({ags("4.2"), document({loca({})})}), dict::kFallbackEdition);
  // 4.0 with a DICT defining a heading 4.0.4 made standard: validated as 4.0.3.
  const std::string told_apart =
      ags("4.0") + "\r\n" +
      document({Group{"DICT", {"DICT_TYPE", "DICT_GRP", "DICT_HDNG"}, {"", "", ""}, {"PA", "X", "X"},
                      {{"HEADING", "LOCA", "LOCA_ORCO"}}}});
  EXPECT_EQ(edition({ags("4.2"), told_apart}), dict::DictVersion::V4_0_3);
  // The same "4.0" without that DICT is taken as 4.0.4, so it is the DICT row that tips the case
  // above to 4.0.3.
  EXPECT_EQ(edition({ags("4.2"), ags("4.0")}), dict::DictVersion::V4_0_4);
}

TEST(Driver, AStampWritesTheEditionTheLastInputNames) {
  // LOCA_ORCO is standard from 4.0.4 on: a validation of a 4.0.3 delivery
  // that uses it settles on 4.0.4, but the delivery says 4.0.3.
  const std::string uses_404 =
      document({Group{"TRAN", {"TRAN_ISNO", "TRAN_AGS"}, {"", ""}, {"X", "X"}, {{"1", "4.0.3"}}},
                Group{"LOCA", {"LOCA_ID", "LOCA_ORCO"}, {"", ""}, {"ID", "X"}, {{"BH1", "x"}}}});
  Inputs inputs({document({loca({})}), uses_404});
  EXPECT_EQ(merge_edition(std::nullopt, inputs.pointers), dict::DictVersion::V4_0_4);
  // The two questions get different answers for one delivery: the merge works with the dictionary
  // that fits the headings, and the stamp repeats what the delivery says of itself.
  EXPECT_EQ(stamp_edition(std::nullopt, inputs.pointers), dict::DictVersion::V4_0_3);
  EXPECT_EQ(stamp_edition(dict::DictVersion::V4_2, inputs.pointers), dict::DictVersion::V4_2);
  MergeOptions o = with_stamp(stamp());
  // Both editions are set on the options because one cannot be had from the other: here they are
  // 4.0.4 and 4.0.3.
  o.edition = merge_edition(std::nullopt, inputs.pointers);
  o.stamp_edition = stamp_edition(std::nullopt, inputs.pointers);
  auto r = merge_documents(inputs.pointers, o);
  ASSERT_TRUE(r) << merge_error_message(r.error());
  // Reads the merged bytes back in, so the value checked is the one written to the file; 4.0.4
  // here would mean that the merge edition had leaked into the stamp.
  EXPECT_EQ(emit::testing::read_back(std::string(r->merged.view())).column("TRAN", "TRAN_AGS"),
            std::vector<std::string>{"4.0.3"});
}
