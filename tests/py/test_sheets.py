"""The four spreadsheet functions: what we write is read by openpyxl and
python-calamine as we mean it, workbooks come back to the same AGS4, and the
failures reach Python as RuntimeError with the exit-code form."""

import csv
import decimal
import io
import math
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import pytest

from ags_text import document, group
from large_numbers import LARGE_NUMBERS, positional, rounded_exactly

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
    # "_x0041_" is written escaped ("_x005F_x0041_"), which every reader decodes.
    assert rows == [
        ["HEADING", "LOCA_ID", "SAMP_TOP", "SAMP_REM"],
        ["UNIT", None, "m", None],
        ["TYPE", "ID", "2DP", None],
        ["DATA", "BH1", "1.5", None],
        ["DATA", "BH2", "12", "_x0041_"],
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


@pytest.mark.parametrize("call, error, message, note", [
    (lambda n: n.ags4_bytes_to_xlsx(bytearray(AGS)), TypeError, "'bytearray' object is not an instance of 'bytes'", "data"),
    (lambda n: n.xlsx_bytes_to_ags4(memoryview(AGS)), TypeError, "'memoryview' object is not an instance of 'bytes'", "data"),
    (lambda n: n.ags4_bytes_to_xlsx(AGS, ordered_keys="PROJ"), TypeError, "a str is not accepted as a sequence of str",
     "ordered_keys"),
    (lambda n: n.ags4_to_excel("a", "b", ["PROJ", 5]), TypeError, "'int' object is not an instance of 'str'", "ordered_keys"),
    (lambda n: n.ags4_bytes_to_xlsx(AGS, None, 1), TypeError, "'int' object is not an instance of 'bool'",
     "recover_duplicate_headings"),
    (lambda n: n.excel_to_ags4("a", "b", None), TypeError, "'None' is not an instance of 'bool'", "format_numeric_columns"),
    (lambda n: n.ags4_to_excel(pathlib.Path("a"), "b"), TypeError, "'PosixPath' object is not an instance of 'str'",
     "input_file"),
    (lambda n: n.excel_to_ags4("a", "b\0c"), ValueError, "file name contained an unexpected NUL byte", "output_file"),
    (lambda n: n.excel_to_ags4("a"), TypeError, "excel_to_ags4() missing 1 required positional argument: 'output_file'",
     None),
    (lambda n: n.xlsx_bytes_to_ags4(AGS, True, 1), TypeError,
     "xlsx_bytes_to_ags4() takes from 1 to 2 positional arguments but 3 were given", None),
])
def test_argument_errors(native, call, error, message, note):
    with pytest.raises(error) as info:
        call(native)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def test_the_output_may_name_the_input(native, tmp_path):
    one = tmp_path / "one"
    one.write_bytes(AGS)
    assert native.ags4_to_excel(str(one), str(one))["sheets_written"] == 2
    assert native.excel_to_ags4(str(one), str(one))["sheets_written"] == 2
    assert one.read_bytes() == native.xlsx_bytes_to_ags4(native.ags4_bytes_to_xlsx(AGS)[0])[0]
    # A refused conversion leaves it as it was, and no temporary file behind.
    with pytest.raises(RuntimeError, match="open xlsx: Cannot detect file format"):
        native.excel_to_ags4(str(one), str(one))
    assert one.read_bytes() == native.xlsx_bytes_to_ags4(native.ags4_bytes_to_xlsx(AGS)[0])[0]
    assert [p.name for p in tmp_path.iterdir()] == ["one"]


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



def test_xls_texts_go_on_across_continue_records(native, fixtures):
    """LibreOffice cuts long shared strings at record boundaries, some inside a UTF-16 pair: every
    character comes back as written (LibreOffice reads its file back to this same text; python-calamine
    does not)."""
    folder = fixtures / SHEETS
    source = (folder / "long_texts.ags").read_bytes()
    ags, stats = native.xlsx_bytes_to_ags4((folder / "long_texts.xls").read_bytes(), False)
    assert "\ufffd" not in ags.decode()
    assert ags == source
    assert stats == {"sheets_written": 1, "rows_written": 12, "warnings": []}

# ---- The writer's resources ---------------------------------------------------------

def groups_document(groups, rows):
    """`groups` groups G000... of two columns and `rows` DATA rows each."""
    codes = [f"G{i:03d}" for i in range(groups)]
    return document(*[group(code, [f"{code}_ID", f"{code}_REM"], [[f"v{j}", f"{'x' * 50}{j}"] for j in range(rows)])
                      for code in codes]).encode()


def run_child(script, *args, env=None, timeout=300):
    run = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                         env={**os.environ, **(env or {})}, timeout=timeout)
    assert run.returncode == 0, (args, run.returncode, run.stderr[-2000:])
    return run.stdout.strip()


DESCRIPTORS_SCRIPT = r"""
import os, resource, sys
sys.path.insert(0, sys.argv[1])
from test_sheets import groups_document
from quendril import _quendril_native as native
groups, free = int(sys.argv[2]), int(sys.argv[3])
data = groups_document(groups, 2)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
held = []  # every descriptor taken but `free` of them
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
for fd in held[len(held) - free:]:
    os.close(fd)
del held[len(held) - free:]
try:
    workbook, stats = native.ags4_bytes_to_xlsx(data)
    for fd in held:
        os.close(fd)
    print("ok", stats["sheets_written"], native.xlsx_bytes_to_ags4(workbook)[1]["sheets_written"])
except RuntimeError as e:
    print(e)
"""


# UBSan checks a virtual call by opening a pipe: with no descriptor free it reports a fault of its own.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer needs descriptors")
def test_no_file_is_held_open_per_sheet_and_a_lack_of_them_is_named(native):
    """With 64 descriptors allowed and 8 free, a hundred sheets are written (no temporary file
    open per sheet); with none or one or two free, the failure names the system's reason, never
    a sheet name."""
    here = pathlib.Path(__file__).parent
    assert run_child(DESCRIPTORS_SCRIPT, here, 100, 8) == "ok 100 100"
    wanted = {
        0: "build xlsx: temporary file: Too many open files (os error 24)",
        1: "build xlsx: Error creating output xlsx file. Usually a permissions error. (Too many open files (os error 24))",
        2: "build xlsx: Error encountered when creating a tmpfile during file assembly. "
           "(Too many open files (os error 24))",
    }
    for free, message in wanted.items():
        assert run_child(DESCRIPTORS_SCRIPT, here, 100, free) == f"quendril error (exit 6): schema error: {message}"


KILL_SCRIPT = r"""
import sys
sys.path.insert(0, sys.argv[1])
from test_sheets import groups_document
from quendril import _quendril_native as native
data = groups_document(100, 2000)
source = sys.argv[3] + "/in.ags"
open(source, "wb").write(data)
print("ready", flush=True)
if sys.argv[2] == "file":
    native.ags4_to_excel(source, sys.argv[3] + "/out.xlsx")
else:
    native.ags4_bytes_to_xlsx(data)
"""


def files_under(pid, folders):
    """The files the process holds open in these folders, named or not."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        found += [target for folder in folders if target.startswith(str(folder) + "/")]
    return found


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc and unnamed files are Linux's")
@pytest.mark.parametrize("form", ["file", "bytes"])
def test_a_killed_conversion_leaves_no_copy_behind(tmp_path, form):
    """Killed while it writes the workbook, a conversion leaves no copy of it behind: in the
    temporary folder at most the writer's empty leftover the README names (a kill in the instant
    a part's file has its name), nothing beside the destination."""
    temp, dest = tmp_path / "temp", tmp_path / "dest"
    temp.mkdir()
    dest.mkdir()
    child = subprocess.Popen([sys.executable, "-c", KILL_SCRIPT, str(pathlib.Path(__file__).parent), form, str(dest)],
                             stdout=subprocess.PIPE, text=True, env={**os.environ, "TMPDIR": str(temp)})
    try:
        assert child.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 120
        while not (os.listdir(temp) or files_under(child.pid, [temp, dest])):
            assert child.poll() is None and time.monotonic() < deadline, "the workbook was never written"
            time.sleep(0.005)
        time.sleep(0.2)  # well inside the writing
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert len(writer_leftovers(temp)) <= 1
    assert os.listdir(dest) == ["in.ags"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc are Linux's")
@pytest.mark.address_space_limit
def test_memory_exhaustion_in_the_writer_is_a_memory_error():
    """From no memory to spare to enough, under limits that stop the writer as it opens the
    workbook, in the middle of its sheets and as it saves: MemoryError or a workbook, never a
    crash inside the writer and never another reason."""
    from address_space import outcome_under_limit

    calls = {"bytes": "native.ags4_bytes_to_xlsx(data)",
             "file": "native.ags4_to_excel(folder + '/in.ags', folder + '/out.xlsx')"}
    outcomes = set()
    # The last, 13 MB, after a thread has allocated and ended: the C allocator then holds a
    # reserve of that thread's arena, which outlasts the limit and serves the probe, while the
    # writer's own arena runs out in the middle of a sheet (a crash inside the writer, before).
    for form, groups, rows, extras in [("bytes", 30, 200, (0, 8, 16, 24, 48)), ("file", 30, 200, (0, 48)),
                                       ("bytes", 100, 600, (20, 30, 40)), ("bytes", 100, 2000, (16, 32))]:
        setup = ("import tempfile, threading\nfrom test_sheets import groups_document\n"
                 f"data = groups_document({groups}, {rows})\nfolder = tempfile.mkdtemp()\n"
                 "open(folder + '/in.ags', 'wb').write(data)\n"
                 "thread = threading.Thread(target=lambda: [bytearray(100) for _ in range(1000)])\n"
                 "thread.start()\nthread.join()")
        for extra in extras:
            outcomes.add(outcome_under_limit(setup, calls[form], extra))
    assert outcomes == {"ok", "MemoryError"}


# ---- The corpus ----------------------------------------------------------------

WHITE_SPACE = "\t\n\v\f\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
HEADING_RULE = re.compile(r"[A-Z0-9]{4}_[A-Z0-9]{1,4}\Z")
NUMBER = re.compile(r"[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf|infinity|nan)\Z", re.IGNORECASE)
NUMERIC_TYPE = re.compile(r"(\d+)(SCI|SF|DP)\Z")


def corpus_files(corpus):
    return sorted(p for p in corpus.rglob("*") if p.is_file() and p.suffix.lower() == ".ags")


def read_ags(data, trim=True):
    """An independent reading of well-formed AGS4 text: {code: {"HEADING", "UNIT", "TYPE": [...], "DATA": [[...]]}}
    in file order, every field trimmed (without `trim`, only tags, codes and headings); rows, units
    and types padded to the headings with empty texts."""
    groups, group = {}, None
    for record in csv.reader(data.decode("utf-8-sig").split("\r\n")):
        if not record:
            continue
        tag, *fields = [f.strip(WHITE_SPACE) for f in record]
        if not trim and tag in ("UNIT", "TYPE", "DATA"):
            fields = record[1:]
        if tag == "GROUP":
            group = groups[fields[0]] = {"HEADING": [], "UNIT": [], "TYPE": [], "DATA": []}
        elif group and tag == "DATA":
            group["DATA"].append(fields)
        elif group and tag in group:
            group[tag] = fields
    for group in groups.values():
        n = len(group["HEADING"])
        for row in [group["UNIT"], group["TYPE"], *group["DATA"]]:
            row[n:] = []
            row.extend([""] * (n - len(row)))
    return groups


def through_double(kind, p, v):
    """A finite number written by its double: fixed decimals (nDP), an exact exponent form (nSCI)
    or n significant figures (nSF), correctly rounded, ties to even; nSF rounding at tens and above
    is done on the shortest text's digits, as through_digits does it."""
    if kind == "DP":
        return format(v, f".{p}f")
    if kind == "SCI":
        mantissa, exponent = format(v, f".{p}e").split("e")
        return f"{mantissa}E{int(exponent)}"
    if v == 0:
        return "-0" if math.copysign(1, v) < 0 else "0"
    d = p - 1 - math.floor(math.log10(abs(v)))
    if d >= 0:
        return format(v, f".{d}f")
    return through_digits(kind, p, decimal.Decimal(repr(v)))  # at tens and above, in the shortest digits


def through_digits(kind, p, exact):
    """The same rounding on the text's own decimal value."""
    with decimal.localcontext(decimal.Context(prec=2000)):
        if kind == "SCI":
            e = exact.adjusted()
            m = exact.scaleb(-e).quantize(decimal.Decimal(1).scaleb(-p), decimal.ROUND_HALF_EVEN)
            if abs(m) >= 10:
                m, e = (m / 10).quantize(decimal.Decimal(1).scaleb(-p), decimal.ROUND_HALF_EVEN), e + 1
            return f"{m:f}E{e}"
        places = p if kind == "DP" else p - 1 - exact.adjusted()
        rounding = decimal.ROUND_HALF_UP if places < 0 else decimal.ROUND_HALF_EVEN
        return f"{exact.quantize(decimal.Decimal(1).scaleb(-places), rounding):f}" if places >= 0 else \
            f"{exact.quantize(decimal.Decimal(1).scaleb(-places), rounding).quantize(1):f}"


def figures(text):
    return 0 if decimal.Decimal(text) == 0 else len(decimal.Decimal(text).normalize().as_tuple().digits)


def rewritten(type_code, text):
    """A DATA text as a numeric column of this TYPE writes it back, and what the warnings say of it:
    None (a change of form at most), "held" (a TYPE without a count to round to), "double" (a value
    no double holds) or "rounded" (another value). Through the double, unless the double loses the
    text's value or the result shows more than 17 figures."""
    code = type_code.strip(WHITE_SPACE).upper()
    m = NUMERIC_TYPE.fullmatch(code)
    if not NUMBER.fullmatch(text):
        return text, None
    if not m or (m[2] == "SF" and int(m[1]) == 0):
        return text, "held" if re.search(r"(SCI|SF|DP)\Z", code) else None
    p, kind, v = min(int(m[1]), 30), m[2], float(text)
    if not math.isfinite(v) or (v == 0 and decimal.Decimal(text) != 0):
        return text, "double"
    exact = decimal.Decimal(text)
    out = through_double(kind, p, v)
    if decimal.Decimal(repr(v)) != exact or figures(out) > 17:
        out = through_digits(kind, p, exact)
    if kind == "SF" and math.isinf(float(out)):
        return text, "double"
    return out, None if decimal.Decimal(out) == exact else "rounded"


NOTES = {
    "held": "{n} number(s) written as the sheet holds them: the TYPE gives no count to round them to",
    "double": "{n} number(s) not finite or beyond a double's range written as the sheet holds them (the first: {held})",
    "rounded": "{n} number(s) rounded to the TYPE to another value (the first: {held} became {written})",
}


def numeric_warnings(code, headings, types, rows):
    """The warnings of a group's numeric rewrite: per column, per kind of note, in that order."""
    out = []
    for i, (heading, type_code) in enumerate(zip(headings, types)):
        seen = {}
        for row in rows:
            if row[i]:
                written, note = rewritten(type_code, row[i])
                if note:
                    seen.setdefault(note, [0, row[i], written])[0] += 1
        out += [f"{code}: column {heading} (TYPE {type_code}): " + NOTES[note].format(n=n, held=held, written=written)
                for note in NOTES if note in seen for n, held, written in [seen[note]]]
    return out


def emit_cannot_write_back(native, data):
    """Reading.emit()'s refusal of a document whose text its groups do not hold whole (a line the
    parse filed nowhere, a UNIT or TYPE row past its HEADING row, ...), or None: the text the XLSX
    writer refuses the document with, in its own words."""
    reading = native.parse_arrow(data=data)
    if not reading["ok"]:
        return None
    try:
        reading["_handle"].emit()
    except ValueError as e:
        return str(e) if "cannot be written back" in str(e) else None
    return None


def qualifies(native, path):
    """Valid AGS4 as the round trip promises it back: read strictly, each group once, every
    heading following the heading rule, no line break inside a value, and quoted well enough
    that a plain CSV reading sees the same groups, headings and values."""
    try:
        raw = native.read_groups_raw(str(path))
    except ValueError:
        return False
    groups = raw["groups"].values()
    plain = {code: {"headings": g["HEADING"], "rows": g["DATA"]} for code, g in read_ags(path.read_bytes()).items()}
    return (bool(raw["order"]) and len(set(raw["order"])) == len(raw["order"]) and plain == raw["groups"]
            and not emit_cannot_write_back(native, path.read_bytes())
            and all(HEADING_RULE.match(h) for g in groups for h in g["headings"])
            and not any("\r" in c or "\n" in c for g in groups for row in g["rows"] for c in row))


CORPUS_NUMBER_WARNINGS = ["4.1-rule8-2.ags", "4.1-rule8-3.ags"]


@pytest.mark.release_only(reason="every delivery to XLSX and back, twice: 75 s under the sanitizer (7 times the Release "
                                  "time); the test after it converts every delivery there, both ways")
def test_corpus_round_trip(native, corpus, tmp_path):
    """CR LF copies of the valid files: AGS4 -> XLSX -> AGS4 gives the same groups, headings,
    units, types (empty as X) and values, white space kept, numbers formatted by TYPE when
    asked; python-calamine reads each workbook as the AGS4 it came from."""
    calamine = pytest.importorskip("python_calamine")
    checked, warned = 0, set()
    for path in corpus_files(corpus):
        source = tmp_path / "source.ags"
        source.write_bytes(re.sub(rb"(?<!\r)\n", b"\r\n", path.read_bytes()))
        if not qualifies(native, source):
            continue
        checked += 1
        want = read_ags(source.read_bytes(), trim=False)
        rows = sum(len(g["DATA"]) for g in want.values())
        stats = {"sheets_written": len(want), "rows_written": rows, "warnings": []}
        workbook, there = native.ags4_bytes_to_xlsx(source.read_bytes())
        assert there == stats, path.name

        sheets = calamine.CalamineWorkbook.from_filelike(io.BytesIO(workbook))
        assert sheets.sheet_names == list(want), path.name
        for code, g in want.items():
            width = len(g["HEADING"]) + 1
            seen = [row + [""] * (width - len(row)) for row in sheets.get_sheet_by_name(code).to_python()]
            assert seen == [[tag, *g[tag]] for tag in ("HEADING", "UNIT", "TYPE")] + [["DATA", *r] for r in g["DATA"]], \
                (path.name, code)

        for format_numbers in (False, True):
            ags, back = native.xlsx_bytes_to_ags4(workbook, format_numbers)
            notes = [w for code, g in want.items() if g["DATA"] and format_numbers
                     for w in numeric_warnings(code, g["HEADING"], [t or "X" for t in g["TYPE"]], g["DATA"])]
            assert back == {**stats, "warnings": notes}, path.name
            warned.update(path.name for _ in notes[:1])
            got = read_ags(ags, trim=False)
            assert list(got) == list(want), path.name
            for code, g in want.items():
                types = [t or "X" for t in g["TYPE"]]
                data = [[rewritten(t, v)[0] if format_numbers else v for t, v in zip(types, r)] for r in g["DATA"]]
                assert got[code] == {"HEADING": g["HEADING"], "UNIT": g["UNIT"], "TYPE": types, "DATA": data}, \
                    (path.name, code, format_numbers)
    assert checked >= 60
    # The files whose numeric columns round values to their TYPE (or hold what no double holds).
    assert sorted(warned) == CORPUS_NUMBER_WARNINGS


def test_other_corpus_files_convert_or_refuse_as_the_reader_does(native, corpus):
    """Every corpus file as it is: the conversion reads exactly as the strict raw reader does (its
    refusal, word for word, with exit 6), refuses a file holding text its groups do not hold where
    Reading.emit() does and in its words, and the way back drops the headings that break the
    heading rule with one warning each, or refuses a value holding a line break."""
    calamine = pytest.importorskip("python_calamine")
    for path in corpus_files(corpus):
        data = path.read_bytes()
        try:
            raw = native.read_groups_raw(str(path))
        except ValueError as e:
            with pytest.raises(RuntimeError) as info:
                native.ags4_bytes_to_xlsx(data)
            assert str(info.value) == f"quendril error (exit 6): {e}", path.name
            continue
        if not raw["order"]:
            with pytest.raises(RuntimeError, match=r"^quendril error \(exit 6\): schema error: No valid AGS4 data"):
                native.ags4_bytes_to_xlsx(data)
            continue
        refusal = emit_cannot_write_back(native, data)
        if refusal:
            with pytest.raises(RuntimeError) as info:
                native.ags4_bytes_to_xlsx(data)
            assert str(info.value) == "quendril error (exit 6): " + refusal.replace("written back", "converted")
            continue
        groups = [raw["groups"][code] for code in raw["order"]]
        stats = {"sheets_written": len(groups), "rows_written": sum(len(g["rows"]) for g in groups)}
        workbook, there = native.ags4_bytes_to_xlsx(data)
        assert there == {**stats, "warnings": []}, path.name
        # The cells as the workbook holds them, white space and all (read_groups_raw trims).
        sheets = calamine.CalamineWorkbook.from_filelike(io.BytesIO(workbook))
        cells = [c for code in sheets.sheet_names for row in sheets.get_sheet_by_name(code).to_python() for c in row]
        if any("\r" in c or "\n" in c for c in cells):
            with pytest.raises(RuntimeError, match=r"^quendril error \(exit 6\): schema error: ags4 write: .*CR/LF"):
                native.xlsx_bytes_to_ags4(workbook)
            continue
        _, back = native.xlsx_bytes_to_ags4(workbook)
        # Per sheet: the headings dropped by the heading rule, then what the numeric rewrite says.
        warnings = []
        for code in sheets.sheet_names:
            _, *header = (rows := sheets.get_sheet_by_name(code).to_python())[0]
            kept = [i for i, h in enumerate(header) if HEADING_RULE.match(h)]
            warnings += [f"Column {h} dropped as name does not conform to AGS4 Rule 19."
                         for h in header if h and not HEADING_RULE.match(h)]
            data = [[row[1 + i] for i in kept] for row in rows[3:]]
            if kept and data:
                warnings += numeric_warnings(code, [header[i] for i in kept], [rows[2][1 + i] for i in kept], data)
        assert back == {**stats, "warnings": warnings}, path.name


NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
NS_PACKAGE_RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
NS_DOCUMENT_RELS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def xlsx_package(rows_xml, shared_strings=None):
    """A workbook of one sheet, LOCA, whose sheetData holds `rows_xml`; with a shared string table
    when `shared_strings` is given."""
    import zipfile

    rel = '<Relationship Id="{}" Type="' + NS_DOCUMENT_RELS + '/{}" Target="{}"/>'
    rels = rel.format("rId1", "worksheet", "worksheets/sheet1.xml")
    if shared_strings is not None:
        rels += rel.format("rId2", "sharedStrings", "sharedStrings.xml")
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>')
        z.writestr("_rels/.rels", f'<?xml version="1.0"?><Relationships xmlns="{NS_PACKAGE_RELS}">'
                   + rel.format("rId1", "officeDocument", "xl/workbook.xml") + "</Relationships>")
        z.writestr("xl/workbook.xml", f'<?xml version="1.0"?><workbook xmlns="{NS_MAIN}" xmlns:r="{NS_DOCUMENT_RELS}">'
                   '<sheets><sheet name="LOCA" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", f'<?xml version="1.0"?><Relationships xmlns="{NS_PACKAGE_RELS}">'
                   + rels + "</Relationships>")
        if shared_strings is not None:
            z.writestr("xl/sharedStrings.xml", f'<?xml version="1.0"?><sst xmlns="{NS_MAIN}">'
                       + "".join(f"<si><t>{t}</t></si>" for t in shared_strings) + "</sst>")
        z.writestr("xl/worksheets/sheet1.xml",
                   f'<?xml version="1.0"?><worksheet xmlns="{NS_MAIN}"><sheetData>{rows_xml}</sheetData></worksheet>')
    return buffer.getvalue()


def test_a_repetitive_workbook_is_read_however_well_it_compresses(native):
    # One row many times deflates about 290 to one: a legitimate workbook
    # that python-calamine reads, however repetitive.
    cell = '<c t="inlineStr"><is><t>{}</t></is></c>'
    rows = ["<row>" + cell.format("HEADING") + cell.format("LOCA_ID") + "</row>",
            "<row>" + cell.format("UNIT") + cell.format("") + "</row>",
            "<row>" + cell.format("TYPE") + cell.format("ID") + "</row>"]
    rows += ["<row>" + cell.format("DATA") + cell.format("BH1") + "</row>"] * 400_000
    sheet = "".join(rows)
    data = xlsx_package(sheet)
    assert len(sheet) > 250 * len(data)  # past the 200 to one a reader once stopped at
    ags4, stats = native.xlsx_bytes_to_ags4(data)
    assert ags4.count(b'"DATA","BH1"') == 400_000


# ---- Text a small workbook expands to ---------------------------------------------------

MIB = 1 << 20
HEAD_ROWS = [("HEADING", "LOCA_REM"), ("TYPE", "X")]


def expanding_xlsx(uses):
    """One shared string of 1 MiB, used `uses` times."""
    rows = [f'<row><c t="inlineStr"><is><t>{a}</t></is></c><c t="inlineStr"><is><t>{b}</t></is></c></row>'
            for a, b in HEAD_ROWS]
    rows += ['<row><c t="inlineStr"><is><t>DATA</t></is></c><c t="s"><v>0</v></c></row>'] * uses
    return xlsx_package("".join(rows), ["y" * MIB])


def expanding_xlsb(fixtures, uses):
    """The same in BIFF12 records."""
    import importlib.util
    import struct

    spec = importlib.util.spec_from_file_location("make_fixtures", fixtures / SHEETS / "make_fixtures.py")
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    strings = ["HEADING", "LOCA_REM", "TYPE", "X", "DATA", "y" * MIB]

    def row(*indices):
        return [maker.record(7, maker.cell(c) + struct.pack("<I", i)) for c, i in enumerate(indices)]

    rows = [(0, row(0, 1)), (1, row(2, 3))] + [(2 + r, row(4, 5)) for r in range(uses)]
    return maker.xlsb_package([("LOCA", rows)], strings)


def ods_row(*texts, repeat=1):
    cells = "".join(f'<table:table-cell office:value-type="string"><text:p>{t}</text:p></table:table-cell>'
                    for t in texts)
    return f'<table:table-row table:number-rows-repeated="{repeat}">{cells}</table:table-row>'


def expanding_ods(data_rows_xml):
    import zipfile

    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
               'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
               'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
               'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>'
               '<table:table table:name="LOCA">' + "".join(ods_row(*r) for r in HEAD_ROWS) + data_rows_xml
               + "</table:table></office:spreadsheet></office:body></office:document-content>")
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", content, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    return buffer.getvalue()


TOO_LARGE = "cell texts expand to more than the workbook's size allows"
ODS_TOO_LARGE = "open xlsx: ODS workbook: cell texts in sheet LOCA expand to more than the workbook's size allows"


@pytest.mark.parametrize("make, uses_text, refusal", [
    (expanding_xlsx, "y" * MIB, "read sheet LOCA: " + TOO_LARGE),
    ("xlsb", "y" * MIB, "read sheet LOCA: " + TOO_LARGE),
    # Each copy of a repeated row's text; the run of spaces (a million of them) counted where it stands.
    (lambda uses: expanding_ods(ods_row("DATA", "y" * MIB, repeat=uses)), "y" * MIB, ODS_TOO_LARGE),
    (lambda uses: expanding_ods(ods_row("DATA", f'<text:s text:c="{MIB}"/>', repeat=uses)), " " * MIB,
     ODS_TOO_LARGE),
], ids=["xlsx shared string", "xlsb shared string", "ods repeated rows", "ods space runs"])
def test_the_text_a_workbook_expands_to_is_bounded_by_its_size(native, fixtures, make, uses_text, refusal):
    """Every use of a shared string, every copy a repeat count adds and every run of spaces draws
    on the allowance the inflated bytes use (1100 times the file, at least 16 MiB): a few KB that
    stand for 40 MiB of text are refused as a zip bomb is; 10 MiB of it is read."""
    build = (lambda uses: expanding_xlsb(fixtures, uses)) if make == "xlsb" else make
    ten, forty = build(10), build(40)
    assert len(forty) < 64 * 1024
    ags4, stats = native.xlsx_bytes_to_ags4(ten)
    assert stats["rows_written"] == 10 and ags4.count(f'"{uses_text}"'.encode()) == 10
    with pytest.raises(RuntimeError) as info:
        native.xlsx_bytes_to_ags4(forty)
    assert str(info.value) == f"quendril error (exit 6): schema error: {refusal}"


def test_one_run_of_spaces_past_the_allowance_is_refused(native):
    # The shape that once took 1.57 GB from a 517-byte file: repeated rows of 60,000,000 spaces each.
    data = expanding_ods(ods_row("DATA", '<text:s text:c="60000000"/>', repeat=26))
    assert len(data) < 1024
    with pytest.raises(RuntimeError) as info:
        native.xlsx_bytes_to_ags4(data)
    assert str(info.value) == f"quendril error (exit 6): schema error: {ODS_TOO_LARGE}"


# ---- Nothing written silently -------------------------------------------------------

FILE_SIZE_SCRIPT = r"""
import resource, signal, sys
sys.path.insert(0, sys.argv[1])
from quendril import _quendril_native as native
limit, form, folder = int(sys.argv[2]), sys.argv[3], sys.argv[4]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
try:
    if form == "file":
        print("ok", native.ags4_to_excel(folder + "/in.ags", folder + "/out.xlsx")["sheets_written"])
    else:
        workbook, _ = native.ags4_bytes_to_xlsx(open(folder + "/in.ags", "rb").read())
        print("ok", native.xlsx_bytes_to_ags4(workbook)[1]["sheets_written"])
except RuntimeError as e:
    print(e)
"""

FILE_TOO_LARGE = "File too large (os error 27)"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_FSIZE as Linux applies it")
@pytest.mark.parametrize("form", ["file", "bytes"])
def test_a_file_size_limit_fails_the_conversion_and_keeps_the_destination(tmp_path, form):
    """With the file-size limit reached (SIGXFSZ ignored) while the writer assembles parts far
    larger than their compressed workbook (two sheets of 15,000 rows: 2 MB parts, a 0.5 MB
    workbook), or while it writes the workbook itself (forty small sheets under 16 KiB), the call
    fails with the system's reason and an existing destination keeps its bytes; under a limit
    the workbook fits in, it is written and reads back."""
    out = tmp_path / "out.xlsx"
    cut_short = re.compile(r"quendril error \(exit 6\): schema error: build xlsx: the part xl/\S+\.xml of the "
                           r"workbook was cut short while it was written " + re.escape(f"({FILE_TOO_LARGE})"))
    cases = [(2, 15000, limit, cut_short) for limit in (256 << 10, 1 << 20)] + [
        (40, 50, 16 << 10, "quendril error (exit 6): schema error: build xlsx: Zip generic error ZIP_ERRNO while "
                           f"creating the xlsx file. ({FILE_TOO_LARGE})")]
    here = pathlib.Path(__file__).parent
    for groups, rows, limit, message in cases:
        if form == "file":
            message = f"quendril error (exit 6): schema error: save xlsx {out}: {FILE_TOO_LARGE}"
        (tmp_path / "in.ags").write_bytes(groups_document(groups, rows))
        out.write_bytes(b"the old workbook")
        said = run_child(FILE_SIZE_SCRIPT, here, limit, form, tmp_path)
        assert (message.fullmatch(said) if isinstance(message, re.Pattern) else said == message), (limit, said)
        assert out.read_bytes() == b"the old workbook"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.ags", "out.xlsx"]
        assert run_child(FILE_SIZE_SCRIPT, here, 64 << 20, form, tmp_path) == f"ok {groups}"


@pytest.mark.parametrize("ags, message", [
    (document(group("SAMP", ["SAMP_ID", "SAMP_REM"], [["S1", "fine"], ["S2", "a\ufffeb"]])),
     "write cell: group SAMP, DATA row 2 at line 6, heading SAMP_REM: U+FFFE is a character XML cannot hold"),
    (document(group("SAMP", ["SAMP_ID", "SAMP_REM"], [["S1\uffff", "fine"]])),
     "write cell: group SAMP, DATA row 1 at line 5, heading SAMP_ID: U+FFFF is a character XML cannot hold"),
    (document(group("SAMP", ["SAMP_ID", "SAMP_\uffff"], [])),
     "write heading: group SAMP, the HEADING row, heading SAMP_\uffff: U+FFFF is a character XML cannot hold"),
    (document(group("SAMP", ["SAMP_ID", "SAMP_REM"], [], units=["", "m\ufffe"])),
     "write UNIT cell: group SAMP, the UNIT row, heading SAMP_REM: U+FFFE is a character XML cannot hold"),
    (document(group("G\x01", ["GGGG_ID"], [["1"]])),
     "sheet name G\x01: the name holds U+0001, a character XML cannot hold"),
    (document(group("G\uffff", ["GGGG_ID"], [["1"]])),
     "sheet name G\uffff: the name holds U+FFFF, a character XML cannot hold"),
    (document(group("G\x00X", ["GGGG_ID"], [["1"]])),
     "sheet name G\x00X: the name holds U+0000, a character XML cannot hold"),
    # A tab in an attribute reads back as a space, so a sheet name cannot hold one either.
    (document(group("G\tX", ["GGGG_ID"], [["1"]])),
     "sheet name G\tX: the name holds U+0009, a character XML cannot hold"),
])
def test_a_character_xml_cannot_hold_is_refused_where_it_stands(native, ags, message):
    with pytest.raises(RuntimeError) as info:
        native.ags4_bytes_to_xlsx(ags.encode())
    assert str(info.value) == f"quendril error (exit 6): schema error: {message}"


def test_control_characters_in_cells_come_back_as_written(native):
    """The writer escapes C0 controls in cell texts itself; our reader decodes them again."""
    values = ["a\x01b", "a\x0bb", "a\x1fb", "a\x7fb", "a\x85b", "a\U0010fffeb", "a\x00b"]
    ags = document(group("SAMP", ["SAMP_ID", "SAMP_REM"], [[str(i), v] for i, v in enumerate(values)]))
    workbook, _ = native.ags4_bytes_to_xlsx(ags.encode())
    assert native.xlsx_bytes_to_ags4(workbook, False)[0].decode() == ags


# The leftover of the writer's parts: libxlsxwriter names each part's temporary file
# tmp. and ten letters or digits (mode 0600, created empty), and unlinks it at once.
WRITER_LEFTOVER = re.compile(r"tmp\.[A-Za-z0-9]{10}\Z")


def writer_leftovers(folder):
    """The files in `folder` as the README's table describes the writer's leftover, or a failure."""
    names = os.listdir(folder)
    for name in names:
        st = os.stat(os.path.join(folder, name))
        assert WRITER_LEFTOVER.match(name) and st.st_size == 0 and st.st_mode & 0o7777 == 0o600, name
    return names


def test_the_readme_names_the_writers_leftover():
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    table = readme.split("## Files it writes", 1)[1].split("\n## ", 1)[0]
    row = next((line for line in table.splitlines() if line.startswith("| `ags4_to_excel`, `ags4_bytes_to_xlsx`")), "")
    assert "`tmp.` + ten letters or digits" in row and "empty" in row and "0600" in row and "`$TMPDIR`" in row


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc and strace are Linux's")
@pytest.mark.parametrize("form", ["file", "bytes"])
def test_a_kill_between_a_parts_creation_and_its_unlinking_leaves_the_documented_leftover(tmp_path, form):
    """SIGKILL delivered as the writer unlinks the temporary file of its first part (strace's
    fault injection): what stays is that one empty file, named as the README says, in $TMPDIR."""
    strace = shutil.which("strace")
    if not strace:
        pytest.skip("strace is not installed")
    temp, dest = tmp_path / "temp", tmp_path / "dest"
    temp.mkdir()
    dest.mkdir()
    run = subprocess.run([strace, "-f", "-o", os.devnull, "-e", "trace=unlink", "-e", "inject=unlink:signal=KILL",
                          sys.executable, "-c", KILL_SCRIPT, str(pathlib.Path(__file__).parent), form, str(dest)],
                         capture_output=True, text=True, env={**os.environ, "TMPDIR": str(temp)}, timeout=300)
    assert run.stdout.strip() == "ready" and run.returncode != 0, run.stderr[-2000:]
    assert len(writer_leftovers(temp)) == 1
    assert os.listdir(dest) == ["in.ags"]


def test_cells_the_reader_leaves_out_are_named_once_per_sheet(native):
    """Cells holding text under a blank header cell, right of the header row, or in a row whose
    tag cell is empty are counted in one warning per sheet, by spreadsheet row and column; empty
    cells, blank rows and what other warnings name already give none."""
    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    rows = {
        "LOCA": [["HEADING", "LOCA_ID", None, "LOCA_REM"],
                 ["UNIT", None, "m"],
                 ["TYPE", "ID", None, "X"],
                 ["DATA", "BH1", "lost", "r1", "right"],
                 [None, "orphan", None, "also"],
                 [None, ""],
                 ["DATA", "BH2", None, None, None, None, 0]],
        "SAMP": [["HEADING", "SAMP_ID", "bad name"], ["DATA", "S1", "under a dropped heading"], [None, None, ""]],
    }
    book.active.title = "LOCA"
    book.create_sheet("SAMP")
    for name, cells in rows.items():
        for row in cells:
            book[name].append(row)
    buf = io.BytesIO()
    book.save(buf)
    ags, stats = native.xlsx_bytes_to_ags4(buf.getvalue(), False)
    assert stats["warnings"] == [
        "LOCA: left out 6 cell(s) holding data (rows 2, 4-5, 7; columns B-E, G)",
        "Column bad name dropped as name does not conform to AGS4 Rule 19.",
    ]
    assert ags.startswith(b'"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_REM"\r\n"UNIT","",""\r\n"TYPE","ID","X"\r\n'
                          b'"DATA","BH1","r1"\r\n"DATA","BH2",""\r\n')


LINE_BREAK = ('quendril error (exit 6): schema error: ags4 write: ags4 emit: cell contains an embedded CR/LF (field 2 '
              'of a "{}" row); AGS4 Rule 6 forbids newlines within a field and there is no in-field escape \u2014 fix '
              'the value (fold CR/LF to a space) before emitting (sheet {}, row {})')


@pytest.mark.parametrize("rows, refusal", [
    ([["DATA", "BH1", "one line"], ["DATA", "BH2", "two\nlines"]], LINE_BREAK.format("DATA", "SAMP", 7)),
    # The UNIT row written is the last one: the line break is named where that one stands.
    ([["UNIT", "", "m\r\n"], ["DATA", "BH1", "1.00"]], LINE_BREAK.format("UNIT", "SAMP", 6)),
])
def test_a_line_break_on_the_way_back_is_named_by_sheet_and_row(native, rows, refusal):
    """The table starts in B3 of the second sheet: rows are counted as the spreadsheet shows them."""
    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    book.active.title = "LOCA"
    book.active.append(["HEADING", "LOCA_ID"])
    sheet = book.create_sheet("SAMP")
    for r, row in enumerate([["HEADING", "LOCA_ID", "SAMP_REM"], ["UNIT", "", ""], ["TYPE", "ID", "X"], *rows], 3):
        for c, value in enumerate(row, 2):
            sheet.cell(row=r, column=c, value=value)
    buf = io.BytesIO()
    book.save(buf)
    with pytest.raises(RuntimeError) as info:
        native.xlsx_bytes_to_ags4(buf.getvalue())
    assert str(info.value) == refusal


def test_a_refused_workbook_names_the_form_that_was_read(native, fixtures):
    def zipped(entries):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for name, text in entries.items():
                z.writestr(name, text)
        return buf.getvalue()

    office_document = ('<Relationships><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/'
                       '2006/relationships/officeDocument" Target="{}"/></Relationships>')
    cases = [
        (zipped({"mimetype": "application/vnd.oasis.opendocument.spreadsheet"}), "ODS workbook: content.xml is missing"),
        ((fixtures / SHEETS / "loop_chain.xls").read_bytes(), "XLS workbook: a sector chain loops"),
        (zipped({"_rels/.rels": office_document.format("xl/workbook.bin")}),
         "XLSB workbook: the part xl/workbook.bin is missing"),
        (zipped({"_rels/.rels": office_document.format("xl/workbook.xml")}),
         "the workbook part xl/workbook.xml is missing"),
    ]
    for data, message in cases:
        with pytest.raises(RuntimeError) as info:
            native.xlsx_bytes_to_ags4(data)
        assert str(info.value) == f"quendril error (exit 6): schema error: open xlsx: {message}"


# ---- White space, later HEADING rows, replaced rows, formulas ---------------------------

def test_white_space_around_cells_is_written_as_the_file_holds_it(native):
    """Units, types and DATA cells reach the workbook untrimmed (a trailing space, a leading one,
    a cell of spaces, a tab), column widths measured on the same text, and come back as
    written; the headings are names and stay trimmed; numbers are still formatted by TYPE."""
    openpyxl = pytest.importorskip("openpyxl")
    ags = document(group("LOCA", ["LOCA_ID", "LOCA_REM", "LOCA_FDEP"],
                         [["BH1", "ends in a space ", "1.5"], [" BH2", "   ", "2"], ["BH3", "\tx" + " " * 17, ""]],
                         units=["", " ", "m "], types=["ID", "X ", "2DP"])).encode()
    workbook, _ = native.ags4_bytes_to_xlsx(ags)
    sheet = openpyxl.load_workbook(io.BytesIO(workbook))["LOCA"]
    assert [[c.value for c in row] for row in sheet.iter_rows()] == [
        ["HEADING", "LOCA_ID", "LOCA_REM", "LOCA_FDEP"],
        ["UNIT", None, " ", "m "],
        ["TYPE", "ID", "X ", "2DP"],
        ["DATA", "BH1", "ends in a space ", "1.5"],
        ["DATA", " BH2", "   ", "2"],
        ["DATA", "BH3", "\tx" + " " * 17, None],
    ]
    assert sheet.column_dimensions["C"].width == pytest.approx(20, abs=1)  # 19 bytes: 13 when trimmed
    assert native.xlsx_bytes_to_ags4(workbook, False) == (ags, {"sheets_written": 1, "rows_written": 3, "warnings": []})
    formatted = native.xlsx_bytes_to_ags4(workbook)[0]
    assert formatted == ags.replace(b'"1.5"', b'"1.50"').replace(b'"2"\r\n', b'"2.00"\r\n')


def sheet_workbook(form, rows, fixtures=None):
    """A workbook of one sheet, LOCA, holding `rows` (None: no cell; a text starting with "=": a
    formula without a cached value, as openpyxl and a hand-made ODS leave it) in the form asked."""
    if form == "xlsx":
        openpyxl = pytest.importorskip("openpyxl")
        book = openpyxl.Workbook()
        book.active.title = "LOCA"
        for row in rows:
            book.active.append(row)
        buffer = io.BytesIO()
        book.save(buffer)
        return buffer.getvalue()
    if form == "ods":
        return ods_package({"LOCA": rows})
    import importlib.util
    import struct

    spec = importlib.util.spec_from_file_location("make_fixtures", fixtures / SHEETS / "make_fixtures.py")
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    strings = sorted({t for row in rows for t in row if t is not None})
    records = [(r, [maker.record(7, maker.cell(c) + struct.pack("<I", strings.index(t)))
                    for c, t in enumerate(row) if t is not None]) for r, row in enumerate(rows)]
    return maker.xlsb_package([("LOCA", records)], strings)


def ods_package(tables):
    """An ODS workbook of these tables ({name: rows}, cells as sheet_workbook takes them)."""
    def ods_cell(text):
        if text is None:
            return "<table:table-cell/>"
        if text.startswith("="):
            return f'<table:table-cell table:formula="of:{text}"/>'
        return f'<table:table-cell office:value-type="string"><text:p>{text}</text:p></table:table-cell>'

    body = "".join(f'<table:table table:name="{name}">' + "".join(
        "<table:table-row>" + "".join(map(ods_cell, row)) + "</table:table-row>" for row in rows) + "</table:table>"
        for name, rows in tables.items())
    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
               'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
               'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
               'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>'
               f"{body}</office:spreadsheet></office:body></office:document-content>")
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", content, compress_type=zipfile.ZIP_DEFLATED)
    return buffer.getvalue()


FIRST_TABLE = [["HEADING", "LOCA_ID", "LOCA_FDEP"], ["UNIT", None, "m"], ["TYPE", "ID", "2DP"], ["DATA", "BH1", "10"]]


@pytest.mark.parametrize("form", ["xlsx", "ods", "xlsb"])
def test_a_later_heading_row_naming_other_headings_refuses_the_sheet(native, fixtures, form):
    """Rows after a second HEADING row would be read under the first row's names: one that names
    other headings (another name, one more, one fewer, one in another column) refuses the
    conversion naming the sheet and both rows; one naming the same headings in the same columns
    is dropped with its warning, as before, and the rows after it are read."""
    refusal = ("quendril error (exit 6): schema error: read sheet LOCA: the HEADING row at row 5 differs from "
               "the one at row 1 (column {}); a sheet holds one group, so the rows after it cannot be read "
               "under their own headings")
    for later, where in [(["HEADING", "LOCA_ID", "LOCA_REM"], "C: LOCA_REM, not LOCA_FDEP"),
                         (["HEADING", "LOCA_ID", "LOCA_FDEP", "LOCA_REM"], "D: LOCA_REM, not blank"),
                         (["HEADING", "LOCA_ID"], "C: blank, not LOCA_FDEP"),
                         (["HEADING", None, "LOCA_ID", "LOCA_FDEP"], "B: blank, not LOCA_ID"),
                         (["heading", "LOCA_ID", "LOCA_REM"], "C: LOCA_REM, not LOCA_FDEP"),
                         # White space around the tag does not hide the row.
                         (["HEADING ", "LOCA_ID", "LOCA_REM"], "C: LOCA_REM, not LOCA_FDEP"),
                         ([" Heading", "LOCA_ID"], "C: blank, not LOCA_FDEP")]:
        workbook = sheet_workbook(form, FIRST_TABLE + [later, ["DATA", "BH3", "x"]], fixtures)
        with pytest.raises(RuntimeError) as info:
            native.xlsx_bytes_to_ags4(workbook)
        assert str(info.value) == refusal.format(where), later
    same = ["HEADING", "LOCA_ID", "LOCA_FDEP"]
    workbook = sheet_workbook(form, FIRST_TABLE + [same, ["DATA", "BH3", "12"]], fixtures)
    want = document(group("LOCA", ["LOCA_ID", "LOCA_FDEP"], [["BH1", "10.00"], ["BH3", "12.00"]], units=["", "m"],
                          types=["ID", "2DP"])).encode()
    dropped = "LOCA: dropped row with HEADING=HEADING (not UNIT/TYPE/DATA)"
    stats = {"sheets_written": 1, "rows_written": 2, "warnings": [dropped]}
    assert native.xlsx_bytes_to_ags4(workbook) == (want, stats)


@pytest.mark.parametrize("form", ["xlsx", "ods", "xlsb"])
def test_replaced_unit_and_type_rows_and_formulas_without_a_value_are_counted_as_left_out(native, fixtures, form):
    """The later UNIT and TYPE rows win, as before, and the cells holding data of the rows they
    replace count in the sheet's "left out" warning; so does a formula without a cached value
    (openpyxl writes them so; a hand-made ODS may), which reads as an empty cell. XLSB keeps a
    value with every formula."""
    rows = [["HEADING", "LOCA_ID", "LOCA_FDEP", "LOCA_REM"], ["UNIT", None, "m", None], ["TYPE", "ID", "2DP", "X"],
            ["UNIT", None, "ft", None], ["TYPE", "ID", "1DP", None], ["DATA", "BH1", "10", "r"]]
    warned = "LOCA: left out 4 cell(s) holding data (rows 2-3; columns B-D)"
    want = document(group("LOCA", ["LOCA_ID", "LOCA_FDEP", "LOCA_REM"], [["BH1", "10.0", "r"]],
                          units=["", "ft", ""], types=["ID", "1DP", "X"])).encode()
    if form != "xlsb":
        rows[5][3] = "=1+1"
        rows.append(["DATA", "=2+2", "3"])
        warned = "LOCA: left out 6 cell(s) holding data (rows 2-3, 6-7; columns B-D)"
        want = want.replace(b'"r"', b'""') + b'"DATA","","3.0",""\r\n'
    ags, stats = native.xlsx_bytes_to_ags4(sheet_workbook(form, rows, fixtures))
    assert (ags, stats) == (want, {"sheets_written": 1, "rows_written": 1 + (form != "xlsb"), "warnings": [warned]})


def test_a_sheet_of_formulas_without_values_alone_is_not_called_empty_in_silence(native):
    workbook = ods_package({"LOCA": [["HEADING", "LOCA_ID"], ["DATA", "BH1"]], "Calc": [[None, "=1+1", "=2"]]})
    assert native.xlsx_bytes_to_ags4(workbook)[1]["warnings"] == [
        "Calc: empty sheet, skipped", "Calc: left out 2 cell(s) holding data (rows 1; columns B-C)"]


@pytest.mark.release_only(reason="65,535 worksheets: the sanitizer maps each sheet's buffers afresh (20 times the "
                                  "Release time); ctest reads the ZIP64 records under it")
def test_a_workbook_holds_as_many_worksheets_as_the_writer_can_count(native):
    """The writer counts worksheets in 16 bits: 65,535 groups become 65,535 worksheets that
    read back as they were written (more than the 65,535 parts a zip's end record counts, so the
    workbook ends in ZIP64's records, as the zip format has it); one more group is refused
    before anything is written, naming the limit, where the workbook came out broken."""
    def code(i):
        return "".join(chr(65 + i // 26 ** k % 26) for k in (3, 2, 1, 0))

    def groups(n):
        return document(*[group(code(i), [f"{code(i)}_ID"], [[f"v{i}"]]) for i in range(n)]).encode()

    ags = groups(65535)
    workbook, stats = native.ags4_bytes_to_xlsx(ags)
    assert stats == {"sheets_written": 65535, "rows_written": 65535, "warnings": []}
    assert len(zipfile.ZipFile(io.BytesIO(workbook)).namelist()) > 65535
    assert native.xlsx_bytes_to_ags4(workbook, False) == (ags, {**stats, "warnings": []})
    with pytest.raises(RuntimeError) as info:
        native.ags4_bytes_to_xlsx(groups(65536))
    assert str(info.value) == ("quendril error (exit 6): schema error: too many worksheets (65536) for one workbook "
                               "of the XLSX writer (max 65535); convert the groups in parts with ordered_keys")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_FSIZE as Linux applies it")
def test_the_readme_says_the_writer_prints_when_saving_fails(tmp_path):
    """libxlsxwriter prints lines of its own to the standard error stream when a save fails
    (compiled in, no option against it) while the call raises its own error: the README says so."""
    (tmp_path / "in.ags").write_bytes(groups_document(40, 50))
    run = subprocess.run([sys.executable, "-c", FILE_SIZE_SCRIPT, str(pathlib.Path(__file__).parent), str(16 << 10),
                          "bytes", str(tmp_path)], capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert run.stdout.startswith("quendril error (exit 6): schema error: build xlsx: "), run.stdout
    assert "[ERROR] workbook_close(): " in run.stderr
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    limits = readme.split("## Platform limits", 1)[1].split("\n## ", 1)[0]
    assert "`[ERROR] workbook_close(): …`" in limits and "standard error stream" in limits


# ---- Numbers the way back rewrites ------------------------------------------------------

HELD = "{n} number(s) written as the sheet holds them: the TYPE gives no count to round them to"
NOT_A_DOUBLE = "{n} number(s) not finite or beyond a double's range written as the sheet holds them (the first: {held})"
ROUNDED = "{n} number(s) rounded to the TYPE to another value (the first: {held} became {written})"
# (TYPE, the sheet's text, what comes back, the warning for the column or None). Only a count that
# rounds rewrites; a value a double cannot hold, or that SF rounding takes past one, is kept; a text
# a double does not keep (more than 17 figures, or 17 that it rounds), a result past a double's 17
# figures and SF rounding at tens and above are rounded in their decimal digits; everything else
# goes through the double as before (2.675 at 2DP is 2.67). Only a change of value is named, not one
# of form.
NUMERIC_CASES = [
    ("0SF", "123.4", "123.4", HELD),
    ("00SF", "5.5", "5.5", HELD),
    ("SF", "5.5", "5.5", HELD),
    ("2 DP", "-7", "-7", HELD),
    ("-1DP", "1e3", "1e3", HELD),
    ("0sf", "n/a", "n/a", None),
    ("2DP", "12345678901234567.891", "12345678901234567.89", ROUNDED),
    ("2DP", "12345678901234567", "12345678901234567.00", None),
    ("3SF", "1234567890123456789012", "1230000000000000000000", ROUNDED),
    ("2DP", "1e400", "1e400", NOT_A_DOUBLE),
    ("2DP", "-1E-400", "-1E-400", NOT_A_DOUBLE),
    ("2SCI", "-inf", "-inf", NOT_A_DOUBLE),
    ("3SF", "NaN", "NaN", NOT_A_DOUBLE),
    ("2SF", "1230", "1200", ROUNDED),
    ("2DP", "2.675", "2.67", ROUNDED),
    ("3SF", "999.5", "1000", ROUNDED),
    ("6DP", "24", "24.000000", None),
    ("1SCI", "5.4E-011", "5.4E-11", None),
    (" 2dp", "+.5", "0.50", None),
    ("20DP", "123.4", "123.40000000000000000000", None),
    ("0DP", "1e23", "100000000000000000000000", None),
    ("X", "1.23456", "1.23456", None),
    # Large values come back at their figures, and one whose rounding leaves a double's range is kept.
    ("2SF", "4.1e29", "410000000000000000000000000000", None),
    ("3SF", "1.2345e25", "12300000000000000000000000", ROUNDED),
    ("1SF", "1.7976931348623157e308", "1.7976931348623157e308", NOT_A_DOUBLE),
]


def significant_figures_exactly(p, text):
    """What a text comes back as at p significant figures, and its warning, by exact decimal
    arithmetic: rounded at tens and above half away from zero, written without an exponent; a
    result no double holds leaves the text as held."""
    rounded = rounded_exactly(p, text)
    if math.isinf(float(rounded)):
        return text, NOT_A_DOUBLE
    return positional(rounded), None if rounded == decimal.Decimal(text) else ROUNDED


# The shared large numbers, and a value near the largest double, which rounds past it (openpyxl
# writes a float to 16 figures, so not the largest itself).
LARGE_CASES = [(f"{p}SF", text, *significant_figures_exactly(p, text)) for p, text in LARGE_NUMBERS]
LARGE_CASES += [(f"{p}SF", "1.7976931348623e308", "1.7976931348623e308", NOT_A_DOUBLE) for p in (1, 2, 3)]
NUMERIC_CASES += LARGE_CASES


def numeric_table(native, form, fixtures):
    """One sheet LOCA, a column per case, each case's text in two DATA rows: a workbook of
    the form asked, or the workbook our writer makes of the AGS4 text."""
    headings = [f"LOCA_{i:02d}" for i in range(len(NUMERIC_CASES))]
    types = [t for t, *_ in NUMERIC_CASES]
    row = [held for _, held, *_ in NUMERIC_CASES]
    if form == "ags4_bytes_to_xlsx":
        ags = document(group("LOCA", headings, [row, row], types=types)).encode()
        return native.ags4_bytes_to_xlsx(ags)[0]
    return sheet_workbook(form, [["HEADING", *headings], ["TYPE", *types], ["DATA", *row], ["DATA", *row]], fixtures)


@pytest.mark.parametrize("form", ["ags4_bytes_to_xlsx", "xlsx", "ods", "xlsb"])
def test_numeric_columns_write_no_other_number_than_the_sheet_holds_without_a_word(native, fixtures, form):
    workbook = numeric_table(native, form, fixtures)
    headings = [f"LOCA_{i:02d}" for i in range(len(NUMERIC_CASES))]
    want_row = [written for _, _, written, _ in NUMERIC_CASES]
    warnings = [f"LOCA: column {h} (TYPE {t}): " + note.format(n=2, held=held, written=written)
                for h, (t, held, written, note) in zip(headings, NUMERIC_CASES) if note]
    ags, stats = native.xlsx_bytes_to_ags4(workbook)
    # Each row's cases that come back otherwise, as (TYPE, the sheet's text, what came back).
    assert [[(t, held, got) for (t, held, *_), got, want in zip(NUMERIC_CASES, row, want_row) if got != want]
            for row in read_ags(ags, trim=False)["LOCA"]["DATA"]] == [[], []]
    assert stats["warnings"] == warnings
    # The large numbers come back at their figures, and the TYPE check takes them as written so.
    large = {h for h, (*_, note) in zip(headings[-len(LARGE_CASES):], LARGE_CASES) if note != NOT_A_DOUBLE}
    assert [f["desc"] for f in native.run_check(data=ags)["findings"]
            if f["rule"] == "AGS Format Rule 8" and f.get("heading") in large] == []
    # Unformatted, every text comes back as held, without a word.
    plain, stats = native.xlsx_bytes_to_ags4(workbook, False)
    assert read_ags(plain, trim=False)["LOCA"]["DATA"] == [[held for _, held, *_ in NUMERIC_CASES]] * 2
    assert stats["warnings"] == []


def test_large_numbers_of_float_cells_come_back_at_their_figures(native):
    """The same magnitudes as numbers an openpyxl workbook holds: each comes back as its value
    rounded exactly, or as held, with the warning."""
    openpyxl = pytest.importorskip("openpyxl")
    headings = [f"LOCA_{i:02d}" for i in range(len(LARGE_CASES))]
    types = [t for t, *_ in LARGE_CASES]
    book = openpyxl.Workbook()
    book.active.title = "LOCA"
    for row in [["HEADING", *headings], ["TYPE", *types], ["DATA", *(float(text) for _, text, *_ in LARGE_CASES)]]:
        book.active.append(row)
    buffer = io.BytesIO()
    book.save(buffer)
    plain = read_ags(native.xlsx_bytes_to_ags4(buffer.getvalue(), False)[0])["LOCA"]["DATA"][0]
    assert [float(held) for held in plain] == [float(text) for _, text, *_ in LARGE_CASES]
    want = [significant_figures_exactly(int(t[0]), held) for t, held in zip(types, plain)]
    ags, stats = native.xlsx_bytes_to_ags4(buffer.getvalue())
    [row] = read_ags(ags)["LOCA"]["DATA"]
    assert [(t, held, got) for t, held, got, (written, _) in zip(types, plain, row, want) if got != written] == []
    assert stats["warnings"] == [f"LOCA: column {h} (TYPE {t}): " + note.format(n=1, held=held, written=written)
                                 for h, t, held, (written, note) in zip(headings, types, plain, want) if note]


def test_the_numbers_of_the_round_trip_come_back_or_are_named(native):
    """AGS4 through both conversions: under 0SF and 00SF the numbers are kept, 1e400 is kept,
    and the roundings that change a value are named."""
    ags = document(group("ZZZZ", ["ZZZZ_ID", "ZZZZ_A", "ZZZZ_B", "ZZZZ_C", "ZZZZ_D", "ZZZZ_E"],
                         [["R1", "123.4", "5.5", "12345678901234567.891", "1e400", "1230"]],
                         types=["ID", "0SF", "00SF", "2DP", "2DP", "2SF"])).encode()
    back, stats = native.xlsx_bytes_to_ags4(native.ags4_bytes_to_xlsx(ags)[0])
    assert back.endswith(b'"DATA","R1","123.4","5.5","12345678901234567.89","1e400","1200"\r\n')
    assert stats["warnings"] == [
        "ZZZZ: column ZZZZ_A (TYPE 0SF): " + HELD.format(n=1),
        "ZZZZ: column ZZZZ_B (TYPE 00SF): " + HELD.format(n=1),
        "ZZZZ: column ZZZZ_C (TYPE 2DP): " + ROUNDED.format(n=1, held="12345678901234567.891",
                                                            written="12345678901234567.89"),
        "ZZZZ: column ZZZZ_D (TYPE 2DP): " + NOT_A_DOUBLE.format(n=1, held="1e400"),
        "ZZZZ: column ZZZZ_E (TYPE 2SF): " + ROUNDED.format(n=1, held="1230", written="1200"),
    ]


# ---- Options that cut or rename ---------------------------------------------------------

@pytest.mark.parametrize("ags, option, warnings", [
    (document(group("ZZZZ", ["ZZZZ_ID", "ZZZZ_A"], [["R1", "a", "EXTRA"], ["R2", "b"], ["R3", "c", "x", "", "y"]])),
     "truncate_excess_fields",
     ["ZZZZ: truncate_excess_fields cut 4 cell(s) past the last heading from 2 DATA row(s) (line 5: 1, line 7: 3)"]),
    # A group in two blocks: the line of the row in the second one.
    (document(group("ZZZZ", ["ZZZZ_ID"], [["R1"]]), group("ZZZZ", ["ZZZZ_ID"], [["R2", "cut"]])),
     "truncate_excess_fields",
     ["ZZZZ: truncate_excess_fields cut 1 cell(s) past the last heading from 1 DATA row(s) (line 11: 1)"]),
    (document(group("ZZZZ", ["ZZZZ_ID"], [[str(i), "x"] for i in range(10)])), "truncate_excess_fields",
     ["ZZZZ: truncate_excess_fields cut 10 cell(s) past the last heading from 10 DATA row(s) (line 5: 1, "
      "line 6: 1, line 7: 1, line 8: 1, line 9: 1, line 10: 1, line 11: 1, line 12: 1, ...)"]),
    (document(group("ZZZZ", ["ZZZZ_A", "ZZZZ_B", "ZZZZ_A", "ZZZZ_B", "ZZZZ_A"], [["1", "2", "3", "4", "5"]]),
              group("YYYY", ["YYYY_A"], [["1"]])),
     "recover_duplicate_headings",
     ["ZZZZ: repeated heading ZZZZ_A renamed ZZZZ_A__2 as recover_duplicate_headings asks",
      "ZZZZ: repeated heading ZZZZ_B renamed ZZZZ_B__2 as recover_duplicate_headings asks",
      "ZZZZ: repeated heading ZZZZ_A renamed ZZZZ_A__3 as recover_duplicate_headings asks"]),
])
def test_options_that_cut_or_rename_say_what_they_did(native, ags, option, warnings):
    """truncate_excess_fields and recover_duplicate_headings keep working as asked, and name in
    the warnings the cells they cut (group, lines, how many) and the headings they renamed;
    a file they change nothing in gains no warning."""
    workbook, stats = native.ags4_bytes_to_xlsx(ags.encode(), **{option: True})
    assert stats["warnings"] == warnings
    assert native.ags4_bytes_to_xlsx(AGS, **{option: True})[1]["warnings"] == []
