// KEY uniqueness and parent rows over groups large enough that the parent
// lookups run ahead of the rows they answer, held against a plain set of the
// parent's key texts; and the key hash reading every byte of short cells.
#include <gtest/gtest.h>

#include "../parse_fixture.hpp"

#include <random>
#include <set>
#include <string>
#include <vector>

#include "validate/rules/families.hpp"
#include "validate/rules/repeats.hpp"

namespace qdl::validate {
namespace {

// (label, data row) of every finding under `label`, in order.
std::vector<std::pair<std::string, std::uint32_t>> rows_of(const FindingsByRule& found, const std::string& label) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  auto it = found.find(label);
  if (it == found.end()) return out;
  for (const Finding& f : it->second) out.emplace_back(f.group, f.location.data_row.value_or(0));
  return out;
}

std::string quoted(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? ",\"" : "\"") + cells[i] + "\"";
  return out + "\r\n";
}

// The relational family's findings, warnings included, under 4.1.1.
FindingsByRule relational_findings(const text::ParsedFile& parsed) {
  const dict::DictionaryView view = dict::DictionaryView::standard(dict::DictVersion::V4_1_1);
  ValidateOptions options;
  options.include_warnings = true;
  FindingsByRule found;
  check_relational(RuleContext{parsed, view, options}, found);
  return found;
}

// Child rows name present, absent, case- and space-variant and blank LOCA_IDs
// (one a DATA row with no cells), with repeated GEOL keys mixed in.
TEST(Relational, ParentRowsAndRepeatedKeysMatchAPlainSet) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 6; ++trial) {
    const std::size_t parents = 1 + rng() % 3000, children = 1 + rng() % 4000;
    std::string doc = quoted({"GROUP", "LOCA"}) + quoted({"HEADING", "LOCA_ID", "LOCA_TYPE"});
    std::set<std::string> ids;
    for (std::size_t i = 0; i < parents; ++i) {
      std::string id = "BH" + std::to_string(rng() % (parents * 2));
      ids.insert(id);
      doc += quoted({"DATA", id, "CP"});
    }
    doc += quoted({"GROUP", "GEOL"}) + quoted({"HEADING", "LOCA_ID", "GEOL_TOP", "GEOL_BASE"});
    std::vector<std::pair<std::string, std::uint32_t>> no_parent, claims_none, repeated;
    std::vector<std::string> keys;
    for (std::size_t r = 1; r <= children; ++r) {
      std::string id = "BH" + std::to_string(rng() % (parents * 3));
      switch (rng() % 12) {
        case 0: id = ""; break;
        case 1: id = "  "; break;
        case 2: id = " " + id; break;
        case 3: id = "bh" + id.substr(2); break;
        default: break;
      }
      const std::string top = std::to_string(rng() % 50);
      if (rng() % 97 == 0) {
        doc += "\"DATA\"\r\n";
        id.clear();
        keys.push_back("||");
      } else {
        doc += quoted({"DATA", id, top, "1"});
        keys.push_back(id + "|" + top + "|1");
      }
      if (id.find_first_not_of(' ') == std::string::npos)
        claims_none.emplace_back("GEOL", r);
      else if (!ids.count(id))
        no_parent.emplace_back("GEOL", r);
    }
    for (std::size_t r = 0; r < keys.size(); ++r)
      if (std::count(keys.begin(), keys.end(), keys[r]) > 1) repeated.emplace_back("GEOL", std::uint32_t(r + 1));

    const FindingsByRule found = relational_findings(parse(doc));
    EXPECT_EQ(rows_of(found, "AGS Format Rule 10c"), no_parent) << "trial " << trial;
    EXPECT_EQ(rows_of(found, "Warning (Related to Rule 10c)"), claims_none) << "trial " << trial;
    auto dup = rows_of(found, "AGS Format Rule 10a");
    std::erase_if(dup, [](const auto& f) { return f.first != "GEOL"; });
    EXPECT_EQ(dup, repeated) << "trial " << trial;
  }
}

// Child rows in runs naming one parent (as real files hold them): runs of a
// present parent, of an absent one, of near misses, broken by blank keys.
TEST(Relational, RunsOfOneParentTakeTheAnswerOfTheirParent) {
  std::mt19937 rng(19);
  for (int trial = 0; trial < 6; ++trial) {
    std::string doc = quoted({"GROUP", "LOCA"}) + quoted({"HEADING", "LOCA_ID"});
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
      ids.insert("BH" + std::to_string(2 * i));
      doc += quoted({"DATA", "BH" + std::to_string(2 * i)});
    }
    doc += quoted({"GROUP", "SAMP"}) + quoted({"HEADING", "LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"});
    std::vector<std::pair<std::string, std::uint32_t>> no_parent, claims_none;
    std::uint32_t r = 0;
    for (int run = 0; run < 300; ++run) {
      std::string id = "BH" + std::to_string(rng() % 420);
      if (rng() % 7 == 0) id = "bh" + id.substr(2);
      if (rng() % 9 == 0) id = "";
      const int length = 1 + int(rng() % 12);
      for (int k = 0; k < length; ++k) {
        ++r;
        doc += quoted({"DATA", id, std::to_string(k), "1", "B", std::to_string(r)});
        if (id.empty())
          claims_none.emplace_back("SAMP", r);
        else if (!ids.count(id))
          no_parent.emplace_back("SAMP", r);
      }
    }
    const FindingsByRule found = relational_findings(parse(doc));
    EXPECT_EQ(rows_of(found, "AGS Format Rule 10c"), no_parent) << "trial " << trial;
    EXPECT_EQ(rows_of(found, "Warning (Related to Rule 10c)"), claims_none) << "trial " << trial;
  }
}

TEST(Relational, NoParentMessageNamesTheExactKeyTexts) {
  const text::ParsedFile parsed =
      parse(quoted({"GROUP", "LOCA"}) + quoted({"HEADING", "LOCA_ID"}) + quoted({"DATA", "BH1"}) +
            quoted({"GROUP", "GEOL"}) + quoted({"HEADING", "LOCA_ID", "GEOL_TOP", "GEOL_BASE"}) +
            quoted({"DATA", "BH1 ", "1", "2"}) + quoted({"DATA", "BH1", "1", "2"}));
  const dict::DictionaryView view = dict::DictionaryView::standard(dict::DictVersion::V4_1_1);
  ValidateOptions options;
  FindingsByRule found;
  check_relational(RuleContext{parsed, view, options}, found);
  ASSERT_EQ(found["AGS Format Rule 10c"].size(), 1u);
  EXPECT_EQ(found["AGS Format Rule 10c"][0].desc, "No parent entry in LOCA for KEY combination: BH1 ");
}

// Cells of every short length: changing any one byte changes the hash.
TEST(KeyHash, ReadsEveryByteOfShortCells) {
  for (std::size_t n = 1; n <= 17; ++n) {
    const std::string base(n, 'a');
    const std::uint64_t h = detail::hash_bytes(base);
    for (std::size_t i = 0; i < n; ++i) {
      std::string changed = base;
      changed[i] = 'b';
      EXPECT_NE(detail::hash_bytes(changed), h) << "length " << n << ", byte " << i;
    }
  }
}

}  // namespace
}  // namespace qdl::validate
