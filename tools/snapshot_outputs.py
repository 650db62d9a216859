"""Writes what the module returns for every AGS4 file of the corpus and the fixtures into one folder.

Run by hand around a restructuring that must not change any output: take a snapshot before, another
after, and compare the two folders (`diff -r`). Each input file gives one text file holding every
function's result for it (run_check at each tier, fix_file with and without risky fixes, both parses,
every typed table, re-emit, the typed tables written back through both Arrow emitters in every mode, the
compat table and emit, raw reading and the renderings); a few module-level results go into `_module.txt`,
and hand-made typed columns of every Arrow type the Arrow emitters take, written under every kind of TYPE
and DT unit, into `_emit_typed.txt`.

    python tools/snapshot_outputs.py OUT_DIR [--corpus ../shared/corpus]

Needs the built module on the path (scripts/dev.sh puts it under build/dev-NAME/pkg) and pyarrow.
"""

from __future__ import annotations

import argparse
import datetime
import decimal
import hashlib
import math
import pathlib
import random
import sys
import tempfile


def _table_text(table) -> str:
    if table is None:
        return "None"
    lines = [str(table.schema)]
    for name, column in zip(table.column_names, table.columns):
        lines.append(f"{name}: {column.to_pylist()!r}")
    return "\n".join(lines)


def _call(out: list[str], label: str, fn, *args, **kwargs):
    try:
        value = fn(*args, **kwargs)
    except BaseException as exc:  # the exception is part of the output
        out.append(f"## {label}\nraised {type(exc).__name__}: {exc}")
        return None
    return value


TRAN_VALUES = dict(tran_issue="1", tran_date="2024-05-01", tran_producer="P", tran_recipient="R", tran_status="S")
# The option sets of emit_ags4_from_arrow, each run in every mode.
EMIT_OPTIONS = [
    {},
    {"synthesise_metadata": True, **TRAN_VALUES},
    {"dict_rows": "prune"},
    {"row_order": "key"},
    {"synthesise_metadata": True, "dict_rows": "prune", "row_order": "key", **TRAN_VALUES},
]


def _bytes_text(data: bytes, whole: bool) -> str:
    if whole:
        return data.decode("utf-8", "replace")
    return f"{len(data)} bytes sha256 {hashlib.sha256(data).hexdigest()}"


def _emit_outputs(out: list[str], native, tables, units, types, edition, whole: bool = False) -> None:
    """Both Arrow emitters over `tables`: unchecked with and without the units and types, then every
    mode with every option set."""
    def show(label, fn, *args, **kwargs):
        r = _call(out, label, fn, *args, **kwargs)
        if isinstance(r, bytes):
            out.append(f"## {label}\n{_bytes_text(r, whole)}")
        elif r is not None:
            data, findings, applied, count = r
            out.append(f"## {label}\n{_bytes_text(data, whole)}\n{findings}\n{applied!r} {count}")

    show("emit_ags4_from_arrow_unchecked", native.emit_ags4_from_arrow_unchecked, tables)
    show("emit_ags4_from_arrow_unchecked typed", native.emit_ags4_from_arrow_unchecked, tables, edition=edition,
         units=units, types=types)
    for mode in ("report", "strict", "autofix"):
        for options in EMIT_OPTIONS:
            show(f"emit_ags4_from_arrow {mode} {options}", native.emit_ags4_from_arrow, tables, mode=mode,
                 edition=edition, units=units, types=types, **options)


def snapshot_file(native, path: pathlib.Path) -> str:
    out: list[str] = []
    data = path.read_bytes()
    for tier in ({}, {"include_warnings": True, "include_fyi": True}):
        r = _call(out, f"run_check {tier}", native.run_check, data=data, **tier)
        if r is not None:
            r = dict(r)
            r.pop("file", None)
            out.append(f"## run_check {tier}\n{r!r}")
    r = _call(out, "run_check path", native.run_check, path=str(path), include_warnings=True)
    if r is not None:
        # The path itself differs between checkouts.
        out.append(f"## run_check path\n{r.get('json', r)!r}".replace(str(path), path.name))
    for options in ({}, {"include_risky": True}, {"include_risky": True, "on_code_case": "standard"}):
        r = _call(out, f"fix_file {options}", native.fix_file, data=data, **options)
        if r is not None:
            r = dict(r)
            fixed = r.pop("fixed", None)
            if fixed is not None:  # the bytes by length and digest, the rest as it is
                r["fixed"] = f"{len(fixed)} bytes, sha256 {hashlib.sha256(fixed).hexdigest()}"
            out.append(f"## fix_file {options}\n{r!r}")
    r = _call(out, "parse_primitives", native.parse_primitives, data=data)
    if r is not None:
        out.append(f"## parse_primitives\n{r!r}")
    r = _call(out, "parse_arrow", native.parse_arrow, data=data)
    if r is not None:
        reading = r.pop("_handle", None)
        out.append(f"## parse_arrow\n{r!r}")
        if reading is not None:
            text = _call(out, "emit", reading.emit)
            if text is not None:
                out.append(f"## emit\n{text}")
            for code in r.get("group_order", []) + ["ZZZZ"]:
                for options in ({}, {"content_hash": True}, {"with_keys": False}):
                    t = _call(out, f"table_for {code} {options}", reading.table_for, code, **options)
                    out.append(f"## table_for {code} {options}\n{_table_text(t)}")
            # The typed tables written back, as the emit benchmark does.
            tables = []
            for code in r.get("group_order", []):
                t = _call(out, f"table_for {code} for emit", reading.table_for, code, with_keys=False)
                if t is not None:
                    tables.append((code, t))
            groups = r.get("groups", {})
            units = {c: dict(zip(g["headings"], g["units"])) for c, g in groups.items()}
            types = {c: dict(zip(g["headings"], g["types"])) for c, g in groups.items()}
            check = _call(out, "run_check for emit", native.run_check, data=data)
            edition = check.get("dict_version") if isinstance(check, dict) else None
            _emit_outputs(out, native, tables, units, types, edition)
    r = _call(out, "parse_compat_arrow", native.parse_compat_arrow, data=data)
    if r is not None and r.get("ok"):
        pairs = []
        for code, group in r["groups"].items():
            table = group.pop("table", None)
            out.append(f"## compat {code}\n{group!r}\n{_table_text(table)}")
            if table is not None:
                pairs.append((code, table))
        emitted = _call(out, "emit_ags4_compat", native.emit_ags4_compat, pairs)
        if emitted is not None:
            out.append(f"## emit_ags4_compat\n{emitted!r}")
        with tempfile.TemporaryDirectory() as tmp:
            target = pathlib.Path(tmp) / "out.ags"
            _call(out, "emit_ags4_compat_to_path", native.emit_ags4_compat_to_path, pairs, str(target))
            if target.exists():
                out.append(f"## emit_ags4_compat_to_path\n{hashlib.sha256(target.read_bytes()).hexdigest()}")
    elif r is not None:
        out.append(f"## parse_compat_arrow\n{r!r}")
    r = _call(out, "merge_files self", native.merge_files, [data, data])
    if r is not None:
        out.append(f"## merge_files self\n{r!r}")
    for options in ({}, {"recover_duplicate_headings": True, "truncate_excess_fields": True}):
        raw = _call(out, f"read_groups_raw {options}", native.read_groups_raw, str(path), **options)
        if raw is not None:
            out.append(f"## read_groups_raw {options}\n{raw!r}")
            for code in raw["order"][:3]:
                group = raw["groups"][code]
                out.append(f"## render {code}\n{native.render_read_csv(group['headings'], group['rows'])}\n"
                           f"{native.render_read_json(group['headings'], group['rows'])}")
    return "\n".join(out) + "\n"


def _float_cases() -> list[float]:
    """Doubles at the edges of every formatting path, then seeded random ones of every magnitude."""
    cases = [0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, -0.125, 0.005, 0.015, 0.025, 1.005, 2.675, 1.115,
             0.045, 1234.5, 12345.65, 999.995, 9.995, 99.95, 0.95, 0.05, 1e-5, 1.25e-3, 0.1, 0.2, 0.3, 1 / 3,
             2 / 3, math.pi, -math.e, 5e-324, 1e-323, 2.2250738585072014e-308, 2.225073858507201e-308, 1e-300,
             2.0**52, 2.0**53 - 1, 2.0**53, 2.0**53 + 2, 2.0**63 - 1024, 2.0**63, 2.0**64, 9.2e18, 9.3e18,
             1e15, 1e15 + 0.5, 1e16, 1e17, 1e20, 1e21, 1e22, 1e23, 1e100, 1e300, 1.7976931348623157e308,
             -1.7976931348623157e308, 123456789.125, 0.000125, 45.5, 46.5, 0.0625, 1e-7, 9.999999999999999e22,
             math.nan, math.inf, -math.inf]
    rng = random.Random(20240501)
    for _ in range(400):
        cases.append(rng.uniform(-1, 1) * 10.0 ** rng.randint(-12, 25))
    for _ in range(400):
        cases.append(round(rng.uniform(-1e6, 1e6), rng.randint(0, 4)))
    for _ in range(100):
        cases.append(rng.randint(-10**6, 10**6) + rng.choice([0.5, 0.25, 0.125, 0.005, 0.015]))
    return cases


STAMPS = [datetime.datetime(2024, 5, 1), datetime.datetime(2024, 5, 1, 10, 30),
          datetime.datetime(2024, 5, 1, 10, 30, 15), datetime.datetime(2024, 5, 1, 10, 30, 15, 250000),
          datetime.datetime(2024, 5, 1, 10, 30, 15, 123456), datetime.datetime(1, 1, 1),
          datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), datetime.datetime(1969, 12, 31, 23, 59, 59),
          datetime.datetime(2000, 1, 1, 0, 0, 0, 1000), datetime.datetime(2024, 1, 31, 0, 1), None]


def _typed_columns():
    """Columns of every Arrow type the Arrow emitters take, with nulls and edge values."""
    import pyarrow as pa

    floats = _float_cases()
    n = len(floats)

    def fill(values, typ=None):
        values = (values * (n // len(values) + 1))[:n]
        return pa.array(values, typ) if typ is not None else pa.array(values)

    ints = [0, 1, -1, 7, 42, -42, 999, 1000, 2**31 - 1, -(2**31), 2**53 - 1, 2**53, 2**53 + 1, -(2**53) - 1,
            2**62, 2**63 - 1, -(2**63), 9_999_999_999_999_999, 12_345_678_901_234_565, None]
    uints = [0, 1, 255, 65535, 2**32 - 1, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1, None]
    texts = ["", "plain", 'a "quoted" word', '"', '""', "comma, here", "été — 😀",
             " padded ", "1.50", "x" * 300, 'ends with "', None]
    times = [datetime.time(0, 0), datetime.time(10, 30), datetime.time(10, 30, 15),
             datetime.time(23, 59, 59, 999999), datetime.time(10, 30, 15, 250000), None]
    rng = random.Random(7)
    stamp_ns = [rng.randint(-(2**62), 2**62) for _ in range(20)] + [0, None]
    columns = {
        "F64": pa.array(floats, pa.float64()),
        "F32": pa.array([f if not math.isfinite(f) or abs(f) < 3e38 else 1.5 for f in floats], pa.float32()),
        "F16": fill([0.5, 1.5, -2.25, 65504.0, 6e-8, None, math.nan, 1000.5], pa.float16()),
        "BOOL": fill([True, False, None]),
        "I8": fill([0, 1, -1, 127, -128, None], pa.int8()),
        "I16": fill([0, 300, -32768, 32767, None], pa.int16()),
        "I32": fill([0, 70000, -(2**31), 2**31 - 1, None], pa.int32()),
        "I64": fill(ints, pa.int64()),
        "U8": fill([0, 200, 255, None], pa.uint8()),
        "U16": fill([0, 65535, None], pa.uint16()),
        "U32": fill([0, 2**32 - 1, None], pa.uint32()),
        "U64": fill(uints, pa.uint64()),
        "UTF8": fill(texts, pa.string()),
        "LUTF8": fill(texts, pa.large_string()),
        "VUTF8": fill(texts, pa.string_view()),
        "DICTS": fill(texts, pa.string()).dictionary_encode(),
        "DICTF": pa.DictionaryArray.from_arrays(fill([0, 1, 2, None], pa.int16()), pa.array([0.125, -2.5, None])),
        "BIN": fill([b"", b"\x01\xff", b"abc", None], pa.binary()),
        "LBIN": fill([b"\x00", None], pa.large_binary()),
        "VBIN": fill([b"0123456789abcdef", None], pa.binary_view()),
        "FBIN": fill([b"ab", b"\xff\x00", None], pa.binary(2)),
        "DEC": fill([decimal.Decimal("1.50"), decimal.Decimal("-0.05"), decimal.Decimal("123.45"), None],
                    pa.decimal128(5, 2)),
        "DEC256": fill([decimal.Decimal("12345678901234567890.1234"), None], pa.decimal256(40, 4)),
        "D32": fill([datetime.date(2024, 5, 1), datetime.date(1, 1, 1), datetime.date(9999, 12, 31), None],
                    pa.date32()),
        "D64": fill([datetime.date(2024, 5, 1), None], pa.date64()),
        "T32S": fill([datetime.time(10, 30, 15), None], pa.time32("s")),
        "T32MS": fill([datetime.time(10, 30, 15, 250000), None], pa.time32("ms")),
        "T64US": fill(times, pa.time64("us")),
        "T64NS": fill(times, pa.time64("ns")),
        "TSS": fill(STAMPS, pa.timestamp("s")),
        "TSMS": fill(STAMPS, pa.timestamp("ms")),
        "TSUS": fill(STAMPS, pa.timestamp("us")),
        "TSNS": fill(stamp_ns, pa.timestamp("ns")),
        "TSUTC": fill(STAMPS, pa.timestamp("us", tz="UTC")),
        "TSOFF": fill(STAMPS, pa.timestamp("ms", tz="+05:30")),
        "TSZONE": fill(STAMPS, pa.timestamp("s", tz="Europe/London")),
        "DUR": fill([0, 1, -90061, 86400 * 3 + 5, None], pa.duration("s")),
        "DURNS": fill([1, -1500, None], pa.duration("ns")),
        "IVL": fill([pa.scalar((1, 2, 3), pa.month_day_nano_interval()).as_py(), None],
                    pa.month_day_nano_interval()),
        "LIST": fill([[1, 2], [], None, [None]], pa.list_(pa.int64())),
        "LLIST": fill([["a", '"b"'], None], pa.large_list(pa.string())),
        "FLIST": fill([[1.5, 2.5], None], pa.list_(pa.float64(), 2)),
        "STRUCT": fill([{"a": 1, "b": "x"}, None], pa.struct([("a", pa.int64()), ("b", pa.string())])),
        "MAP": fill([[("k", 1)], None], pa.map_(pa.string(), pa.int64())),
        "NULL": pa.nulls(n),
    }
    return {f"ZZZZ_{name}": values for name, values in columns.items()}


TYPE_CODES = ["X", "ID", "PA", "PU", "YN", "DT", "T", "U", "0DP", "1DP", "2DP", "3DP", "15DP", "16DP", "30DP",
              "40DP", "2dp", "+2DP", "1SF", "3SF", "10SF", "20SF", "0SCI", "1SCI", "3SCI", "16SCI", "30SCI", "RL",
              "MC", "DMS", "XN"]
UNITS = ["", "m", "yyyy", "yyyy-mm", "yyyy-mm-dd", "yyyy-mm-ddThh:mm", "yyyy-mm-ddThh:mm:ss",
         "yyyy-mm-ddThh:mm:ss.sss", " yyyy-mm-dd ", "hh:mm", "hh:mm:ss", "hh:mm:ss.sss", "dd/mm/yyyy"]


def typed_outputs(native) -> str:
    import pyarrow as pa

    out: list[str] = []
    columns = _typed_columns()
    table = pa.table(columns)
    # Every column under each TYPE (with and without a unit), and the temporal ones under each unit.
    for code in TYPE_CODES:
        for unit in ("", "m"):
            types = {"ZZZZ": {h: code for h in columns}}
            units = {"ZZZZ": {h: unit for h in columns}}
            r = _call(out, f"unchecked {code} {unit!r}", native.emit_ags4_from_arrow_unchecked, [("ZZZZ", table)],
                      units=units, types=types)
            if r is not None:
                out.append(f"## unchecked {code} {unit!r}\n{r.decode('utf-8', 'replace')}")
    temporal = pa.table({h: v for h, v in columns.items() if pa.types.is_temporal(v.type)})
    for unit in UNITS:
        for code in ("DT", "T", "X"):
            units = {"ZZZZ": {h: unit for h in temporal.column_names}}
            types = {"ZZZZ": {h: code for h in temporal.column_names}}
            r = _call(out, f"unchecked temporal {code} {unit!r}", native.emit_ags4_from_arrow_unchecked,
                      [("ZZZZ", temporal)], units=units, types=types)
            if r is not None:
                out.append(f"## unchecked temporal {code} {unit!r}\n{r.decode('utf-8', 'replace')}")
    # Sliced tables and several batches: the views start inside their buffers.
    sliced = pa.Table.from_batches(table.slice(3, 200).to_batches(max_chunksize=37))
    types = {"ZZZZ": {h: "2DP" for h in columns}}
    r = _call(out, "unchecked sliced", native.emit_ags4_from_arrow_unchecked, [("ZZZZ", sliced)], types=types)
    if r is not None:
        out.append(f"## unchecked sliced\n{r.decode('utf-8', 'replace')}")
    # A dictionary group's headings, typed tables under dictionary headings, every judged mode.
    loca = pa.table({"LOCA_ID": ["BH1", 'B"2', "BH3", None], "LOCA_TYPE": ["CP", "RC", "CP+RC", None],
                     "LOCA_NATE": [1.005, 2.675, None, -0.0], "LOCA_STAR": pa.array(STAMPS[:4], pa.timestamp("us")),
                     "LOCA_XTRA": ["x", "y", "z", "w"]})
    samp = pa.table({"LOCA_ID": ["BH3", "BH1", "BH1", "BH2"], "SAMP_TOP": [2.5, 10.0, 1.25, 0.5],
                     "SAMP_REF": ["2", "10", "1", "a"], "SAMP_TYPE": ["B", "D", "U", "B"],
                     "SAMP_ID": ["s1", "s2", "s3", "s4"], "SAMP_UNIT": ["mm", "kPa", "", None]})
    dict_table = pa.table({"DICT_TYPE": ["GROUP", "HEADING", "HEADING"], "DICT_GRP": ["ZZZZ", "ZZZZ", "LOCA"],
                           "DICT_HDNG": ["", "ZZZZ_F64", "LOCA_XTRA"], "DICT_STAT": ["", "KEY", ""],
                           "DICT_DTYP": ["", "2DP", "X"], "DICT_DESC": ["z", "f", "x"], "DICT_UNIT": ["", "", ""],
                           "DICT_PGRP": ["LOCA", "", ""]})
    tables = [("LOCA", loca), ("SAMP", samp), ("DICT", dict_table), ("ZZZZ", table.slice(0, 40))]
    types = {"SAMP": {"SAMP_UNIT": "PU"}, "ZZZZ": {h: "2DP" for h in columns}}
    _emit_outputs(out, native, tables, {}, types, None, whole=True)
    # Refusals: a line break in a cell, in a heading.
    for label, tables in [("newline cell", [("ZZZZ", pa.table({"ZZZZ_A": ["ok", 'a"b', "x\ny"]}))]),
                          ("cr cell", [("ZZZZ", pa.table({"ZZZZ_A": [1.5, 2.5], "ZZZZ_B": ["a", "b\r"]}))]),
                          ("newline heading", [("ZZZZ", pa.table({"ZZZZ_\nA": ["ok"]}))])]:
        out.append(f"# {label}")
        _emit_outputs(out, native, tables, {}, {}, None, whole=True)
    return "\n".join(out) + "\n"


def module_outputs(native) -> str:
    out = [f"engine_version {native.engine_version()}", f"engine_fingerprint {native.engine_fingerprint()}",
           f"list_rules {native.list_rules()}", f"registry_groups_json {native.registry_groups_json()}"]
    for edition in native.registry_editions():
        out.append(f"registry_dictionary_json {edition} {native.registry_dictionary_json(edition)}")
        for shape in ("flat", "nested"):
            out.append(f"registry_abbreviations_json {edition} {shape} "
                       f"{native.registry_abbreviations_json(edition, shape)}")
    for name in native.__all__:
        fn = getattr(native, name)
        out.append(f"{name}: {getattr(fn, '__doc__', '')!r}")
    return "\n".join(out) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=pathlib.Path)
    root = pathlib.Path(__file__).resolve().parent.parent
    parser.add_argument("--corpus", type=pathlib.Path, default=root.parent / "shared" / "corpus")
    args = parser.parse_args()
    from quendril import _quendril_native as native

    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "_module.txt").write_text(module_outputs(native), encoding="utf-8")
    (args.out / "_emit_typed.txt").write_text(typed_outputs(native), encoding="utf-8")
    inputs = sorted(p for p in args.corpus.rglob("*") if p.is_file() and p.suffix.lower() == ".ags")
    inputs += sorted((root / "tests" / "fixtures").rglob("*.ags"))
    # A fixed folder for the CR LF copies: their path is part of run_check's output.
    tmp = pathlib.Path(tempfile.gettempdir()) / "quendril-snapshot-crlf"
    tmp.mkdir(exist_ok=True)
    for path in inputs:
        name = str(path.relative_to(path.parents[1])).replace("/", "__")
        (args.out / f"{name}.txt").write_text(snapshot_file(native, path), encoding="utf-8")
        if "real" in path.parts:  # deliveries travel with CR LF line ends
            crlf = tmp / path.name
            crlf.write_bytes(path.read_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
            (args.out / f"{name}.crlf.txt").write_text(snapshot_file(native, crlf), encoding="utf-8")
    print(f"{len(inputs)} inputs -> {args.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
