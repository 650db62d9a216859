"""Documents read as UTF-8 whose bytes do not all decode. Each ill-formed sequence reads as one
U+FFFD, as Python's own bytes.decode("utf-8", "replace") reads it, however many records hold
one and wherever it stands: inside a cell, cut short by a closing quote, at the start of a
cell, after the last quote of a row, or at the end of the file without a line end. The
reference is the parse of that decoded text: the same tables, lines, GROUP rows and findings,
by path and as bytes, and the first line holding such bytes is the one a refusal names. Past a
share of such records the document is decoded whole before it is parsed; its parse then holds
no more memory than the valid document's."""
import os
import re
import subprocess
import sys

import pytest

from ags_text import group, record

# Bytes that are not UTF-8, each written into a row as the surrogate that stands for it.
ILL_FORMED = [
    b"\xb0",              # a degree sign in Windows-1252
    b"\xe2\x82",          # a three-byte sequence cut short
    b"\xc0\xaf",          # an overlong form of "/"
    b"\xed\xa0\x80",      # a surrogate
    b"\xf0\x9f\x98",      # a four-byte sequence cut short
    b"\x80",              # a continuation byte alone
    b"\xf4\x90\x80\x80",  # above U+10FFFF
]


def escaped(raw):
    return raw.decode("utf-8", "surrogateescape")


def place(row_number, raw):
    """The DATA record of row `row_number` with `raw` at a place that turns with the row."""
    bad = escaped(raw)
    cells = [f"R{row_number:06d}", "sand and gravel", f"{row_number % 97}.25"]
    where = row_number % 4
    if where == 0:
        cells[1] = "sand and gravel" + bad  # before the closing quote
    elif where == 1:
        cells[2] = bad + cells[2]  # after the opening quote
    elif where == 2:
        cells[1] = "sand" + bad + " and gravel"
    else:
        return record("DATA", *cells) + bad  # after the row's last quote
    return record("DATA", *cells)


def document(rows, bad_rows, line_end):
    """Bytes of groups PROJ, ROWS (with `rows` DATA rows, those in `bad_rows` holding bytes that
    are not UTF-8) and END, whose last row ends the file inside a cut sequence."""
    records = group("PROJ", ["PROJ_ID"], [["P1"]])
    records += group("ROWS", ["ROWS_ID", "ROWS_TEXT", "ROWS_NUM"], units=["", "", "\u00b0C"])
    for i in range(rows):
        records.append(place(i, ILL_FORMED[i % len(ILL_FORMED)]) if i in bad_rows
                       else record("DATA", f"R{i:06d}", "sand and gravel", f"{i % 97}.25"))
    records += group("END", ["END_ID"])
    text = line_end.join(records) + line_end + '"DATA","' + escaped(b"\xf0\x9f\x98")
    return text.encode("utf-8", "surrogateescape")


ROWS = 20_000  # about a megabyte: every tenth row then passes the share decoded whole first
DENSITIES = {
    "every row": range(ROWS),
    "every 10th row": range(0, ROWS, 10),
    "every 100th row": range(0, ROWS, 100),
    "one row": [ROWS // 2],
}
LINE_ENDS = {"CR LF": "\r\n", "LF": "\n", "CR": "\r"}


def first_replaced_line(text):
    return next(n for n, line in enumerate(re.split(r"\r\n|\r|\n", text), 1) if "\ufffd" in line)


def read(native, **source):
    result = native.parse_arrow(**source)
    assert result["ok"], result
    handle = result.pop("_handle")
    return result, {code: handle.table_for(code).to_pylist() for code in result["group_order"]}, handle


@pytest.mark.parametrize("line_end", LINE_ENDS.values(), ids=LINE_ENDS.keys())
@pytest.mark.parametrize("bad_rows", DENSITIES.values(), ids=DENSITIES.keys())
def test_bytes_that_do_not_decode_read_as_pythons_lossy_decode(native, tmp_path, bad_rows, line_end):
    data = document(ROWS, set(bad_rows), line_end)
    decoded = data.decode("utf-8", "replace")
    want_metadata, want_tables, _ = read(native, data=decoded.encode())
    assert "\ufffd" in want_tables["END"][0]["END_ID"]
    path = tmp_path / "doc.ags"
    path.write_bytes(data)
    line = first_replaced_line(decoded)
    for source in ({"path": str(path)}, {"data": data}):
        metadata, tables, handle = read(native, **source)
        assert metadata == want_metadata, source.keys()
        assert tables == want_tables, source.keys()
        with pytest.raises(ValueError, match=f" holds bytes on line {line} that do not decode as UTF-8 "):
            handle.emit()
    checked = native.run_check(data=data, include_warnings=True, include_fyi=True)
    assert checked == native.run_check(data=decoded.encode(), include_warnings=True, include_fyi=True)


PEAK = r"""
import sys
from quendril import _quendril_native as native

def peak():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM")) * 1024

before = peak()
assert native.parse_arrow(path=sys.argv[1])["ok"]
print(peak() - before)
"""


def parse_peak(path):
    run = subprocess.run([sys.executable, "-c", PEAK, str(path)], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    return int(run.stdout)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
# AddressSanitizer's allocator holds freed blocks back (its quarantine): the peak would measure it.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
@pytest.mark.parametrize("every", [1, 10])
def test_many_rows_that_do_not_decode_hold_no_more_than_valid_ones(tmp_path, every):
    # A text decoded whole is the input and its replacement characters: the peak of the parse
    # of a 7 MB document grows by less than half of it over that of the same document whose
    # rows all decode (its last row alone holds such bytes), whatever the share of rows that do
    # not. Resident memory comes in huge pages of 2 MiB.
    rows = 160_000
    valid, bad = tmp_path / "valid.ags", tmp_path / "bad.ags"
    valid.write_bytes(document(rows, set(), "\r\n"))
    bad.write_bytes(document(rows, set(range(0, rows, every)), "\r\n"))
    grown = parse_peak(bad) - parse_peak(valid)
    assert grown < bad.stat().st_size // 2, f"{grown / 2**20:.1f} MiB over the valid document's peak"


# A Windows-1252 delivery read as UTF-8, in three shapes: two ill-formed bytes a row (a doubled
# degree sign, an overlong "/"), a phrase of accented words a row (each accent a byte alone) and
# every byte of a cell. A few MiB each: the decode then judges ahead from part of the text
# whether it fits where it lies, and goes on into a buffer of its own where it does not.
ACCENTS = " \u00e9t\u00e9 s\u00e9ch\u00e9, r\u00e9gl\u00e9, \u00e9vit\u00e9, d\u00e9pos\u00e9, cr\u00e9\u00e9"
SHAPES = {
    "two bytes a row": lambda i, text: text + escaped([b"\xb0\xb0", b"\xc0\xaf"][i % 2]),
    "accents a row": lambda i, text: text + escaped(ACCENTS.encode("cp1252")),
    "every byte of a cell": lambda i, text: escaped(b"\xe9" * len(text)),
}


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_many_replaced_bytes_a_row_read_as_pythons_lossy_decode(native, tmp_path, shape):
    records = group("PROJ", ["PROJ_ID"], [["P1"]])
    records += group("ROWS", ["ROWS_ID", "ROWS_TEXT", "ROWS_NUM"],
                     [[f"R{i:06d}", shape(i, f"sand and gravel {i % 89}"), f"{i % 97}.25"] for i in range(60_000)])
    records += group("END", ["END_ID"], [["E1"]])
    data = "\r\n".join(records).encode("utf-8", "surrogateescape")
    assert len(data) > 2 << 20
    want_metadata, want_tables, _ = read(native, data=data.decode("utf-8", "replace").encode())
    path = tmp_path / "doc.ags"
    path.write_bytes(data)
    for source in ({"path": str(path)}, {"data": data}):
        metadata, tables, _ = read(native, **source)
        assert metadata == want_metadata, source.keys()
        assert tables == want_tables, source.keys()
