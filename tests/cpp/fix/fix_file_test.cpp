// fix_file's engine phase: the code-case refusal first among the loader's,
// the fixes' validations on the loaded options (a str as UTF-8, warnings
// measured), the driver's refusal as the call's, and the outcome's JSON texts.
#include "fix/fix_file.hpp"
#include "fix_fixture.hpp"

namespace qdl::fix {
namespace {

std::string faulty_fix_file_doc() {
  return head_groups() + abbr({{"LOCA_TYPE", "CP"}}) +
         loca({"\"DATA\",\"BH1\",\"CP\",\"1.5\"", "\"DATA\",\"BH\xC3\x84\",\"CP\",\"2.00\""});
}

TEST(FixFile, TheCodeCaseRefusalComesBeforeTheLoadersOwn) {
  FixFileRequest request;
  request.refused_mode = "unknown on_code_case loud; expected one of keep, standard";
  request.dict_version = "3.1";
  auto out = fix_file(request);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, FailureKind::BadArgs);
  EXPECT_EQ(out.error().error, *request.refused_mode);
  request.refused_mode.reset();
  out = fix_file(request);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, FailureKind::BadDict);
}

TEST(FixFile, FixesTheLoadedDocumentWithTheLoadedOptions) {
  const std::string doc = faulty_fix_file_doc();
  FixFileRequest request;
  request.encoding = "cp1252";  // not for a str, which is its UTF-8
  request.text = load::InputBytes::viewed(doc);
  request.code_fixes.mode = dict::CodeCaseMode::Standard;
  auto out = fix_file(request);
  ASSERT_TRUE(out) << out.error().error;
  EXPECT_EQ(request.validate.encoding->name, "UTF-8");
  EXPECT_TRUE(request.validate.include_warnings);
  EXPECT_FALSE(request.validate.include_fyi);
  // The same as fixing the text with fix_file's options.
  const FixOutcome expected = fixed(doc);
  EXPECT_EQ(out->outcome.fixed, expected.fixed);
  EXPECT_NE(out->outcome.fixed.find("BH\xC3\x84"), std::string::npos);
  EXPECT_EQ(out->outcome.applied.size(), expected.applied.size());
  EXPECT_EQ(out->findings_json, validate::write_findings_json(expected.findings));
  EXPECT_EQ(out->skipped_json, write_skipped_json(expected.skipped));
}

TEST(FixFile, TheDriversRefusalIsTheCalls) {
  // Bytes that are not UTF-8 are never fixed.
  const std::string doc = faulty_fix_file_doc() + "\xFF";
  FixFileRequest request;
  // Held, not viewed: a view moved in here draws a false -Wmaybe-uninitialized
  // from GCC 12 at -O1 (the sanitizer build).
  request.data = load::InputBytes::held(doc);
  auto out = fix_file(request);
  ASSERT_FALSE(out);
  auto direct = fix_document(doc, fix_file_options());
  ASSERT_FALSE(direct);
  EXPECT_EQ(out.error(), fix_failure(direct.error()));
  EXPECT_EQ(out.error().kind, FailureKind::NotAgs4);
}

}  // namespace
}  // namespace qdl::fix
