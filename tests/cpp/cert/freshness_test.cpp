// Freshness: every reason a certificate no longer answers a request, the order
// in which they are looked for, and the request's stamp.
#include <gtest/gtest.h>

#include <functional>

#include "cert/cert.hpp"

namespace qdl::cert {
namespace {

using validate::Severity;

// Sixteen bytes with the CR LF. The size and content rows depend on that: an extra "\n" gives 17
// bytes, while b[10] = 'X' turns PROJ into PXOJ and leaves the size at 16.
constexpr std::string_view kBytes = "\"GROUP\",\"PROJ\"\r\n";

// Builds the certificate that answers request() and identity() over kBytes, so that a row has to
// change only what it is about. Validator and engine repeat the values in identity(), and compat
// and custom_dict stay unset on both sides; changing one helper alone makes even the "nothing
// differs" row stale.
Sidecar certificate() {
  Sidecar s;
  s.file.size = kBytes.size();
  s.file.sha256 = sha256_hex(kBytes);
  s.validation.validator = "quendril_ags4";
  s.validation.engine = "00112233aabbccdd";
  s.validation.checked_at = "2024-05-01";
  s.validation.edition = EditionInput::automatic("4.1.1", dict::Resolution::Exact);
  s.validation.encoding = "UTF-8";
  s.validation.errors = 0;
  s.validation.warnings = 0;
  s.validation.fyi = 0;
  return s;
}

EngineIdentity identity() { return {"quendril_ags4", "00112233aabbccdd", std::nullopt}; }

// The edition and custom_dict stay unset, which stands for an automatic edition and no dictionary.
// Both optional tiers are asked for, so a row about warnings or FYI notes needs no further set-up
// unless it switches a tier off.
RequestedStamp request() {
  RequestedStamp r;
  r.encoding = "UTF-8";
  r.include_warnings = true;
  r.include_fyi = true;
  return r;
}

// `change` gets references to the certificate, request, identity and bytes of its own row and
// edits them in place; `reason` is then compared with the text from revalidate_reason_name.
struct Case {
  std::string_view what;
  std::function<void(Sidecar&, RequestedStamp&, EngineIdentity&, std::string&)> change;
  std::string_view reason;  // "" for fresh
};

// stale_reason returns a single reason, so the rows that break two things at once pin the order of
// its checks. Moving a check there changes the expected name in those rows.
TEST(StaleReason, NamesTheFirstDifference) {
  // The lambdas that capture with [&] refer to this object, so it must stay in scope until the
  // loop at the end has run them.
  const CustomDictRef site{"site.json", std::string(64, 'a')};
  const Case cases[] = {
      {"nothing differs", [](auto&, auto&, auto&, auto&) {}, ""},
      {"another format version", [](Sidecar& s, auto&, auto&, auto&) { s.version = 3; }, "format_version"},
      {"one byte more", [](auto&, auto&, auto&, std::string& b) { b += "\n"; }, "size_changed"},
      {"one byte changed", [](auto&, auto&, auto&, std::string& b) { b[10] = 'X'; }, "content_changed"},
      {"digest in upper case",
       [](Sidecar& s, auto&, auto&, auto&) {
         // The digests are compared with regard to case, so the same hash in capitals counts as
         // changed content. The cast is needed because toupper is undefined for negative char
         // values.
         for (char& c : s.file.sha256) c = char(std::toupper(static_cast<unsigned char>(c)));
       },
       "content_changed"},
      {"another validator", [](Sidecar& s, auto&, auto&, auto&) { s.validation.validator = "other"; },
       "different_validator"},
      {"minted with a compat label", [](Sidecar& s, auto&, auto&, auto&) { s.validation.compat = "x"; },
       "different_validator"},
      {"asked with a compat label", [](auto&, auto&, EngineIdentity& i, auto&) { i.compat = "x"; },
       "different_validator"},
      {"another compat label",
       [](Sidecar& s, auto&, EngineIdentity& i, auto&) {
         // Both sides carry a label here, so a check that only asked whether a label is present
         // would wrongly pass.
         s.validation.compat = "x";
         i.compat = "y";
       },
       "different_validator"},
      {"the same compat label",
       [](Sidecar& s, auto&, EngineIdentity& i, auto&) {
         s.validation.compat = "x";
         i.compat = "x";
       },
       ""},
      {"another build", [](auto&, auto&, EngineIdentity& i, auto&) { i.engine = "ffffffffffffffff"; },
       "different_engine"},
      {"another decoder", [](auto&, RequestedStamp& r, auto&, auto&) { r.encoding = "windows-1252"; },
       "encoding_differs"},
      {"another decoder and a forced edition: the decoder first",
       [](auto&, RequestedStamp& r, auto&, auto&) {
         // The forced edition alone would give "edition_differs", as the next row shows; getting
         // the encoding reason proves that the decoder is compared first.
         r.encoding = "windows-1252";
         r.edition = dict::DictVersion::V4_2;
       },
       "encoding_differs"},
      {"forced request, automatic certificate of that very edition",
       [](auto&, RequestedStamp& r, auto&, auto&) { r.edition = dict::DictVersion::V4_1_1; }, "edition_differs"},
      {"automatic request, forced certificate",
       [](Sidecar& s, auto&, auto&, auto&) { s.validation.edition = EditionInput::forced("4.1.1"); },
       "edition_differs"},
      {"forced request, another forced edition",
       [](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         s.validation.edition = EditionInput::forced("4.1");
         r.edition = dict::DictVersion::V4_2;
       },
       "edition_differs"},
      {"forced request, the same forced edition",
       [](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         s.validation.edition = EditionInput::forced("4.2");
         r.edition = dict::DictVersion::V4_2;
       },
       ""},
      {"automatic request, automatic certificate of another edition",
       [](Sidecar& s, auto&, auto&, auto&) {
         // An automatic request accepts another edition and another resolution from an automatic
         // certificate: 4.0.3 by Fallback is as fresh as 4.1.1 by Exact.
         s.validation.edition = EditionInput::automatic("4.0.3", dict::Resolution::Fallback);
       },
       ""},
      {"automatic request, automatic certificate of an edition this build does not carry",
       [](Sidecar& s, auto&, auto&, auto&) {
         // The freedom shown in the row above ends at editions the build knows: "9.9" makes the
         // certificate stale although the request names no edition.
         s.validation.edition = EditionInput::automatic("9.9", dict::Resolution::Exact);
       },
       "edition_differs"},
      {"forced request, forced certificate of an edition this build does not carry",
       [](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         s.validation.edition = EditionInput::forced("9.9");
         r.edition = dict::DictVersion::V4_2;
       },
       "edition_differs"},
      {"dictionary asked, none certified", [&](auto&, RequestedStamp& r, auto&, auto&) { r.custom_dict = site; },
       "dictionary_changed"},
      {"dictionary certified, none asked", [&](Sidecar& s, auto&, auto&, auto&) { s.validation.custom_dict = site; },
       "dictionary_changed"},
      {"same dictionary name, another digest",
       [&](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         s.validation.custom_dict = site;
         // The name is kept and only the hash differs, so comparing dictionaries by name would
         // miss this change.
         r.custom_dict = CustomDictRef{site.name, std::string(64, 'b')};
       },
       "dictionary_changed"},
      {"the same dictionary",
       [&](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         s.validation.custom_dict = site;
         r.custom_dict = site;
       },
       ""},
      {"another edition and another dictionary: the edition first",
       [&](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         // The dictionary exists on the certificate's side only, which would be
         // "dictionary_changed" by itself; the forced edition is found before it.
         s.validation.custom_dict = site;
         r.edition = dict::DictVersion::V4_2;
       },
       "edition_differs"},
      {"errors not measured", [](Sidecar& s, auto&, auto&, auto&) { s.validation.errors.reset(); },
       "tier_not_measured_errors"},
      {"errors not measured, no tier asked",
       [](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         // The error tier cannot be left out of a request: with both optional tiers off, a missing
         // error count still makes the certificate stale.
         s.validation.errors.reset();
         r.include_warnings = r.include_fyi = false;
       },
       "tier_not_measured_errors"},
      {"an error certified", [](Sidecar& s, auto&, auto&, auto&) { s.validation.errors = 1; }, "tier_not_clean_errors"},
      {"warnings not measured", [](Sidecar& s, auto&, auto&, auto&) { s.validation.warnings.reset(); },
       "tier_not_measured_warnings"},
      {"three warnings", [](Sidecar& s, auto&, auto&, auto&) { s.validation.warnings = 3; }, "tier_not_clean_warnings"},
      {"three warnings, neither warnings nor FYI asked",
       [](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         s.validation.warnings = 3;
         // With both flags off the warning count is not consulted, so the three warnings do no
         // harm.
         r.include_warnings = r.include_fyi = false;
       },
       ""},
      // A finding that is a warning with warnings asked is an FYI note without.
      {"three warnings, FYI asked without warnings",
       [](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         s.validation.warnings = 3;
         // include_fyi is still true from request(), and that alone brings in the warning tier.
         // The FYI count is 0 here, so looking at that count only would call the certificate
         // fresh.
         r.include_warnings = false;
       },
       "tier_not_clean_warnings"},
      {"warnings not measured, FYI asked without warnings",
       [](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         s.validation.warnings.reset();
         r.include_warnings = false;
       },
       "tier_not_measured_warnings"},
      {"warnings not measured, neither warnings nor FYI asked",
       [](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         s.validation.warnings.reset();
         r.include_warnings = r.include_fyi = false;
       },
       ""},
      {"warnings and FYI unclean: warnings first",
       [](Sidecar& s, auto&, auto&, auto&) {
         s.validation.warnings = 3;
         // Either tier would fail on its own. The warning count of 3 is reported before the
         // unmeasured FYI tier, so the tiers are walked in order and not sorted by kind of
         // failure.
         s.validation.fyi.reset();
       },
       "tier_not_clean_warnings"},
      {"FYI not measured", [](Sidecar& s, auto&, auto&, auto&) { s.validation.fyi.reset(); }, "tier_not_measured_fyi"},
      {"FYI not measured, FYI not asked",
       [](Sidecar& s, RequestedStamp& r, auto&, auto&) {
         s.validation.fyi.reset();
         r.include_fyi = false;
       },
       ""},
      {"two FYI", [](Sidecar& s, auto&, auto&, auto&) { s.validation.fyi = 2; }, "tier_not_clean_fyi"},
      {"what is never compared",
       [](Sidecar& s, auto&, auto&, auto&) {
         s.validation.checked_at = "later";
         s.file.etag = "e";
         s.file.last_modified = "m";
         // The span {9, 1} starts after its end, which the JSON reader would refuse; stale_reason
         // still answers fresh because it does not look at the groups.
         s.groups = {{"LOCA", {{9, 1}}}};
         s.order = {"LOCA"};
         s.defines.reset();
       },
       ""},
  };
  // All four inputs are rebuilt for each row, so no change leaks into the next one. EXPECT_EQ lets
  // the remaining rows run after a failure, and `what` names the row that failed.
  for (const Case& c : cases) {
    Sidecar s = certificate();
    RequestedStamp r = request();
    EngineIdentity i = identity();
    // A string copy is needed because kBytes views a constant and some rows edit or extend the
    // bytes.
    std::string bytes(kBytes);
    c.change(s, r, i, bytes);
    EXPECT_EQ(revalidate_reason_name(stale_reason(s, bytes, r, i)), c.reason) << c.what;
  }
}

// Pins the numeric values of the codes and tiers, so that reordering or inserting an enumerator
// fails here even though the names still match.
TEST(StaleReason, CodesAndTiersAreNumbersOfTheInterface) {
  Sidecar s = certificate();
  s.validation.warnings = 3;
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(stale_reason(s, kBytes, request(), identity()), (RevalidateReason{ReasonCode::TierNotClean, Severity::Warning}));
  EXPECT_EQ(std::uint8_t(ReasonCode::TierNotClean), 8);
  EXPECT_EQ(std::uint8_t(Severity::Warning), 1);
  EXPECT_EQ(std::uint8_t(ReasonCode::DictionaryChanged), 9);
  // A fresh result has a code of its own, 255, and is not expressed as 0.
  EXPECT_EQ(std::uint8_t(stale_reason(certificate(), kBytes, request(), identity()).code), 255);
  // The tier becomes a suffix only for the tier codes: TierNotMeasured with Fyi gives
  // "tier_not_measured_fyi", whereas FormatVersion is named without one.
  EXPECT_EQ(revalidate_reason_name({ReasonCode::TierNotMeasured, Severity::Fyi}), "tier_not_measured_fyi");
  EXPECT_EQ(revalidate_reason_name({ReasonCode::FormatVersion}), "format_version");
}

// BytesDigest hashes on demand, and computed() tells whether that has happened. The test holds
// stale_reason to settling the cheap questions, version and size, before it asks for the hash.
TEST(StaleReason, HashesOnlyWhenTheSizeAgrees) {
  // 17 bytes against the certified 16, so the size settles the answer.
  const std::string longer = std::string(kBytes) + " ";
  BytesDigest digest(longer);
  EXPECT_EQ(stale_reason(certificate(), digest, request(), identity()).code, ReasonCode::SizeChanged);
  EXPECT_FALSE(digest.computed());
  Sidecar old = certificate();
  old.version = 1;
  // One digest object serves two calls, and their order matters: the old version must leave it
  // uncomputed before the matching certificate forces the hash.
  BytesDigest same(kBytes);
  EXPECT_EQ(stale_reason(old, same, request(), identity()).code, ReasonCode::FormatVersion);
  EXPECT_FALSE(same.computed());
  EXPECT_TRUE(stale_reason(certificate(), same, request(), identity()).fresh());
  EXPECT_TRUE(same.computed());

  EXPECT_TRUE(certifies_bytes(certificate(), kBytes));
  EXPECT_FALSE(certifies_bytes(certificate(), longer));
  // The bytes match, but certifies_bytes also refuses a certificate whose format version is not
  // the current one.
  EXPECT_FALSE(certifies_bytes(old, kBytes));
}

TEST(RequestedStamp, CarriesTheRequestAndRefusesFileChecksWithoutASource) {
  dict::Overlay overlay;
  // The overlay must outlive its use through `options`, which holds only a pointer to it.
  overlay.name = "site.json";
  // Marking the first and last of the 32 bytes shows that the whole digest is written in order, in
  // lower case and with leading zeros: "ab", 60 zeros for the 30 bytes between, then "01".
  overlay.digest[0] = 0xAB;
  overlay.digest[31] = 0x01;
  validate::ValidateOptions options;
  // The stamp carries the resolved name, "windows-1252", and not the label that was asked for, so
  // two labels of one decoder compare equal with a certificate.
  options.encoding = text::resolve_encoding("latin1");
  options.custom_dict = &overlay;
  options.dict_version = dict::DictVersion::V4_0_4;
  options.include_fyi = true;
  auto stamp = requested_stamp(options, "a.ags");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->encoding, "windows-1252");
  EXPECT_EQ(stamp->edition, dict::DictVersion::V4_0_4);
  ASSERT_TRUE(stamp->custom_dict);
  EXPECT_EQ(stamp->custom_dict->name, "site.json");
  EXPECT_EQ(stamp->custom_dict->hash, "ab" + std::string(60, '0') + "01");
  EXPECT_FALSE(stamp->include_warnings);
  EXPECT_TRUE(stamp->include_fyi);
  EXPECT_FALSE(stamp->source_path);  // kept only for the attached-file check

  options.check_files = true;
  EXPECT_EQ(requested_stamp(options, "a.ags")->source_path, "a.ags");
  // Same options without a path: the request is turned down when the stamp is made, before any
  // certificate is compared.
  auto refused = requested_stamp(options, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(validate::validator_error_message(refused.error()),
            "the on-disk FILE/ check (check_files) needs a source path to look beside \u2014 it cannot be run "
            "against bytes or text");

  EXPECT_EQ(requested_stamp(validate::ValidateOptions{}, std::nullopt)->encoding, "UTF-8");
  const EngineIdentity me = engine_identity(std::nullopt);
  EXPECT_EQ(me.validator, "quendril_ags4");
  EXPECT_EQ(me.engine.size(), 16u);
  // npos means that no character lies outside the set, so the engine is 16 lower-case hex digits,
  // the form used in identity().
  EXPECT_EQ(me.engine.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace qdl::cert
