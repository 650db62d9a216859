"""Every writer of a parsed document writes what the parse read, or refuses by name.

Reading.emit(), merge_files and the XLSX writer never cut a DATA, UNIT or TYPE row to the heading
count, never let a second HEADING, UNIT or TYPE row of a block replace the first, and never drop a
line with an unknown tag, a row before the first GROUP row, fields after a GROUP row's code or the
text a field's quoting cut off (after its closing quote, or past a quote left open): each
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
  and a known row before the first GROUP row in its own words (read_groups_raw's);
- a heading named twice is held whole (two columns) and re-emitted so; the merge and the XLSX writer,
  which read a group's columns by heading name, refuse it in their own words.

Not mended yet, and marked so: merge_files and the XLSX writer write a field cut off by its quoting
(text after its closing quote, or a quote left open to the line's end) as far as the parse read it.
"""
import json

import pytest

from ags_text import document, group
from lost_text import BASE, SHAPES, ragged

RAW_RAGGED = (" Re-read with ExcessFields::Truncate to discard them deliberately.")
OUTCOME = {"emit": "written back", "merge_files": "written back", "xlsx": "converted"}
# The strict raw reader behind the XLSX writer refuses these first, in its own words.
XLSX_OWN = {
    "long DATA row": ragged("read faithfully") + RAW_RAGGED,
    "DATA row before the first GROUP row": "schema error: DATA row before any GROUP",
    "UNIT row before the first GROUP row": "schema error: UNIT row before any GROUP",
    "HEADING row before the first GROUP row": "schema error: HEADING row before any GROUP",
    "TYPE row before the first GROUP row": "schema error: TYPE row before any GROUP",
    "two shapes": ragged("read faithfully", line=5, group="PROJ", fields=2, headings=1) + RAW_RAGGED,
    "heading named twice": "duplicate heading LOCA_GL in group LOCA (AGS4 Rule 7) \u2014 reading it would silently "
                           "merge two columns; re-read in recovery mode to keep both, suffixed __2, __3, \u2026",
}
# The merge refuses these first, in its own words.
MERGE_OWN = {
    "heading named twice": "group LOCA names the heading LOCA_GL twice (HEADING row on line 8), so a merge would read "
                           "its two columns as one and lose one of them. fix_file's rename_duplicate_heading fix "
                           "renames the repeated one: run it on this file first.",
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
    elif writer == "merge_files" and shape in MERGE_OWN:
        assert (outcome, written) == ("refused", prefix + MERGE_OWN[shape])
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
