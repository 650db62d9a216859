"""Deterministic generator of large AGS4 files for the benchmarks.

The same seed and size always give the same bytes. The document looks like a
site-investigation delivery: PROJ, TRAN, UNIT, TYPE, then many LOCA holes,
each with SAMP, GEOL and ISPT rows, in CR LF lines with every field quoted. It
carries a few hundred error findings (duplicate ISPT keys, no ABBR group, SAMP
headings out of dictionary order), which the earlier benchmarks' figures were
measured with. `error_clean` makes the variant a certificate can be minted
for: an ABBR group listing every abbreviation used, the dictionary's heading
order and one ISPT test per depth. Nothing large is committed; run this to make
the inputs.

    python bench/make_inputs.py --out /tmp/bench.ags --size-mb 24 [--error-clean]
"""
from __future__ import annotations

import argparse
import pathlib
import random
import sys

SEED = 20240501

HEADER_GROUPS = [
    ("PROJ", ["PROJ_ID", "PROJ_NAME", "PROJ_LOC", "PROJ_CLNT", "PROJ_CONT", "PROJ_ENG", "PROJ_MEMO"],
     ["", "", "", "", "", "", ""], ["ID", "X", "X", "X", "X", "X", "X"],
     [["Q-2207", "Harbour Wall Extension", "Porthcawl", "Harbour Trust", "North Drilling Ltd",
       "Coastline Geotechnical", ""]]),
    ("TRAN", ["TRAN_ISNO", "TRAN_DATE", "TRAN_PROD", "TRAN_STAT", "TRAN_DESC", "TRAN_AGS", "TRAN_RECV",
              "TRAN_DLIM", "TRAN_RCON", "TRAN_REM"],
     ["", "yyyy-mm-dd", "", "", "", "", "", "", "", ""], ["X", "DT", "X", "X", "X", "X", "X", "X", "X", "X"],
     [["1", "2024-05-01", "Coastline Geotechnical", "Final", "Factual data", "4.1.1", "Harbour Trust", "|",
       "+", ""]]),
    ("UNIT", ["UNIT_UNIT", "UNIT_DESC"], ["", ""], ["X", "X"],
     [["m", "metre"], ["yyyy-mm-dd", "year month day"], ["yyyy-mm-ddThh:mm", "date and time"],
      ["mm", "millimetre"], ["%", "percentage"], ["Mg/m3", "megagrammes per cubic metre"]]),
    ("TYPE", ["TYPE_TYPE", "TYPE_DESC"], ["", ""], ["X", "X"],
     [["ID", "Unique Identifier"], ["X", "Text"], ["PA", "Text listed in ABBR Group"],
      ["DT", "Date time in international format"], ["2DP", "Value; 2 decimal places"],
      ["0DP", "Value; 0 decimal places"], ["1DP", "Value; 1 decimal place"], ["3SF", "Value; 3 significant figures"]]),
]

# What the error-clean variant adds or changes.
LEGENDS = ["101", "102", "201", "202", "301", "302", "401", "501", "601"]  # GEOL_LEG codes
ABBR = ("ABBR", ["ABBR_HDNG", "ABBR_CODE", "ABBR_DESC", "ABBR_LIST", "ABBR_REM"], ["", "", "", "", ""],
        ["X", "X", "X", "X", "X"],
        [[heading, code, desc, "", ""] for heading, code, desc in [
            ("LOCA_TYPE", "CP", "Cable percussion"), ("LOCA_TYPE", "RC", "Rotary core"),
            ("LOCA_TYPE", "TP", "Trial pit"), ("LOCA_TYPE", "WS", "Window sample"),
            ("LOCA_STAT", "FINAL", "Final"), ("LOCA_GREF", "OSGB", "Ordnance Survey"),
            ("SAMP_TYPE", "B", "Bulk"), ("SAMP_TYPE", "D", "Small disturbed"), ("SAMP_TYPE", "U", "Undisturbed"),
            ("SAMP_TYPE", "W", "Water"), ("SAMP_TYPE", "ES", "Environmental soil"),
            ("GEOL_GEOL", "CLAY", "Clay"), ("GEOL_GEOL", "SAND", "Sand"), ("GEOL_GEOL", "GRAVEL", "Gravel"),
            ("GEOL_GEOL", "MG", "Made ground"), ("ISPT_TYPE", "S", "Split spoon"),
            *[("GEOL_LEG", code, f"Legend {code}") for code in LEGENDS]]])

LOCA = ("LOCA", ["LOCA_ID", "LOCA_TYPE", "LOCA_STAT", "LOCA_NATE", "LOCA_NATN", "LOCA_GREF", "LOCA_GL",
                 "LOCA_REM", "LOCA_FDEP", "LOCA_STAR", "LOCA_PURP", "LOCA_TERM"],
        ["", "", "", "m", "m", "", "m", "", "m", "yyyy-mm-dd", "", ""],
        ["ID", "PA", "PA", "2DP", "2DP", "PA", "2DP", "X", "2DP", "DT", "X", "X"])
SAMP = ("SAMP", ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID", "SAMP_BASE", "SAMP_DTIM",
                 "SAMP_DESC", "SAMP_REM"],
        ["", "m", "", "", "", "m", "yyyy-mm-ddThh:mm", "", ""],
        ["ID", "2DP", "X", "PA", "ID", "2DP", "DT", "X", "X"])
# The same with SAMP_REM before SAMP_DESC, as the dictionary orders them (both empty in every row).
SAMP_CLEAN = (SAMP[0], SAMP[1][:7] + ["SAMP_REM", "SAMP_DESC"], SAMP[2], SAMP[3])
GEOL = ("GEOL", ["LOCA_ID", "GEOL_TOP", "GEOL_BASE", "GEOL_DESC", "GEOL_LEG", "GEOL_GEOL", "GEOL_GEO2",
                 "GEOL_STAT"],
        ["", "m", "m", "", "", "", "", ""], ["ID", "2DP", "2DP", "X", "PA", "PA", "PA", "X"])
ISPT = ("ISPT", ["LOCA_ID", "ISPT_TOP", "ISPT_SEAT", "ISPT_MAIN", "ISPT_NPEN", "ISPT_NVAL", "ISPT_REP",
                 "ISPT_CAS", "ISPT_WAT", "ISPT_TYPE", "ISPT_REM"],
        ["", "m", "", "", "mm", "", "", "m", "m", "", ""],
        ["ID", "2DP", "0DP", "0DP", "0DP", "0DP", "X", "2DP", "2DP", "PA", "X"])

SOILS = ["Soft brown slightly sandy CLAY", "Firm grey silty CLAY with rare rootlets",
         "Medium dense brown gravelly SAND", "Dense grey sandy GRAVEL of flint",
         "Stiff fissured dark grey CLAY (London Clay)", "Loose orange-brown fine SAND",
         "MADE GROUND: brick, concrete and ash in a sandy matrix", "Weak thinly bedded grey MUDSTONE",
         "Very stiff \"blocky\" brown CLAY, occasional claystone nodules"]


def line(tag: str, values: list[str]) -> str:
    return ",".join('"' + v.replace('"', '""') + '"' for v in [tag, *values]) + "\r\n"


def group_block(code: str, headings, units, types) -> str:
    return line("GROUP", [code]) + line("HEADING", headings) + line("UNIT", units) + line("TYPE", types)


def generate(size_bytes: int, seed: int = SEED, error_clean: bool = False) -> bytes:
    rng = random.Random(seed)
    parts = []
    for code, headings, units, types, rows in HEADER_GROUPS + ([ABBR] if error_clean else []):
        parts.append(group_block(code, headings, units, types))
        parts.extend(line("DATA", r) for r in rows)
        parts.append("\r\n")
    size = sum(len(p) for p in parts)
    holes = []
    # Four groups, each filled hole by hole until the document reaches its size.
    blocks = {c[0]: [group_block(*c)] for c in (LOCA, SAMP_CLEAN if error_clean else SAMP, GEOL, ISPT)}
    n = 0
    while size < size_bytes:
        n += 1
        hole = f"BH{n:05d}"
        holes.append(hole)
        depth = round(rng.uniform(5, 40), 2)
        rows = {"LOCA": [[hole, rng.choice(["CP", "RC", "TP", "WS"]), "FINAL", f"{rng.uniform(200000, 300000):.2f}",
                          f"{rng.uniform(100000, 200000):.2f}", "OSGB", f"{rng.uniform(2, 80):.2f}", "",
                          f"{depth:.2f}", f"2024-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}",
                          "Ground investigation", "Scheduled depth"]]}
        top = 0.0
        rows["GEOL"] = []
        while top < depth:
            base = min(depth, round(top + rng.uniform(0.3, 4.0), 2))
            soil = rng.choice(SOILS)
            legend = rng.choice(LEGENDS) if error_clean else str(rng.randint(100, 999))
            rows["GEOL"].append([hole, f"{top:.2f}", f"{base:.2f}", soil, legend,
                                 rng.choice(["CLAY", "SAND", "GRAVEL", "MG"]), "", ""])
            top = base
        rows["SAMP"] = []
        rows["ISPT"] = []
        tested = set()
        for k in range(rng.randint(4, 14)):
            at = round(rng.uniform(0.2, depth), 2)
            rows["SAMP"].append([hole, f"{at:.2f}", str(k + 1), rng.choice(["B", "D", "U", "W", "ES"]),
                                 f"{hole}-{k + 1}", f"{at + 0.45:.2f}",
                                 f"2024-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}T{rng.randint(7, 18):02d}:00",
                                 "", ""])
            seat, main = rng.randint(1, 12), rng.randint(4, 60)
            if error_clean and at in tested:  # (LOCA_ID, ISPT_TOP) is the key: one test per depth
                continue
            tested.add(at)
            rows["ISPT"].append([hole, f"{at:.2f}", str(seat), str(main), "450", str(main),
                                 f"{seat}/{main} N={main}", f"{at / 2:.2f}", "", "S", ""])
        for code, r in rows.items():
            text = "".join(line("DATA", v) for v in r)
            blocks[code].append(text)
            size += len(text)
    for code in ("LOCA", "SAMP", "GEOL", "ISPT"):
        parts.extend(blocks[code])
        parts.append("\r\n")
    return "".join(parts).encode("utf-8")


def many_groups(count: int) -> bytes:
    """A pathological shape: `count` groups of one DATA row each, codes AAAA, AAAB, ... (71 bytes a group)."""
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    parts = []
    for i in range(count):
        code = "".join(letters[(i // 36**k) % 36] for k in (3, 2, 1, 0))
        parts.append(f'"GROUP","{code}"\r\n"HEADING","{code}_A"\r\n"UNIT",""\r\n"TYPE","X"\r\n"DATA","v"\r\n')
    return "".join(parts).encode("ascii")


def _dict_keyed(codes: list[str], parent: str, keys: list[tuple[str, str]], value: tuple[str, str, str]) -> str:
    """PROJ, TRAN, UNIT, TYPE, then DICT rows defining each group of `codes` under `parent` with
    the KEY headings `keys` (name, TYPE) and one more heading `value` (suffix, TYPE, status)."""
    def record(*cells):
        return ",".join(f'"{c}"' for c in cells) + "\r\n"

    out = [record("GROUP", "PROJ"), record("HEADING", "PROJ_ID"), record("UNIT", ""), record("TYPE", "ID"),
           record("DATA", "P1"), "\r\n", record("GROUP", "TRAN"),
           record("HEADING", "TRAN_ISNO", "TRAN_DATE", "TRAN_PROD", "TRAN_STAT", "TRAN_AGS", "TRAN_RECV",
                  "TRAN_DLIM", "TRAN_RCON"),
           record("UNIT", "", "yyyy-mm-dd", "", "", "", "", "", ""), record("TYPE", "X", "DT", *["X"] * 6),
           record("DATA", "1", "2024-05-01", "P", "FINAL", "4.1.1", "R", "|", "+"), "\r\n",
           record("GROUP", "UNIT"), record("HEADING", "UNIT_UNIT", "UNIT_DESC"), record("UNIT", "", ""),
           record("TYPE", "X", "X"), record("DATA", "m", "metre"), record("DATA", "yyyy-mm-dd", "date"), "\r\n",
           record("GROUP", "TYPE"), record("HEADING", "TYPE_TYPE", "TYPE_DESC"), record("UNIT", "", ""),
           record("TYPE", "X", "X"), *(record("DATA", t, t) for t in ("2DP", "DT", "ID", "PA", "X")), "\r\n",
           record("GROUP", "DICT"),
           record("HEADING", "DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_DTYP", "DICT_DESC", "DICT_PGRP"),
           record("UNIT", *[""] * 7), record("TYPE", *["X"] * 7)]
    for code in codes:
        out.append(record("DATA", "GROUP", code, "", "", "", "Readings", parent))
        out += [record("DATA", "HEADING", code, name, "KEY", dtype, name, "") for name, dtype in keys]
        out.append(record("DATA", "HEADING", code, f"{code}_{value[0]}", value[2], value[1], "Value", ""))
    return "".join(out)


def _group_codes(count: int) -> list[str]:
    """`count` group codes ZAAA, ZAAB, ... (at most 26**3)."""
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    return ["Z" + "".join(letters[(i // 26**k) % 26] for k in (2, 1, 0)) for i in range(count)]


def keyed_groups(count: int) -> bytes:
    """`count` groups that the file's DICT keys by LOCA_ID under LOCA, each with one row of borehole
    BH1 holding `1.5` under a 2DP heading that is not a KEY: `count` number fixes, none of a KEY cell."""
    codes = _group_codes(count)
    out = [_dict_keyed(codes, "LOCA", [("LOCA_ID", "ID")], ("VAL", "2DP", "OTHER")),
           '\r\n"GROUP","LOCA"\r\n"HEADING","LOCA_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","BH1"\r\n']
    for code in codes:
        out.append(f'\r\n"GROUP","{code}"\r\n"HEADING","LOCA_ID","{code}_VAL"\r\n"UNIT","","m"\r\n'
                   f'"TYPE","ID","2DP"\r\n"DATA","BH1","1.5"\r\n')
    return "".join(out).encode("ascii")


SPECIMEN_KEY = [("LOCA_ID", "ID"), ("SAMP_TOP", "2DP"), ("SAMP_REF", "X"), ("SAMP_TYPE", "X"), ("SAMP_ID", "ID"),
                ("SPEC_REF", "X"), ("SPEC_DPTH", "2DP")]


def lab_groups(count: int) -> bytes:
    """The lab shape: `count` groups that the file's DICT keys by a specimen's KEY headings under
    SAMP, siblings of one another, each with one specimen of the one sample whose depth `1.5`
    stands under 2DP: `count` number fixes of a KEY cell."""
    codes = _group_codes(count)
    samp = ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"]
    out = [_dict_keyed(codes, "SAMP", SPECIMEN_KEY, ("RES", "X", "OTHER")),
           '\r\n"GROUP","LOCA"\r\n"HEADING","LOCA_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","BH1"\r\n',
           '\r\n"GROUP","SAMP"\r\n"HEADING",' + ",".join(f'"{h}"' for h in samp) +
           '\r\n"UNIT","","m","","",""\r\n"TYPE","ID","2DP","X","X","ID"\r\n"DATA","BH1","1.00","R1","U","S1"\r\n']
    headings = ",".join(f'"{h}"' for h, _ in SPECIMEN_KEY)
    types = ",".join(f'"{t}"' for _, t in SPECIMEN_KEY)
    for code in codes:
        out.append(f'\r\n"GROUP","{code}"\r\n"HEADING",{headings},"{code}_RES"\r\n'
                   f'"UNIT","","m","","","","","m",""\r\n"TYPE",{types},"X"\r\n'
                   f'"DATA","BH1","1.00","R1","U","S1","A","1.5","r"\r\n')
    return "".join(out).encode("ascii")


# The shared corpus of real deliveries, beside the worktree (absent on some machines).
CORPUS_REAL = pathlib.Path(__file__).resolve().parents[2] / "shared" / "corpus" / "real"


def _records(lines: list[bytes]) -> list[bytes]:
    """Lines joined into records: a line that starts neither a quoted row nor a blank one
    continues the record before it (a line break inside quotes)."""
    records: list[bytes] = []
    for ln in lines:
        if records and ln.strip() and not ln.startswith(b'"'):
            records[-1] += ln
        else:
            records.append(ln)
    return records


def real_shaped(source: bytes, size_bytes: int) -> bytes:
    """A document shaped like a real delivery: the groups of `source` (a real file) in its
    order, with its header rows and line ends, each group's DATA rows repeated as often as
    it takes the document to reach about `size_bytes`. Many groups of a few hundred kB to a
    few MB, none dominant: the shape the four large groups of `generate` lack."""
    records = _records(source.splitlines(keepends=True))
    # Each group: the records before its first DATA row, those up to its last, those after.
    groups: list[list[list[bytes]]] = []
    preamble: list[bytes] = []
    for rec in records:
        if rec.startswith(b'"GROUP"'):
            groups.append([[rec], [], []])
        elif not groups:
            preamble.append(rec)
        elif rec.startswith(b'"DATA"'):
            head, data, tail = groups[-1]
            data.extend(tail)
            tail.clear()
            data.append(rec)
        else:
            head, data, tail = groups[-1]
            (tail if data else head).append(rec)
    data_bytes = sum(len(r) for _, data, _ in groups for r in data)
    fixed = len(source) - data_bytes
    copies = max(1, -(-(size_bytes - fixed) // max(1, data_bytes)))
    parts = list(preamble)
    for head, data, tail in groups:
        parts.extend(head)
        parts.extend(data * copies)
        parts.extend(tail)
    return b"".join(parts)


def real_source() -> pathlib.Path | None:
    """The largest real delivery of the shared corpus (ties by name), or None without one."""
    if not CORPUS_REAL.is_dir():
        return None
    files = sorted(CORPUS_REAL.glob("*.ags"), key=lambda p: (-p.stat().st_size, p.name))
    return files[0] if files else None


def ensure(path: pathlib.Path, size_mb: float, seed: int = SEED, error_clean: bool = False) -> pathlib.Path:
    """Writes the document unless a file of that content is already there."""
    data = generate(int(size_mb * 1024 * 1024), seed, error_clean)
    if not path.exists() or path.read_bytes() != data:
        path.write_bytes(data)
    return path


def input_or_generated(given: pathlib.Path | None, folder: pathlib.Path, error_clean: bool = False) -> pathlib.Path:
    """A benchmark's --input: the file given, or the generated 24 MB document in `folder`."""
    if given is None:
        return ensure(folder / "bench.ags", 24.0, error_clean=error_clean)
    if not given.is_file():
        sys.exit(f"{given} not found")
    return given


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--size-mb", type=float, default=24.0)
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--error-clean", action="store_true", help="the variant without error findings")
    args = parser.parse_args()
    path = ensure(pathlib.Path(args.out), args.size_mb, args.seed, args.error_clean)
    print(f"{path}: {path.stat().st_size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
