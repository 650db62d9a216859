// Rule 8's quick readings of DT and decimal-places values (by position, 16
// bytes at a time) agree with the plain ones, which take a value that ends
// within 16 bytes of the end of the text: the same value, judged once with
// text after it and once as the last cell of the document, draws the same
// answer.
#include <gtest/gtest.h>

#include "../parse_fixture.hpp"

#include <string>
#include <vector>

#include "validate/rules/families.hpp"

namespace qdl::validate {
namespace {

std::string quoted_cells(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? ",\"" : "\"") + cells[i] + "\"";
  return out + "\r\n";
}

// How many rule 8 findings one value of a TEST_V column of the given unit and type draws.
std::size_t findings_for(const std::string& unit, const std::string& type, const std::string& value, bool last) {
  std::string doc = quoted_cells({"GROUP", "TEST"}) + quoted_cells({"HEADING", "TEST_V"}) + quoted_cells({"UNIT", unit}) +
                    quoted_cells({"TYPE", type}) + quoted_cells({"DATA", value});
  if (!last)
    doc += "\r\n" + quoted_cells({"GROUP", "PADS"}) + quoted_cells({"HEADING", "PADS_X"}) + quoted_cells({"UNIT", ""}) +
           quoted_cells({"TYPE", "X"}) + quoted_cells({"DATA", std::string(40, 'p')});
  const text::ParsedFile parsed = parse(doc);
  const dict::DictionaryView view = dict::DictionaryView::standard(dict::DictVersion::V4_1_1);
  ValidateOptions options;
  FindingsByRule found;
  check_typed_values(RuleContext{parsed, view, options}, found);
  auto it = found.find("AGS Format Rule 8");
  return it == found.end() ? 0 : it->second.size();
}

TEST(TypedValues, QuickAndPlainReadingsAgree) {
  struct Column {
    std::string unit, type;
    std::vector<std::string> values;
  };
  const Column columns[] = {
      {"yyyy-mm-dd", "DT",
       {"2024-02-29", "2023-02-29", "2024-13-01", "2024-00-10", "1677-09-20", "1677-09-22", "2262-04-12",
        "2024-1-01", "2024/01/01", "2024-01-01 ", "x024-01-01", "2024-04-31"}},
      {"yyyy", "DT", {"2024", "1600", "20245", "20a4"}},
      {"hh:mm", "DT", {"23:59", "24:00", "12:60", "7:00", "07-00"}},
      {"mm/yy", "DT", {"12/69", "12/70", "13/01", "00/01"}},
      {"dd.mm.yyyy", "DT", {"29.02.2024", "29.02.2023", "31.12.2262", "01.01.1678"}},
      {"yyyy+hh", "DT", {"2024+01", "2024-01", "2024*01"}},
      {"", "2DP", {"1.25", "-1.25", "1.2", "1.250", ".25", "12", "-", "1e5", "0.00"}},
      {"", "0DP", {"12", "12.", "-0", "1.0", ".", "12345678901"}},
      {"", "3DP", {"0.125", "-99999.000", "1.2345", "1,125"}},
  };
  for (const Column& c : columns)
    for (const std::string& v : c.values)
      EXPECT_EQ(findings_for(c.unit, c.type, v, false), findings_for(c.unit, c.type, v, true))
          << c.type << " " << c.unit << " " << v;
}

TEST(TypedValues, DateTimeValuesOfALongUnit) {
  const std::string unit = "yyyy-mm-ddThh:mm";
  struct Case {
    std::string value;
    std::size_t findings;
  };
  const Case cases[] = {
      {"2024-02-29T23:59", 0}, {"2023-02-29T10:00", 1}, {"2024-01-01T24:00", 1}, {"2024-01-01T10:60", 1},
      {"2024-01-01 10:00", 1}, {"2024-01-01T10:00Z", 1}, {"2262-04-11T23:47", 0}, {"2262-04-11T23:48", 1},
      {"1677-09-21T00:12", 1}, {"1677-09-21T00:13", 0}, {"2024-1-01T10:00", 1},   {"2024-01-0aT10:00", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findings_for(unit, "DT", c.value, false), c.findings) << c.value;
    EXPECT_EQ(findings_for(unit, "DT", c.value, true), c.findings) << c.value;
  }
}

}  // namespace
}  // namespace qdl::validate
