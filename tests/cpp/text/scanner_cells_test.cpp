// DATA rows filed by the scanner straight into a group's cells must equal the
// fields the plain scanner reports, and a parsed document's cells must equal
// the fields of each DATA record's text, on generated documents that mix
// well-formed rows (the block path) with stray quotes, doubled quotes, quoted
// line breaks and rows that cross 64-byte blocks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/parser.hpp"

namespace t = qdl::text;

namespace {

std::string random_rows(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 99);
  const char* pieces[] = {"a", "\"\"", " ", ",", "\"", "\r\n", "\n", "\"DATA\",", "\xC3\xA9"};
  std::string doc = "\"GROUP\",\"G\"\r\n";
  const int rows = 1 + pick(rng) % 14;
  for (int r = 0; r < rows; ++r) {
    const int kind = pick(rng);
    if (kind < 75) {
      doc += "\"DATA\"";
      const int cells = pick(rng) % 9;
      for (int c = 0; c < cells; ++c) {
        const bool quoted = pick(rng) < 90;
        doc += quoted ? ",\"" : ",";
        // Now and then a cell long enough to need the cell table's side list.
        const int len = pick(rng) < 3 ? 250 + pick(rng) % 10 : pick(rng) % 40;
        for (int k = 0; k < len; ++k) {
          const int x = pick(rng);
          doc += quoted && x < 4 ? "\"\"" : quoted && x < 7 ? "," : std::string(1, char('a' + x % 26));
        }
        if (quoted) doc += '"';
      }
      if (pick(rng) < 5) doc += ',';
    } else {
      const int len = pick(rng) % 20;
      for (int k = 0; k < len; ++k) doc += pieces[pick(rng) % std::size(pieces)];
    }
    const int end = pick(rng);
    doc += end < 70 ? "\r\n" : end < 90 ? "\n" : end < 95 ? "\r" : "";
  }
  return doc;
}

}  // namespace

TEST(ScannerCells, FiledRowsEqualThePlainScannersFields) {
  std::mt19937 rng(11);
  std::size_t filed_rows = 0, escaped_rows = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string doc = random_rows(rng);
    t::RecordScanner plain(doc), direct(doc);
    std::vector<t::FieldSpan> want, got;
    t::CellTable cells;  // cells already in the group stay
    cells.push_back({7, 9});
    t::RecordScanner::CellTarget target{&cells};
    for (;;) {
      auto a = plain.next(&want);
      const std::size_t before = cells.size();
      auto b = direct.next_cells(got, target);
      ASSERT_EQ(a.has_value(), b.has_value()) << doc;
      if (!a) break;
      ASSERT_EQ(a->start, b->start) << doc;
      ASSERT_EQ(a->end, b->end) << doc;
      ASSERT_EQ(a->next, b->next) << doc;
      ASSERT_EQ(a->line, b->line) << doc;
      ASSERT_EQ(a->line_end, b->line_end) << doc;
      ASSERT_EQ(cells[0].start, 7u);
      if (!target.filed) {
        ASSERT_EQ(cells.size(), before) << doc;
        ASSERT_EQ(got.size(), want.size()) << doc;
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].start, want[i].start);
          EXPECT_EQ(got[i].end, want[i].end);
          EXPECT_EQ(got[i].escaped, want[i].escaped);
        }
        continue;
      }
      ++filed_rows;
      const std::string_view record = std::string_view(doc).substr(a->start, a->end - a->start);
      ASSERT_TRUE(record.starts_with("\"DATA\",")) << doc;
      ASSERT_EQ(cells.size() - before + 1, want.size()) << doc;
      bool escaped = false;
      for (std::size_t i = 1; i < want.size(); ++i) {
        EXPECT_EQ(cells[before + i - 1].start, a->start + want[i].start) << doc;
        EXPECT_EQ(cells[before + i - 1].end, a->start + want[i].end) << doc;
        escaped |= want[i].escaped;
      }
      EXPECT_EQ(target.escaped, escaped) << doc;
      escaped_rows += escaped;
    }
  }
  // Both kinds of filed row were met.
  EXPECT_GT(filed_rows, 10000u);
  EXPECT_GT(escaped_rows, 1000u);
}

TEST(ScannerCells, ParsedCellsEqualEachDataRecordsFields) {
  std::mt19937 rng(5);
  for (int round = 0; round < 5000; ++round) {
    const std::string doc = random_rows(rng);
    auto parsed = t::parse_document(doc, t::ParseOptions{});
    ASSERT_TRUE(parsed.has_value()) << doc;
    // The records the plain scanner finds that are DATA rows, in order.
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> want;
    t::RecordScanner scanner(doc);
    while (auto rec = scanner.next()) {
      const std::string_view text = std::string_view(doc).substr(rec->start, rec->end - rec->start);
      if (t::row_tag(text) != "DATA") continue;
      auto fields = t::split_line_fields(text);
      want.emplace_back(rec->line, std::vector<std::string>(fields.begin() + 1, fields.end()));
    }
    const t::ParsedGroup* g = parsed->group("G");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->rows.size(), want.size()) << doc;
    for (std::size_t r = 0; r < want.size(); ++r) {
      EXPECT_EQ(g->rows[r].line, want[r].first) << doc;
      std::vector<std::string> got;
      for (std::size_t i = 0; i < g->rows[r].cell_count; ++i) got.emplace_back(*t::group_cell(*g, g->rows[r], i));
      EXPECT_EQ(got, want[r].second) << doc;
    }
  }
}

// Runs of DATA rows cut in batches (of one, two or three rows, so batches end
// both at the limit and at other records) give the records and cells that
// next_cells gives one row at a time, interleaved with next_cells for the
// records a batch leaves.
TEST(ScannerCells, BatchesOfRowsEqualRowByRowFiling) {
  std::mt19937 rng(23);
  std::size_t batched = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string doc = random_rows(rng);
    t::RecordScanner one(doc), many(doc);
    std::vector<t::FieldSpan> fields_one, fields_many;
    t::CellTable cells_one, cells_many;
    t::RecordScanner::CellTarget target_one{&cells_one}, target_many{&cells_many};
    t::RecordScanner::DataRecord rows[3];
    const std::size_t max = 1 + std::size_t(round % 3);
    auto same = [&](const t::RawRecord& a, const t::RawRecord& b) {
      return a.start == b.start && a.end == b.end && a.next == b.next && a.line == b.line && a.line_end == b.line_end;
    };
    for (;;) {
      const std::size_t got = many.next_data_rows(target_many, rows, max);
      ASSERT_LE(got, max);
      for (std::size_t i = 0; i < got; ++i) {
        auto a = one.next_cells(fields_one, target_one);
        ASSERT_TRUE(a.has_value() && target_one.filed) << doc;
        ASSERT_TRUE(same(*a, rows[i].raw)) << doc;
        ASSERT_EQ(rows[i].cells_end, cells_one.size()) << doc;
        ASSERT_EQ(rows[i].escaped, target_one.escaped) << doc;
        ++batched;
      }
      if (got != 0) continue;
      auto a = one.next_cells(fields_one, target_one);
      auto b = many.next_cells(fields_many, target_many);
      ASSERT_EQ(a.has_value(), b.has_value()) << doc;
      if (!a) break;
      ASSERT_TRUE(same(*a, *b)) << doc;
      ASSERT_EQ(target_one.filed, target_many.filed) << doc;
    }
    ASSERT_EQ(cells_one.size(), cells_many.size()) << doc;
    for (std::size_t i = 0; i < cells_one.size(); ++i) {
      ASSERT_EQ(cells_one[i].start, cells_many[i].start) << doc;
      ASSERT_EQ(cells_one[i].end, cells_many[i].end) << doc;
    }
  }
  EXPECT_GT(batched, 10000u);
}

// Runs of DATA rows cut in one call, rows of every length from a few bytes
// to a few blocks: each line end (CR LF, LF, CR), each next row's tag and
// each row's last cell falls at every place of a 64-byte block and across
// its edge, with empty cells, unquoted cells, a trailing comma and a row of
// no cell among them. The rows and cells are those the plain scanner finds,
// and a run ends before a record that is not a DATA row.
TEST(ScannerCells, RunsOfRowsAcrossBlockEdges) {
  const char* ends[] = {"\r\n", "\n", "\r"};
  for (const char* end : ends) {
    for (std::size_t first = 0; first < 70; ++first) {
      std::string doc = "\"GROUP\",\"G\"" + std::string(end);
      for (std::size_t r = 0; r < 40; ++r) {
        const std::size_t pad = (first + 7 * r) % 150;
        switch (r % 5) {
          case 0: doc += "\"DATA\",\"" + std::string(pad, 'x') + "\",\"\""; break;
          case 1: doc += "\"DATA\"," + std::string(pad % 9, 'y') + ",,\"z\","; break;
          case 2: doc += "\"DATA\","; break;
          case 3: doc += "\"DATA\",\"a\",\"" + std::string(pad, 'q') + "\""; break;
          default: doc += "\"DATA\",\"\",\"\",\"" + std::string(pad / 3, 'w') + "\""; break;
        }
        doc += end;
        if (r == 33) doc += "\"UNIT\",\"m\"" + std::string(end);  // the run stops here, then goes on
      }
      t::RecordScanner plain(doc), runs(doc);
      std::vector<t::FieldSpan> want, fields;
      t::CellTable cells;
      t::RecordScanner::CellTarget target{&cells};
      t::RecordScanner::DataRecord rows[64];
      std::size_t checked = 0;
      for (;;) {
        std::size_t cell = cells.size();
        const std::size_t got = runs.next_data_rows(target, rows, std::size(rows));
        for (std::size_t i = 0; i < got; ++i, ++checked) {
          auto a = plain.next(&want);
          ASSERT_TRUE(a.has_value());
          ASSERT_EQ(a->start, rows[i].raw.start) << first;
          ASSERT_EQ(a->end, rows[i].raw.end) << first;
          ASSERT_EQ(a->next, rows[i].raw.next) << first;
          ASSERT_EQ(a->line, rows[i].raw.line) << first;
          ASSERT_EQ(rows[i].cells_end - cell + 1, want.size()) << first;
          for (std::size_t k = 1; k < want.size(); ++k, ++cell) {
            EXPECT_EQ(cells[cell].start, a->start + want[k].start) << first;
            EXPECT_EQ(cells[cell].end, a->start + want[k].end) << first;
          }
        }
        if (got != 0) continue;
        auto a = plain.next(&want);
        auto b = runs.next_cells(fields, target);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a) break;
        ASSERT_EQ(a->start, b->start) << first;
        ASSERT_EQ(a->end, b->end) << first;
        ASSERT_FALSE(target.filed) << first;  // the rows after this one start a new run
      }
      EXPECT_GE(checked, 30u) << first;
      // The parse files the same rows.
      auto parsed = t::parse_document(doc, t::ParseOptions{});
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->groups.at("G").rows.size(), 40u) << first;
    }
  }
}
