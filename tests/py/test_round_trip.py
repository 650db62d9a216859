"""Round trips over real deliveries: what we read, we write back, and read again the same.

Both writers are byte-faithful to cell values; what they normalise, and therefore what
these comparisons allow for, is this:

| source                                        | written as                                        |
|-----------------------------------------------|---------------------------------------------------|
| a GROUP row that occurs twice for one code    | one group holding all its DATA rows in file order |
| UNIT / TYPE row shorter, longer or absent     | exactly one cell per heading, empty where missing |
| DATA row shorter than the headings            | padded with empty cells                           |
| DATA row longer than the headings             | cut to the headings by the compat reader; the     |
|                                               | re-emit refuses the document                      |
| unquoted fields, LF or CR line ends, a BOM    | quoted fields, CR LF, no BOM, UTF-8               |
| blank lines                                   | one empty line between groups (and, from the      |
|                                               | compat writer, one after the last group)          |

A cell holding a line break (a quoted field over several physical lines) cannot be
written at all: the re-emit refuses the whole document, as it does a document read with
bytes that did not decode (each file is read in its own encoding here).
"""
import pathlib

import pytest

pa = pytest.importorskip("pyarrow")

REAL = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus" / "real"
FILES = sorted(p.name for p in REAL.glob("*.ags")) if REAL.is_dir() else []
ENCODINGS = {"541241a_v2.ags": "ISO-8859-1", "541241c_v2.ags": "ISO-8859-1"}


def source(name):
    if not FILES:
        pytest.skip("shared corpus not present")
    return str(REAL / name), ENCODINGS.get(name)


def normalised(parsed):
    """What must survive a round trip: group order, headings and every table cell."""
    assert parsed["ok"] is True, parsed
    out = {}
    for code in parsed["group_order"]:
        g = parsed["groups"][code]
        out[code] = (g["headings"], [list(r.values()) for r in g["table"].to_pylist()])
    return parsed["group_order"], out


def has_line_break_cell(parsed):
    for g in parsed["groups"].values():
        column_values = g["table"].columns[1:]
        if any("\n" in v or "\r" in v for col in column_values for v in col.to_pylist()):
            return True
    return False


@pytest.mark.parametrize("name", FILES or ["<no corpus>"])
def test_reading_emit_reads_back_the_same(native, name):
    path, encoding = source(name)
    original = native.parse_compat_arrow(path=path, encoding=encoding)
    reading = native.parse_arrow(path=path, encoding=encoding)
    assert reading["ok"] is True
    handle = reading["_handle"]
    if has_line_break_cell(original):
        with pytest.raises(Exception, match="CR/LF"):
            handle.emit()
        return
    text = handle.emit()
    assert isinstance(text, str)
    assert "\r\n\r\n\r\n" not in text and not text.endswith("\r\n\r\n")
    assert normalised(native.parse_compat_arrow(text=text)) == normalised(original)


@pytest.mark.parametrize("name", FILES or ["<no corpus>"])
def test_compat_emit_reads_back_the_same(native, name, tmp_path):
    path, encoding = source(name)
    original = native.parse_compat_arrow(path=path, encoding=encoding)
    tables = []
    for code in original["group_order"]:
        g = original["groups"][code]
        tables.append((code, g["table"].rename_columns(["HEADING", *g["headings"]])))
    if has_line_break_cell(original):
        with pytest.raises(ValueError, match="embedded CR/LF"):
            native.emit_ags4_compat(tables)
        return
    data = native.emit_ags4_compat(tables)
    assert data.endswith(b"\r\n\r\n")
    assert normalised(native.parse_compat_arrow(data=data)) == normalised(original)
    # The streaming writer gives the same bytes.
    dest = tmp_path / "out.ags"
    native.emit_ags4_compat_to_path(tables, str(dest))
    assert dest.read_bytes() == data


@pytest.mark.parametrize("name", FILES or ["<no corpus>"])
def test_compat_emit_matches_python_ags4_writer(native, name, tmp_path):
    """python-ags4 as the oracle: its frames written by us equal its own writer's bytes."""
    ags4 = pytest.importorskip("python_ags4.AGS4")
    path, encoding = source(name)
    try:
        frames, headings = ags4.AGS4_to_dataframe(path, encoding=encoding or "utf-8")
    except ags4.AGS4Error as e:  # the oracle refuses ragged rows; nothing to compare
        pytest.skip(f"python-ags4 cannot read it: {e}")
    reference = tmp_path / "reference.ags"
    ags4.dataframe_to_AGS4(frames, headings, str(reference))
    tables = [(code, pa.Table.from_pandas(df, preserve_index=False)) for code, df in frames.items()]
    assert native.emit_ags4_compat(tables) == reference.read_bytes()
