/*
 * Builds documents by hand through push_built_line and finish_built_file and checks the groups,
 * rows and line numbers that result. Writer appends each line's bytes to the builder's own text
 * first and then registers the offsets of that line, so lines must be written in document order.
 * Finishing takes the builder by move, after which the tests look only at the returned file or
 * error. The first test holds that file against parse_document run on the same bytes; the others
 * cover input without groups, a repeated group, line breaks inside a cell and offsets past 32
 * bits.
 */
#include "text/builder.hpp"

#include <gtest/gtest.h>

namespace t = qdl::text;

namespace {

// Writes lines the way the AGS4 writer does: CR LF, quoted fields, and
// registers each with the builder.
struct Writer {
  t::ParsedFileBuilder b;
  void line(t::BuiltRowKind kind, std::vector<std::string> fields) {
    const std::uint64_t start = b.text.size();
    std::vector<t::FieldSpan> spans;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) b.text += ',';
      b.text += '"';
      const auto at = std::uint32_t(b.text.size());
      // Set when a quote was doubled: the span covers the written form, so say "hi" is stored as
      // 10 bytes, not 8, and the flag marks it as needing unescaping.
      bool escaped = false;
      for (char c : fields[i]) {
        if (c == '"') {
          b.text += '"';
          escaped = true;
        }
        b.text += c;
      }
      // The row tag, field 0, gets no span because the kind already tells it; the other spans lie
      // inside their quotes.
      if (i) spans.push_back({at, std::uint32_t(b.text.size()), escaped});
      b.text += '"';
    }
    // Taken before the CR LF is added: a line's range leaves out its break.
    const std::uint64_t end = b.text.size();
    b.text += "\r\n";
    // A fatal assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(t::push_built_line(b, std::uint8_t(kind), start, end, spans).has_value());
  }
  void blank() {
    const std::uint64_t at = b.text.size();
    b.text += "\r\n";
    ASSERT_TRUE(t::push_built_line(b, std::uint8_t(t::BuiltRowKind::Blank), at, at, {}).has_value());
  }
};

TEST(Builder, BuildsWhatTheParserReadsFromTheSameBytes) {
  Writer w;
  using K = t::BuiltRowKind;
  w.line(K::Group, {"GROUP", "PROJ"});
  w.line(K::Heading, {"HEADING", "PROJ_ID", "PROJ_NAME"});
  w.line(K::Unit, {"UNIT", "", ""});
  w.line(K::Type, {"TYPE", "ID", "X"});
  w.line(K::Data, {"DATA", "P1", "say \"hi\""});
  w.line(K::Data, {"DATA", "P2", "x"});
  w.blank();
  w.line(K::Group, {"GROUP", "LOCA"});
  w.line(K::Heading, {"HEADING", "LOCA_ID"});
  w.line(K::Data, {"DATA", "BH1"});
  // Copied before the move below, which hands the builder's text over.
  const std::string emitted = w.b.text;

  auto built = t::finish_built_file(std::move(w.b));
  ASSERT_TRUE(built.has_value());
  auto parsed = t::parse_document(emitted, {});
  ASSERT_TRUE(parsed.has_value());
  const t::ParsedFile& a = built->file;
  const t::ParsedFile& b = *parsed;

  EXPECT_EQ(built->emitted_len, emitted.size());
  EXPECT_EQ(a.input_len, emitted.size());
  EXPECT_GT(a.text->size(), emitted.size());  // the unescaped copy follows
  EXPECT_EQ(a.group_order, b.group_order);
  EXPECT_EQ(a.records.size(), b.records.size());
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    EXPECT_EQ(a.records[i].line, b.records[i].line);
    EXPECT_EQ(t::record_text(a, a.records[i]), t::record_text(b, b.records[i]));
  }
  for (const auto& code : a.group_order) {
    const auto& ga = a.groups.at(code);
    const auto& gb = b.groups.at(code);
    EXPECT_EQ(ga.headings, gb.headings);
    EXPECT_EQ(ga.units, gb.units);
    EXPECT_EQ(ga.types, gb.types);
    EXPECT_EQ(ga.heading_line, gb.heading_line);
    EXPECT_EQ(ga.group_line, gb.group_line);
    ASSERT_EQ(ga.rows.size(), gb.rows.size());
    for (std::size_t r = 0; r < ga.rows.size(); ++r) {
      EXPECT_EQ(ga.rows[r].line, gb.rows[r].line);
      // Padding to three cells compares LOCA's one-cell row and PROJ's two-cell rows at the same
      // width.
      EXPECT_EQ(t::row_cells_padded(ga, ga.rows[r], 3), t::row_cells_padded(gb, gb.rows[r], 3));
    }
  }
  EXPECT_EQ(*t::group_cell(a.groups.at("PROJ"), a.groups.at("PROJ").rows[0], 1), "say \"hi\"");
}

TEST(Builder, RefusesDocumentsWithoutGroupsAndMergesRepeats) {
  Writer none;
  // Pushing a DATA row with no group before it succeeds; the refusal comes on finishing.
  none.line(t::BuiltRowKind::Data, {"DATA", "x"});
  auto r = t::finish_built_file(std::move(none.b));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, t::ParseErrc::NotAgs4);
  EXPECT_EQ(r.error().text, "no GROUP rows found");

  Writer twice;
  twice.line(t::BuiltRowKind::Group, {"GROUP", "G"});
  twice.line(t::BuiltRowKind::Data, {"DATA", "1"});
  twice.line(t::BuiltRowKind::Group, {"GROUP", "G"});
  twice.line(t::BuiltRowKind::Data, {"DATA", "2"});
  auto f = t::finish_built_file(std::move(twice.b));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->file.group_order.size(), 1u);
  EXPECT_EQ(f->file.group_records.size(), 2u);
  const t::ParsedGroup& g = f->file.groups.at("G");
  EXPECT_EQ(g.rows.size(), 2u);
  ASSERT_EQ(g.blocks.size(), 2u);
  EXPECT_EQ(g.blocks[1].group_line, 3u);
  // Rows are numbered across the whole group, so the second block, with one row before it, starts
  // at row 1.
  EXPECT_EQ(g.blocks[1].first_row, 1u);
}

TEST(Builder, LineNumbersCountBreaksInsideLines) {
  t::ParsedFileBuilder b;
  b.text = "\"GROUP\",\"G\"\r\n\"DATA\",\"a\nb\"\r\n\"DATA\",\"c\"";
  ASSERT_TRUE(t::push_built_line(b, 0, 0, 11, std::vector<t::FieldSpan>{{9, 10, false}}).has_value());
  ASSERT_TRUE(t::push_built_line(b, 4, 13, 25, std::vector<t::FieldSpan>{{21, 24, false}}).has_value());
  ASSERT_TRUE(t::push_built_line(b, 4, 27, 37, std::vector<t::FieldSpan>{{35, 36, false}}).has_value());
  // An end of 2^32 is one more than 32 bits hold. The refused line leaves the builder usable:
  // finishing it still succeeds below.
  auto too_far = t::push_built_line(b, 9, 0, std::uint64_t(1) << 32, {});
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().code, t::ParseErrc::TooLarge);
  auto f = t::finish_built_file(std::move(b));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->file.groups.at("G").rows[1].line, 4u);
}

}  // namespace
