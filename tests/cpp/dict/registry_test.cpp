/*
 * Checks the group registry through its public calls. Several threads ask for it at once and must
 * all get the same object, then its entries are walked to confirm that they are ordered by depth.
 * The depth helper is tried on small hand-made parent maps, and the shape parser on good and bad
 * names.
 */
#include "dict/registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace qdl::dict;

TEST(Registry, BuiltOnceForConcurrentFirstCallers) {
  std::vector<const Registry*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
  // The joins must come before the reads below.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &registry(); });
  for (auto& t : threads) t.join();
  for (const Registry* r : seen) EXPECT_EQ(r, seen[0]);
  EXPECT_EQ(seen[0]->entries().size(), 174u);
}

TEST(Registry, OrderDepthsAndDescriptors) {
  const Registry& reg = registry();
  ParentMap parents;
  for (const auto& g : reg.entries()) parents.emplace(g.code, g.parent);
  // Depth may stay level or grow from entry to entry, which puts a parent before its children.
  int previous = 0;
  std::map<int, int> per_depth;
  for (const auto& g : reg.entries()) {
    int depth = parent_depth(parents, g.code);
    EXPECT_GE(depth, previous) << g.code;
    previous = depth;
    ++per_depth[depth];
  }
  EXPECT_EQ(per_depth, (std::map<int, int>{{0, 10}, {1, 2}, {2, 50}, {3, 86}, {4, 22}, {5, 3}, {6, 1}}));
  const GroupDescriptor* eres = reg.lookup("ERES");
  ASSERT_TRUE(eres);
  EXPECT_EQ(eres->contents, "Environmental Contaminant Testing");
  EXPECT_EQ(key_heading_names(*reg.lookup("LOCA")), std::vector<std::string>{"LOCA_ID"});
  EXPECT_TRUE(ancestor_chain(reg, "NOPE").empty());
  EXPECT_EQ(reg.lookup("loca"), nullptr);
}

TEST(Registry, ParentDepth) {
  ParentMap parents = {{"A", std::nullopt}, {"B", "A"}, {"C", "B"}, {"D", "X"}, {"L", "L"}, {"M", "N"}, {"N", "M"}};
  EXPECT_EQ(parent_depth(parents, "A"), 0);
  EXPECT_EQ(parent_depth(parents, "B"), 1);
  EXPECT_EQ(parent_depth(parents, "C"), 2);
  EXPECT_EQ(parent_depth(parents, "D"), 0);  // a parent outside the map does not count
  // L is its own parent, and M and N name each other, so no root is ever reached; the result is 65
  // instead of an endless walk.
  EXPECT_EQ(parent_depth(parents, "L"), 65);
  EXPECT_EQ(parent_depth(parents, "M"), 65);
  EXPECT_EQ(parent_depth(parents, "Q"), 0);
}

TEST(Registry, AbbreviationShapes) {
  EXPECT_EQ(*parse_abbreviation_shape("flat"), AbbreviationShape::Flat);
  EXPECT_EQ(*parse_abbreviation_shape("nested"), AbbreviationShape::Nested);
  EXPECT_EQ(parse_abbreviation_shape("Flat").error(), "unknown shape \"Flat\"; expected flat|nested");
  EXPECT_EQ(parse_abbreviation_shape("\tx\x7f").error(), "unknown shape \"\\tx\\u{7f}\"; expected flat|nested");
}
