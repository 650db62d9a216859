// The groups in file order, found by lookups for a few groups and through a
// table of the map's entries for many: both must give each code of the group
// order its own group, whatever the codes' byte order.
#include <gtest/gtest.h>

#include <string>

#include "text/model.hpp"
#include "text/parser.hpp"

namespace t = qdl::text;

namespace {

// `count` groups whose codes run against byte order (and share a last letter
// now and then), the first one repeated at the end.
std::string document_of(int count) {
  std::string out;
  auto group = [&](const std::string& code) {
    out += "\"GROUP\",\"" + code + "\"\r\n\"HEADING\",\"" + code + "_A\"\r\n\"UNIT\",\"\"\r\n\"TYPE\",\"X\"\r\n";
    out += "\"DATA\",\"" + code + "\"\r\n\r\n";
  };
  for (int i = count - 1; i >= 0; --i) group("G" + std::to_string(i * 7919 % 1000) + char('A' + i % 3));
  group("G" + std::to_string((count - 1) * 7919 % 1000) + char('A' + (count - 1) % 3));
  return out;
}

TEST(GroupsInOrder, EveryCodeOfTheGroupOrderGetsItsOwnGroup) {
  for (int count : {1, 5, 64, 65, 400}) {
    auto parsed = t::parse_document(document_of(count), {});
    ASSERT_TRUE(parsed) << count;
    const t::ParsedFile& file = *parsed;
    ASSERT_EQ(file.group_order.size(), std::size_t(count));
    const std::vector<const t::ParsedGroup*> in_order = t::groups_in_order(file);
    ASSERT_EQ(in_order.size(), file.group_order.size()) << count;
    for (std::size_t i = 0; i < in_order.size(); ++i) {
      EXPECT_EQ(in_order[i], file.group(file.group_order[i])) << count << " at " << i;
      EXPECT_EQ(in_order[i]->code, file.group_order[i]) << count << " at " << i;
    }
  }
}

TEST(GroupsInOrder, ACodeWithoutAGroupIsLeftOut) {
  for (int count : {5, 400}) {
    auto parsed = t::parse_document(document_of(count), {});
    ASSERT_TRUE(parsed);
    t::ParsedFile file = std::move(parsed).value();
    const std::string gone = file.group_order[1];
    file.groups.erase(gone);
    const std::vector<const t::ParsedGroup*> in_order = t::groups_in_order(file);
    ASSERT_EQ(in_order.size(), file.group_order.size() - 1) << count;
    EXPECT_EQ(in_order[0]->code, file.group_order[0]);
    EXPECT_EQ(in_order[1]->code, file.group_order[2]);
  }
}

}  // namespace
