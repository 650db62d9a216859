"""A group written as two blocks.

The fixture is the valid 4.1.1 document with a second LOCA block (line 43)
whose headings differ from the first block's (line 36): each block's rows are
right for its own headings and wrong for the other's.
"""
import pytest

FIXTURE = "rules/structure/rule_2.ags"
REPEATED = ("Group appears again (its first GROUP row is on line 36) \u2014 a group must be written once, as one "
            "block; the rows of this block are not checked.")
FIRST_HEADING = '"HEADING","LOCA_ID","LOCA_TYPE","LOCA_NATE","LOCA_NATN","LOCA_GL","LOCA_FDEP"'
SECOND_BLOCK = ('"HEADING","LOCA_ID","LOCA_GL","LOCA_TYPE"\r\n"UNIT","","m",""\r\n"TYPE","ID","2DP","PA"\r\n'
                '"DATA","BH03","11.90","CP"')
SAME_AS_FIRST = (FIRST_HEADING + '\r\n"UNIT","","","m","m","m","m"\r\n"TYPE","ID","PA","2DP","2DP","2DP","2DP"\r\n'
                 '"DATA","BH03","CP","523600.00","178300.00","11.90","10.00"')


def errors(r):
    return [(f["rule"], f["line"], f["group"], f["desc"]) for f in r["findings"] if "severity" not in f]


CASES = [
    ("blocks with their own headings: only the repetition", [], [("AGS Format Rule 2", 43, "LOCA", REPEATED)]),
    ("two like blocks no longer pass", [(SECOND_BLOCK, SAME_AS_FIRST)], [("AGS Format Rule 2", 43, "LOCA", REPEATED)]),
    ("the first block's HEADING row is the one judged",
     [(FIRST_HEADING, FIRST_HEADING.replace("LOCA_NATN", "LOCA_NATX"))],
     [("AGS Format Rule 2", 43, "LOCA", REPEATED),
      ("AGS Format Rule 7", 37, "LOCA", "Heading order cannot be checked: one or more headings are not in the "
       "standard dictionary or DICT group (see Rule 9)."),
      ("AGS Format Rule 9", 37, "LOCA", "Heading LOCA_NATX is not in the standard dictionary or the file's DICT "
       "group."),
      ("AGS Format Rule 18", None, "DICT", "DICT group not found, but the file uses non-standard headings (see Rule "
       "9) that must be defined in a DICT group.")]),
]


@pytest.mark.parametrize("edits, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_block_is_judged_by_its_own_headings_or_not_at_all(native, fixtures, edits, expected):
    text = (fixtures / FIXTURE).read_bytes().decode()
    for old, new in edits:
        assert old in text
        text = text.replace(old, new, 1)
    assert sorted(errors(native.run_check(text=text)), key=str) == sorted(expected, key=str)


def test_the_parse_still_holds_both_blocks_rows(native, fixtures):
    # Readers of the parse (tables, raw groups) see the group as before: every
    # row, under the latest HEADING row.
    r = native.parse_primitives(path=str(fixtures / FIXTURE))
    loca = r["groups"]["LOCA"]
    assert loca["headings"] == ["LOCA_ID", "LOCA_GL", "LOCA_TYPE"]
    assert [row["line"] for row in loca["rows"]] == [40, 41, 47]
