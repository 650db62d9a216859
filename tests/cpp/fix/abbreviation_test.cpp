// Abbreviation fixes: the whitespace trim with its KEY guard, and the recode
// the caller asks for with its skipped rewrite sets and refusals.
#include "fix_fixture.hpp"

namespace qdl::fix {
namespace {

// Runs the fixer on small documents built from helper sections, restricted to rule 16, and
// compares the applied labels and the whole fixed text. Trimming happens without being asked for,
// while recoding follows the map or case mode in CodeFixOptions. Both give way when a rewrite
// would make two rows share a KEY, which the SAMP rows built here provoke. Expected texts come
// from the same helpers as the inputs, so a change to a helper moves both sides together.
std::string samp(std::initializer_list<std::string_view> data) {
  std::string out = crlf({"\"GROUP\",\"SAMP\"",
                          "\"HEADING\",\"LOCA_ID\",\"SAMP_TOP\",\"SAMP_REF\",\"SAMP_TYPE\",\"SAMP_ID\"",
                          "\"UNIT\",\"\",\"m\",\"\",\"\",\"\"", "\"TYPE\",\"ID\",\"2DP\",\"X\",\"PA\",\"ID\""});
  for (std::string_view line : data) out += std::string(line) + "\r\n";
  return out;
}

// Restricting the run to rule 16 keeps other rules' fixes out of the text, so a difference from
// the input can only come from an abbreviation fix.
FixOutcome only_16(const std::string& doc, CodeFixOptions code_fixes = {}) {
  FixOptions options = fix_file_options();
  options.only = std::vector<std::string>{"16"};
  options.code_fixes = std::move(code_fixes);
  return fixed(doc, options);
}

// Keeps the order of the applied list, so comparing labels also checks the order in which fixes
// are reported.
std::vector<std::string> labels(const FixOutcome& out) {
  std::vector<std::string> l;
  for (const AppliedFix& f : out.applied) l.push_back(f.label);
  return l;
}

// Fixes are grouped by the exact padded value, not by the trimmed one: " CP" in BH1 and BH2 is one
// fix of 2 cells, while "CP " in BH3 is a second fix of 1 cell.
TEST(TrimAbbreviation, RewritesEveryCellHoldingTheValue) {
  const std::string doc = head_groups() + abbr({{"LOCA_TYPE", "CP"}}) +
                          loca({"\"DATA\",\"BH1\",\" CP\",\"1.00\"", "\"DATA\",\"BH2\",\" CP\",\"2.00\"",
                                "\"DATA\",\"BH3\",\"CP \",\"3.00\""});
  FixOutcome out = only_16(doc);
  EXPECT_EQ(labels(out), (std::vector<std::string>{
                             "Trim the whitespace around abbreviation \" CP\" → \"CP\" under LOCA_TYPE (2 cells, Rule 16)",
                             "Trim the whitespace around abbreviation \"CP \" → \"CP\" under LOCA_TYPE (1 cell, Rule 16)"}));
  EXPECT_EQ(out.fixed, head_groups() + abbr({{"LOCA_TYPE", "CP"}}) +
                           loca({"\"DATA\",\"BH1\",\"CP\",\"1.00\"", "\"DATA\",\"BH2\",\"CP\",\"2.00\"",
                                 "\"DATA\",\"BH3\",\"CP\",\"3.00\""}));
  EXPECT_FALSE(out.findings.count("AGS Format Rule 16"));
}

// With "+" as the concatenator, "B + D" splits into "B " and " D"; both trim to declared codes, so
// "B+D" is written. One undeclared part, as in "B + X", leaves the whole cell alone. With no
// concatenator the cell is one code, and " B+D" is trimmed only because "B+D" is itself in the
// ABBR group.
TEST(TrimAbbreviation, PartsSplitAtTheConcatenator) {
  struct Case {
    std::string_view rcon, cell;
    // Empty when no fix is expected; the comparison then falls back to the original cell.
    std::optional<std::string_view> written;
  };
  const Case cases[] = {
      {"+", "B + D", "B+D"},
      {"+", "B + X", std::nullopt},  // X is not declared
      {"+", "B +", "B+"},            // an empty part stays as it is
      {"", " B+D", "B+D"},           // whole: B+D itself is declared
      {"", " B+X", std::nullopt},
  };
  for (const Case& c : cases) {
    auto doc = [&](std::string_view cell) {
      // All three codes are declared in every case, so only the concatenator and the cell decide
      // the result.
      return head_groups("|", c.rcon) + abbr({{"LOCA_TYPE", "B"}, {"LOCA_TYPE", "D"}, {"LOCA_TYPE", "B+D"}}) +
             loca({"\"DATA\",\"BH1\",\"" + std::string(cell) + "\",\"1.00\""});
    };
    FixOutcome out = only_16(doc(c.cell));
    EXPECT_EQ(out.fixed, doc(c.written.value_or(c.cell))) << c.cell;
  }
}

TEST(TrimAbbreviation, KeyGuardKeepsRowsApart) {
  // The two SAMP rows differ only in " D" / "D": trimming would merge their KEY values.
  const std::string declared = abbr({{"LOCA_TYPE", "CP"}, {"SAMP_TYPE", "D"}});
  const std::string rows = samp({"\"DATA\",\"BH1\",\"1.00\",\"R1\",\"D\",\"S1\"",
                                 "\"DATA\",\"BH1\",\"1.00\",\"R1\",\" D\",\"S1\""});
  const std::string doc = head_groups() + declared + loca({"\"DATA\",\"BH1\",\" CP\",\"1.00\""}) + "\r\n" + rows;
  FixOutcome out = only_16(doc);
  // The guard holds back only the trim that would collide. " CP" in LOCA is still fixed in the
  // same run, and the skipped SAMP trim gets no label.
  EXPECT_EQ(labels(out), (std::vector<std::string>{
                             "Trim the whitespace around abbreviation \" CP\" → \"CP\" under LOCA_TYPE (1 cell, Rule 16)"}));
  EXPECT_EQ(out.fixed, head_groups() + declared + loca({"\"DATA\",\"BH1\",\"CP\",\"1.00\""}) + "\r\n" + rows);
}

// RC already has its own ABBR row, so rewriting CP's row as well would declare RC twice. The CP
// row is removed instead, and the label counts it apart from the 2 rewritten cells.
TEST(RecodeAbbreviation, RewritesCellsAndAbbrRows) {
  const std::string doc = head_groups() + abbr({{"LOCA_TYPE", "CP"}, {"LOCA_TYPE", "RC"}}) +
                          loca({"\"DATA\",\"BH1\",\"CP\",\"1.00\"", "\"DATA\",\"BH2\",\"CP\",\"2.00\""});
  CodeFixOptions code_fixes;
  // The map is keyed by heading, then by the code as written now; the value is the code to write.
  code_fixes.recode["LOCA_TYPE"]["CP"] = "RC";
  FixOutcome out = only_16(doc, code_fixes);
  EXPECT_EQ(labels(out), (std::vector<std::string>{"Rewrite ABBR code as asked: \"CP\" → \"RC\" under LOCA_TYPE "
                                                   "(2 cells, 1 ABBR row removed, Rule 16)"}));
  EXPECT_EQ(out.fixed, head_groups() + abbr({{"LOCA_TYPE", "RC"}}) +
                           loca({"\"DATA\",\"BH1\",\"RC\",\"1.00\"", "\"DATA\",\"BH2\",\"RC\",\"2.00\""}));
  EXPECT_TRUE(out.skipped.empty());
  EXPECT_EQ(out.applied.at(0).line, 35u);  // the ABBR row is the first edit
}

// Neither row spells the code "CP", so one of the two is rewritten to it and the other removed.
// Both spellings share a target and are reported as one fix, with "Cp" listed ahead of "cp".
TEST(RecodeAbbreviation, StandardCaseSettlesSpellingsAndTheirDescription) {
  const std::string doc = head_groups() + abbr({{"LOCA_TYPE", "cp"}, {"LOCA_TYPE", "Cp"}}) +
                          loca({"\"DATA\",\"BH1\",\"cp\",\"1.00\"", "\"DATA\",\"BH2\",\"Cp\",\"2.00\""});
  CodeFixOptions code_fixes;
  code_fixes.mode = dict::CodeCaseMode::Standard;
  FixOutcome out = only_16(doc, code_fixes);
  EXPECT_EQ(labels(out), (std::vector<std::string>{"Rewrite ABBR codes as asked: \"Cp\" → \"CP\" under LOCA_TYPE; "
                                                   "\"cp\" → \"CP\" under LOCA_TYPE (2 cells, 1 ABBR row removed, "
                                                   "Rule 16)"}));
  // The ABBR section is written out in full because the row's description is part of what is
  // checked, not just its code.
  EXPECT_EQ(out.fixed, head_groups() +
                           crlf({"\"GROUP\",\"ABBR\"", "\"HEADING\",\"ABBR_HDNG\",\"ABBR_CODE\",\"ABBR_DESC\"",
                                 "\"UNIT\",\"\",\"\",\"\"", "\"TYPE\",\"X\",\"X\",\"X\"",
                                 "\"DATA\",\"LOCA_TYPE\",\"CP\",\"Cable percussion (shell and auger)\"", ""}) +
                           loca({"\"DATA\",\"BH1\",\"CP\",\"1.00\"", "\"DATA\",\"BH2\",\"CP\",\"2.00\""}));
  // Once settled, a second run has nothing to rewrite.
  EXPECT_TRUE(only_16(out.fixed, code_fixes).applied.empty());
}

// U and UU both become B, which would give the two SAMP rows the same key: BH1, 1.00, R1, B, S1.
// Codes with the same target under a heading stand or fall together, so neither is rewritten,
// while the LOCA_TYPE recode goes ahead.
TEST(RecodeAbbreviation, AKeyCollisionSkipsItsRewriteSetOnly) {
  const std::string declared = abbr({{"LOCA_TYPE", "CP"}, {"LOCA_TYPE", "RC"}, {"SAMP_TYPE", "U"},
                                     {"SAMP_TYPE", "UU"}, {"SAMP_TYPE", "B"}});
  const std::string doc = head_groups() + declared + loca({"\"DATA\",\"BH1\",\"CP\",\"1.00\""}) + "\r\n" +
                          samp({"\"DATA\",\"BH1\",\"1.00\",\"R1\",\"U\",\"S1\"",
                                "\"DATA\",\"BH1\",\"1.00\",\"R1\",\"UU\",\"S1\""});
  CodeFixOptions code_fixes;
  code_fixes.recode["SAMP_TYPE"]["U"] = "B";
  code_fixes.recode["SAMP_TYPE"]["UU"] = "B";
  code_fixes.recode["LOCA_TYPE"]["CP"] = "RC";
  FixOutcome out = only_16(doc, code_fixes);
  ASSERT_EQ(out.skipped.size(), 1u);
  // The reported key holds the values as they would be after the rewrite, hence B where the rows
  // still say U and UU.
  EXPECT_EQ(out.skipped[0], (SkippedCodeFix{"SAMP_TYPE", {"U", "UU"}, "B", "SAMP", {"BH1", "1.00", "R1", "B", "S1"}}));
  EXPECT_EQ(write_skipped_json(out.skipped),
            "[{\"heading\":\"SAMP_TYPE\",\"codes\":[\"U\",\"UU\"],\"target\":\"B\",\"group\":\"SAMP\","
            "\"key\":[\"BH1\",\"1.00\",\"R1\",\"B\",\"S1\"]}]");
  EXPECT_EQ(labels(out), (std::vector<std::string>{"Rewrite ABBR code as asked: \"CP\" → \"RC\" under LOCA_TYPE "
                                                   "(1 cell, 1 ABBR row removed, Rule 16)"}));
  // The UU row must survive exactly as written, which shows that the set was not half applied.
  EXPECT_NE(out.fixed.find("\"DATA\",\"BH1\",\"1.00\",\"R1\",\"UU\",\"S1\""), std::string::npos);
}

// A bad map makes the whole call fail with a Recode error, so the caller gets no partly fixed
// text. The three cases are a heading that is not of type PA, a code that differs from the used
// "CP" only in letter case, and an empty target.
TEST(RecodeAbbreviation, RefusedMapsFailBeforeAnythingIsFixed) {
  const std::string doc = head_groups() + abbr({{"LOCA_TYPE", "CP"}}) + loca({"\"DATA\",\"BH1\",\"CP\",\"1.00\""});
  struct Case {
    std::string heading, code, target, message;
  };
  const Case cases[] = {
      {"LOCA_ID", "BH1", "BH2",
       "recode names LOCA_ID, which no input carries as a PA heading; only PA codes can be recoded"},
      {"LOCA_TYPE", "cp", "RC",
       "recode maps cp under LOCA_TYPE, but no input uses that code there (codes are matched exactly, letter case "
       "included)"},
      {"LOCA_TYPE", "CP", "", "recode maps CP under LOCA_TYPE to an empty code; name the code to rewrite it to"},
  };
  for (const Case& c : cases) {
    FixOptions options = fix_file_options();
    options.code_fixes.recode[c.heading][c.code] = c.target;
    auto r = fix_document(doc, options);
    // Stops here if the call succeeded, since the error read next exists only on failure.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, FixErrc::Recode);
    EXPECT_EQ(fix_error_message(r.error()), c.message);
  }
}

}  // namespace
}  // namespace qdl::fix
