// The findings guard: how the findings of a fixed text are told apart from
// those of the text it was fixed from, and which fixes a new one is laid to.
#include "fix_fixture.hpp"

#include "fix/planner.hpp"

namespace qdl::fix {
namespace {

using detail::FindingTally;

// LOCA (KEY LOCA_ID) with BH1 and BH2, GEOL rows naming BH1; `remark` is
// BH2's remark, `geol` the group code of the child group.
std::string located(std::string_view remark = "r", std::string_view geol = "GEOL") {
  return head_groups() +
         crlf({"\"GROUP\",\"LOCA\"", "\"HEADING\",\"LOCA_ID\",\"LOCA_REM\"", "\"UNIT\",\"\",\"\"",
               "\"TYPE\",\"ID\",\"X\"", "\"DATA\",\"BH1\",\"r\"",
               "\"DATA\",\"BH2\",\"" + std::string(remark) + "\"", "",
               "\"GROUP\",\"" + std::string(geol) + "\"", "\"HEADING\",\"LOCA_ID\",\"GEOL_TOP\",\"GEOL_BASE\"",
               "\"UNIT\",\"\",\"m\",\"m\"", "\"TYPE\",\"ID\",\"2DP\",\"2DP\"", "\"DATA\",\"BH1\",\"0.00\",\"1.00\"",
               "\"DATA\",\"BH1\",\"1.00\",\"2.5\""});
}

std::uint32_t line_of(const text::ParsedFile& parsed, std::string_view group, std::size_t row) {
  return parsed.group(group)->rows[row].line;
}

struct Given {
  std::string label, group;
  std::optional<std::uint32_t> line;
};

validate::FindingsByRule findings(std::initializer_list<Given> given) {
  validate::FindingsByRule out;
  for (const Given& g : given) validate::add_finding(out, g.label, g.line, g.group, "d");
  return out;
}

std::vector<std::string> added(const std::string& before_text, const validate::FindingsByRule& before_findings,
                               const std::string& after_text, const validate::FindingsByRule& after_findings,
                               std::vector<std::string> renamed = {}) {
  const text::ParsedFile before = parse(before_text), after = parse(after_text);
  const FindingTally was(before, before_findings);
  const FindingTally now(after, after_findings, &was);
  std::vector<std::string> out;
  for (const FindingTally::Added& a : was.added_in(now, renamed))
    out.push_back(std::string(a.rule) + "|" + std::string(a.group) + "|" + (a.row ? std::to_string(*a.row) : "-"));
  return out;
}

TEST(FindingGuard, FindingsAreToldApartByRuleGroupAndDataRow) {
  // Line 2 of BH2's remark folded into its record: every later line moves up.
  const std::string two_lines = located("a\nb"), folded = located("a b");
  const text::ParsedFile source = parse(two_lines), fixed = parse(folded);
  const std::uint32_t geol_was = line_of(source, "GEOL", 1), geol_now = line_of(fixed, "GEOL", 1);
  ASSERT_EQ(geol_was, geol_now + 1);
  const auto rule8_was = findings({{"AGS Format Rule 8", "GEOL", geol_was}});
  // The same finding on a row whose line moved is no new one.
  EXPECT_EQ(added(two_lines, rule8_was, folded, findings({{"AGS Format Rule 8", "GEOL", geol_now}})),
            std::vector<std::string>{});
  // A second of its kind on the row is; so is one on another row.
  EXPECT_EQ(added(two_lines, rule8_was, folded,
                  findings({{"AGS Format Rule 8", "GEOL", geol_now}, {"AGS Format Rule 8", "GEOL", geol_now},
                            {"AGS Format Rule 8", "GEOL", geol_now - 1}})),
            (std::vector<std::string>{"AGS Format Rule 8|GEOL|0", "AGS Format Rule 8|GEOL|1"}));
  // A line-level finding counts by the DATA row its line falls in, a line
  // past a record's first included; elsewhere by its group alone.
  const std::uint32_t bh2 = line_of(source, "LOCA", 1);
  EXPECT_EQ(added(two_lines, findings({{"AGS Format Rule 1", "", bh2 + 1}}), folded,
                  findings({{"AGS Format Rule 1", "", bh2}, {"AGS Format Rule 1", "", 1}})),
            std::vector<std::string>{"AGS Format Rule 1||-"});
}

TEST(FindingGuard, AGroupIsKnownByItsGroupRow) {
  // A fix made the code ASCII: its findings are those of the code it had.
  const std::string dashed = located("r", "GE\xE2\x80\x93L"), plain = located("r", "GE-L");
  const std::uint32_t line = line_of(parse(dashed), "GE\xE2\x80\x93L", 0);
  EXPECT_EQ(added(dashed, findings({{"AGS Format Rule 19", "GE\xE2\x80\x93L", std::nullopt},
                                   {"AGS Format Rule 8", "GE\xE2\x80\x93L", line}}),
                  plain, findings({{"AGS Format Rule 19", "GE-L", std::nullopt}, {"AGS Format Rule 8", "GE-L", line}})),
            std::vector<std::string>{});
}

TEST(FindingGuard, ARenameAnnouncesItsFindingsAndRowsMustStay) {
  const std::string doc = located();
  const auto announced = findings({{"AGS Format Rule 9", "GEOL", 2}, {"AGS Format Rule 18", "DICT", std::nullopt},
                                   {"AGS Format Rule 9", "LOCA", 2}});
  EXPECT_EQ(added(doc, {}, doc, announced, {"GEOL"}), std::vector<std::string>{"AGS Format Rule 9|LOCA|-"});
  EXPECT_EQ(added(doc, {}, doc, announced).size(), 3u);
  // A DATA row that is no longer one: every finding of the group may stand on another row.
  std::string lost = doc;
  lost.replace(lost.rfind("\"DATA\",\"BH1\""), 6, " \"\"DATA\"\"");
  EXPECT_EQ(added(doc, {}, lost, {}), std::vector<std::string>{"|GEOL|-"});
}

TEST(FindingGuard, ANewFindingIsLaidToTheFixesThatBroughtIt) {
  const std::string doc = located();
  const text::ParsedFile source = parse(doc);
  const std::uint32_t bh1 = line_of(source, "LOCA", 0), geol = line_of(source, "GEOL", 1);
  // A parent's KEY changed, another cell of its row too; and a child's depth.
  const std::vector<AppliedFix> fixes = {
      {"key", "AGS Format Rule 1", {{"BH-1", "BH1", bh1, 8, 11}}, bh1, true, FixKind::NormalizeTypography},
      {"remark", "AGS Format Rule 1", {{"x", "r", bh1, 14, 15}}, bh1, true, FixKind::NormalizeTypography},
      {"depth", "AGS Format Rule 8", {{"2.50", "2.5", geol, 21, 24}}, geol, false, FixKind::ReformatNumeric},
  };
  const std::vector<bool> applied(fixes.size(), true);
  const auto view = dict::DictionaryView::standard(dict::DictVersion::V4_1_1);
  validate::Finding depth_finding{geol, "GEOL", "d", {}, validate::Severity::Error};
  depth_finding.location.field_index = 2;
  const FindingTally::Added orphan{"AGS Format Rule 10c", "GEOL", 0, nullptr};
  const FindingTally::Added depth{"AGS Format Rule 8", "GEOL", 1, &depth_finding};
  const FindingTally::Added remark{"AGS Format Rule 8", "LOCA", 0, nullptr};
  const FindingTally::Added file_wide{"AGS Format Rule 3", "", std::nullopt, nullptr};
  using Laid = std::vector<std::uint32_t>;
  EXPECT_EQ(detail::fixes_laid_to(std::span(&orphan, 1), source, view, fixes, applied), Laid{0});
  EXPECT_EQ(detail::fixes_laid_to(std::span(&depth, 1), source, view, fixes, applied), Laid{2});
  EXPECT_EQ(detail::fixes_laid_to(std::span(&remark, 1), source, view, fixes, applied), (Laid{0, 1}));
  EXPECT_EQ(detail::fixes_laid_to(std::span(&file_wide, 1), source, view, fixes, applied), (Laid{0, 1, 2}));
}

TEST(FindingGuard, AFindingIsLaidWhereItStands) {
  const std::string doc = located();
  const text::ParsedFile source = parse(doc);
  const std::uint32_t bh1 = line_of(source, "LOCA", 0), geol = line_of(source, "GEOL", 0);
  const std::uint32_t heading = *source.group("GEOL")->heading_line;
  // A rename of GEOL_BASE, a fix of another GEOL row, and a parent's KEY.
  const std::vector<AppliedFix> fixes = {
      {"key", "AGS Format Rule 1", {{"BH-1", "BH1", bh1, 8, 11}}, bh1, true, FixKind::NormalizeTypography},
      {"rename", "AGS Format Rule 7", {{"_1", "", heading, 41, 41}}, heading, true, FixKind::RenameDuplicateHeading},
      {"depth", "AGS Format Rule 8", {{"0.0", "0.00", geol, 14, 18}}, geol, false, FixKind::ReformatNumeric},
  };
  const std::vector<bool> applied(fixes.size(), true);
  const auto view = dict::DictionaryView::standard(dict::DictVersion::V4_1_1);
  // A finding on GEOL's HEADING row (the second of its GROUP, HEADING, UNIT
  // and TYPE rows) is laid to the fix of its field, not to the group's others.
  validate::Finding long_name{heading, "GEOL", "d", {}, validate::Severity::Error};
  long_name.location.field_index = 2;
  const FindingTally::Added on_heading{"AGS Format Rule 19a", "GEOL", std::nullopt, &long_name, 1};
  EXPECT_EQ(detail::fixes_laid_to(std::span(&on_heading, 1), source, view, fixes, applied),
            std::vector<std::uint32_t>{1});
  // A row that lost its parent: laid to the parent's fix, for the parent's row and KEY field.
  const FindingTally::Added orphan{"AGS Format Rule 10c", "GEOL", 0, nullptr};
  const std::vector<detail::LaidFix> laid = detail::laid_fixes(std::span(&orphan, 1), source, view, fixes, applied);
  ASSERT_EQ(laid.size(), 1u);
  EXPECT_EQ(laid[0].fix, 0u);
  EXPECT_EQ(laid[0].group, source.group("LOCA"));
  EXPECT_EQ(laid[0].row, 0u);
  EXPECT_EQ(laid[0].columns, std::vector<std::size_t>{0});
}

TEST(FindingGuard, ARowThatLostItsParentIsLaidToTheFixesOfTheCellsThatDiffer) {
  // SAMP and an LNMC specimen of it; SAMP's depth rounded, and a code
  // rewritten in both rows alike.
  const std::string key = R"("DATA","BH1","1.5","R1","u","S1")";
  const std::string doc =
      head_groups() + loca({R"("DATA","BH1","","")"}) + "\r\n" +
      crlf({R"("GROUP","SAMP")", R"("HEADING","LOCA_ID","SAMP_TOP","SAMP_REF","SAMP_TYPE","SAMP_ID")",
            R"("UNIT","","m","","","")", R"("TYPE","ID","2DP","X","PA","ID")", key, "", R"("GROUP","LNMC")",
            R"("HEADING","LOCA_ID","SAMP_TOP","SAMP_REF","SAMP_TYPE","SAMP_ID","SPEC_REF","SPEC_DPTH")",
            R"("UNIT","","m","","","","","m")", R"("TYPE","ID","X","X","PA","ID","X","2DP")", key + R"(,"1","1.50")"});
  const text::ParsedFile source = parse(doc);
  const std::uint32_t samp = line_of(source, "SAMP", 0), lnmc = line_of(source, "LNMC", 0);
  const std::vector<AppliedFix> fixes = {
      {"top", "AGS Format Rule 8", {{"1.50", "1.5", samp, 14, 17}}, samp, false, FixKind::ReformatNumeric},
      {"recode", "AGS Format Rule 16", {{"U", "u", samp, 25, 26}, {"U", "u", lnmc, 25, 26}}, samp, false,
       FixKind::RecodeAbbreviation},
  };
  const std::vector<bool> applied(fixes.size(), true);
  const auto view = dict::DictionaryView::standard(dict::DictVersion::V4_1_1);
  // The rows differ in SAMP_TOP alone: the finding is the rounding's, not the rewrite's.
  const FindingTally::Added orphan{"AGS Format Rule 10c", "LNMC", 0, nullptr};
  EXPECT_EQ(detail::fixes_laid_to(std::span(&orphan, 1), source, view, fixes, applied),
            std::vector<std::uint32_t>{0});
  const std::vector<detail::LaidFix> laid = detail::laid_fixes(std::span(&orphan, 1), source, view, fixes, applied);
  ASSERT_EQ(laid.size(), 1u);
  EXPECT_EQ(laid[0].group, source.group("SAMP"));
  EXPECT_EQ(laid[0].columns, std::vector<std::size_t>{1});
}

}  // namespace
}  // namespace qdl::fix
