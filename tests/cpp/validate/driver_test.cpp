// The driver: edition resolution, the 4.0.4-heading guess, the declared-type
// notes, the source requirement of the on-disk check, and family order.
#include <gtest/gtest.h>

#include "parse_fixture.hpp"

#include <random>

#include "dict/custom.hpp"
#include "dict/host_options.hpp"
#include "validate/rules/families.hpp"
#include "validate/validate.hpp"

namespace qdl::validate {
namespace {

using dict::DictVersion;
using dict::Resolution;

std::string tran(std::string_view version) {
  return "\"GROUP\",\"TRAN\"\r\n\"HEADING\",\"TRAN_ISNO\",\"TRAN_AGS\"\r\n\"UNIT\",\"\",\"\"\r\n"
         "\"TYPE\",\"X\",\"X\"\r\n\"DATA\",\"1\",\"" + std::string(version) + "\"\r\n";
}

TEST(ResolveEdition, FromTranAgs) {
  struct Case {
    std::optional<std::string_view> tran_ags;
    DictVersion edition;
    Resolution resolution;
  };
  const Case cases[] = {
      {" 4.1.1 ", DictVersion::V4_1_1, Resolution::Exact}, {"4.0.3", DictVersion::V4_0_3, Resolution::Exact},
      {"4.1.0", DictVersion::V4_1_1, Resolution::Guessed}, {"4.0", DictVersion::V4_0_4, Resolution::Guessed},
      {"4", DictVersion::V4_0_4, Resolution::Guessed},     {"4.2.7", DictVersion::V4_2, Resolution::Guessed},
      {"4.5", DictVersion::V4_1_1, Resolution::Fallback},  {"5", DictVersion::V4_1_1, Resolution::Fallback},
      {"x", DictVersion::V4_1_1, Resolution::Fallback},    {std::nullopt, DictVersion::V4_1_1, Resolution::Fallback},
      {"", DictVersion::V4_1_1, Resolution::Fallback},
  };
  for (const Case& c : cases) {
    auto r = validate::resolve_edition(std::nullopt, c.tran_ags);
    ASSERT_TRUE(r) << c.tran_ags.value_or("<none>");
    EXPECT_EQ(r->edition, c.edition) << c.tran_ags.value_or("<none>");
    EXPECT_EQ(r->resolution, c.resolution) << c.tran_ags.value_or("<none>");
  }
  auto ags3 = validate::resolve_edition(std::nullopt, "3.1");
  ASSERT_FALSE(ags3);
  EXPECT_EQ(validator_error_message(ags3.error()),
            "AGS edition 3.1 is not supported — only AGS4 editions 4.0.3/4.0.4/4.1/4.1.1/4.2 are bundled");
  auto forced = validate::resolve_edition(DictVersion::V4_2, "3.1");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->resolution, Resolution::Forced);
}

constexpr std::string_view kLoca403 =
    "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_NATD\"\r\n\"UNIT\",\"\",\"\"\r\n\"TYPE\",\"ID\",\"X\"\r\n"
    "\"DATA\",\"A\",\"\"\r\n\r\n";

TEST(ValidateParsed, A403FileUsingA404HeadingIsValidatedAs404WithANote) {
  text::ParsedFile doc = parse(std::string(kLoca403) + tran("4.0.3"));
  ValidateOptions options;
  auto r = validate_parsed(doc, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->edition, DictVersion::V4_0_4);
  EXPECT_EQ(r->resolution, Resolution::Guessed);
  ASSERT_EQ(r->findings.count("FYI"), 1u);  // given with both tiers off
  const Finding& note = r->findings.at("FYI").front();
  EXPECT_EQ(note.desc,
            "TRAN_AGS declares 4.0.3 but the file uses LOCA_NATD, a heading introduced in 4.0.4 — validated "
            "against 4.0.4. Set TRAN_AGS to 4.0.4 (or remove the heading) to make the file self-consistent.");
  EXPECT_EQ(note.group, "TRAN");
  EXPECT_FALSE(note.line);
  EXPECT_EQ(note.severity, Severity::Fyi);

  options.dict_version = DictVersion::V4_0_3;
  auto forced = validate_parsed(doc, options);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->edition, DictVersion::V4_0_3);
  EXPECT_EQ(forced->findings.count("FYI"), 0u);
}

TEST(ValidateParsed, DeclaredTypeNotesNeedATierAndNameTheDictionaryType) {
  text::ParsedFile doc = parse(
      "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_ID\",\"LOCA_TYPE\"\r\n\"UNIT\",\"\",\"\",\"\"\r\n"
      "\"TYPE\",\"X\",\"X\",\"ID\"\r\n\"DATA\",\"A\",\"A\",\"CP\"\r\n\r\n" + tran("4.1.1"));
  ValidateOptions options;
  auto quiet = validate_parsed(doc, options);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->findings.count("Warning (Related to Rule 8)"), 0u);

  options.include_warnings = true;
  options.include_fyi = true;
  auto r = validate_parsed(doc, options);
  ASSERT_TRUE(r);
  const auto& warnings = r->findings.at("Warning (Related to Rule 8)");
  ASSERT_EQ(warnings.size(), 1u);  // the repeated heading is judged once
  EXPECT_EQ(warnings[0].desc, "LOCA.LOCA_ID is a KEY heading declared X; the 4.1.1 dictionary type is ID.");
  EXPECT_EQ(warnings[0].line, 4u);
  EXPECT_EQ(warnings[0].location.target, LocationTarget::Heading);
  EXPECT_EQ(warnings[0].location.field_index, 0u);
  const auto& notes = r->findings.at("FYI (Related to Rule 8)");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].desc, "LOCA.LOCA_TYPE is declared ID; the 4.1.1 dictionary type is PA.");
}

TEST(ValidateParsed, CheckFilesWithoutASourceFailsBeforeAnyRule) {
  text::ParsedFile doc = parse(tran("3.0"));
  ValidateOptions options;
  options.check_files = true;
  options.dict_version = DictVersion::V4_1;
  auto r = validate_parsed(doc, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ValidatorErrc::CheckFilesNeedsSource);

  options.dict_version.reset();
  options.check_files = false;
  auto ags3 = validate_parsed(doc, options);
  ASSERT_FALSE(ags3);
  EXPECT_EQ(ags3.error().code, ValidatorErrc::UnsupportedEdition);
}

// The families that read every row walk the rows together, block by block;
// the findings are those of each family run on its own, in family order.
// Every tier of findings of a 4.1.1 document by run_rules, after checking
// that the families run one after another give the same.
FindingsByRule findings_walked_and_in_turn(const text::ParsedFile& parsed) {
  const dict::DictionaryView view = dict::DictionaryView::standard(DictVersion::V4_1_1);
  ValidateOptions options;
  options.include_warnings = true;
  options.include_fyi = true;
  FindingsByRule walked;
  run_rules(parsed, view, options, walked);
  FindingsByRule in_turn;
  const RuleContext cx{parsed, view, options};
  for (FamilyCheck check : {check_line_format, check_structure, check_naming, check_dictionary, check_typed_values,
                            check_declared_types, check_relational, check_references, check_groups})
    check(cx, in_turn);
  EXPECT_EQ(write_findings_json(walked), write_findings_json(in_turn));
  return walked;
}

TEST(RunRules, SharedWalkGivesTheFindingsOfFamiliesRunInTurn) {
  std::mt19937 rng(23);
  auto row = [](std::vector<std::string> cells) {
    std::string out = "\"DATA\"";
    for (const std::string& c : cells) out += ",\"" + c + "\"";
    return out + "\r\n";
  };
  const char* damaged[] = {"", " ", "1.2", "abc", "2024-13-01T10:00", "BH9", "bh1", "1.234"};
  auto maybe = [&](std::string v) { return rng() % 40 == 0 ? std::string(damaged[rng() % 8]) : v; };
  std::string doc = tran("4.1.1");
  doc += "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_NATE\",\"LOCA_STAR\"\r\n"
         "\"UNIT\",\"\",\"m\",\"yyyy-mm-dd\"\r\n\"TYPE\",\"ID\",\"2DP\",\"DT\"\r\n";
  for (int i = 0; i < 300; ++i)
    doc += row({maybe("BH" + std::to_string(i)), maybe(std::to_string(i) + ".25"), maybe("2024-05-01")});
  doc += "\"GROUP\",\"SAMP\"\r\n\"HEADING\",\"LOCA_ID\",\"SAMP_TOP\",\"SAMP_REF\",\"SAMP_TYPE\",\"SAMP_ID\","
         "\"SAMP_DTIM\"\r\n\"UNIT\",\"\",\"m\",\"\",\"\",\"\",\"yyyy-mm-ddThh:mm\"\r\n"
         "\"TYPE\",\"ID\",\"2DP\",\"X\",\"PA\",\"ID\",\"DT\"\r\n";
  for (int i = 0; i < 3000; ++i)
    doc += row({maybe("BH" + std::to_string(i / 10)), maybe(std::to_string(i % 10) + ".50"), "1", "B",
                maybe("S" + std::to_string(i)), maybe("2024-05-01T10:00")});
  const text::ParsedFile parsed = parse(doc);
  const FindingsByRule walked = findings_walked_and_in_turn(parsed);
  EXPECT_GT(walked.at("AGS Format Rule 8").size(), 10u);
  EXPECT_GT(walked.at("AGS Format Rule 10c").size(), 10u);
}

TEST(RunRules, ALargeDocumentsLineChecksBesideTheWalkGiveTheFindingsInTurn) {
  // Over 2 MB, with faults of line form (and of values and keys, for the
  // walk) here and there among the rows: the line checks then run beside
  // the walk, and each family that reads every row walks each half of the
  // groups (LOCA and SAMP, GEOL and ISPT) on a thread of its own.
  const char* lines[] = {
      "\"DATA\",\"BHX\",1.25,\"2024-05-01\"",        // a field without quotes
      "\"DATA\",\"BH\xC3\xA9\",\"1.25\",\"2024-05-01\"",  // not ASCII
      "\"DATA\",\"BHY\",\"1.25\"",                   // a field short
      "\"DATA\",\"BHZ\",\"1.25\",\"2024-05-01\" ",   // a space past the last quote
      "\"DATA\",\"BHW\",\"1.2\",\"2024-05-01\"",     // not 2DP
  };
  std::string doc = tran("4.1.1");
  doc += "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_NATE\",\"LOCA_STAR\"\r\n"
         "\"UNIT\",\"\",\"m\",\"yyyy-mm-dd\"\r\n\"TYPE\",\"ID\",\"2DP\",\"DT\"\r\n";
  for (int i = 0; doc.size() < (std::size_t{5} << 19); ++i) {
    if (i % 4999 == 17) doc += std::string(lines[(i / 4999) % std::size(lines)]) + std::to_string(i) + "\r\n";
    else doc += "\"DATA\",\"BH" + std::to_string(i) + "\",\"" + std::to_string(i % 97) + ".25\",\"2024-05-01\"\r\n";
  }
  doc += "\"DATA\",\"BH1\",\"1.25\",\"2024-05-01\"\r\n";  // a key written twice
  // Children of LOCA in the other half, some naming no hole, some repeating a key.
  for (const char* code : {"SAMP", "GEOL", "ISPT"}) {
    const std::string c(code);
    doc += "\"GROUP\",\"" + c + "\"\r\n\"HEADING\",\"LOCA_ID\",\"" + c + "_TOP\"\r\n\"UNIT\",\"\",\"m\"\r\n"
           "\"TYPE\",\"ID\",\"2DP\"\r\n";
    for (int i = 0; i < 20000; ++i)
      doc += "\"DATA\",\"BH" + std::to_string(i % 1009 == 3 ? i + 900000 : i) + "\",\"" +
             std::to_string(i % 1013 == 5 ? 0 : i % 50) + (i % 997 == 7 ? ".5" : ".50") + "\"\r\n";
  }
  const text::ParsedFile parsed = parse(doc);
  const FindingsByRule walked = findings_walked_and_in_turn(parsed);
  EXPECT_GT(walked.at("AGS Format Rule 8").size(), 5u);
  EXPECT_FALSE(walked.at("AGS Format Rule 10b").empty());
  EXPECT_GT(walked.at("AGS Format Rule 10c").size(), 10u);
  std::size_t line_findings = 0;
  for (const auto& [label, list] : walked)
    if (label == "AGS Format Rule 1" || label == "AGS Format Rule 4" || label == "AGS Format Rule 5" ||
        label == "AGS Format Rule 6")
      line_findings += list.size();
  EXPECT_GT(line_findings, 5u);
}

// A validation without the key checks has nothing under their labels and
// all the rest; with their findings added it is the whole validation, for
// the standard dictionary and a custom one, and for a group written twice.
TEST(ValidateParsed, WithoutKeysThenKeyFindingsIsTheWholeValidation) {
  auto custom = dict::load_custom_dict_option(
      std::nullopt,
      R"({"groups": {"LOCA": {"parent": null, "description": "locations", "headings": [)"
      R"({"name": "LOCA_NATE", "status": "KEY", "type": "2DP", "unit": "m", "description": "easting"}]}}})",
      false, std::nullopt, text::utf8_encoding());
  ASSERT_TRUE(custom && *custom) << (custom ? "" : custom.error().message);
  std::string doc =
      "\"GROUP\",\"TRAN\"\r\n\"HEADING\",\"TRAN_ISNO\",\"TRAN_AGS\",\"TRAN_DLIM\",\"TRAN_RCON\"\r\n"
      "\"UNIT\",\"\",\"\",\"\",\"\"\r\n\"TYPE\",\"X\",\"X\",\"X\",\"X\"\r\n\"DATA\",\"1\",\"4.1.1\",\"\",\"\"\r\n"
      "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_NATE\"\r\n\"UNIT\",\"\",\"m\"\r\n"
      "\"TYPE\",\"ID\",\"2DP\"\r\n\"DATA\",\"BH1\",\"1.00\"\r\n\"DATA\",\"BH1\",\"1.00\"\r\n\"DATA\",\"\",\"1.5\"\r\n"
      "\"GROUP\",\"SAMP\"\r\n\"HEADING\",\"LOCA_ID\",\"SAMP_TOP\",\"SAMP_REF\",\"SAMP_TYPE\",\"SAMP_ID\"\r\n"
      "\"UNIT\",\"\",\"m\",\"\",\"\",\"\"\r\n\"TYPE\",\"ID\",\"2DP\",\"X\",\"PA\",\"ID\"\r\n"
      "\"DATA\",\"BH9\",\"1.00\",\"1\",\"B\",\"S1\"\r\n\"DATA\",\"BH1\",\"\",\"1\",\"B\",\"S2\"\r\n";
  const std::string repeated = doc + "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\"\r\n\"UNIT\",\"\"\r\n"
                                     "\"TYPE\",\"ID\"\r\n\"DATA\",\"BH2\"\r\n";
  const char* key_labels[] = {"AGS Format Rule 10a", "AGS Format Rule 10b", "AGS Format Rule 10c",
                              "Warning (Related to Rule 10c)", "FYI (Related to Rule 10c)"};
  struct Case {
    std::string_view name;
    const std::string& doc;
    const dict::Overlay* custom;
  };
  const Case cases[] = {{"standard", doc, nullptr}, {"custom dictionary", doc, &**custom},
                        {"repeated group", repeated, nullptr}};
  for (const Case& c : cases) {
    const text::ParsedFile parsed = parse(c.doc);
    ValidateOptions options;
    options.include_warnings = true;
    options.include_fyi = true;
    options.custom_dict = c.custom;
    auto whole = validate_parsed(parsed, options);
    auto part = validate_parsed_without_keys(parsed, options);
    ASSERT_TRUE(whole && part) << c.name;
    std::size_t keyed = 0;
    for (const char* label : key_labels) {
      keyed += whole->findings.count(label);
      EXPECT_EQ(part->findings.count(label), 0u) << c.name << ": " << label;
    }
    EXPECT_GE(keyed, 3u) << c.name;  // rules 10a, 10b and 10c at least
    EXPECT_EQ(part->findings.count("AGS Format Rule 11a"), 1u) << c.name;
    EXPECT_EQ(part->edition, whole->edition) << c.name;
    EXPECT_EQ(part->resolution, whole->resolution) << c.name;
    add_key_findings(parsed, options, std::nullopt, *part);
    EXPECT_EQ(write_findings_json(part->findings), write_findings_json(whole->findings)) << c.name;
  }
}

// The fix driver and the emit judge call run_rules directly: a group written
// as two blocks is judged there, too, by its first block alone. Here the TRAN
// rows of each block are right for their own headings only.
TEST(RunRules, ARepeatedGroupIsReportedAndJudgedByItsFirstBlock) {
  const std::string doc = tran("4.1.1") +
                          "\"GROUP\",\"TRAN\"\r\n\"HEADING\",\"TRAN_AGS\",\"TRAN_ISNO\"\r\n\"UNIT\",\"\",\"\"\r\n"
                          "\"TYPE\",\"X\",\"2DP\"\r\n\"DATA\",\"4.1.1\",\"1.00\",\"extra\"\r\n";
  const text::ParsedFile parsed = parse(doc);
  ASSERT_EQ(parsed.group("TRAN")->rows.size(), 2u);  // the parse keeps both blocks' rows
  FindingsByRule findings;
  ValidateOptions options;
  run_rules(parsed, dict::DictionaryView::standard(DictVersion::V4_1_1), options, findings);
  ASSERT_EQ(findings.count("AGS Format Rule 2"), 1u);
  const Finding& repeated = findings.at("AGS Format Rule 2").front();
  EXPECT_EQ(repeated.line, 6u);
  EXPECT_EQ(repeated.group, "TRAN");
  EXPECT_EQ(repeated.desc,
            "Group appears again (its first GROUP row is on line 1) — a group must be written once, as one block; "
            "the rows of this block are not checked.");
  // Neither block's rows are read under the other's headings or counts.
  for (const char* label : {"AGS Format Rule 4", "AGS Format Rule 8", "AGS Format Rule 14"})
    EXPECT_EQ(findings.count(label), 0u) << label;
}

// What a writer guarantees spares the checks it settles, and only those: a
// record is read for its bytes of 128 and above alone, a column in its
// TYPE's fixed-point form not at all. The document breaks both promises, so
// what they spare shows.
TEST(RunRules, WriterGuaranteesSpareTheChecksTheySettle) {
  const std::string doc = tran("4.1.1") +
                          "\r\n\"GROUP\",\"ABCD\"\r\n\"HEADING\",\"ABCD_A\",\"ABCD_B\",\"ABCD_C\"\r\n"
                          "\"UNIT\",\"\",\"\",\"\"\r\n\"TYPE\",\"2DP\",\"2DP\",\"X\"\r\n"
                          "\"DATA\",\"1.5\",\"1.5\",\"caf\u00e9 \u2126\"\r\n"
                          "\"DATA\",\"2.50\",\"2.50\",unquoted\r\n";
  const text::ParsedFile parsed = parse(doc);
  const dict::DictionaryView view = dict::DictionaryView::standard(DictVersion::V4_1_1);
  ValidateOptions options;
  FindingsByRule whole;
  run_rules(parsed, view, options, whole);
  ASSERT_EQ(whole.count("AGS Format Rule 5"), 1u);
  ASSERT_EQ(whole.at("AGS Format Rule 8").size(), 2u);  // "1.5" in ABCD_A and in ABCD_B

  WriterGuarantees written;
  written.lines_well_formed = true;
  written.fixed_point_places["ABCD"] = {2, 1, WriterGuarantees::kNoForm};  // ABCD_B's promise is not its TYPE's
  FindingsByRule spared;
  run_rules(parsed, view, options, spared, &written);
  EXPECT_EQ(spared.count("AGS Format Rule 5"), 0u);
  ASSERT_EQ(spared.at("AGS Format Rule 8").size(), 1u);
  EXPECT_EQ(spared.at("AGS Format Rule 8").front().location.heading, "ABCD_B");
  // The non-ASCII line is still read, and reported as a whole validation does.
  EXPECT_EQ(write_findings_json({{"AGS Format Rule 1", spared.at("AGS Format Rule 1")}}),
            write_findings_json({{"AGS Format Rule 1", whole.at("AGS Format Rule 1")}}));
  // ... from the end of the prefix the writer knows to be ASCII.
  written.ascii_len = doc.size();
  FindingsByRule past;
  run_rules(parsed, view, options, past, &written);
  EXPECT_EQ(past.count("AGS Format Rule 1"), 0u);
}

TEST(Catalogue, EmbeddedTextIsTheDataFile) {
  std::string_view text = rule_catalogue_json();
  EXPECT_EQ(text.size(), 35071u);
  EXPECT_EQ(text.substr(0, 27), "{\n  \"schema_version\": 1,\n  ");
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace qdl::validate
