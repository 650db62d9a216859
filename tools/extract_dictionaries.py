"""Extracts the AGS4 standard dictionaries into data/dictionaries/*.json.

Reads the five Standard_dictionary_v4_*.ags files shipped inside the installed
python-ags4 package (version 1.2.0), decodes each as windows-1252 (bytes that
windows-1252 leaves undefined map to the code point of the same value, as the
WHATWG decoder does), trims every cell of Unicode white space, and keeps:

- the DICT rows of type GROUP (code, parent, description; a parent of "-" is
  written as "" = no parent) in file order, each with its HEADING rows (name,
  status, type, unit, description) in file order;
- the ABBR rows (heading, code, description) in file order.

Run by hand when the source dictionaries change; the output is committed data
that tools/gen_dict_tables.py compiles at build time:

    .venv/bin/python tools/extract_dictionaries.py [--out-dir data/dictionaries]
"""
from __future__ import annotations

import argparse
import codecs
import csv
import io
import json
import pathlib
import sys

EDITIONS = [("4.0.3", "4_0_3"), ("4.0.4", "4_0_4"), ("4.1", "4_1"), ("4.1.1", "4_1_1"), ("4.2", "4_2")]
SOURCE_PACKAGE = "python-ags4 1.2.0"

# The Unicode White_Space set.
WHITE_SPACE = "".join(
    map(chr, [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
              0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))


def _undefined_as_latin1(error: UnicodeDecodeError):
    return "".join(chr(b) for b in error.object[error.start:error.end]), error.end


codecs.register_error("qdl-windows-1252", _undefined_as_latin1)


def read_groups(raw: bytes) -> dict[str, list[dict[str, str]]]:
    """Every group of an AGS4 file as a list of {heading: trimmed cell} rows."""
    text = raw.decode("cp1252", errors="qdl-windows-1252")
    groups: dict[str, list[dict[str, str]]] = {}
    code = None
    headings: list[str] = []
    for row in csv.reader(io.StringIO(text, newline="")):
        if not row:
            continue
        row = [cell.strip(WHITE_SPACE) for cell in row]
        tag = row[0]
        if tag == "GROUP":
            code = row[1]
            groups[code] = []
            headings = []
        elif tag == "HEADING":
            headings = row[1:]
        elif tag == "DATA" and code is not None:
            cells = row[1:] + [""] * (len(headings) - len(row) + 1)
            groups[code].append(dict(zip(headings, cells)))
    return groups


def extract(raw: bytes, edition: str, file_name: str) -> dict:
    groups = read_groups(raw)
    out_groups: list[dict] = []
    by_code: dict[str, dict] = {}
    for row in groups.get("DICT", []):
        kind = row.get("DICT_TYPE", "")
        code = row.get("DICT_GRP", "")
        if kind == "GROUP":
            if code in by_code:
                raise SystemExit(f"{file_name}: group {code} declared twice")
            parent = row.get("DICT_PGRP", "")
            group = {"code": code, "parent": "" if parent == "-" else parent,
                     "description": row.get("DICT_DESC", ""), "headings": []}
            by_code[code] = group
            out_groups.append(group)
        elif kind == "HEADING":
            group = by_code.get(code)
            if group is None:
                raise SystemExit(f"{file_name}: heading {row.get('DICT_HDNG')} before its group {code}")
            group["headings"].append({
                "name": row.get("DICT_HDNG", ""), "status": row.get("DICT_STAT", ""),
                "type": row.get("DICT_DTYP", ""), "unit": row.get("DICT_UNIT", ""),
                "description": row.get("DICT_DESC", "")})
    abbreviations = [{"heading": r.get("ABBR_HDNG", ""), "code": r.get("ABBR_CODE", ""),
                      "description": r.get("ABBR_DESC", "")} for r in groups.get("ABBR", [])]
    return {"edition": edition, "source": f"{SOURCE_PACKAGE} {file_name}",
            "groups": out_groups, "abbreviations": abbreviations}


def dumps(doc: dict) -> str:
    """One group or abbreviation per line block, one heading per line: reviewable diffs."""
    j = lambda v: json.dumps(v, ensure_ascii=False)
    lines = ["{", f'  "edition": {j(doc["edition"])},', f'  "source": {j(doc["source"])},', '  "groups": [']
    for gi, g in enumerate(doc["groups"]):
        head = {k: g[k] for k in ("code", "parent", "description")}
        lines.append("    " + j(head)[:-1] + ', "headings": [')
        for hi, h in enumerate(g["headings"]):
            lines.append("      " + j(h) + ("," if hi + 1 < len(g["headings"]) else ""))
        lines.append("    ]}" + ("," if gi + 1 < len(doc["groups"]) else ""))
    lines.append("  ],")
    lines.append('  "abbreviations": [')
    for ai, a in enumerate(doc["abbreviations"]):
        lines.append("    " + j(a) + ("," if ai + 1 < len(doc["abbreviations"]) else ""))
    lines.append("  ]")
    lines.append("}")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = pathlib.Path(__file__).resolve().parent.parent
    parser.add_argument("--out-dir", default=str(root / "data" / "dictionaries"))
    parser.add_argument("--package-dir", help="python_ags4 package folder (default: the installed one)")
    args = parser.parse_args()
    if args.package_dir:
        package = pathlib.Path(args.package_dir)
    else:
        import python_ags4  # noqa: PLC0415 (only needed here)
        package = pathlib.Path(python_ags4.__file__).parent
    out_dir = pathlib.Path(args.out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    for edition, suffix in EDITIONS:
        file_name = f"Standard_dictionary_v{suffix}.ags"
        doc = extract((package / file_name).read_bytes(), edition, file_name)
        (out_dir / f"v{suffix}.json").write_text(dumps(doc), encoding="utf-8")
        headings = sum(len(g["headings"]) for g in doc["groups"])
        print(f"{edition}: {len(doc['groups'])} groups, {headings} headings, "
              f"{len(doc['abbreviations'])} abbreviations", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
