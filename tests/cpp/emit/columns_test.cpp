/*
 * Checks two steps of the emit engine directly, without writing a document: order_columns, which
 * rearranges a GroupMatrix in place, and heading_units_and_types, which picks a unit and a type
 * for each heading. Groups are built by hand with the fixture's group(), and rows_of() turns their
 * cells into plain rows for comparison. Headings, units, types and cells are compared separately,
 * because a reorder has to move all four together.
 */
#include "emit/emit.hpp"

#include <gtest/gtest.h>

#include "emit_fixture.hpp"

using namespace qdl;
using emit::testing::group;
using emit::testing::Rows;

namespace {

// The expected orders, units and types below hold for this edition's dictionary, so changing it
// can change them.
const dict::DictionaryView kView = dict::DictionaryView::standard(dict::DictVersion::V4_1_1);

// Copies the cells, so a snapshot taken before a reorder is unaffected by it. Each row is read to
// its own width, which keeps short and long rows as they are.
Rows rows_of(const emit::GroupMatrix& g) {
  Rows out;
  for (std::size_t r = 0; r < g.rows.size(); ++r) {
    std::vector<std::string> cells;
    for (std::size_t k = 0; k < g.rows.width(r); ++k) cells.emplace_back(g.rows.cell(r, k));
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace

TEST(OrderColumns, NamedHeadingsTakeDictionaryOrderAndTheOthersFollowInInputOrder) {
  auto g = group("LOCA", {"LOCA_NATE", "ZZ_B", "LOCA_ID", "MY_EXTRA", "LOCA_TYPE"}, {"m", "", "", "u", ""},
                 {"2DP", "X", "ID", "X", "PA"}, {{"1.00", "b", "BH1", "e", "CP"}, {"2.00", "b2", "BH2", "e2", "RC"}});
  // Input columns 2, 4 and 0 are the dictionary's and come first, then 1 and 3 as given. The unit
  // "m" thus moves from place 0 to 2 with LOCA_NATE, and "u" from 3 to 4 with MY_EXTRA.
  emit::order_columns(g, kView);
  EXPECT_EQ(g.headings, (std::vector<std::string>{"LOCA_ID", "LOCA_TYPE", "LOCA_NATE", "ZZ_B", "MY_EXTRA"}));
  EXPECT_EQ(g.units, (std::vector<std::string>{"", "", "m", "", "u"}));
  EXPECT_EQ(g.types, (std::vector<std::string>{"ID", "PA", "2DP", "X", "X"}));
  EXPECT_EQ(rows_of(g), (Rows{{"BH1", "CP", "1.00", "b", "e"}, {"BH2", "RC", "2.00", "b2", "e2"}}));
}

TEST(OrderColumns, GroupsLeftAsTheyAre) {
  struct Case {
    const char* why;
    emit::GroupMatrix g;
  };
  Case cases[] = {
      {"a code the edition does not define", group("MYGP", {"MYGP_B", "MYGP_A"}, {"", ""}, {"X", "X"}, {{"b", "a"}})},
      {"a row one cell short", group("LOCA", {"LOCA_NATE", "LOCA_ID"}, {"", ""}, {"X", "X"}, {{"1"}, {"2", "BH"}})},
      {"a row one cell long", group("LOCA", {"LOCA_NATE", "LOCA_ID"}, {"", ""}, {"X", "X"}, {{"1", "BH", "x"}})},
      {"already in order", group("LOCA", {"LOCA_ID", "LOCA_NATE"}, {"", ""}, {"X", "X"}, {{"BH", "1"}})},
  };
  for (Case& c : cases) {
    // Taken before the call, since order_columns changes the group it is given.
    const auto headings = c.g.headings;
    const Rows rows = rows_of(c.g);
    emit::order_columns(c.g, kView);
    EXPECT_EQ(c.g.headings, headings) << c.why;
    EXPECT_EQ(rows_of(c.g), rows) << c.why;
  }
}

TEST(OrderColumns, ShortUnitAndTypeListsFollowTheirHeadings) {
  // No producer makes these, but a reorder must not misalign what there is.
  auto g = group("LOCA", {"LOCA_NATE", "LOCA_ID"}, {"m"}, {}, {{"1.5", "BH1"}});
  emit::order_columns(g, kView);
  EXPECT_EQ(g.headings, (std::vector<std::string>{"LOCA_ID", "LOCA_NATE"}));
  // The only unit, "m", goes to place 1 with LOCA_NATE. LOCA_ID had none, so a blank fills place 0
  // and the list becomes as long as the headings.
  EXPECT_EQ(g.units, (std::vector<std::string>{"", "m"}));
  EXPECT_EQ(g.types, (std::vector<std::string>{"", ""}));
}

TEST(HeadingUnitsAndTypes, AGivenTextStandsBlankIncludedAndTheDictionaryFillsOnlyTheRest) {
  // LOCA_GL is "m" / "2DP" and LOCA_NATE "m" / "2DP" in the dictionary.
  const std::vector<std::string> headings = {"LOCA_GL", "LOCA_NATE", "LOCA_ID", "ZZ_OWN"};
  // Having an entry is what counts, not its text: LOCA_GL's empty unit stands although the
  // dictionary has "m". LOCA_ID has no entry here and takes the dictionary's unit, which is blank.
  const emit::HeadingTexts units = {{"LOCA_GL", ""}, {"LOCA_NATE", "  "}, {"ZZ_OWN", "kPa"}};
  const emit::HeadingTexts types = {{"LOCA_GL", " "}, {"LOCA_ID", "X"}};
  const auto got = emit::heading_units_and_types("LOCA", headings, &units, &types, kView);
  EXPECT_EQ(got.units, (std::vector<std::string>{"", "  ", "", "kPa"}));
  // LOCA_NATE has no given type and gets 2DP. LOCA_ID's given X wins over the dictionary's ID, and
  // ZZ_OWN, known to neither, becomes X.
  EXPECT_EQ(got.types, (std::vector<std::string>{" ", "2DP", "X", "X"}));
  // Nothing given: every heading the dictionary's.
  const auto fallback = emit::heading_units_and_types("LOCA", headings, nullptr, nullptr, kView);
  EXPECT_EQ(fallback.units, (std::vector<std::string>{"m", "m", "", ""}));
  EXPECT_EQ(fallback.types, (std::vector<std::string>{"2DP", "2DP", "ID", "X"}));
}
