/*
 * Checks two ends of a pipeline: AGS4 bytes read into groups of trimmed, unescaped cells, and
 * headings with rows rendered as CSV or JSON text. The reader tests build small documents with
 * doc, read them under strict or recovering options, then compare cells through row_of or whole
 * messages through error_of. The render tests are tables of input and exact output and do not go
 * through the reader. Error texts are matched word for word, so rewording a message breaks these
 * tests.
 */
#include "text/raw_groups.hpp"

#include <gtest/gtest.h>

#include "text/render.hpp"

namespace t = qdl::text;
using Strings = std::vector<std::string>;

namespace {

std::string doc(std::string_view group, std::string_view headings, std::string_view body = "") {
  return "\"GROUP\",\"" + std::string(group) + "\"\n\"HEADING\"," + std::string(headings) + "\n" + std::string(body);
}

// Walks the headings, not the row's own fields, so a short row comes back padded with empty
// strings. The row r must exist, because the cell is dereferenced unchecked.
Strings row_of(const t::RawGroup& g, std::size_t r) {
  Strings out;
  for (std::size_t c = 0; c < g.headings.size(); ++c) out.emplace_back(*t::raw_cell(g, r, c));
  return out;
}

std::string error_of(std::string_view bytes, t::ReadOptions opt = {}) {
  auto r = t::read_groups_raw_from_bytes(bytes, opt);
  EXPECT_FALSE(r.has_value());
  // EXPECT_FALSE does not stop the function, so an unexpected success still gets here; the marker
  // text then fails the caller's comparison without touching an absent error.
  return r ? "<read>" : t::core_error_message(r.error());
}

TEST(RawGroups, DuplicateHeadings) {
  // The second heading equals the first only after trimming, so this also shows that names are
  // compared trimmed.
  const std::string three = doc("LOCA", "\"A\",\" A \",\"B\"");
  EXPECT_EQ(error_of(three),
            "duplicate heading A in group LOCA (AGS4 Rule 7) \u2014 reading it would silently merge two columns; "
            "re-read in recovery mode to keep both, suffixed __2, __3, \u2026");
  t::ReadOptions recover;
  recover.recover_duplicate_headings = true;
  auto r = t::read_groups_raw_from_bytes(three, recover);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->groups.at("LOCA").headings, (Strings{"A", "A__2", "B"}));
  r = t::read_groups_raw_from_bytes(doc("G", "\"A\",\"A\",\"A\""), recover);
  EXPECT_EQ(r->groups.at("G").headings, (Strings{"A", "A__2", "A__3"}));
  // The second plain A would become A__2, which the document already uses, so recovery still
  // reports a duplicate, now of the suffixed name.
  EXPECT_EQ(error_of(doc("G", "\"A\",\"A__2\",\"A\""), recover).substr(0, 33), "duplicate heading A__2 in group G");
}

TEST(RawGroups, RaggedRowsAndShortRows) {
  std::string body;
  for (int i = 3; i < 12; ++i) body += "\"DATA\",\"x\",\"y\",\"z\"\n";
  const std::string ragged = doc("LOCA", "\"A\",\"B\",\"C\"", body + "\"DATA\",\"1\",\"2\",\"3\",\"4\",\"5\"\n");
  EXPECT_EQ(error_of(ragged),
            "row at line 12 in group LOCA has 5 field(s) but LOCA declares 3 heading(s) (AGS4 Rules 4/5) \u2014 the "
            "extra value(s) belong to no heading, so this row cannot be read faithfully; the usual cause is a value "
            "containing a comma that lost its quotes. Re-read with ExcessFields::Truncate to discard them "
            "deliberately.");
  t::ReadOptions truncate;
  truncate.excess_fields = t::ExcessFields::Truncate;
  auto r = t::read_groups_raw_from_bytes(ragged, truncate);
  ASSERT_TRUE(r.has_value());
  const auto& g = r->groups.at("LOCA");
  EXPECT_EQ(row_of(g, 9), (Strings{"1", "2", "3"}));
  // The row held five fields, but after truncation column 3 lies past the three headings and gives
  // no value. Row 10 is likewise past the ten rows.
  EXPECT_FALSE(t::raw_cell(g, 9, 3).has_value());
  EXPECT_FALSE(t::raw_cell(g, 10, 0).has_value());

  // Too few fields is no error even with default options; only excess ones are.
  r = t::read_groups_raw_from_bytes(doc("G", "\"A\",\"B\",\"C\"", "\"DATA\",\" v \"\n"), {});
  EXPECT_EQ(row_of(r->groups.at("G"), 0), (Strings{"v", "", ""}));

  // No HEADING row at all: a one-cell row is ragged against 0 headings.
  const std::string headless = "\"GROUP\",\"G\"\n\"DATA\",\"x\"\n";
  EXPECT_EQ(error_of(headless).substr(0, 55), "row at line 2 in group G has 1 field(s) but G declares ");
  r = t::read_groups_raw_from_bytes(headless, truncate);
  EXPECT_TRUE(r->groups.at("G").headings.empty());
  // Truncating to zero headings drops the value but keeps the row itself.
  EXPECT_EQ(r->groups.at("G").parsed.rows.size(), 1u);
}

TEST(RawGroups, UnitsTypesCodesAndWhiteSpace) {
  // Two units are padded to the four headings and five types are cut to four. Trimming also covers
  // the no-break space (U+00A0) and the ideographic space (U+3000).
  auto r = t::read_groups_raw_from_bytes(
      doc("G", "\"A\",\"B\",\"C\",\"D\"",
          "\"UNIT\",\" m \",\"kPa\"\n\"TYPE\",\"X\",\"2DP\",\"X\",\"X\",\"X\"\n"
          "\"DATA\",\"\xC2\xA0x\xE3\x80\x80\",\"a\"\"b\"\n"
          "\"GROUP\",\" G\"\n\"HEADING\",\"Z\"\n"
          "\"GROUP\",\"N\"\n\"HEADING\",\"A\"\n"),
      {});
  ASSERT_TRUE(r.has_value());
  // The second GROUP trims to the same code, so it is listed once, and its lone heading Z does not
  // replace the first four.
  EXPECT_EQ(r->order, (Strings{"G", "N"}));
  const auto& g = r->groups.at("G");
  EXPECT_EQ(g.units, (Strings{"m", "kPa", "", ""}));
  EXPECT_EQ(g.types, (Strings{"X", "2DP", "X", "X"}));
  EXPECT_EQ(row_of(g, 0), (Strings{"x", "a\"b", "", ""}));
  // Without a TYPE row the list stays empty instead of being padded to the heading count.
  EXPECT_TRUE(r->groups.at("N").types.empty());
  EXPECT_TRUE(g.parsed.headings.empty());
}

TEST(RawGroups, FailuresAndEmptyResults) {
  // Text without any group row reads successfully as an empty result.
  for (std::string_view empty : {"", "hello\n", "\n\n"}) {
    auto r = t::read_groups_raw_from_bytes(empty, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->order.empty());
    EXPECT_TRUE(r->groups.empty());
  }
  EXPECT_EQ(error_of("\"GROUP\",\"G\"\n\"DATA\",\"\xFF\"\n"), "schema error: input is not valid UTF-8");
  EXPECT_EQ(error_of("\"DATA\",\"x\"\n\"GROUP\",\"G\"\n"), "schema error: DATA row before any GROUP");
  EXPECT_EQ(error_of("\"GROUP\"\n"), "schema error: GROUP row missing group code");
  EXPECT_EQ(error_of("\"**PROJ\"\n"), "schema error: unsupported AGS edition 3.x (AGS3 format)");
  auto missing = t::read_groups_raw_from_path("/nonexistent/x.ags", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(t::core_error_message(missing.error()),
            "schema error: open AGS4 file: No such file or directory (os error 2)");
  EXPECT_EQ(t::core_error_message(t::CoreError::not_found("a.ags")), "file not found: a.ags");
  // The error is built by hand, as provoking it would take over 4 GiB of text.
  EXPECT_EQ(t::core_error_message(t::read_error_from_parse({t::ParseErrc::TooLarge, {}})),
            "schema error: file too large: decoded text exceeds the 4 GiB span space");
}

TEST(Render, Csv) {
  using Rows = std::vector<Strings>;
  // Rows are fitted to the header: short ones padded, long ones cut. With no headings, the header
  // and both rows each leave a bare newline, hence three. Surrounding blanks are neither trimmed
  // nor quoted.
  const std::tuple<Strings, Rows, std::string_view> cases[] = {
      {{"A", "B"}, {{"1", "x,y"}}, "A,B\n1,\"x,y\"\n"},
      {{"A"}, {{"say \"hi\""}}, "A\n\"say \"\"hi\"\"\"\n"},
      {{"A"}, {{"a\r\nb"}}, "A\n\"a\r\nb\"\n"},
      {{"A", "B", "C"}, {{"v"}}, "A,B,C\nv,,\n"},
      {{"A", "B"}, {{"1", "2", "3", "4"}}, "A,B\n1,2\n"},
      {{"A", "B"}, {}, "A,B\n"},
      {{}, {{"x"}, {}}, "\n\n\n"},
      {{"A", "A"}, {{"1", "2"}}, "A,A\n1,2\n"},
      {{" a ", "\xC3\xA9"}, {{"\t", ""}}, " a ,\xC3\xA9\n\t,\n"},
  };
  for (const auto& [h, rows, want] : cases) EXPECT_EQ(t::render_rows_csv(h, rows), want);
}

TEST(Render, Json) {
  using Rows = std::vector<Strings>;
  // A repeated heading keeps its first position but takes the last value: A, B, A with 1, 2, 3
  // gives A as 3, then B as 2. Control characters below 0x20 are escaped, while 0x7F, the slash
  // and non-ASCII text pass through unchanged.
  const std::tuple<Strings, Rows, std::string_view> cases[] = {
      {{"A"}, {}, "[]\n"},
      {{}, {{"x"}, {}}, "[\n  {},\n  {}\n]\n"},
      {{"A", "B", "C"}, {{"v"}}, "[\n  {\n    \"A\": \"v\",\n    \"B\": \"\",\n    \"C\": \"\"\n  }\n]\n"},
      {{"A", "B"}, {{"1", "2", "3", "4"}}, "[\n  {\n    \"A\": \"1\",\n    \"B\": \"2\"\n  }\n]\n"},
      {{"A", "B", "A"}, {{"1", "2", "3"}}, "[\n  {\n    \"A\": \"3\",\n    \"B\": \"2\"\n  }\n]\n"},
      {{"K"}, {{"\xC3\xA9\xE4\xB8\xAD\t\x1F\x7F/\"\\"}, {"\x0B"}},
       "[\n  {\n    \"K\": \"\xC3\xA9\xE4\xB8\xAD\\t\\u001f\x7F/\\\"\\\\\"\n  },\n  {\n    \"K\": \"\\u000b\"\n  }\n]\n"},
  };
  for (const auto& [h, rows, want] : cases) EXPECT_EQ(t::render_rows_json(h, rows), want);
}

}  // namespace
