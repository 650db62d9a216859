"""Tables over real deliveries against python-ags4's reading of the same files.

The compat tables of `parse_compat_arrow` (every row as text, headings as
positional columns) must equal python-ags4's AGS4_to_dataframe frames cell
for cell, with the group's headings for column names. (A compat table always
has a UNIT and a TYPE row, blank when the file lacks one, where python-ags4
has none; every delivery here has both.)

For every group of every file python-ags4 reads, each typed column of
`Reading.table_for` must hold what python-ags4 holds for its DATA rows:

| our column      | python-ags4's value                      | equal when                         |
|-----------------|------------------------------------------|------------------------------------|
| int64, double   | convert_to_numeric's number              | the same number (or both missing)  |
| string          | the cell                                 | the cell without its outer blanks; |
|                 |                                          | null for a blank cell              |
| bool            | the cell                                 | True for "Y", False for "N"        |
| timestamp       | the cell                                 | ours written in the column's UNIT  |

Groups whose HEADING row repeats a name are left out: python-ags4 renames the
repeats. A file python-ags4 refuses (a ragged row) is skipped. Each file is
read as stored (LF) and with CR LF line ends, as deliveries are sent.
"""
import math
import pathlib

import pytest

pytest.importorskip("pyarrow")
pytest.importorskip("python_ags4")
from python_ags4 import AGS4  # noqa: E402

REAL = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus" / "real"
FILES = sorted(p.name for p in REAL.glob("*.ags")) if REAL.is_dir() else []
ENCODINGS = {"541241c_v2.ags": "ISO-8859-1"}
# The date-time units of the deliveries, as strftime formats.
DATE_FORMATS = {
    "yyyy-mm-dd": "%Y-%m-%d",
    "yyyy-mm-ddThh:mm": "%Y-%m-%dT%H:%M",
    "yyyy-mm-ddThh:mm:ss": "%Y-%m-%dT%H:%M:%S",
}


def missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v)) or (isinstance(v, str) and not v.strip())


def agrees(ours, cell, number, kind, unit):
    """Our typed value against python-ags4's cell and its number (convert_to_numeric)."""
    if kind in ("int64", "double"):
        if missing(number):
            return ours is None
        return ours is not None and math.isclose(float(ours), float(number), rel_tol=1e-12, abs_tol=0.0)
    text = cell.strip()
    if not text:
        return ours is None
    if kind == "string":
        return ours == text
    if kind == "bool":
        return ours is {"Y": True, "N": False}.get(text)
    if kind.startswith("timestamp") and unit in DATE_FORMATS:
        return ours is not None and ours.strftime(DATE_FORMATS[unit]) == text
    return ours is not None


@pytest.fixture(params=["LF", "CRLF"])
def delivery(request, tmp_path):
    """A file of the corpus as stored (LF) or with CR LF line ends, as deliveries
    are sent; its encoding; python-ags4's frames of it."""

    def read(name):
        if not FILES:
            pytest.skip("shared corpus not present")
        path, encoding = REAL / name, ENCODINGS.get(name)
        if request.param == "CRLF":
            path = tmp_path / name
            path.write_bytes((REAL / name).read_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
        try:
            frames, _ = AGS4.AGS4_to_dataframe(str(path), encoding=encoding or "utf-8")
        except Exception as e:  # python-ags4 refuses the file: nothing to compare
            pytest.skip(f"python-ags4 cannot read it: {e}")
        return str(path), ({"encoding": encoding} if encoding else {}), frames

    return read


@pytest.mark.parametrize("name", FILES or ["<no corpus>"])
def test_compat_tables_equal_python_ags4_frames(native, name, delivery):
    path, options, frames = delivery(name)
    parsed = native.parse_compat_arrow(path=path, **options)
    assert parsed["ok"] is True, parsed
    assert set(parsed["groups"]) == set(frames)
    compared = 0
    for code, group in parsed["groups"].items():
        headings = group["headings"]
        if len(set(headings)) != len(headings):
            continue
        columns = group["table"].to_pydict()
        ours = {"HEADING": columns.pop("HEADING")}
        ours.update((h, columns[f"c{i}"]) for i, h in enumerate(headings))
        frame = frames[code]
        assert list(ours) == list(frame.columns), code
        for heading, values in ours.items():
            assert values == frame[heading].tolist(), (code, heading)
        compared += 1
    assert compared > 0


@pytest.mark.parametrize("name", FILES or ["<no corpus>"])
def test_typed_columns_hold_what_python_ags4_reads(native, name, delivery):
    path, options, frames = delivery(name)
    parsed = native.parse_arrow(path=path, **options)
    assert parsed["ok"] is True, parsed
    reading = parsed["_handle"]
    compared = 0
    for code in parsed["group_order"]:
        headings = parsed["groups"][code]["headings"]
        if len(set(headings)) != len(headings):
            continue
        frame = frames[code]
        numbers = AGS4.convert_to_numeric(frame)
        numbers = numbers[numbers["HEADING"] == "DATA"]
        cells = frame[frame["HEADING"] == "DATA"]
        units = frame[frame["HEADING"] == "UNIT"]
        table = reading.table_for(code, with_keys=False)
        assert table.num_rows == len(cells), code
        for heading in headings:
            kind = str(table.schema.field(heading).type)
            unit = units[heading].iloc[0] if len(units) else ""
            column = table.column(heading).to_pylist()
            for row, (ours, cell, number) in enumerate(zip(column, cells[heading], numbers[heading])):
                assert agrees(ours, cell, number, kind, unit), (code, heading, kind, row, ours, cell)
            compared += 1
    assert compared > 0
