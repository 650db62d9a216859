"""Writes what the module returns for every AGS4 file of the corpus and the fixtures into one folder.

Run by hand around a restructuring that must not change any output: take a snapshot before, another
after, and compare the two folders (`diff -r`). Each input file gives one text file holding every
function's result for it (run_check at each tier, fix_file with and without risky fixes, both parses,
every typed table, re-emit, the compat table and emit, raw reading and the renderings); a few
module-level results go into `_module.txt`.

    python tools/snapshot_outputs.py OUT_DIR [--corpus ../shared/corpus]

Needs the built module on the path (scripts/dev.sh puts it under build/dev-NAME/pkg) and pyarrow.
"""

from __future__ import annotations

import argparse
import hashlib
import pathlib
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
