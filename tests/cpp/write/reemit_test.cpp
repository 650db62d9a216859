#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/parser.hpp"
#include "write/write.hpp"

using namespace qdl;

namespace {

text::ParsedFile parse_bytes(std::string_view bytes) {
  text::ParseOptions options;
  options.lossy = true;
  auto parsed = text::parse_document(bytes, options);
  EXPECT_TRUE(parsed);
  return std::move(parsed).value();
}

std::string reemit(std::string_view bytes) {
  auto out = write::reemit_parsed(parse_bytes(bytes));
  EXPECT_TRUE(out) << (out ? "" : out.error().text);
  return out ? *out : std::string();
}

}  // namespace

TEST(Reemit, NormalisesLayoutButNotValues) {
  // LF line ends, unquoted fields, a BOM, blank lines, a short UNIT row and
  // one with an empty field past its headings, no TYPE row, a short DATA row,
  // a repeated group and a doubled quote.
  const std::string source =
      "\xEF\xBB\xBF\"GROUP\",\"PROJ\"\n"
      "\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\n"
      "\"UNIT\",\"\"\n"
      "\"DATA\",P1,\" 1.50 \"\n"
      "\n\n"
      "\"GROUP\",\"LOCA\"\n"
      "\"HEADING\",\"LOCA_ID\"\n"
      "\"UNIT\",\"\",\"\"\n"
      "\"TYPE\",\"ID\"\n"
      "\"DATA\",\"say \"\"hi\"\"\"\n"
      "\"DATA\"\n"
      "\"GROUP\",\"PROJ\"\n"
      "\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\n"
      "\"UNIT\",\"\"\n"
      "\"DATA\",\"P2\",\"again\"\n";
  EXPECT_EQ(reemit(source),
            "\"GROUP\",\"PROJ\"\r\n"
            "\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\r\n"
            "\"UNIT\",\"\",\"\"\r\n"
            "\"TYPE\",\"\",\"\"\r\n"
            "\"DATA\",\"P1\",\" 1.50 \"\r\n"
            "\"DATA\",\"P2\",\"again\"\r\n"
            "\r\n"
            "\"GROUP\",\"LOCA\"\r\n"
            "\"HEADING\",\"LOCA_ID\"\r\n"
            "\"UNIT\",\"\"\r\n"
            "\"TYPE\",\"ID\"\r\n"
            "\"DATA\",\"say \"\"hi\"\"\"\r\n"
            "\"DATA\",\"\"\r\n");
}

TEST(Reemit, MatricesHoldTheSameLines) {
  const auto file = parse_bytes("\"GROUP\",\"A\"\r\n\"HEADING\",\"X\",\"Y\"\r\n\"DATA\",\"1\"\r\n\"DATA\",\"2\",\"3\",\"4\"\r\n");
  const auto groups = write::matrices_from_parsed(file);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].code, "A");
  const std::vector<std::vector<std::string>> expected = {
      {"HEADING", "X", "Y"}, {"UNIT", "", ""}, {"TYPE", "", ""}, {"DATA", "1", ""}, {"DATA", "2", "3"}};
  EXPECT_EQ(groups[0].lines, expected);
}

TEST(Reemit, ReemitReadsBackToTheSameGroups) {
  const std::string source =
      "\"GROUP\",\"TRAN\"\r\n\"HEADING\",\"TRAN_AGS\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n\"DATA\",\"4.1\"\r\n"
      "\r\n"
      "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_NATE\"\r\n\"UNIT\",\"\",\"m\"\r\n"
      "\"TYPE\",\"ID\",\"2DP\"\r\n\"DATA\",\"BH \"\"1\"\"\",\"0.10\"\r\n";
  const std::string once = reemit(source);
  EXPECT_EQ(once, source);  // already in the written form: nothing changes
  EXPECT_EQ(reemit(once), once);
}

// Whatever cannot be written as it was read refuses the whole text.
TEST(Reemit, WhatCannotBeWrittenWholeIsRefused) {
  const std::string a = "\"GROUP\",\"A\"\r\n\"HEADING\",\"X\",\"Y\"\r\n";
  struct Case {
    std::string source;
    std::string refusal;
  };
  const Case cases[] = {
      {a + "\"DATA\",\"two\r\nlines\"\r\n",
       "DATA row at line 3 in group A holds a line break under heading X (AGS4 Rule 6) \u2014 re-emitted parsed cells "
       "cannot contain an embedded CR/LF; fix_file folds line breaks inside fields into spaces."},
      {"\"GROUP\",\"A\"\r\n\"DATA\",\"1\",\"2\"\r\n",
       "group A has no HEADING row (GROUP row on line 1), so a re-emit would have no headings to read its DATA rows "
       "under. Add the group's HEADING, UNIT and TYPE rows, or leave the group out."},
      {"\"GROUP\",\"A\"\r\n\"HEADING\"\r\n",
       "group A has a HEADING row that names no heading (line 2), so a re-emit would have no headings to read its "
       "DATA rows under. Add the group's HEADING, UNIT and TYPE rows, or leave the group out."},
      {a + "\"DATA\",\"1\"\r\n\"DATA\",\"1\",\"2\",\"3\"\r\n",
       "row at line 4 in group A has 3 field(s) but A declares 2 heading(s) (AGS4 Rules 4/5) \u2014 the extra value(s) "
       "belong to no heading, so this row cannot be written back whole; the usual cause is a value containing a "
       "comma that lost its quotes."},
      // A row is measured by the HEADING row of its own block, not by the group's last.
      {"\"GROUP\",\"A\"\r\n\"HEADING\",\"X\"\r\n\"DATA\",\"1\",\"2\"\r\n" + a + "\"DATA\",\"1\",\"2\"\r\n",
       "row at line 3 in group A has 2 field(s) but A declares 1 heading(s) (AGS4 Rules 4/5) \u2014 the extra value(s) "
       "belong to no heading, so this row cannot be written back whole; the usual cause is a value containing a "
       "comma that lost its quotes."},
      // A UNIT row is measured by the HEADING row of its own block too.
      {"\"GROUP\",\"A\"\r\n\"HEADING\",\"X\"\r\n\"UNIT\",\"\",\"m\"\r\n" + a + "\"DATA\",\"1\",\"2\"\r\n",
       "UNIT row at line 3 in group A has 2 field(s) but A declares 1 heading(s) (AGS4 Rule 4) \u2014 the extra "
       "value(s) belong to no heading, so this row cannot be written back whole; the usual cause is a heading left "
       "out of the HEADING row."},
      // Text a field's quoting cut off: after its closing quote, or with its quote left open.
      {a + "\"DATA\",\"1\",\"Area \"C\" Development\"\r\n",
       "DATA row at line 3 in group A has text after the closing quote of field 2 (AGS4 Rule 5) \u2014 the field ends "
       "at that quote and the text after it belongs to no field, so this row cannot be written back whole; the usual "
       "cause is a quote inside a value that is not doubled (\"\")."},
      {a + "\"DATA\",\"1\",\"open, to the end\r\n\"DATA\",\"2\",\"x\"\r\n",
       "DATA row at line 3 in group A leaves the quote of field 2 open to the line's end (AGS4 Rule 5), so this row "
       "cannot be written back as the file holds it; close the quote, doubling any quote inside the value (\"\")."},
      // The first line decides, whatever kind of loss.
      {a + "\"DATA\",\"1\",\"2\",\"3\"\r\n\"DATA\",\"1\"x,\"2\"\r\n",
       "row at line 3 in group A has 3 field(s) but A declares 2 heading(s) (AGS4 Rules 4/5) \u2014 the extra value(s) "
       "belong to no heading, so this row cannot be written back whole; the usual cause is a value containing a "
       "comma that lost its quotes."},
      {a + "\"DATA\",\"1\"x,\"2\"\r\n\"DATA\",\"1\",\"2\",\"3\"\r\n",
       "DATA row at line 3 in group A has text after the closing quote of field 1 (AGS4 Rule 5) \u2014 the field ends "
       "at that quote and the text after it belongs to no field, so this row cannot be written back whole; the usual "
       "cause is a quote inside a value that is not doubled (\"\")."},
      // Bytes read as U+FFFD, on the line of the first: the line inside a quoted field counts.
      {a + "\"DATA\",\"1\",\"two\r\nCaf\xE9\"\r\n\"DATA\",\"\xE8\",\"\"\r\n",
       "file is not valid UTF-8: the document holds bytes on line 4 that do not decode as UTF-8 (each would stand as "
       "U+FFFD); if it is in another encoding, encoding= (for example windows-1252) reads it"},
  };
  for (const Case& c : cases) {
    auto out = write::reemit_parsed(parse_bytes(c.source));
    ASSERT_FALSE(out) << c.source;
    EXPECT_EQ(out.error().text, c.refusal);
  }
}
