// The driver: edition resolution, the 4.0.4-heading guess, the declared-type
// notes, the source requirement of the on-disk check, and family order.
#include <gtest/gtest.h>

#include "validate/validate.hpp"

namespace qdl::validate {
namespace {

using dict::DictVersion;
using dict::Resolution;

text::ParsedFile parse(std::string_view doc) {
  text::ParseOptions options;
  options.lossy = true;
  auto r = text::parse_document(doc, options);
  if (!r) throw std::runtime_error("fixture does not parse: " + r.error().text);
  return std::move(r).value();
}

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

TEST(Catalogue, EmbeddedTextIsTheDataFile) {
  std::string_view text = rule_catalogue_json();
  EXPECT_EQ(text.size(), 35071u);
  EXPECT_EQ(text.substr(0, 27), "{\n  \"schema_version\": 1,\n  ");
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace qdl::validate
