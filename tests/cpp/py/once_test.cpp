// The create-once cell: the first value made is published and kept, a failed
// make stores nothing, and a maker that loses the race has its value discarded
// and gets the one published first.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "py/bind/once.hpp"

namespace {

using qdl::py::create_once;

TEST(CreateOnce, MakesOnceAndKeepsTheValue) {
  std::atomic<int*> cell{nullptr};
  int value = 7, makes = 0;
  std::vector<int*> discarded;
  auto make = [&] { ++makes; return &value; };
  auto discard = [&](int* lost) { discarded.push_back(lost); };
  EXPECT_EQ(create_once(cell, make, discard), &value);
  EXPECT_EQ(create_once(cell, make, discard), &value);
  EXPECT_EQ(makes, 1);
  EXPECT_TRUE(discarded.empty());
}

TEST(CreateOnce, AFailedMakeStoresNothingAndIsTriedAgain) {
  std::atomic<int*> cell{nullptr};
  int value = 7, makes = 0;
  auto discard = [](int*) { ADD_FAILURE() << "nothing to discard"; };
  EXPECT_EQ(create_once(cell, [&]() -> int* { ++makes; return nullptr; }, discard), nullptr);
  EXPECT_EQ(cell.load(), nullptr);
  EXPECT_EQ(create_once(cell, [&] { ++makes; return &value; }, discard), &value);
  EXPECT_EQ(makes, 2);
}

TEST(CreateOnce, TheLoserOfARaceGetsThePublishedValueAndItsOwnIsDiscarded) {
  // The maker lets another party publish first, as another thread may while
  // a maker has let the interpreter lock go.
  std::atomic<int*> cell{nullptr};
  int first = 1, second = 2;
  std::vector<int*> discarded;
  int* got = create_once(
      cell, [&] { cell.store(&first); return &second; }, [&](int* lost) { discarded.push_back(lost); });
  EXPECT_EQ(got, &first);
  EXPECT_EQ(cell.load(), &first);
  EXPECT_EQ(discarded, std::vector<int*>{&second});
}

}  // namespace
