"""A group written as two blocks.

The fixture is the valid 4.1.1 document with a second LOCA block (line 43)
whose headings differ from the first block's (line 36): each block's rows are
right for its own headings and wrong for the other's.

Every reader of such a document reads each block's rows under that block's own
HEADING row or refuses the document: the validator judges the first block, the
tables read every block by heading name, merge_files and diff_files refuse
blocks whose HEADING rows differ, and fix_file fixes only what the validator
judged. Blocks with one HEADING row read as one group everywhere.
"""
import json

import pytest

from ags_text import document, group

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
    # The raw parse holds the group as before: every row, and the latest
    # HEADING row (the tables read each block's rows by name, below).
    r = native.parse_primitives(path=str(fixtures / FIXTURE))
    loca = r["groups"]["LOCA"]
    assert loca["headings"] == ["LOCA_ID", "LOCA_GL", "LOCA_TYPE"]
    assert [row["line"] for row in loca["rows"]] == [40, 41, 47]


# ---- the other readers ------------------------------------------------------------------

PROJ = group("PROJ", ["PROJ_ID"], [["P1"]], types=["ID"])


def two_blocks(second_heading, gl="1.00", first_heading=("LOCA_ID", "LOCA_GL")):
    """PROJ, then LOCA with BH1 under `first_heading` (GROUP row on line 7) and BH2 under
    `second_heading` (line 13)."""
    values = {"BH1": {"LOCA_ID": "BH1", "LOCA_GL": gl, "LOCA_TYPE": "CP"},
              "BH2": {"LOCA_ID": "BH2", "LOCA_GL": "2.00", "LOCA_TYPE": "CP"}}
    types = {"LOCA_ID": "ID", "LOCA_GL": "2DP", "LOCA_TYPE": "PA"}

    def block(hole, headings):
        return group("LOCA", headings, [[values[hole][h] for h in headings]],
                     units=["m" if h == "LOCA_GL" else "" for h in headings], types=[types[h] for h in headings])
    return document(PROJ, block("BH1", first_heading), block("BH2", second_heading)).encode()


SWAPPED = ("LOCA_GL", "LOCA_ID")
CLASH = ("group LOCA is written in blocks with different HEADING rows (GROUP rows on lines 7 and 13), so its rows do "
         "not share one set of headings")


def test_diff_files_refuses_blocks_with_different_headings(native):
    earlier, later = two_blocks(SWAPPED), two_blocks(SWAPPED, gl="1.50")
    for a, b, name in [(earlier, later, "a"), (two_blocks(("LOCA_ID", "LOCA_GL")), later, "b")]:
        r = native.diff_files(a, b)
        assert (r["ok"], r["error_kind"], r["exit_code"]) == (False, "not_ags4", 4)
        assert r["error"].startswith(f"{name}: {CLASH}")
    # Blocks with one HEADING row: BH1's changed value is one changed cell.
    same = ("LOCA_ID", "LOCA_GL")
    delta = json.loads(native.diff_files(two_blocks(same), two_blocks(same, gl="1.50"))["delta_json"])
    ((group,),) = [delta["groups"]]
    assert (group["added"], group["removed"], group["changed"]) == (0, 0, 1)
    assert group["rows"][0]["key"] == ["BH1"]


def test_table_for_reads_every_block_by_heading_name(native):
    table = native.parse_arrow(data=two_blocks(("LOCA_GL", "LOCA_ID", "LOCA_TYPE")))["_handle"].table_for(
        "LOCA", with_keys=False)
    # The columns are the last HEADING row's; the first block lacks LOCA_TYPE.
    assert table.to_pylist() == [{"LOCA_GL": 1.0, "LOCA_ID": "BH1", "LOCA_TYPE": None},
                                 {"LOCA_GL": 2.0, "LOCA_ID": "BH2", "LOCA_TYPE": "CP"}]


@pytest.mark.parametrize("data, reason", [
    (two_blocks(("LOCA_ID",)), "the block on line 7 names LOCA_GL, which the HEADING row of the block on line 13 "
     "(the table's columns) lacks"),
    (two_blocks(("LOCA_ID", "LOCA_GL"), first_heading=("LOCA_ID", "LOCA_GL", "LOCA_ID")),
     "the block on line 7 names LOCA_ID twice"),
])
def test_table_for_refuses_a_block_it_cannot_read_by_name(native, data, reason):
    reading = native.parse_arrow(data=data)["_handle"]
    with pytest.raises(ValueError) as info:
        reading.table_for("LOCA")
    assert str(info.value) == ("arrow batch for LOCA: group LOCA is written in blocks with different HEADING rows "
                               f"(GROUP rows on lines 7 and 13) and cannot be read as one table: {reason}")


def test_the_fixture_cannot_be_read_as_one_table(native, fixtures):
    reading = native.parse_arrow(path=str(fixtures / FIXTURE))["_handle"]
    with pytest.raises(ValueError, match=r"\(GROUP rows on lines 36 and 43\) and cannot be read as one table"):
        reading.table_for("LOCA")


def test_fix_file_edits_no_cell_under_another_blocks_heading(native):
    # A Rule 8 value of the first block is fixed by its own TYPE (2DP), not by the TYPE the
    # second block gives the same field (3DP).
    typed = document(PROJ, group("LOCA", ["LOCA_ID", "LOCA_GL"], [["BH1", "1.5"]], units=["", "m"], types=["ID", "2DP"]),
                     group("LOCA", ["LOCA_ID", "LOCA_FDEP"], [["BH2", "2.000"]], units=["", "m"], types=["ID", "3DP"]))
    fixed = native.fix_file(text=typed)["fixed"].decode()
    assert '"DATA","BH1","1.50"' in fixed
    # A recode of LOCA_TYPE rewrites the first block's LOCA_TYPE cell, never its LOCA_ID cell
    # (the second block has LOCA_TYPE where the first has LOCA_ID); the repeated block's rows
    # are not checked, and not rewritten.
    abbr = ('"GROUP","ABBR"\r\n"HEADING","ABBR_HDNG","ABBR_CODE","ABBR_DESC"\r\n"UNIT","","",""\r\n'
            '"TYPE","X","X","X"\r\n"DATA","LOCA_TYPE","CP","Cable percussion"\r\n\r\n')
    coded = (abbr + '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_TYPE"\r\n"UNIT","",""\r\n"TYPE","ID","PA"\r\n'
             '"DATA","CP","CP"\r\n\r\n"GROUP","LOCA"\r\n"HEADING","LOCA_TYPE","LOCA_ID"\r\n"UNIT","",""\r\n'
             '"TYPE","PA","ID"\r\n"DATA","CP","BH2"\r\n')
    fixed = native.fix_file(text=coded, recode={"LOCA_TYPE": {"CP": "XX"}})["fixed"].decode()
    assert '"DATA","CP","XX"\r\n' in fixed
    assert '"DATA","CP","BH2"\r\n' in fixed
