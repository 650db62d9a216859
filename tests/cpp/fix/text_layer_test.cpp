// The applier: edits right to left per record, whole fixes or nothing,
// record deletions, the byte-order mark and line-ending normalisation.
#include "fix/planner.hpp"
#include "fix_fixture.hpp"

namespace qdl::fix {
namespace {

TextEdit edit(std::uint32_t line, std::uint32_t start, std::uint32_t end, std::string old_text, std::string new_text) {
  return TextEdit{std::move(new_text), std::move(old_text), line, start, end};
}

AppliedFix fix_of(FixKind kind, std::vector<TextEdit> edits) {
  return AppliedFix{"label", std::string(fix_kind_rule(kind)), std::move(edits), std::nullopt, false, kind};
}

AppliedFix whole(FixKind kind) { return fix_of(kind, {}); }

TEST(FixTextLayer, EditsOfOneRecordApplyRightToLeftAndCollisionsDropTheWholeFix) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<AppliedFix> fixes;
    std::string want;
    std::vector<bool> applied;
  };
  const std::vector<Case> cases = {
      {"two edits of one record", "\"A\",\"bc\"\n",
       {fix_of(FixKind::ReformatNumeric, {edit(1, 1, 2, "A", "X")}),
        fix_of(FixKind::ReformatNumeric, {edit(1, 5, 7, "bc", "YZW")})},
       "\"X\",\"YZW\"\n", {true, true}},
      {"overlap: the larger start wins", "abcdef",
       {fix_of(FixKind::ReformatNumeric, {edit(1, 1, 4, "bcd", "X")}),
        fix_of(FixKind::ReformatNumeric, {edit(1, 3, 5, "de", "Y")})},
       "abcYf", {false, true}},
      {"identical fixes: the second is not applied", "caf\xC3\xA9",
       {fix_of(FixKind::NormalizeTypography, {edit(1, 3, 4, "\xC3\xA9", "e")}),
        fix_of(FixKind::NormalizeTypography, {edit(1, 3, 4, "\xC3\xA9", "e")})},
       "cafe", {true, false}},
      {"identical insertions both apply", "ab",
       {fix_of(FixKind::PadShortRow, {edit(1, 2, 2, "", "1")}), fix_of(FixKind::PadShortRow, {edit(1, 2, 2, "", "2")})},
       "ab21", {true, true}},
      {"stale old text", "abc",
       {fix_of(FixKind::ReformatNumeric, {edit(1, 0, 1, "z", "y")}),
        fix_of(FixKind::ReformatNumeric, {edit(1, 2, 3, "c", "C")})},
       "abC", {false, true}},
      {"a fix with one failing edit changes nothing anywhere", "ab\ncd\n",
       {fix_of(FixKind::TrimAbbreviation, {edit(1, 0, 1, "a", "A"), edit(2, 0, 1, "x", "X")})}, "ab\ncd\n", {false}},
      {"an edit on a line inside a multi-line record", "\"a\nb\",\"c\"\nd",
       {fix_of(FixKind::ReformatNumeric, {edit(2, 0, 1, "b", "B")})}, "\"a\nb\",\"c\"\nd", {false}},
      {"positions count characters across an embedded line break", "\"\xC3\xA9\nb\",\"c\"\r\nd",
       {fix_of(FixKind::ReformatNumeric, {edit(1, 7, 8, "c", "C")})}, "\"\xC3\xA9\nb\",\"C\"\r\nd", {true}},
      {"a dropped fix frees the place for another", "abcdef",
       {fix_of(FixKind::ReformatNumeric, {edit(1, 4, 5, "e", "E"), edit(1, 9, 9, "", "!")}),
        fix_of(FixKind::ReformatNumeric, {edit(1, 3, 6, "def", "D")})},
       "abcD", {false, true}},
  };
  for (const Case& c : cases) {
    TextLayerResult r = fix_text_layer(c.text, false, c.fixes);
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_EQ(r.applied, c.applied) << c.name;
  }
}

// The typography fix edits a field's characters as one per-character edit.
// The applier carries it out as the edits of its characters would be, one
// a character, wherever other edits stand: between its characters, at its
// first, over it, and when its range no longer holds what it planned on.
TEST(FixTextLayer, APerCharacterEditIsCarriedOutAsItsCharactersEditsWouldBe) {
  const std::string nbsp = "\xC2\xA0", e_acute = "\xC3\xA9", dash = "\xE2\x80\x93";
  auto characters = [](std::string old_text, std::uint32_t start, std::uint32_t end) {
    return TextEdit{"", std::move(old_text), 1, start, end, PerCharacter::Quoted};
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<AppliedFix> before;  // fixes planned before the typography fix
    TextEdit typography;
    std::vector<AppliedFix> after;   // and after it
    std::string want;
    std::vector<bool> applied;
  };
  const std::vector<Case> cases = {
      {"alone", "\"caf" + e_acute + " " + dash + " " + e_acute + "\"", {},
       characters(e_acute + " " + dash + " " + e_acute, 4, 9), {}, "\"cafe - e\"", {true}},
      // The cell fix starts where the characters do: the first character's
      // edit comes after it, the others before it.
      {"a cell fix over the characters, planned first", "\"" + nbsp + nbsp + "1.5\"",
       {fix_of(FixKind::ReformatNumeric, {edit(1, 1, 6, nbsp + nbsp + "1.5", "1.50")})},
       characters(nbsp + nbsp, 1, 3), {}, "\"  1.5\"", {false, true}},
      {"a cell fix over the characters, planned after", "\"" + nbsp + nbsp + "1.5\"", {},
       characters(nbsp + nbsp, 1, 3),
       {fix_of(FixKind::TrimAbbreviation, {edit(1, 1, 6, nbsp + nbsp + "1.5", "1.5")})}, "\"  1.5\"",
       {true, false}},
      {"an edit between the characters", "\"" + e_acute + "\r" + e_acute + "\"",
       {fix_of(FixKind::StripEmbeddedCr, {edit(1, 2, 3, "\r", " ")})}, characters(e_acute + "\r" + e_acute, 1, 4),
       {}, "\"e e\"", {true, true}},
      {"an insertion between two characters", "\"" + e_acute + e_acute + "\"", {},
       characters(e_acute + e_acute, 1, 3), {fix_of(FixKind::PadShortRow, {edit(1, 2, 2, "", "x")})},
       "\"exe\"", {true, true}},
      {"another text between the characters", "\"" + e_acute + "+" + e_acute + "\"", {},
       characters(e_acute + "-" + e_acute, 1, 4), {}, "\"e+e\"", {true}},
      {"another character", "\"" + e_acute + "+" + dash + "\"", {}, characters(e_acute + "+" + e_acute, 1, 4), {},
       "\"" + e_acute + "+" + dash + "\"", {false}},
  };
  for (const Case& c : cases) {
    std::vector<AppliedFix> whole_fixes = c.before, by_character = c.before;
    whole_fixes.push_back(fix_of(FixKind::NormalizeTypography, {c.typography}));
    by_character.push_back(fix_of(FixKind::NormalizeTypography, {}));
    detail::character_edits(c.typography, by_character.back().edits);
    for (const AppliedFix& f : c.after) {
      whole_fixes.push_back(f);
      by_character.push_back(f);
    }
    const TextLayerResult r = fix_text_layer(c.text, false, whole_fixes);
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_EQ(r.applied, c.applied) << c.name;
    const TextLayerResult each = fix_text_layer(c.text, false, by_character);
    EXPECT_EQ(each.text, r.text) << c.name;
    EXPECT_EQ(each.applied, r.applied) << c.name;
  }
}

TEST(FixTextLayer, RecordDeletionNeedsTheRecordAsPlanned) {
  const std::string text = "\"DATA\",\"A\"\r\n\"DATA\",\"B\"\r\n\"DATA\",\"C\"";
  auto deletion = [](std::uint32_t line, std::string old) {
    const auto n = std::uint32_t(old.size());
    return fix_of(FixKind::RecodeAbbreviation, {edit(line, 0, n, std::move(old), "")});
  };
  TextLayerResult r = fix_text_layer(text, false, std::vector{deletion(2, "\"DATA\",\"B\"")});
  EXPECT_EQ(r.text, "\"DATA\",\"A\"\r\n\"DATA\",\"C\"");
  r = fix_text_layer(text, false, std::vector{deletion(3, "\"DATA\",\"C\"")});
  EXPECT_EQ(r.text, "\"DATA\",\"A\"\r\n\"DATA\",\"B\"\r\n");
  r = fix_text_layer(text, false, std::vector{deletion(2, "\"DATA\",\"X\"")});
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.applied, std::vector<bool>{false});
  // Another fix's edit of a deleted record cannot be applied.
  r = fix_text_layer(text, false,
                     std::vector{deletion(2, "\"DATA\",\"B\""),
                                 fix_of(FixKind::ReformatNumeric, {edit(2, 8, 9, "B", "b")})});
  EXPECT_EQ(r.text, "\"DATA\",\"A\"\r\n\"DATA\",\"C\"");
  EXPECT_EQ(r.applied, (std::vector<bool>{true, false}));
}

TEST(FixTextLayer, LineEndingsNormalisedBetweenRecordsOnly) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"A\nB", "A\r\nB\r\n"},
      {"A\r\n\r\n\r\n", "A\r\n"},
      {"A\n\rB", "A\r\n\r\nB\r\n"},
      {"", "\r\n"},
      {"\r\n\n", "\r\n"},
      {"\"a\nb\",\"c\r\"\r\"d\"\n", "\"a\nb\",\"c\r\"\r\n\"d\"\r\n"},
      // A last record inside an open quote: a line break would join the field.
      {"A\n\"x\ny", "A\r\n\"x\ny"},
  };
  for (const Case& c : cases) {
    TextLayerResult r = fix_text_layer(c.text, false, std::vector{whole(FixKind::NormalizeCrlf)});
    EXPECT_EQ(r.text, c.want) << testing::PrintToString(c.text);
    EXPECT_EQ(r.applied, std::vector<bool>{true});
  }
  // With an edit and a deletion on the way.
  TextLayerResult r = fix_text_layer(
      "x\ny\nz", false,
      std::vector{whole(FixKind::NormalizeCrlf), fix_of(FixKind::ReformatNumeric, {edit(3, 0, 1, "z", "Z")}),
                  fix_of(FixKind::RecodeAbbreviation, {edit(2, 0, 1, "y", "")})});
  EXPECT_EQ(r.text, "x\r\nZ\r\n");
}

TEST(FixTextLayer, ByteOrderMarkRestoredUnlessStripped) {
  EXPECT_EQ(fix_text_layer("A\r\n", true, {}).text, "\xEF\xBB\xBF" "A\r\n");
  EXPECT_EQ(fix_text_layer("A\r\n", true, std::vector{whole(FixKind::StripBom)}).text, "A\r\n");
  EXPECT_EQ(fix_text_layer("A\r\n", false, {}).text, "A\r\n");
  // A second mark in the text is the one the strip removes.
  EXPECT_EQ(fix_text_layer("\xEF\xBB\xBF" "A", true, {}).text, "\xEF\xBB\xBF" "A");
  EXPECT_EQ(fix_text_layer("\xEF\xBB\xBF" "A", true, std::vector{whole(FixKind::StripBom)}).text, "A");
}

// A caller that hands over its buffer only when a fix is carried out (the
// driver's pass, which keeps its parse otherwise) is asked for it then alone.
TEST(FixTextLayer, TheBufferIsAskedForOnlyWhenAFixIsCarriedOut) {
  const std::string text = "abc\n";
  const std::vector<text::RecordSpan> records = {{1, 0, 3, false}};
  const std::vector<AppliedFix> fixes = {fix_of(FixKind::ReformatNumeric, {edit(1, 0, 1, "a", "A")})};
  int asked = 0;
  const detail::TakeBuffer take = [&] {
    ++asked;
    return std::string("spare room");
  };
  struct Case {
    const char* name;
    std::vector<bool> held;
    std::string want;
    int asked;
  };
  for (const Case& c : {Case{"a fix in play", {false}, "Abc\n", 1}, Case{"every fix held back", {true}, "", 0}}) {
    asked = 0;
    TextLayerResult r = detail::apply_fixes(text, records, false, fixes, 0, take, nullptr, {nullptr, &c.held});
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_EQ(r.applied, std::vector<bool>{!c.held[0]}) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  // Without a way to give its buffer, the caller gets the text back unchanged.
  const std::vector<bool> held = {true};
  EXPECT_EQ(detail::apply_fixes(text, records, false, fixes, 0, {}, nullptr, {nullptr, &held}).text, text);
}

}  // namespace
}  // namespace qdl::fix
