// Minting (the validation it runs, what it refuses, what it records) and the
// check engine: answering from a fresh certificate, validating otherwise, and
// run_check's refusals in their order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cert/cert.hpp"
#include "cert_fixture.hpp"
#include "dict/host_options.hpp"

namespace qdl::cert {
namespace {

using testing::valid_document;

// A KEY heading declared with another type: a warning-tier finding only.
std::string warnings_only() {
  std::string doc = valid_document();
  // The 22 characters replaced are the whole search text, in which the first heading's type
  // changes from ID to X. If the fixture lost this row, find would return npos and replace would
  // throw, so the document cannot silently stay unchanged.
  doc.replace(doc.find("\"TYPE\",\"ID\",\"PA\",\"2DP\""), 22, "\"TYPE\",\"X\",\"PA\",\"2DP\"");
  return doc;
}

// Mints with a fixed time, so that two certificates for the same bytes can be compared as wholes.
// A failure is recorded with its message and an empty certificate returned, which lets the calling
// test run on to its own checks.
Sidecar mint(std::string_view bytes, const validate::ValidateOptions& options = {},
             std::optional<std::string> compat = std::nullopt) {
  auto s = mint_certificate(bytes, options, "2024-05-01T12:00:00Z", std::move(compat));
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(s).value() : Sidecar{};
}

// Findings are compared as JSON text, which covers rules, order and wording in one comparison.
std::string as_json(const validate::FindingsByRule& findings) { return validate::write_findings_json(findings); }

// Validates the bytes directly with warnings and FYI switched on. This gives counts that do not
// come from minting, to hold against those a certificate records.
validate::TierCounts validated_counts(std::string_view bytes) {
  validate::ValidateOptions all;
  all.include_warnings = all.include_fyi = true;
  auto r = validate::validate_parsed(testing::parse(bytes), all);
  EXPECT_TRUE(r);
  return r ? validate::count_by_tier(r->findings) : validate::TierCounts{};
}

TEST(Mint, RecordsAnErrorCleanValidationWithEveryTierMeasured) {
  const std::string doc = valid_document();
  const Sidecar s = mint(doc);
  const ValidationStamp& v = s.validation;
  EXPECT_EQ(v.validator, "quendril_ags4");
  EXPECT_EQ(v.engine, engine_identity(std::nullopt).engine);
  EXPECT_EQ(v.checked_at, "2024-05-01T12:00:00Z");
  // No edition was requested, so the stamp records both what was resolved, 4.1.1, and that it was
  // an exact match.
  EXPECT_EQ(v.edition, EditionInput::automatic("4.1.1", dict::Resolution::Exact));
  EXPECT_EQ(v.encoding, "UTF-8");
  EXPECT_FALSE(v.compat);
  EXPECT_FALSE(v.custom_dict);
  EXPECT_EQ(v.errors, 0u);
  EXPECT_TRUE(v.warnings && v.fyi);
  EXPECT_EQ(s.file.size, doc.size());
  EXPECT_EQ(s.order, (std::vector<std::string>{"PROJ", "TRAN", "UNIT", "TYPE", "ABBR", "LOCA"}));
  EXPECT_EQ(s.defines, std::vector<std::string>{});
  EXPECT_EQ(sidecar_repr(s), "<Sidecar v2 6 groups " + std::to_string(doc.size()) +
                                 " bytes edition=4.1.1 by quendril_ags4 engine " + v.engine + ">");
  // Whatever the caller's options, minting measures every tier and never probes files.
  validate::ValidateOptions asked;
  // No source path is given here, and check_document refuses this option without one. Minting must
  // therefore drop it, and the resulting certificate must equal the one made without it.
  asked.check_files = true;
  EXPECT_EQ(mint(doc, asked), s);
}

TEST(Mint, WarningsAreRecordedNotFatal) {
  const std::string doc = warnings_only();
  const validate::TierCounts counts = validated_counts(doc);
  // Both conditions are needed for the test to mean anything: an error would stop the minting, and
  // without a warning there would be nothing to record.
  ASSERT_EQ(counts.errors, 0u);
  ASSERT_GT(counts.warnings, 0u);
  const Sidecar s = mint(doc);
  EXPECT_EQ(s.validation.errors, 0u);
  EXPECT_EQ(s.validation.warnings, counts.warnings);
  EXPECT_EQ(s.validation.fyi, counts.fyi);
}

TEST(Mint, ChoicesOfTheRequestAreRecorded) {
  validate::ValidateOptions forced;
  // The same edition reached automatically would be stamped differently, because the stamp keeps
  // how the edition was chosen as well as which one it is.
  forced.dict_version = dict::DictVersion::V4_2;
  EXPECT_EQ(mint(valid_document(), forced).validation.edition, EditionInput::forced("4.2"));
  EXPECT_EQ(mint(valid_document(), {}, "python-ags4").validation.compat, "python-ags4");

  validate::ValidateOptions latin;
  // "latin1" is a label that resolves to windows-1252, and the stamp carries the resolved name,
  // not the label that was asked for.
  latin.encoding = text::resolve_encoding("latin1");
  EXPECT_EQ(mint(valid_document(), latin).validation.encoding, "windows-1252");

  auto custom = dict::load_custom_dict_option(
      std::nullopt,
      R"({"groups": {"ZZZZ": {"parent": null, "description": "site data", "headings": [)"
      R"({"name": "ZZZZ_ID", "status": "KEY", "type": "X", "unit": null, "description": "id"}]}}})",
      false, std::nullopt, text::utf8_encoding());
  // There are two layers to check: loading may fail, and it may succeed with no dictionary at all.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(custom && *custom) << (custom ? "" : custom.error().message);
  validate::ValidateOptions with_dict;
  // The options keep a plain pointer to the dictionary, so the loaded value has to outlive the
  // call to mint.
  with_dict.custom_dict = &**custom;
  const Sidecar s = mint(valid_document(), with_dict);
  ASSERT_TRUE(s.validation.custom_dict);
  // The stamp identifies the dictionary by a name and the digest of its content, not by the
  // content itself.
  EXPECT_EQ(*s.validation.custom_dict, (CustomDictRef{"custom-dict", (*custom)->digest_hex()}));
}

TEST(Mint, RefusesWhatIsNotAnErrorCleanIndexableDocument) {
  struct Case {
    std::string_view what;
    std::string bytes;
    std::string encoding;
    MintErrc code;
    std::string message;
  };
  // The first two lines ended by LF alone: two errors.
  std::string two_errors = valid_document();
  // Finds the end of the first line. Erasing one character there removes the CR and leaves the LF.
  const std::size_t first_end = two_errors.find("\r\n");
  two_errors.erase(first_end, 1);
  // The search goes on from the first line's end, where only an LF is left, so the next match is
  // the end of the second line. Two lines are now wrong, which gives the count of 2 expected
  // below.
  two_errors.erase(two_errors.find("\r\n", first_end), 1);
  std::string latin = valid_document();
  // E9 is "é" in windows-1252, but in UTF-8 it opens a longer sequence that the following space
  // breaks. The validation passes under the encoding asked for, and the failure comes only from
  // the index, which reads strict UTF-8.
  latin.replace(latin.find("Example site"), 12, "Caf\xE9 site");  // windows-1252, not UTF-8
  const Case cases[] = {
      {"two error findings", two_errors, "UTF-8", MintErrc::HasErrors,
       "cannot certify: 2 error-severity finding(s) \u2014 a certificate asserts an error-clean validation"},
      {"not AGS4", "\"DATA\",\"1\"\n", "UTF-8", MintErrc::Validation, "not a parseable AGS4 file: no GROUP rows found"},
      {"AGS3", "\"**PROJ\"\n\"*PROJ_ID\"\n\"P1\"\n", "UTF-8", MintErrc::Validation,
       "AGS edition 3.x (AGS3 format) is not supported \u2014 only AGS4 editions 4.0.3/4.0.4/4.1/4.1.1/4.2 are "
       "bundled"},
      {"valid as windows-1252 but not UTF-8", latin, "windows-1252", MintErrc::Index,
       "cannot index the source: schema error: input is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    validate::ValidateOptions options;
    options.encoding = text::resolve_encoding(c.encoding);
    auto s = mint_certificate(c.bytes, options, "now", std::nullopt);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().code, c.code) << c.what;
    EXPECT_EQ(s.error().message, c.message) << c.what;
  }
  // The number of errors is also available as a field, so a caller need not read it out of the
  // message.
  EXPECT_EQ(mint_certificate(two_errors, {}, "now", std::nullopt).error().error_count, 2u);
}

// A certificate that answers an automatic UTF-8 request with every tier, for
// any bytes at all (it is a cache the caller trusts).
Sidecar trusted_for(std::string_view bytes, std::string edition = "4.1.1") {
  // Filled in by hand instead of minted, because minting would refuse bytes that do not validate.
  // Size and digest are computed from the real bytes, so the certificate matches them.
  Sidecar s;
  s.file.size = bytes.size();
  s.file.sha256 = sha256_hex(bytes);
  s.validation.validator = "quendril_ags4";
  s.validation.engine = engine_identity(std::nullopt).engine;
  // Guessed is chosen on purpose for telling answers apart: validating the fixture document
  // resolves its edition as Exact, so Guessed in an answer can only have come from the
  // certificate.
  s.validation.edition = EditionInput::automatic(std::move(edition), dict::Resolution::Guessed);
  s.validation.encoding = "UTF-8";
  // Zero in all three tiers lets the certificate answer a request that reports warnings and FYI
  // too.
  s.validation.errors = s.validation.warnings = s.validation.fyi = 0;
  return s;
}

// Asks for every tier with an automatic edition. The certificate is held by pointer, so it must
// outlive the request; null means that there is none.
CheckRequest request_for(std::string_view bytes, const Sidecar* cert) {
  CheckRequest r;
  r.bytes = bytes;
  r.certificate = cert;
  r.options.include_warnings = r.options.include_fyi = true;
  return r;
}

TEST(CheckDocument, AFreshCertificateGivesTheVerdictWithoutParsing) {
  // Bytes that do not even parse: only the certificate can answer for them.
  const std::string bytes = "not an AGS4 document";
  const Sidecar cert = trusted_for(bytes);
  auto answered = check_document(request_for(bytes, &cert));
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->certified);
  EXPECT_FALSE(answered->reason);
  EXPECT_TRUE(answered->findings.empty());
  EXPECT_EQ(answered->edition, dict::DictVersion::V4_1_1);
  EXPECT_EQ(answered->resolution, dict::Resolution::Guessed);

  // The same bytes without a certificate fail to parse, which proves that the answer above was
  // given without parsing them.
  auto validated = check_document(request_for(bytes, nullptr));
  ASSERT_FALSE(validated);
  EXPECT_EQ(validate::validator_error_message(validated.error()), "not a parseable AGS4 file: no GROUP rows found");

  Sidecar forced = cert;
  // The request below forces the same edition. Certificate and request then agree on how the
  // edition was chosen, and the answer reports it as Forced.
  forced.validation.edition = EditionInput::forced("4.0.3");
  CheckRequest r = request_for(bytes, &forced);
  r.options.dict_version = dict::DictVersion::V4_0_3;
  auto by_forced = check_document(r);
  ASSERT_TRUE(by_forced);
  EXPECT_EQ(by_forced->edition, dict::DictVersion::V4_0_3);
  EXPECT_EQ(by_forced->resolution, dict::Resolution::Forced);
}

TEST(CheckDocument, AStaleOrMissingCertificateMeansAFullValidation) {
  const std::string doc = warnings_only();
  // The baseline for this test: a direct validation with the same options, against which the
  // findings of every revalidation are compared.
  auto plain = validate::validate_parsed(testing::parse(doc), request_for(doc, nullptr).options);
  ASSERT_TRUE(plain);

  auto none = check_document(request_for(doc, nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->certified);
  // Without a certificate there is nothing to be stale, so no reason is given. A reason appears
  // only when a certificate was offered and not used.
  EXPECT_FALSE(none->reason);
  EXPECT_EQ(as_json(none->findings), as_json(plain->findings));
  EXPECT_EQ(none->edition, dict::DictVersion::V4_1_1);
  EXPECT_EQ(none->resolution, dict::Resolution::Exact);

  // Minted from the same bytes: three warnings or so make it stale for a request that reports warnings.
  const Sidecar minted = mint(doc);
  // The certificate matches the bytes but records warnings only as a count. The request wants the
  // findings themselves, so the document has to be validated again.
  auto unclean = check_document(request_for(doc, &minted));
  ASSERT_TRUE(unclean);
  EXPECT_FALSE(unclean->certified);
  EXPECT_EQ(unclean->reason, (RevalidateReason{ReasonCode::TierNotClean, validate::Severity::Warning}));
  EXPECT_EQ(as_json(unclean->findings), as_json(plain->findings));

  // ... and for one that reports FYI without warnings (a warning may be an
  // FYI note then), but it answers one for errors alone.
  CheckRequest fyi_only = request_for(doc, &minted);
  fyi_only.options.include_warnings = false;
  auto fyi_unclean = check_document(fyi_only);
  ASSERT_TRUE(fyi_unclean);
  EXPECT_FALSE(fyi_unclean->certified);
  EXPECT_EQ(fyi_unclean->reason, (RevalidateReason{ReasonCode::TierNotClean, validate::Severity::Warning}));
  // Copied from the request without warnings, so turning FYI off leaves only errors, and the
  // certificate guarantees that there are none.
  CheckRequest errors_only = fyi_only;
  errors_only.options.include_fyi = false;
  auto answered = check_document(errors_only);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->certified);
  // The document does have warnings. They are absent because this request did not ask for them.
  EXPECT_TRUE(answered->findings.empty());

  std::string changed = doc;
  // Replacing "E" with "e" keeps the size equal, so only the digest can reveal the change.
  changed[changed.find("Example")] = 'e';
  const Sidecar cert = trusted_for(doc);
  auto stale = check_document(request_for(changed, &cert));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->certified);
  ASSERT_TRUE(stale->reason);
  EXPECT_EQ(revalidate_reason_name(*stale->reason), "content_changed");
  // The changed letter adds and removes no finding, so the baseline of the unchanged document
  // still applies.
  EXPECT_EQ(as_json(stale->findings), as_json(plain->findings));
}

TEST(CheckDocument, AFreshCertificateStillRunsTheAttachedFileCheck) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("qdl-cert-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string doc =
      valid_document() + "\r\n" +
      testing::group("FILE", "\"HEADING\",\"FILE_FSET\",\"FILE_NAME\"", "\"DATA\",\"FS1\",\"log.pdf\"\r\n");
  const std::string path = (dir / "site.ags").string();
  // The stream is a temporary, so it is closed and its bytes written out at the end of this
  // statement, before the check looks at the file.
  std::ofstream(path, std::ios::binary) << doc;
  // Built by hand so that it claims all tiers clean. Any finding below can then come only from the
  // check on disk.
  const Sidecar cert = trusted_for(doc);

  CheckRequest r = request_for(doc, &cert);
  r.options.check_files = true;
  r.source_path = path;
  auto checked = check_document(r);
  ASSERT_TRUE(checked);
  // Still certified although there is a finding: the certificate speaks for the bytes of the
  // document, while the attached files lie outside them and are looked up at each request that
  // asks.
  EXPECT_TRUE(checked->certified);
  ASSERT_EQ(checked->findings.size(), 1u);
  EXPECT_EQ(checked->findings.begin()->first, "AGS Format Rule 20");
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(checked->findings.begin()->second.front().desc.rfind("Sidecar 'FILE' folder not found", 0), 0u);

  // Without a source to look beside, the request fails before the certificate is consulted.
  r.source_path.reset();
  // The certificate still matches here, so a refusal shows that the missing path is noticed before
  // any answer is taken from it.
  auto refused = check_document(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, validate::ValidatorErrc::CheckFilesNeedsSource);
  std::filesystem::remove_all(dir);
}

TEST(CheckDocument, ACertificateNamingAnEditionThisBuildDoesNotCarryIsStale) {
  // The file is validated again, as for any other edition that differs.
  const std::string doc = valid_document();
  for (const std::string edition : {"4.3", "9.9", ""}) {
    // Size, digest and tiers all fit the document, so the edition is the only thing that can make
    // this certificate stale.
    const Sidecar cert = trusted_for(doc, edition);
    auto r = check_document(request_for(doc, &cert));
    ASSERT_TRUE(r) << edition << ": " << validate::validator_error_message(r.error());
    EXPECT_FALSE(r->certified) << edition;
    EXPECT_EQ(r->reason, RevalidateReason{ReasonCode::EditionDiffers}) << edition;
    // The edition reported is the one the new validation resolved, not the one the certificate
    // named.
    EXPECT_EQ(r->edition, dict::DictVersion::V4_1_1) << edition;
  }
}

// ---- run_check -------------------------------------------------------------------

struct TempFile {
  std::filesystem::path path;
  // The name depends only on the process, so two of these alive at once in one test would share a
  // single file.
  explicit TempFile(std::string_view bytes)
      : path(std::filesystem::temp_directory_path() / ("qdl-cert-run-" + std::to_string(::getpid()) + ".ags")) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Removes the file on every way out of the test, including the early return of a failed ASSERT.
  ~TempFile() { std::filesystem::remove(path); }
};

TEST(RunCheck, AnswersAFileFromItsCertificate) {
  const std::string doc = valid_document();
  const TempFile file(doc);
  const Sidecar cert = mint(doc);
  RunCheckRequest r;
  r.path = file.path.string();
  r.cert = &cert;
  // Strict mode turns a certificate that does not match into a refusal. This one was minted from
  // the same bytes, so the run must go through.
  r.strict_cert = true;
  auto out = run_check(r);
  ASSERT_TRUE(out) << out.error().error;
  EXPECT_EQ(out->file, file.path.string());
  EXPECT_TRUE(out->outcome.certified);

  r.cert = nullptr;  // the same file, validated
  auto validated = run_check(r);
  ASSERT_TRUE(validated);
  EXPECT_FALSE(validated->outcome.certified);
  EXPECT_TRUE(validated->outcome.findings.empty());
}

TEST(RunCheck, WarningsAsErrorsNeedACertificateWithCleanWarnings) {
  const std::string doc = warnings_only();
  const Sidecar cert = mint(doc);
  RunCheckRequest r;
  r.data = load::InputBytes::viewed(doc);
  r.cert = &cert;
  auto lenient = run_check(r);
  ASSERT_TRUE(lenient);
  // The document has warnings, but nothing in this request depends on them, so the certificate is
  // good enough.
  EXPECT_TRUE(lenient->outcome.certified);
  // Input without a path is reported under a placeholder: "<bytes>" for data, and "<text>" for
  // text as in the messages further down.
  EXPECT_EQ(lenient->file, "<bytes>");
  // Now the verdict turns on the warnings. The certificate records some, so it cannot answer, and
  // the validation that follows has to list them.
  r.warnings_as_errors = true;
  auto strict = run_check(r);
  ASSERT_TRUE(strict);
  EXPECT_FALSE(strict->outcome.certified);
  EXPECT_EQ(revalidate_reason_name(*strict->outcome.reason), "tier_not_clean_warnings");
  EXPECT_GT(validate::count_by_tier(strict->outcome.findings).warnings, 0u);
}

TEST(RunCheck, RefusalsComeInTheirOrder) {
  const std::string doc = valid_document();
  const Sidecar cert = mint(doc);
  Sidecar shorter = cert;
  // One byte less than the document has, so the size alone already contradicts it.
  shorter.file.size -= 1;
  Sidecar other_content = cert;
  // Swaps the first hex digit for one that is sure to differ, "1" if it was "0" and "0" otherwise.
  // The size still fits, so the digest must be compared to notice.
  other_content.file.sha256[0] = other_content.file.sha256[0] == '0' ? '1' : '0';
  const std::string missing = (std::filesystem::temp_directory_path() / "qdl-cert-no-such-file.ags").string();
  const std::string stale =
      "the certificate does not match <text> (size / SHA-256 differ) \u2014 the file changed under it; rebuild it "
      "with read(...).validate().certify()";

  struct Case {
    std::string_view what;
    // Sets only the fields its case needs. Several cases are wrong in more than one way, and the
    // expected message shows which refusal comes first.
    std::function<void(RunCheckRequest&)> set;
    FailureKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"refused edition, unknown encoding, no document",
       [](RunCheckRequest& r) {
         // Three things are wrong here: the edition, the encoding and the absent document. The
         // edition is reported, and the next case drops it to reveal the encoding.
         r.dict_version = "4.3";
         r.encoding = "klingon";
       },
       FailureKind::BadDict, "unknown edition \"4.3\"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2"},
      {"unknown encoding, no document", [](RunCheckRequest& r) { r.encoding = "klingon"; }, FailureKind::BadArgs,
       "unknown encoding klingon"},
      {"replacing dictionary with a forced edition",
       [](RunCheckRequest& r) {
         // No document is set here either, so the conflict between the dictionary options is found
         // before the input is looked at.
         r.dict_version = "4.2";
         r.dict_bytes = load::InputBytes::viewed("{}");
         r.dict_replace = true;
       },
       FailureKind::BadDict, "dict_replace cannot be combined with dict_version (a forced base contradicts a full replacement)"},
      {"no document", [](RunCheckRequest&) {}, FailureKind::BadArgs, "one of path, text, or data is required"},
      {"missing file", [&](RunCheckRequest& r) { r.path = missing; }, FailureKind::NotFound,
       missing + ": No such file or directory (os error 2)"},
      {"strict, another size", [&](RunCheckRequest& r) {
         r.text = load::InputBytes::viewed(doc);
         r.cert = &shorter;
         r.strict_cert = true;
       },
       FailureKind::StaleCert, stale},
      {"strict, same size, other content", [&](RunCheckRequest& r) {
         r.text = load::InputBytes::viewed(doc);
         r.cert = &other_content;
         r.strict_cert = true;
       },
       FailureKind::StaleCert, stale},
      {"file check without a path", [&](RunCheckRequest& r) {
         // No certificate is involved, so this refusal depends only on asking for the file check
         // with text as the input.
         r.text = load::InputBytes::viewed(doc);
         r.check_files = true;
       },
       FailureKind::WorldCheckRequiresSource,
       "the on-disk FILE/ check (check_files) needs a source path to look beside \u2014 it cannot be run against "
       "bytes or text"},
  };
  for (const Case& c : cases) {
    // A new request for each case, so that no setting carries over into the next one.
    RunCheckRequest r;
    c.set(r);
    auto out = run_check(r);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind, c.kind) << c.what;
    EXPECT_EQ(out.error().error, c.message) << c.what;
  }

  // Without strict_cert a stale certificate only costs a validation; without a certificate strict_cert is moot.
  RunCheckRequest lenient;
  lenient.text = load::InputBytes::viewed(doc);
  // The certificate that was refused under strict mode above is now merely set aside, and the
  // reason is reported with the result.
  lenient.cert = &other_content;
  auto revalidated = run_check(lenient);
  ASSERT_TRUE(revalidated);
  EXPECT_EQ(revalidate_reason_name(*revalidated->outcome.reason), "content_changed");
  lenient.cert = nullptr;
  lenient.strict_cert = true;
  EXPECT_TRUE(run_check(lenient));
}

}  // namespace
}  // namespace qdl::cert
