"""Every writer of a parsed document writes what the parse read, or refuses by name.

Reading.emit(), merge_files and the XLSX writer never cut a DATA, UNIT or TYPE row to the heading
count, never let a second HEADING, UNIT or TYPE row of a block replace the first, and never drop a
line with an unknown tag, a row before the first GROUP row, fields after a GROUP row's code or the
text a field's quoting cut off (after its closing quote, or past a quote left open): each
such document is refused with a text naming the group (where there is one) and the line, the same
words from every writer ("written back" for the emit and the merge, "converted" for the workbook).
diff_files never calls two rows equal whose cells differ: it refuses a row longer than its HEADING
row as the merge does where it pairs rows by their KEY cells (a group without KEY headings pairs
its rows by every cell, those past the headings included), and a row whose quoting lost text (after
a field's closing quote) where the other document does not lose the same text there: the row it
pairs with, or a row of the same kind and group for a GROUP, HEADING, UNIT or TYPE row. Where both
lose the same text, the delta reads the rest as before.

Allowed, each with its reason:
- surplus UNIT, TYPE and GROUP fields that are empty hold nothing: they are cut;
- blank lines and lines of empty fields hold nothing: they are skipped;
- short UNIT, TYPE and DATA rows are padded;
- the XLSX writer reads its input with the strict raw reader, which already refuses a long DATA row
  and a known row before the first GROUP row in its own words (read_groups_raw's);
- a heading named twice is held whole (two columns) and re-emitted so; the merge and the XLSX writer,
  which read a group's columns by heading name, refuse it in their own words.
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


# ---- text lost to quoting: diff_files -------------------------------------------------------------

def loca(*rows, headings=("LOCA_ID", "LOCA_REM", "LOCA_GL")):
    """LOCA alone in a document (lines 1 to 4, rows from 5); a row given as a str is taken as written."""
    units = {"LOCA_GL": "m"}
    types = {"LOCA_ID": "ID", "LOCA_GL": "2DP"}
    return document(group("LOCA", list(headings), rows, units=[units.get(h, "") for h in headings],
                          types=[types.get(h, "X") for h in headings]))


AREA = '"DATA","BH1","Area "{}" Development","1.00"'  # LOCA_REM reads as "Area "
BH2 = ["BH2", "b", "2.00"]
AFTER_QUOTE = ("{name}: {tag} row at line {line} in group LOCA has text after the closing quote of field {field} "
               "(AGS4 Rule 5) \u2014 the field ends at that quote and the text after it belongs to no field, so this "
               "row cannot be compared whole; the usual cause is a quote inside a value that is not doubled (\"\").")
# (a, b, the refusal's {name}, {tag}, {line} and {field}, or the changed cells of the delta)
QUOTE_LOSS = {
    "only the lost text differs": (loca(AREA.format("C"), BH2), loca(AREA.format("D"), BH2), ("a", "DATA", 5, 2)),
    "b alone loses text": (loca(["BH1", "Area C Development", "1.00"], BH2), loca(AREA.format("C"), BH2),
                           ("b", "DATA", 5, 2)),
    "a row that lost text is gone": (loca(BH2, AREA.format("C")), loca(BH2), ("a", "DATA", 6, 2)),
    "a row that lost text is new": (loca(BH2), loca(BH2, AREA.format("C")), ("b", "DATA", 6, 2)),
    # The field named is the one whose lost text differs, not the first that lost text.
    "one of two fields differs": (loca('"DATA","BH"1","Area "C" Development","1.00"'),
                                  loca('"DATA","BH"1","Area "D" Development","1.00"'), ("a", "DATA", 5, 2)),
    "a HEADING row's lost text differs": (loca(BH2).replace('"LOCA_GL"', '"LOCA_GL"x'),
                                          loca(BH2).replace('"LOCA_GL"', '"LOCA_GL"y'), ("a", "HEADING", 2, 3)),
    # The same lost text in both: the delta reads the rest of the rows as before.
    "the same lost text, another cell changed": (loca(AREA.format("C"), BH2),
                                                 loca(AREA.format("C").replace("1.00", "1.50"), BH2),
                                                 [("LOCA_GL", "1.00", "1.50")]),
    "the same lost text on a HEADING row": (loca(BH2).replace('"LOCA_GL"', '"LOCA_GL"x'),
                                            loca(["BH2", "c", "2.00"]).replace('"LOCA_GL"', '"LOCA_GL"x'),
                                            [("LOCA_REM", "b", "c")]),
    "the same lost text, the row moved": (loca(AREA.format("C"), BH2), loca(BH2, AREA.format("C")), []),
    # Matched by heading: the second block names its headings in another order.
    "the same lost text under a block in another order": (
        loca(AREA.format("C"), BH2),
        loca(BH2) + "\r\n" + loca('"DATA","1.00","Area "C" Development","BH1"',
                                  headings=("LOCA_GL", "LOCA_REM", "LOCA_ID")), []),
    # A quote left open loses nothing: its cell holds the rest of the line.
    "a quote left open": (loca('"DATA","BH1","a, b', BH2), loca('"DATA","BH1","a, c', BH2),
                          [("LOCA_REM", "a, b", "a, c")]),
}


@pytest.mark.parametrize("a, b, expected", QUOTE_LOSS.values(), ids=QUOTE_LOSS)
def test_diff_refuses_where_the_text_lost_to_quoting_differs(native, a, b, expected):
    result = native.diff_files(a.encode(), b.encode())
    if isinstance(expected, tuple):
        name, tag, line, field = expected
        assert (result["ok"], result.get("error_kind"), result.get("exit_code"), result.get("error")) == (
            False, "not_ags4", 4, AFTER_QUOTE.format(name=name, tag=tag, line=line, field=field)), result
        return
    assert result["ok"], result
    delta = json.loads(result["delta_json"])
    assert (delta["total_added"], delta["total_removed"]) == (0, 0)
    assert [(c["heading"], c["a"], c["b"]) for g in delta["groups"] for row in g["rows"] for c in row["cells"]] == (
        expected)


def test_help_names_the_refusal_of_text_lost_to_quoting(native):
    """help() of each call that refuses a row for the text after a field's closing quote says so."""
    emit = type(native.parse_arrow(data=BASE.encode())["_handle"]).emit
    for call in (emit, native.merge_files, native.diff_files):
        assert "closing quote" in " ".join(call.__doc__.split()), call.__name__
