/*
 * Checks how spreadsheet values turn into AGS4 text, first for a single cell and then for a whole
 * column. The CellText tests fill CellValue objects by hand and compare what cell_text writes,
 * then try the count that type_digits reads in front of a type suffix. The NumericColumns tests
 * mostly go through rewrite(), which lays texts out as one-column rows, has
 * rewrite_numeric_columns change them in place and hands back the texts with the notes. No
 * workbook is opened, so a failure here lies in the text and number rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sheets/sheets.hpp"

namespace s = qdl::sheets;
using Strings = std::vector<std::string>;

namespace {

// Sets the kind alone; the caller must then fill the one field that belongs to that kind, while
// Empty needs none.
s::CellValue of_kind(s::CellKind kind) {
  s::CellValue c;
  c.kind = kind;
  return c;
}

s::CellValue number(s::CellKind kind, double v) {
  s::CellValue c = of_kind(kind);
  c.number = v;
  return c;
}

s::CellValue boolean(bool v) {
  s::CellValue c = of_kind(s::CellKind::Bool);
  c.boolean = v;
  return c;
}

TEST(CellText, EveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  // Negative zero loses its sign here, unlike in the column rewriting below, which keeps "-0".
  // Only 2^63 itself comes out one lower, as the largest signed 64-bit integer; 1e19 lies further
  // out and is written in full, and -2^63 fits exactly.
  const std::pair<s::CellValue, std::string> cases[] = {
      {number(s::CellKind::Float, 7.0), "7"},
      {number(s::CellKind::Float, 7.25), "7.25"},
      {number(s::CellKind::Float, -0.0), "0"},
      {number(s::CellKind::Float, 0.1), "0.1"},
      {number(s::CellKind::Float, 1e-7), "0.0000001"},
      {number(s::CellKind::Float, 1e19), "10000000000000000000"},
      {number(s::CellKind::Float, 9223372036854775808.0), "9223372036854775807"},  // 2^63 saturates
      {number(s::CellKind::Float, -9223372036854775808.0), "-9223372036854775808"},
      {number(s::CellKind::Float, 1e300), "1" + std::string(300, '0')},
      {number(s::CellKind::Float, inf), "inf"},
      {number(s::CellKind::DateTime, 45306.0), "45306"},
      {number(s::CellKind::DateTime, 45306.5), "45306.5"},
      {of_kind(s::CellKind::Empty), ""},
      {boolean(true), "true"},
      {boolean(false), "false"},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(s::cell_text(cell), want) << cell.number;

  s::CellValue i = of_kind(s::CellKind::Integer);
  i.integer = -42;
  EXPECT_EQ(s::cell_text(i), "-42");
  // ISO dates and durations are passed through like plain text, outer spaces included, so nothing
  // is parsed or trimmed.
  for (const auto kind : {s::CellKind::Text, s::CellKind::DateTimeIso, s::CellKind::DurationIso}) {
    s::CellValue t = of_kind(kind);
    t.text = "  kept as is ";
    EXPECT_EQ(s::cell_text(t), "  kept as is ");
  }
  // The position in this list is cast to CellError below, so the names must stay in the order of
  // the enumerators.
  const std::string_view names[] = {"Div0", "NA", "Name", "Null", "Num", "Ref", "Value", "GettingData"};
  for (std::size_t k = 0; k < std::size(names); ++k) {
    s::CellValue e = of_kind(s::CellKind::Error);
    e.error = s::CellError(k);
    EXPECT_EQ(s::cell_text(e), names[k]);
  }
}

TEST(CellText, TypeDigits) {
  // Digits must fill the whole space before the suffix, and the suffix must match in case: "2dp"
  // gives nothing here, although a column of that type is still rewritten. 18446744073709551615 is
  // 2^64-1, the largest count that fits; one more gives no count instead of wrapping round to 0.
  const std::tuple<std::string_view, std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"2DP", "DP", 2},     {"0DP", "DP", 0},       {"02DP", "DP", 2}, {"DP", "DP", std::nullopt},
      {"2.5DP", "DP", std::nullopt}, {"X2DP", "DP", std::nullopt}, {"2dp", "DP", std::nullopt},
      {"3SCI", "SCI", 3},   {"3SCI", "SF", std::nullopt},
      {"18446744073709551615SF", "SF", 18446744073709551615u},
      {"18446744073709551616SF", "SF", std::nullopt},
  };
  for (const auto& [code, suffix, want] : cases) EXPECT_EQ(s::type_digits(code, suffix), want) << code;
}

// One column of the given type over the given texts; its notes to `notes`.
Strings rewrite(std::string type, const Strings& cells, std::vector<s::NumericNote>* notes = nullptr) {
  std::vector<Strings> rows;
  // Each text becomes a row of its own, so row k of the result answers to cells[k].
  for (const std::string& c : cells) rows.push_back({c});
  std::vector<s::NumericNote> said = s::rewrite_numeric_columns(std::vector<std::string>{std::move(type)}, rows);
  if (notes) *notes = std::move(said);
  Strings out;
  for (const Strings& r : rows) out.push_back(r[0]);
  return out;
}

TEST(NumericColumns, DecimalPlaces) {
  // 0.125 and 0.375 are held exactly, so they are true ties and go to the even digit: 0.12 and
  // 0.38. A comma, a leading space or a lone point makes the text no number, and it stays as it
  // was, while "+.5" and "5." do count as numbers.
  EXPECT_EQ(rewrite("2DP", {"1.5", "1e3", "-0", "n/a", "1,5", "", " 1.5", "0.125", "0.375", "2.675", "+.5", "5.", "."}),
            (Strings{"1.50", "1000.00", "-0.00", "n/a", "1,5", "", " 1.5", "0.12", "0.38", "2.67", "0.50", "5.00", "."}));
  EXPECT_EQ(rewrite("0DP", {"2.5", "3.5", "-1.2"}), (Strings{"2", "4", "-1"}));
  // What no double holds is written as held (and named: see Notes).
  EXPECT_EQ(rewrite("2DP", {"inf", "-Infinity", "NaN", "nan(1)", "1e999", "-1e-999"}),
            (Strings{"inf", "-Infinity", "NaN", "nan(1)", "1e999", "-1e-999"}));
  // White space around the type and its case do not matter; an inner space does; above 30 acts as 30.
  EXPECT_EQ(rewrite(" 2dp\t", {"1"}), (Strings{"1.00"}));
  EXPECT_EQ(rewrite("2 DP", {"1"}), (Strings{"1"}));
  EXPECT_EQ(rewrite("DP", {"1"}), (Strings{"1"}));
  EXPECT_EQ(rewrite("40DP", {"1"}), (Strings{"1." + std::string(30, '0')}));
}

TEST(NumericColumns, SignificantFiguresAndScientific) {
  // 12350 is a tie between 12300 and 12400 and goes to the even 124; 999.5 carries into a fourth
  // digit and becomes 1000. Zeros fill the places up to the point, with no exponent, and a zero is
  // not padded to three figures.
  EXPECT_EQ(rewrite("3SF", {"0", "-0", "12345", "12350", "1.2345", "0.012345", "999.5", "inf", "nan", "-12345"}),
            (Strings{"0", "-0", "12300", "12400", "1.23", "0.0123", "1000", "inf", "nan", "-12300"}));
  // The count is of digits after the point, so 2SCI shows three figures: 1234.5 becomes 1.23E3.
  // The exponent has neither a plus sign nor leading zeros.
  EXPECT_EQ(rewrite("2SCI", {"0.000123", "1234.5", "0", "-5", "inf"}),
            (Strings{"1.23E-4", "1.23E3", "0.00E0", "-5.00E0", "inf"}));
  EXPECT_EQ(rewrite("1SCI", {"0.00012"}), (Strings{"1.2E-4"}));
  EXPECT_EQ(rewrite("0SCI", {"56"}), (Strings{"6E1"}));
}

TEST(NumericColumns, OtherTypesAndShortRowsAreLeftAlone) {
  for (const char* type : {"X", "PA", "ID", "DT", "SF", "0SF", "00SF", "2SFX", ""})
    EXPECT_EQ(rewrite(type, {"1.23456"}), (Strings{"1.23456"}));
  // The first row has no second column and the second row holds no number there, so 1DP finds
  // nothing to rewrite and gives no note.
  std::vector<Strings> rows{{"1.5"}, {"2", "extra"}};
  EXPECT_TRUE(s::rewrite_numeric_columns(Strings{"X", "1DP"}, rows).empty());
  EXPECT_EQ(rows, (std::vector<Strings>{{"1.5"}, {"2", "extra"}}));
}

TEST(NumericColumns, DigitsADoubleDoesNotHoldAreRoundedInTheText) {
  // More figures than a double holds, or 17 that it rounds: the text's own digits, ties to even.
  EXPECT_EQ(rewrite("2DP", {"12345678901234567.891", "12345678901234567", "0.125000000000000000001"}),
            (Strings{"12345678901234567.89", "12345678901234567.00", "0.13"}));
  EXPECT_EQ(rewrite("3SF", {"1234567890123456789012", "1.23450000000000000001", "-99950000000000000000001"}),
            (Strings{"1230000000000000000000", "1.23", "-100000000000000000000000"}));
  // The second text rounds up to 10.00E-5, so the carry has to move the exponent as well: 1.00E-4.
  EXPECT_EQ(rewrite("2SCI", {"1.234999999999999999999", "9.999999999999999999e-5"}), (Strings{"1.23E0", "1.00E-4"}));
  // A result past a double's 17 figures would show its binary expansion.
  EXPECT_EQ(rewrite("20DP", {"123.4"}), (Strings{"123.40000000000000000000"}));
  // The double nearest to 1e23 is slightly below it and would print as 99999999999999991611392.
  EXPECT_EQ(rewrite("0DP", {"1e23"}), (Strings{"100000000000000000000000"}));
  EXPECT_EQ(rewrite("20SCI", {"2.675"}), (Strings{"2.67500000000000000000E0"}));
  // A double that holds the text keeps the double's rounding: 2.675 lies below its text.
  EXPECT_EQ(rewrite("2DP", {"2.675", "1e22"}), (Strings{"2.67", "10000000000000000000000.00"}));
}

TEST(NumericColumns, NotesNameWhatChangedBeyondTheForm) {
  using K = s::NumericNote::Kind;
  struct Case {
    const char* type;
    Strings cells;
    std::vector<std::tuple<K, std::uint64_t, std::string, std::string>> notes;  // kind, cells, first, written
  };
  // A number counts as Rounded only if its value changes: under 2SF, 1230 and the tie 1250 both
  // become 1200, which makes two, while 12.0 to 12 changes the form only. NoCount counts the
  // numbers alone, so "x" and the empty text are left out of the 2.
  const Case cases[] = {
      {"6DP", {"24", "5.", "-0", "", "n/a"}, {}},
      {"1SCI", {"5.4E-011", "0.5"}, {}},
      {"2SF", {"1230", "1200", "1250", "12.0"}, {{K::Rounded, 2, "1230", "1200"}}},
      {"0SF", {"123.4", "x", "", "7"}, {{K::NoCount, 2, "123.4", ""}}},
      {"2 DP", {"1"}, {{K::NoCount, 1, "1", ""}}},
      {"-1DP", {"1"}, {{K::NoCount, 1, "1", ""}}},
      {"SCI", {"1"}, {{K::NoCount, 1, "1", ""}}},
      {"2DP", {"1e400", "2.675", "-inf", "1e-400", "1.999"},
       {{K::NotADouble, 3, "1e400", ""}, {K::Rounded, 2, "2.675", "2.67"}}},
  };
  for (const Case& c : cases) {
    std::vector<s::NumericNote> notes;
    rewrite(c.type, c.cells, &notes);
    // Stops on a difference in length, because the loop below uses the same index for both lists.
    ASSERT_EQ(notes.size(), c.notes.size()) << c.type;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      EXPECT_EQ(std::tie(notes[i].kind, notes[i].cells, notes[i].first, notes[i].first_written), c.notes[i]) << c.type;
      EXPECT_EQ(notes[i].column, 0u);
    }
  }
}

}  // namespace
