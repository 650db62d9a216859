// The planner's structure sections: what each plans from the findings of a
// validation, and what the document reads once the plan is applied.
#include "fix_fixture.hpp"

#include "validate/validate.hpp"

namespace qdl::fix {
namespace {

std::string with_loca(std::initializer_list<std::string_view> data) {
  return head_groups() + abbr({{"LOCA_TYPE", "CP"}}) + loca(data);
}

// Where `labels` is empty the document must come through untouched, and `want` is then the same
// text as `doc`.
struct Case {
  const char* name;
  std::string doc;
  std::vector<std::string> labels;  // of the planned fixes, in plan order
  std::string want;                 // the document with every planned fix applied
};

// Runs the whole fix and reads the labels from what was applied, so a fix that is planned but
// dropped fails the case too. Labels are compared in order. A refused document makes fixed() throw
// instead of failing an expectation.
void expect_plan_and_result(const Case& c) {
  FixOptions options = fix_file_options();
  // The rename of a duplicate heading is marked risky, so the cases that expect it need this
  // switch.
  options.include_risky = true;
  FixOutcome out = fixed(c.doc, options);
  std::vector<std::string> labels;
  for (const AppliedFix& f : out.applied) labels.push_back(f.label);
  EXPECT_EQ(labels, c.labels) << c.name;
  EXPECT_EQ(out.fixed, c.want) << c.name;
}

TEST(FixRowLayer, StructureSections) {
  // A row with nothing to fix: three cells for three headings, a declared code and two decimals
  // for TYPE 2DP. Many cases damage it in one way and expect it back.
  const std::string good_row = "\"DATA\",\"BH1\",\"CP\",\"1.50\"";
  std::string lf = with_loca({good_row});
  // Each pass turns one CR LF into LF and searches again from the start; the loop ends because a
  // replaced pair cannot match again.
  for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.replace(at, 2, "\n");
  const std::string tail = abbr({{"LOCA_TYPE", "CP"}});
  // Field counts in the Rule 5 labels include the row tag, while the Rule 4 labels count HEADING
  // columns without it. So DATA,BH1,CP has 2 of 3 columns: one empty field is padded, and 3 fields
  // are quoted (the tag, BH1 and CP), the padding bringing its own quotes. A final comma is read
  // in two ways: in a short quoted row it already separates the first padded field, but after a
  // full set of fields it is dropped.
  const Case cases[] = {
      {"LF line ends: one fix for all", lf, {"Normalise all line endings to CRLF (Rule 2a)"}, with_loca({good_row})},
      {"a final record without a line break", with_loca({}) + good_row, {"Normalise all line endings to CRLF (Rule 2a)"},
       with_loca({good_row})},
      {"a last record inside an open quote cannot be ended", with_loca({good_row}) + "\"DATA\",\"BH2\",\"CP",
       {}, with_loca({good_row}) + "\"DATA\",\"BH2\",\"CP"},
      {"byte-order mark", "\xEF\xBB\xBF" + with_loca({good_row}), {"Strip the UTF-8 byte-order mark (Rule 1)"},
       with_loca({good_row})},
      {"line breaks inside a field: each one space", with_loca({"\"DATA\",\"BH1\",\"CP\",\"1.50\",\"a\nb\r\nc\rd\""}),
       {"Replace line breaks inside fields with spaces on line 41 (Rule 6)"},
       with_loca({"\"DATA\",\"BH1\",\"CP\",\"1.50\",\"a b c d\""})},
      {"duplicate heading",
       head_groups() + tail +
           crlf({"\"GROUP\",\"LOCA\"", "\"HEADING\",\"LOCA_ID\",\"LOCA_TYPE\",\"LOCA_ID\"", "\"UNIT\",\"\",\"\",\"\"",
                 "\"TYPE\",\"ID\",\"PA\",\"X\"", "\"DATA\",\"BH1\",\"CP\",\"x\""}),
       {"Rename duplicate heading LOCA_ID→LOCA_ID_1 (may surface a Rule 9 unknown-heading finding)"},
       head_groups() + tail +
           crlf({"\"GROUP\",\"LOCA\"", "\"HEADING\",\"LOCA_ID\",\"LOCA_TYPE\",\"LOCA_ID_1\"",
                 "\"UNIT\",\"\",\"\",\"\"", "\"TYPE\",\"ID\",\"PA\",\"X\"", "\"DATA\",\"BH1\",\"CP\",\"x\""})},
      {"duplicate heading with the first new name taken",
       head_groups() + tail +
           crlf({"\"GROUP\",\"LOCA\"", "\"HEADING\",\"LOCA_ID\",\"LOCA_ID_1\",\"LOCA_ID\"", "\"UNIT\",\"\",\"\",\"\"",
                 "\"TYPE\",\"ID\",\"X\",\"X\"", "\"DATA\",\"BH1\",\"a\",\"b\""}),
       {"Rename duplicate heading LOCA_ID→LOCA_ID_2 (may surface a Rule 9 unknown-heading finding)"},
       head_groups() + tail +
           crlf({"\"GROUP\",\"LOCA\"", "\"HEADING\",\"LOCA_ID\",\"LOCA_ID_1\",\"LOCA_ID_2\"",
                 "\"UNIT\",\"\",\"\",\"\"", "\"TYPE\",\"ID\",\"X\",\"X\"", "\"DATA\",\"BH1\",\"a\",\"b\""})},
      {"record-link defaults into empty TRAN cells", head_groups("", "") + tail + loca({good_row}),
       {"Insert the default record-link delimiter \"|\" into TRAN_DLIM (Rule 11a)",
        "Insert the default record-link concatenator \"+\" into TRAN_RCON (Rule 11b)"},
       head_groups() + tail + loca({good_row})},
      {"short row ending with a comma", with_loca({"\"DATA\",\"BH1\","}),
       {"Pad DATA row on line 41 with 2 empty fields to match the 3-column HEADING (Rule 4)"},
       with_loca({"\"DATA\",\"BH1\",\"\",\"\""})},
      {"short row", with_loca({"\"DATA\",\"BH1\",\"CP\""}),
       {"Pad DATA row on line 41 with 1 empty field to match the 3-column HEADING (Rule 4)"},
       with_loca({"\"DATA\",\"BH1\",\"CP\",\"\""})},
      {"short row with a stray character after a quote", with_loca({"\"DATA\",\"BH1\"x,\"CP\""}), {},
       with_loca({"\"DATA\",\"BH1\"x,\"CP\""})},
      {"unquoted row", with_loca({"DATA,BH1,CP,1.50"}),
       {"Enclose the 4 fields of the DATA row on line 41 in double quotes (Rule 5)"}, with_loca({good_row})},
      {"unquoted row with a quote inside a value", with_loca({"DATA,BH1,CP,1.50", "DATA,B\"2,CP,2.50"}),
       {"Enclose the 4 fields of the DATA row on line 41 in double quotes (Rule 5)",
        "Enclose the 4 fields of the DATA row on line 42 in double quotes (Rule 5)"},
       with_loca({good_row, "\"DATA\",\"B\"\"2\",\"CP\",\"2.50\""})},
      {"unquoted row with an empty field and a final comma", with_loca({"DATA,BH1,,1.50,"}),
       {"Enclose the 4 fields of the DATA row on line 41 in double quotes (Rule 5)"},
       with_loca({"\"DATA\",\"BH1\",\"\",\"1.50\""})},
      // The comma goes at the place where the empty field takes both its quotes.
      {"unquoted row ending in an empty field and a final comma", with_loca({"DATA,BH1,CP,,"}),
       {"Enclose the 4 fields of the DATA row on line 41 in double quotes (Rule 5)"},
       with_loca({"\"DATA\",\"BH1\",\"CP\",\"\""})},
      {"quoted row with a final comma", with_loca({"\"DATA\",\"BH1\",\"CP\",\"1.50\","}),
       {"Enclose the 4 fields of the DATA row on line 41 in double quotes (Rule 5)"}, with_loca({good_row})},
      {"unquoted row with a number to reformat: both in one run", with_loca({"DATA,BH1,CP,1.5"}),
       {"Reformat \"1.5\" → \"1.50\" to match TYPE 2DP (Rule 8)",
        "Enclose the 4 fields of the DATA row on line 41 in double quotes (Rule 5)"},
       with_loca({good_row})},
      {"unquoted row with more cells than headings", with_loca({"DATA,BH1,CP,1.50,x"}), {},
       with_loca({"DATA,BH1,CP,1.50,x"})},
      {"short unquoted row: padded and quoted", with_loca({"DATA,BH1,CP"}),
       {"Pad DATA row on line 41 with 1 empty field to match the 3-column HEADING (Rule 4)",
        "Enclose the 3 fields of the DATA row on line 41 in double quotes (Rule 5)"},
       with_loca({"\"DATA\",\"BH1\",\"CP\",\"\""})},
  };
  for (const Case& c : cases) expect_plan_and_result(c);
}

// A heading written three times takes one rename a run; the line breaks
// inside a field beside it all go in the first.
TEST(FixRowLayer, AHeadingWrittenThreeTimesTakesTwoRuns) {
  const std::string tail = abbr({{"LOCA_TYPE", "CP"}});
  // Builds both the input and the expected text, so the two can differ only in the headings and
  // the one cell. `headings` comes with its quotes and commas; `cell` is quoted here.
  auto doc = [&](std::string_view headings, std::string_view cell) {
    return head_groups() + tail +
           crlf({"\"GROUP\",\"LOCA\"", "\"HEADING\"," + std::string(headings), "\"UNIT\",\"\",\"\",\"\"",
                 "\"TYPE\",\"ID\",\"X\",\"X\"", "\"DATA\",\"BH1\",\"" + std::string(cell) + "\",\"x\""});
  };
  FixOptions options = fix_file_options();
  options.include_risky = true;
  FixOutcome first = fixed(doc("\"LOCA_ID\",\"LOCA_ID\",\"LOCA_ID\"", "a\r\nb"), options);
  EXPECT_EQ(kinds(first.applied), (std::vector<std::string_view>{"strip_embedded_cr", "rename_duplicate_heading"}));
  EXPECT_EQ(first.fixed, doc("\"LOCA_ID\",\"LOCA_ID_1\",\"LOCA_ID\"", "a b"));
  // The second run starts from the first one's output, where LOCA_ID_1 is already a heading, so
  // the remaining duplicate has to take LOCA_ID_2.
  FixOutcome second = fixed(first.fixed, options);
  EXPECT_EQ(kinds(second.applied), (std::vector<std::string_view>{"rename_duplicate_heading"}));
  EXPECT_EQ(second.fixed, doc("\"LOCA_ID\",\"LOCA_ID_1\",\"LOCA_ID_2\"", "a b"));
  EXPECT_TRUE(fixed(second.fixed, options).applied.empty());
}

// Findings the validator does not make, written by hand: the planner must
// pass over what it cannot fix.
TEST(FixRowLayer, FindingsItCannotAnswerPlanNothing) {
  // TRAN_DLIM holds "x", so a Rule 11a finding has no empty cell to fill. TRAN_RCON is empty, but
  // no Rule 11b finding is given for it below.
  const text::ParsedFile doc = parse(head_groups("x", "") + loca({"\"DATA\",\"BH1\",\"CP\",\"1.50\""}));
  const auto view = dict::DictionaryView::standard(dict::DictVersion::V4_1_1);
  validate::FindingsByRule findings;
  validate::Location span;
  span.char_span = validate::CharSpan{2, 3};
  validate::add_finding(findings, "AGS Format Rule 6", 41u, {}, "break", span);      // points at no line break
  validate::add_finding(findings, "AGS Format Rule 11a", 11u, "TRAN", "delimiter");  // the cell is not empty
  validate::add_finding(findings, "AGS Format Rule 4", 99u, "LOCA", "no such row");
  validate::add_finding(findings, "AGS Format Rule 5", 41u, {}, "Row has an embedded double-quote");
  validate::add_finding(findings, "Warning (Related to Rule 2a)", 1u, {}, "not read");
  EXPECT_TRUE(fix_row_layer(doc, findings, view).empty());
  // With no findings at all, the empty TRAN_RCON still brings no fix: the planner answers findings
  // and does not search the document for faults itself.
  EXPECT_TRUE(fix_row_layer(doc, {}, view).empty());
}

TEST(FixRowLayer, PlannedFixesCarryKindRuleLineAndRisk) {
  const text::ParsedFile doc = parse(
      head_groups() + abbr({{"LOCA_TYPE", "CP"}}) +
      crlf({"\"GROUP\",\"LOCA\"", "\"HEADING\",\"LOCA_ID\",\"LOCA_TYPE\",\"LOCA_ID\"", "\"UNIT\",\"\",\"\",\"\"",
            "\"TYPE\",\"ID\",\"PA\",\"X\"", "\"DATA\",\"BH1\",\"CP\""}));
  auto validated = validate::validate_parsed(doc, {});
  ASSERT_TRUE(validated);
  // The dictionary view is built for the edition the validation settled on, so that planning and
  // findings go by the same one.
  const auto plan = fix_row_layer(doc, validated->findings, dict::DictionaryView::standard(validated->edition));
  // An assertion that stops the test, since the lines below index both entries of the plan.
  ASSERT_EQ(kinds(plan), (std::vector<std::string_view>{"rename_duplicate_heading", "pad_short_row"}));
  EXPECT_EQ(plan[0].rule, "AGS Format Rule 7");
  // fix_row_layer is given no options, so a risky fix is planned like the others and only marked;
  // leaving it out is up to the caller.
  EXPECT_TRUE(plan[0].risky);
  EXPECT_EQ(plan[0].line, 38u);
  // An edit reads new text, old text, line, start, end, with offsets from 0 and the end exclusive.
  // "HEADING", takes 0 to 9, "LOCA_ID", 10 to 19 and "LOCA_TYPE", 20 to 31; the second LOCA_ID
  // opens its quote at 32, so its name is 33 to 40 and the quotes stay.
  EXPECT_EQ(plan[0].edits, (std::vector<TextEdit>{{"LOCA_ID_1", "LOCA_ID", 38, 33, 40}}));
  EXPECT_EQ(plan[1].rule, "AGS Format Rule 4");
  EXPECT_FALSE(plan[1].risky);
  // An insertion has an empty old text and equal offsets. The row "DATA","BH1","CP" is 17
  // characters long, so the comma and empty field go at its very end, before the line break.
  EXPECT_EQ(plan[1].edits, (std::vector<TextEdit>{{",\"\"", "", 41, 17, 17}}));
}

}  // namespace
}  // namespace qdl::fix
