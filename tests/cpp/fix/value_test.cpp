// The value sections of the planner: numbers to their TYPE's precision,
// dates in the shape of their UNIT, non-ASCII characters in ASCII.
#include "fix_fixture.hpp"

namespace qdl::fix {
namespace {

// A LOCA group whose second column has the TYPE, UNIT and cell given.
std::string one_cell(std::string_view type, std::string_view unit, std::string_view cell) {
  return head_groups() + crlf({"\"GROUP\",\"LOCA\"", "\"HEADING\",\"LOCA_ID\",\"LOCA_REM\"",
                               "\"UNIT\",\"\",\"" + std::string(unit) + "\"",
                               "\"TYPE\",\"ID\",\"" + std::string(type) + "\"",
                               "\"DATA\",\"BH1\",\"" + std::string(cell) + "\""});
}

constexpr std::uint32_t kCellLine = 35;

struct ValueCase {
  std::string_view type, unit, cell;
  std::optional<std::string_view> written;  // none: no fix
  bool risky = false;
};

void expect_value_fix(const ValueCase& c) {
  const std::string where = std::string(c.type) + " / " + std::string(c.unit) + " / " + std::string(c.cell);
  FixOptions options = fix_file_options();
  options.include_risky = true;
  FixOutcome out = fixed(one_cell(c.type, c.unit, c.cell), options);
  if (!c.written) {
    EXPECT_TRUE(out.applied.empty()) << where << ": " << (out.applied.empty() ? "" : out.applied[0].label);
    return;
  }
  ASSERT_EQ(out.applied.size(), 1u) << where;
  const AppliedFix& f = out.applied[0];
  EXPECT_EQ(f.risky, c.risky) << where;
  EXPECT_EQ(f.line, kCellLine) << where;
  EXPECT_EQ(f.rule, "AGS Format Rule 8") << where;
  EXPECT_EQ(out.fixed, one_cell(c.type, c.unit, *c.written)) << where;
  EXPECT_FALSE(out.findings.count("AGS Format Rule 8")) << where;
}

TEST(ValueFixes, NumbersTakeTheirTypesPrecision) {
  const ValueCase cases[] = {
      {"2DP", "", "1.5", "1.50"},
      {"2DP", "", " 1.50 ", "1.50"},
      {"2DP", "", "-0.004", "-0.00"},
      {"0DP", "", "2.5", "2"},
      {"2SCI", "", "1500", "1.50e3"},
      {"1SCI", "", "0.00002", "2.0e-5"},
      {"3SF", "", "1234", "1230"},
      {"2DP", "", "1.50", std::nullopt},         // already right: no finding
      {"2DP", "", "abc", std::nullopt},          // not a number
      {"2DP", "", "1e400", std::nullopt},        // no finite value to write
      {"40DP", "", "1.5", std::nullopt},         // more places than are written
      {"DP", "", "1.5", std::nullopt},           // no count
      {"2dp", "", "1.5", std::nullopt},          // not a TYPE the check knows
  };
  for (const ValueCase& c : cases) expect_value_fix(c);
}

// Numbers are rounded in their decimal digits, half to even, never through a
// double: every digit the TYPE keeps is the value's own.
TEST(ValueFixes, NumbersAreRoundedInTheirDecimalDigits) {
  const ValueCase cases[] = {
      {"1DP", "", "9007199254740993", "9007199254740993.0"},  // beyond 2^53
      {"25DP", "", "0.1234567890123456789", "0.1234567890123456789000000"},
      {"0DP", "", "123456789012345678901.5", "123456789012345678902"},
      {"2DP", "", "1.015", "1.02"},  // ties the double holds below the half
      {"2DP", "", "2.675", "2.68"},
      {"1DP", "", "0.35", "0.4"},
      {"2DP", "", "-1.015", "-1.02"},
      {"1DP", "", "0.25", "0.2"},  // ties to even
      {"0DP", "", "3.5", "4"},
      {"1DP", "", "0.05", "0.0"},
      {"2DP", "", "0.0051", "0.01"},  // past the half
      {"2DP", "", "9.995", "10.00"},  // carried into a new digit
      {"2DP", "", "1e3", "1000.00"},  // exponent forms are read exactly
      {"1DP", "", "2.25E-1", "0.2"},
      {"3DP", "", "12345678901234567890123e-20", "123.457"},
      {"2DP", "", "+.5", "0.50"},
      {"2DP", "", "7.", "7.00"},
      {"2SCI", "", "2.675", "2.68e0"},
      {"3SCI", "", "9007199254740993", "9.007e15"},
      {"2SCI", "", "-99950", "-1.00e5"},
      {"1SCI", "", "0.000", "0.0e0"},
      {"3SF", "", "1.015", "1.02"},
      {"1SF", "", "25", "30"},
      {"2SF", "", "9.9926", "10"},
      {"0SF", "", "12.40", std::nullopt},
      {"1SF", "", "-35", "-40"},
      {"3SF", "", "123456789012345678901", "123000000000000000000"},
      {"3SF", "", "0.000123456", "0.000123"},
      // The check of the written value reads a double: beyond its 15 to 17
      // digits no text passes, so nothing is written rather than other digits.
      {"20SF", "", "123456789012345678901", std::nullopt},
      {"2DP", "", "-1e999", std::nullopt},  // beyond the range of a double
      {"2SCI", "", "1e-400", std::nullopt},
      {"2DP", "", "inf", std::nullopt},
      {"2DP", "", "NaN", std::nullopt},
  };
  for (const ValueCase& c : cases) expect_value_fix(c);
}

TEST(ValueFixes, EveryCellOfAWideRowIsFixedInItsPlace) {
  // Non-ASCII text and doubled quotes between the cells: each cell's
  // characters are found in the record as written.
  std::string headings = "\"HEADING\",\"LOCA_ID\"", units = "\"UNIT\",\"\"", types = "\"TYPE\",\"ID\"";
  std::string row = "\"DATA\",\"BH1\"", want = row;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    headings += ",\"LOCA_N" + n + "\",\"LOCA_T" + n + "\"";
    units += ",\"\",\"\"";
    types += ",\"2DP\",\"X\"";
    row += ",\"" + n + ".5\",\"\xC3\xA9\"\"" + n + "\"";
    want += ",\"" + n + ".50\",\"\xC3\xA9\"\"" + n + "\"";
  }
  const auto document = [&](const std::string& data) {
    return head_groups() + crlf({"\"GROUP\",\"LOCA\"", headings, units, types, data});
  };
  FixOutcome out = fixed(document(row), fix_file_options());
  EXPECT_EQ(out.applied.size(), 40u);
  EXPECT_EQ(out.fixed, document(want));
}

TEST(ValueFixes, DatesTakeTheShapeOfTheirUnit) {
  const ValueCase cases[] = {
      {"DT", "yyyy-mm-dd", "25/12/2021", "2021-12-25"},
      {"DT", "yyyy-mm-dd", "03/04/2021", "2021-04-03", true},  // reads as 4 March too
      {"DT", "yyyy-mm-dd", "04/04/2021", "2021-04-04"},
      {"DT", "yyyy-mm-dd", "12 Dec 2021", "2021-12-12"},
      {"DT", "yyyy-mm-dd", "7-jan-21", "2021-01-07"},
      {"DT", "yyyy-mm-dd", "25.12.85", "1985-12-25"},
      {"DT", "yyyy-mm-dd", "2021/12/25", "2021-12-25"},
      {"DT", "yyyy-mm-dd", "2021-12-25T00:00:00", "2021-12-25"},
      {"DT", "yyyy-mm-dd", "2021-12-25T10:00:00", "2021-12-25", true},  // a time is dropped
      {"DT", "yyyy-mm-ddThh:mm", "25/12/21 14:30", "2021-12-25T14:30"},
      {"DT", "yyyy-mm-ddThh:mm", "25/12/2021 14:30:15", "2021-12-25T14:30", true},
      {"DT", "yyyy-mm-ddThh:mm:ss", "2021-12-25 14:30", "2021-12-25T14:30:00"},
      {"DT", "yyyy-mm-ddThh:mm:ss.sss", "25-12-2021 14:30:05", "2021-12-25T14:30:05.000"},
      {"DT", "dd/mm/yyyy", "2021-12-25", std::nullopt},  // a unit the fix does not write
      {"DT", "yyyy-mm-dd", "31/02/2021", std::nullopt},  // no such day
      {"DT", "yyyy-mm-dd", "25/12/1500", std::nullopt},  // a date the check refuses
      {"DT", "yyyy-mm-dd", "someday", std::nullopt},
      // A quote and a comma in the unit are text of the cell: written doubled.
      {"DT", "yyyy-mm-dd\"\",\"\"", "2021-01-18", "2021-01-18\"\",\"\""},
  };
  for (const ValueCase& c : cases) expect_value_fix(c);
}

TEST(ValueFixes, LabelsQuoteTheValues) {
  FixOptions options = fix_file_options();
  options.include_risky = true;
  EXPECT_EQ(fixed(one_cell("2DP", "", "1.5")).applied.at(0).label, "Reformat \"1.5\" → \"1.50\" to match TYPE 2DP (Rule 8)");
  EXPECT_EQ(fixed(one_cell("DT", "yyyy-mm-dd", "25/12/2021")).applied.at(0).label,
            "Canonicalise datetime \"25/12/2021\" → \"2021-12-25\" (ISO 8601, Rule 8)");
  EXPECT_EQ(fixed(one_cell("DT", "yyyy-mm-dd", " 25/12/2021")).applied.at(0).edits.at(0).old_text, " 25/12/2021");
}

TEST(ValueFixes, NonAsciiCharactersBecomeAscii) {
  struct TypographyCase {
    std::string_view cell, written, label;
  };
  const TypographyCase cases[] = {
      {"It\xE2\x80\x99s \xE2\x80\x93 ok", "It's - ok", "Replace 2 non-ASCII characters with ASCII on line 35 (Rule 1)"},
      {"\xE2\x80\x9C" "A\xE2\x80\x9D", "\"\"A\"\"", "Replace 2 non-ASCII characters with ASCII on line 35 (Rule 1)"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "cafe EUR", "Replace 2 non-ASCII characters with ASCII on line 35 (Rule 1)"},
      {"\xEE\x80\x80\xE2\x80\x94", "?--", "Replace 2 non-ASCII characters with ASCII on line 35 (Rule 1)"},
  };
  for (const TypographyCase& c : cases) {
    FixOptions options = fix_file_options();
    FixOutcome held = fixed(one_cell("X", "", c.cell), options);
    EXPECT_TRUE(held.applied.empty());
    EXPECT_EQ(held.risky_available, 1u);
    options.include_risky = true;
    FixOutcome out = fixed(one_cell("X", "", c.cell), options);
    ASSERT_EQ(out.applied.size(), 1u) << c.cell;
    EXPECT_EQ(out.applied[0].label, c.label);
    EXPECT_TRUE(out.applied[0].risky);
    EXPECT_EQ(out.fixed, one_cell("X", "", c.written)) << c.cell;
    EXPECT_FALSE(out.findings.count("AGS Format Rule 1")) << c.cell;
  }
}

// A long cell's characters are one edit, however many there are: the plan
// grows with the fields that hold such characters, not with the characters.
TEST(ValueFixes, TheCharactersOfAFieldAreOneEdit) {
  std::string cell, written;
  for (int i = 0; i < 400; ++i) {
    cell += i % 4 == 3 ? " " : i % 4 == 1 ? "\xE2\x80\x93" : "\xC3\xA9";
    written += i % 4 == 3 ? " " : i % 4 == 1 ? "-" : "e";
  }
  FixOptions options = fix_file_options();
  options.include_risky = true;
  const FixOutcome out = fixed(one_cell("X", "", cell), options);
  ASSERT_EQ(out.applied.size(), 1u);
  ASSERT_EQ(out.applied[0].edits.size(), 1u);
  EXPECT_EQ(out.applied[0].edits[0].per_character, PerCharacter::Quoted);
  EXPECT_EQ(out.applied[0].label, "Replace 300 non-ASCII characters with ASCII on line 35 (Rule 1)");
  EXPECT_EQ(out.fixed, one_cell("X", "", written));
}

// The edits are planned field by field: one for each field that holds
// non-ASCII characters, from its first such character to its last (its
// ASCII text between them is kept), none for a field of ASCII text.
TEST(ValueFixes, EachFieldWithNonAsciiCharactersIsOneEdit) {
  const std::string e_acute = "\xC3\xA9", dash = "\xE2\x80\x93", open = "\xE2\x80\x9C", close = "\xE2\x80\x9D";
  auto loca = [](const std::string& data) {
    return head_groups() + crlf({"\"GROUP\",\"LOCA\"", "\"HEADING\",\"LOCA_ID\",\"LOCA_REM\",\"LOCA_PURP\",\"LOCA_TERM\"",
                                 "\"UNIT\",\"\",\"\",\"\",\"\"", "\"TYPE\",\"ID\",\"X\",\"X\",\"X\"", data});
  };
  FixOptions options = fix_file_options();
  options.include_risky = true;
  const FixOutcome out = fixed(loca("\"DATA\",\"BH1\",\"a" + e_acute + " " + dash + " " + e_acute + "z\",\"plain\",\"" +
                                    open + "q" + close + "\""),
                               options);
  ASSERT_EQ(out.applied.size(), 1u);
  const AppliedFix& f = out.applied[0];
  EXPECT_EQ(f.label, "Replace 5 non-ASCII characters with ASCII on line 35 (Rule 1)");
  struct Want {
    std::uint32_t start, end;
    std::string old_text;
  };
  // Characters counted from the record's first: `"DATA","BH1","a` is 15.
  const Want want[] = {{15, 20, e_acute + " " + dash + " " + e_acute}, {32, 35, open + "q" + close}};
  ASSERT_EQ(f.edits.size(), std::size(want));
  for (std::size_t k = 0; k < std::size(want); ++k) {
    EXPECT_EQ(f.edits[k].line, kCellLine) << k;
    EXPECT_EQ(f.edits[k].start, want[k].start) << k;
    EXPECT_EQ(f.edits[k].end, want[k].end) << k;
    EXPECT_EQ(f.edits[k].old_text, want[k].old_text) << k;
    EXPECT_EQ(f.edits[k].per_character, PerCharacter::Quoted) << k;
  }
  EXPECT_EQ(out.fixed, loca("\"DATA\",\"BH1\",\"ae - ez\",\"plain\",\"\"\"q\"\"\""));
}

TEST(ValueFixes, AByteOrderMarkAloneIsNoTypography) {
  FixOptions options = fix_file_options();
  options.include_risky = true;
  FixOutcome out = fixed("\xEF\xBB\xBF" + one_cell("X", "", "plain"), options);
  EXPECT_EQ(kinds(out.applied), std::vector<std::string_view>{"strip_bom"});
}

}  // namespace
}  // namespace qdl::fix
