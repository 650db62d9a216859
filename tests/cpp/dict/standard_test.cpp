/*
 * Checks the built-in dictionary tables and the lookups over them. A table entry holds variants,
 * each marked with a set of editions, and a view picks one edition, so the same code can give
 * different text or nothing at all depending on the view. Fixed examples pin down the differences
 * between editions. Full scans of the tables then serve as a slow reference for the indexed
 * lookups, which depend on keys made of two parts joined by the unit separator.
 */
#include "dict/standard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <set>

using namespace qdl::dict;

namespace {

DictionaryView view(DictVersion e) { return DictionaryView::standard(e); }

// Copies the names into owned strings, so that a list can be compared, counted and indexed as a
// plain vector.
std::vector<std::string> strings(const HeadingNames& names) { return {names.begin(), names.end()}; }

}  // namespace

TEST(StandardDictionary, SizesPerEdition) {
  // groups / heading entries / abbreviation entries per edition, as published.
  const std::map<DictVersion, std::array<std::size_t, 3>> expected = {
      {DictVersion::V4_0_3, {124, 2093, 681}}, {DictVersion::V4_0_4, {124, 2101, 681}},
      {DictVersion::V4_1, {148, 2898, 3137}},  {DictVersion::V4_1_1, {148, 2895, 3137}},
      {DictVersion::V4_2, {171, 3412, 3426}}};
  for (auto [edition, sizes] : expected) {
    std::array<std::size_t, 3> got{};
    // Adding the comparison counts one for each entry that has a variant in this edition, and zero
    // for the others.
    for (std::size_t i = 0; i < standard_group_count(); ++i)
      got[0] += variant_for(standard_group(i).variants, edition_bit(edition)) != nullptr;
    for (std::size_t i = 0; i < standard_heading_count(); ++i)
      got[1] += variant_for(standard_heading(i).variants, edition_bit(edition)) != nullptr;
    for (std::size_t i = 0; i < standard_abbreviation_count(); ++i)
      got[2] += variant_for(standard_abbreviation(i).variants, edition_bit(edition)) != nullptr;
    EXPECT_EQ(got, sizes) << edition_name(edition);
  }
  // The tables hold the entries of all editions together, so a total can exceed the count of every
  // single edition: 174 groups here against 171 in 4.2.
  EXPECT_EQ(standard_group_count(), 174u);
  EXPECT_EQ(standard_heading_count(), 3503u);
  EXPECT_EQ(standard_abbreviation_count(), 3471u);
}

TEST(StandardDictionary, GroupLookupsPerEdition) {
  struct Case {
    DictVersion edition;
    std::string_view code;
    // An unset value means that the lookup must find no group. That differs from a group with an
    // empty parent, such as PROJ, which must be found.
    std::optional<std::pair<std::string_view, std::string_view>> expected;
  } cases[] = {
      {DictVersion::V4_0_3, "PMTL", std::pair{"PMTD", "Pressuremeter Test Results - Individual Loops"}},
      {DictVersion::V4_0_4, "PMTL", std::pair{"PMTG", "Pressuremeter Test Results - Individual Loops"}},
      {DictVersion::V4_2, "ERES", std::nullopt},
      {DictVersion::V4_1_1, "ERES", std::pair{"SAMP", "Environmental Contaminant Testing"}},
      {DictVersion::V4_0_3, "LNMC", std::pair{"SAMP", "Moisture Content Tests"}},
      {DictVersion::V4_0_4, "LNMC", std::pair{"SAMP", "Water/Moisture Content Tests"}},
      {DictVersion::V4_2, "LNMC", std::pair{"SAMP", "Water/moisture Content Tests"}},
      {DictVersion::V4_2, "PROJ", std::pair{"", "Project Information"}},
      {DictVersion::V4_2, "proj", std::nullopt},
      {DictVersion::V4_1, "CBRP", std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = lookup_group(view(c.edition), c.code);
    // Presence is compared first, because the expected pair is dereferenced below only when a
    // group was found.
    ASSERT_EQ(g.has_value(), c.expected.has_value()) << c.code << " " << edition_name(c.edition);
    if (g) {
      EXPECT_EQ(g->parent, c.expected->first) << c.code;
      EXPECT_EQ(g->description, c.expected->second) << c.code;
    }
  }
}

TEST(StandardDictionary, HeadingListsAndHeadings) {
  auto flsh = strings(group_heading_names(view(DictVersion::V4_2), "FLSH"));
  EXPECT_EQ(flsh, (std::vector<std::string>{"LOCA_ID", "FLSH_TOP", "FLSH_BASE", "FLSH_TYPE", "FLSH_RETN",
                                            "FLSH_RETX", "FLSH_COL", "FLSH_REM", "FILE_FSET"}));
  EXPECT_TRUE(group_heading_names(view(DictVersion::V4_2), "FLSH").is_table_list());
  // The same group can list different headings in neighbouring editions: 15 in 4.1, with PMTL_AXIS
  // after FILE_FSET, but 14 in 4.1.1.
  auto pmtl41 = strings(group_heading_names(view(DictVersion::V4_1), "PMTL"));
  ASSERT_EQ(pmtl41.size(), 15u);
  EXPECT_EQ(pmtl41[13], "FILE_FSET");
  EXPECT_EQ(pmtl41[14], "PMTL_AXIS");
  auto pmtl411 = strings(group_heading_names(view(DictVersion::V4_1_1), "PMTL"));
  EXPECT_EQ(pmtl411.size(), 14u);
  EXPECT_EQ(std::count(pmtl411.begin(), pmtl411.end(), "PMTD_SEQ"), 0);
  EXPECT_TRUE(group_heading_names(view(DictVersion::V4_2), "ERES").empty());

  EXPECT_EQ(lookup_heading(view(DictVersion::V4_0_4), "IVAN", "IVAN_IVAR")->description, "Vane test remoulded result");
  EXPECT_EQ(lookup_heading(view(DictVersion::V4_1), "IVAN", "IVAN_IVAR")->description, "Vane test residual result");
  EXPECT_EQ(lookup_heading(view(DictVersion::V4_2), "IVAN", "IVAN_IVAR")->description,
            "Vane test remoulded result (residual)");
  // An empty type still belongs to a heading that exists in the edition; a missing heading would
  // give no value to dereference.
  EXPECT_EQ(lookup_heading(view(DictVersion::V4_1), "RSCH", "RSCH_ORN")->type, "");
  EXPECT_EQ(lookup_heading(view(DictVersion::V4_2), "RSCH", "RSCH_ORN")->type, "X");
  auto top = lookup_heading(view(DictVersion::V4_2), "FLSH", "FLSH_TOP");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->unit, "m");
  EXPECT_EQ(top->type, "2DP");
  // Heading names are matched exactly, letter case included.
  EXPECT_FALSE(lookup_heading(view(DictVersion::V4_2), "FLSH", "flsh_top"));
  // Misprints of the source are kept (windows-1252 reading of UTF-8 bytes).
  EXPECT_EQ(lookup_heading(view(DictVersion::V4_1), "LSLT", "LSLT_425")->description,
            "Percentage passing 425\xC3\x82\xC2\xB5m sieve");
}

TEST(StandardDictionary, Abbreviations) {
  // The same code is absent from 4.1 and present in 4.2, so the view's edition decides the answer.
  EXPECT_FALSE(lookup_abbreviation(view(DictVersion::V4_1), "ELRG_CODE", "P1070"));
  EXPECT_EQ(lookup_abbreviation(view(DictVersion::V4_2), "ELRG_CODE", "P1070"), "Vanadium (Available)");
  EXPECT_TRUE(abbreviation_codes_for(view(DictVersion::V4_2), "NO_SUCH_HEADING").empty());
  auto codes = abbreviation_codes_for(view(DictVersion::V4_2), "SAMP_TYPE");
  EXPECT_FALSE(codes.empty());
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  // The run of one heading never spills into a heading that it prefixes.
  for (auto heading : {"LOCA_TYPE", "SAMP_TYPE", "GEOL_LEG"}) {
    std::set<std::string_view> scanned;
    for (std::size_t i = 0; i < standard_abbreviation_count(); ++i) {
      auto a = standard_abbreviation(i);
      // The separator ends the prefix, so a longer heading that merely begins with the same
      // letters cannot match.
      std::string prefix = std::string(heading) + '\x1f';
      if (a.key.starts_with(prefix) && variant_for(a.variants, edition_bit(DictVersion::V4_2)))
        scanned.insert(a.key.substr(prefix.size()));
    }
    auto fast = abbreviation_codes_for(view(DictVersion::V4_2), heading);
    // Both sides are compared as sets, so this check ignores order; sorting is checked above for
    // SAMP_TYPE.
    EXPECT_EQ(std::set<std::string_view>(fast.begin(), fast.end()), scanned) << heading;
  }
  // The exact lookup is case sensitive, so this is how a lower-case cp finds its standard spelling
  // CP.
  auto cp = case_variant_codes(view(DictVersion::V4_2), "LOCA_TYPE", "cp");
  EXPECT_EQ(cp, (std::vector<std::string_view>{"CP"}));
  auto suggested = suggest_abbreviation(view(DictVersion::V4_2), "LOCA_TYPE", "cp");
  ASSERT_FALSE(suggested.empty());
  EXPECT_EQ(suggested[0], "CP");
}

TEST(StandardDictionary, StatusHasKey) {
  // The status is matched as whole parts between plus signs, ignoring case. REQUIRED+KEY therefore
  // counts, while KEYS and NOTKEY do not, and K+EY fails because neither part is KEY. Spaces are
  // not trimmed, so a leading or trailing one makes the match fail.
  for (auto yes : {"KEY", "KEY+REQUIRED", "key", "key+required", "Key", "REQUIRED+KEY"}) EXPECT_TRUE(status_has_key(yes)) << yes;
  for (auto no : {"KEY ", " KEY", "KEYS", "", "OTHER", "REQUIRED", "NOTKEY", "K+EY"}) EXPECT_FALSE(status_has_key(no)) << no;
}

TEST(StandardDictionary, EditionNames) {
  EXPECT_EQ(joined_edition_names("|"), "4.0.3|4.0.4|4.1|4.1.1|4.2");
  EXPECT_EQ(dict_version_from_name("4.1.1"), DictVersion::V4_1_1);
  // Names must match in full: a leading space or an extra component gives no edition.
  EXPECT_FALSE(dict_version_from_name(" 4.1.1"));
  EXPECT_FALSE(dict_version_from_name("4.1.1.0"));
  // The hex escape ends at S only because S is not a hex digit; a second part starting with A to F
  // would be read into the escape.
  EXPECT_EQ(unit_separator_key("STND", "STND_REF"), std::string("STND\x1fSTND_REF"));
}

TEST(StandardDictionary, EveryKeyIsFoundByItsParts) {
  for (std::size_t i = 0; i < standard_heading_count(); ++i) {
    auto h = standard_heading(i);
    auto sep = h.key.find('\x1f');
    // Splitting the stored key at its separator and looking the parts up again must lead back to
    // the same entry, which tests the search on every key.
    auto found = find_standard_heading(h.key.substr(0, sep), h.key.substr(sep + 1));
    ASSERT_TRUE(found) << h.key;
    EXPECT_EQ(found->key, h.key);
  }
  for (std::size_t i = 0; i < standard_abbreviation_count(); ++i) {
    auto a = standard_abbreviation(i);
    auto sep = a.key.find('\x1f');
    // The lowest set bit of the first variant's edition mask selects an edition in which that
    // variant applies: a mask of binary 11000 gives 3. The cast relies on each DictVersion value
    // being the position of its bit, and the mask must not be zero.
    DictionaryView v = DictionaryView::standard(
        static_cast<DictVersion>(std::countr_zero(unsigned(a.variants[0].editions))));
    EXPECT_EQ(lookup_abbreviation(v, a.key.substr(0, sep), a.key.substr(sep + 1)), a.variants[0].description) << a.key;
  }
  // Near misses: a group that prefixes another, a heading without its group.
  EXPECT_FALSE(find_standard_heading("LOC", "A_ID"));
  // The parts are not simply run together: LOC with A_ID spells LOCA_ID, yet it must not be found,
  // and neither must a full name with the other part empty.
  EXPECT_FALSE(find_standard_heading("LOCA_ID", ""));
  EXPECT_FALSE(find_standard_heading("", "LOCA_ID"));
}
