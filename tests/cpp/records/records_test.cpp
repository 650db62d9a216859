/*
 * Checks the constant table of group classes against itself: lookup by code, links between parent
 * and child classes, and docstrings rebuilt from the rows. A few facts are asserted at compile
 * time, the rest by walking the table or by pinning chosen classes. The tests only read constants,
 * so they can run in any order.
 */
#include "records/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

using namespace qdl::records;

// The tables are usable in constant expressions.
static_assert(std::size(kGroupClasses) == 174);
static_assert(find_group_class("PROJ")->children.size() == 1);
static_assert(find_group_class("PROJ")->children[0].code == "LOCA");

TEST(RecordClasses, LookupFindsEveryClassAndNothingElse) {
  // The comparison is strict, so a duplicate code fails as well as a misplaced one.
  for (std::size_t i = 0; i < std::size(kGroupClasses); ++i) {
    const GroupClassSpec& cls = kGroupClasses[i];
    if (i > 0) {
      EXPECT_LT(kGroupClasses[i - 1].code, cls.code) << "registration order breaks at " << cls.code;
    }
    // Compares addresses: the lookup must return the table's own row, not an equal copy.
    EXPECT_EQ(find_group_class(cls.code), &cls) << cls.code;
  }
  // Near misses of real codes: empty, lower case, a prefix, an extension and a trailing newline
  // must not match.
  for (const char* code : {"", "loca", "LOC", "LOCAS", "AAAA", "ZZZZ", "PROJ\n"})
    EXPECT_EQ(find_group_class(code), nullptr) << code;
}

// The runtime hands names and docstrings to C interfaces by their data(); the
// docstring must agree with the field and list rows it is made from.
TEST(RecordClasses, RowsAgreeWithDocstringsAndAreNulTerminated) {
  std::size_t widest = 0;
  for (const GroupClassSpec& cls : kGroupClasses) {
    std::string doc = std::string(cls.code) + "(*, ";
    // Empty before the first entry and shared by both loops, so child lists continue the fields'
    // comma-separated run.
    std::string sep;
    for (const FieldSpec& field : cls.fields) {
      EXPECT_NE(field.kind, FieldKind::ChildList) << cls.code << "." << field.name;
      std::string upper(field.name);
      std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(std::toupper(c)); });
      EXPECT_EQ(field.heading, upper) << cls.code;
      // Reads the character just past the view, which is why the name must lie in terminated
      // storage.
      EXPECT_EQ(field.name.data()[field.name.size()], '\0');
      doc += sep + std::string(field.name) + "=None";
      sep = ", ";
    }
    for (const ChildListSpec& list : cls.children) {
      EXPECT_NE(find_group_class(list.code), nullptr) << cls.code << "." << list.name;
      // The link must hold both ways: PROJ lists LOCA, and LOCA names PROJ as its parent.
      EXPECT_EQ(find_group_class(list.code)->parent, cls.code) << cls.code << "." << list.name;
      EXPECT_EQ(list.name.data()[list.name.size()], '\0');
      doc += sep + std::string(list.name) + "=None";
      sep = ", ";
    }
    // CPython takes the text before this "--" marker as the signature.
    EXPECT_EQ(cls.doc, doc + ")\n--\n\n");
    EXPECT_EQ(cls.doc.data()[cls.doc.size()], '\0') << cls.code;
    EXPECT_EQ(cls.code.data()[cls.code.size()], '\0') << cls.code;
    if (!cls.parent.empty()) {
      EXPECT_NE(find_group_class(cls.parent), nullptr) << cls.code;
    }
    widest = std::max(widest, cls.fields.size() + cls.children.size());
  }
  // The constant must equal the largest sum of fields and child lists in one class; LOCA reaches
  // it with 47 + 50 = 97.
  EXPECT_EQ(kMaxProperties, widest);
}

TEST(RecordClasses, TellingClasses) {
  const GroupClassSpec* loca = find_group_class("LOCA");
  ASSERT_NE(loca, nullptr);
  EXPECT_EQ(loca->parent, "PROJ");
  EXPECT_EQ(loca->fields.size(), 47u);
  EXPECT_EQ(loca->children.size(), 50u);
  EXPECT_EQ(loca->children.front().name, "bkfls");
  EXPECT_EQ(loca->children.back().name, "wstgs");
  EXPECT_EQ(kMaxProperties, 97u);

  // A record link holds link text.
  const auto& samp = find_group_class("SAMP")->fields;
  const auto link = std::find_if(samp.begin(), samp.end(), [](const FieldSpec& f) { return f.name == "samp_link"; });
  ASSERT_NE(link, samp.end());
  EXPECT_EQ(link->kind, FieldKind::Text);

  // A heading only older editions list comes last, with its older kind.
  const FieldSpec& last = find_group_class("PMTL")->fields.back();
  EXPECT_EQ(last.name, "pmtd_seq");
  EXPECT_EQ(last.kind, FieldKind::Integer);
  EXPECT_TRUE(find_group_class("PMTD")->children.empty());

  EXPECT_EQ(find_group_class("TYPE")->doc, "TYPE(*, type_type=None, type_desc=None, file_fset=None)\n--\n\n");
  EXPECT_EQ(find_group_class("TYPE")->parent, "");
}
