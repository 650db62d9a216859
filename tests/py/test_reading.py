"""parse_arrow, the Reading handle, table_for and emit."""
import gc
import os
import subprocess
import sys

import pytest

from ags_text import document, group, record

pa = pytest.importorskip("pyarrow")

SAMPLE_GROUPS = ["PROJ", "TRAN", "UNIT", "TYPE", "ABBR", "LOCA", "SAMP", "LLPL"]


def doc(*groups):
    """An AGS4 text from groups given as lists of rows (lists of cells)."""
    return document(*[[record(*row) for row in rows] for rows in groups])


LOCA = [
    ["GROUP", "LOCA"],
    ["HEADING", "LOCA_ID", "LOCA_GL", "LOCA_STAR"],
    ["UNIT", "", "m", "yyyy-mm-dd"],
    ["TYPE", "ID", "2DP", "DT"],
    ["DATA", " BH1 ", "12.50", "2024-05-01"],
    ["DATA", "BH1", "abc", ""],
]
GEOL = [
    ["GROUP", "GEOL"],
    ["HEADING", "LOCA_ID", "GEOL_TOP", "GEOL_BASE"],
    ["UNIT", "", "m", "m"],
    ["TYPE", "ID", "2DP", "2DP"],
    ["DATA", "BH1", "0.00", "1.20"],
]


def test_metadata_and_handle(native, fixtures):
    r = native.parse_arrow(path=str(fixtures / "ags" / "sample.ags"))
    assert list(r) == ["ok", "group_order", "tran_ags", "groups", "_handle"]
    assert r["ok"] is True and r["group_order"] == SAMPLE_GROUPS and r["tran_ags"] == "4.1.1"
    loca = r["groups"]["LOCA"]
    assert list(loca) == ["group_line", "heading_line", "unit_line", "type_line", "headings", "units", "types",
                          "line_numbers"]
    assert loca["line_numbers"] == [47, 48]
    handle = r["_handle"]
    assert type(handle).__name__ == "Reading" and type(handle).__module__ == "builtins"
    assert not hasattr(native, "Reading") and "Reading" not in native.__all__
    # every handle shares one type object
    assert type(native.parse_arrow(text=doc(LOCA))["_handle"]) is type(handle)


@pytest.mark.parametrize(
    "kwargs, kind, message",
    [
        ({}, "bad_args", "one of path, text, or data is required"),
        ({"text": "x", "encoding": "cp1252x"}, "bad_args", "unknown encoding cp1252x"),
        ({"encoding": "cp1252x"}, "bad_args", "unknown encoding cp1252x"),
        ({"text": "no groups here\r\n"}, "not_ags4", "not a parseable AGS4 file: no GROUP rows found"),
    ],
)
def test_failures_come_back_as_failure_dicts(native, kwargs, kind, message):
    r = native.parse_arrow(**kwargs)
    assert list(r) == ["ok", "error_kind", "error", "exit_code"]
    assert (r["ok"], r["error_kind"], r["error"]) == (False, kind, message)
    assert r["exit_code"] == {"bad_args": 5, "not_ags4": 4}[kind]


def test_missing_file_and_path_wins_over_text(native, tmp_path):
    r = native.parse_arrow(path=str(tmp_path / "nope.ags"), text=doc(LOCA))
    assert (r["error_kind"], r["exit_code"]) == ("not_found", 3)
    good = tmp_path / "good.ags"
    good.write_text(doc(GEOL))
    assert native.parse_arrow(path=str(good), text=doc(LOCA))["group_order"] == ["GEOL"]


def test_table_for_types_keys_and_nulls(native):
    h = native.parse_arrow(text=doc(LOCA, GEOL))["_handle"]
    loca = h.table_for("LOCA")
    assert loca.column_names == ["_id", "_parent_id", "LOCA_ID", "LOCA_GL", "LOCA_STAR"]
    assert [f.type for f in loca.schema] == [pa.string(), pa.string(), pa.string(), pa.float64(), pa.timestamp("us")]
    assert loca.schema.metadata is None
    ids = loca.column("_id").to_pylist()
    # trimmed key values give one identifier; the vector is fixed
    assert ids == ["a7025a6f-d9b8-83b6-8fad-81c0c744edbc"] * 2
    # LOCA's parent PROJ is keyed by PROJ_ID, which LOCA does not carry
    assert loca.column("_parent_id").to_pylist() == ["69cf6838-e79e-810a-bbf3-45bbf31790c7"] * 2
    assert loca.column("LOCA_GL").to_pylist() == [12.5, None]
    assert loca.column("LOCA_STAR").null_count == 1
    geol = h.table_for("GEOL")
    assert geol.column("_parent_id").to_pylist() == [ids[0]]
    assert h.table_for("GEOL", with_keys=False).column_names[0] == "LOCA_ID"
    assert h.table_for("XXXX") is None and h.table_for("loca") is None


def test_unknown_group_without_file_keys_has_no_identifiers(native):
    zzzz = [["GROUP", "ZZZZ"], ["HEADING", "ZZZZ_A", "ZZZZ_B"], ["UNIT", ""], ["TYPE", "0DP"],
            ["DATA", "7", "x"], ["DATA", "8"]]
    t = native.parse_arrow(text=doc(zzzz))["_handle"].table_for("ZZZZ")
    # short TYPE and UNIT rows: the missing column is text; short rows give nulls
    assert t.column_names == ["ZZZZ_A", "ZZZZ_B"]
    assert t.schema.field("ZZZZ_A").type == pa.int64() and t.schema.field("ZZZZ_B").type == pa.string()
    assert t.column("ZZZZ_B").to_pylist() == ["x", None]


def test_duplicate_headings_give_two_columns_and_the_later_keys(native):
    dup = [["GROUP", "GEOL"], ["HEADING", "LOCA_ID", "LOCA_ID"], ["UNIT", "", ""], ["TYPE", "ID", "ID"],
           ["DATA", "A", "BH1"]]
    one = [["GROUP", "GEOL"], ["HEADING", "LOCA_ID"], ["UNIT", ""], ["TYPE", "ID"], ["DATA", "BH1"]]
    t = native.parse_arrow(text=doc(dup))["_handle"].table_for("GEOL")
    assert t.column_names[2:] == ["LOCA_ID", "LOCA_ID"]
    parent = native.parse_arrow(text=doc(one))["_handle"].table_for("GEOL").column("_parent_id")
    assert t.column("_parent_id").equals(parent)


@pytest.mark.parametrize("flags", [{}, {"with_keys": False}, {"content_hash": True},
                                   {"with_keys": False, "content_hash": True}])
@pytest.mark.parametrize("heading, why", [
    ([], "has no HEADING row (GROUP row on line 8)"),
    ([["HEADING"]], "has a HEADING row that names no heading (line 9)"),
], ids=["no HEADING row", "no heading in it"])
@pytest.mark.parametrize("rows", [[["DATA", "BH1", "0.00", "1.00", "Clay"]], []], ids=["rows", "no rows"])
def test_table_for_refuses_a_group_without_headings(native, flags, heading, why, rows):
    # Rows without headings have no column to go to: never a table of identifiers alone.
    reading = native.parse_arrow(text=doc(LOCA, [["GROUP", "DETL"], *heading, *rows]))["_handle"]
    with pytest.raises(RuntimeError) as info:
        reading.table_for("DETL", **flags)
    assert str(info.value) == (f"arrow batch for DETL: group DETL {why}, so its DATA rows have no headings to be "
                               "read under")


def test_argument_errors(native):
    h = native.parse_arrow(text=doc(LOCA))["_handle"]
    with pytest.raises(TypeError) as info:
        h.table_for(5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'code'"]
    with pytest.raises(TypeError, match=r"^Reading.table_for\(\) missing 1 required positional argument: 'code'$"):
        h.table_for()
    with pytest.raises(TypeError):
        type(h)()
    with pytest.raises(TypeError):
        h.table_for("LOCA", with_keys=1)


def test_emit_writes_one_group_per_code_padded_and_quoted(native):
    twice = doc(
        [["GROUP", "GEOL"], ["HEADING", "LOCA_ID", "GEOL_TOP"], ["DATA", 'say "hi"', "1.50"]],
        [["GROUP", "LOCA"], ["HEADING", "LOCA_ID"], ["DATA", "BH1"]],
        [["GROUP", "GEOL"], ["HEADING", "LOCA_ID", "GEOL_TOP"], ["DATA", "BH2"]],
    )
    out = native.parse_arrow(text=twice)["_handle"].emit()
    assert out == (
        '"GROUP","GEOL"\r\n"HEADING","LOCA_ID","GEOL_TOP"\r\n"UNIT","",""\r\n"TYPE","",""\r\n'
        '"DATA","say ""hi""","1.50"\r\n"DATA","BH2",""\r\n\r\n'
        '"GROUP","LOCA"\r\n"HEADING","LOCA_ID"\r\n"UNIT",""\r\n"TYPE",""\r\n"DATA","BH1"\r\n'
    )


LINE_BREAK = ("{row} (AGS4 Rule 6) \u2014 re-emitted parsed cells cannot contain an embedded CR/LF; fix_file folds "
              "line breaks inside fields into spaces.")
TWO_LINES = '"two\r\nlines"'
PROJ_P1_ROWS = [["GROUP", "PROJ"], ["HEADING", "PROJ_ID"], ["DATA", "P1"]]  # lines 1 to 3
LOCA_REM = [["GROUP", "LOCA"], ["HEADING", "LOCA_ID", "LOCA_REM"], ["UNIT", "", ""], ["TYPE", "ID", "X"],
            ["DATA", "BH1", "a"], ["DATA", "BH2", "b"]]  # lines 1 to 6, or 5 to 10 after PROJ_P1_ROWS


@pytest.mark.parametrize("text, row", [
    # A row is named by the line it starts on, and its group by its code.
    (doc(PROJ_P1_ROWS, LOCA_REM).replace('"b"', TWO_LINES),
     "DATA row at line 10 in group LOCA holds a line break under heading LOCA_REM"),
    (doc(PROJ_P1_ROWS, LOCA_REM).replace('"a"', TWO_LINES).replace('"b"', TWO_LINES),
     "DATA row at line 9 in group LOCA holds a line break under heading LOCA_REM"),
    (doc(LOCA_REM).replace('"UNIT","",""', '"UNIT","",' + TWO_LINES),
     "UNIT row at line 3 in group LOCA holds a line break under heading LOCA_REM"),
    (doc(LOCA_REM).replace('"TYPE","ID","X"', '"TYPE",' + TWO_LINES + ',"X"'),
     "TYPE row at line 4 in group LOCA holds a line break under heading LOCA_ID"),
    (doc(LOCA_REM).replace('"LOCA_REM"', TWO_LINES),
     "HEADING row at line 2 in group LOCA holds a line break in field 2"),
    (doc(LOCA_REM).replace('"LOCA"', TWO_LINES), "GROUP row at line 1 holds a line break in its group code"),
    # A group in two blocks, the second's headings in another order: written as one table, the
    # row still named by its own line and the heading it stands under.
    (doc(LOCA_REM, [["GROUP", "LOCA"], ["HEADING", "LOCA_REM", "LOCA_ID"], ["UNIT", "", ""], ["TYPE", "X", "ID"],
                    ["DATA", "c", "BH3"]]).replace('"c"', TWO_LINES),
     "DATA row at line 12 in group LOCA holds a line break under heading LOCA_REM"),
], ids=["DATA", "the first of two", "UNIT", "TYPE", "HEADING", "GROUP", "a second block"])
def test_emit_refuses_a_cell_with_a_line_break_naming_its_group_and_line(native, text, row):
    h = native.parse_arrow(text=text)["_handle"]
    with pytest.raises(ValueError) as caught:
        h.emit()
    assert str(caught.value) == LINE_BREAK.format(row=row)


PROJ_P1 = group("PROJ", ["PROJ_ID"], [["P1"]])  # lines 1 to 5; the next group's GROUP row is on line 7
NO_HEADINGS = ", so a re-emit would have no headings to read its DATA rows under. Add the group's HEADING, UNIT and " \
    "TYPE rows, or leave the group out."


@pytest.mark.parametrize("detl, message", [
    (group("DETL", None, [["BH1", "1.00", "note"]]),
     "group DETL has no HEADING row (GROUP row on line 7)" + NO_HEADINGS),
    (group("DETL", [], [["BH1"]]),
     "group DETL has a HEADING row that names no heading (line 8)" + NO_HEADINGS),
    (group("DETL", ["LOCA_ID", "DETL_TOP"], [["BH1", "1.00"], ["BH1", "2.00", "note"]]),
     "row at line 12 in group DETL has 3 field(s) but DETL declares 2 heading(s) (AGS4 Rules 4/5) \u2014 the extra "
     "value(s) belong to no heading, so this row cannot be written back whole; the usual cause is a value "
     "containing a comma that lost its quotes."),
])
def test_emit_refuses_a_group_it_cannot_write_whole(native, detl, message):
    h = native.parse_arrow(text=document(PROJ_P1, detl))["_handle"]
    with pytest.raises(ValueError) as caught:
        h.emit()
    assert str(caught.value) == message
    # A short row is padded, not refused.
    short = group("DETL", ["LOCA_ID", "DETL_TOP", "DETL_DESC"], [["BH1", "1.00"]])
    assert '"DATA","BH1","1.00",""\r\n' in native.parse_arrow(text=document(PROJ_P1, short))["_handle"].emit()


def test_emit_refuses_bytes_the_parse_read_as_replacement_characters(native):
    latin = document(group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", "Caf\u00e9"]])).encode("latin-1")
    h = native.parse_arrow(data=latin)["_handle"]
    with pytest.raises(ValueError) as caught:
        h.emit()
    assert str(caught.value) == (
        "file is not valid UTF-8: the document holds bytes on line 5 that do not decode as UTF-8 (each would stand "
        "as U+FFFD); if it is in another encoding, encoding= (for example windows-1252) reads it")
    # The tables still read them, replaced.
    assert h.table_for("PROJ").column("PROJ_NAME").to_pylist() == ["Caf\ufffd"]
    # Read in its encoding (one that maps every byte), the file writes back whole.
    out = native.parse_arrow(data=latin, encoding="windows-1252")["_handle"].emit()
    assert '"DATA","P1","Caf\u00e9"\r\n' in out


def test_handles_outlive_their_result_and_are_freed(native):
    h = native.parse_arrow(text=doc(LOCA))["_handle"]
    gc.collect()
    assert h.table_for("LOCA").num_rows == 2
    assert not gc.is_tracked(h)


# Reads a document from a FIFO that a thread of the same interpreter fills. The
# thread's open returns only once the call has opened the FIFO, and it needs the
# interpreter lock to write: the call can finish only if it reads without the lock.
FIFO_READER = r"""
import sys, threading
from quendril import _quendril_native as native
fifo, source = sys.argv[1], sys.argv[2]
data = open(source, "rb").read()
def fill():
    with open(fifo, "wb") as f:
        f.write(data)
threading.Thread(target=fill).start()
r = native.parse_arrow(path=fifo)
print(r["ok"], r["_handle"].table_for("LOCA").num_rows)
"""


def test_parse_arrow_releases_the_interpreter_lock(tmp_path):
    source, fifo = tmp_path / "source.ags", tmp_path / "fifo.ags"
    source.write_text(doc(LOCA[:4] + [["DATA", f"BH{i}", "1.00", "2024-05-01"] for i in range(20_000)]))
    os.mkfifo(fifo)
    try:
        # Generous: the call takes milliseconds; with the lock held it never ends.
        done = subprocess.run([sys.executable, "-c", FIFO_READER, str(fifo), str(source)],
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("parse_arrow kept the interpreter lock while it read the FIFO")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "20000"]


def test_content_hash_column_is_last_and_ignores_what_carries_no_value(native):
    base = [["GROUP", "LOCA"], ["HEADING", "LOCA_ID", "LOCA_GL"], ["UNIT", "", "m"], ["TYPE", "ID", "2DP"]]
    t = native.parse_arrow(text=doc(base + [["DATA", " BH1 ", "12.50"], ["DATA", "", ""]]))["_handle"]
    table = t.table_for("LOCA", content_hash=True)
    assert table.column_names[:2] == ["_id", "_parent_id"] and table.column_names[-1] == "_content_hash"
    assert not table.schema.field("_content_hash").nullable
    assert table.column("_content_hash").to_pylist() == [
        "9ff6c88d-ff3c-8de5-bea8-85177d39519d",
        "8c922d2a-7d11-892c-b01c-4bfac2b010ae",
    ]
    # reordered columns, an added blank column and "12.5" for "12.50" hash alike
    other = [["GROUP", "LOCA"], ["HEADING", "LOCA_GL", "LOCA_ID", "LOCA_REM"], ["UNIT", "m", "", ""],
             ["TYPE", "2DP", "ID", "X"], ["DATA", "12.5", "BH1", ""]]
    again = native.parse_arrow(text=doc(other))["_handle"].table_for("LOCA", content_hash=True)
    assert again.column("_content_hash")[0] == table.column("_content_hash")[0]


def test_importing_pyarrow_after_the_module_is_safe():
    # The module's allocator must not leak into libraries loaded after it.
    import subprocess
    import sys

    code = "from quendril import _quendril_native as n; import pyarrow; " \
           "print(n.parse_arrow(text='\"GROUP\",\"A\"\\r\\n\"HEADING\",\"X\"\\r\\n\"DATA\",\"1\"\\r\\n')['_handle'].table_for('A').num_rows)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "1"), done.stderr


def test_integer_columns_read_every_spelling_exactly(native, fixtures):
    # The fixture's 0DP column spells numbers near 2^63 plainly and with exponents.
    path = fixtures / "ags" / "integer_spellings.ags"
    t = native.parse_arrow(path=str(path))["_handle"].table_for("TEST")
    assert t.schema.field("TEST_CNT").type == pa.int64()
    expected = [9223372036854775800, 9223372036854775800, 9223372036854775800, -9223372036854775808, None, 1]
    assert t.column("TEST_CNT").to_pylist() == expected
    # The same reader serves parse_value.
    cells = [row["values"][1] for row in native.parse_primitives(path=str(path))["groups"]["TEST"]["rows"]]
    assert [native.parse_value(c, "0DP") for c in cells] == expected


def test_groups_the_dict_defines_keep_their_keys_whichever_thread_asks_first(native):
    # The file's DICT is read once for every table of a Reading: tables asked for on eight threads
    # at once are those of a Reading of its own for each group, parent identifiers included.
    from concurrent.futures import ThreadPoolExecutor

    codes = [f"ZZ{a}{b}" for a in "ABCD" for b in "ABCD"]
    dict_group = [["GROUP", "DICT"], ["HEADING", "DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_PGRP"],
                  ["UNIT", "", "", "", "", ""], ["TYPE", "PA", "X", "X", "PA", "X"]]
    for code in codes:
        dict_group += [["DATA", "GROUP", code, "", "", "LOCA"], ["DATA", "HEADING", code, "LOCA_ID", "KEY", ""],
                       ["DATA", "HEADING", code, f"{code}_DPTH", "KEY", ""],
                       ["DATA", "HEADING", code, f"{code}_DPTH", "OTHER", ""]]  # the first definition wins
    groups = [[["GROUP", code], ["HEADING", "LOCA_ID", f"{code}_DPTH"], ["UNIT", "", "m"], ["TYPE", "ID", "2DP"],
               ["DATA", "BH1", "1.00"], ["DATA", "BH1", "2.00"]] for code in codes]
    text = doc(dict_group, LOCA, *groups)
    handle = native.parse_arrow(text=text)["_handle"]
    with ThreadPoolExecutor(8) as pool:
        shared = list(pool.map(handle.table_for, codes))
    for code, table in zip(codes, shared):
        alone = native.parse_arrow(text=text)["_handle"].table_for(code)
        assert table.column_names[:2] == ["_id", "_parent_id"] and table.equals(alone), code
    assert shared[0].column("_id")[0] != shared[0].column("_id")[1]
