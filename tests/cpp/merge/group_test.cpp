// One group of a merge: headings, one UNIT and TYPE per heading by the
// type-clash mode, zero-padding of promoted columns, and the row union by KEY
// with its revisions and duplicate warnings.
#include <gtest/gtest.h>

#include "merge_fixture.hpp"

using namespace qdl;
using namespace qdl::merge;
using namespace qdl::merge::testing;

namespace {

// Sets only the clash mode and leaves the other options at their defaults, so a test that passes
// this differs from a default merge in that one respect.
MergeOptions clash(dict::TypeClashMode mode) {
  MergeOptions o;
  o.type_clash = mode;
  return o;
}

}  // namespace

// ---- columns -------------------------------------------------------------------

struct ClashCase {
  // Goes into SCOPED_TRACE, so a failing check inside the loop says which row of the table it came
  // from.
  const char* name;
  // The TYPE that the first and the second input declare for LOCA_GL.
  std::string type_a, type_b;
  dict::TypeClashMode mode;
  std::string merged_type;  // "" when the merge is refused
  // Compared as one whole string, so an extra, missing or reordered LOCA warning fails the case;
  // "" means that none may be raised.
  std::string kinds;        // the warnings raised, joined by "|"
};

// Every case merges two one-row LOCA groups that differ only in the TYPE of LOCA_GL and in their
// keys and values. The keys BH1 and BH2 never meet, so no revision or duplicate-key warning can
// mix with the type warnings under test.
TEST(Columns, TypeClashesByMode) {
  using M = dict::TypeClashMode;
  const ClashCase cases[] = {
      {"same TYPE", "2DP", "2DP", M::Error, "2DP", ""},
      {"nDP promoted to the greatest", "2DP", "3DP", M::Promote, "3DP", "type_promoted"},
      {"case variants are two TYPEs, both nDP", "2dp", "2DP", M::Promote, "2DP", "type_promoted"},
      {"not all nDP: widened", "2DP", "2SF", M::Promote, "X", "type_widened"},
      // Two TYPEs other than X are reported; an X beside one other is not.
      {"X and one other under promote", "X", "2DP", M::Promote, "X", ""},
      {"X and one other under widen", "X", "2DP", M::Widen, "X", ""},
      {"two others under widen", "2DP", "3DP", M::Widen, "X", "type_widened"},
      {"refused", "X", "2DP", M::Error, "", ""},
  };
  // The ASSERT checks below return from the whole test, so a case that fails one of them also
  // keeps the later cases from running.
  for (const ClashCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = merge_groups({{loca({{"BH1", "1.5"}}, c.type_a)}, {loca({{"BH2", "2"}}, c.type_b)}}, clash(c.mode));
    // The expected message lists "2DP" before "X" although the first input declares X: the types
    // are sorted, not given in input order. The text is written for this one pair, so another
    // refused case with other types would need its own message.
    if (c.merged_type.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, MergeErrc::TypeConflict);
      EXPECT_EQ(merge_error_message(r.error()),
                "type conflict in LOCA.LOCA_GL: files declared [\"2DP\", \"X\"]. Resolve it in the source files, or "
                "choose how merge should settle it: on_type_clash=promote keeps the column numeric when every code "
                "is nDP (max precision, values zero-padded), on_type_clash=widen falls back to X (free text, bytes "
                "untouched).");
      // A refused merge holds an error and no outcome, so the code below, which dereferences r,
      // must not be reached.
      continue;
    }
    ASSERT_TRUE(r) << merge_error_message(r.error());
    // The document is read from a copy of the merged bytes before the outcome is moved out of r on
    // the next line; swapping the two would read from a moved-from result.
    auto doc = emit::testing::read_back(std::string(r->merged.view()));
    Merged m{std::move(*r), std::move(doc)};
    // Index 1 is LOCA_GL, since loca() puts LOCA_ID first and units and types run parallel to the
    // headings.
    EXPECT_EQ(m.doc.group("LOCA").types[1], c.merged_type);
    std::vector<std::string> kinds;
    // Warnings about other groups are skipped, so the table speaks for LOCA alone.
    for (const MergeWarning& w : m.outcome.warnings)
      if (w.group == "LOCA") kinds.emplace_back(warning_kind_name(w.kind));
    EXPECT_EQ(joined(kinds), c.kinds);
  }
}

// The inputs declare 3DP first and the lower type second, so a message that followed input order
// would list them the other way round and fail.
TEST(Columns, TypeWarningsNameTheDeclaredTypesInByteOrder) {
  auto promoted = merged({{loca({{"BH1", "1.5"}}, "3DP")}, {loca({{"BH2", "2"}}, "2DP")}},
                         clash(dict::TypeClashMode::Promote));
  // The reference points into promoted, which therefore has to stay alive until the checks on it
  // are done.
  const MergeWarning& w = promoted.outcome.warnings.back();
  EXPECT_EQ(w.heading, "LOCA_GL");
  EXPECT_EQ(w.message,
            "files disagree on TYPE {\"2DP\", \"3DP\"}; promoted to 3DP (the greatest precision declared) and "
            "zero-padded the lower-precision values — no digit is changed, but the merged file asserts 3 decimal "
            "places");
  // Here one type is not nDP, but the mode is Widen, so the column would become X in any case;
  // "2SF" sorts before "3DP" by its first byte.
  auto widened = merged({{loca({{"BH1", "1.5"}}, "3DP")}, {loca({{"BH2", "2"}}, "2SF")}},
                        clash(dict::TypeClashMode::Widen));
  EXPECT_EQ(widened.outcome.warnings.back().message,
            "files disagree on TYPE {\"2SF\", \"3DP\"}; widened to X (values kept as raw text)");
}

TEST(Columns, PromotionPadsWithZerosAndNeverRounds) {
  // Values that cannot be padded without changing a digit stay as written,
  // counted once per column; blank cells are left alone and not counted.
  auto m = merged({{loca({{"BH1", "1.5"}, {"BH2", "12"}, {"BH3", "-0.5"}, {"BH4", ""}, {"BH5", "  "}}, "2DP")},
                   {loca({{"BH6", "1.2345"}, {"BH7", "1e3"}, {"BH8", "2.250"}}, "3DP")}},
                  clash(dict::TypeClashMode::Promote));
  // Under 3DP "1.5" gains two zeros, "12" gains a point and three zeros, and "-0.5" keeps its
  // sign. "1.2345" would have to lose a digit to fit three places and "1e3" is not in plain
  // decimal form, so both stay. "2.250" already fits. The empty cell and the two spaces come back
  // exactly as written, which is why the expected text has "||  |".
  EXPECT_EQ(joined(m.doc.column("LOCA", "LOCA_GL")), "1.500|12.000|-0.500||  |1.2345|1e3|2.250");
  // The warning about kept values is the last one raised. Its count of 2 stands for "1.2345" and
  // "1e3"; the two blank cells are not in it.
  ASSERT_EQ(m.kinds().back(), "promote_value_kept_verbatim");
  EXPECT_EQ(m.outcome.warnings.back().message,
            "2 value(s) could not be zero-padded to the promoted TYPE 3DP and were kept byte-for-byte (merge never "
            "rounds). They were already invalid for the TYPE their own file declared, and will trip Rule 8 on the "
            "merged file — fix them at source");
  // The merged document is never autofixed into rounding them.
  EXPECT_EQ(std::string(m.outcome.merged.view()).find("1.235"), std::string::npos);
}

// Both inputs take loca()'s default 2DP, so there is no type clash and no promotion: any change to
// the digits or zeros could come only from the writing step.
TEST(Columns, ValuesAreNeverRewrittenToTheirTypesPrecision) {
  // The emit step's autofix would round 1.555 to 1.56 and pad 2.5 to 2.50;
  // the merge keeps both as written (their Rule 8 findings stay the file's).
  auto m = merged({{loca({{"BH1", "1.555"}})}, {loca({{"BH2", "2.5"}})}});
  EXPECT_EQ(m.doc.column("LOCA", "LOCA_GL"), (std::vector<std::string>{"1.555", "2.5"}));
}

// Covers three outcomes: a blank unit gives way to a declared one with a warning, two different
// units are refused, and a refusal names the first conflict met. The groups are partly built by
// hand because loca() always declares m.
TEST(Columns, UnitsAreNeverReconciled) {
  // A blank unit beside another: the other is declared for every row, and that is said.
  auto blank_and_m = merged({{loca({{"BH1", "1.00"}})},
                             {Group{"LOCA", {"LOCA_ID", "LOCA_GL"}, {"", ""}, {"ID", "2DP"}, {{"BH2", "2.00"}}}}});
  EXPECT_EQ(blank_and_m.doc.group("LOCA").units[1], "m");
  // Exactly one warning: both inputs declare 2DP and their keys differ, so nothing but the blank
  // unit is left to report.
  ASSERT_EQ(blank_and_m.outcome.warnings.size(), 1u);
  const MergeWarning& filled = blank_and_m.outcome.warnings[0];
  EXPECT_EQ(filled.kind, WarningKind::BlankUnitFilled);
  EXPECT_EQ(filled.group, "LOCA");
  EXPECT_EQ(filled.heading, "LOCA_GL");
  // Inputs are counted from zero, so file[1] is the second input, the one with the blank unit.
  EXPECT_EQ(filled.message,
            "the UNIT of LOCA_GL is blank in file[1] and \"m\" in another file; the merged file declares \"m\" for "
            "every LOCA_GL value, theirs included (merge never converts units) \u2014 check that those values are in "
            "that unit");

  // Both inputs declare the same TYPE, so the clash mode has nothing to settle and the refusal
  // must be the same under all three modes.
  for (auto mode : {dict::TypeClashMode::Error, dict::TypeClashMode::Widen, dict::TypeClashMode::Promote}) {
    auto r = merge_groups({{loca({{"BH1", "1.00"}})},
                           {Group{"LOCA", {"LOCA_ID", "LOCA_GL"}, {"", "mm"}, {"ID", "2DP"}, {{"BH2", "2.00"}}}}},
                          clash(mode));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, MergeErrc::UnitConflict);
    EXPECT_EQ(merge_error_message(r.error()),
              "unit conflict in LOCA.LOCA_GL: files declared [\"m\", \"mm\"]. Merge will not convert units, and no "
              "mode can absorb this — picking one would silently mislabel the other file's values. Reconcile the "
              "UNIT row in the source files.");
  }
  // The first conflict in heading order is reported, a unit before a TYPE.
  auto both = merge_groups({{Group{"LOCA", {"LOCA_ID", "LOCA_GL", "LOCA_FDEP"}, {"", "", "m"}, {"ID", "2DP", "2DP"}, {}}},
                            {Group{"LOCA", {"LOCA_ID", "LOCA_GL", "LOCA_FDEP"}, {"", "", "mm"}, {"ID", "X", "X"}, {}}}});
  // LOCA_GL clashes on TYPE (2DP against X) and the later LOCA_FDEP on both unit and TYPE. Getting
  // the LOCA_GL error shows that headings are checked one after the other, not all units first and
  // then all types. No mode is passed, so this also relies on the default refusing type clashes.
  // The groups have no rows: the declarations alone are enough for a conflict.
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code, MergeErrc::TypeConflict);
  EXPECT_EQ(both.error().heading, "LOCA_GL");
  // Now both conflicts fall on LOCA_GL, so only the order of checks within one heading decides,
  // and the unit comes first.
  auto same_heading = merge_groups({{Group{"LOCA", {"LOCA_ID", "LOCA_GL"}, {"", "m"}, {"ID", "2DP"}, {}}},
                                    {Group{"LOCA", {"LOCA_ID", "LOCA_GL"}, {"", "mm"}, {"ID", "X"}, {}}}});
  ASSERT_FALSE(same_heading);
  EXPECT_EQ(same_heading.error().code, MergeErrc::UnitConflict);
}

TEST(Columns, DeclaredBlanksStayAndOnlyUndeclaredHeadingsTakeTheDictionary) {
  // SAMP_BAR has the dictionary unit "bar"; an input that declares it blank
  // keeps it blank (a unit no input named would fail Rule 15 and relabel the
  // values). A UNIT row too short to reach a heading declares nothing there.
  const Group declared{"SAMP", {"LOCA_ID", "SAMP_TOP", "SAMP_BAR"}, {"", "m", ""}, {"ID", "2DP", "1DP"},
                       {{"BH1", "1.00", "2.5"}}};
  // Its UNIT and TYPE rows have two cells for three headings, so SAMP_BAR has no unit or TYPE from
  // any input, unlike the explicit "" in declared.
  const Group undeclared{"SAMP", {"LOCA_ID", "SAMP_TOP", "SAMP_BAR"}, {"", "m"}, {"ID", "2DP"}, {{"BH1", "1.00", "2.5"}}};
  // Three units joined, "", "m" and "", give "|m|"; a dictionary fill would show as "|m|bar".
  EXPECT_EQ(joined(merged({{declared}, {declared}}).doc.group("SAMP").units), "|m|");
  // Taken by value because the merge result is a temporary that is gone after this statement.
  const auto filled = merged({{undeclared}, {undeclared}}).doc.group("SAMP");
  EXPECT_EQ(filled.units[2], "bar");
  EXPECT_EQ(filled.types[2], "1DP");
}

TEST(Columns, HeadingsUniteInOrderOfFirstAppearance) {
  auto m = merged({{Group{"ZZZZ", {"ZZZZ_B", "ZZZZ_A"}, {"", ""}, {"X", "X"}, {{"b", "a"}}}},
                   {Group{"ZZZZ", {"ZZZZ_C", "ZZZZ_A"}, {"", ""}, {"X", "X"}, {{"c", "a2"}}}}});
  // The first input gives ZZZZ_B and ZZZZ_A, and the second adds only ZZZZ_C at the end, since
  // ZZZZ_A already has its place. Neither the alphabet nor the second input's own order counts.
  EXPECT_EQ(joined(m.doc.headings("ZZZZ")), "ZZZZ_B|ZZZZ_A|ZZZZ_C");
  // Cells follow their heading, not their position: the second row was written as "c", "a2" and
  // comes out with "a2" in the middle, "c" last and a blank for ZZZZ_B, which its input does not
  // have.
  const Rows expected = {{"b", "a", ""}, {"", "a2", "c"}};
  EXPECT_EQ(m.doc.rows("ZZZZ"), expected);
}

// ---- rows ------------------------------------------------------------------------

TEST(Rows, LaterInputsWinAndRealChangesAreRevisions) {
  // BH1 is in both inputs with another value, BH2 only in the first and BH3 only in the second.
  // The changed row stays in its first place and the new one is added at the end.
  auto m = merged({{loca({{"BH1", "10.00"}, {"BH2", "5.00"}})}, {loca({{"BH1", "10.50"}, {"BH3", "7.00"}})}});
  const Rows expected = {{"BH1", "10.50"}, {"BH2", "5.00"}, {"BH3", "7.00"}};
  EXPECT_EQ(m.doc.rows("LOCA"), expected);
  ASSERT_EQ(m.outcome.revisions.size(), 1u);
  const RowRevision& r = m.outcome.revisions[0];
  EXPECT_EQ(r.group, "LOCA");
  // The key holds the values of the KEY headings, while changed holds heading names.
  EXPECT_EQ(r.key, std::vector<std::string>{"BH1"});
  EXPECT_EQ(r.changed, std::vector<std::string>{"LOCA_GL"});
  // A zero-based input index: 1 is the second input, whose 10.50 replaced 10.00.
  EXPECT_EQ(r.winner_file, 1u);
}

struct ChangeCase {
  const char* name;
  // The value and its declared TYPE in the first input, then in the second.
  std::string before, before_type, after, after_type;
  // Whether the LOCA merge records a revision; the ZZZZ merge expects none for any case.
  bool revised;
};

// Each pair is merged twice, once in a group without KEY and once in LOCA. The values are read
// under the TYPE their own input declares, not the merged one: "10.50" as 2DP and "10.5" as 1DP
// are equal, although the widened column is X, where their texts would differ.
TEST(Rows, AChangeIsJudgedByTypedValueThenByText) {
  const ChangeCase cases[] = {
      {"same value, other precision", "10.50", "2DP", "10.5", "1DP", false},
      {"same text", "7", "2DP", "7", "2DP", false},
      {"an integer never equals a decimal", "10", "0DP", "10.0", "1DP", true},
      {"same instant, other spelling", "2024-03-01", "DT", "01/03/2024", "DT", false},
      {"yes and Y are one truth value", "yes", "YN", "Y", "YN", false},
      {"text is compared trimmed", "clay ", "X", "clay", "X", false},
      // Values that do not read under their TYPE are compared as text: a
      // changed one is a revision, never hidden.
      {"two unreadable values", "abc", "2DP", "xyz", "2DP", true},
      {"an empty value filled in", "", "2DP", "5.00", "2DP", true},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Widen is needed because some cases declare two different TYPEs, which would otherwise be
    // refused before a row is compared.
    auto m = merged({{Group{"ZZZZ", {"ZZZZ_ID", "ZZZZ_V"}, {"", ""}, {"ID", c.before_type}, {{"K", c.before}}}},
                     {Group{"ZZZZ", {"ZZZZ_ID", "ZZZZ_V"}, {"", ""}, {"ID", c.after_type}, {{"K", c.after}}}}},
                    clash(dict::TypeClashMode::Widen));
    // ZZZZ is unknown to the registry: not keyed, so never a revision; the
    // same values under LOCA (keyed by LOCA_ID) are.
    EXPECT_TRUE(m.outcome.revisions.empty());
    auto keyed = merged({{Group{"LOCA", {"LOCA_ID", "LOCA_REM"}, {"", ""}, {"ID", c.before_type}, {{"K", c.before}}}},
                         {Group{"LOCA", {"LOCA_ID", "LOCA_REM"}, {"", ""}, {"ID", c.after_type}, {{"K", c.after}}}}},
                        clash(dict::TypeClashMode::Widen));
    EXPECT_EQ(keyed.outcome.revisions.size(), c.revised ? 1u : 0u);
    // The later text is written even when no revision is recorded: "10.50" followed by "10.5"
    // leaves "10.5". Equality decides only what is reported, not which spelling is kept.
    EXPECT_EQ(keyed.doc.column("LOCA", "LOCA_REM"), std::vector<std::string>{c.after});
  }
}

TEST(Rows, MissingHeadingsAndShortRowsLeaveValuesAlone) {
  const Group full{"LOCA", {"LOCA_ID", "LOCA_GL", "LOCA_REM"}, {"", "m", ""}, {"ID", "2DP", "X"},
                   {{"BH1", "1.00", "first"}, {"BH2", "2.00", "second"}}};
  // Has no LOCA_REM at all, so BH1's "first" must survive a later input that repeats the row
  // without it.
  const Group narrower{"LOCA", {"LOCA_ID", "LOCA_GL"}, {"", "m"}, {"ID", "2DP"}, {{"BH1", "1.00"}}};
  // The DATA row stops after the key, so its LOCA_GL and LOCA_REM cells are absent, not blank, and
  // must not wipe "2.00" and "second".
  const Group short_row{"LOCA", {"LOCA_ID", "LOCA_GL", "LOCA_REM"}, {"", "m", ""}, {"ID", "2DP", "X"}, {{"BH2"}}};
  auto m = merged({{full}, {narrower}, {short_row}});
  const Rows expected = {{"BH1", "1.00", "first"}, {"BH2", "2.00", "second"}};
  EXPECT_EQ(m.doc.rows("LOCA"), expected);
  EXPECT_TRUE(m.outcome.revisions.empty());
}

// BH1 goes from 1.00 to 2.00 to 3.00, each input being compared with the value standing at that
// point, so two revisions are recorded, won by inputs 1 and 2. The row remains second, behind BH0.
TEST(Rows, ThreeRevisionsOfOneRowKeepItsPlace) {
  auto m = merged({{loca({{"BH0", "0.00"}, {"BH1", "1.00"}})}, {loca({{"BH1", "2.00"}})}, {loca({{"BH1", "3.00"}})}});
  const Rows expected = {{"BH0", "0.00"}, {"BH1", "3.00"}};
  EXPECT_EQ(m.doc.rows("LOCA"), expected);
  ASSERT_EQ(m.outcome.revisions.size(), 2u);
  EXPECT_EQ(m.outcome.revisions[0].winner_file, 1u);
  EXPECT_EQ(m.outcome.revisions[1].winner_file, 2u);
}

TEST(Rows, ARepeatedKeyIsWarnedOncePerGroupAndTheLaterRowWins) {
  // The three rows agree in all cells but SAMP_REM, so they share one key and the remark shows
  // which of them was kept.
  const Group samp{"SAMP", {"LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID", "SAMP_REM"},
                   {"", "m", "", "", "", ""}, {"ID", "2DP", "X", "PA", "ID", "X"},
                   {{"BH1", "1.00", "1", "B", "S1", "a"}, {"BH1", "1.00", "1", "B", "S1", "b"},
                    {"BH1", "1.00", "1", "B", "S1", "c"}}};
  auto m = merged({{loca({{"BH1", "1.00"}, {"BH1", "2.00"}}), samp}, {loca({{"BH9", "9.00"}})}});
  // One warning for LOCA and one for SAMP, although SAMP repeats its key twice; the count of
  // repeats does not add warnings.
  EXPECT_EQ(joined(m.kinds()), "duplicate_key_in_file|duplicate_key_in_file");
  EXPECT_EQ(m.outcome.warnings[0].message,
            "file[0] has more than one LOCA row with the same KEY [\"BH1\"] (a data-quality error); later wins, but "
            "review the source");
  EXPECT_EQ(m.doc.column("LOCA", "LOCA_GL"), (std::vector<std::string>{"2.00", "9.00"}));
  EXPECT_EQ(m.doc.column("SAMP", "SAMP_REM"), std::vector<std::string>{"c"});
  // The values did change, from 1.00 to 2.00 and from "a" to "c", but within one input, before any
  // other had the key. Such changes are reported as duplicates and not as revisions.
  EXPECT_TRUE(m.outcome.revisions.empty());
}

// Unlike a repeat within the first input, both rows here meet a key that input 0 already supplied.
// The first is compared with 1.00 and the second with the 2.00 just written, giving two revisions
// with the same winner.
TEST(Rows, ARowRepeatedAfterAnotherInputHadItIsComparedEachTime) {
  auto m = merged({{loca({{"BH1", "1.00"}})}, {loca({{"BH1", "2.00"}, {"BH1", "3.00"}})}});
  ASSERT_EQ(m.outcome.revisions.size(), 2u);
  for (const RowRevision& r : m.outcome.revisions) EXPECT_EQ(r.winner_file, 1u);
  EXPECT_EQ(m.doc.column("LOCA", "LOCA_GL"), std::vector<std::string>{"3.00"});
}

TEST(Rows, GroupsWithoutKeysUniteWholeRows) {
  const Group a{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"", ""}, {"X", "X"}, {{"1", "x"}, {"2", "y"}}};
  // Against a, its "2","z" is a new row because the whole row is the identity, where a keyed group
  // would have taken it as a change of "2","y".
  const Group b{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"", ""}, {"X", "X"}, {{"1", "x"}, {"2", "z"}, {"1", "x"}}};
  auto m = merged({{a}, {b}});
  const Rows expected = {{"1", "x"}, {"2", "y"}, {"2", "z"}};
  EXPECT_EQ(m.doc.rows("ZZZZ"), expected);
  EXPECT_TRUE(m.outcome.revisions.empty());
  // Input 1's own repeat is said; its first "1","x", which input 0 also has, is not.
  EXPECT_EQ(joined(m.kinds()), "duplicate_row_in_file");
  // The 1 counts the extra copies in file[1], while "2 rows were written as 1" counts that input's
  // own equal rows, without the copy in input 0.
  EXPECT_EQ(m.outcome.warnings[0].message,
            "file[1] has 1 ZZZZ row(s) repeating an earlier row of its own exactly; a group merged without KEY "
            "headings keeps one copy of identical rows, so 2 rows were written as 1 \u2014 review the source if the "
            "repeats are meant");
}

TEST(Rows, AHeadingTwiceInOneInputIsRefused) {
  // Read by name, the two ZZZZ_A columns would be one: "first" lost.
  const Group twice{"ZZZZ", {"ZZZZ_A", "ZZZZ_B", "ZZZZ_A"}, {"", "", ""}, {"X", "X", "X"}, {{"first", "b", "last"}}};
  const Group once{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"", ""}, {"X", "X"}, {{"a", "b"}}};
  auto r = merge_groups({{once}, {twice}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, MergeErrc::GroupShape);
  EXPECT_EQ(merge_error_message(r.error()),
            "input 1: group ZZZZ names the heading ZZZZ_A twice (HEADING row on line 2), so a merge would read its "
            "two columns as one and lose one of them. fix_file's rename_duplicate_heading fix renames the repeated "
            "one: run it on this file first.");
}
