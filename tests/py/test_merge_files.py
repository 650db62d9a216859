"""merge_files: arguments and the order of its refusals, every failure kind, the result and
its JSON texts, each option reaching the merge, determinism, input order, merging a file
with itself, real deliveries split by hole and merged back, and the interpreter lock."""
import csv
import io
import json
import os
import re
import subprocess
import sys

import pytest
from ags_text import crlf, document, group
from conftest import other_thread_runs_during
from resident import KEPT_OF_EACH_KIND, MIB, run_measuring

PROJ = crlf(*group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", "Harbour"]], types=["ID", "X"]))
TRAN = ["TRAN_ISNO", "TRAN_DATE", "TRAN_PROD", "TRAN_STAT", "TRAN_AGS", "TRAN_RECV", "TRAN_DLIM", "TRAN_RCON"]


def tran(issue, date):
    return crlf(*group("TRAN", TRAN, [[issue, date, "Us", "Final", "4.1", "Them", "|", "+"]],
                       units=["", "yyyy-mm-dd", "", "", "", "", "", ""], types=["X", "DT", "X", "X", "X", "X", "X", "X"]))


def loca(*rows, gl_type="2DP", gl_unit="m"):
    return crlf(*group("LOCA", ["LOCA_ID", "LOCA_TYPE", "LOCA_GL"], rows, units=["", "", gl_unit],
                       types=["ID", "PA", gl_type]))


def abbr(*rows):
    return crlf(*group("ABBR", ["ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"], rows))


def doc(*groups):
    return document(*groups).encode()


A = doc(PROJ, tran("1", "2024-01-01"), abbr(("LOCA_TYPE", "CP", "Cable percussion")), loca(("BH1", "CP", "10.00")))
B = doc(PROJ, tran("2", "2024-02-01"), abbr(("LOCA_TYPE", "CP", "Cable percussion")),
        loca(("BH1", "CP", "10.50"), ("BH2", "CP", "11.00")))
AGS3 = b'"**PROJ"\r\n"*PROJ_ID"\r\n"121"\r\n'
STAMP = {"tran_issue": "3", "tran_date": "2024-03-01", "tran_producer": "Us", "tran_recipient": "Them",
         "tran_status": "Final"}


def ok(result):
    assert list(result) == ["ok", "merged", "warnings_json", "revisions_json"], result
    return result["merged"], json.loads(result["warnings_json"]), json.loads(result["revisions_json"])


def failure(result):
    assert list(result) == ["ok", "error_kind", "error", "exit_code"], result
    assert result["ok"] is False
    return result["error_kind"], result["exit_code"], result["error"]


def rows_of(native, data, code, encoding=None):
    g = native.parse_primitives(data=data, encoding=encoding)["groups"][code]
    return [dict(zip(g["headings"], r["values"])) for r in g["rows"]]


# ---- arguments ------------------------------------------------------------------------

def test_each_file_may_be_any_bytes_like_value(native):
    expected = native.merge_files([A, B])
    assert native.merge_files((bytearray(A), memoryview(B))) == expected
    assert native.merge_files(files=[list(A), B], recode=None, dict_version=None, encoding=None,
                              tran_issue=None) == expected


@pytest.mark.parametrize("kwargs, message, note", [
    ({"files": "text"}, "a str is not accepted as a sequence of bytes", "files"),
    ({"files": [A, "text"]}, "'str' object is not an instance of 'bytes'", "files"),
    ({"files": None}, "'None' is not an instance of 'Sequence'", "files"),
    ({"files": [A, B], "on_type_clash": None}, "'None' is not an instance of 'str'", "on_type_clash"),
    ({"files": [A, B], "on_missing_tran": None}, "'None' is not an instance of 'str'", "on_missing_tran"),
    ({"files": [A, B], "dict_rows": None}, "'None' is not an instance of 'str'", "dict_rows"),
    ({"files": [A, B], "row_order": None}, "'None' is not an instance of 'str'", "row_order"),
    ({"files": [A, B], "on_code_case": None}, "'None' is not an instance of 'str'", "on_code_case"),
    ({"files": [A, B], "recode": {"LOCA_TYPE": "CP"}}, "'str' object is not an instance of 'dict'", "recode"),
    ({"files": [A, B], "recode": {"LOCA_TYPE": {"CP": 1}}}, "'int' object is not an instance of 'str'", "recode"),
    ({"files": [A, B], "tran_issue": 3}, "'int' object is not an instance of 'str'", "tran_issue"),
])
def test_argument_types(native, kwargs, message, note):
    with pytest.raises(TypeError) as info:
        native.merge_files(**kwargs)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


# ---- failures, in the order they are judged ------------------------------------------------

NO_GROUP = b"no group row here"


@pytest.mark.parametrize("files, options, kind, exit_code, message", [
    # One file is refused before anything else is looked at.
    ([NO_GROUP], {"on_type_clash": "loose"}, "bad_args", 5, "merge needs at least two files"),
    ([A, B], {"on_type_clash": " promoted", "on_missing_tran": "x"}, "bad_args", 5,
     'unknown on_type_clash " promoted"; expected one of error, widen, promote'),
    ([A, B], {"on_missing_tran": "Keep", "dict_rows": "x"}, "bad_args", 5,
     'unknown on_missing_tran "Keep"; expected one of reconcile, error'),
    ([A, B], {"dict_rows": "drop", "row_order": "x"}, "bad_args", 5,
     'unknown dict_rows "drop"; expected one of keep, prune'),
    ([A, B], {"row_order": "keys", "on_code_case": "x"}, "bad_args", 5,
     'unknown row_order "keys"; expected one of input, key'),
    ([A, B], {"on_code_case": "loud", "dict_version": "3.1"}, "bad_args", 5,
     "unknown on_code_case loud; expected one of keep, standard"),
    ([NO_GROUP, NO_GROUP], {"dict_version": "3.1", "encoding": "nope"}, "bad_dict", 5,
     'unknown edition "3.1"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'),
    ([NO_GROUP, NO_GROUP], {"encoding": "nope"}, "bad_args", 5, "unknown encoding nope"),
    # The first input that does not parse is reported, by its number; later ones are not looked at.
    ([A, NO_GROUP, AGS3], {}, "not_ags4", 4, "not a parseable AGS4 file: no GROUP rows found in input 1"),
    ([A, AGS3, NO_GROUP], {}, "unsupported_edition", 4, None),
    # A partial stamp only after every input parsed.
    ([A, NO_GROUP], {"tran_issue": "3"}, "not_ags4", 4, "not a parseable AGS4 file: no GROUP rows found in input 1"),
    ([A, B], {"tran_issue": "3"}, "bad_args", 5,
     "incomplete TRAN: missing date, producer, recipient, status. All five are REQUIRED headings "
     "(TRAN_ISNO/DATE/PROD/RECV/STAT), so a partial stamp would emit a TRAN that fails Rule 10b. Supply all five, "
     "or none to omit TRAN and let Rule 14 report the gap."),
])
def test_refusals_in_order(native, files, options, kind, exit_code, message):
    got = failure(native.merge_files(files, **options))
    assert got[:2] == (kind, exit_code)
    if message is not None:
        assert got[2] == message


@pytest.mark.parametrize("files, options, kind, exit_code, start", [
    ([A, doc(loca(("BH9", "CP", "1.0"), gl_type="1DP"))], {}, "type_conflict", 6,
     'type conflict in LOCA.LOCA_GL: files declared ["1DP", "2DP"]. '),
    ([A, doc(loca(("BH9", "CP", "1.00"), gl_unit="mm"))], {"on_type_clash": "widen"}, "unit_conflict", 6,
     'unit conflict in LOCA.LOCA_GL: files declared ["m", "mm"]. '),
    ([A, B], {"on_missing_tran": "error"}, "missing_tran", 6,
     "no merge TRAN stamp supplied and on_missing_tran=error: "),
    ([A, B], {"recode": {"LOCA_GL": {"1": "2"}}}, "bad_args", 5,
     "recode names LOCA_GL, which no input carries as a PA heading; only PA codes can be recoded"),
    ([A, B], {"recode": {"LOCA_TYPE": {"XX": "CP"}}}, "bad_args", 5,
     "recode maps XX under LOCA_TYPE, but no input uses that code there"),
    ([A, B], {"recode": {"LOCA_TYPE": {"CP": "C\nP"}}}, "bad_args", 5,
     "recode maps CP under LOCA_TYPE to a code holding a line break (CR or LF), which no AGS4 cell may hold"),
    ([A, doc('"GROUP","LOCA"\r\n"HEADING","LOCA_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","BH\n3"\r\n')], {},
     "emit_error", 6, "input 1, group LOCA, heading LOCA_ID, line 5: the cell holds a line break"),
    # A line break in a UNIT, TYPE or HEADING cell is named where it stands, as in a DATA cell.
    ([PROJ.encode(), doc(PROJ, '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_GL"\r\n"UNIT","","m\nm"\r\n'
                               '"TYPE","ID","2DP"\r\n"DATA","BH1","1.00"\r\n')], {},
     "emit_error", 6, "input 1, group LOCA, heading LOCA_GL, line 9: the cell holds a line break"),
    ([PROJ.encode(), doc(PROJ, '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_GL"\r\n"UNIT","","m"\r\n'
                               '"TYPE","ID","2\r\nDP"\r\n"DATA","BH1","1.00"\r\n')], {},
     "emit_error", 6, "input 1, group LOCA, heading LOCA_GL, line 10: the cell holds a line break"),
    ([doc(PROJ, '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA\nGL"\r\n"UNIT","",""\r\n'
              '"TYPE","ID","X"\r\n"DATA","BH1","1.00"\r\n'), PROJ.encode()], {},
     "emit_error", 6, 'input 0, group LOCA, heading "LOCA\\nGL", line 8: the cell holds a line break'),
])
def test_merge_failures_carry_their_kind(native, files, options, kind, exit_code, start):
    got = failure(native.merge_files(files, **options))
    assert got[:2] == (kind, exit_code)
    assert got[2].startswith(start)


def test_a_code_rewrite_that_would_join_two_keyed_rows_is_refused(native):
    samp = ('"GROUP","SAMP"\r\n"HEADING","LOCA_ID","SAMP_TOP","SAMP_REF","SAMP_TYPE","SAMP_ID"\r\n'
            '"UNIT","","m","","",""\r\n"TYPE","ID","2DP","X","PA","ID"\r\n"DATA","BH1","1.00","1","{}","S1"\r\n')
    got = failure(native.merge_files([doc(samp.format("B")), doc(samp.format("U"))],
                                     recode={"SAMP_TYPE": {"B": "BLK", "U": "BLK"}}))
    assert got[:2] == ("key_collision", 6)
    assert got[2].startswith('key collision in SAMP: the requested code rewrite gives the rows ["BH1", "1.00", "1", '
                             '"B", "S1"] (input 0), ["BH1", "1.00", "1", "U", "S1"] (input 1) the same KEY ')


# ---- the result -------------------------------------------------------------------------

def test_result_warnings_and_revisions(native):
    merged, warnings, revisions = ok(native.merge_files([A, B]))
    assert [r["LOCA_GL"] for r in rows_of(native, merged, "LOCA")] == ["10.50", "11.00"]
    assert [w["kind"] for w in warnings] == ["tran_not_stamped"]
    assert warnings[0] == {"kind": "tran_not_stamped", "group": "TRAN", "heading": None,
                           "message": warnings[0]["message"]}
    assert revisions == [{"group": "LOCA", "key": ["BH1"], "changed": ["LOCA_GL"], "winner_file": 1}]
    # Nothing to report: both texts are empty arrays.
    _, warnings, revisions = ok(native.merge_files([A, A], **STAMP))
    assert (warnings, revisions) == ([], [])
    assert ok(native.merge_files([A, A], **STAMP))[0] == ok(native.merge_files([A, A], **STAMP))[0]


def test_the_stamp_makes_the_merged_files_tran(native):
    merged, warnings, _ = ok(native.merge_files([A, B], **STAMP, tran_remarks="final", tran_description="  "))
    (row,) = rows_of(native, merged, "TRAN")
    assert row["TRAN_ISNO"] == "3" and row["TRAN_AGS"] == "4.1"
    assert row["TRAN_REM"] == "Merged from 2 deliveries: ISNO=1 (2024-01-01); ISNO=2 (2024-02-01); final"
    assert "TRAN_DESC" not in row
    assert warnings == []
    # The one TRAN row breaks no rule the inputs do not (they have no UNIT or TYPE group).
    assert native.run_check(data=merged)["findings"] == native.run_check(data=A)["findings"]


def test_every_input_is_decoded_with_the_encoding(native):
    latin = doc(PROJ, loca(("BH\u00e91", "CP", "1.00"))).decode().encode("windows-1252")
    merged, _, _ = ok(native.merge_files([latin, latin], encoding="windows-1252"))
    assert [r["LOCA_ID"] for r in rows_of(native, merged, "LOCA")] == ["BH\u00e91"]


def undecodable(input, line):
    return (f"file is not valid UTF-8: {input} holds bytes on line {line} that do not decode as UTF-8 (each would "
            "stand as U+FFFD); if it is in another encoding, encoding= (for example windows-1252) reads it")


def latin_proj(name):
    """A delivery whose PROJ_NAME (line 5) is written in Latin-1."""
    proj = crlf(*group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", name]], types=["ID", "X"]))
    return document(proj, loca(("BH1", "CP", "1.00"))).encode("latin-1")


def test_an_input_whose_bytes_do_not_decode_is_refused(native):
    cafe, cafe_grave = latin_proj("Caf\u00e9"), latin_proj("Caf\u00e8")
    # The merge would write U+FFFD for both names and see no revision.
    assert failure(native.merge_files([cafe, cafe_grave])) == ("not_ags4", 4, undecodable("input 0", 5))
    assert failure(native.merge_files([A, B, cafe_grave])) == ("not_ags4", 4, undecodable("input 2", 5))
    merged, _, revisions = ok(native.merge_files([cafe, cafe_grave], encoding="windows-1252"))
    assert [r["PROJ_NAME"] for r in rows_of(native, merged, "PROJ")] == ["Caf\u00e8"]
    assert revisions == [{"group": "PROJ", "key": ["P1"], "changed": ["PROJ_NAME"], "winner_file": 1}]


# ---- what the merge decides for the reader is said ---------------------------------------------

def zzzz(*rows):
    """A group no dictionary knows, so without KEY headings: its rows are united whole."""
    return crlf(*group("ZZZZ", ["ZZZZ_ID", "ZZZZ_VAL"], rows, types=["ID", "X"]))


def rows_written_once(input, repeats, rows, written):
    return {"kind": "duplicate_row_in_file", "group": "ZZZZ", "heading": None,
            "message": f"file[{input}] has {repeats} ZZZZ row(s) repeating an earlier row of its own exactly; a "
                       f"group merged without KEY headings keeps one copy of identical rows, so {rows} rows were "
                       f"written as {written} \u2014 review the source if the repeats are meant"}


@pytest.mark.parametrize("inputs, written, said", [
    # Repeated inside one input: written once, and said for each input that repeats rows.
    ([zzzz([1, 2], [1, 2], [3, 4]), ""], [[1, 2], [3, 4]], [rows_written_once(0, 1, 2, 1)]),
    ([zzzz([1, 2], [1, 2], [3, 4], [1, 2], [3, 4]), zzzz([3, 4], [5, 6], [5, 6])], [[1, 2], [3, 4], [5, 6]],
     [rows_written_once(0, 3, 5, 2), rows_written_once(1, 1, 2, 1)]),
    # Shared by two inputs, or first in one and repeated in the next: only the repeat inside one input is said.
    ([zzzz([1, 2], [3, 4]), zzzz([3, 4], [1, 2])], [[1, 2], [3, 4]], []),
    ([zzzz([1, 2]), zzzz([1, 2], [1, 2])], [[1, 2]], [rows_written_once(1, 1, 2, 1)]),
])
def test_identical_rows_of_one_input_are_written_once_and_said(native, inputs, written, said):
    merged, warnings, revisions = ok(native.merge_files([doc(PROJ, g) if g else doc(PROJ) for g in inputs]))
    assert [[r["ZZZZ_ID"], r["ZZZZ_VAL"]] for r in rows_of(native, merged, "ZZZZ")] == \
        [[str(c) for c in row] for row in written]
    assert (warnings, revisions) == (said, [])


def test_a_repeated_keyed_row_is_a_duplicate_key_only(native):
    _, warnings, _ = ok(native.merge_files([doc(loca(("BH1", "CP", "1.00"), ("BH1", "CP", "1.00"))),
                                            doc(loca(("BH2", "CP", "1.00")))]))
    assert [w["kind"] for w in warnings] == ["duplicate_key_in_file"]


def cafe(encoding):
    """A delivery whose PROJ_NAME holds two characters outside ASCII, in `encoding`."""
    proj = crlf(*group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", "Caf\u00e9 at 10\u00b0C"]], types=["ID", "X"]))
    return document(proj, loca(("BH1", "CP", "1.00"))).encode(encoding)


def misread(input, encoding="windows-1252"):
    return f"{input} is valid UTF-8 but was read as {encoding}: its non-ASCII characters are likely wrong"


ASCII = document(PROJ, loca(("BH1", "CP", "1.00"))).encode()


@pytest.mark.parametrize("files, encoding, named", [
    ([cafe("windows-1252"), cafe("utf-8")], "windows-1252", [(1, "windows-1252")]),
    # The name the decoder gives a label's encoding; an input of ASCII only reads the same under any.
    ([cafe("utf-8"), ASCII, cafe("utf-8-sig")], "latin1", [(0, "windows-1252"), (2, "windows-1252")]),
    ([cafe("utf-8"), cafe("iso-8859-15")], "ISO-8859-15", [(0, "ISO-8859-15")]),
    # Read as UTF-8, or as bytes that are not UTF-8: nothing to say.
    ([cafe("utf-8"), cafe("utf-8")], None, []),
    ([cafe("windows-1252"), cafe("windows-1252")], "windows-1252", []),
])
def test_an_input_of_utf8_read_under_a_single_byte_encoding_is_named(native, files, encoding, named):
    _, warnings, _ = ok(native.merge_files(files, encoding=encoding, **STAMP))
    expected = [{"kind": "utf8_read_as_single_byte", "group": None, "heading": None,
                 "message": misread(f"input {i}", name)} for i, name in named]
    # Said first, as the inputs are read; the names read differently then revise PROJ.
    assert warnings[:len(expected)] == expected
    assert {w["kind"] for w in warnings[len(expected):]} <= {"parent_revised_check_children"}
    if len(files) == 2:
        r = native.diff_files(*files, encoding=encoding)
        assert r["warnings"] == [misread("ab"[i], name) for i, name in named]


def remarks(*units):
    """LOCA with one row per UNIT given for LOCA_REM (None: no UNIT row at all), BH1 and on."""
    rows = [[f"BH{i}", "remark"] for i in range(1, 3)]
    if units == (None,):
        return crlf(*[r for r in group("LOCA", ["LOCA_ID", "LOCA_REM"], rows, types=["ID", "X"])
                      if not r.startswith('"UNIT"')])
    return crlf(*group("LOCA", ["LOCA_ID", "LOCA_REM"], rows, units=["", *units], types=["ID", "X"]))


def filled(unit, blank):
    return {"kind": "blank_unit_filled", "group": "LOCA", "heading": "LOCA_REM",
            "message": f"the UNIT of LOCA_REM is blank in {', '.join(f'file[{i}]' for i in blank)} and \"{unit}\" in "
                       f"another file; the merged file declares \"{unit}\" for every LOCA_REM value, theirs "
                       "included (merge never converts units) \u2014 check that those values are in that unit"}


@pytest.mark.parametrize("inputs, unit, said", [
    ([remarks(""), remarks("mm")], "mm", [filled("mm", [0])]),
    ([remarks("mm"), remarks(""), remarks(None), remarks("mm")], "mm", [filled("mm", [1, 2])]),
    # Blank in every input, or the same unit in every input: nothing is filled.
    ([remarks(""), remarks("")], "", []),
    ([remarks("mm"), remarks("mm")], "mm", []),
])
def test_a_blank_unit_filled_from_another_input_is_named(native, inputs, unit, said):
    merged, warnings, _ = ok(native.merge_files([doc(PROJ, g) for g in inputs]))
    g = native.parse_primitives(data=merged)["groups"]["LOCA"]
    assert g["units"][g["headings"].index("LOCA_REM")] == unit
    assert warnings == said


def final_depths(type_code, loca_id="BH1"):
    """LOCA with the row `loca_id` of final depth 1 under `type_code` (None: no TYPE row at all)."""
    records = group("LOCA", ["LOCA_ID", "LOCA_FDEP"], [[loca_id, "1"]], units=["", "m"], types=["ID", type_code])
    return crlf(*[r for r in records if type_code is not None or not r.startswith('"TYPE"')])


def type_filled(type_code, blank, heading="LOCA_FDEP", settled=False):
    """The blank_type_filled warning; `settled`: the TYPE comes from on_type_clash, not from one input."""
    declared = (f"the files that declare it disagree; on_type_clash settled \"{type_code}\", which the merged file "
                "declares" if settled else
                f"\"{type_code}\" in another file; the merged file declares \"{type_code}\"")
    never = "" if settled else " (merge never rewrites values)"
    return {"kind": "blank_type_filled", "group": "LOCA", "heading": heading,
            "message": f"the TYPE of {heading} is blank in {', '.join(f'file[{i}]' for i in blank)} and {declared} "
                       f"for every {heading} value, theirs included{never} \u2014 check that those values are "
                       "written as that TYPE asks"}


@pytest.mark.parametrize("inputs, type_code, said", [
    ([final_depths(""), final_depths("2DP")], "2DP", [type_filled("2DP", [0])]),
    # Without a TYPE row, LOCA_ID's is blank too.
    ([final_depths("2DP"), final_depths(""), final_depths(None), final_depths("2DP")], "2DP",
     [type_filled("ID", [2], "LOCA_ID"), type_filled("2DP", [1, 2])]),
    # Blank in every input, or the same TYPE in every input: nothing is filled.
    ([final_depths(""), final_depths("")], "", []),
    ([final_depths("2DP"), final_depths("2DP")], "2DP", []),
])
def test_a_blank_type_filled_from_another_input_is_named(native, inputs, type_code, said):
    merged, warnings, _ = ok(native.merge_files([doc(PROJ, g) for g in inputs], **STAMP))
    g = native.parse_primitives(data=merged)["groups"]["LOCA"]
    assert g["types"][g["headings"].index("LOCA_FDEP")] == type_code
    assert warnings == said


def type_clash(kind, settled):
    """The type_promoted or type_widened warning of LOCA_FDEP declared 1DP and 2DP."""
    said = {"type_promoted": f"promoted to {settled} (the greatest precision declared) and zero-padded the "
                             "lower-precision values \u2014 no digit is changed, but the merged file asserts 2 decimal "
                             "places",
            "type_widened": "widened to X (values kept as raw text)"}[kind]
    return {"kind": kind, "group": "LOCA", "heading": "LOCA_FDEP",
            "message": 'files disagree on TYPE {"1DP", "2DP"}; ' + said}


# Each input holds its own borehole, so every input's value reaches the merged file.
@pytest.mark.parametrize("types, mode, type_code, depth, said", [
    (["", "2DP", "1DP"], "promote", "2DP", "1.00",
     [type_clash("type_promoted", "2DP"), type_filled("2DP", [0], settled=True)]),
    (["", "2DP", "1DP"], "widen", "X", "1",
     [type_clash("type_widened", "X"), type_filled("X", [0], settled=True)]),
    # An X beside one other TYPE is no news, but the blank input's values still take the X.
    (["", "2DP", "X"], "widen", "X", "1", [type_filled("X", [0], settled=True)]),
    (["", "2DP", "X"], "promote", "X", "1", [type_filled("X", [0], settled=True)]),
    # Blank inputs between and after, one without a TYPE row (its LOCA_ID blank too).
    (["2DP", "", None, "1DP"], "promote", "2DP", "1.00",
     [type_filled("ID", [2], "LOCA_ID"), type_clash("type_promoted", "2DP"),
      type_filled("2DP", [1, 2], settled=True)]),
    (["2DP", "", None, "1DP"], "widen", "X", "1",
     [type_filled("ID", [2], "LOCA_ID"), type_clash("type_widened", "X"), type_filled("X", [1, 2], settled=True)]),
])
def test_a_blank_type_filled_where_the_type_clash_mode_settles_the_column_is_named(native, types, mode, type_code,
                                                                                   depth, said):
    inputs = [doc(PROJ, final_depths(t, f"BH{i}")) for i, t in enumerate(types)]
    merged, warnings, _ = ok(native.merge_files(inputs, on_type_clash=mode, **STAMP))
    g = native.parse_primitives(data=merged)["groups"]["LOCA"]
    assert g["types"][g["headings"].index("LOCA_FDEP")] == type_code
    assert [r["LOCA_FDEP"] for r in rows_of(native, merged, "LOCA")] == [depth] * len(types)
    assert warnings == said


# ---- values stay as their inputs write them --------------------------------------------------

def test_values_that_a_fix_would_rewrite_are_written_as_the_inputs_hold_them(native):
    # A DT value short of its unit's fraction digits, a code padded beside its ABBR row's and blank
    # TRAN_DLIM and TRAN_RCON cells: the safe fixes would rewrite each ("...00.000", "CP", "|", "+").
    tran_blank = tran("1", "2024-01-01").replace('"|","+"', '"",""')
    loca_dt = group("LOCA", ["LOCA_ID", "LOCA_TYPE", "LOCA_STAR"], [["BH1", " CP", "1977-11-03T00:00:00"]],
                    units=["", "", "yyyy-mm-ddThh:mm:ss.sss"], types=["ID", "PA", "DT"])
    data = doc(PROJ, tran_blank, abbr(("LOCA_TYPE", "CP", "Cable percussion")), loca_dt)
    merged, _, revisions = ok(native.merge_files([data, data]))
    assert revisions == []
    for code in ("TRAN", "ABBR", "LOCA"):
        assert rows_of(native, merged, code) == rows_of(native, data, code), code
    assert b'"1977-11-03T00:00:00"' in merged and b'" CP"' in merged


# ---- a group written in blocks -----------------------------------------------------------

def blocks(gl, second_heading):
    """LOCA in two blocks (GROUP rows on lines 7 and 13): BH1 under LOCA_ID, LOCA_GL, then BH2
    under the second HEADING row."""
    second = {"LOCA_ID": "BH2", "LOCA_GL": "2.00", "LOCA_TYPE": "CP"}
    units = {"LOCA_GL": "m"}
    types = {"LOCA_ID": "ID", "LOCA_GL": "2DP"}
    return doc(PROJ, group("LOCA", ["LOCA_ID", "LOCA_GL"], [["BH1", gl]], units=["", "m"], types=["ID", "2DP"]),
               group("LOCA", second_heading, [[second[h] for h in second_heading]],
                     units=[units.get(h, "") for h in second_heading],
                     types=[types.get(h, "PA") for h in second_heading]))


def test_a_group_in_blocks_with_different_headings_is_refused(native):
    more = blocks("1.00", ("LOCA_GL", "LOCA_ID", "LOCA_TYPE"))
    kind, exit_code, message = failure(native.merge_files([PROJ.encode(), more]))
    assert (kind, exit_code) == ("not_ags4", 4)
    assert message.startswith("input 1: group LOCA is written in blocks with different HEADING rows (GROUP rows on "
                              "lines 7 and 13)")
    # Blocks with one HEADING row, or with the same headings in another order, join as one group.
    for second_heading in [("LOCA_ID", "LOCA_GL"), ("LOCA_GL", "LOCA_ID")]:
        merged, _, _ = ok(native.merge_files([blocks("1.00", second_heading), PROJ.encode()]))
        assert rows_of(native, merged, "LOCA") == [{"LOCA_ID": "BH1", "LOCA_GL": "1.00"},
                                                    {"LOCA_ID": "BH2", "LOCA_GL": "2.00"}]


# ---- groups that no table holds: merge_files and diff_files refuse the document ----------------

REPEATED_HEADING = doc(PROJ, group("LOCA", ["LOCA_ID", "LOCA_REM", "LOCA_REM"], [["BH1", "first remark",
                                                                                 "second remark"]]))
NO_HEADING = doc(PROJ, crlf('"GROUP","DETL"', '"DATA","BH1","0.00","1.00","Clay"'))
EMPTY_HEADING = doc(PROJ, crlf('"GROUP","DETL"', '"HEADING"', '"DATA","BH1","0.00","1.00","Clay"'))


@pytest.mark.parametrize("data, edited, refusal", [
    # Read by name, the two LOCA_REM columns would be one: the first remark lost, an edit of it unseen.
    (REPEATED_HEADING, REPEATED_HEADING.replace(b"first remark", b"first, edited"),
     "group LOCA names the heading LOCA_REM twice (HEADING row on line 8), so {reading} would read its two columns "
     "as one and lose one of them. fix_file's rename_duplicate_heading fix renames the repeated one: run it on this "
     "file first."),
    # Rows without headings: none of their values has a column to go to.
    (NO_HEADING, NO_HEADING.replace(b"Clay", b"Sand"),
     "group DETL has no HEADING row (GROUP row on line 7), so {reading} would have no headings to read its DATA "
     "rows under. Add the group's HEADING, UNIT and TYPE rows, or leave the group out."),
    (EMPTY_HEADING, EMPTY_HEADING.replace(b"Clay", b"Sand"),
     "group DETL has a HEADING row that names no heading (line 8), so {reading} would have no headings to read its "
     "DATA rows under. Add the group's HEADING, UNIT and TYPE rows, or leave the group out."),
])
def test_a_group_no_table_can_hold_is_refused(native, data, edited, refusal):
    kind, exit_code, message = failure(native.merge_files([A, data]))
    assert (kind, exit_code, message) == ("not_ags4", 4, "input 1: " + refusal.format(reading="a merge"))
    assert failure(native.merge_files([data, data]))[2].startswith("input 0: ")
    for a, b, name in [(data, edited, "a"), (A, data, "b")]:
        r = native.diff_files(a, b)
        assert (r["ok"], r["error_kind"], r["exit_code"]) == (False, "not_ags4", 4)
        assert r["error"] == f"{name}: " + refusal.format(reading="a comparison")


# ---- where the merge follows its Parts ---------------------------------------------------------

def test_an_x_beside_one_other_type_is_widened_without_a_warning(native):
    for mode in ("widen", "promote"):
        merged, warnings, _ = ok(native.merge_files([doc(loca(("BH1", "CP", "1.5"), gl_type="X")),
                                                     doc(loca(("BH2", "CP", "2.25")))], on_type_clash=mode))
        assert warnings == []
        g = native.parse_primitives(data=merged)["groups"]["LOCA"]
        assert g["types"][g["headings"].index("LOCA_GL")] == "X"


def test_the_stamp_names_the_edition_the_last_input_declares(native):
    # LOCA_ORCO is standard from 4.0.4 on: a validation of the file settles on 4.0.4, but the
    # merge takes the edition TRAN_AGS names.
    declared_403 = doc(tran("1", "2024-01-01").replace('"4.1"', '"4.0.3"'),
                       '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_ORCO"\r\n"UNIT","",""\r\n'
                       '"TYPE","ID","X"\r\n"DATA","BH1","x"\r\n')
    merged, _, _ = ok(native.merge_files([A, declared_403], **STAMP))
    assert rows_of(native, merged, "TRAN")[0]["TRAN_AGS"] == "4.0.3"


# ---- every option reaches the merge -------------------------------------------------------

PROMOTE_A = doc(loca(("BH1", "CP", "1.5"), gl_type="1DP"))
PROMOTE_B = doc(loca(("BH2", "CP", "2.25"), gl_type="2DP"))


@pytest.mark.parametrize("options, kinds, gl_type, gl", [
    ({"on_type_clash": "widen"}, ["type_widened"], "X", ["1.5", "2.25"]),
    ({"on_type_clash": " Promote "}, ["type_promoted"], "2DP", ["1.50", "2.25"]),
])
def test_type_clash_modes(native, options, kinds, gl_type, gl):
    merged, warnings, _ = ok(native.merge_files([PROMOTE_A, PROMOTE_B], **options))
    assert [w["kind"] for w in warnings] == kinds
    g = native.parse_primitives(data=merged)["groups"]["LOCA"]
    assert g["types"][g["headings"].index("LOCA_GL")] == gl_type
    assert [r["LOCA_GL"] for r in rows_of(native, merged, "LOCA")] == gl
    assert failure(native.merge_files([PROMOTE_A, PROMOTE_B], on_type_clash="error"))[0] == "type_conflict"


def test_missing_tran_modes(native):
    assert [w["kind"] for w in ok(native.merge_files([A, B], on_missing_tran="RECONCILE"))[1]] == ["tran_not_stamped"]
    assert failure(native.merge_files([A, B], on_missing_tran="error"))[0] == "missing_tran"
    assert ok(native.merge_files([A, B], on_missing_tran="error", **STAMP))[1] == []


def test_dict_rows_and_row_order(native):
    dict_group = ('"GROUP","DICT"\r\n"HEADING","DICT_TYPE","DICT_GRP","DICT_HDNG"\r\n"UNIT","","",""\r\n'
                  '"TYPE","PA","X","X"\r\n"DATA","HEADING","LOCA","LOCA_GL"\r\n')
    first = doc(dict_group, loca(("BH10", "CP", "1.00"), ("BH2", "CP", "2.00")))
    second = doc(loca(("BH1", "CP", "3.00")))
    for dict_rows, kept in [("keep", 1), ("prune", 0)]:
        merged, _, _ = ok(native.merge_files([first, second], dict_rows=dict_rows))
        assert len(native.parse_primitives(data=merged)["groups"].get("DICT", {"rows": []})["rows"]) == kept
    for row_order, ids in [("input", ["BH10", "BH2", "BH1"]), ("key", ["BH1", "BH2", "BH10"])]:
        merged, _, _ = ok(native.merge_files([first, second], row_order=row_order))
        assert [r["LOCA_ID"] for r in rows_of(native, merged, "LOCA")] == ids


def test_code_case_and_recode(native):
    lower = doc(abbr(("LOCA_TYPE", "cp", "cable percussion")), loca(("BH1", "cp", "1.00")))
    upper = doc(abbr(("LOCA_TYPE", "CP", "Cable percussion")), loca(("BH2", "CP", "2.00")))
    for mode, codes, resolved in [("keep", ["cp", "CP"], None), ("standard", ["CP", "CP"], "CP")]:
        merged, warnings, _ = ok(native.merge_files([lower, upper], on_code_case=mode))
        assert [r["LOCA_TYPE"] for r in rows_of(native, merged, "LOCA")] == codes
        (case,) = [w for w in warnings if w["kind"] == "abbr_code_case"]
        assert (case["group"], case["heading"]) == ("ABBR", "LOCA_TYPE")
        assert case["case"] == {"heading": "LOCA_TYPE",
                                "spellings": [{"code": "cp", "inputs": [0]}, {"code": "CP", "inputs": [1]}],
                                "suggested": "CP", "resolved": resolved}
    merged, _, _ = ok(native.merge_files([lower, upper], recode={"LOCA_TYPE": {"cp": "CP"}}))
    assert [r["LOCA_TYPE"] for r in rows_of(native, merged, "LOCA")] == ["CP", "CP"]
    assert [r["ABBR_CODE"] for r in rows_of(native, merged, "ABBR")] == ["CP"]


# ---- order of inputs ------------------------------------------------------------------------

def test_input_order_decides_only_the_winner_and_the_row_order(native):
    ab, _, rev_ab = ok(native.merge_files([A, B], **STAMP))
    ba, _, rev_ba = ok(native.merge_files([B, A], **STAMP))
    assert [r["LOCA_GL"] for r in rows_of(native, ab, "LOCA")] == ["10.50", "11.00"]
    assert [r["LOCA_GL"] for r in rows_of(native, ba, "LOCA")] == ["10.00", "11.00"]
    assert rev_ab == [{"group": "LOCA", "key": ["BH1"], "changed": ["LOCA_GL"], "winner_file": 1}]
    assert rev_ba == rev_ab
    # TRAN_REM lists the deliveries in argument order.
    assert rows_of(native, ba, "TRAN")[0]["TRAN_REM"].endswith("ISNO=2 (2024-02-01); ISNO=1 (2024-01-01)")


# ---- real deliveries -------------------------------------------------------------------------

REAL = [
    ("1-CO102748.002_NorthKelvinsideLogs.ags", None),
    ("19-0951_PFAS2_AGS_20200730.ags", None),
    ("309B - Complete AGS Data 24-10-17.ags", None),
    ("541241a_v2.ags", "windows-1252"),
    ("541241c_v2.ags", "windows-1252"),
    ("A112794 - 2020-02-19 1634 - Final - 1.ags", None),
    ("A112794-26 - 2020-03-09 0839 - Final - 1.ags", None),
    ("A96 Inv-Aul SGI Factual Report AGS.ags", None),
    ("Docklands Light Railway Woolwich Extension.ags", None),
    ("F7428.ags", None),
    ("Keele University AGS.ags", None),
    ("River Roch Flood Alleviation Scheme.ags", None),
    ("Southwark.ags", None),
    ("Whitworth Road.ags", None),
]
# Cells holding a line break, which AGS4 cannot write: the merge refuses the file.
LINE_BREAK_IN_A_CELL = {"River Roch Flood Alleviation Scheme.ags"}


def cell_at(data, encoding, code, heading, line):
    """The cell under `heading` of the DATA row of group `code` that starts on `line`."""
    group, headings, next_line = None, [], 1
    for record in csv.reader(io.StringIO(data.decode(encoding or "utf-8"), newline="")):
        start = next_line
        next_line += 1 + sum(c.count("\n") for c in record)
        if record and record[0] == "GROUP":
            group = record[1]
        elif record and record[0] == "HEADING":
            headings = record[1:]
        elif record and record[0] == "DATA" and group == code and start == line:
            return record[1 + headings.index(heading)]
    raise AssertionError(f"no {code} row on line {line}")


def write_records(records, encoding):
    out = io.StringIO()
    w = csv.writer(out, quoting=csv.QUOTE_ALL, lineterminator="\r\n")
    for r in records:
        if r:
            w.writerow(r)
        else:
            out.write("\r\n")
    return out.getvalue().encode(encoding or "utf-8")


class Delivery:
    """A CR LF copy of a corpus file, its records read with the csv module (quoted line breaks
    included), and its split by LOCA_ID into two deliveries."""

    def __init__(self, path, encoding):
        text = path.read_bytes().decode(encoding or "utf-8-sig")
        self.encoding = encoding
        self.records = list(csv.reader(io.StringIO(text, newline="")))
        self.data = write_records(self.records, encoding)

    def split(self):
        """The first half of LOCA's holes with every row that names them under LOCA_ID (LOCA
        itself and its children) in one delivery, the rest in the other; groups without
        LOCA_ID in both."""
        holes, code, headings = [], None, []
        for r in self.records:
            if r and r[0] == "GROUP":
                code = r[1]
            elif r and r[0] == "HEADING":
                headings = r[1:]
            elif r and r[0] == "DATA" and code == "LOCA" and "LOCA_ID" in headings:
                hole = r[1 + headings.index("LOCA_ID")] if 1 + headings.index("LOCA_ID") < len(r) else ""
                if hole not in holes:
                    holes.append(hole)
        first = set(holes[:len(holes) // 2])
        a, b = [], []
        for r in self.records:
            if r and r[0] == "HEADING":
                headings = r[1:]
            if r and r[0] == "DATA" and "LOCA_ID" in headings:
                at = 1 + headings.index("LOCA_ID")
                (a if (r[at] if at < len(r) else "") in first else b).append(r)
            else:
                a.append(r)
                b.append(r)
        return write_records(a, self.encoding), write_records(b, self.encoding)


@pytest.fixture(scope="module")
def registry(native):
    return {g["code"]: [h["name"] for h in g["headings"] if "KEY" in h["status"].upper().split("+")]
            for g in json.loads(native.registry_groups_json())}


def keyed_rows(native, registry, data, encoding=None):
    """{group: {key: {heading: value}}}: rows by their KEY values (every heading where the group
    has no KEY heading), a later row with the same key overwriting the cells it has."""
    out = {}
    for code, g in native.parse_primitives(data=data, encoding=encoding)["groups"].items():
        hs = g["headings"]
        keys = [hs.index(k) for k in registry.get(code, []) if k in hs] or list(range(len(hs)))
        rows = out.setdefault(code, {})
        for r in g["rows"]:
            v = r["values"]
            rows.setdefault(tuple(v[i] if i < len(v) else "" for i in keys), {}).update(zip(hs, v))
    return out


def repeated_keys(native, registry, data, encoding=None):
    """(group, key) of the keyed rows a file repeats with other values."""
    out = set()
    for code, g in native.parse_primitives(data=data, encoding=encoding)["groups"].items():
        hs = g["headings"]
        keys = [hs.index(k) for k in registry.get(code, []) if k in hs]
        if not keys:
            continue
        seen = {}
        for r in g["rows"]:
            v = r["values"]
            key = tuple(v[i] if i < len(v) else "" for i in keys)
            if seen.setdefault(key, v) != v:
                out.add((code, key))
    return out


def verdict(native, data, encoding=None):
    result = native.run_check(data=data, encoding=encoding)
    return result["valid"], {f["rule"] for f in result["findings"]}


@pytest.fixture(scope="module", params=REAL, ids=[name for name, _ in REAL])
def delivery(request, corpus):
    name, encoding = request.param
    return name, Delivery(corpus / "real" / name, encoding)


def test_split_and_merged_back(native, registry, delivery):
    name, d = delivery
    a, b = d.split()
    result = native.merge_files([a, b], encoding=d.encoding)
    if name in LINE_BREAK_IN_A_CELL:
        kind, exit_code, message = failure(result)
        assert (kind, exit_code) == ("emit_error", 6)
        # The refusal names a cell of the inputs that does hold a line break.
        found = re.match(r"input (\d+), group (\S+), heading (\S+), line (\d+): the cell holds a line break", message)
        assert found, message
        assert "fix_file folds line breaks inside cells into spaces" in message
        cell = cell_at((a, b)[int(found[1])], d.encoding, found[2], found[3], int(found[4]))
        assert "\n" in cell or "\r" in cell
        return
    merged, warnings, revisions = ok(result)
    assert keyed_rows(native, registry, merged) == keyed_rows(native, registry, d.data, d.encoding)
    assert {(r["group"], tuple(r["key"])) for r in revisions} <= repeated_keys(native, registry, d.data, d.encoding)
    assert {w["kind"] for w in warnings} <= {"tran_not_stamped", "duplicate_key_in_file", "abbr_code_case",
                                             "parent_revised_check_children"}
    # At least as valid as the worse delivery: valid when both are, and no rule broken
    # that neither breaks.
    (valid_a, rules_a), (valid_b, rules_b) = verdict(native, a, d.encoding), verdict(native, b, d.encoding)
    valid, rules = verdict(native, merged)
    assert valid or not (valid_a and valid_b)
    assert rules <= rules_a | rules_b


def test_a_file_merged_with_itself(native, registry, delivery):
    name, d = delivery
    if name in LINE_BREAK_IN_A_CELL:
        pytest.skip("a cell holds a line break: the merge refuses the file")
    first = native.merge_files([d.data, d.data], encoding=d.encoding)
    merged, warnings, revisions = ok(first)
    assert native.merge_files([d.data, d.data], encoding=d.encoding) == first
    assert keyed_rows(native, registry, merged) == keyed_rows(native, registry, d.data, d.encoding)
    repeated = repeated_keys(native, registry, d.data, d.encoding)
    assert {(r["group"], tuple(r["key"])) for r in revisions} == repeated
    kinds = {w["kind"] for w in warnings}
    assert kinds <= {"tran_not_stamped", "duplicate_key_in_file", "abbr_code_case", "parent_revised_check_children"}
    assert ("parent_revised_check_children" in kinds) <= bool(repeated)


def test_delivery_order_changes_no_row(native, registry, delivery):
    name, d = delivery
    if name in LINE_BREAK_IN_A_CELL:
        pytest.skip("a cell holds a line break: the merge refuses the file")
    a, b = d.split()
    ab, warnings_ab, _ = ok(native.merge_files([a, b], encoding=d.encoding))
    ba, warnings_ba, _ = ok(native.merge_files([b, a], encoding=d.encoding))
    assert keyed_rows(native, registry, ab) == keyed_rows(native, registry, ba)
    assert {w["kind"] for w in warnings_ab} == {w["kind"] for w in warnings_ba}


# ---- memory -----------------------------------------------------------------------------------

MANY_GROUPS_SCRIPT = r"""
import resource, sys
from quendril import _quendril_native as native
letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
groups = ['"GROUP","Z%s%s%s"\r\n"HEADING","A"\r\n"UNIT",""\r\n"TYPE","X"\r\n"DATA","v"\r\n'
          % (letters[i // 676], letters[i // 26 % 26], letters[i % 26]) for i in range(300)]
big = '"GROUP","ZZZZ"\r\n"HEADING","A"\r\n"UNIT",""\r\n"TYPE","X"\r\n"DATA","%s"\r\n' % ("x" * (8 << 20))
data = "\r\n".join(groups + [big]).encode()
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
limit = size + 25 * 2 * len(data)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
print(native.merge_files([data, data])["ok"])
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc are Linux's")
@pytest.mark.address_space_limit
def test_many_small_groups_beside_one_large_cell_merge_in_memory_bounded_by_the_inputs():
    # Each group's room is its own rows', not the inputs' whole size: 301 groups of two 8 MiB
    # inputs fit in 25 times the inputs.
    run = subprocess.run([sys.executable, "-c", MANY_GROUPS_SCRIPT], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "True"), run.stderr[-2000:]


KEPT_SCRIPT = r"""
import json
from quendril import _quendril_native as native
from resident import MIB, measured

def delivery(k, mib):
    # One LOCA row of some 80 bytes per hole, each delivery's holes its own.
    head = ('"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n\r\n'
            '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_TYPE","LOCA_REM"\r\n"UNIT","","",""\r\n'
            '"TYPE","ID","PA","X"\r\n')
    rows = mib * MIB // 80
    return (head + "".join(f'"DATA","D{k}H{i:07d}","CP","{"r" * 46}"\r\n' for i in range(rows))).encode()

def merged(files):
    result = native.merge_files(files)
    assert result["ok"], result
    return len(result["merged"])

two, six = [delivery(k, 25) for k in range(2)], [delivery(k, 25) for k in range(6)]
small = [delivery(k, 1) for k in range(2)]
calls = [lambda: merged(two), lambda: merged(two), lambda: merged(six), lambda: merged(six),
         lambda: merged(two), lambda: merged(small)]
print(json.dumps(measured(calls, warm_up=lambda: merged([delivery(0, 0), delivery(1, 0)]))))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
def test_a_large_merge_gives_back_what_it_does_not_keep_between_calls():
    # Merges of 50 and 150 MiB, again and again, then a small one: after each, what stays
    # resident is the buffers kept for the next call (the texts read, the tables' arrays and
    # the written text, 64 MiB of each kind at most), and none of what the merge freed.
    measured = run_measuring(KEPT_SCRIPT, timeout=600)
    sizes = [size for size, _, _ in measured]
    assert [round(size / (50 * MIB)) for size in sizes] == [1, 1, 3, 3, 1, 0]
    kept = [f"{size / MIB:.0f} MiB left {grown / MIB:.0f} MiB" for size, grown, _ in measured
            if grown >= 3 * KEPT_OF_EACH_KIND + 8 * MIB]
    assert not kept, "more resident than the buffers kept for the next call: " + ", ".join(kept)
    freed = [f"{size / MIB:.0f} MiB left {(grown - left) / MIB:.0f} MiB freed" for size, grown, left in measured
             if left is not None and grown - left >= 8 * MIB]
    assert not freed, "memory freed by the merge still resident: " + ", ".join(freed)


# ---- the interpreter lock -------------------------------------------------------------------

def test_other_threads_run_while_it_merges(native):
    big = doc(loca(*[(f"BX{i}", "CP", f"{i}.00") for i in range(150_000)]))
    other = doc(loca(*[(f"BY{i}", "CP", f"{i}.00") for i in range(150_000)]))
    result, moved = other_thread_runs_during(lambda: native.merge_files([big, other]))
    assert len(rows_of(native, ok(result)[0], "LOCA")) == 300_000
    assert moved
