// Resolution of custom dictionaries against an edition, the lookups through
// such a view, a file's own DICT definitions and the queries combining them.
#include <gtest/gtest.h>

#include "dict/custom.hpp"
#include "dict/file_dict.hpp"
#include "text/parser.hpp"

using namespace qdl::dict;

namespace {

// Loads a dictionary, by default on a forced 4.2 base so that the expected standard definitions do
// not hang on the scoring. A failed load is recorded and yields an empty Overlay, which lets the
// test finish and report the rest.
Overlay overlay_of(std::string_view json, DictBase base = DictBase::forced(DictVersion::V4_2)) {
  auto o = load_custom_dictionary(json, base, "custom-dict", ags_dict_reader(qdl::text::utf8_encoding()));
  EXPECT_TRUE(o.has_value()) << (o ? "" : dict_load_error_message(o.error()));
  return o ? *o : Overlay{};
}

// Runs both stages: the text becomes an Overlay of what was declared, and that is resolved against
// its base into what differs from the standard.
EffectiveDictionary resolve(std::string_view json, DictBase base = DictBase::forced(DictVersion::V4_2)) {
  auto e = effective_dictionary(overlay_of(json, base));
  EXPECT_TRUE(e.has_value());
  return e ? *e : EffectiveDictionary{};
}

// Copies the names into strings so that they can be compared with plain lists.
std::vector<std::string> names(const HeadingNames& n) { return {n.begin(), n.end()}; }

// The headings of FLSH in 4.2, in the order of the standard, which the lookups must keep.
const std::vector<std::string> kFlsh = {"LOCA_ID",   "FLSH_TOP",  "FLSH_BASE", "FLSH_TYPE", "FLSH_RETN",
                                        "FLSH_RETX", "FLSH_COL",  "FLSH_REM",  "FILE_FSET"};

// Without std::move the return would copy, because an implicit move applies to the local p and not
// to the value inside it.
qdl::text::ParsedFile parse(std::string_view ags) {
  auto p = qdl::text::parse_document(ags, {});
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

}  // namespace

TEST(EffectiveDictionary, RepeatingTheStandardAddsNothing) {
  auto eff = resolve(R"({"groups": {"FLSH": {"parent": "LOCA", "description": "Drilling Flush Details", "headings": [
      {"name": "FLSH_TOP", "status": "KEY", "type": "2DP", "unit": "m", "description": "Depth to top of flush zone"}]}}})");
  // The result holds differences alone. A declaration that matches the base leaves no entry, which
  // is also why repeating the standard does not change a dictionary's digest.
  EXPECT_TRUE(eff.groups.empty());
  EXPECT_TRUE(eff.headings.empty());
  EXPECT_TRUE(eff.heading_lists.empty());
}

TEST(EffectiveDictionary, ExtendingAStandardGroup) {
  auto eff = resolve(R"({"groups": {"FLSH": {"headings": [
      {"name": "FLSH_XTRA", "status": "OTHER", "type": "X"},
      {"name": "FLSH_REM", "status": "OTHER", "type": "X", "description": "new words"}]}}})");
  EXPECT_TRUE(eff.groups.empty());
  ASSERT_EQ(eff.headings.size(), 2u);
  // The list names headings that are new to the group. FLSH_REM is changed but already standard,
  // so it has an entry in headings and keeps its standard place in the order.
  EXPECT_EQ(eff.heading_lists.at("FLSH"), std::vector<std::string>{"FLSH_XTRA"});
  // Keys join group and heading with the byte 0x1F. The literal is split because a hex escape
  // takes every hex digit that follows, so \x1fFLSH would swallow the F into the escape.
  const OwnedHeadingDef& rem = eff.headings.at(std::string("FLSH\x1f" "FLSH_REM"));
  EXPECT_EQ(rem.description, "new words");
  EXPECT_EQ(rem.unit, "");
  EXPECT_EQ(rem.type, "X");

  // The view points at eff and the lookups read through it, so eff must outlive the view.
  DictionaryView view{DictVersion::V4_2, &eff};
  // New headings follow the standard ones, so FLSH_XTRA comes after FILE_FSET although it was
  // declared before FLSH_REM.
  auto expected = kFlsh;
  expected.push_back("FLSH_XTRA");
  EXPECT_EQ(names(group_heading_names(view, "FLSH")), expected);
  EXPECT_EQ(lookup_heading(view, "FLSH", "FLSH_REM")->description, "new words");
  EXPECT_EQ(lookup_heading(view, "FLSH", "FLSH_TOP")->unit, "m");  // falls back to the tables
  EXPECT_EQ(lookup_group(view, "FLSH")->parent, "LOCA");
  // Abbreviations never consult the custom dictionary.
  EXPECT_EQ(abbreviation_codes_for(view, "LOCA_TYPE"),
            abbreviation_codes_for(DictionaryView::standard(DictVersion::V4_2), "LOCA_TYPE"));
}

TEST(EffectiveDictionary, UnitsAndParentsOfStandardDefinitions) {
  // A stated empty parent clears the standard parent; a restated standard
  // heading keeps the standard unit when it gives none.
  auto eff = resolve(R"({"groups": {"SAMP": {"parent": "", "headings": [
      {"name": "SAMP_TOP", "status": "KEY", "type": "2DP", "description": "top"}]}}})");
  // Stating an empty parent differs from leaving it out: the FLSH dictionary above states none and
  // gets no group entry. The entry is a complete definition, so the description it did not state
  // is filled in from the standard.
  ASSERT_EQ(eff.groups.count("SAMP"), 1u);
  EXPECT_EQ(eff.groups.at("SAMP").parent, "");
  EXPECT_EQ(eff.groups.at("SAMP").description, "Sample Information");
  EXPECT_EQ(eff.headings.at(std::string("SAMP\x1f" "SAMP_TOP")).unit, "m");
  // Changing the description of a standard heading adds no name to the group's list.
  EXPECT_EQ(eff.heading_lists.count("SAMP"), 0u);
}

TEST(EffectiveDictionary, ReplacingHidesTheStandard) {
  auto eff = resolve(R"({"groups": {"ZZZZ": {"headings": [{"name": "ZZZZ_A", "status": "KEY", "type": "X"}]}}})",
                     DictBase::replace());
  // The view still names 4.2, but a replacing dictionary stops the fallback: FLSH and its headings
  // are not found although that edition defines them.
  DictionaryView view{DictVersion::V4_2, &eff};
  EXPECT_TRUE(group_heading_names(view, "FLSH").empty());
  EXPECT_FALSE(lookup_group(view, "FLSH"));
  EXPECT_FALSE(lookup_heading(view, "FLSH", "FLSH_TOP"));
  EXPECT_EQ(names(group_heading_names(view, "ZZZZ")), std::vector<std::string>{"ZZZZ_A"});
  EXPECT_EQ(lookup_group(view, "ZZZZ")->parent, "");
  EXPECT_EQ(overlay_only_groups(eff, DictVersion::V4_2), std::vector<std::string_view>{"ZZZZ"});
  EXPECT_EQ(edition_group_codes(DictVersion::V4_2, &eff).size(), 172u);
  EXPECT_EQ(edition_group_codes(DictVersion::V4_0_3, nullptr).size(), 124u);
}

TEST(EffectiveDictionary, OverlayOnlyGroupsDependOnTheEdition) {
  // CBRP is standard only in 4.2: a custom CBRP is the dictionary's own elsewhere.
  auto o = overlay_of(R"({"groups": {"CBRP": {"description": "mine", "headings": []}}})",
                      DictBase::forced(DictVersion::V4_1));
  auto eff = effective_dictionary(o);
  ASSERT_TRUE(eff.has_value());
  // The edition is an argument of its own, apart from the one the dictionary was resolved against.
  // The same result therefore lists CBRP for 4.1 and nothing for 4.2.
  EXPECT_EQ(overlay_only_groups(*eff, DictVersion::V4_1), std::vector<std::string_view>{"CBRP"});
  EXPECT_TRUE(overlay_only_groups(*eff, DictVersion::V4_2).empty());
}

// This reader follows other rules than the loader for custom dictionaries: the first row wins
// instead of the last, repeated headings are no error, and cells are not trimmed. A row that names
// a heading defines it whatever its DICT_TYPE, which is how the rows typed group and GROUP give
// YYYY_A and XXXX_A.
TEST(FileDictDefinitions, ReadsTheDictGroupLeniently) {
  auto doc = parse(
      "\"GROUP\",\"DICT\"\r\n"
      "\"HEADING\",\"DICT_TYPE\",\"DICT_GRP\",\"DICT_HDNG\",\"DICT_STAT\",\"DICT_PGRP\"\r\n"
      "\"UNIT\",\"\",\"\",\"\",\"\",\"\"\r\n"
      "\"TYPE\",\"PA\",\"X\",\"X\",\"PA\",\"X\"\r\n"
      "\"DATA\",\"GROUP\",\"ZZZZ\",\"\",\"\",\"\"\r\n"
      "\"DATA\",\"GROUP\",\"ZZZZ\",\"\",\"\",\"LOCA\"\r\n"
      "\"DATA\",\"group\",\"YYYY\",\"YYYY_A\",\"KEY \",\"ZZZZ\"\r\n"
      "\"DATA\",\"HEADING\",\"YYYY\",\"YYYY_A\",\"OTHER\",\"\"\r\n"
      "\"DATA\",\"HEADING\",\"YYYY\",\"yyyy_a\",\"KEY\",\"\"\r\n"
      "\"DATA\",\"GROUP\",\"XXXX\",\"XXXX_A\"\r\n");
  FileDict fd = file_dict_definitions(doc);
  EXPECT_EQ(file_dict_parent(fd, "ZZZZ"), std::optional<std::string_view>(""));  // the first GROUP row wins
  EXPECT_FALSE(file_dict_parent(fd, "YYYY"));  // "group" is not GROUP
  auto yyyy = file_dict_group_headings(fd, "YYYY");
  ASSERT_EQ(yyyy.size(), 2u);
  EXPECT_EQ(yyyy[0].status, "KEY ");  // kept as written; the first definition wins
  // Names are compared with case, so YYYY_A and yyyy_a are two headings.
  EXPECT_EQ(yyyy[1].name, "yyyy_a");
  auto xxxx = file_dict_group_headings(fd, "XXXX");  // a short row: missing cells read as ""
  ASSERT_EQ(xxxx.size(), 1u);
  EXPECT_EQ(xxxx[0].status, "");
  EXPECT_EQ(file_dict_parent(fd, "XXXX"), std::optional<std::string_view>(""));
  // Codes come out sorted; the file has them as ZZZZ, YYYY, XXXX.
  EXPECT_EQ(dict_defined_group_codes(fd), (std::vector<std::string_view>{"XXXX", "YYYY", "ZZZZ"}));

  // Without a DICT_GRP column no row can be tied to a group, so the result is empty and no error
  // is raised.
  auto no_grp = parse("\"GROUP\",\"DICT\"\r\n\"HEADING\",\"DICT_TYPE\",\"DICT_HDNG\"\r\n\"DATA\",\"GROUP\",\"A\"\r\n");
  FileDict empty = file_dict_definitions(no_grp);
  EXPECT_TRUE(empty.headings.empty() && empty.parents.empty());
  EXPECT_TRUE(file_dict_group_headings(empty, "A").empty());
}

TEST(FileDictDefinitions, TheFirstDefinitionOfANameWinsInGroupsOfAnySize) {
  // Few headings are compared pairwise, many by name: both keep row order and the first row of a name.
  for (const int count : {3, 40}) {
    std::vector<std::string> names;
    // For a count of 3 this gives ZZZZ_3, ZZZZ_2, ZZZZ_1, so an implementation that returned
    // sorted names would fail.
    for (int i = 0; i < count; ++i) names.push_back("ZZZZ_" + std::to_string(count - i));  // not in name order
    FileDictReader reader;
    for (const std::string& name : names) reader.add({"HEADING", "ZZZZ", name, "KEY", "X", "", "", ""});
    // The second pass repeats each name with another status, so a KEY in the result shows that the
    // first row was kept.
    for (const std::string& name : names) reader.add({"HEADING", "ZZZZ", name, "OTHER", "X", "", "", ""});
    reader.add({"HEADING", "YYYY", names.front(), "OTHER", "X", "", "", ""});  // another group's own
    // take() is called on an rvalue: it ends the reading, so each add must come before it.
    const FileDict fd = std::move(reader).take();
    const auto zzzz = file_dict_group_headings(fd, "ZZZZ");
    ASSERT_EQ(zzzz.size(), names.size()) << count;
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(zzzz[i].name, names[i]) << count;
      EXPECT_EQ(zzzz[i].status, "KEY") << count;
    }
    ASSERT_EQ(file_dict_group_headings(fd, "YYYY").size(), 1u);
  }
}

TEST(DictContextQueries, StatusOrderAndLineage) {
  FileDictReader reader;
  // The cells follow the order type, group, heading, status, data type, unit, parent, description,
  // so the parent of a GROUP row is the seventh.
  reader.add({"HEADING", "LOCA", "LOCA_XKEY", "key+required", "X", "", "", ""});
  reader.add({"HEADING", "LOCA", "LOCA_NOT", "NOTKEY", "X", "", "", ""});
  reader.add({"HEADING", "LOCA", "LOCA_ID", "KEY", "X", "", "", ""});
  reader.add({"GROUP", "ZZZZ", "", "", "", "", "YYYY", ""});
  reader.add({"GROUP", "YYYY", "", "", "", "", "ZZZZ", ""});
  reader.add({"GROUP", "WWWW", "", "", "", "", "-", ""});
  const FileDict fd = std::move(reader).take();
  // The context points at fd, which must stay alive while the queries run.
  DictContext cx{DictionaryView::standard(DictVersion::V4_2), &fd};

  auto keys = headings_with_status(cx, "LOCA", "KEY");
  // A status matches when the wanted word occurs anywhere in it, ignoring case, so key+required
  // and NOTKEY both count as KEY. Standard headings come first and the file's own follow in row
  // order, which puts LOCA_ID ahead although its row was added last.
  EXPECT_EQ(keys, (std::vector<std::string>{"LOCA_ID", "LOCA_XKEY", "LOCA_NOT"}));
  EXPECT_EQ(headings_with_status(cx, "LOCA", "REQUIRED"), (std::vector<std::string>{"LOCA_XKEY"}));

  auto order = dictionary_heading_order(cx, "LOCA");
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order.front(), "LOCA_ID");
  // LOCA_ID is already in the standard order, so the file's row for it adds no second entry at the
  // end.
  EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()), (std::vector<std::string>{"LOCA_XKEY", "LOCA_NOT"}));

  using Set = std::set<std::string, std::less<>>;
  // SAMP climbs through the standard parents to PROJ, and the group itself belongs to its lineage.
  EXPECT_EQ(group_lineage(cx, "SAMP"), (Set{"SAMP", "LOCA", "PROJ"}));
  EXPECT_EQ(group_lineage(cx, "ZZZZ"), (Set{"ZZZZ", "YYYY"}));  // the loop stops at the repeat
  EXPECT_EQ(group_lineage(cx, "WWWW"), (Set{"WWWW"}));          // "-" is no parent
  // A group that nothing defines still yields itself.
  EXPECT_EQ(group_lineage(cx, "QQQQ"), (Set{"QQQQ"}));
}
