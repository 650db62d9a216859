// Comparing two parsed documents: group walk, heading lists, row matching by
// key or whole row by heading name, typed cell comparison, the row limit and the edition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diff/diff.hpp"
#include "text/parser.hpp"

using namespace qdl;
using namespace qdl::diff;

namespace {

// Writes small documents from Group values, parses them, compares the two results with
// diff_documents under the standard 4.1.1 dictionary and checks the delta. Most tests go through
// compare(), which chains document(), parse() and the diff, and then flatten the recorded rows
// with rows_of() so that a whole expectation fits in a few strings. The line numbers in those
// strings follow from the layout document() writes, so a change to that layout shifts the expected
// rows. The last two tests leave this path and call cells_equal and diff_edition directly.
struct Group {
  std::string code;
  std::vector<std::string> headings;
  std::vector<std::string> types;  // may be shorter than the headings
  // Rows are written as given, so one may have fewer cells than there are headings (a missing
  // cell, distinct from an empty one) or more.
  std::vector<std::vector<std::string>> rows;
};

// Fields are wrapped in quotes without doubling quotes inside them, so a test value must not hold
// a quote or a line break. An empty list gives the tag alone, which is how a DATA row without
// cells is made.
std::string quoted_line(const std::string& tag, const std::vector<std::string>& fields) {
  std::string out = "\"" + tag + "\"";
  for (const std::string& f : fields) out += ",\"" + f + "\"";
  return out + "\r\n";
}

std::string document(const std::vector<Group>& groups) {
  std::string out;
  for (const Group& g : groups) {
    if (!out.empty()) out += "\r\n";
    out += quoted_line("GROUP", {g.code});
    out += quoted_line("HEADING", g.headings);
    // One empty unit is written per heading, but the TYPE line below takes the types as given, so
    // a short list leaves the last headings without a type.
    out += quoted_line("UNIT", std::vector<std::string>(g.headings.size()));
    out += quoted_line("TYPE", g.types);
    for (const auto& row : g.rows) out += quoted_line("DATA", row);
  }
  return out;
}

// A fatal ASSERT needs a function that returns void, so a failed parse is recorded with EXPECT,
// which also prints the document.
text::ParsedFile parse(const std::string& doc) {
  text::ParseOptions options;
  auto parsed = text::parse_document(doc, options);
  EXPECT_TRUE(parsed) << doc;
  return std::move(parsed).value();
}

// The dictionary is fixed here rather than derived from the documents, so a TRAN group in a test
// would not alter the types or keys used.
RevisionDelta compare(const std::vector<Group>& a, const std::vector<Group>& b,
                      std::optional<std::uint64_t> limit = std::nullopt) {
  return diff_documents(parse(document(a)), parse(document(b)), dict::DictionaryView::standard(dict::DictVersion::V4_1_1),
                        limit);
}

// Empty items keep their place between the bars: {"", "1.0", "BH1"} gives "|1.0|BH1". An empty
// list and a list of one empty text both give "", so the key [] in an expectation does not tell
// them apart.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : "|") + items[i];
  return out;
}

// One line per recorded row: "changed [BH1] 7>7 LOCA_GL(2DP):10.0>10.5", absent texts as "-".
std::vector<std::string> rows_of(const GroupDelta& g) {
  std::vector<std::string> out;
  auto line = [](std::optional<std::uint32_t> n) { return n ? std::to_string(*n) : std::string("-"); };
  // An empty text prints as nothing and an absent one as "-", so "LOCA_GL(2DP):>-" means an empty
  // cell in a against a missing cell in b.
  auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
  for (const RowChange& r : g.rows) {
    std::string s = std::string(change_kind_name(r.kind)) + " [" + join(r.key) + "] " + line(r.line_a) + ">" +
                    line(r.line_b);
    for (const CellChange& c : r.cells) s += " " + c.heading + "(" + c.type + "):" + text(c.a) + ">" + text(c.b);
    out.push_back(s);
  }
  return out;
}

// LOCA_ID comes first on purpose of the keyed check in DiffRows, which looks at the first heading;
// LOCA_GL under 2DP is the column whose values are compared as numbers.
const std::vector<std::string> kLocaHeadings = {"LOCA_ID", "LOCA_TYPE", "LOCA_GL"};
const std::vector<std::string> kLocaTypes = {"ID", "PA", "2DP"};

Group loca(std::vector<std::vector<std::string>> rows) { return Group{"LOCA", kLocaHeadings, kLocaTypes, std::move(rows)}; }

}  // namespace

TEST(Diff, IdenticalDocumentsGiveAnEmptyDelta) {
  // ZZZZ repeats the same row, so equal rows must pair one to one for the delta to stay empty.
  const std::vector<Group> doc = {loca({{"BH1", "CP", "10.0"}, {"BH2", "RC", "11.5"}}),
                                  Group{"ZZZZ", {"ZZZZ_A"}, {"X"}, {{"x"}, {"x"}}}};
  const RevisionDelta d = compare(doc, doc);
  EXPECT_TRUE(d.empty());
}

// Single-group cases of LOCA (keyed by LOCA_ID) and of ZZZZ (unknown to the
// registry, so matched by whole rows): a's rows, b's rows, the counts
// (added, removed, changed) and the recorded rows. Lines: GROUP 1, HEADING 2,
// UNIT 3, TYPE 4, DATA rows from 5.
struct RowCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  Group a, b;
  // The initializers below give these by position, as added, removed, changed; "0, 1, 1" is one
  // removed row and one changed row.
  std::uint64_t added, removed, changed;
  std::vector<std::string> rows;
};

class DiffRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(DiffRows, CountsAndRecordedRows) {
  const RowCase& c = GetParam();
  const RevisionDelta d = compare({c.a}, {c.b});
  // A group without differences must be absent from the delta, not listed with zero counts. This
  // branch suits cases whose two sides name the same headings: a heading on one side only would
  // list the group even with no row counted.
  if (c.added + c.removed + c.changed == 0) {
    EXPECT_TRUE(d.groups.empty());
    EXPECT_TRUE(c.rows.empty());
    return;
  }
  ASSERT_EQ(d.groups.size(), 1u);
  const GroupDelta& g = d.groups[0];
  EXPECT_EQ(g.added, c.added);
  EXPECT_EQ(g.removed, c.removed);
  EXPECT_EQ(g.changed, c.changed);
  EXPECT_EQ(rows_of(g), c.rows);
  // With one group on each side, the totals must equal that group's own counts.
  EXPECT_EQ(d.total_added, c.added);
  EXPECT_EQ(d.total_removed, c.removed);
  EXPECT_EQ(d.total_changed, c.changed);
  // Holds because the LOCA cases put LOCA_ID first whenever they have it. A new case with the key
  // in another column would need a different test here.
  EXPECT_EQ(g.keyed, c.a.code == "LOCA" && c.a.headings[0] == c.b.headings[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiffRows,
    ::testing::Values(
        RowCase{"one_cell_changed", loca({{"BH1", "CP", "10.0"}, {"BH2", "RC", "11.5"}}),
                loca({{"BH1", "CP", "10.0"}, {"BH2", "RC", "12.5"}}), 0, 0, 1,
                {"changed [BH2] 6>6 LOCA_GL(2DP):11.5>12.5"}},
        RowCase{"renamed_key_is_removed_and_added", loca({{"BH1", "CP", "10.0"}}), loca({{"BH9", "CP", "10.0"}}), 1, 1,
                0, {"removed [BH1] 5>-", "added [BH9] ->5"}},
        RowCase{"rows_matched_by_key_whatever_their_order",
                loca({{"BH1", "CP", "10.0"}, {"BH2", "RC", "11.5"}, {"BH3", "TP", "1"}}),
                loca({{"BH3", "TP", "1"}, {"BH4", "CP", "2"}, {"BH1", "WS", "10.0"}}), 1, 1, 1,
                {"changed [BH1] 5>7 LOCA_TYPE(PA):CP>WS", "removed [BH2] 6>-", "added [BH4] ->6"}},
        RowCase{"equal_decimals_under_dp_type", loca({{"BH1", "CP", "1.5"}}), loca({{"BH1", "CP", "1.50"}}), 0, 0, 0,
                {}},
        RowCase{"padded_text_reads_as_its_trimmed_value", loca({{"BH1", "CP", "1.5"}}),
                loca({{"BH1", " CP ", "1.5"}}), 0, 0, 0, {}},
        RowCase{"same_decimals_under_x_differ", Group{"LOCA", kLocaHeadings, {"ID", "PA", "X"}, {{"BH1", "CP", "1.5"}}},
                Group{"LOCA", kLocaHeadings, {"ID", "PA", "X"}, {{"BH1", "CP", "1.50"}}}, 0, 0, 1,
                {"changed [BH1] 5>5 LOCA_GL(X):1.5>1.50"}},
        RowCase{"value_that_does_not_read_is_compared_by_text", loca({{"BH1", "CP", "abc"}, {"BH2", "CP", "abc"}}),
                loca({{"BH1", "CP", "xyz"}, {"BH2", "CP", "abc"}}), 0, 0, 1,
                {"changed [BH1] 5>5 LOCA_GL(2DP):abc>xyz"}},
        RowCase{"value_that_stops_reading", loca({{"BH1", "CP", "1.5"}}), loca({{"BH1", "CP", "n/a"}}), 0, 0, 1,
                {"changed [BH1] 5>5 LOCA_GL(2DP):1.5>n/a"}},
        RowCase{"blank_against_white_space_under_dp", loca({{"BH1", "CP", ""}}), loca({{"BH1", "CP", " "}}), 0, 0, 1,
                {"changed [BH1] 5>5 LOCA_GL(2DP):> "}},
        RowCase{"empty_cell_against_missing_cell", loca({{"BH1", "CP", ""}}), loca({{"BH1", "CP"}}), 0, 0, 1,
                {"changed [BH1] 5>5 LOCA_GL(2DP):>-"}},
        RowCase{"both_rows_short", loca({{"BH1", "CP"}}), loca({{"BH1", "CP"}}), 0, 0, 0, {}},
        RowCase{"short_row_keys_on_the_empty_text", loca({{"BH1", "CP"}, {}}), loca({{"", "CP", "2"}, {"BH1", "CP"}}),
                0, 0, 1, {"changed [] 6>5 LOCA_ID(ID):-> LOCA_TYPE(PA):->CP LOCA_GL(2DP):->2"}},
        RowCase{"repeated_keys_pair_in_order_of_appearance",
                loca({{"BH1", "CP", "1"}, {"BH1", "CP", "2"}, {"BH1", "CP", "3"}}),
                loca({{"BH1", "CP", "1"}, {"BH1", "CP", "9"}}), 0, 1, 1,
                {"changed [BH1] 6>6 LOCA_GL(2DP):2>9", "removed [BH1] 7>-"}},
        RowCase{"reordered_rows_with_repeated_keys",
                loca({{"BH1", "CP", "1"}, {"BH2", "CP", "2"}, {"BH1", "CP", "3"}}),
                loca({{"BH2", "CP", "2"}, {"BH1", "CP", "1"}, {"BH1", "CP", "4"}}), 0, 0, 1,
                {"changed [BH1] 7>7 LOCA_GL(2DP):3>4"}},
        RowCase{"rows_appended_after_equal_rows", loca({{"BH1", "CP", "1"}, {"BH2", "CP", "2"}}),
                loca({{"BH1", "CP", "1"}, {"BH2", "CP", "2"}, {"BH3", "CP", "3"}}), 1, 0, 0, {"added [BH3] ->7"}},
        RowCase{"row_inserted_then_order_kept", loca({{"BH1", "CP", "1"}, {"BH2", "CP", "2"}, {"BH3", "CP", "3"}}),
                loca({{"BH1", "CP", "1"}, {"BH9", "CP", "9"}, {"BH2", "CP", "2"}, {"BH3", "CP", "4"}}), 1, 0, 1,
                {"changed [BH3] 7>8 LOCA_GL(2DP):3>4", "added [BH9] ->6"}},
        RowCase{"key_compared_exactly", loca({{"BH1", "CP", "1"}}), loca({{"BH1 ", "CP", "1"}}), 1, 1, 0,
                {"removed [BH1] 5>-", "added [BH1 ] ->5"}},
        RowCase{"unknown_group_edit_is_removed_and_added", Group{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"X", "X"}, {{"1", "a"}}},
                Group{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"X", "X"}, {{"1", "b"}}}, 1, 1, 0,
                {"removed [1|a] 5>-", "added [1|b] ->5"}},
        RowCase{"unknown_group_reordered", Group{"ZZZZ", {"ZZZZ_A"}, {"X"}, {{"1"}, {"2"}, {"3"}}},
                Group{"ZZZZ", {"ZZZZ_A"}, {"X"}, {{"3"}, {"1"}, {"2"}}}, 0, 0, 0, {}},
        RowCase{"unknown_group_repeated_row", Group{"ZZZZ", {"ZZZZ_A"}, {"X"}, {{"1"}, {"1"}}},
                Group{"ZZZZ", {"ZZZZ_A"}, {"X"}, {{"1"}}}, 0, 1, 0, {"removed [1] 6>-"}},
        RowCase{"unknown_group_key_keeps_cells_beyond_the_headings", Group{"ZZZZ", {"ZZZZ_A"}, {"X"}, {{"1", "x"}}},
                Group{"ZZZZ", {"ZZZZ_A"}, {"X"}, {{"1"}}}, 1, 1, 0, {"removed [1|x] 5>-", "added [1] ->5"}},
        RowCase{"key_heading_in_one_document_only_is_not_used",
                Group{"LOCA", {"LOCA_ID", "LOCA_GL"}, {"ID", "2DP"}, {{"BH1", "1.0"}}},
                Group{"LOCA", {"LOCA_REF", "LOCA_GL"}, {"X", "2DP"}, {{"BH1", "2.0"}}}, 1, 1, 0,
                {"removed [|1.0|BH1] 5>-", "added [BH1|2.0|] ->5"}},
        // Unkeyed rows are keyed by heading name, in b's order.
        RowCase{"unknown_group_columns_swapped",
                Group{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"X", "X"}, {{"1", "a"}, {"2", "b"}}},
                Group{"ZZZZ", {"ZZZZ_B", "ZZZZ_A"}, {"X", "X"}, {{"a", "1"}, {"b", "2"}}}, 0, 0, 0, {}},
        RowCase{"unknown_group_columns_swapped_and_edited",
                Group{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"X", "X"}, {{"1", "a"}, {"2", "b"}}},
                Group{"ZZZZ", {"ZZZZ_B", "ZZZZ_A"}, {"X", "X"}, {{"c", "1"}, {"b", "2"}}}, 1, 1, 0,
                {"removed [a|1] 5>-", "added [c|1] ->5"}},
        RowCase{"unknown_group_cells_past_the_headings_follow_the_named_ones",
                Group{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"X", "X"}, {{"1", "a", "x"}, {"2", "b", "y"}}},
                Group{"ZZZZ", {"ZZZZ_B", "ZZZZ_A"}, {"X", "X"}, {{"a", "1", "x"}, {"b", "2", "z"}}}, 1, 1, 0,
                {"removed [b|2|y] 6>-", "added [b|2|z] ->6"}},
        // A missing cell keys as the empty text, as a KEY cell does; the pair's cells tell them apart.
        RowCase{"unknown_group_short_row_keys_on_the_empty_text",
                Group{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"X", "X"}, {{"1"}}},
                Group{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"X", "X"}, {{"1", ""}}}, 0, 0, 1,
                {"changed [1|] 5>5 ZZZZ_B(X):->"}}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

TEST(Diff, AHeadingOneDocumentLacksKeysAsTheEmptyTextThere) {
  // b adds ZZZZ_C: a row that leaves it empty pairs with its a row, one that fills it does not.
  const Group a{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"X", "X"}, {{"1", "a"}, {"2", "b"}}};
  // Keys run in b's order C, B, A. Row 1 of a keys as [|a|1], the same as b's row 1, and the
  // missing ZZZZ_C is not reported as a changed cell because a lacks the whole heading. Row 2
  // gives [|b|2] against [new|b|2], hence one removed and one added.
  const Group b{"ZZZZ", {"ZZZZ_C", "ZZZZ_B", "ZZZZ_A"}, {"X", "X", "X"}, {{"", "a", "1"}, {"new", "b", "2"}}};
  const RevisionDelta forth = compare({a}, {b});
  ASSERT_EQ(forth.groups.size(), 1u);
  EXPECT_EQ(forth.groups[0].headings_added, (std::vector<std::string>{"ZZZZ_C"}));
  EXPECT_FALSE(forth.groups[0].keyed);
  EXPECT_EQ(rows_of(forth.groups[0]), (std::vector<std::string>{"removed [|b|2] 6>-", "added [new|b|2] ->6"}));
  // The other way round the heading is a's alone: it follows b's headings.
  const RevisionDelta back = compare({b}, {a});
  ASSERT_EQ(back.groups.size(), 1u);
  EXPECT_EQ(back.groups[0].headings_removed, (std::vector<std::string>{"ZZZZ_C"}));
  // The second argument now has the headings A, B, and ZZZZ_C comes after them, so the same rows
  // key as [2|b|new] and [2|b|].
  EXPECT_EQ(rows_of(back.groups[0]), (std::vector<std::string>{"removed [2|b|new] 6>-", "added [2|b|] ->6"}));
}

TEST(Diff, GroupKeysHeadingsAndTypes) {
  // SAMP is keyed by five headings; b drops SAMP_REF (so four are shared),
  // adds SAMP_REM and repeats SAMP_TOP (the last position is compared).
  const Group a{"SAMP",
                {"LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID", "SAMP_BASE"},
                {"ID", "2DP", "X", "PA", "ID"},  // SAMP_BASE's TYPE comes from the dictionary
                {{"BH1", "1.00", "1", "B", "S1", "1.50"}}};
  // The two SAMP_TOP columns hold "ignored" and "1.0"; the key text must come from the second, as
  // must the type, 2DP rather than X.
  const Group b{"SAMP",
                {"LOCA_ID", "SAMP_TOP", "SAMP_TYPE", "SAMP_ID", "SAMP_BASE", "SAMP_REM", "SAMP_TOP"},
                {"ID", "X", "PA", "ID", "2DP", "X", "2DP"},
                {{"BH1", "ignored", "B", "S1", "1.5", "new", "1.0"}}};
  const RevisionDelta same = compare({a}, {b});
  ASSERT_EQ(same.groups.size(), 1u);
  const GroupDelta& g = same.groups[0];
  // The repeated SAMP_TOP is not an added heading, since a has that name too.
  EXPECT_EQ(g.headings_added, (std::vector<std::string>{"SAMP_REM"}));
  EXPECT_EQ(g.headings_removed, (std::vector<std::string>{"SAMP_REF"}));
  EXPECT_TRUE(g.keyed);
  // The key shrinks to the headings both documents have; losing SAMP_REF does not make the group
  // unkeyed.
  EXPECT_EQ(g.key_headings, (std::vector<std::string>{"LOCA_ID", "SAMP_TOP", "SAMP_TYPE", "SAMP_ID"}));
  // Keys read "1.00" in a and "1.0" in b: texts, not values, so no match.
  EXPECT_EQ(rows_of(g), (std::vector<std::string>{"removed [BH1|1.00|B|S1] 5>-", "added [BH1|1.0|B|S1] ->5"}));

  // With equal key texts the pair is compared; SAMP_BASE reads under 2DP on
  // both sides (a's from the dictionary), so 1.50 equals 1.5.
  Group b2 = b;
  // Differs from b in the last cell alone, "1.00" for "1.0", which makes the key texts equal.
  b2.rows = {{"BH1", "ignored", "B", "S1", "1.5", "new", "1.00"}};
  const RevisionDelta matched = compare({a}, {b2});
  ASSERT_EQ(matched.groups.size(), 1u);
  EXPECT_EQ(matched.groups[0].changed, 0u);
  EXPECT_TRUE(matched.groups[0].rows.empty());  // reported for its headings alone

  // Changes SAMP_BASE from 1.5 to 1.6 and nothing else, to show that the column is really compared
  // in the pair above, where no change was found.
  Group b3 = b2;
  b3.rows = {{"BH1", "ignored", "B", "S1", "1.6", "new", "1.00"}};
  EXPECT_EQ(rows_of(compare({a}, {b3}).groups[0]),
            (std::vector<std::string>{"changed [BH1|1.00|B|S1] 5>5 SAMP_BASE(2DP):1.50>1.6"}));
}

TEST(Diff, TypeFallsBackToTheDictionaryThenX) {
  // LOCA_GL has no TYPE entry on either side: the 4.1.1 dictionary says 2DP.
  // ZZZZ_B has none and no dictionary entry: X.
  const Group a1{"LOCA", kLocaHeadings, {"ID", "PA"}, {{"BH1", "CP", "10.0"}}};
  // 10.0 and 10.00 are equal as decimals but not as text, so an empty delta shows that the
  // dictionary's type was applied.
  const Group b1{"LOCA", kLocaHeadings, {"ID", "PA"}, {{"BH1", "CP", "10.00"}}};
  EXPECT_TRUE(compare({a1}, {b1}).empty());
  const Group b2{"LOCA", kLocaHeadings, {"ID", "PA"}, {{"BH1", "CP", "10.5"}}};
  // Guards the check above: the column is compared, and the recorded cell carries the type taken
  // from the dictionary.
  EXPECT_EQ(rows_of(compare({a1}, {b2}).groups[0]),
            (std::vector<std::string>{"changed [BH1] 5>5 LOCA_GL(2DP):10.0>10.5"}));

  // The one TYPE entry covers LOCA_ID, leaving ZZZZ_B without a type. Under X, 1.0 and 1.00 are
  // different texts, the reverse of the LOCA_GL result.
  const Group a3{"LOCA", {"LOCA_ID", "ZZZZ_B"}, {"ID"}, {{"BH1", "1.0"}}};
  const Group b3{"LOCA", {"LOCA_ID", "ZZZZ_B"}, {"ID"}, {{"BH1", "1.00"}}};
  EXPECT_EQ(rows_of(compare({a3}, {b3}).groups[0]),
            (std::vector<std::string>{"changed [BH1] 5>5 ZZZZ_B(X):1.0>1.00"}));
}

// The rows pair on BH1, yet 1.0 and 2.0 stand under different names. With no shared heading
// outside the key there is nothing to compare, and the group is listed for its headings alone.
TEST(Diff, RenamedHeadingIsListedBothWaysAndNotCompared) {
  const Group a{"LOCA", {"LOCA_ID", "LOCA_GL"}, {"ID", "2DP"}, {{"BH1", "1.0"}}};
  const Group b{"LOCA", {"LOCA_ID", "LOCA_GLX"}, {"ID", "2DP"}, {{"BH1", "2.0"}}};
  const RevisionDelta d = compare({a}, {b});
  ASSERT_EQ(d.groups.size(), 1u);
  EXPECT_EQ(d.groups[0].headings_added, (std::vector<std::string>{"LOCA_GLX"}));
  EXPECT_EQ(d.groups[0].headings_removed, (std::vector<std::string>{"LOCA_GL"}));
  EXPECT_EQ(d.groups[0].changed + d.groups[0].added + d.groups[0].removed, 0u);
}

TEST(Diff, GroupsOnOneSideAreListedAndNotCounted) {
  const Group proj{"PROJ", {"PROJ_ID"}, {"ID"}, {{"P1"}}};
  const Group zzzz{"ZZZZ", {"ZZZZ_A"}, {"X"}, {{"1"}, {"2"}}};
  const Group yyyy{"YYYY", {"YYYY_A"}, {"X"}, {{"1"}}};
  // PROJ is equal on both sides but moves from first to last, which must not list it.
  const RevisionDelta d = compare({proj, yyyy, loca({{"BH1", "CP", "1"}})}, {zzzz, loca({{"BH2", "CP", "1"}}), proj});
  EXPECT_EQ(d.groups_added, (std::vector<std::string>{"ZZZZ"}));
  EXPECT_EQ(d.groups_removed, (std::vector<std::string>{"YYYY"}));
  ASSERT_EQ(d.groups.size(), 1u);
  EXPECT_EQ(d.groups[0].code, "LOCA");
  // Both totals come from LOCA, where BH1 is removed and BH2 added. Counting the rows of one-sided
  // groups would give 3 added (two from ZZZZ) and 2 removed (one from YYYY).
  EXPECT_EQ(d.total_added, 1u);
  EXPECT_EQ(d.total_removed, 1u);
}

TEST(Diff, GroupsFollowBsOrder) {
  const Group z1{"ZZZZ", {"ZZZZ_A"}, {"X"}, {{"1"}}};
  const Group z2{"ZZZZ", {"ZZZZ_A"}, {"X"}, {{"2"}}};
  // Both groups differ, because an equal group would not be listed and the order could not be
  // seen.
  const RevisionDelta d = compare({loca({{"BH1", "CP", "1"}}), z1}, {z2, loca({{"BH1", "CP", "2"}})});
  ASSERT_EQ(d.groups.size(), 2u);
  EXPECT_EQ(d.groups[0].code, "ZZZZ");
  EXPECT_EQ(d.groups[1].code, "LOCA");
}

TEST(Diff, RowLimitBoundsTheRecordedRowsNotTheCounts) {
  const Group a = loca({{"BH1", "CP", "1"}, {"BH2", "CP", "2"}, {"BH3", "CP", "3"}, {"BH4", "CP", "4"}});
  // BH1 to BH3 change their level and BH4 gives way to BH5, so five rows could be recorded: three
  // changed, one removed, one added. The equal level "4" does not pair BH4 with BH5, as the keys
  // differ.
  const Group b = loca({{"BH1", "CP", "5"}, {"BH2", "CP", "6"}, {"BH3", "CP", "7"}, {"BH5", "CP", "4"}});
  const RevisionDelta d = compare({a}, {b}, 1);
  ASSERT_EQ(d.groups.size(), 1u);
  EXPECT_EQ(d.groups[0].changed, 3u);
  EXPECT_EQ(d.groups[0].removed, 1u);
  EXPECT_EQ(d.groups[0].added, 1u);
  EXPECT_EQ(rows_of(d.groups[0]), (std::vector<std::string>{"changed [BH1] 5>5 LOCA_GL(2DP):1>5"}));
  // A limit of 0 records no row but still lists the group; indexing groups[0] relies on that.
  EXPECT_TRUE(compare({a}, {b}, 0).groups[0].rows.empty());
}

TEST(Diff, ManyRowsWithCollidingBuckets) {
  // Enough rows to grow the index several times, keys that share prefixes,
  // every tenth row changed, a few removed and added.
  Group a{"ZZZZ", {"ZZZZ_A", "ZZZZ_B"}, {"X", "X"}, {}};
  // Copied while the rows are still empty; the loop then fills the two sides separately.
  Group b = a;
  b.code = a.code;
  for (int i = 0; i < 5000; ++i) {
    a.rows.push_back({"key-" + std::to_string(i), "v"});
    // Skips b after a already has the row, for i = 7, 1007, 2007, 3007 and 4007. None of these is
    // a multiple of ten, so the 5 removed rows and the 500 edited ones do not overlap and the
    // counts below simply add up.
    if (i % 1000 == 7) continue;  // removed
    b.rows.push_back({"key-" + std::to_string(i), i % 10 == 0 ? "w" : "v"});
  }
  b.rows.push_back({"new", "v"});
  const RevisionDelta d = compare({a}, {b});
  ASSERT_EQ(d.groups.size(), 1u);
  // Unknown group: a changed cell is a removed and an added row.
  EXPECT_EQ(d.groups[0].removed, 500u + 5u);
  // The 500 edited rows appear again under their new text, plus the one row "new" that a does not
  // have.
  EXPECT_EQ(d.groups[0].added, 500u + 1u);
}

TEST(Diff, CellsEqual) {
  struct Case {
    // An empty optional is a missing cell and "" a cell that is present but empty; the two are
    // unequal in either order. The views point at string literals, which outlive the loop.
    std::optional<std::string_view> a;
    const char* a_type;
    std::optional<std::string_view> b;
    const char* b_type;
    bool equal;
  };
  // Values that read under their types are compared as values: 1.50 under 2DP equals 1.5 under
  // 1DP, and under 0DP 10 equals 1E1. Text that does not read under its type is compared exactly,
  // so "abc" and " abc" differ under 2DP, whereas under X "a" equals " a ". The nan rows behave
  // like such text: equal when spelled alike, different from "NaN".
  const Case cases[] = {
      {"1.50", "2DP", "1.5", "1DP", true},   {"10", "0DP", "10.0", "1DP", false},  // integer never equals a decimal
      {"10", "0DP", "1E1", "0DP", true},     {"Y", "YN", "yes", "YN", true},
      {"2024-01-02", "DT", "2024-01-02 00:00", "DT", true},
      {"abc", "2DP", "abc", "2DP", true},    {"abc", "2DP", "xyz", "2DP", false},
      {"abc", "2DP", " abc", "2DP", false},  {std::nullopt, "X", std::nullopt, "X", true},
      {"", "X", std::nullopt, "X", false},   {std::nullopt, "X", "", "X", false},
      {"a", "X", " a ", "X", true},          {"nan", "2DP", "nan", "2DP", true},
      {"nan", "2DP", "NaN", "2DP", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cells_equal(c.a, c.a_type, c.b, c.b_type), c.equal)
        << (c.a ? *c.a : "-") << "/" << c.a_type << " vs " << (c.b ? *c.b : "-") << "/" << c.b_type;
}

TEST(Diff, EditionFromBOrTheFallback) {
  // Builds a document whose TRAN_AGS cell states the edition, the value diff_edition looks for
  // when the caller names none.
  auto with_tran = [](const char* ags) {
    return parse(document({Group{"TRAN", {"TRAN_AGS"}, {"X"}, {{ags}}}}));
  };
  using dict::DictVersion;
  EXPECT_EQ(diff_edition(std::nullopt, with_tran("4.0.4")), DictVersion::V4_0_4);
  // An edition given by the caller wins over a usable one in the document.
  EXPECT_EQ(diff_edition(DictVersion::V4_2, with_tran("4.0.4")), DictVersion::V4_2);
  // 3.1 does not yield an edition here, so the result falls back to 4.1.1; the next line shows
  // that a given edition still wins in that case.
  EXPECT_EQ(diff_edition(std::nullopt, with_tran("3.1")), DictVersion::V4_1_1);
  EXPECT_EQ(diff_edition(DictVersion::V4_0_3, with_tran("3.1")), DictVersion::V4_0_3);
  // Without a TRAN group the fallback is the same as for an edition that cannot be used.
  EXPECT_EQ(diff_edition(std::nullopt, parse(document({loca({})}))), DictVersion::V4_1_1);
}
