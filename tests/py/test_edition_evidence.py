"""Telling 4.0.3 from 4.0.4 by the headings 4.0.4 made standard.

The fixture declares TRAN_AGS 4.0 and defines LOCA_ORCO, LOCA_ORJO and
LOCA_ORID in its own DICT, after the standard LOCA headings: it was written
against 4.0.3. Read as 4.0.4 its LOCA order would break Rule 7.
"""
import contextlib
import io

import pytest

FIXTURE = "rules/edition/tran_ags_4_0_own_dict_headings.ags"
TRAN_AGS = '"Archive data","4.0","Receiver"'
DICT_ROWS_START = '"DATA","HEADING","LOCA","LOCA_ORCO"'
LOCA_HEADING = '"HEADING","LOCA_ID","LOCA_TYPE","LOCA_NATE","LOCA_NATN","LOCA_GL","LOCA_FDEP",'
DICT_NOTE = ("TRAN_AGS declares {} and the file's DICT defines LOCA_ORCO, a heading standard only from 4.0.4 "
             "\u2014 validated against 4.0.3. Set TRAN_AGS to 4.0.3 to make the edition explicit.")
NATD_NOTE = ("TRAN_AGS declares 4.0.3 but the file uses LOCA_NATD, a heading introduced in 4.0.4 \u2014 validated "
             "against 4.0.4. Set TRAN_AGS to 4.0.4 (or remove the heading) to make the file self-consistent.")


def tran_ags(value):
    return lambda t: t.replace(TRAN_AGS, TRAN_AGS.replace('"4.0"', '"%s"' % value))


def without_dict_rows(t):
    start = t.index(DICT_ROWS_START)
    return t[:start] + t[t.index('\r\n\r\n"GROUP","LOCA"', start) + 2:]


def with_natd(t):
    # LOCA_NATD used in LOCA and defined nowhere, as the last column.
    lines = t.split("\r\n")
    at = next(i for i, line in enumerate(lines) if line.startswith(LOCA_HEADING))
    lines[at] += ',"LOCA_NATD"'
    for i in range(at + 1, at + 5):
        lines[i] += ',""'
    return "\r\n".join(lines)


CASES = [
    ("4.0 with its own DICT definitions is 4.0.3", lambda t: t, {}, ("4.0.3", "guessed"), [DICT_NOTE.format("4.0")]),
    ("4 alone reads the same", tran_ags("4"), {}, ("4.0.3", "guessed"), [DICT_NOTE.format("4")]),
    ("4.0.3 stays exact, without a note", tran_ags("4.0.3"), {}, ("4.0.3", "exact"), []),
    ("a forced edition is not second-guessed", lambda t: t, {"dict_version": "4.0.4"}, ("4.0.4", "forced"), []),
    ("without the DICT rows 4.0 is still guessed as 4.0.4", without_dict_rows, {}, ("4.0.4", "guessed"), []),
    ("an undefined 4.0.4 heading outweighs the defined ones", with_natd, {}, ("4.0.4", "guessed"), []),
    ("4.0.3 using an undefined 4.0.4 heading is still read as 4.0.4", lambda t: with_natd(tran_ags("4.0.3")(t)), {},
     ("4.0.4", "guessed"), [NATD_NOTE]),
]


@pytest.mark.parametrize("edit, options, edition, notes", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_files_own_dict_is_evidence_of_4_0_3(native, fixtures, edit, options, edition, notes):
    text = edit((fixtures / FIXTURE).read_bytes().decode())
    r = native.run_check(text=text, **options)
    assert r["ok"]
    assert (r["dict_version"], r["resolution"]) == edition
    assert [f["desc"] for f in r["findings"] if f["rule"] == "FYI"] == notes


def test_the_fixture_read_as_4_0_3_is_clean_here_and_for_python_ags4(native, fixtures):
    path = fixtures / FIXTURE
    r = native.run_check(path=str(path))
    assert r["errors"] == 0, [f for f in r["findings"] if f.get("severity", "error") == "error"]
    python_ags4 = pytest.importorskip("python_ags4.AGS4")
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        theirs = python_ags4.check_file(str(path))
    assert not [label for label in theirs if label.startswith("AGS Format Rule")]
    # As 4.0.4 the same file breaks the heading order: the edition decides.
    forced = native.run_check(path=str(path), dict_version="4.0.4")
    assert [f["line"] for f in forced["findings"] if f["rule"] == "AGS Format Rule 7"] == [49]  # the LOCA HEADING row
