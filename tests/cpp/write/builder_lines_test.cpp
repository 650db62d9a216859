/*
 * Writes AGS4 groups into a ParsedFileBuilder and checks two things: the exact bytes, and that
 * what the builder filed along the way equals a fresh parse of those bytes. Whole groups go
 * through write_document; single DATA lines go through a DataLineWriter, either straight into the
 * builder or into a run appended to it later. The usual order is group head, data lines, finish(),
 * then finish_built_file, which takes the builder by move. Refused cells are checked for their
 * error and for what they leave in the text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text/builder.hpp"
#include "text/parser.hpp"
#include "write/write.hpp"

using namespace qdl;
using write::GroupMatrix;

namespace {

// The check is an EXPECT because ASSERT needs a function returning void, so a failed parse is
// reported here and value() is still called.
text::ParsedFile parse(std::string_view bytes) {
  auto parsed = text::parse_document(bytes, text::ParseOptions{});
  EXPECT_TRUE(parsed);
  return std::move(parsed).value();
}

// Cells come back with their quotes undoubled and without the DATA tag, so index 0 is the first
// heading's cell. Each row keeps its own cell_count: short and overlong rows stay ragged, and a
// padded or cut row would compare unequal.
std::vector<std::vector<std::string>> rows_of(const text::ParsedGroup& g) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : g.rows) {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < row.cell_count; ++i) cells.emplace_back(*text::group_cell(g, row, i));
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace

TEST(WriteDocument, TwoGroupsAreTheBytesAndTheParseOfThoseBytes) {
  text::ParsedFileBuilder builder;
  // The units are missing and the types are one short: the missing units come out empty and the
  // missing type as X. The quotes in the last cell must be doubled in the text and single again
  // when read.
  const GroupMatrix proj{"PROJ", {"PROJ_ID", "PROJ_NAME"}, {}, {"ID"}, {{"P1", "a \"b\" c"}}};
  // Three headings set the width of the UNIT and TYPE lines: the missing third unit is written
  // empty and the fourth type, "extra", is dropped. DATA rows are not fitted to that width, so one
  // cell and four cells both stay as given.
  const GroupMatrix loca{"LOCA",
                         {"LOCA_ID", "LOCA_NATE", "LOCA_REM"},
                         {"", "m"},
                         {"ID", "", "  ", "extra"},
                         {{"BH1"}, {"BH2", "1.5", "x", "beyond"}}};
  ASSERT_TRUE(write::write_document(builder, proj));
  ASSERT_TRUE(write::write_document(builder, loca));
  // The blank line stands between the groups only, neither before the first nor after the last.
  const std::string expected =
      "\"GROUP\",\"PROJ\"\r\n"
      "\"HEADING\",\"PROJ_ID\",\"PROJ_NAME\"\r\n"
      "\"UNIT\",\"\",\"\"\r\n"
      "\"TYPE\",\"ID\",\"X\"\r\n"
      "\"DATA\",\"P1\",\"a \"\"b\"\" c\"\r\n"
      "\r\n"
      "\"GROUP\",\"LOCA\"\r\n"
      "\"HEADING\",\"LOCA_ID\",\"LOCA_NATE\",\"LOCA_REM\"\r\n"
      "\"UNIT\",\"\",\"m\",\"\"\r\n"
      "\"TYPE\",\"ID\",\"\",\"  \"\r\n"     // TYPE cells as given, empty ones too (a missing one is X)
      "\"DATA\",\"BH1\"\r\n"                // rows keep exactly their own cells
      "\"DATA\",\"BH2\",\"1.5\",\"x\",\"beyond\"\r\n";
  EXPECT_EQ(builder.text, expected);

  auto built = text::finish_built_file(std::move(builder));
  ASSERT_TRUE(built);
  // emitted_len counts the written bytes alone. The file's text is compared up to that length, so
  // it may hold more behind them.
  EXPECT_EQ(built->emitted_len, expected.size());
  const text::ParsedFile& file = built->file;
  EXPECT_EQ(file.text->substr(0, expected.size()), expected);

  // The built file files everything the parser would file from the same bytes.
  const text::ParsedFile reparsed = parse(expected);
  EXPECT_EQ(file.group_order, reparsed.group_order);
  EXPECT_EQ(file.records.size(), reparsed.records.size());
  for (const std::string& code : reparsed.group_order) {
    const auto& a = *file.group(code);
    const auto& b = *reparsed.group(code);
    EXPECT_EQ(a.headings, b.headings);
    EXPECT_EQ(a.units, b.units);
    EXPECT_EQ(a.types, b.types);
    EXPECT_EQ(a.group_line, b.group_line);
    EXPECT_EQ(rows_of(a), rows_of(b));
    // This one is an ASSERT because the loop below indexes b.rows with the size of a.rows.
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t i = 0; i < a.rows.size(); ++i) EXPECT_EQ(a.rows[i].line, b.rows[i].line);
  }
  // A literal check, since two readings that agree could both be wrong about doubled quotes.
  EXPECT_EQ(rows_of(*file.group("PROJ"))[0][1], "a \"b\" c");
}

TEST(WriteDocument, GroupWithoutHeadingsOrRowsIsFourLines) {
  text::ParsedFileBuilder builder;
  // Without headings the width is zero, so the given unit and type are dropped and their lines
  // hold the tag alone.
  ASSERT_TRUE(write::write_document(builder, GroupMatrix{"ABCD", {}, {"m"}, {"X"}, {}}));
  EXPECT_EQ(builder.text, "\"GROUP\",\"ABCD\"\r\n\"HEADING\"\r\n\"UNIT\"\r\n\"TYPE\"\r\n");
  EXPECT_TRUE(builder.group_written);
}

TEST(WriteDocument, LineBreaksStopTheGroupWithFieldAndTag) {
  struct Case {
    GroupMatrix group;
    std::string tag;
    // The field is counted with the tag as 0: the bad third data cell is field 3, the bad second
    // heading field 2.
    std::size_t field;
  };
  const Case cases[] = {
      {{"LOCA", {"A", "B", "C"}, {}, {}, {{"x", "y", "z\nw"}}}, "DATA", 3},
      {{"LO\rCA", {"A"}, {}, {}, {}}, "GROUP", 1},
      {{"LOCA", {"A", "B\r\nC"}, {}, {}, {}}, "HEADING", 2},
      {{"LOCA", {"A"}, {"m\n"}, {}, {}}, "UNIT", 1},
  };
  for (const auto& c : cases) {
    text::ParsedFileBuilder builder;
    auto r = write::write_document(builder, c.group);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, write::EmitErrc::EmbeddedNewline);
    EXPECT_EQ(r.error().tag, c.tag);
    EXPECT_EQ(r.error().field, c.field);
    EXPECT_FALSE(builder.group_written);
    // Only the refused line is looked for; whether the lines before it stay in the text is not
    // checked here.
    EXPECT_EQ(builder.text.find("\"" + c.tag + "\""), std::string::npos) << "the refused line is not written";
  }
}

TEST(WriteDocument, QuotedLineRecordsFieldSpans) {
  // Text already present shows that the positions count from the start of the whole text, not of
  // the line.
  std::string text = "xx";
  std::vector<text::FieldSpan> spans;
  const std::string_view cells[] = {"DATA", "", "a\"b"};
  auto line = write::write_quoted_line(text, cells, spans);
  ASSERT_TRUE(line);
  EXPECT_EQ(text, "xx\"DATA\",\"\",\"a\"\"b\"\r\n");
  EXPECT_EQ(line->first, 2u);
  // The line's end leaves out the CR LF: the text is 20 bytes long and the line spans 2 to 18.
  EXPECT_EQ(line->second, text.size() - 2);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(text.substr(spans[0].start, spans[0].end - spans[0].start), "DATA");
  EXPECT_EQ(spans[1].start, spans[1].end);
  // A span covers the raw text between the outer quotes, still doubled. The escaped flag tells a
  // reader that the quotes must be undoubled.
  EXPECT_EQ(text.substr(spans[2].start, spans[2].end - spans[2].start), "a\"\"b");
  EXPECT_FALSE(spans[0].escaped);
  EXPECT_FALSE(spans[1].escaped);
  EXPECT_TRUE(spans[2].escaped);
}

TEST(WriteDocument, BuilderRefusalIsAVerdictRecordWriteError) {
  // With no detail the message ends at the error's name; otherwise the detail follows in quotes
  // and brackets.
  EXPECT_EQ(write::emit_error_message(write::verdict_record_error(text::ParseError{text::ParseErrc::TooLarge, {}})),
            "ags4 emit: write failed: verdict record: TooLarge");
  EXPECT_EQ(write::emit_error_message(
                write::verdict_record_error(text::ParseError{text::ParseErrc::NotAgs4, "no GROUP rows found"})),
            "ags4 emit: write failed: verdict record: NotAgs4(\"no GROUP rows found\")");
}

TEST(DataLineWriter, LinesAndTheirFilingAreThoseOfTheParser) {
  const std::string long_text(300, 'r');  // past the one-byte size of a filed cell
  // Turning index_data off must change only the filing: the bytes are the same, but the group gets
  // no rows.
  for (const bool indexed : {true, false}) {
    text::ParsedFileBuilder builder;
    builder.index_data = indexed;
    ASSERT_TRUE(write::write_group_head(builder, GroupMatrix{"ABCD", {"ABCD_A", "ABCD_B", "ABCD_C"}, {}, {}, {}}));
    write::DataLineWriter line(builder);
    line.begin_row();
    // The caller writes the cell's bytes itself: room for 8, 5 used, and commit takes the end of
    // what was written. end_plain_cell then closes the cell.
    char* at = line.room(8);
    std::memcpy(at, "12.50", 5);
    line.commit(at + 5);
    line.end_plain_cell();
    ASSERT_TRUE(line.text_cell("say \"hi\""));
    ASSERT_TRUE(line.text_cell(long_text));
    ASSERT_TRUE(line.end_row());
    line.begin_row();  // a row without cells
    ASSERT_TRUE(line.end_row());
    line.begin_row();
    // Closing a cell with nothing committed gives an empty cell, the same as text_cell("").
    line.end_plain_cell();
    ASSERT_TRUE(line.text_cell(""));
    ASSERT_TRUE(line.end_row());
    ASSERT_TRUE(line.finish());
    const std::string data = "\"DATA\",\"12.50\",\"say \"\"hi\"\"\",\"" + long_text + "\"\r\n\"DATA\"\r\n\"DATA\",\"\",\"\"\r\n";
    EXPECT_EQ(builder.text.substr(builder.text.size() - data.size()), data);

    auto built = text::finish_built_file(std::move(builder));
    ASSERT_TRUE(built);
    const auto& group = *built->file.group("ABCD");
    if (!indexed) {
      EXPECT_TRUE(group.rows.empty());
      continue;
    }
    const text::ParsedFile reparsed = parse(built->file.text->substr(0, built->emitted_len));
    EXPECT_EQ(rows_of(group), rows_of(*reparsed.group("ABCD")));
    EXPECT_EQ(rows_of(group)[0][1], "say \"hi\"");
    EXPECT_EQ(built->file.records.size(), reparsed.records.size());
  }
}

// Many lines, written into the builder (their cells filed in batches) or
// into runs appended after them: each line and cell filed as the parser
// files the bytes, quoted and long cells wherever a batch or a run starts.
TEST(DataLineWriter, LinesInBatchesAndRunsAreFiledAsTheParserFilesThem) {
  // The periods 7, 11 and 13 share no factor, so every mix of quoted, long and extra cells turns
  // up within 1001 rows. The row number in the first cell exposes a lost or shifted row. Rows at
  // multiples of 13 have a fourth cell, beyond the three headings.
  const auto write_lines = [](write::DataLineWriter& line, std::size_t first, std::size_t count) {
    for (std::size_t r = first; r < first + count; ++r) {
      line.begin_row();
      ASSERT_TRUE(line.text_cell(std::to_string(r)));
      ASSERT_TRUE(line.text_cell(r % 7 == 0 ? "a \"quoted\" cell" : "plain"));
      ASSERT_TRUE(line.text_cell(r % 11 == 0 ? std::string(260 + r % 5, 'x') : std::string(r % 3, 'y')));
      if (r % 13 == 0) {
        ASSERT_TRUE(line.text_cell("\"" + std::string(300, 'q') + "\""));  // escaped and long
      }
      ASSERT_TRUE(line.end_row());
    }
  };
  for (const bool indexed : {true, false}) {
    text::ParsedFileBuilder builder;
    builder.index_data = indexed;
    ASSERT_TRUE(write::write_group_head(builder, GroupMatrix{"ABCD", {"ABCD_A", "ABCD_B", "ABCD_C"}, {}, {}, {}}));
    {
      write::DataLineWriter line(builder);
      write_lines(line, 0, 2500);
      ASSERT_TRUE(line.finish());
    }
    // The runs carry on the numbering: 2500 lines, then 300 and 300, make the 3100 rows expected
    // below. Row 2800 is a multiple of 7, so the second run opens with a line holding a quoted
    // cell.
    for (const std::size_t first : {2500u, 2800u}) {
      // A run is made without the builder and cannot know where its lines will land. The record
      // checks below show that line numbers and offsets are right for the whole text after
      // appending.
      write::DataLineRun run(indexed);
      write::DataLineWriter line(run);
      write_lines(line, first, 300);
      ASSERT_TRUE(line.finish());
      ASSERT_TRUE(write::append_data_lines(builder, run));
    }
    auto built = text::finish_built_file(std::move(builder));
    ASSERT_TRUE(built);
    const text::ParsedFile reparsed = parse(built->file.text->substr(0, built->emitted_len));
    const text::ParsedGroup& group = *built->file.group("ABCD");
    ASSERT_EQ(reparsed.group("ABCD")->rows.size(), 3100u);
    if (!indexed) {
      EXPECT_TRUE(group.rows.empty());
      continue;
    }
    EXPECT_EQ(rows_of(group), rows_of(*reparsed.group("ABCD")));
    ASSERT_EQ(built->file.records.size(), reparsed.records.size());
    for (std::size_t i = 0; i < reparsed.records.size(); ++i) {
      EXPECT_EQ(built->file.records[i].line, reparsed.records[i].line) << i;
      EXPECT_EQ(built->file.records[i].start, reparsed.records[i].start) << i;
      EXPECT_EQ(built->file.records[i].end, reparsed.records[i].end) << i;
    }
    for (std::size_t r = 0; r < group.rows.size(); ++r) EXPECT_EQ(group.rows[r].line, reparsed.group("ABCD")->rows[r].line);
  }
}

TEST(DataLineWriter, EveryQuoteAndLineBreakIsFoundWhereverItStands) {
  // Texts are looked at in words and vectors: a special byte at each place
  // of texts of each length up to past two vectors.
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (const char special : {'"', '\r', '\n'}) {
        std::string cell(n, 'a');
        cell[at] = special;
        text::ParsedFileBuilder builder;
        ASSERT_TRUE(write::write_group_head(builder, GroupMatrix{"ABCD", {"ABCD_A", "ABCD_B"}, {}, {}, {}}));
        const std::size_t head = builder.text.size();
        write::DataLineWriter line(builder);
        line.begin_row();
        ASSERT_TRUE(line.text_cell("ok"));
        auto r = line.text_cell(cell);
        if (special == '"') {
          ASSERT_TRUE(r) << n << " " << at;
          ASSERT_TRUE(line.end_row());
          std::string doubled = cell;
          // The extra quote goes in right before the special one: for length 3 and place 1, a"a
          // becomes a""a.
          doubled.insert(at, 1, '"');
          EXPECT_EQ(builder.text.substr(head), "\"DATA\",\"ok\",\"" + doubled + "\"\r\n") << n << " " << at;
        } else {
          ASSERT_FALSE(r) << n << " " << at;
          EXPECT_EQ(r.error().kind, write::EmitErrc::EmbeddedNewline);
          EXPECT_EQ(r.error().tag, "DATA");
          EXPECT_EQ(r.error().field, 2u);
          // The tag and the accepted "ok" cell must be gone too, not just the refused cell.
          EXPECT_EQ(builder.text.size(), head) << "nothing of the refused line is written";
        }
      }
    }
    // And none where there is none.
    text::ParsedFileBuilder builder;
    // No group head is written here, so the line is the builder's whole text, complete after
    // end_row without finish().
    write::DataLineWriter line(builder);
    line.begin_row();
    ASSERT_TRUE(line.text_cell(std::string(n, 'a')));
    ASSERT_TRUE(line.end_row());
    EXPECT_EQ(builder.text, "\"DATA\",\"" + std::string(n, 'a') + "\"\r\n");
  }
}
