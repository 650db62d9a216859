// Findings: filing order, tier counts and the three JSON renderings.
#include <gtest/gtest.h>

#include "validate/findings.hpp"

namespace qdl::validate {
namespace {

Location cell_location() {
  Location loc;
  loc.target = LocationTarget::Cell;
  loc.field_index = 2;
  loc.data_row = 5;
  return loc;
}

TEST(Findings, LabelsIterateInByteOrderAndKeepInsertionOrderWithinALabel) {
  FindingsByRule f;
  add_finding(f, "Warning (Related to Rule 14)", std::nullopt, "TRAN", "w", {}, Severity::Warning);
  add_finding(f, "AGS Format Rule 2", 3u, "LOCA", "second rule");
  add_finding(f, "FYI", std::nullopt, "TRAN", "fyi", {}, Severity::Fyi);
  add_finding(f, "AGS Format Rule 10a", 9u, "LOCA", "first");
  add_finding(f, "DICT", std::nullopt, "LOCA", "d", {}, Severity::Warning);
  add_finding(f, "AGS Format Rule 10a", 4u, "LOCA", "then");
  add_finding(f, "FYI (Related to Rule 1)", 1u, "", "f1", {}, Severity::Fyi);

  std::vector<std::string> labels;
  for (const auto& [label, list] : f) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"AGS Format Rule 10a", "AGS Format Rule 2", "DICT", "FYI",
                                              "FYI (Related to Rule 1)", "Warning (Related to Rule 14)"}));
  ASSERT_EQ(f["AGS Format Rule 10a"].size(), 2u);
  EXPECT_EQ(f["AGS Format Rule 10a"][0].desc, "first");
  EXPECT_EQ(f["AGS Format Rule 10a"][1].desc, "then");

  TierCounts c = count_by_tier(f);  // the DICT label counts by its severity, a warning
  EXPECT_EQ(c.errors, 3u);
  EXPECT_EQ(c.warnings, 2u);
  EXPECT_EQ(c.fyi, 2u);
  EXPECT_EQ(count_findings(f), 7u);
}

TEST(Findings, ReportJsonIsPrettyWithOnlyThePresentKeys) {
  FindingsByRule f;
  add_finding(f, "AGS Format Rule 4", std::nullopt, "LOCA", "HEADING row missing from group.");
  add_finding(f, "Warning (Related to Rule 8)", 7u, "LOCA", "caf\u00e9 \"q\"", cell_location(), Severity::Warning);
  Location span;
  span.char_span = CharSpan{3, 4};
  add_finding(f, "FYI (Related to Rule 1)", 2u, "", "x", span, Severity::Fyi);
  EXPECT_EQ(render_findings_json("<text>", f),
            "{\n"
            "  \"file\": \"<text>\",\n"
            "  \"findings\": {\n"
            "    \"AGS Format Rule 4\": [\n"
            "      {\n"
            "        \"line\": null,\n"
            "        \"group\": \"LOCA\",\n"
            "        \"desc\": \"HEADING row missing from group.\"\n"
            "      }\n"
            "    ],\n"
            "    \"FYI (Related to Rule 1)\": [\n"
            "      {\n"
            "        \"line\": 2,\n"
            "        \"group\": \"\",\n"
            "        \"desc\": \"x\",\n"
            "        \"char_span\": [\n"
            "          3,\n"
            "          4\n"
            "        ],\n"
            "        \"severity\": \"fyi\"\n"
            "      }\n"
            "    ],\n"
            "    \"Warning (Related to Rule 8)\": [\n"
            "      {\n"
            "        \"line\": 7,\n"
            "        \"group\": \"LOCA\",\n"
            "        \"desc\": \"caf\u00e9 \\\"q\\\"\",\n"
            "        \"target\": \"cell\",\n"
            "        \"field_index\": 2,\n"
            "        \"data_row\": 5,\n"
            "        \"severity\": \"warning\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(Findings, EmptyReportAndStreams) {
  FindingsByRule f;
  EXPECT_EQ(render_findings_json("a.ags", f), "{\n  \"file\": \"a.ags\",\n  \"findings\": {}\n}");
  EXPECT_EQ(render_findings_ndjson(f), "");
  EXPECT_EQ(write_findings_json(f), "{}");
}

TEST(Findings, NdjsonAndCompactFormsPutTheKeysInOrder) {
  FindingsByRule f;
  Location heading;
  heading.target = LocationTarget::Heading;
  heading.field_index = 0;
  heading.heading = "LOCA_ID";
  add_finding(f, "AGS Format Rule 9", 2u, "LOCA", "\u2014 tab\t", heading);
  add_finding(f, "Warning (Related to Rule 14)", 5u, "TRAN", "w", {}, Severity::Warning);
  EXPECT_EQ(render_findings_ndjson(f),
            "{\"rule\":\"AGS Format Rule 9\",\"line\":2,\"group\":\"LOCA\",\"desc\":\"\u2014 tab\\t\","
            "\"target\":\"heading\",\"field_index\":0,\"heading\":\"LOCA_ID\"}\n"
            "{\"rule\":\"Warning (Related to Rule 14)\",\"line\":5,\"group\":\"TRAN\",\"desc\":\"w\","
            "\"severity\":\"warning\"}\n");
  EXPECT_EQ(write_findings_json(f),
            "{\"AGS Format Rule 9\":[{\"line\":2,\"group\":\"LOCA\",\"desc\":\"\u2014 tab\\t\",\"target\":\"heading\","
            "\"field_index\":0,\"heading\":\"LOCA_ID\"}],\"Warning (Related to Rule 14)\":[{\"line\":5,"
            "\"group\":\"TRAN\",\"desc\":\"w\",\"severity\":\"warning\"}]}");
}

}  // namespace
}  // namespace qdl::validate
