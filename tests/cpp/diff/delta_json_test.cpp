// The JSON text of a delta: layout, key order, nulls and escaping, byte for byte.
#include <gtest/gtest.h>

#include "diff/diff.hpp"

using namespace qdl::diff;

// Sets up RevisionDelta values by hand and compares the text revision_delta_json makes of them
// with a full literal, so a moved key, a changed indent or another escape fails the test. No
// document is parsed or compared here: counts, totals and rows are whatever the test assigns. The
// first test fixes the smallest form, where an empty array stays on one line as [] and the text
// ends at the closing brace with no line break; the second fills the fields.
TEST(DeltaJson, EmptyDelta) {
  EXPECT_EQ(revision_delta_json(RevisionDelta{}),
            "{\n"
            "  \"groups\": [],\n"
            "  \"groups_added\": [],\n"
            "  \"groups_removed\": [],\n"
            "  \"total_added\": 0,\n"
            "  \"total_removed\": 0,\n"
            "  \"total_changed\": 0\n"
            "}");
}

TEST(DeltaJson, EveryKeyInOrderWithNullsAndEscapes) {
  RevisionDelta d;
  GroupDelta g;
  g.code = "LOCA";
  g.added = 1;
  g.changed = 1;
  g.headings_added = {"LOCA_X"};
  g.keyed = true;
  g.key_headings = {"LOCA_ID"};
  g.rows.push_back(RowChange{ChangeKind::Changed, {"BH\"1\\"}, 7, 9,
                             {CellChange{"LOCA_REM", "X", "a\tb", std::nullopt},
                              CellChange{"LOCA_GL", "2DP", std::nullopt, "12\xC2\xB0/\x7F\x01"}}});
  g.rows.push_back(RowChange{ChangeKind::Added, {"BH2"}, std::nullopt, 10, {}});
  d.groups.push_back(g);
  GroupDelta unkeyed;
  unkeyed.code = "ZZZZ";
  unkeyed.removed = 1;
  // The empty second key text must print as "", whereas the absent line_b prints as null.
  unkeyed.rows.push_back(RowChange{ChangeKind::Removed, {"1", ""}, 5, std::nullopt, {}});
  d.groups.push_back(unkeyed);
  d.groups_added = {"ABBR"};
  d.groups_removed = {"TYPE", "UNIT"};
  d.total_added = 1;
  d.total_removed = 1;
  d.total_changed = 1;
  EXPECT_EQ(revision_delta_json(d),
            R"({
  "groups": [
    {
      "code": "LOCA",
      "added": 1,
      "removed": 0,
      "changed": 1,
      "headings_added": [
        "LOCA_X"
      ],
      "headings_removed": [],
      "keyed": true,
      "key_headings": [
        "LOCA_ID"
      ],
      "rows": [
        {
          "kind": "changed",
          "key": [
            "BH\"1\\"
          ],
          "line_a": 7,
          "line_b": 9,
          "cells": [
            {
              "heading": "LOCA_REM",
              "type": "X",
              "a": "a\tb",
              "b": null
            },
            {
              "heading": "LOCA_GL",
              "type": "2DP",
              "a": null,
              "b": "12)" "\xC2\xB0/\x7F" R"(\u0001"
            }
          ]
        },
        {
          "kind": "added",
          "key": [
            "BH2"
          ],
          "line_a": null,
          "line_b": 10,
          "cells": []
        }
      ]
    },
    {
      "code": "ZZZZ",
      "added": 0,
      "removed": 1,
      "changed": 0,
      "headings_added": [],
      "headings_removed": [],
      "keyed": false,
      "key_headings": [],
      "rows": [
        {
          "kind": "removed",
          "key": [
            "1",
            ""
          ],
          "line_a": 5,
          "line_b": null,
          "cells": []
        }
      ]
    }
  ],
  "groups_added": [
    "ABBR"
  ],
  "groups_removed": [
    "TYPE",
    "UNIT"
  ],
  "total_added": 1,
  "total_removed": 1,
  "total_changed": 1
})");
}
