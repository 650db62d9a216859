// diff_files' engine phase: its refusals in the call's order, each document
// decoded by the encoding option, and the delta of the documents it is given.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diff/diff.hpp"
#include "diff/diff_files.hpp"
#include "text/parser.hpp"

using namespace qdl;
using namespace qdl::diff;

namespace {

const std::string kA =
    "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_GL\"\r\n\"UNIT\",\"\",\"m\"\r\n\"TYPE\",\"ID\",\"2DP\"\r\n"
    "\"DATA\",\"BH1\",\"1.00\"\r\n";
const std::string kB =
    "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_GL\"\r\n\"UNIT\",\"\",\"m\"\r\n\"TYPE\",\"ID\",\"2DP\"\r\n"
    "\"DATA\",\"BH1\",\"1.50\"\r\n\"DATA\",\"BH\xC4\",\"2.00\"\r\n";
// A group with a heading named twice: no table of named columns holds it.
const std::string kTwice =
    "\"GROUP\",\"LOCA\"\r\n\"HEADING\",\"LOCA_ID\",\"LOCA_ID\"\r\n\"UNIT\",\"\",\"\"\r\n\"TYPE\",\"ID\",\"ID\"\r\n";
const std::string kNoGroup = "no group row here";

CallFailure refusal(FailureKind kind, std::string text) { return CallFailure{kind, std::move(text)}; }

text::ParsedFile parse(const std::string& doc, const text::Encoding& encoding) {
  text::ParseOptions options;
  options.lossy = true;
  options.encoding = &encoding;
  auto parsed = text::parse_document(doc, options);
  EXPECT_TRUE(parsed) << doc;
  return std::move(parsed).value();
}

}  // namespace

TEST(DiffFiles, RefusesInTheCallsOrder) {
  DiffFilesRequest request;
  request.dict_version = "3.1";
  request.encoding = "nope";
  const auto given = [&](const std::string& a, const std::string& b) {
    request.a = load::InputBytes::held(a);
    request.b = load::InputBytes::held(b);
  };
  const auto parsed_twice = text::parse_document(kTwice, {});
  ASSERT_TRUE(parsed_twice);
  // Each refusal, and what mends it before the next is looked for.
  struct Step {
    CallFailure expected;
    std::function<void()> mend;
  };
  const Step steps[] = {
      {refusal(FailureKind::BadDict, "unknown edition \"3.1\"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2"),
       [&] { request.dict_version.reset(); }},
      {refusal(FailureKind::BadArgs, "unknown encoding nope"), [&] { request.encoding.reset(); }},
      {refusal(FailureKind::NotAgs4, "not a parseable AGS4 file: no GROUP rows found in a"),
       [&] { given(kTwice, kNoGroup); }},
      {refusal(FailureKind::NotAgs4, *comparison_refusal(*parsed_twice, "a")), [&] { given(kA, kNoGroup); }},
      {refusal(FailureKind::NotAgs4, "not a parseable AGS4 file: no GROUP rows found in b"),
       [&] { given(kA, kTwice); }},
      {refusal(FailureKind::NotAgs4, *comparison_refusal(*parsed_twice, "b")), [] {}},
  };
  given(kNoGroup, kNoGroup);
  for (const Step& step : steps) {
    // The call takes its documents over: each try is given them again.
    const std::string a(request.a.view()), b(request.b.view());
    auto out = diff_files(request);
    ASSERT_FALSE(out) << step.expected.error;
    EXPECT_EQ(out.error(), step.expected);
    given(a, b);
    step.mend();
  }
}

TEST(DiffFiles, ComparesTheDocumentsDecodedByTheEncoding) {
  DiffFilesRequest request;
  request.encoding = "cp1252";
  request.a = load::InputBytes::held(kA);
  request.b = load::InputBytes::held(kB);
  auto out = diff_files(request);
  ASSERT_TRUE(out) << out.error().error;
  const text::Encoding& cp1252 = *text::resolve_encoding("cp1252");
  const text::ParsedFile b = parse(kB, cp1252);
  EXPECT_EQ(out->delta_json,
            revision_delta_json(diff_documents(parse(kA, cp1252), b,
                                               dict::DictionaryView::standard(diff_edition(std::nullopt, b)))));
  // The windows-1252 byte as its character; bytes that are not UTF-8 raise no warning.
  EXPECT_NE(out->delta_json.find("\xC3\x84"), std::string::npos) << out->delta_json;
  EXPECT_TRUE(out->warnings.empty());
}
