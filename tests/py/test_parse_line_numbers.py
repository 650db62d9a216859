"""parse_arrow's "line_numbers" of a large document: another thread makes the ints while the
document is parsed, and every group's list must be the lines of its DATA rows,
in file order, as parse_primitives reads them, however the parse filed the rows (runs cut from
the scan, rows read one by one, repeated blocks, rows decoded apart, a document decoded whole
first, a parse made again with every record decoded), and the same on one core, where the
document is parsed first."""
import json
import os
import subprocess
import sys

import pytest

from ags_text import group, record

ROWS = 24_000  # over 2 MB: the size from which the parse runs on a thread of its own


def large_document(bad_rows_from=None):
    """Groups A (most rows), B (in three blocks), C (no rows) and D (rows read one by one: a
    quoted line break); with `bad_rows_from`, every second row of A from there on holds a byte
    that is not UTF-8. Returns bytes."""
    records = group("A", ["A_ID", "A_TEXT"])
    for i in range(ROWS):
        text = f"row {i} " + "sand and gravel " * 5
        if bad_rows_from is not None and i >= bad_rows_from and i % 2 == 0:
            text = text.replace("gravel", "grav\udcb0l")
        records.append(record("DATA", f"A{i}", text))
        if i % 8000 == 0:  # a block of B between the runs of A
            records += group("B", ["B_ID"], [[f"B{i}-{k}"] for k in range(3)])
            records += group("A", ["A_ID", "A_TEXT"])
    records += group("C", ["C_ID"])
    records += group("D", ["D_ID", "D_NOTE"], [[f"D{k}", "one\r\ntwo"] for k in range(50)])
    text = "".join(r + "\r\n" for r in records)
    return text.encode("utf-8", errors="surrogateescape")


def line_numbers_by_primitives(native, data):
    primitives = native.parse_primitives(data=data)
    assert primitives["ok"], primitives
    return {code: [row["line"] for row in g["rows"]] for code, g in primitives["groups"].items()}


CASES = {
    # name: (the first row of A whose every second row holds the byte 0xB0, the encoding read in)
    "clean": (None, None),
    "a few rows decoded apart": (ROWS - 10, None),
    "most rows not UTF-8, decoded whole first": (ROWS // 2, None),
    # Read from bytes in Windows-1252, past the parse's room for rows decoded apart.
    "most rows decoded apart, parsed again": (ROWS // 2, "windows-1252"),
}


@pytest.mark.parametrize("bad_rows_from, encoding", CASES.values(), ids=CASES.keys())
def test_line_numbers_are_the_rows_lines(native, tmp_path, bad_rows_from, encoding):
    data = large_document(bad_rows_from)
    assert len(data) > 2 << 20
    path = tmp_path / "large.ags"
    path.write_bytes(data)
    want = line_numbers_by_primitives(native, data)
    assert want["C"] == [] and len(want["B"]) == 9 and len(want["D"]) == 50
    read_as = {"encoding": encoding} if encoding else {}
    for source in ({"path": str(path)}, {"data": data}):
        arrow = native.parse_arrow(**source, **read_as)
        assert arrow["ok"], arrow
        got = {code: g["line_numbers"] for code, g in arrow["groups"].items()}
        assert got == want
        assert all(type(n) is int for n in got["A"])


def test_a_document_of_many_groups(native):
    """More groups than the lists made beside the parse are kept for: made after it."""
    records = []
    for g in range(6000):
        records += group(f"G{g:04d}", ["ID", "TEXT"], [[str(k), "sand " * 70] for k in range(1 + g % 3)])
    data = "".join(r + "\r\n" for r in records).encode()
    assert len(data) > 2 << 20
    arrow = native.parse_arrow(data=data)
    assert {code: g["line_numbers"] for code, g in arrow["groups"].items()} == line_numbers_by_primitives(native, data)


ONE_CORE = r"""
import json, os, sys
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
from quendril import _quendril_native as native
arrow = native.parse_arrow(path=sys.argv[1])
print(json.dumps({code: g["line_numbers"] for code, g in arrow["groups"].items()}))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity here")
def test_on_one_core_the_line_numbers_are_the_same(native, tmp_path):
    data = large_document(ROWS - 10)
    path = tmp_path / "large.ags"
    path.write_bytes(data)
    out = subprocess.run([sys.executable, "-c", ONE_CORE, str(path)], capture_output=True, text=True,
                         env=dict(os.environ), check=True)
    assert json.loads(out.stdout) == line_numbers_by_primitives(native, data)
