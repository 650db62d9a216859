"""The four spreadsheet functions: what we write is read by openpyxl and
python-calamine as we mean it, workbooks come back to the same AGS4, and the
failures reach Python as RuntimeError with the exit-code form."""

import csv
import decimal
import io
import math
import re

import pytest

SHEETS = "sheets"

AGS = (
    '"GROUP","PROJ"\r\n"HEADING","PROJ_ID","PROJ_NAME"\r\n"UNIT","",""\r\n"TYPE","ID","X"\r\n'
    '"DATA","P-01","Site ""North"" \u00bd"\r\n\r\n'
    '"GROUP","SAMP"\r\n"HEADING","LOCA_ID","SAMP_TOP","SAMP_REM"\r\n"UNIT","","m",""\r\n"TYPE","ID","2DP",""\r\n'
    '"DATA","BH1","1.5",""\r\n"DATA","BH2","12","_x0041_"\r\n'
).encode()


def to_xlsx(native, data=AGS, **kw):
    return native.ags4_bytes_to_xlsx(data, **kw)


def test_peers_read_what_we_write(native):
    workbook, stats = to_xlsx(native)
    assert stats == {"sheets_written": 2, "rows_written": 3, "warnings": []}
    assert list(stats) == ["sheets_written", "rows_written", "warnings"]

    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.load_workbook(io.BytesIO(workbook))
    assert book.sheetnames == ["PROJ", "SAMP"]
    rows = [[c.value for c in row] for row in book["SAMP"].iter_rows()]
    # Every value a text; empty units, types and cells left blank. A literal
    # "_x0041_" is written escaped ("_x005F_x0041_"), which Excel, LibreOffice and
    # python-calamine decode; openpyxl leaves the escapes of inline texts as they are.
    assert rows == [
        ["HEADING", "LOCA_ID", "SAMP_TOP", "SAMP_REM"],
        ["UNIT", None, "m", None],
        ["TYPE", "ID", "2DP", None],
        ["DATA", "BH1", "1.5", None],
        ["DATA", "BH2", "12", "_x005F_x0041_"],
    ]
    assert book["PROJ"]["C4"].value == 'Site "North" \u00bd'
    assert book["PROJ"].column_dimensions["A"].width == pytest.approx(13, abs=1)

    calamine = pytest.importorskip("python_calamine")
    wb = calamine.CalamineWorkbook.from_filelike(io.BytesIO(workbook))
    assert wb.sheet_names == ["PROJ", "SAMP"]
    assert wb.get_sheet_by_name("SAMP").to_python()[4] == ["DATA", "BH2", "12", "_x0041_"]


def test_round_trip_through_bytes_and_files(native, tmp_path):
    workbook, _ = to_xlsx(native)
    ags, stats = native.xlsx_bytes_to_ags4(workbook)
    assert stats == {"sheets_written": 2, "rows_written": 3, "warnings": []}
    # The empty TYPE comes back as X; the 2DP column formatted.
    want = AGS.replace(b'"TYPE","ID","2DP",""', b'"TYPE","ID","2DP","X"')
    assert ags == want.replace(b'"1.5"', b'"1.50"').replace(b'"12"', b'"12.00"')
    assert native.xlsx_bytes_to_ags4(workbook, format_numeric_columns=False)[0] == want

    source, book, back = tmp_path / "in.ags", tmp_path / "out.xlsx", tmp_path / "back.ags"
    source.write_bytes(AGS)
    assert native.ags4_to_excel(str(source), str(book)) == {"sheets_written": 2, "rows_written": 3, "warnings": []}
    assert native.excel_to_ags4(str(book), str(back)) == {"sheets_written": 2, "rows_written": 3, "warnings": []}
    assert back.read_bytes() == ags
    native.excel_to_ags4(str(book), str(back), False)
    assert back.read_bytes() == want


def test_keys_and_reading_options(native):
    _, stats = to_xlsx(native, ordered_keys=["SAMP", "samp", "NOPE"])
    assert stats == {"sheets_written": 1, "rows_written": 2,
                     "warnings": ["skip samp: not in parsed AGS4 input", "skip NOPE: not in parsed AGS4 input"]}
    repeated = b'"GROUP","G"\r\n"HEADING","A","A"\r\n"DATA","1","2"\r\n'
    with pytest.raises(RuntimeError, match=r"^quendril error \(exit 6\): duplicate heading A in group G"):
        to_xlsx(native, repeated)
    workbook, _ = to_xlsx(native, repeated, recover_duplicate_headings=True)
    # The recovered headings reach the workbook; neither follows the heading rule on the way back.
    assert native.xlsx_bytes_to_ags4(workbook)[1]["warnings"] == [
        f"Column {h} dropped as name does not conform to AGS4 Rule 19." for h in ("A", "A__2")]
    ragged = b'"GROUP","G"\r\n"HEADING","LOCA_ID"\r\n"DATA","1","2"\r\n'
    with pytest.raises(RuntimeError, match=r"^quendril error \(exit 6\): row at line 3 in group G has 2 field"):
        to_xlsx(native, ragged)
    workbook, _ = to_xlsx(native, ragged, truncate_excess_fields=True)
    assert native.xlsx_bytes_to_ags4(workbook)[0].endswith(b'"DATA","1"\r\n')


@pytest.mark.parametrize("call, message", [
    (lambda n, d: n.ags4_bytes_to_xlsx(d, ordered_keys=[]), "schema error: No valid AGS4 data found in input file."),
    (lambda n, d: n.ags4_bytes_to_xlsx(d, ordered_keys=["PROJ", "PROJ"]),
     "schema error: build xlsx: Worksheet name 'proj' has already been used in this workbook."),
    (lambda n, d: n.xlsx_bytes_to_ags4(d), "schema error: open xlsx: Cannot detect file format"),
])
def test_conversion_failures(native, call, message):
    with pytest.raises(RuntimeError) as info:
        call(native, AGS)
    assert str(info.value) == f"quendril error (exit 6): {message}"


def test_file_failures_leave_no_output(native, tmp_path):
    missing = tmp_path / "missing.ags"
    with pytest.raises(RuntimeError) as info:
        native.ags4_to_excel(str(missing), str(tmp_path / "out.xlsx"))
    assert str(info.value) == (f"quendril error (exit 6): schema error: read {missing}: "
                               "No such file or directory (os error 2)")
    text = tmp_path / "text.xlsx"
    text.write_bytes(AGS)
    out = tmp_path / "out.ags"
    with pytest.raises(RuntimeError, match="open xlsx: Cannot detect file format"):
        native.excel_to_ags4(str(text), str(out))
    assert not out.exists()


def test_argument_types(native):
    with pytest.raises(TypeError, match="data"):
        native.ags4_bytes_to_xlsx(bytearray(AGS))
    with pytest.raises(TypeError):
        native.ags4_bytes_to_xlsx(AGS, ordered_keys="PROJ")


def test_workbooks_of_other_writers(native, fixtures):
    """LibreOffice's ODS and XLS and a hand-made XLSB of the same layout give the same AGS4."""
    folder = fixtures / SHEETS
    ours = native.ags4_bytes_to_xlsx((folder / "ags_layout.ags").read_bytes())[0]
    want = native.xlsx_bytes_to_ags4(ours)[0]
    for name in ("ags_layout.ods", "ags_layout.xls", "ags_layout.xlsb"):
        assert native.xlsx_bytes_to_ags4((folder / name).read_bytes())[0] == want, name

    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "LOCA"
    for row in (["HEADING", "LOCA_ID", "LOCA_FDEP"], ["TYPE", "ID", "2DP"], ["DATA", "BH1", 7], ["DATA", "BH2", 7.256]):
        sheet.append(row)
    buf = io.BytesIO()
    book.save(buf)
    ags, stats = native.xlsx_bytes_to_ags4(buf.getvalue())
    assert ags == (b'"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_FDEP"\r\n"UNIT","",""\r\n"TYPE","ID","2DP"\r\n'
                   b'"DATA","BH1","7.00"\r\n"DATA","BH2","7.26"\r\n')
    assert stats["rows_written"] == 2
