// The JSON texts of a merge's warnings and revisions.
#include <gtest/gtest.h>

#include "merge/merge.hpp"

using namespace qdl;
using namespace qdl::merge;

TEST(MergeJson, WarningsWithAndWithoutACaseReport) {
  // Spelling cp stands in inputs 0 and 2, CP in input 1; the unset last member must come out as
  // "resolved":null.
  dict::CodeCaseFinding finding{"LOCA_TYPE", {{"cp", {0, 2}}, {"CP", {1}}}, "CP", std::nullopt};
  // The first warning has neither heading nor finding: its heading key still appears, as null,
  // while the case key is left out altogether. The quotes inside its message must come out
  // escaped.
  const MergeWarning warnings[] = {
      {WarningKind::TranNotStamped, "TRAN", std::nullopt, "no \"stamp\"", std::nullopt},
      {WarningKind::AbbrCodeCase, "ABBR", "LOCA_TYPE", "case", finding},
  };
  EXPECT_EQ(merge_warnings_json(warnings),
            R"([{"kind":"tran_not_stamped","group":"TRAN","heading":null,"message":"no \"stamp\""},)"
            R"({"kind":"abbr_code_case","group":"ABBR","heading":"LOCA_TYPE","message":"case","case":)"
            R"({"heading":"LOCA_TYPE","spellings":[{"code":"cp","inputs":[0,2]},{"code":"CP","inputs":[1]}],)"
            R"("suggested":"CP","resolved":null}}])");
  EXPECT_EQ(merge_warnings_json({}), "[]");
}

TEST(MergeJson, Revisions) {
  // The second row has no changed headings, and its changed key must still appear, as an empty
  // array.
  const RowRevision revisions[] = {{"LOCA", {"BH1"}, {"LOCA_GL", "LOCA_REM"}, 1}, {"SAMP", {"BH1", "1.00"}, {}, 2}};
  EXPECT_EQ(revisions_json(revisions),
            R"([{"group":"LOCA","key":["BH1"],"changed":["LOCA_GL","LOCA_REM"],"winner_file":1},)"
            R"({"group":"SAMP","key":["BH1","1.00"],"changed":[],"winner_file":2}])");
  EXPECT_EQ(revisions_json({}), "[]");
}
