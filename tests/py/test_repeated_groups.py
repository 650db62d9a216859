"""A group written as two blocks.

The fixture is the valid 4.1.1 document with a second LOCA block (line 43)
whose headings differ from the first block's (line 36): each block's rows are
right for its own headings and wrong for the other's.

Every reader of such a document reads each block's rows under that block's own
HEADING, UNIT and TYPE rows or refuses the document: the validator judges the
first block, table_for and every other reader of a group's rows read every
block by heading name (refusing blocks that give a heading another UNIT or
TYPE), merge_files and diff_files read blocks that differ only in the order
of their headings as one table and refuse blocks whose HEADING, UNIT or TYPE
rows differ otherwise, and fix_file fixes only what the validator judged.
Blocks with one HEADING, UNIT and TYPE row read as one group everywhere.
"""
import io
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


def test_the_parse_refuses_blocks_it_cannot_read_by_name(native, fixtures):
    # The second block lacks four of the first block's headings: no reader can hold
    # both blocks' rows under one HEADING row.
    r = native.parse_primitives(path=str(fixtures / FIXTURE))
    assert (r["ok"], r["error_kind"], r["exit_code"]) == (False, "not_ags4", 4)
    assert r["error"].startswith("group LOCA is written in blocks with different HEADING rows (GROUP rows on lines "
                                 "36 and 43) and cannot be read as one table: the block on line 36 names LOCA_NATE")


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


MORE = ("LOCA_GL", "LOCA_ID", "LOCA_TYPE")
CLASH = ("group LOCA is written in blocks with different HEADING rows (GROUP rows on lines 7 and 13), so its rows do "
         "not share one set of headings")


def test_diff_files_refuses_blocks_with_different_headings(native):
    earlier, later = two_blocks(MORE), two_blocks(MORE, gl="1.50")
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


# ---- blocks that agree on HEADING but not on UNIT or TYPE ---------------------------------

def loca_blocks(*blocks):
    """PROJ, then a LOCA block per (headings, units, types, rows): GROUP rows on lines 7 and 13
    when the first block has one row."""
    return document(PROJ, *[group("LOCA", h, rows, units=u, types=t) for h, u, t, rows in blocks]).encode()


METRES = (["LOCA_ID", "LOCA_GL"], ["", "m"], ["ID", "2DP"], [["BH1", "1.25"]])
MILLIMETRES = (["LOCA_ID", "LOCA_GL"], ["", "mm"], ["ID", "0DP"], [["BH4", "4000"]])
MILLIMETRES_SWAPPED = (["LOCA_GL", "LOCA_ID"], ["mm", ""], ["0DP", "ID"], [["4000", "BH4"]])
WHOLE_METRES = (["LOCA_ID", "LOCA_GL"], ["", "m"], ["ID", "0DP"], [["BH4", "4"]])
METRES_SWAPPED = (["LOCA_GL", "LOCA_ID"], ["m", ""], ["2DP", "ID"], [["2.00", "BH2"]])


def unit_clash(second="mm"):
    return ("group LOCA is written in blocks with different UNIT rows (GROUP rows on lines 7 and 13) and cannot be "
            f'read as one table: the block on line 7 gives LOCA_GL the UNIT "m" and the block on line 13 (the '
            f'table\'s columns) gives it "{second}"')


@pytest.mark.parametrize("second, row, noun", [(MILLIMETRES, "UNIT", "units"), (WHOLE_METRES, "TYPE", "TYPEs")])
def test_merge_and_diff_refuse_blocks_whose_unit_or_type_rows_differ(native, second, row, noun):
    # Read as one table, BH1's 1.25 would be written under mm or 0DP: a relabelled value.
    data = loca_blocks(METRES, second)
    clash = f"group LOCA is written in blocks with different {row} rows (GROUP rows on lines 7 and 13)"
    r = native.merge_files([document(PROJ).encode(), data])
    assert (r["ok"], r["error_kind"], r["exit_code"]) == (False, "not_ags4", 4)
    assert r["error"].startswith(f"input 1: {clash}, so its rows do not share one set of {noun}")
    r = native.diff_files(data, loca_blocks(METRES))
    assert (r["ok"], r["error_kind"], r["exit_code"]) == (False, "not_ags4", 4)
    assert r["error"].startswith(f"a: {clash}, so its rows do not share one set of {noun}")


@pytest.mark.parametrize("second", [MILLIMETRES, MILLIMETRES_SWAPPED], ids=["same order", "other order"])
def test_table_for_refuses_blocks_whose_units_differ(native, second):
    reading = native.parse_arrow(data=loca_blocks(METRES, second))["_handle"]
    for flags in ({}, {"with_keys": False, "content_hash": True}):
        with pytest.raises(ValueError) as info:
            reading.table_for("LOCA", **flags)
        assert str(info.value) == "arrow batch for LOCA: " + unit_clash()


def test_table_for_names_the_type_that_differs(native):
    reading = native.parse_arrow(data=loca_blocks(METRES, WHOLE_METRES))["_handle"]
    with pytest.raises(ValueError) as info:
        reading.table_for("LOCA")
    assert str(info.value) == (
        "arrow batch for LOCA: group LOCA is written in blocks with different TYPE rows (GROUP rows on lines 7 and 13) "
        'and cannot be read as one table: the block on line 7 gives LOCA_GL the TYPE "2DP" and the block on line 13 '
        '(the table\'s columns) gives it "0DP"')


def test_fix_file_fixes_a_value_under_the_type_of_its_own_block(native):
    first = (["LOCA_ID", "LOCA_GL"], ["", "m"], ["ID", "2DP"], [["BH1", "1.5"]])
    r = native.fix_file(data=loca_blocks(first, WHOLE_METRES))
    assert r["ok"] is True
    fixed = r["fixed"].decode()
    assert '"DATA","BH1","1.50"\r\n' in fixed
    assert '"DATA","BH4","4"\r\n' in fixed


def test_a_later_block_of_header_rows_alone_relabels_no_row(native):
    # The second block is a GROUP row and a TYPE row: the rows before it keep their own 2DP.
    data = loca_blocks(METRES) + b'\r\n"GROUP","LOCA"\r\n"TYPE","ID","0DP"\r\n'
    assert native.parse_arrow(data=data)["_handle"].table_for("LOCA", with_keys=False).to_pylist() == [
        {"LOCA_ID": "BH1", "LOCA_GL": 1.25}]
    loca = native.parse_primitives(data=data)["groups"]["LOCA"]
    assert (loca["types"], loca["type_line"]) == (["ID", "2DP"], 10)


# ---- every reader that returns a group's rows ------------------------------------------------

def sheet_rows(workbook):
    openpyxl = pytest.importorskip("openpyxl")
    rows = [[c.value or "" for c in row] for row in openpyxl.load_workbook(io.BytesIO(workbook))["LOCA"].iter_rows()]
    return rows[0][1:], [r[1:] for r in rows if r[0] == "DATA"]


def parse_failure(r):
    assert (r["ok"], r["error_kind"], r["exit_code"]) == (False, "not_ags4", 4)
    return r["error"]


def read_primitives(native, data, tmp_path):
    r = native.parse_primitives(data=data)
    if not r["ok"]:
        return parse_failure(r)
    g = r["groups"]["LOCA"]
    return g["headings"], [row["values"] for row in g["rows"]]


def read_compat(native, data, tmp_path):
    r = native.parse_compat_arrow(data=data)
    if not r["ok"]:
        return parse_failure(r)
    g = r["groups"]["LOCA"]
    rows = [list(row.values())[1:] for row in g["table"].to_pylist() if row["HEADING"] == "DATA"]
    return g["headings"], rows


def read_raw(native, data, tmp_path):
    path = tmp_path / "blocks.ags"
    path.write_bytes(data)
    try:
        g = native.read_groups_raw(str(path))["groups"]["LOCA"]
    except ValueError as e:
        return str(e)
    return g["headings"], g["rows"]


def read_emitted(native, data, tmp_path):
    try:
        text = native.parse_arrow(data=data)["_handle"].emit()
    except ValueError as e:
        return str(e)
    return read_primitives(native, text.encode(), tmp_path)


def read_table(native, data, tmp_path):
    try:
        table = native.parse_arrow(data=data)["_handle"].table_for("LOCA", with_keys=False)
    except ValueError as e:
        assert str(e).startswith("arrow batch for LOCA: ")
        return str(e).removeprefix("arrow batch for LOCA: ")
    return table.column_names, [["" if v is None else f"{v:.2f}" if isinstance(v, float) else v
                                 for v in row.values()] for row in table.to_pylist()]


def spreadsheet(convert):
    def read(native, data, tmp_path):
        try:
            workbook = convert(native, data, tmp_path)
        except RuntimeError as e:
            assert str(e).startswith("quendril error (exit 6): ")
            return str(e).removeprefix("quendril error (exit 6): ")
        return sheet_rows(workbook)
    return read


def to_excel(native, data, tmp_path):
    source, book = tmp_path / "blocks.ags", tmp_path / "blocks.xlsx"
    source.write_bytes(data)
    native.ags4_to_excel(str(source), str(book))
    return book.read_bytes()


READERS = {
    "parse_primitives": read_primitives,
    "parse_compat_arrow": read_compat,
    "read_groups_raw": read_raw,
    "Reading.emit": read_emitted,
    "table_for": read_table,
    "ags4_bytes_to_xlsx": spreadsheet(lambda native, data, tmp_path: native.ags4_bytes_to_xlsx(data)[0]),
    "ags4_to_excel": spreadsheet(to_excel),
}
BY_NAME = (["LOCA_GL", "LOCA_ID"], [["1.25", "BH1"], ["2.00", "BH2"]])
DOCUMENTS = {
    # Every reader reads BH1's block by heading name, under the last HEADING row.
    "other order": (loca_blocks(METRES, METRES_SWAPPED), BY_NAME),
    # Blocks whose units differ, in either order: every reader refuses with table_for's text.
    "units differ": (loca_blocks(METRES, MILLIMETRES), unit_clash()),
    "units differ, other order": (loca_blocks(METRES, MILLIMETRES_SWAPPED), unit_clash()),
    # A block without a UNIT row beside one with: its values have no unit of their own.
    "no UNIT row": (loca_blocks(METRES, METRES_SWAPPED).replace(b'"UNIT","m",""\r\n', b""),
                    "group LOCA is written in blocks with different UNIT rows (GROUP rows on lines 7 and 13) and "
                    "cannot be read as one table: the block on line 7 has a UNIT row and the block on line 13 (the "
                    "table's columns) has none"),
    # A block naming a heading the last HEADING row lacks, as table_for refused before.
    "headings differ": (loca_blocks(METRES, (["LOCA_ID"], [""], ["ID"], [["BH2"]])),
                        "group LOCA is written in blocks with different HEADING rows (GROUP rows on lines 7 and 13) "
                        "and cannot be read as one table: the block on line 7 names LOCA_GL, which the HEADING row "
                        "of the block on line 13 (the table's columns) lacks"),
}


@pytest.mark.parametrize("document_name", list(DOCUMENTS))
@pytest.mark.parametrize("reader", list(READERS))
def test_no_reader_returns_a_value_under_another_blocks_heading(native, tmp_path, reader, document_name):
    data, expected = DOCUMENTS[document_name]
    assert READERS[reader](native, data, tmp_path) == expected
