// The fix driver: selection, risk, byte-order mark, decoding, failures, and
// the agreement of the residual findings with a validation of the fixed text.
#include "fix_fixture.hpp"

#include "dict/custom.hpp"
#include "text/encoding.hpp"
#include "validate/validate.hpp"

namespace qdl::fix {
namespace {

// Drives whole documents through the fixer and checks the fixed text, the kinds of fix applied,
// the count of risky fixes held back and the findings that remain. Two base documents serve most
// tests: one with nothing to fix, and one with a known set of faults. Where findings remain,
// several tests validate the fixed text afresh with the same options and require the same JSON, so
// the reported findings must describe the output and not the source. Other tests vary the
// encoding, the byte-order mark, the dictionary and the ownership of the source.
std::string clean_doc() {
  return head_groups() + abbr({{"LOCA_TYPE", "CP"}}) + loca({"\"DATA\",\"BH1\",\"CP\",\"1.50\""});
}

// LF line ends, a short row (rule 4), a number to reformat (rule 8) and a
// non-ASCII character (rule 1, risky).
std::string faulty_doc() {
  // BH1's 1.5 needs two decimals, BH2 lacks its last value, and BH3 carries an en dash in an extra
  // field. The literal is split before "b" because b is a hex digit and would otherwise be read as
  // part of the escape.
  std::string doc = head_groups() + abbr({{"LOCA_TYPE", "CP"}}) +
                    loca({"\"DATA\",\"BH1\",\"CP\",\"1.5\"", "\"DATA\",\"BH2\",\"CP\"",
                          "\"DATA\",\"BH3\",\"CP\",\"2.00\",\"a\xE2\x80\x93" "b\""});
  // Each pass shortens one CRLF to LF and searches again from the start, until none is left.
  for (std::size_t at; (at = doc.find("\r\n")) != std::string::npos;) doc.replace(at, 2, "\n");
  return doc;
}

// Findings are compared as JSON text, so a failing test prints both sides in readable form.
std::string findings_json(const validate::FindingsByRule& f) { return validate::write_findings_json(f); }

// What the validator says of the fixed bytes with the same options.
validate::FindingsByRule revalidated(const std::string& fixed_text, const validate::ValidateOptions& options) {
  auto r = validate::validate_parsed(parse(fixed_text), options);
  // Throws because the function returns a value, and GoogleTest's fatal assertions work only in
  // functions returning void.
  if (!r) throw std::runtime_error("fixed text does not validate");
  return std::move(r).value().findings;
}

TEST(FixDocument, CleanFileComesBackByteForByte) {
  const std::string doc = clean_doc();
  FixOutcome out = fixed(doc);
  EXPECT_EQ(findings_json(out.findings), "{}");
  EXPECT_EQ(out.fixed, doc);
  EXPECT_TRUE(out.applied.empty());
  EXPECT_EQ(out.risky_available, 0u);
  EXPECT_EQ(out.edition, dict::DictVersion::V4_1_1);
  EXPECT_EQ(out.resolution, dict::Resolution::Exact);
}

// Selection by rule comes first and risk second, so risky_available counts only fixes that the
// rule lists let through. "only 2a" therefore reports 0, though the document holds a risky rule 1
// fix, while "only 1" reports 1 and applies nothing.
TEST(FixDocument, SelectionByRuleIdentifierThenRisk) {
  struct Case {
    const char* name;
    // No value means no restriction; an empty list selects no rule at all, so even risky fixes are
    // neither applied nor counted.
    std::optional<std::vector<std::string>> only;
    std::vector<std::string> exclude;
    bool include_risky;
    std::vector<std::string_view> kinds;
    std::uint64_t risky_available;
  };
  // Identifiers are compared exactly: "2A" does not select 2a, the full "AGS Format Rule 4" does
  // not select 4, and an unknown name in the exclude list is ignored without an error.
  const Case cases[] = {
      {"everything safe", std::nullopt, {}, false, {"normalize_crlf", "reformat_numeric", "pad_short_row"}, 1},
      {"risky too", std::nullopt, {}, true,
       {"normalize_crlf", "reformat_numeric", "normalize_typography", "pad_short_row"}, 0},
      {"only an empty list", std::vector<std::string>{}, {}, true, {}, 0},
      {"only 2a", std::vector<std::string>{"2a"}, {}, false, {"normalize_crlf"}, 0},
      {"only 1 holds back the risky fix", std::vector<std::string>{"1"}, {}, false, {}, 1},
      {"exclude 8 and 4", std::nullopt, {"8", "4", "no such rule"}, false, {"normalize_crlf"}, 1},
      {"identifiers match exactly", std::vector<std::string>{"AGS Format Rule 4", "2A"}, {}, false, {}, 0},
  };
  const std::string doc = faulty_doc();
  for (const Case& c : cases) {
    FixOptions options = fix_file_options();
    options.only = c.only;
    options.exclude = c.exclude;
    options.include_risky = c.include_risky;
    FixOutcome out = fixed(doc, options);
    EXPECT_EQ(kinds(out.applied), c.kinds) << c.name;
    EXPECT_EQ(out.risky_available, c.risky_available) << c.name;
    EXPECT_EQ(findings_json(out.findings), findings_json(revalidated(out.fixed, options.validate))) << c.name;
    // With nothing applied the text must come back unchanged, LF line ends included.
    if (c.kinds.empty()) {
      EXPECT_EQ(out.fixed, doc) << c.name;
    }
  }
}

// A fix that brings another to light: the second is applied in the same run,
// and listed in its section (typed values before characters).
TEST(FixDocument, FixesThatOthersBringToLightFollowInTheSameRun) {
  FixOptions options = fix_file_options();
  options.include_risky = true;
  auto doc = [](std::string_view gl) {
    return head_groups() + abbr({{"LOCA_TYPE", "CP"}}) +
           loca({"\"DATA\",\"BH1\",\"CP\",\"" + std::string(gl) + "\""});
  };
  FixOutcome out = fixed(doc("\xE2\x88\x92" "1.5"), options);  // a minus sign, then too few places
  // The typography fix turns the minus sign into "-", and only then can -1.5 be reformatted to
  // -1.50. The list shows them the other way round, so its order is not the order of application.
  EXPECT_EQ(kinds(out.applied), (std::vector<std::string_view>{"reformat_numeric", "normalize_typography"}));
  EXPECT_EQ(out.fixed, doc("-1.50"));
  EXPECT_EQ(findings_json(out.findings), "{}");
  // Without risky fixes the character stays, and so does the number.
  out = fixed(doc("\xE2\x88\x92" "1.5"));
  EXPECT_TRUE(out.applied.empty());
  EXPECT_EQ(out.risky_available, 1u);
}

// A single line without a line end is the smallest input with a GROUP row. The line-end fix adds
// the missing CRLF, also after decoding, where the one byte E9 becomes the two bytes C3 A9.
TEST(FixDocument, TinyDocumentsLiveThroughEveryPass) {
  FixOutcome out = fixed("\"GROUP\",\"A\"");
  EXPECT_EQ(kinds(out.applied), std::vector<std::string_view>{"normalize_crlf"});
  EXPECT_EQ(out.fixed, "\"GROUP\",\"A\"\r\n");
  FixOptions options = fix_file_options();
  options.validate.encoding = text::resolve_encoding("windows-1252");
  out = fixed("\"GROUP\",\"A\xE9\"", options);
  EXPECT_EQ(out.fixed, "\"GROUP\",\"A\xC3\xA9\"\r\n");
}

// The prefix is removed as often as it repeats at the start; a text that does not begin with it is
// returned whole, even if it mentions a rule further on.
TEST(FixDocument, RuleIdentifierDropsEveryLeadingPrefix) {
  EXPECT_EQ(rule_identifier("AGS Format Rule 2a"), "2a");
  EXPECT_EQ(rule_identifier("AGS Format Rule AGS Format Rule 16"), "16");
  EXPECT_EQ(rule_identifier("FYI (Related to Rule 1)"), "FYI (Related to Rule 1)");
}

TEST(FixDocument, ByteOrderMarkStrippedUnlessExcluded) {
  const std::string doc = "\xEF\xBB\xBF" + clean_doc();
  FixOutcome out = fixed(doc);
  EXPECT_EQ(kinds(out.applied), std::vector<std::string_view>{"strip_bom"});
  EXPECT_EQ(out.fixed, clean_doc());
  EXPECT_EQ(findings_json(out.findings), "{}");

  FixOptions options = fix_file_options();
  // With rule 1 excluded the mark is written back with the text, and its finding stays in the
  // result.
  options.exclude = {"1"};
  out = fixed(doc, options);
  EXPECT_TRUE(out.applied.empty());
  EXPECT_EQ(out.fixed, doc);
  EXPECT_TRUE(out.findings.count("AGS Format Rule 1"));

  // Two findings on line 1 (the mark, a non-ASCII character) plan the same
  // typography fix twice: it is applied, and listed, once.
  options = fix_file_options();
  options.include_risky = true;
  out = fixed("\xEF\xBB\xBF\"GROUP\",\"PR\xE2\x80\x93J\"\r\n" + clean_doc(), options);
  EXPECT_EQ(kinds(out.applied), (std::vector<std::string_view>{"strip_bom", "normalize_typography"}));
  // Starting directly with the quote also proves that the mark is gone.
  EXPECT_TRUE(out.fixed.starts_with("\"GROUP\",\"PR-J\"\r\n"));
}

TEST(FixDocument, OtherEncodingsComeBackAsUtf8) {
  // windows-1252: "é" is one byte E9; nothing to fix but the text is decoded.
  std::string doc = clean_doc();
  // The quotes are part of the search, so exactly the 6 bytes of "Site" in quotes are replaced. If
  // the helpers stopped writing that value, replace would throw on the failed search.
  doc.replace(doc.find("\"Site\""), 6, "\"Sit\xE9\"");
  FixOptions options = fix_file_options();
  options.validate.encoding = text::resolve_encoding("windows-1252");
  FixOutcome out = fixed(doc, options);
  EXPECT_TRUE(out.applied.empty());
  std::string want = clean_doc();
  want.replace(want.find("\"Site\""), 6, "\"Sit\xC3\xA9\"");
  EXPECT_EQ(out.fixed, want);

  // UTF-16LE with its mark: the mark is a byte-order mark, stripped by rule 1.
  std::string utf16 = "\xFF\xFE";
  // A zero byte after each character is valid UTF-16LE only for ASCII, so the base document must
  // stay ASCII.
  for (char c : clean_doc()) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  options.validate.encoding = text::resolve_encoding("utf-16le");
  out = fixed(utf16, options);
  EXPECT_EQ(kinds(out.applied), std::vector<std::string_view>{"strip_bom"});
  EXPECT_EQ(out.fixed, clean_doc());
}

// The cases fail at different stages: undecodable bytes (a lone FF in UTF-8, or a Shift_JIS lead
// byte followed by a quote), text that decodes but has no GROUP row, and an edition that is not
// supported. An empty message means that only the code is checked.
TEST(FixDocument, BadInputFailsWithoutFixedText) {
  struct Case {
    std::string source;
    const char* encoding;
    validate::ValidatorErrc code;
    std::string message;
  };
  const Case cases[] = {
      {clean_doc() + "\"DATA\",\"\xFF\"\r\n", nullptr, validate::ValidatorErrc::NotAgs4,
       "not a parseable AGS4 file: file is not valid UTF-8"},
      {"\x82\"GROUP\",\"A\"\r\n", "shift_jis", validate::ValidatorErrc::NotAgs4,
       "not a parseable AGS4 file: file is not valid Shift_JIS"},
      {"hello\r\n", nullptr, validate::ValidatorErrc::NotAgs4, "not a parseable AGS4 file: no GROUP rows found"},
      {"", nullptr, validate::ValidatorErrc::NotAgs4, "not a parseable AGS4 file: no GROUP rows found"},
      {"**PROJ\r\n*PROJ_ID\r\n\"P1\"\r\n", nullptr, validate::ValidatorErrc::UnsupportedEdition, ""},
  };
  for (const Case& c : cases) {
    FixOptions options = fix_file_options();
    // The null pointer has to become an empty optional here, because a string_view must not be
    // built from null.
    options.validate.encoding = text::resolve_encoding(c.encoding ? std::optional<std::string_view>(c.encoding)
                                                                  : std::nullopt);
    auto r = fix_document(c.source, options);
    ASSERT_FALSE(r) << c.message;
    // The outer code says only that validation failed; the nested validator code tells which way.
    EXPECT_EQ(r.error().code, FixErrc::Validator);
    EXPECT_EQ(r.error().validator.code, c.code) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(fix_error_message(r.error()), c.message);
    }
  }
}

// A source the caller gives up is read in place: the outcome is the one of
// the source viewed, whatever is applied or held back, and whatever mark or
// encoding it has.
TEST(FixDocument, ASourceGivenUpIsFixedAsOneViewed) {
  // The en dash is the only fault, so with risky fixes off nothing is applied and the text must
  // come back as it was.
  const std::string non_ascii = head_groups() + abbr({{"LOCA_TYPE", "CP"}}) +
                                loca({"\"DATA\",\"BH1\",\"CP\",\"1.50\",\"a\xE2\x80\x93" "b\""});
  struct Case {
    const char* name;
    std::string source;
    bool include_risky;
    const text::Encoding* encoding;
  };
  const Case cases[] = {
      {"clean", clean_doc(), false, nullptr},
      {"a risky fix held back, nothing else", non_ascii, false, nullptr},
      {"a risky fix carried out", non_ascii, true, nullptr},
      {"safe fixes carried out, a risky one held back", faulty_doc(), false, nullptr},
      {"a byte-order mark", "\xEF\xBB\xBF" + faulty_doc(), false, nullptr},
      {"another encoding", clean_doc() + "\"DATA\",\"caf\xE9\"\r\n", false, text::resolve_encoding("windows-1252")},
  };
  for (const Case& c : cases) {
    FixOptions options = fix_file_options();
    options.include_risky = c.include_risky;
    options.validate.encoding = c.encoding;
    const FixOutcome viewed = fixed(c.source, options);
    // Each case runs without and with the input facts; the result must be the same.
    for (const bool facts : {false, true}) {
      const text::InputFacts known{false, true};
      // A copy is handed over, so c.source stays intact for the second round. The facts are passed
      // only when no encoding is set.
      auto owned = fix_owned_document(std::string(c.source), options, facts && !c.encoding ? &known : nullptr);
      ASSERT_TRUE(owned) << c.name;
      EXPECT_EQ(owned->fixed, viewed.fixed) << c.name;
      EXPECT_EQ(kinds(owned->applied), kinds(viewed.applied)) << c.name;
      EXPECT_EQ(owned->risky_available, viewed.risky_available) << c.name;
      EXPECT_EQ(findings_json(owned->findings), findings_json(viewed.findings)) << c.name;
    }
  }
}

// Without the dictionary XTRA is unknown and raises rule 9. With it the group is known, and the
// row holding only X1 is padded for the missing XTRA_VAL. Rule 9 must also be absent from the
// final findings, which shows that the dictionary was used on the fixed text too.
TEST(FixDocument, ACustomDictionaryServesBothValidations) {
  const std::string custom = R"({"groups": {"XTRA": {"parent": null, "headings": [
      {"name": "XTRA_ID", "status": "KEY", "type": "ID"},
      {"name": "XTRA_VAL", "status": "", "type": "2DP", "unit": "m"}]}}})";
  auto overlay = dict::load_custom_dictionary(custom, dict::DictBase::infer(), "custom.json",
                                              dict::ags_dict_reader(text::utf8_encoding()));
  ASSERT_TRUE(overlay) << dict::dict_load_error_message(overlay.error());
  const std::string doc = clean_doc() + "\r\n" +
                          crlf({"\"GROUP\",\"XTRA\"", "\"HEADING\",\"XTRA_ID\",\"XTRA_VAL\"", "\"UNIT\",\"\",\"m\"",
                                "\"TYPE\",\"ID\",\"2DP\"", "\"DATA\",\"X1\""});
  FixOutcome plain = fixed(doc);
  EXPECT_TRUE(plain.findings.count("AGS Format Rule 9"));

  FixOptions options = fix_file_options();
  // The options keep only a pointer, so the overlay must outlive the calls that use them.
  options.validate.custom_dict = &*overlay;
  FixOutcome out = fixed(doc, options);
  EXPECT_EQ(kinds(out.applied), std::vector<std::string_view>{"pad_short_row"});
  EXPECT_FALSE(out.findings.count("AGS Format Rule 9"));
  EXPECT_EQ(findings_json(out.findings), findings_json(revalidated(out.fixed, options.validate)));
  // The reported resolution is the one settled when the dictionary was loaded.
  EXPECT_EQ(out.resolution, overlay->base_resolution);
}

}  // namespace
}  // namespace qdl::fix
