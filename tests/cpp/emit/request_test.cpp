// emit_ags4_from_arrow's request: the refusals its binding kept, judged in the
// call's order among the TRAN values', the stamp they make, and the edition
// argument of an emit.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emit/emit.hpp"

using namespace qdl;
using namespace qdl::emit;

// All four refusals are present from the start, so each step shows which one is reported first.
// Mending only that one must bring up the next: mode, edition, TRAN values, then rows.
TEST(EmitRequest, RefusesInTheCallsOrder) {
  EmitRequest request;
  request.refused_mode = "unknown mode \"fix\"; expected autofix|report|strict";
  request.refused_edition = "unknown edition \"4.3\"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2";
  // Remarks alone make the stamp incomplete, which places the TRAN check between the ready-made
  // refusals.
  request.remarks = "late";
  request.refused_rows = "unknown dict_rows \"drop\"; expected one of keep, prune";
  // Each refusal, and what mends it before the next is looked for.
  struct Step {
    RequestErrc code;
    std::string_view starts;
    // Changes the shared request by reference, so the steps build on each other and cannot be
    // reordered.
    std::function<void()> mend;
  };
  const Step steps[] = {
      {RequestErrc::Mode, "unknown mode \"fix\"", [&] { request.refused_mode.reset(); }},
      {RequestErrc::Edition, "unknown edition \"4.3\"", [&] { request.refused_edition.reset(); }},
      {RequestErrc::Tran, "incomplete TRAN: missing issue, date, producer, recipient, status.",
       [&] { request.remarks.reset(); }},
      {RequestErrc::Rows, "unknown dict_rows \"drop\"", [&] { request.refused_rows.reset(); }},
  };
  for (const Step& step : steps) {
    auto judged = judge_request(request);
    // Fatal, because the lines below read the error, which exists only after a refusal.
    ASSERT_FALSE(judged) << step.starts;
    EXPECT_EQ(judged.error().code, step.code);
    EXPECT_TRUE(judged.error().message.starts_with(step.starts)) << judged.error().message;
    // A refused request must not be left with a stamp, whichever check stopped it.
    EXPECT_FALSE(request.tran);
    step.mend();
  }
  EXPECT_TRUE(judge_request(request));
  EXPECT_FALSE(request.tran);  // no TRAN values, no stamp
}

TEST(EmitRequest, TheTranValuesMakeTheStamp) {
  EmitRequest request;
  request.issue = "7";
  request.date = "2024-06-01";
  request.producer = "Us";
  request.recipient = "Them";
  request.status = "Final";
  request.description = " ";
  // Judging also fills request.tran, so it has to run before the stamp is read.
  ASSERT_TRUE(judge_request(request));
  ASSERT_TRUE(request.tran);
  EXPECT_EQ(request.tran->issue, "7");
  EXPECT_EQ(request.tran->status, "Final");
  EXPECT_FALSE(request.tran->description);  // blank: absent
}

TEST(EmitRequest, AnEmitsEditionFallsBackWithoutOne) {
  // No argument, a blank one and "auto" all mean the same: the fallback edition.
  for (std::optional<std::string_view> none : {std::optional<std::string_view>(), std::optional<std::string_view>(" "),
                                               std::optional<std::string_view>("auto")})
    EXPECT_EQ(*parse_emit_edition(none), dict::kFallbackEdition);
  // Spaces around the name are ignored.
  EXPECT_EQ(*parse_emit_edition(" 4.0.4 "), dict::DictVersion::V4_0_4);
  EXPECT_EQ(parse_emit_edition("4.3").error().message,
            "unknown edition \"4.3\"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2");
}
