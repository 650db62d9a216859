// Custom dictionaries: the JSON format, loading (JSON and DICT group), base
// choice, resolution against an edition and the content digest.
#include <gtest/gtest.h>

#include "dict/custom.hpp"
#include "dict/digest.hpp"
#include "dict/file_dict.hpp"
#include "text/encoding.hpp"

using namespace qdl::dict;

namespace {

// Returns the refusal's message, or an empty string after recording a failure when the text was
// accepted, so error() is not read on a success and the caller's comparison still runs.
std::string json_error(std::string_view text) {
  auto r = read_dictionary_file(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

// Loads JSON and AGS text through the same entry point under the fixed name test.json. The form
// must therefore be recognised from the bytes and not from the extension. The DICT group reader is
// passed in as an argument, here bound to UTF-8.
qdl::Expected<Overlay, DictLoadError> load(std::string_view bytes, DictBase base = DictBase::infer()) {
  return load_custom_dictionary(bytes, base, "test.json", ags_dict_reader(qdl::text::utf8_encoding()));
}

// Like json_error, but for the whole loader: the message covers form recognition, status, type and
// parent checks as well as JSON syntax.
std::string load_error(std::string_view bytes, DictBase base = DictBase::infer()) {
  auto r = load(bytes, base);
  EXPECT_FALSE(r.has_value()) << bytes;
  return r ? std::string() : dict_load_error_message(r.error());
}

// An AGS4 dictionary with a DICT group; rows are the DATA rows' cells after
// DICT_TYPE, DICT_GRP, DICT_HDNG, DICT_STAT, DICT_DTYP, DICT_UNIT, DICT_PGRP, DICT_DESC.
std::string ags_dict(std::initializer_list<std::string> rows) {
  std::string out =
      "\"GROUP\",\"DICT\"\r\n"
      "\"HEADING\",\"DICT_TYPE\",\"DICT_GRP\",\"DICT_HDNG\",\"DICT_STAT\",\"DICT_DTYP\",\"DICT_UNIT\",\"DICT_PGRP\","
      "\"DICT_DESC\"\r\n"
      "\"UNIT\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n"
      "\"TYPE\",\"PA\",\"X\",\"X\",\"PA\",\"PT\",\"PU\",\"X\",\"X\"\r\n";
  // Each row brings its own quotes and commas for the eight cells; just the DATA tag and the line
  // ending are added.
  for (const std::string& r : rows) out += "\"DATA\"," + r + "\r\n";
  return out;
}

}  // namespace

TEST(JsonDictionaryFormat, ObjectAndPositionalForms) {
  // The groups field is enough on its own: a missing version reads as an empty string and missing
  // editions as an empty list.
  auto a = read_dictionary_file(R"({"groups": {}})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->format_version, "");
  EXPECT_TRUE(a->editions.empty());
  EXPECT_TRUE(a->groups.empty());

  // Objects and arrays may be mixed at each level. Unknown keys such as comment and extra are
  // skipped whatever they hold. A positional group is parent, description, headings; a positional
  // heading is name, status, type, unit, description, and its last two places may be left off, as
  // ZZZZ_E does.
  auto b = read_dictionary_file(R"({
    "comment": [1, {"x": null}, "y"],
    "format_version": "1", "editions": ["4.2"],
    "groups": {
      "ZZZZ": {"parent": null, "headings": [
          {"name": "ZZZZ_A", "status": "KEY", "type": "X", "extra": [true]},
          {"name": "ZZZZ_B", "status": "", "type": "", "unit": null, "description": "d"},
          {"name": "ZZZZ_C", "status": "", "type": "", "unit": ""},
          ["ZZZZ_D", "OTHER", "2DP", "m", "depth"],
          ["ZZZZ_E", "OTHER", "X"]]},
      "YYYY": ["ZZZZ", null, []],
      "ZZZZ2": {"description": "first", "headings": []},
      "ZZZZ2": {"description": "second", "headings": []}
    }})");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->format_version, "1");
  EXPECT_EQ(b->editions, std::vector<std::string>{"4.2"});
  const DictGroup& z = b->groups.at("ZZZZ");
  EXPECT_FALSE(z.parent);
  EXPECT_FALSE(z.description);
  ASSERT_EQ(z.headings.size(), 5u);
  // ZZZZ_A leaves the unit out and ZZZZ_B gives null; both read as no unit. ZZZZ_C gives an empty
  // string, which stays a stated, empty unit. Code that merges the two cases would lose that
  // difference.
  EXPECT_FALSE(z.headings[0].unit);
  EXPECT_EQ(z.headings[0].description, "");
  EXPECT_FALSE(z.headings[1].unit);
  EXPECT_EQ(z.headings[2].unit, std::optional<std::string>(""));
  EXPECT_EQ(z.headings[3].unit, std::optional<std::string>("m"));
  EXPECT_EQ(z.headings[3].description, "depth");
  EXPECT_FALSE(z.headings[4].unit);
  EXPECT_EQ(b->groups.at("YYYY").parent, std::optional<std::string>("ZZZZ"));
  // A repeated group name is a repeated map key, and the later value replaces the earlier one. A
  // repeated field of a structure, such as groups or name, is refused instead.
  EXPECT_EQ(b->groups.at("ZZZZ2").description, std::optional<std::string>("second"));

  // The whole file may be positional too: version, editions, groups, with all three places needed.
  auto c = read_dictionary_file(R"(["v", ["4.1"], {}])");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->format_version, "v");
}

// The column is where the parser stood when it noticed the problem. A missing field shows up at
// the closing brace: in {"groups": {"A": {}}} the inner brace closes at column 19. A duplicate
// field shows up at the end of the second key: in {"groups": {}, "groups": {}} that is column 23.
// A wrong type is reported at the end of the value for a string, a word or an empty array.
TEST(JsonDictionaryFormat, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"{}", "missing field `groups` at line 1 column 2"},
      {"\xEF\xBB\xBF{\"groups\":{}}", "expected value at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct DictionaryFile at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct DictionaryFile at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct DictionaryFile at line 1 column 4"},
      {"null", "invalid type: null, expected struct DictionaryFile at line 1 column 4"},
      {R"({"groups": []})", "invalid type: sequence, expected a map at line 1 column 13"},
      {R"({"editions": "4.2", "groups": {}})", "invalid type: string \"4.2\", expected a sequence at line 1 column 18"},
      {R"({"groups": {}, "groups": {}})", "duplicate field `groups` at line 1 column 23"},
      {R"({"groups": {"A": {}}})", "missing field `headings` at line 1 column 19"},
      {R"({"groups": {"A": 1}})", "invalid type: integer `1`, expected struct DictGroup at line 1 column 18"},
      {R"({"groups": {"A": {"headings": [{"name": "N", "status": "", "type": "", "description": null}]}}})",
       "invalid type: null, expected a string at line 1 column 90"},
      {R"({"groups": {"A": {"headings": [{"name": "N", "name": "M", "status": "", "type": ""}]}}})",
       "duplicate field `name` at line 1 column 51"},
      {R"({"groups": {"A": {"headings": [{"name": "N", "type": ""}]}}})", "missing field `status` at line 1 column 56"},
      {R"({"groups": {"A": {"headings": [["N", "KEY"]]}}})",
       "invalid length 2, expected struct DictHeading with 5 elements at line 1 column 43"},
      {R"({"groups": {"A": {"headings": [["N", "KEY", "X", null, "", 6]]}}})",
       "invalid length 6, expected struct DictHeading with 5 elements at line 1 column 61"},
      {R"({"groups": {"A": ["P", null]}})", "invalid length 2, expected struct DictGroup with 3 elements at line 1 column 28"},
      {R"(["v", []])", "invalid length 2, expected struct DictionaryFile with 3 elements at line 1 column 9"},
      {R"({"groups": {"A": {"parent": 3, "headings": []}}})", "invalid type: integer `3`, expected a string at line 1 column 29"},
      {"{\"groups\": {}", "EOF while parsing an object at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error(c.text), c.message) << c.text;
}

TEST(CustomDictionaryLoading, FormRecognitionAndRefusals) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{}", "malformed JSON dictionary at line 1 col 2: missing field `groups` at line 1 column 2"},
      {"\xEF\xBB\xBF{\"groups\":{}}", "malformed JSON dictionary at line 1 col 1: expected value at line 1 column 1"},
      {"\f{\"groups\":{}}", "malformed JSON dictionary at line 1 col 1: expected value at line 1 column 1"},
      {" \n {\"groups\": {}}", "dictionary declares no groups or headings"},
      {"", "no readable DICT group (not an AGS4 dictionary)"},
      {"   \r\n ", "no readable DICT group (not an AGS4 dictionary)"},
      {"[\"groups\"]", "no readable DICT group (not an AGS4 dictionary)"},
      {"\"GROUP\",\"PROJ\"\r\n\"HEADING\",\"PROJ_ID\"\r\n", "no readable DICT group (not an AGS4 dictionary)"},
      {R"({"groups": {"A": {"headings": [{"name": "N", "status": "KEY+REQUIRED", "type": "X"}]}}})",
       "unknown status \"KEY+REQUIRED\" (line 0); expected KEY/REQUIRED/OTHER"},
      {R"({"groups": {"A": {"headings": [{"name": "N", "status": " KEY ", "type": "X"}]}}})",
       "unknown status \" KEY \" (line 0); expected KEY/REQUIRED/OTHER"},
      {R"({"groups": {"A": {"headings": [{"name": "N", "status": "key", "type": "ZZ"}]}}})",
       "unknown AGS data type \"ZZ\" (line 0)"},
      {R"({"groups": {"A": {"headings": [{"name": "N", "status": "", "type": ""}, {"name": "N", "status": "", "type": ""}]}}})",
       "group A declares heading \"N\" twice"},
      {R"({"groups": {"A": {"parent": "NOPE", "headings": []}}})",
       "group A names parent \"NOPE\", which no edition or the dict itself defines"},
      {ags_dict({R"("HEADING","ZZZZ","","KEY","X","","","")"}), "DICT HEADING row with no heading name (line 5)"},
      {ags_dict({R"("HEADING","ZZZZ","ZZZZ_A","KEY+REQUIRED","X","","","")"}),
       "unknown status \"KEY+REQUIRED\" (line 5); expected KEY/REQUIRED/OTHER"},
      {ags_dict({R"("GROUP","ZZZZ","","","","","","")", R"("HEADING","ZZZZ","ZZZZ_A","OTHER","2.5DP","","","")"}),
       "unknown AGS data type \"2.5DP\" (line 6)"},
      {ags_dict({R"("HEADING","ZZZZ","ZZZZ_A","","","","","")", R"("HEADING","ZZZZ","ZZZZ_A","","","","","")"}),
       "group ZZZZ declares heading \"ZZZZ_A\" twice"},
      {ags_dict({R"("group","ZZZZ","","","","","","")", R"("Heading","ZZZZ","ZZZZ_A","","","","","")"}),
       "dictionary declares no groups or headings"},
      {"\"GROUP\",\"DICT\"\r\n\"HEADING\",\"DICT_GRP\",\"DICT_HDNG\"\r\n\"DATA\",\"ZZZZ\",\"ZZZZ_A\"\r\n",
       "dictionary declares no groups or headings"},  // no DICT_TYPE column: every row skipped
      {"\"GROUP\",\"DICT\"\r\n\"HEADING\",\"DICT_TYPE\",\"DICT_HDNG\"\r\n",
       "no readable DICT group (not an AGS4 dictionary)"},  // no DICT_GRP column
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

// Covers how repeated and partial rows combine into one group. GROUP rows set the parent and
// description, HEADING rows add headings, and rows of another or a blank type are skipped without
// an error.
TEST(CustomDictionaryLoading, AgsDictGroupRows) {
  auto o = load(ags_dict({
      R"("GROUP","ZZZZ","","","","","LOCA","first description")",
      R"("GROUP","ZZZZ","","","","","","")",
      R"("HEADING"," ZZZZ "," ZZZZ_A "," key ","2dp "," m ","","")",
      R"("HEADING","YYYY","YYYY_A","","","","","")",
      R"("OTHER","ZZZZ","ZZZZ_B","","","","","")",
      R"("","ZZZZ","ZZZZ_C","","","","","")",
  }));
  ASSERT_TRUE(o.has_value()) << dict_load_error_message(o.error());
  EXPECT_EQ(o->file.format_version, "");
  const DictGroup& z = o->file.groups.at("ZZZZ");
  EXPECT_FALSE(z.parent);  // the last GROUP row has no parent: cleared
  // Unlike the parent, a description survives a later GROUP row whose description cell is blank.
  EXPECT_EQ(z.description, std::optional<std::string>("first description"));
  // ZZZZ_B and ZZZZ_C sit in rows typed OTHER and blank, so neither is added.
  ASSERT_EQ(z.headings.size(), 1u);
  EXPECT_EQ(z.headings[0].name, "ZZZZ_A");
  // Cells lose their surrounding blanks but keep their case. The status and type checks ignore
  // case, so the lower-case spellings pass and are stored as written.
  EXPECT_EQ(z.headings[0].status, "key");
  EXPECT_EQ(z.headings[0].type, "2dp");
  EXPECT_EQ(z.headings[0].unit, std::optional<std::string>("m"));
  const DictGroup& y = o->file.groups.at("YYYY");  // created by a HEADING row alone
  EXPECT_FALSE(y.parent);
  EXPECT_FALSE(y.description);
  // A blank unit cell means no unit, whereas an empty string in JSON is a stated empty unit.
  EXPECT_FALSE(y.headings[0].unit);
}

// The score of an edition is the share of the declared headings it knows whose status and type
// agree with it. Headings it does not know are left out, and an edition that knows none of them
// scores 1. The highest score wins and the newest edition wins a tie, so changing either rule
// moves the expected editions below.
TEST(CustomDictionaryLoading, BaseChoice) {
  // All names new: 4.2 with score 1.
  auto fresh = load(R"({"groups": {"ZZZZ": {"headings": [{"name": "ZZZZ_A", "status": "KEY", "type": "X"}]}}})");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->base_edition, DictVersion::V4_2);
  EXPECT_EQ(fresh->base_score, 1.0f);
  EXPECT_EQ(fresh->base_resolution, Resolution::Structural);
  EXPECT_TRUE(fresh->extends_standard);

  // CBRG_NMC is MC only in 4.0.3 (X later); CBRT_TOP is 2SF up to 4.1.1 (U in 4.2).
  auto oldest = load(R"({"groups": {"CBRG": {"headings": [{"name": "CBRG_NMC", "status": "OTHER", "type": "MC"}]}}})");
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(oldest->base_edition, DictVersion::V4_0_3);
  EXPECT_EQ(oldest->base_score, 1.0f);
  auto best_newest = load(R"({"groups": {"CBRT": {"headings": [{"name": "CBRT_TOP", "status": "OTHER", "type": "2SF"},
      {"name": "CBRG_NMC", "status": "OTHER", "type": "X"}]}}})");
  // The two headings narrow the choice from both ends: type X for CBRG_NMC rules out 4.0.3, and
  // type 2SF for CBRT_TOP rules out 4.2.
  ASSERT_TRUE(best_newest.has_value());
  EXPECT_EQ(best_newest->base_edition, DictVersion::V4_1_1);  // 2/2 in 4.0.4 to 4.1.1; the newer wins the tie
  EXPECT_EQ(best_newest->base_score, 1.0f);

  // A name every edition knows, with type and status agreeing everywhere: the newest wins the tie.
  auto tie = load(R"({"groups": {"LOCA": {"headings": [{"name": "LOCA_ID", "status": "key", "type": "id"}]}}})");
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(tie->base_edition, DictVersion::V4_2);
  EXPECT_EQ(tie->base_score, 1.0f);

  // Known names that never agree: 4.2 with score 0.
  auto disagree = load(R"({"groups": {"LOCA": {"headings": [{"name": "LOCA_ID", "status": "OTHER", "type": "2DP"}]}}})");
  ASSERT_TRUE(disagree.has_value());
  EXPECT_EQ(disagree->base_edition, DictVersion::V4_2);
  EXPECT_EQ(disagree->base_score, 0.0f);

  // Only older editions know the name (ERES_... up to 4.1.1): all score 0, 4.2 knows none -> 1.0.
  auto old = load(R"({"groups": {"ZZZZ": {"headings": [{"name": "ERES_CODE", "status": "OTHER", "type": "2DP"}]}}})");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->base_edition, DictVersion::V4_2);

  // A forced base bypasses the scoring, which would have picked 4.2 for an unknown name. The group
  // has no headings, yet declaring it is enough to avoid the refusal of an empty dictionary.
  auto forced = load(R"({"groups": {"ZZZZ": {"headings": []}}})", DictBase::forced(DictVersion::V4_0_3));
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(forced->base_edition, DictVersion::V4_0_3);
  EXPECT_EQ(forced->base_resolution, Resolution::Forced);

  // Replacing: a parent only the standard defines is unknown; extending finds it.
  std::string child = R"({"groups": {"ZZZZ": {"parent": "LOCA", "headings": []}}})";
  // The same text is loaded under both bases, so the base alone decides whether LOCA is found. In
  // the third load the dictionary declares LOCA itself, which satisfies the parent check without
  // the standard.
  EXPECT_EQ(load_error(child, DictBase::replace()),
            "group ZZZZ names parent \"LOCA\", which no edition or the dict itself defines");
  EXPECT_TRUE(load(child).has_value());
  auto replaced = load(R"({"groups": {"LOCA": {"headings": []}, "ZZZZ": {"parent": "LOCA", "headings": []}}})",
                       DictBase::replace());
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->base_resolution, Resolution::Replacement);
  EXPECT_FALSE(replaced->extends_standard);
  // A replacing dictionary still carries a base edition, so code that needs an edition has one
  // even though the standard's groups are hidden.
  EXPECT_EQ(replaced->base_edition, DictVersion::V4_2);
}

TEST(CustomDictionaryLoading, Digest) {
  const std::string base = R"({"groups": {"ZZZZ": {"headings": [{"name": "ZZZZ_A", "status": "KEY", "type": "X", "description": "a"}]}}})";
  // Two separate loads of one text must agree, which shows that the digest depends on content and
  // not on the object that holds it.
  auto a = load(base), b = load(base);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_EQ(a->digest_hex().size(), 64u);
  auto changed = load(R"({"groups": {"ZZZZ": {"headings": [{"name": "ZZZZ_A", "status": "KEY", "type": "X", "description": "b"}]}}})");
  // A description changes no rule about the data, yet it is part of the digest.
  EXPECT_NE(a->digest, changed->digest);
  // Re-declaring a standard heading exactly as the base defines it changes nothing.
  const std::string with_std = R"({"groups": {"ZZZZ": {"headings": [{"name": "ZZZZ_A", "status": "KEY", "type": "X", "description": "a"}]},
      "FLSH": {"headings": [{"name": "FLSH_TOP", "status": "KEY", "type": "2DP", "unit": "m"}]}}})";
  // Both loads are forced to 4.2 because the edition is part of the digest and inference could
  // otherwise choose different bases. FLSH_TOP gives no description here, and the equal digests
  // show that leaving it out does not count as a change.
  auto same = load(with_std, DictBase::forced(DictVersion::V4_2));
  auto plain = load(base, DictBase::forced(DictVersion::V4_2));
  EXPECT_EQ(same->digest, plain->digest);
  // The canonical byte form, checked against SHA-256 computed independently:
  // an empty extending 4.2 resolution is "4.2" 0x01.
  EXPECT_EQ(hex_digits(effective_digest(EffectiveDictionary{})),
            "d6d0f31414048c6c53f3a6001d5d39ca1ec43698bae60a7efae4bd4037161324");
  // A replacing dictionary with one group (no parent, description "d") and one heading.
  auto replaced = load(R"({"groups": {"ZZZZ": {"description": "d", "headings": [{"name": "ZZZZ_A", "status": "KEY", "type": "X", "unit": "m"}]}}})",
                       DictBase::replace());
  ASSERT_TRUE(replaced.has_value());
  // Fixed digests catch a change to the byte form itself. The comparisons above cannot, because
  // both of their sides would shift together.
  EXPECT_EQ(replaced->digest_hex(), "6b46dcd2820616c9fcf3cff4fb28873efbb560607df7760695b43b1865c02575");
}
