// merge_files' engine phase: its refusals in the call's order, and a merge of
// the documents it is given equal to the merge of those documents parsed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "merge/merge_files.hpp"
#include "merge_fixture.hpp"

using namespace qdl;
using namespace qdl::merge;
using namespace qdl::merge::testing;

namespace {

// Has no GROUP row, so it fails to parse as AGS4; as it is refused only once parsing starts, it
// can sit in the list while the earlier option checks are tested.
const std::string kNoGroup = "no group row here";
// Group and heading names marked with asterisks are the AGS3 form, which is refused as an
// unsupported edition and not as unparseable text.
const std::string kAgs3 = "\"**PROJ\"\r\n\"*PROJ_ID\"\r\n\"121\"\r\n";

CallFailure refusal(FailureKind kind, std::string text) { return CallFailure{kind, std::move(text)}; }

}  // namespace

// The request starts with all its option faults at once. Each step expects the one refusal that
// comes first and then mends only that, so the next one surfaces; the order of the steps is
// therefore the order under test.
TEST(MergeFiles, RefusesInTheCallsOrder) {
  const std::string a = document({loca({{"BH1", "1.00"}})});
  // Declares LOCA_GL as 1DP against the 2DP in a. This clash is what remains for the last step,
  // when everything else is mended.
  const std::string b = document({loca({{"BH2", "1.0"}}, "1DP")});
  MergeFilesRequest request;
  request.refused_mode = "unknown row_order \"keys\"; expected one of input, key";
  request.dict_version = "3.1";
  request.encoding = "nope";
  request.issue = "3";
  std::vector<std::string> files = {a};
  // Each refusal, and what mends it before the next is looked for.
  struct Step {
    CallFailure expected;
    std::function<void()> mend;
  };
  // The mends capture files and request by reference, so they change what the next turn sends. The
  // AGS3 text is placed before kNoGroup to show that parsing stops at the first bad document. The
  // last expected text comes from merging the same two texts directly, and its mend is empty
  // because no step follows.
  const Step steps[] = {
      {refusal(FailureKind::BadArgs, "merge needs at least two files"), [&] { files.push_back(kNoGroup); }},
      {refusal(FailureKind::BadArgs, "unknown row_order \"keys\"; expected one of input, key"),
       [&] { request.refused_mode.reset(); }},
      {refusal(FailureKind::BadDict, "unknown edition \"3.1\"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2"),
       [&] { request.dict_version.reset(); }},
      {refusal(FailureKind::BadArgs, "unknown encoding nope"), [&] { request.encoding.reset(); }},
      // The first document that does not parse; a later one is not looked at.
      {refusal(FailureKind::NotAgs4, "not a parseable AGS4 file: no GROUP rows found in input 1"),
       [&] { files = {a, kAgs3, kNoGroup}; }},
      {refusal(FailureKind::UnsupportedEdition,
               "AGS edition 3.x (AGS3 format) is not supported \u2014 only AGS4 editions 4.0.3/4.0.4/4.1/4.1.1/4.2 "
               "are bundled"), [&] { files = {a, b}; }},
      {refusal(FailureKind::BadArgs,
               "incomplete TRAN: missing date, producer, recipient, status. All five are REQUIRED headings "
               "(TRAN_ISNO/DATE/PROD/RECV/STAT), so a partial stamp would emit a TRAN that fails Rule 10b. Supply "
               "all five, or none to omit TRAN and let Rule 14 report the gap."),
       [&] { request.issue.reset(); }},
      {refusal(FailureKind::TypeConflict, merge_error_message(merge_texts({a, b}).error())), [] {}},
  };
  for (const Step& step : steps) {
    // Rebuilt on each turn, because the mends change the list of texts and not the inputs already
    // in the request.
    request.files.clear();
    for (const std::string& file : files) request.files.push_back(load::InputBytes::held(file));
    auto out = merge_files(request);
    ASSERT_FALSE(out) << step.expected.error;
    EXPECT_EQ(out.error(), step.expected) << out.error().error;
    step.mend();
  }
}

// Runs the same texts through merge_files and through a direct parse and merge_documents, with
// equal options, and compares the bytes and both reports.
TEST(MergeFiles, MergesTheDocumentsItIsGivenAsTheirParses) {
  const std::vector<std::string> texts = {document({tran("1", "2024-01-01"), loca({{"BH1", "1.00"}})}),
                                          document({tran("2", "2024-02-01"), loca({{"BH1", "2.00"}, {"BH2", ""}})})};
  MergeFilesRequest request;
  request.row_order = dict::RowOrder::Key;
  request.type_clash = dict::TypeClashMode::Widen;
  for (const std::string& text : texts) request.files.push_back(load::InputBytes::held(text));
  auto out = merge_files(request);
  ASSERT_TRUE(out) << out.error().error;

  // Owns the parsed files that its pointers refer to, so it must outlive the merge below.
  Inputs inputs(texts);
  MergeOptions options;
  options.row_order = dict::RowOrder::Key;
  options.type_clash = dict::TypeClashMode::Widen;
  // No edition is asked for, just as the request leaves dict_version unset; it is worked out from
  // the parsed inputs and has to be set before the merge.
  options.edition = merge_edition(std::nullopt, inputs.pointers);
  auto merged = merge_documents(inputs.pointers, options);
  ASSERT_TRUE(merged);
  EXPECT_EQ(out->merged.view(), merged->merged.view());
  EXPECT_EQ(out->warnings_json, merge_warnings_json(merged->warnings));
  EXPECT_EQ(out->revisions_json, revisions_json(merged->revisions));
  // BH1 changes from 1.00 to 2.00, so there is a revision to report; without this check, two empty
  // lists could match and prove little.
  EXPECT_NE(out->revisions_json, "[]");
}
