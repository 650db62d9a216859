/*
 * Checks name matching from the bottom up: raw edit distances against a stored table, then the
 * closeness of one pair of names, then a shortlist drawn from many candidates. In the expected
 * pairs the first number is 1 when only case differs, 2 when separators differ too and 3 when
 * characters were edited; lower numbers rank first.
 */
#include "dict/closeness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace qdl::dict;

TEST(Closeness, EditDistanceAgreesWithAReferenceOsaTable) {
  // Pairs over ASCII, separators and multi-byte characters (é, €, Σ σ ς), with
  // distances computed once by an independent OSA implementation.
  std::ifstream in(QDL_FIXTURES_DIR "/dict/osa_distances.tsv");
  ASSERT_TRUE(in) << "fixture missing";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The second search starts at t1 + 1, and the length t2 - t1 - 1 leaves out both tabs.
    std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    std::string a = line.substr(0, t1), b = line.substr(t1 + 1, t2 - t1 - 1);
    std::size_t expected = std::stoul(line.substr(t2 + 1));
    EXPECT_EQ(edit_distance(a, b), expected) << "'" << a << "' '" << b << "'";
    EXPECT_EQ(edit_distance(b, a), expected) << "'" << b << "' '" << a << "'";
    ++checked;
  }
  // Catches a fixture that opens but holds few rows, when the loop would pass having compared
  // almost nothing.
  EXPECT_GT(checked, 200);
  EXPECT_EQ(edit_distance("abc", "acb"), 1u);
  EXPECT_EQ(edit_distance("ca", "abc"), 3u);  // a transposed pair is not edited again
}

TEST(Closeness, NameCloseness) {
  struct Case {
    const char* name;
    const char* candidate;
    std::optional<Closeness> expected;
  } cases[] = {
      {"LOCA", "LOCA", std::nullopt},
      {"loca", "LOCA", Closeness{1, 0}},
      {"CLAY-SILT", "clay_silt", Closeness{2, 1}},
      {".", "-", std::nullopt},  // empty after removing separators, then too short
      {"ABC", "ABD", std::nullopt},
      {"SAND", "SNAD", Closeness{3, 1}},
      {"SAND", "SANDS", Closeness{3, 1}},
      {"SAND", "SANDSTONE", std::nullopt},
      {"GRAVEL", "GRAVLE", Closeness{3, 1}},
      {"GRAVEL", "GRVL", std::nullopt},
      {"BOULDERS", "BOLDERZ", Closeness{3, 2}},
      {"ΣΑΝΔ", "σανδ", Closeness{1, 0}},
      {"ÉTÉS", "étés", Closeness{1, 0}},
      {"ÉÉÉ", "ÉÉÉÉ", std::nullopt},  // 3 characters (6 bytes): too short for an edit-distance match
  };
  // Two edits are accepted for BOULDERS against BOLDERZ but refused for GRAVEL against GRVL, so
  // the allowance grows with the length of the name.
  for (const auto& c : cases) {
    EXPECT_EQ(name_closeness(c.name, c.candidate), c.expected) << c.name << " / " << c.candidate;
  }
  EXPECT_TRUE(names_equal_ignoring_case("ΟΔΟΣ", "οδος"));  // final sigma
  EXPECT_FALSE(names_equal_ignoring_case("SAND", "SANDS"));
}

TEST(Closeness, ClosestNamesRanksAndDeduplicates) {
  std::vector<std::string_view> candidates = {"sand", "SANDY", "SAND", "Sand", "SAND"};
  // The query's own spelling is left out, the repeated SAND appears once, and names equal but for
  // case come before the edited SANDY.
  EXPECT_EQ(closest_names("Sand", candidates), (std::vector<std::string_view>{"SAND", "sand", "SANDY"}));
  std::vector<std::string_view> many = {"SANX", "SAND", "SANE", "SANF", "sand"};
  // Each candidate is one edit away; three are kept, in byte order, so SANX and sand drop out.
  auto best = closest_names("SANG", many);
  EXPECT_EQ(best, (std::vector<std::string_view>{"SAND", "SANE", "SANF"}));
  EXPECT_TRUE(closest_names("ZZZZZZ", many).empty());
}
