#include "text/parser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "text/document.hpp"
#include "text/encoding.hpp"
#include "unicode/unicode.hpp"

namespace t = qdl::text;

namespace {

t::ParsedFile parse_ok(std::string_view input, t::ParseOptions opt = {}) {
  auto r = t::parse_document(input, opt);
  if (!r) ADD_FAILURE() << "parse failed: " << t::parse_error_debug(r.error());
  return r ? std::move(r).value() : t::ParsedFile{};
}

t::ParseError parse_err(std::string_view input, t::ParseOptions opt = {}) {
  auto r = t::parse_document(input, opt);
  EXPECT_FALSE(r.has_value());
  return r ? t::ParseError{t::ParseErrc::NotAgs4, "<parsed>"} : r.error();
}

std::vector<std::string> cells(const t::ParsedGroup& g, const t::DataRow& row) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < row.cell_count; ++i) out.emplace_back(*t::group_cell(g, row, i));
  return out;
}

using Strings = std::vector<std::string>;

TEST(Parser, MinimalDocumentWithMixedLineEnds) {
  auto f = parse_ok("\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\"\r\n\"DATA\",\"P1\"");
  ASSERT_EQ(f.group_order, Strings{"PROJ"});
  const auto& g = f.groups.at("PROJ");
  EXPECT_EQ(g.headings, Strings{"PROJ_ID"});
  EXPECT_EQ(g.heading_line, 2u);
  ASSERT_EQ(g.rows.size(), 1u);
  EXPECT_EQ(g.rows[0].line, 3u);
  EXPECT_EQ(cells(g, g.rows[0]), Strings{"P1"});
  ASSERT_EQ(f.records.size(), 3u);
  EXPECT_TRUE(f.records[0].ended_crlf);
  EXPECT_TRUE(f.records[1].ended_crlf);
  EXPECT_FALSE(f.records[2].ended_crlf);
  EXPECT_EQ(t::record_text(f, f.records[1]), "\"HEADING\",\"PROJ_ID\"");
  EXPECT_EQ(f.record_count, 3u);
  EXPECT_TRUE(f.text_is_source);
  EXPECT_EQ(f.input_len, 48u);
}

TEST(Parser, LineBreaksInsideQuotesAndUnterminatedQuotes) {
  // A quoted cell holding CR LF: one record, and the next record starts two lines later.
  auto f = parse_ok("\"GROUP\",\"G\"\n\"DATA\",\"a\r\nb\"\n\"DATA\",\"c\"\n");
  const auto& g = f.groups.at("G");
  ASSERT_EQ(g.rows.size(), 2u);
  EXPECT_EQ(cells(g, g.rows[0]), Strings{"a\r\nb"});
  EXPECT_EQ(g.rows[0].line, 2u);
  EXPECT_EQ(g.rows[1].line, 4u);

  // An open quote followed by a quoted DATA tag ends the record at that break.
  f = parse_ok("\"GROUP\",\"G\"\n\"DATA\",\"open\n\"DATA\",\"next\"\n");
  const auto& g2 = f.groups.at("G");
  ASSERT_EQ(g2.rows.size(), 2u);
  EXPECT_EQ(cells(g2, g2.rows[0]), Strings{"open"});
  EXPECT_EQ(cells(g2, g2.rows[1]), Strings{"next"});
  EXPECT_EQ(g2.rows[1].line, 3u);

  // ... but not by an unquoted DATA: the break stays inside the field.
  f = parse_ok("\"GROUP\",\"G\"\n\"DATA\",\"open\nDATA,x\n");
  const auto& g3 = f.groups.at("G");
  ASSERT_EQ(g3.rows.size(), 1u);
  EXPECT_EQ(cells(g3, g3.rows[0]), Strings{"open\nDATA,x\n"});
}

// A line whose cells do not hold its text, because a field's quoting cut some
// of it off: text after the closing quote (dropped up to the next comma or
// the line's end) or a quote open to the line's end. The first such line is
// noted with its group, tag and field, whichever way the parse reads the
// record (borrowed from the input, decoded apart, or decoded whole first).
TEST(Parser, TextLostToQuotingIsNotedByLineAndField) {
  using Kind = t::LostText::Kind;
  const std::string head = "\"GROUP\",\"G\"\r\n\"HEADING\",\"A\",\"B\"\r\n";
  struct Case {
    std::string input;
    std::optional<Kind> kind;
    std::uint32_t line = 0;
    std::string_view tag;
    std::uint32_t field = 0;
    std::string_view lost = {};  // AfterQuote: what the field loses (text_after_closing_quotes)
    std::size_t lines = 1;       // how many lines lose text (quote_loss_records)
  };
  const Case cases[] = {
      {head + "\"DATA\",\"1\",\"Area \"C\" Development\"\r\n", Kind::AfterQuote, 3, "DATA", 2, "C\" Development\""},
      {head + "\"DATA\",\"1\" ,\"x\"\r\n", Kind::AfterQuote, 3, "DATA", 1, " "},  // a space is text too
      {head + "\"DATA\"x,\"1\",\"x\"\r\n", Kind::AfterQuote, 3, "DATA", 0, "x"},
      {head + "\"UNIT\",\"\",\"m\"m\r\n", Kind::AfterQuote, 3, "UNIT", 2, "m"},
      {"\"GROUP\",\"G\" \r\n\"HEADING\",\"A\"\r\n", Kind::AfterQuote, 1, "GROUP", 1, " "},
      {head + "\"DATA\",\"1\",\"open, still open\r\n\"DATA\",\"2\",\"x\"\r\n", Kind::OpenQuote, 3, "DATA", 2},
      {head + "\"DATA\",\"1\",\"open to the end", Kind::OpenQuote, 3, "DATA", 2},
      // The first line decides, and a later field of it does not replace an earlier one.
      {head + "\"DATA\",\"1\"x,\"y\"z\r\n\"DATA\",\"1\",\"open\r\n", Kind::AfterQuote, 3, "DATA", 1, "x", 2},
      // Nothing lost: doubled quotes, a quote inside an unquoted field, a quoted line break.
      {head + "\"DATA\",\"say \"\"hi\"\"\",a\"b\r\n\"DATA\",\"two\r\nlines\"\r\n", std::nullopt, 0, "", 0, "", 0},
  };
  t::ParseOptions cp1252;
  cp1252.encoding = t::resolve_encoding("windows-1252");
  t::ParseOptions without_records;
  without_records.keep_records = false;
  for (const Case& c : cases) {
    // As it is, decoded apart (a byte above 127 on the line, in windows-1252) and decoded whole (UTF-16).
    std::string apart = c.input;
    if (const std::size_t one = apart.find("\"1\""); one != std::string::npos) apart.replace(one, 3, "\"\xE9\"");
    std::u16string wide;
    for (unsigned char ch : c.input) wide.push_back(char16_t(ch));
    std::string utf16 = "\xFF\xFE";
    for (char16_t ch : wide) utf16 += std::string{char(ch & 0xFF), char(ch >> 8)};
    for (const auto& [input, options] : {std::pair{c.input, t::ParseOptions{}}, std::pair{c.input, without_records},
                                         std::pair{apart, cp1252}, std::pair{utf16, t::ParseOptions{}}}) {
      const t::ParsedFile f = parse_ok(input, options);
      ASSERT_EQ(f.quote_loss.has_value(), c.kind.has_value()) << c.input;
      // Every line that loses text is kept, whatever keep_records says; its text tells what it loses.
      ASSERT_EQ(f.quote_loss_records.size(), c.lines) << c.input;
      if (!c.kind) continue;
      EXPECT_EQ(f.quote_loss_records[0].line, c.line) << c.input;
      const auto lost = t::text_after_closing_quotes(t::record_text(f, f.quote_loss_records[0]));
      ASSERT_EQ(lost.size() != 0, *c.kind == Kind::AfterQuote) << c.input;
      if (!lost.empty()) {
        EXPECT_EQ(std::pair(lost[0].field, lost[0].text), std::pair(c.field, c.lost)) << c.input;
      }
      EXPECT_EQ(f.quote_loss->kind, *c.kind) << c.input;
      EXPECT_EQ(f.quote_loss->line, c.line) << c.input;
      EXPECT_EQ(f.quote_loss->group, std::optional<std::string>("G")) << c.input;
      EXPECT_EQ(f.quote_loss->tag, c.tag) << c.input;
      EXPECT_EQ(f.quote_loss->field, c.field) << c.input;
    }
  }
}

TEST(Parser, ByteOrderMarkAndLoneCarriageReturns) {
  auto f = parse_ok("\xEF\xBB\xBF\"GROUP\",\"A\"\r\"HEADING\",\"X\"\r\"DATA\",\"1\"\r");
  EXPECT_TRUE(f.had_bom);
  EXPECT_EQ(t::record_text(f, f.records[0]), "\"GROUP\",\"A\"");
  ASSERT_EQ(f.group_records.size(), 1u);
  EXPECT_EQ(f.group_records[0].offset, 0u);
  ASSERT_EQ(f.records.size(), 3u);
  for (const auto& r : f.records) EXPECT_FALSE(r.ended_crlf);
  EXPECT_EQ(f.records[2].line, 3u);
  EXPECT_EQ(f.groups.at("A").rows[0].line, 3u);
}

TEST(Parser, RepeatedGroupsMergeIntoOne) {
  auto f = parse_ok(
      "\"GROUP\",\"G\"\n\"HEADING\",\"A\"\n\"DATA\",\"1\"\n\n"
      "\"GROUP\",\"H\"\n\"DATA\",\"x\"\n"
      "\"GROUP\",\"G\"\n\"HEADING\",\"B\",\"C\"\n\"DATA\",\"2\",\"3\"\n");
  EXPECT_EQ(f.group_order, (Strings{"G", "H"}));
  ASSERT_EQ(f.group_records.size(), 3u);
  EXPECT_EQ(f.group_records[2].line, 7u);
  const auto& g = f.groups.at("G");
  EXPECT_EQ(g.headings, (Strings{"B", "C"}));
  EXPECT_EQ(g.heading_line, 8u);
  EXPECT_EQ(g.group_line, 1u);
  EXPECT_EQ(g.group_offset, 0u);
  ASSERT_EQ(g.rows.size(), 2u);
  EXPECT_EQ(cells(g, g.rows[1]), (Strings{"2", "3"}));
  // Each block keeps its own header rows and where its rows begin.
  ASSERT_EQ(g.blocks.size(), 2u);
  EXPECT_EQ(g.blocks[0].group_line, 1u);
  EXPECT_EQ(g.blocks[0].first_row, 0u);
  EXPECT_EQ(g.blocks[0].headings, (Strings{"A"}));
  EXPECT_EQ(g.blocks[0].heading_line, 2u);
  EXPECT_EQ(g.blocks[1].group_line, 7u);
  EXPECT_EQ(g.blocks[1].first_row, 1u);
  EXPECT_EQ(g.blocks[1].headings, (Strings{"B", "C"}));
  EXPECT_FALSE(g.blocks[1].unit_line);
  EXPECT_TRUE(f.groups.at("H").blocks.empty());
  // The blank line is a record and nothing else.
  EXPECT_EQ(f.records.size(), 9u);
  EXPECT_EQ(t::record_text(f, f.records[3]), "");
}

TEST(Parser, RowsKeepTheirFieldCounts) {
  auto f = parse_ok("\"GROUP\",\"G\"\n\"HEADING\",\"A\",\"B\",\"C\"\n\"DATA\",\"1\"\n\"DATA\",\"1\",\"2\",\"3\",\"4\"\n\"DATA\"\n");
  const auto& g = f.groups.at("G");
  ASSERT_EQ(g.rows.size(), 3u);
  EXPECT_EQ(g.rows[0].cell_count, 1u);
  EXPECT_EQ(t::row_cells_padded(g, g.rows[0], 3), (Strings{"1", "", ""}));
  EXPECT_FALSE(t::group_cell(g, g.rows[0], 1).has_value());
  EXPECT_EQ(g.rows[1].cell_count, 4u);
  EXPECT_EQ(t::row_cells_padded(g, g.rows[1], 3), (Strings{"1", "2", "3"}));
  EXPECT_EQ(g.rows[2].cell_count, 0u);
  EXPECT_EQ(t::row_cell_spans(g, g.rows[1]).size(), 4u);
}

TEST(Parser, DoubledQuotesReadAsOneFromACopyAfterTheRecords) {
  // The input is kept as the text, so the copy follows the whole input, and
  // so does a record decoded apart (a Shift_JIS character); a text decoded
  // record by record (most records in Shift_JIS) holds the copy after its record.
  const std::string doc = "\"GROUP\",\"G\"\n\"DATA\",\"a\"\"b\",\"plain\"\n\"DATA\",\"z\"\n";
  const std::string one_shift_jis = "\"DATA\",\"\x82\xA0\"\n";
  std::string many_shift_jis;
  for (int i = 0; i < 10000; ++i) many_shift_jis += one_shift_jis;
  struct Case {
    std::string_view label;
    std::string after;  // the rows after the doubled quote's
    bool kept;          // the input is the text
  };
  for (const Case& c : {Case{"utf-8", "\"DATA\",\"\xC3\xA9\"\n", true}, Case{"shift_jis", one_shift_jis, true},
                        Case{"shift_jis", many_shift_jis, false}}) {
    t::ParseOptions options;
    options.encoding = t::resolve_encoding(c.label);
    const std::string input = doc + c.after;
    auto f = parse_ok(input, options);
    const auto& g = f.groups.at("G");
    EXPECT_EQ(*t::group_cell(g, g.rows[0], 0), "a\"b");
    EXPECT_EQ(*t::group_cell(g, g.rows[0], 1), "plain");
    EXPECT_EQ(*t::group_cell(g, g.rows[2], 0), c.label == "utf-8" ? "\xC3\xA9" : "\xE3\x81\x82");
    const auto span = g.cells[g.rows[0].first_cell];
    EXPECT_GE(span.start, f.records[1].end);  // never inside the record's own text
    if (c.kept) EXPECT_GE(span.start, input.size());
    else EXPECT_LE(span.end, f.records[2].start);
    EXPECT_EQ(f.records[3].apart, c.kept && c.label != "utf-8");
    EXPECT_EQ(f.text_is_source, c.label == "utf-8");
    EXPECT_EQ(t::record_text(f, f.records[1]), "\"DATA\",\"a\"\"b\",\"plain\"");
    EXPECT_EQ(t::record_text(f, f.records[2]), "\"DATA\",\"z\"");
  }
}

// A shared buffer is parsed where it lies: the parsed text is the buffer,
// with the unescaped copies and the records decoded apart after the input,
// and the buffer is the caller's again once the parse is gone. An input
// decoded record by record has a text of its own, and a failure leaves the
// buffer as it was.
TEST(Parser, ASharedBufferIsTheTextAndComesBack) {
  const std::string doc = "\"GROUP\",\"G\"\n\"DATA\",\"a\"\"b\",\"plain\"\n\"DATA\",\"\xC3\xA9\"\n";
  t::ParseOptions latin;
  latin.encoding = t::resolve_encoding("latin1");
  const std::string latin_doc = "\"GROUP\",\"G\"\n\"DATA\",\"a\"\"b\",\"plain\"\n\"DATA\",\"\xE9\"\n";
  for (const auto& [input, options] : {std::pair{doc, t::ParseOptions{}}, std::pair{latin_doc, latin}}) {
    auto buffer = std::make_shared<std::string>(input);
    {
      auto f = t::parse_shared_document(buffer, options);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->text.get(), buffer.get());
      const t::ParsedFile copied = parse_ok(input, options);
      EXPECT_EQ(*f->text, *copied.text);
      const auto& g = f->groups.at("G");
      EXPECT_EQ(cells(g, g.rows[0]), (Strings{"a\"b", "plain"}));
      EXPECT_EQ(cells(g, g.rows[1]), (Strings{"\xC3\xA9"}));
    }
    EXPECT_EQ(buffer.use_count(), 1);
    EXPECT_EQ(*buffer, input + "a\"b" + (input == doc ? "" : "\"DATA\",\"\xC3\xA9\""));
  }

  std::string many_latin = "\"GROUP\",\"G\"\n";
  for (int i = 0; i < 10000; ++i) many_latin += "\"DATA\",\"\xE9\"\n";
  for (const auto& [input, options] : {std::pair{many_latin, latin}, std::pair{std::string("no groups"), t::ParseOptions{}}}) {
    auto other = std::make_shared<std::string>(input);
    auto f = t::parse_shared_document(other, options);
    EXPECT_EQ(bool(f), input == many_latin);
    if (f) {
      EXPECT_NE(f->text.get(), other.get());
      EXPECT_EQ(t::record_text(*f, f->records[1]), "\"DATA\",\"\xC3\xA9\"");
    }
    EXPECT_EQ(*other, input);
  }
}

TEST(Parser, StructureRulesWithAndWithoutStrictness) {
  t::ParseOptions strict;
  strict.strict_structure = true;
  auto f = parse_ok("\"GROUP\"\n\"DATA\",\"x\"\n");
  EXPECT_EQ(f.group_order, Strings{""});
  EXPECT_EQ(parse_err("\"GROUP\"\n", strict).text, "GROUP row missing group code");

  f = parse_ok("\"DATA\",\"x\"\n\"GROUP\",\"G\"\n");
  EXPECT_TRUE(f.groups.at("G").rows.empty());
  for (std::string tag : {"DATA", "HEADING", "UNIT", "TYPE"}) {
    auto e = parse_err("\"" + tag + "\",\"x\"\n\"GROUP\",\"G\"\n", strict);
    EXPECT_EQ(e.code, t::ParseErrc::Structure);
    EXPECT_EQ(e.text, tag + " row before any GROUP");
    t::ParseOptions strict_groups = strict;
    strict_groups.groups_only = true;
    EXPECT_EQ(parse_err("\"" + tag + "\",\"x\"\n\"GROUP\",\"G\"\n", strict_groups).text, tag + " row before any GROUP");
  }
}

TEST(Parser, DocumentsWithoutGroups) {
  auto e = parse_err("\"**PROJ\"\n\"*PROJ_ID\"\n\"P1\"\n");
  EXPECT_EQ(e.code, t::ParseErrc::UnsupportedEdition);
  EXPECT_EQ(e.text, "3.x (AGS3 format)");
  EXPECT_EQ(t::parse_error_debug(e), "UnsupportedEdition { found: \"3.x (AGS3 format)\" }");
  EXPECT_EQ(parse_err("\"<UNITS>\",\"m\"\n").code, t::ParseErrc::UnsupportedEdition);
  // An AGS3 marker beside a GROUP row parses as AGS4.
  EXPECT_EQ(parse_ok("\"**PROJ\"\n\"GROUP\",\"G\"\n").group_order, Strings{"G"});
  for (std::string_view input : {"", "\n\n", "hello,world\n", "\"HEADER\",\"LOCA\"\n"}) {
    e = parse_err(input);
    EXPECT_EQ(e.code, t::ParseErrc::NotAgs4) << input;
    EXPECT_EQ(e.text, "no GROUP rows found");
  }
  EXPECT_EQ(t::parse_error_debug(e), "NotAgs4(\"no GROUP rows found\")");
}

TEST(Parser, DecodingAndReplacement) {
  const std::string bad = "\"GROUP\",\"G\"\n\"DATA\",\"\xC3\x28\"\n";
  EXPECT_EQ(parse_err(bad).code, t::ParseErrc::NotUtf8);
  t::ParseOptions lossy;
  lossy.lossy = true;
  auto f = parse_ok(bad, lossy);
  EXPECT_EQ(*t::group_cell(f.groups.at("G"), f.groups.at("G").rows[0], 0), "\xEF\xBF\xBD(");
  EXPECT_FALSE(f.text_is_source);

  t::ParseOptions cp1252;
  cp1252.encoding = t::resolve_encoding("latin1");
  f = parse_ok("\xEF\xBB\xBF\"GROUP\",\"G\"\n\"DATA\",\"caf\xE9\"\n", cp1252);
  EXPECT_TRUE(f.had_bom);
  EXPECT_EQ(*t::group_cell(f.groups.at("G"), f.groups.at("G").rows[0], 0), "caf\xC3\xA9");
  EXPECT_FALSE(f.text_is_source);
  // Pure ASCII under a single-byte encoding stays source-true.
  EXPECT_TRUE(parse_ok("\"GROUP\",\"G\"\n", cp1252).text_is_source);
}

// A reader's view of a parse, whatever the layout of its text: the records'
// lines and contents, the GROUP rows, and every group's rows and cells.
std::string reader_view(const t::ParsedFile& f) {
  std::ostringstream out;
  out << "input " << f.input_len << " records " << f.record_count << " bom " << f.had_bom << " source "
      << f.text_is_source << "\n";
  for (const t::RecordSpan& r : f.records)
    out << "record " << r.line << " crlf " << r.ended_crlf << " " << f.text->substr(r.start, r.end - r.start) << "\n";
  for (const t::GroupOccurrence& o : f.group_records) out << "GROUP " << o.code << " @" << o.offset << " line " << o.line << "\n";
  for (const std::string& code : f.group_order) {
    const t::ParsedGroup& g = f.groups.at(code);
    out << "group " << code << " line " << g.group_line << " @" << g.group_offset << " blocks " << g.blocks.size()
        << " headings " << ::testing::PrintToString(g.headings) << " units " << ::testing::PrintToString(g.units)
        << " types " << ::testing::PrintToString(g.types) << "\n";
    for (const t::DataRow& row : g.rows) out << row.line << " " << ::testing::PrintToString(cells(g, row)) << "\n";
  }
  return out.str();
}

// A record holding bytes that are not UTF-8 is decoded apart: the text is
// still the input, with that record's decoded text after it, and everything
// read of the document is what a parse of the whole input decoded with
// replacement finds, lines and GROUP rows' source offsets included. Where
// the lines of such records pass a sixty-fourth of the input (and 64 KiB),
// the input is decoded whole first instead, and parsed as that text, whether
// the parse reads the caller's bytes or a buffer of its own.
TEST(Parser, ARecordThatDoesNotDecodeIsDecodedApart) {
  const std::string head = "\"GROUP\",\"G\"\r\n\"HEADING\",\"A\",\"B\"\r\n";
  const std::string row = "\"DATA\",\"plain\",\"1\"\r\n";
  std::string many_bad = head;
  for (int i = 0; i < 5000; ++i) many_bad += "\"DATA\",\"\xB0\",\"1\"\r\n" + row;
  // Replacement characters of each width before later GROUP rows, and LF and CR line ends.
  std::string many_then_groups = head;
  for (int i = 0; i < 4000; ++i) many_then_groups += "\"DATA\",\"\xE2\x82\",\"\xF0\x9F\x98\",\"\xC3\"\n" + row;
  many_then_groups += "\"GROUP\",\"H\"\r\"HEADING\",\"X\"\r\"DATA\",\"\xFF\"\r" + head + row;
  struct Case {
    const char* name;
    std::string input;
    std::uint32_t line;  // the first line holding such bytes
    bool kept = true;    // the input is the text
  };
  const Case cases[] = {
      {"data row", head + row + "\"DATA\",\"a\"\"b\xB0\",\"\xFF\"\r\n" + row, 4},
      {"header row", "\"GROUP\",\"G\"\r\n\"HEADING\",\"A\xE2\x82\",\"B\"\r\n" + row, 2},
      {"group row", head + row + "\"GROUP\",\"H\xC3\"\r\n" + head + row, 4},
      {"quoted line break", head + "\"DATA\",\"one\r\ntwo \xB0\",\"x\"\r\n" + row, 4},
      {"mark and end", "\xEF\xBB\xBF" + head + row + row + "\"DATA\",\"x\",\"\xF0\x9F\x98", 5},
      {"two rows", head + "\"DATA\",\"\xC0\xAF\",\"1\"\r\n" + row + "\"DATA\",\"\xED\xA0\x80\",\"1\"\r\n" + row, 3},
      {"many rows", many_bad, 3, false},
      {"many rows, then groups", many_then_groups, 3, false},
  };
  t::ParseOptions lossy;
  lossy.lossy = true;
  for (const Case& c : cases) {
    std::string replaced;
    qdl::unicode::append_replacing_invalid(replaced, c.input);
    const t::ParsedFile want = parse_ok(replaced);
    const t::ParsedFile got = parse_ok(c.input, lossy);
    ASSERT_TRUE(got.replaced) << c.name;
    EXPECT_EQ(got.replaced->line, c.line) << c.name;
    EXPECT_FALSE(got.text_is_source) << c.name;
    EXPECT_EQ(got.text->compare(0, c.input.size(), c.input) == 0, c.kept) << c.name;
    ASSERT_EQ(got.records.size(), want.records.size()) << c.name;
    for (std::size_t i = 0; i < got.records.size(); ++i) {
      const t::RecordSpan& r = got.records[i];
      EXPECT_EQ(r.line, want.records[i].line) << c.name;
      EXPECT_EQ(t::record_text(got, r), t::record_text(want, want.records[i])) << c.name << " record " << i;
      // Only the records that do not decode lie apart, after the input.
      const bool holds_replacement = t::record_text(got, r).find("\xEF\xBF\xBD") != std::string_view::npos;
      EXPECT_EQ(r.apart, c.kept && holds_replacement) << c.name << " record " << i;
      if (c.kept) {
        EXPECT_EQ(r.start >= c.input.size(), r.apart) << c.name << " record " << i;
      }
    }
    ASSERT_EQ(got.group_records.size(), want.group_records.size()) << c.name;
    for (const t::GroupOccurrence& o : got.group_records) {
      const std::size_t tag = o.offset == 0 && c.input.starts_with("\xEF\xBB\xBF") ? 3 : o.offset;
      EXPECT_EQ(c.input.compare(tag, 7, "\"GROUP\""), 0) << c.name << " " << o.code << " @" << o.offset;
      if (got.groups.at(o.code).group_line == o.line) {
        EXPECT_EQ(got.groups.at(o.code).group_offset, o.offset) << c.name;
      }
    }
    // Given a buffer of its own, the parse reads the same.
    std::string owned = c.input;
    auto own = t::parse_owned_document(std::move(owned), lossy, nullptr);
    ASSERT_TRUE(own) << c.name;
    EXPECT_EQ(reader_view(*own), reader_view(got)) << c.name;
    ASSERT_EQ(got.group_order, want.group_order) << c.name;
    for (const auto& [code, w] : want.groups) {
      const t::ParsedGroup& g = got.groups.at(code);
      EXPECT_EQ(g.headings, w.headings) << c.name;
      ASSERT_EQ(g.rows.size(), w.rows.size()) << c.name;
      for (std::size_t r = 0; r < g.rows.size(); ++r) {
        EXPECT_EQ(g.rows[r].line, w.rows[r].line) << c.name;
        EXPECT_EQ(cells(g, g.rows[r]), cells(w, w.rows[r])) << c.name << " row " << r;
      }
    }
    t::ParseOptions strict;  // the same input refused where it does not decode
    EXPECT_EQ(parse_err(c.input, strict).code, t::ParseErrc::NotUtf8) << c.name;
  }
}

// UTF-16 of a UTF-8 text of characters below U+10000, in either byte order.
std::string utf16(std::string_view utf8, bool big_endian) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
    unsigned cp = len == 1 ? b : len == 2 ? b & 0x1Fu : b & 0x0Fu;
    for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    i += len;
    const char hi = char(cp >> 8), lo = char(cp & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

// Inputs whose CR, LF, quote and comma are not bytes of their own (UTF-16) or
// whose byte values stand inside other characters (ISO-2022-JP writes the
// "あ" below as 24 22, a quote byte): read as their decoded text, with lines,
// records and cells as in the UTF-8 original.
TEST(Parser, InputsThatCannotBeCutAsBytesAreDecodedFirst) {
  const std::string doc = "\"GROUP\",\"G\"\r\n\"HEADING\",\"A\",\"B\"\r\n\"DATA\",\"\xE3\x81\x82\r\ny\",\"\xC3\xA9\"\r\n"
                          "\"DATA\",\"z\",\"\"\r\n";
  const std::string jis = "\"GROUP\",\"G\"\r\n\"HEADING\",\"A\",\"B\"\r\n\"DATA\",\"\x1B$B$\"\x1B(B\r\ny\",\"e\"\r\n"
                          "\"DATA\",\"z\",\"\"\r\n";
  struct Case {
    const char* label;  // none: no label (UTF-8)
    std::string bytes;
    bool had_bom;
    std::string second_cell;
  };
  const Case cases[] = {
      {"utf-16le", utf16(doc, false), false, "\xC3\xA9"},
      {"utf-16be", utf16(doc, true), false, "\xC3\xA9"},
      {"utf-16", "\xFF\xFE" + utf16(doc, false), true, "\xC3\xA9"},
      {"utf-16le", "\xFE\xFF" + utf16(doc, true), true, "\xC3\xA9"},  // the mark decides the order
      {nullptr, "\xFF\xFE" + utf16(doc, false), true, "\xC3\xA9"},    // and wins over UTF-8
      {"windows-1252", "\xFE\xFF" + utf16(doc, true), true, "\xC3\xA9"},
      {"utf-16", "\xEF\xBB\xBF" + doc, true, "\xC3\xA9"},            // a UTF-8 mark wins over UTF-16
      {"iso-2022-jp", jis, false, "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label ? c.label : "no label") + (c.had_bom ? " with a mark" : ""));
    t::ParseOptions opt;
    if (c.label) opt.encoding = t::resolve_encoding(c.label);
    auto f = parse_ok(c.bytes, opt);
    ASSERT_EQ(f.group_order, Strings{"G"});
    const auto& g = f.groups.at("G");
    EXPECT_EQ(g.headings, (Strings{"A", "B"}));
    ASSERT_EQ(g.rows.size(), 2u);
    EXPECT_EQ(cells(g, g.rows[0]), (Strings{"\xE3\x81\x82\r\ny", c.second_cell}));
    EXPECT_EQ(cells(g, g.rows[1]), (Strings{"z", ""}));
    EXPECT_EQ(g.rows[1].line, 5u);
    ASSERT_EQ(f.records.size(), 4u);
    EXPECT_TRUE(f.records[3].ended_crlf);
    EXPECT_EQ(f.had_bom, c.had_bom);
    EXPECT_EQ(f.input_len, c.bytes.size());
  }
  // Malformed UTF-16 (an odd byte at the end) is refused, or replaced when lossy.
  const std::string odd = utf16(doc, false) + "x";
  t::ParseOptions opt;
  opt.encoding = t::resolve_encoding("utf-16le");
  EXPECT_EQ(parse_err(odd, opt).code, t::ParseErrc::NotUtf8);
  opt.lossy = true;
  auto f = parse_ok(odd, opt);
  EXPECT_EQ(t::record_text(f, f.records.back()), "\xEF\xBF\xBD");
  EXPECT_FALSE(f.text_is_source);
}

TEST(Parser, GroupsOnlyAndSourceOffsets) {
  const std::string doc = "\xEF\xBB\xBF\"GROUP\",\"A\"\r\n\"DATA\",\"1\"\r\n\r\n\"GROUP\",\"B\"\r\n\"DATA\",\"2\"\r\n";
  t::ParseOptions opt;
  opt.groups_only = true;
  opt.keep_source_offsets = true;
  auto f = parse_ok(doc, opt);
  EXPECT_TRUE(f.text->empty());
  EXPECT_TRUE(f.records.empty());
  EXPECT_TRUE(f.record_offsets.empty());
  EXPECT_EQ(f.record_count, 5u);
  EXPECT_EQ(f.group_order, (Strings{"A", "B"}));
  ASSERT_EQ(f.group_records.size(), 2u);
  EXPECT_EQ(f.group_records[1].offset, 30u);
  EXPECT_TRUE(f.groups.at("A").rows.empty());

  opt.groups_only = false;
  f = parse_ok(doc, opt);
  EXPECT_EQ(f.record_offsets, (std::vector<std::uint64_t>{0, 16, 28, 30, 43}));
  EXPECT_EQ(f.groups.at("B").row_offsets, std::vector<std::uint64_t>{43});
  EXPECT_EQ(f.groups.at("B").group_offset, 30u);
}

TEST(Parser, SizeGuardRefusesTextBeyondTheLimit) {
  const std::string doc = "\"GROUP\",\"G\"\n\"DATA\",\"0123456789\"\n";
  EXPECT_TRUE(t::detail::parse_document_limited(doc, {}, 30).has_value());
  auto r = t::detail::parse_document_limited(doc, {}, 29);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, t::ParseErrc::TooLarge);
  // An unescaped copy also counts against the limit.
  const std::string quoted = "\"GROUP\",\"G\"\n\"DATA\",\"a\"\"b\"\n";
  EXPECT_TRUE(t::detail::parse_document_limited(quoted, {}, 27).has_value());
  EXPECT_FALSE(t::detail::parse_document_limited(quoted, {}, 26).has_value());
}

TEST(Parser, HostileInputNeverCrashes) {
  // NUL bytes are data.
  const std::string nul("\"GROUP\",\"G\"\n\"DATA\",\"a\0b\"\n", 25);
  auto f = parse_ok(nul);
  EXPECT_EQ(t::group_cell(f.groups.at("G"), f.groups.at("G").rows[0], 0)->size(), 3u);
  // Truncated quotes at the very end.
  EXPECT_EQ(parse_ok("\"GROUP\",\"G").group_order, Strings{"G"});
  EXPECT_EQ(parse_ok("\"GROUP\",\"G\"\n\"DATA\",\"").groups.at("G").rows[0].cell_count, 1u);
  // Random bytes: a clean error or a parse, under every option.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string s(rng() % 200, '\0');
    for (char& c : s) c = "\"\",\r\n\xEF\xBB\xBFGROUPDATA\x80\xFF"[rng() % 17];
    if (round % 2) s = "\"GROUP\",\"R\"\n" + s;
    t::ParseOptions o;
    o.lossy = round % 3 == 0;
    o.strict_structure = round % 5 == 0;
    o.groups_only = round % 7 == 0;
    (void)t::parse_document(s, o);
  }
}

TEST(Parser, CorpusOddFilesGiveTheirFailures) {
  const std::string dir = QDL_CORPUS_DIR "/odd/";
  auto load = [&](const char* name) -> std::optional<std::string> {
    std::ifstream in(dir + name, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto random = load("random_binary.ags");
  auto ags3 = load("ags3.ags");
  auto empty = load("empty.ags");
  if (!random || !ags3 || !empty) GTEST_SKIP() << "shared corpus not present";
  t::ParseOptions lossy;
  lossy.lossy = true;
  auto r = t::parse_document(*random, lossy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, t::ParseErrc::NotAgs4);
  EXPECT_EQ(t::parse_document(*random, {}).error().code, t::ParseErrc::NotUtf8);
  EXPECT_EQ(t::parse_document(*empty, lossy).error().code, t::ParseErrc::NotAgs4);
  // This AGS3 delivery carries a few GROUP rows of its dictionary, so it parses as AGS4.
  auto a = t::parse_document(*ags3, lossy);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->group_order.front(), "BKFL");
}

// A single-byte input read into a buffer of the parse's own is decoded where
// it lies; what the parse gives equals the parse of the same bytes lent to it
// (decoded record by record), GROUP rows placed by source offset included.
TEST(Parser, ASingleByteInputOfOurOwnIsDecodedWhereItLies) {
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"accents and a degree sign before later GROUP rows",
       "\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\r\n\"UNIT\",\"\",\"\xB0\"\r\n"
       "\"TYPE\",\"ID\",\"X\"\r\n\"DATA\",\"P1\",\"Caf\xE9 \"\"Cr\xE8me\"\"\"\r\n\r\n"
       "\"GROUP\",\"LOCA\"\n\"HEADING\",\"LOCA_ID\"\n\"DATA\",\"\x80\xFF\"\n\"DATA\",\"line\nbreak \xE9\"\n"
       "\"GROUP\",\"PROJ\"\r\n\"DATA\",\"P2\",\"\xE0\"\r\n\"DATA\",\"unterminated \xE9\r\n"},
      {"ASCII alone", "\"GROUP\",\"A\"\r\n\"DATA\",\"1\"\r\n"},
      {"a UTF-8 byte-order mark, skipped before decoding", "\xEF\xBB\xBF\"GROUP\",\"A\"\r\n\"DATA\",\"\xE9\"\r\n"},
  };
  std::ifstream corpus_file(QDL_CORPUS_DIR "/real/541241a_v2.ags", std::ios::binary);
  if (corpus_file) {
    std::stringstream ss;
    ss << corpus_file.rdbuf();
    inputs.emplace_back("a delivery of others read as windows-1252", ss.str());
  }
  for (const char* label : {"windows-1252", "iso-8859-15", "iso-8859-5", "koi8-u"}) {
    t::ParseOptions options;
    options.encoding = t::resolve_encoding(label);
    options.lossy = true;
    ASSERT_NE(options.encoding, nullptr) << label;
    for (const auto& [name, input] : inputs) {
      const std::string where = std::string(label) + ": " + name;
      auto lent = t::parse_document(input, options);
      std::string owned;
      owned.reserve(input.size() + input.size() / 16 + 64);  // as the reader leaves room
      owned = input;
      auto own = t::parse_owned_document(std::move(owned), options, nullptr);
      ASSERT_TRUE(lent && own) << where;
      EXPECT_EQ(reader_view(*own), reader_view(*lent)) << where;
      // Decoded where it lay: the parse's text is the whole decoded input, line breaks and all.
      const std::string decoded = t::decode(*options.encoding, input).text;
      if (!input.starts_with("\xEF\xBB\xBF")) {
        EXPECT_EQ(own->text->substr(0, decoded.size()), decoded) << where;
      }
    }
  }
}

// The in-place decoding itself: as `decode` gives, or the text left alone.
TEST(Encoding, SingleByteTextsDecodeWhereTheyLieWhenTheyFit) {
  const t::Encoding* cp1252 = t::resolve_encoding("windows-1252");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  std::string text;
  text.reserve(all.size() * 3);
  text = all;
  ASSERT_TRUE(t::decode_single_byte_in_place(*cp1252, text));
  EXPECT_EQ(text, t::decode(*cp1252, all).text);
  // Too little room, an undefined byte, or an encoding that is not one byte per character: unchanged.
  std::string tight(40, '\xE9');  // decodes to 80 bytes
  tight.shrink_to_fit();
  const std::string tight_before = tight;
  ASSERT_LT(tight.capacity(), 80u);
  EXPECT_FALSE(t::decode_single_byte_in_place(*cp1252, tight));
  EXPECT_EQ(tight, tight_before);
  std::string undefined;
  undefined.reserve(64);
  undefined = "x\xA1y";  // ISO-8859-3 leaves 0xA5 undefined; 0xA1 is defined
  undefined += "\xA5";
  EXPECT_FALSE(t::decode_single_byte_in_place(*t::resolve_encoding("iso-8859-3"), undefined));
  EXPECT_EQ(undefined, "x\xA1y\xA5");
  std::string utf8;
  utf8.reserve(64);
  utf8 = "caf\xC3\xA9";
  EXPECT_FALSE(t::decode_single_byte_in_place(t::utf8_encoding(), utf8));
  EXPECT_EQ(utf8, "caf\xC3\xA9");
}

// Stage 1's field spans of a record equal what the line scanner finds in the record's text.
TEST(Scanner, FieldSpansAgreeWithTheLineScanner) {
  std::mt19937 rng(42);
  const char alphabet[] = {'"', '"', ',', 'a', 'b', '\r', '\n', ' '};
  for (int round = 0; round < 3000; ++round) {
    std::string s(rng() % 70, 'a');
    for (char& c : s) c = alphabet[rng() % sizeof alphabet];
    if (round % 4 == 0) s += "\n\"DATA\",\"x\"";
    t::RecordScanner scanner(s);
    std::vector<t::FieldSpan> stage1, line_fields;
    std::size_t expect_start = 0;
    while (auto rec = scanner.next(&stage1)) {
      ASSERT_EQ(rec->start, expect_start);
      expect_start = rec->next;
      const std::string_view text = std::string_view(s).substr(rec->start, rec->end - rec->start);
      t::scan_field_spans(text, line_fields);
      ASSERT_EQ(stage1.size(), line_fields.size()) << round;
      for (std::size_t i = 0; i < stage1.size(); ++i) {
        EXPECT_EQ(stage1[i].start, line_fields[i].start);
        EXPECT_EQ(stage1[i].end, line_fields[i].end);
        EXPECT_EQ(stage1[i].escaped, line_fields[i].escaped);
      }
    }
    EXPECT_EQ(expect_start, s.size());
  }
}

// The text after a closing quote that text_after_closing_quotes finds in a record's text is
// what the scanner reports lost: some exactly where it reports text lost after a quote, the
// first in the field it names.
TEST(Scanner, TextAfterClosingQuotesAgreesWithTheScannersLoss) {
  std::mt19937 rng(7);
  const char alphabet[] = {'"', '"', ',', 'a', ' ', '\r', '\n'};
  for (int round = 0; round < 3000; ++round) {
    std::string s(rng() % 40, 'a');
    for (char& c : s) c = alphabet[rng() % sizeof alphabet];
    t::RecordScanner scanner(s);
    std::vector<t::FieldSpan> fields;
    while (auto rec = scanner.next(&fields)) {
      const t::RecordScanner::QuoteLoss loss = scanner.quote_loss(rec->start);
      const auto lost = t::text_after_closing_quotes(std::string_view(s).substr(rec->start, rec->end - rec->start));
      if (loss.kind == t::RecordScanner::QuoteLoss::Kind::AfterQuote) {
        ASSERT_FALSE(lost.empty()) << round;
        EXPECT_EQ(lost[0].field, loss.field) << round;
      } else {  // nothing lost, or a quote left open to the end, after which no field stands
        EXPECT_TRUE(lost.empty()) << round;
      }
    }
  }
  const auto lost = t::text_after_closing_quotes("\"DATA\",\"a\"x,\"b\" y\"z,c\"d\",\"\"\"e\"\"\",\"open, f");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(std::pair(lost[0].field, lost[0].text), std::pair(std::uint32_t(1), std::string_view("x")));
  EXPECT_EQ(std::pair(lost[1].field, lost[1].text), std::pair(std::uint32_t(2), std::string_view(" y\"z")));
}

TEST(Scanner, RecordsAndLineEnds) {
  t::RecordCursor cursor("a\r\nb\nc\rd\r");
  std::vector<std::pair<std::uint32_t, t::LineEnd>> seen;
  while (auto r = t::next_record(cursor)) seen.emplace_back(r->line, r->line_end);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, t::LineEnd>>{
                      {1, t::LineEnd::CrLf}, {2, t::LineEnd::Lf}, {3, t::LineEnd::Cr}, {4, t::LineEnd::Cr}}));
  EXPECT_FALSE(t::next_record(cursor).has_value());
  t::RecordCursor trailing_comma("x,");
  auto r = t::next_record(trailing_comma);
  EXPECT_EQ(r->end, 2u);
  EXPECT_EQ(r->line_end, t::LineEnd::EndOfInput);
}

TEST(LineFields, SplittingAndCharacterSpans) {
  using V = Strings;
  EXPECT_EQ(t::split_line_fields("x,"), V{"x"});
  EXPECT_EQ(t::split_line_fields("\"x\"junk,y"), (V{"x", "y"}));
  EXPECT_EQ(t::split_line_fields(",,"), (V{"", ""}));
  EXPECT_EQ(t::split_line_fields(""), V{});
  EXPECT_EQ(t::split_line_fields("\"a\"\"b\",\"open"), (V{"a\"b", "open"}));
  EXPECT_EQ(t::field_char_span("\"DATA\",\"\xC3\xA4\",\"b\"", 1), (std::pair<std::uint32_t, std::uint32_t>{12, 13}));
  EXPECT_EQ(t::field_char_span("\"DATA\",\"a\"\"b\"", 0), (std::pair<std::uint32_t, std::uint32_t>{8, 12}));
  EXPECT_FALSE(t::field_char_span("\"DATA\",\"a\"", 1).has_value());
  EXPECT_EQ(t::row_tag("\"DATA\",\"x\""), "DATA");
  EXPECT_EQ(t::row_tag("DATA,x"), "DATA");
  EXPECT_EQ(t::row_tag(" DATA,x"), " DATA");
  EXPECT_EQ(t::row_tag("x\"GROUP\",\"A\""), "GROUP");
  EXPECT_EQ(t::row_tag("\"GRO"), "GRO");
}

TEST(Document, ParsePathAndTranAgs) {
  auto missing = t::parse_path("/nonexistent/dir/x.ags", t::utf8_encoding());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, t::LoadError::Kind::NotFound);
  auto dir = t::parse_path("/tmp", t::utf8_encoding());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, t::LoadError::Kind::Io);
  EXPECT_EQ(dir.error().os.text(), "Is a directory (os error 21)");
  auto nul = t::parse_path(std::string_view("a\0b", 3), t::utf8_encoding());
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, t::LoadError::Kind::Io);
  EXPECT_EQ(nul.error().os.text(), "file name contained an unexpected NUL byte");

  auto f = parse_ok("\"GROUP\",\"TRAN\"\n\"HEADING\",\"TRAN_ISNO\",\"TRAN_AGS\"\n\"DATA\",\"1\",\" 4.1 \"\n");
  EXPECT_EQ(t::read_tran_ags(f), "4.1");
  f = parse_ok("\"GROUP\",\"TRAN\"\n\"HEADING\",\"TRAN_ISNO\",\"TRAN_AGS\"\n\"DATA\",\"1\"\n");
  EXPECT_FALSE(t::read_tran_ags(f).has_value());
  f = parse_ok("\"GROUP\",\"TRAN\"\n\"HEADING\",\"TRAN_AGS\"\n");
  EXPECT_FALSE(t::read_tran_ags(f).has_value());
}

}  // namespace

namespace {

TEST(Parser, WithoutRecordsTheGroupsAreTheSame) {
  const std::string doc =
      "\"GROUP\",\"A\"\r\n\"HEADING\",\"X\",\"Y\"\r\n\"DATA\",\"1\",\"a\"\"b\"\r\n\r\n\"GROUP\",\"B\"\n\"DATA\",\"2\"";
  t::ParseOptions opt;
  opt.keep_source_offsets = true;
  const auto full = parse_ok(doc, opt);
  opt.keep_records = false;
  const auto lean = parse_ok(doc, opt);
  EXPECT_TRUE(lean.records.empty());
  EXPECT_TRUE(lean.record_offsets.empty());
  EXPECT_EQ(full.records.size(), 6u);
  EXPECT_EQ(lean.record_count, 6u);
  EXPECT_EQ(*lean.text, *full.text);
  EXPECT_EQ(lean.group_order, full.group_order);
  for (const auto& [code, g] : full.groups) {
    const t::ParsedGroup& h = lean.groups.at(code);
    EXPECT_EQ(h.headings, g.headings);
    ASSERT_EQ(h.rows.size(), g.rows.size());
    EXPECT_EQ(h.row_offsets, g.row_offsets);
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
      EXPECT_EQ(h.rows[r].line, g.rows[r].line);
      EXPECT_EQ(cells(h, h.rows[r]), cells(g, g.rows[r]));
    }
  }
  EXPECT_EQ(cells(lean.groups.at("A"), lean.groups.at("A").rows[0]), (Strings{"1", "a\"b"}));
}

}  // namespace

namespace {

// A delivery's shape: many groups of a few thousand rows each, none of them
// running to the end of the input. Each group's tables grow with the group
// (at most about twice what it holds), never by an estimate of the rest of
// the input, which a group in the middle never reaches.
TEST(Parser, GroupTablesGrowWithTheirGroupNotWithTheRestOfTheInput) {
  std::string doc;
  for (int g = 0; g < 20; ++g) {
    const std::string code = "G" + std::to_string(100 + g);
    doc += "\"GROUP\",\"" + code + "\"\n\"HEADING\",\"A\",\"B\",\"C\",\"D\",\"E\",\"F\",\"G\",\"H\"\n";
    for (int r = 0; r < 3000; ++r) doc += "\"DATA\",\"" + std::to_string(r) + "\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\"\n";
  }
  // Text that decodes to itself (rows cut in runs) and text that does not (rows decoded one by one).
  const std::string latin1 = "\"GROUP\",\"L\"\n\"DATA\",\"\xE9\"\n";
  t::ParseOptions lossy;
  lossy.lossy = true;
  lossy.keep_records = false;
  for (const std::string& input : {doc, doc + latin1}) {
    const t::ParsedFile f = parse_ok(input, lossy);
    ASSERT_EQ(f.groups.size(), input == doc ? 20u : 21u);
    for (const auto& [code, g] : f.groups) {
      if (code == "L") continue;
      ASSERT_EQ(g.rows.size(), 3000u) << code;
      // Doubling, and a freed table's pages taken up to twice what was asked.
      EXPECT_LE(g.cells.reserved_bytes(), 4 * g.cells.bytes() + 4096) << code;
      EXPECT_LE(g.rows.capacity(), 2 * g.rows.size() + 64) << code;
    }
  }
}

}  // namespace
