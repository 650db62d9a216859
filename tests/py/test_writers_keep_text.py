"""Every writer of a parsed document writes what the parse read, or refuses by name.

Reading.emit(), merge_files and the XLSX writer never cut a DATA, UNIT or TYPE row to the heading
count, never let a second HEADING, UNIT or TYPE row of a block replace the first, and never drop a
line with an unknown tag, a row before the first GROUP row or fields after a GROUP row's code: each
such document is refused with a text naming the group (where there is one) and the line, the same
words from every writer ("written back" for the emit and the merge, "converted" for the workbook).
diff_files never calls two rows equal whose cells differ: it refuses a row longer than its HEADING
row as the merge does where it pairs rows by their KEY cells (a group without KEY headings pairs
its rows by every cell, those past the headings included).

Allowed, each with its reason:
- surplus UNIT, TYPE and GROUP fields that are empty hold nothing: they are cut;
- blank lines and lines of empty fields hold nothing: they are skipped;
- short UNIT, TYPE and DATA rows are padded;
- the XLSX writer reads its input with the strict raw reader, which already refuses a long DATA row
  and a known row before the first GROUP row in its own words (read_groups_raw's).
"""
import json

import pytest

from ags_text import crlf, document, group, record

PROJ = group("PROJ", ["PROJ_ID"], [["P1"]], types=["ID"])  # lines 1 to 5
LOCA_HEAD = [record("GROUP", "LOCA"), record("HEADING", "LOCA_ID", "LOCA_REM")]  # lines 7 and 8
UNIT, TYPE = record("UNIT", "", ""), record("TYPE", "ID", "X")
LOCA = group("LOCA", ["LOCA_ID", "LOCA_REM"], [["BH1", "a"]], types=["ID", "X"])  # lines 7 to 11
BASE = document(PROJ, LOCA)

LONG_HEADER_ROW = ("{tag} row at line {line} in group PROJ has 2 field(s) but PROJ declares 1 heading(s) (AGS4 Rule 4) "
                   "\u2014 the extra value(s) belong to no heading, so this row cannot be {outcome} whole; the usual "
                   "cause is a heading left out of the HEADING row.")
SECOND_ROW = ("group LOCA has a second {tag} row in one block (lines {first} and {line}) \u2014 a group has one {tag} "
              "row, so the one on line {first} cannot be {outcome}; delete the row that is wrong.")
NOT_A_ROW = ("line {line}{where} is not a GROUP, HEADING, UNIT, TYPE or DATA row, so it cannot be {outcome}; correct "
             "its tag or delete the line.")
RAW_RAGGED = (" Re-read with ExcessFields::Truncate to discard them deliberately.")


def ragged(outcome, line=11, group="LOCA", fields=3, headings=2):
    return (f"row at line {line} in group {group} has {fields} field(s) but {group} declares {headings} heading(s) "
            f"(AGS4 Rules 4/5) \u2014 the extra value(s) belong to no heading, so this row cannot be {outcome}; the "
            "usual cause is a value containing a comma that lost its quotes.")


# (shape, document, the emit's refusal with {outcome}, or None where the document writes whole)
SHAPES = [
    ("long DATA row", document(PROJ, group("LOCA", ["LOCA_ID", "LOCA_REM"], [["BH1", "a", "EXTRA"]],
                                           types=["ID", "X"])),
     ragged("{outcome} whole")),
    ("long UNIT row", document(group("PROJ", ["PROJ_ID"], [["P1"]], units=["", "kPa"], types=["ID"]), LOCA),
     LONG_HEADER_ROW.format(tag="UNIT", line=3, outcome="{outcome}")),
    ("long TYPE row", document(group("PROJ", ["PROJ_ID"], [["P1"]], types=["ID", "2DP"]), LOCA),
     LONG_HEADER_ROW.format(tag="TYPE", line=4, outcome="{outcome}")),
    ("second UNIT row", document(PROJ, LOCA_HEAD + [UNIT, record("UNIT", "", "m"), TYPE, record("DATA", "BH1", "a")]),
     SECOND_ROW.format(tag="UNIT", first=9, line=10, outcome="{outcome}")),
    ("second TYPE row", document(PROJ, LOCA_HEAD + [UNIT, record("TYPE", "ID", "PA"), TYPE,
                                                    record("DATA", "BH1", "a")]),
     SECOND_ROW.format(tag="TYPE", first=10, line=11, outcome="{outcome}")),
    # Rows before the second HEADING row would be written under its names.
    ("second HEADING row", document(PROJ, LOCA_HEAD + [UNIT, TYPE, record("DATA", "BH1", "a"),
                                                       record("HEADING", "LOCA_ID", "LOCA_NOTE"),
                                                       record("DATA", "BH2", "b")]),
     SECOND_ROW.format(tag="HEADING", first=8, line=12, outcome="{outcome}")),
    ("unknown tag in a group", document(PROJ, LOCA + [record("NOTE", "kept?")]),
     NOT_A_ROW.format(line=12, where=" in group LOCA", outcome="{outcome}")),
    ("unknown tag before the first GROUP row", crlf(record("NOTE", "kept?")) + BASE,
     NOT_A_ROW.format(line=1, where=" (before the first GROUP row)", outcome="{outcome}")),
    ("DATA row before the first GROUP row", crlf(record("DATA", "x")) + BASE,
     "DATA row at line 1 stands before the first GROUP row and belongs to no group, so it cannot be {outcome}; move "
     "it into its group or delete it."),
    ("UNIT row before the first GROUP row", crlf(record("UNIT", "m")) + BASE,
     "UNIT row at line 1 stands before the first GROUP row and belongs to no group, so it cannot be {outcome}; move "
     "it into its group or delete it."),
    ("fields after the GROUP row's code", BASE.replace('"GROUP","PROJ"', '"GROUP","PROJ","extra"'),
     "GROUP row at line 1 in group PROJ has 2 field(s) but a GROUP row holds the group code alone (AGS4 Rule 4) "
     "\u2014 the extra value(s) belong to nothing, so this row cannot be {outcome} whole; remove the field(s) after "
     "the group code."),
    # The earliest line decides, whatever the group.
    ("two shapes", document(group("PROJ", ["PROJ_ID"], [["P1", "x"]], units=["", "kPa"], types=["ID"]), LOCA),
     LONG_HEADER_ROW.format(tag="UNIT", line=3, outcome="{outcome}")),
    # Nothing of these is lost.
    ("empty surplus fields", document(group("PROJ", ["PROJ_ID"], [["P1"]], units=["", ""], types=["ID", ""]),
                                      LOCA).replace('"GROUP","PROJ"', '"GROUP","PROJ",""'), None),
    ("lines of empty fields and blank lines", document(PROJ, " \t\r\n" + crlf(*LOCA[:5], '""', '"",""', ",,",
                                                                             record("DATA", "BH2", "b"))), None),
    ("short rows", document(PROJ, LOCA_HEAD + [record("UNIT"), record("TYPE", "ID"), record("DATA", "BH1")]), None),
]
OUTCOME = {"emit": "written back", "merge_files": "written back", "xlsx": "converted"}
# The strict raw reader behind the XLSX writer refuses these first, in its own words.
XLSX_OWN = {
    "long DATA row": ragged("read faithfully") + RAW_RAGGED,
    "DATA row before the first GROUP row": "schema error: DATA row before any GROUP",
    "UNIT row before the first GROUP row": "schema error: UNIT row before any GROUP",
    "two shapes": ragged("read faithfully", line=5, group="PROJ", fields=2, headings=1) + RAW_RAGGED,
}


def emit(native, data):
    try:
        return "written", native.parse_arrow(data=data)["_handle"].emit().encode()
    except ValueError as e:
        return "refused", str(e)


def merge(native, data):
    result = native.merge_files([BASE.encode(), data])
    if result["ok"]:
        return "written", result["merged"]
    assert (result["error_kind"], result["exit_code"]) == ("not_ags4", 4), result
    return "refused", result["error"]


def xlsx(native, data):
    try:
        workbook, _ = native.ags4_bytes_to_xlsx(data)
    except RuntimeError as e:
        return "refused", str(e)
    return "written", native.xlsx_bytes_to_ags4(workbook)[0]


WRITERS = {"emit": (emit, ""), "merge_files": (merge, "input 1: "), "xlsx": (xlsx, "quendril error (exit 6): ")}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("shape, data, refusal", SHAPES, ids=[s[0] for s in SHAPES])
def test_each_writer_writes_the_text_or_refuses_by_name(native, writer, shape, data, refusal):
    write, prefix = WRITERS[writer]
    outcome, written = write(native, data.encode())
    if writer == "xlsx" and shape in XLSX_OWN:
        assert (outcome, written) == ("refused", prefix + XLSX_OWN[shape])
    elif refusal is not None:
        assert (outcome, written) == ("refused", prefix + refusal.format(outcome=OUTCOME[writer]))
    else:
        assert outcome == "written", written
        for value in (b'"P1"', b'"BH1"'):
            assert value in written


def test_what_holds_nothing_is_cut_and_short_rows_are_padded(native):
    shapes = {shape: data for shape, data, _ in SHAPES}
    empties = native.parse_arrow(data=shapes["empty surplus fields"].encode())["_handle"].emit()
    assert empties.startswith('"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n')
    short = native.parse_arrow(data=shapes["short rows"].encode())["_handle"].emit()
    assert short.endswith('"HEADING","LOCA_ID","LOCA_REM"\r\n"UNIT","",""\r\n"TYPE","ID",""\r\n"DATA","BH1",""\r\n')


# ---- a DATA row longer than its HEADING row: merge_files and diff_files -------------------------

def g(code, headings, rows):
    """A group with blank UNITs and TYPE ID then X, alone in a document (lines 1 to 4, rows from 5)."""
    return document(group(code, headings, rows, types=["ID"] + ["X"] * (len(headings) - 1))).encode()


STAMP = {"tran_issue": "3", "tran_date": "2024-03-01", "tran_producer": "Us", "tran_recipient": "Them",
         "tran_status": "Final"}


@pytest.mark.parametrize("code, headings, first, second", [
    # Keyed: the pair would be compared under the headings both name, the cell past them unseen.
    ("LOCA", ["LOCA_ID", "LOCA_REM"], ["BH1", "a", "EXTRA"], ["BH2", "b"]),
    # Unkeyed: the merge would make one of two rows that differ only past the last heading; the
    # comparison pairs such rows by every cell, those past the headings included.
    ("ZZZZ", ["ZZZZ_A", "ZZZZ_B"], ["1", "2", "x"], ["1", "2"]),
])
def test_merge_and_diff_refuse_a_row_longer_than_its_heading_row(native, code, headings, first, second):
    a, b = g(code, headings, [first]), g(code, headings, [second])
    result = native.merge_files([a, b], **STAMP)
    refusal = ragged("{}", line=5, group=code)
    assert (result["ok"], result.get("error_kind"), result.get("error")) == (
        False, "not_ags4", "input 0: " + refusal.format("written back whole"))
    result = native.merge_files([b, a], **STAMP)
    assert result.get("error") == "input 1: " + refusal.format("written back whole")

    edited = a.replace(first[-1].encode(), b"X")
    for x, y, name in [(a, edited, "a"), (b, edited, "b")]:
        result = native.diff_files(x, y)
        if code == "ZZZZ":
            delta = json.loads(result["delta_json"])
            assert (delta["total_added"], delta["total_removed"], delta["total_changed"]) == (1, 1, 0)
            continue
        assert (result["ok"], result.get("error_kind"), result.get("error")) == (
            False, "not_ags4", name + ": " + refusal.format("compared whole")), result
