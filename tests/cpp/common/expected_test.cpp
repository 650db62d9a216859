// Passing an error up: QDL_TRY yields the value or returns the error, QDL_TRY_OK
// returns the error and discards any value, whether the caller's result is of
// the expression's own type (passed up whole) or of another (its error moved).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/expected.hpp"

namespace {

using qdl::Expected;
using qdl::Ok;
using qdl::unexpected;

// Move-only: an error passed up is never copied.
using Error = std::unique_ptr<std::string>;

Error error(const char* text) { return std::make_unique<std::string>(text); }

Expected<int, Error> number(bool fails) {
  if (fails) return unexpected(error("no number"));
  return 7;
}

int steps_run = 0;
Expected<Ok, Error> step(bool fails) {
  ++steps_run;
  if (fails) return unexpected(error("step failed"));
  return Ok{};
}

Expected<int, Error> doubled(bool fails) {
  QDL_TRY(n, number(fails));
  return 2 * n;
}

Expected<Ok, Error> number_checked(bool fails) {
  QDL_TRY_OK(number(fails));  // another value type: its error
  return Ok{};
}

Expected<Ok, Error> two_steps(bool first_fails, bool second_fails) {
  QDL_TRY_OK(step(first_fails));  // the caller's own type: passed up whole
  QDL_TRY_OK(step(second_fails));
  return Ok{};
}

TEST(PassingErrorsUp, TryYieldsTheValueOrReturnsTheError) {
  const auto ok = doubled(false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 14);
  auto failed = doubled(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error(), "no number");
}

TEST(PassingErrorsUp, TryOkReturnsTheErrorOfAnotherValueType) {
  EXPECT_TRUE(number_checked(false));
  auto failed = number_checked(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error(), "no number");
}

TEST(PassingErrorsUp, TryOkStopsAtTheFirstFailure) {
  struct Case {
    bool first_fails, second_fails;
    int steps;
    const char* error;  // none: success
  };
  const Case cases[] = {{false, false, 2, nullptr}, {true, false, 1, "step failed"}, {false, true, 2, "step failed"}};
  for (const Case& c : cases) {
    steps_run = 0;
    auto result = two_steps(c.first_fails, c.second_fails);
    EXPECT_EQ(steps_run, c.steps);
    if (c.error == nullptr) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(*result.error(), c.error);
    }
  }
}

}  // namespace
