// Findings: filing order, tier counts and the three JSON renderings.
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "validate/findings.hpp"

namespace qdl::validate {
namespace {

// Checks how findings are filed under rule labels, counted by severity and rendered as a pretty
// report, a compact map and NDJSON. The first tests compare against JSON spelled out by hand.
// Later ones build a set of awkward findings, render it a second time through json::Writer and
// require identical bytes. The last test cuts the same renderings into pieces and checks that they
// join back into the whole text.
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
  // A finding added without a severity counts as an error: Rule 2 once and Rule 10a twice make
  // three. With two warnings and two FYIs the total is seven.
  EXPECT_EQ(c.errors, 3u);
  EXPECT_EQ(c.warnings, 2u);
  EXPECT_EQ(c.fyi, 2u);
  EXPECT_EQ(count_findings(f), 7u);
}

TEST(Findings, ReportJsonIsPrettyWithOnlyThePresentKeys) {
  FindingsByRule f;
  // A missing line number is still written, as null. The location keys and the severity are left
  // out when they have nothing to say, and an error gets no severity key.
  add_finding(f, "AGS Format Rule 4", std::nullopt, "LOCA", "HEADING row missing from group.");
  add_finding(f, "Warning (Related to Rule 8)", 7u, "LOCA", "caf\u00e9 \"q\"", cell_location(), Severity::Warning);
  // Only the span is set, so the report shows char_span but no target, field_index or data_row.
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
  // Index 0 must still appear in the output: the key depends on whether a value is present, not on
  // its being non-zero.
  heading.field_index = 0;
  heading.heading = "LOCA_ID";
  // The tab has to be escaped as \t, while the dash stays as raw UTF-8 in the output.
  add_finding(f, "AGS Format Rule 9", 2u, "LOCA", "\u2014 tab\t", heading);
  add_finding(f, "Warning (Related to Rule 14)", 5u, "TRAN", "w", {}, Severity::Warning);
  // Each NDJSON line stands alone, so it repeats the label under "rule". Every line ends with a
  // newline, the last one included.
  EXPECT_EQ(render_findings_ndjson(f),
            "{\"rule\":\"AGS Format Rule 9\",\"line\":2,\"group\":\"LOCA\",\"desc\":\"\u2014 tab\\t\","
            "\"target\":\"heading\",\"field_index\":0,\"heading\":\"LOCA_ID\"}\n"
            "{\"rule\":\"Warning (Related to Rule 14)\",\"line\":5,\"group\":\"TRAN\",\"desc\":\"w\","
            "\"severity\":\"warning\"}\n");
  // Here the label is the key of the map, so the findings carry no "rule" member, and no newline
  // follows the closing brace.
  EXPECT_EQ(write_findings_json(f),
            "{\"AGS Format Rule 9\":[{\"line\":2,\"group\":\"LOCA\",\"desc\":\"\u2014 tab\\t\",\"target\":\"heading\","
            "\"field_index\":0,\"heading\":\"LOCA_ID\"}],\"Warning (Related to Rule 14)\":[{\"line\":5,"
            "\"group\":\"TRAN\",\"desc\":\"w\",\"severity\":\"warning\"}]}");
}


// The renderings written the generic way, through json::Writer, key by key.
void reference_members(json::Writer& w, const Finding& f) {
  // The writer emits keys in the order of the calls, so the order of these statements is the key
  // order the renderings must match.
  if (f.line)
    w.member_uint("line", *f.line);
  else
    w.member_null("line");
  w.member("group", f.group).member("desc", f.desc);
  const Location& loc = f.location;
  // Line is the target that goes unnamed, so a reader of the JSON takes a missing target to mean
  // the whole line.
  if (loc.target != LocationTarget::Line) w.member("target", target_name(loc.target));
  if (loc.field_index) w.member_uint("field_index", *loc.field_index);
  if (loc.heading) w.member("heading", *loc.heading);
  if (loc.data_row) w.member_uint("data_row", *loc.data_row);
  if (loc.char_span) w.key("char_span").begin_array().uinteger(loc.char_span->start).uinteger(loc.char_span->end).end_array();
  if (f.severity != Severity::Error) w.member("severity", severity_name(f.severity));
}

// Writes one complete object value, so it can stand alone as the compact form or follow the
// "findings" key in the report.
void reference_map(json::Writer& w, const FindingsByRule& findings) {
  w.begin_object();
  for (const auto& [label, list] : findings) {
    w.key(label).begin_array();
    for (const Finding& f : list) {
      w.begin_object();
      reference_members(w, f);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// Every key, escapes in every string (quotes, backslashes, controls, bytes
// past the first eight, non-ASCII), a label with an empty list, and enough
// findings to grow the text.
FindingsByRule awkward_findings() {
  FindingsByRule f;
  const std::string awkward[] = {"", "plain", "a\"b", "back\\slash", "tab\there", "12345678\x01", "\x7f/caf\u00e9",
                                 "long text with nothing to escape at all", "ends with a quote\""};
  // k runs on across all strings, giving each finding its own numbers. For "plain" with variant 1,
  // k is 5, so line and field_index are 5 and data_row is 35.
  std::uint32_t k = 0;
  for (const std::string& s : awkward) {
    for (int variant = 0; variant < 4; ++variant, ++k) {
      Location loc;
      // The two low bits choose the location: variant 0 has none, 1 a cell, 2 only a span, and 3 a
      // group together with a span.
      if (variant & 1) {
        loc.target = variant == 1 ? LocationTarget::Cell : LocationTarget::Group;
        loc.field_index = k;
        loc.heading = s;
        loc.data_row = k * 7;
      }
      if (variant & 2) loc.char_span = CharSpan{k, k + 1};
      // Variant 3 uses the string itself as the label, so map keys need escaping too. Variant 2
      // has no line number.
      add_finding(f, variant == 3 ? s : "AGS Format Rule 8", variant == 2 ? std::nullopt : std::optional(k), s,
                  "Value " + s, loc, Severity(variant % 3));
    }
  }
  // Looking up a new label creates it with an empty list, which the map forms must write as an
  // empty array and NDJSON must skip.
  f["Empty label"];
  return f;
}

TEST(Findings, RenderingsMatchTheGenericWriterByteForByte) {
  const FindingsByRule f = awkward_findings();
  std::string compact;
  json::Writer c(compact);
  reference_map(c, f);
  EXPECT_EQ(write_findings_json(f), compact);

  std::string report;
  json::Writer w(report, true);
  w.begin_object().member("file", "dir\\a \"b\".ags").key("findings");
  reference_map(w, f);
  w.end_object();
  EXPECT_EQ(render_findings_json("dir\\a \"b\".ags", f), report);

  std::string lines;
  for (const auto& [label, list] : f) {
    for (const Finding& item : list) {
      // A fresh writer for each finding starts a new top-level object while appending to the same
      // text.
      json::Writer line(lines);
      line.begin_object().member("rule", label);
      reference_members(line, item);
      line.end_object();
      lines += '\n';
    }
  }
  EXPECT_EQ(render_findings_ndjson(f), lines);
}

TEST(Findings, PiecesMakeTheWholeRenderingWhateverTheirSize) {
  const FindingsByRule none, some = awkward_findings();
  for (const FindingsByRule* f : {&none, &some}) {
    const std::pair<RenderedPieces, std::string> renderings[] = {
        {RenderedPieces::report_json("a.ags", *f), render_findings_json("a.ags", *f)},
        {RenderedPieces::report_ndjson(*f), render_findings_ndjson(*f)},
        {RenderedPieces::findings_json(*f), write_findings_json(*f)},
    };
    for (const auto& [pieces, whole] : renderings) {
      for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(300), std::size_t(-1)}) {
        // Reading advances the object, so each size works on its own copy and starts from the
        // beginning.
        RenderedPieces p = pieces;
        std::string joined, piece;
        std::size_t count = 0;
        while (p.next(piece, size)) {
          ++count;
          // Even a requested size of 0 must yield some text on each call, or the loop would never
          // end.
          EXPECT_FALSE(piece.empty());
          // The size is a minimum, not a cap. At 300, a piece with more text to follow may hold
          // 340 bytes but not 299; only the last may be shorter.
          if (joined.size() + piece.size() < whole.size()) {
            EXPECT_GE(piece.size(), size) << count;
          }
          joined += piece;
          piece.clear();
        }
        EXPECT_FALSE(p.next(piece, size));
        EXPECT_EQ(joined, whole) << size;
        // The largest possible size gives the whole text as one piece, or no piece at all when
        // there is nothing to render.
        if (size == std::size_t(-1)) {
          EXPECT_EQ(count, whole.empty() ? 0u : 1u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qdl::validate
