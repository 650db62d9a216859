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
from typing import Callable, NamedTuple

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


def _record(*cells: str) -> str:
    return ",".join(f'"{c}"' for c in cells) + "\r\n"


def _preamble(definitions=(), types=("2DP", "DT", "ID", "PA", "X"), units=()) -> str:
    """PROJ, TRAN, UNIT (m, yyyy-mm-dd and the (unit, description) pairs `units`), TYPE (`types`),
    then, where `definitions` are given, DICT rows defining each: (code, parent, headings as
    (name, status, TYPE)), a KEY heading described by its name, any other as "Value"."""
    out = [_record("GROUP", "PROJ"), _record("HEADING", "PROJ_ID"), _record("UNIT", ""), _record("TYPE", "ID"),
           _record("DATA", "P1"), "\r\n", _record("GROUP", "TRAN"),
           _record("HEADING", "TRAN_ISNO", "TRAN_DATE", "TRAN_PROD", "TRAN_STAT", "TRAN_AGS", "TRAN_RECV",
                   "TRAN_DLIM", "TRAN_RCON"),
           _record("UNIT", "", "yyyy-mm-dd", "", "", "", "", "", ""), _record("TYPE", "X", "DT", *["X"] * 6),
           _record("DATA", "1", "2024-05-01", "P", "FINAL", "4.1.1", "R", "|", "+"), "\r\n",
           _record("GROUP", "UNIT"), _record("HEADING", "UNIT_UNIT", "UNIT_DESC"), _record("UNIT", "", ""),
           _record("TYPE", "X", "X"), _record("DATA", "m", "metre"), _record("DATA", "yyyy-mm-dd", "date"),
           *(_record("DATA", u, d) for u, d in units), "\r\n",
           _record("GROUP", "TYPE"), _record("HEADING", "TYPE_TYPE", "TYPE_DESC"), _record("UNIT", "", ""),
           _record("TYPE", "X", "X"), *(_record("DATA", t, t) for t in types)]
    if definitions:
        out += ["\r\n", _record("GROUP", "DICT"),
                _record("HEADING", "DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_DTYP", "DICT_DESC",
                        "DICT_PGRP"),
                _record("UNIT", *[""] * 7), _record("TYPE", *["X"] * 7)]
    for code, parent, headings in definitions:
        out.append(_record("DATA", "GROUP", code, "", "", "", "Readings", parent))
        out += [_record("DATA", "HEADING", code, name, status, dtype, name if status == "KEY" else "Value", "")
                for name, status, dtype in headings]
    return "".join(out)


def _dict_keyed(codes: list[str], parent: str, keys: list[tuple[str, str]], value: tuple[str, str, str]) -> str:
    """The preamble with DICT rows defining each group of `codes` under `parent` with the KEY
    headings `keys` (name, TYPE) and one more heading `value` (suffix, TYPE, status)."""
    return _preamble([(code, parent, [(name, "KEY", dtype) for name, dtype in keys] +
                       [(f"{code}_{value[0]}", value[2], value[1])]) for code in codes])


def _group(code: str, headings, units, types, rows) -> str:
    """A group's records after an empty line."""
    return "\r\n" + "".join(_record(*r) for r in [["GROUP", code], ["HEADING", *headings], ["UNIT", *units],
                                                   ["TYPE", *types], *(["DATA", *row] for row in rows)])


LOCA_BH1 = '\r\n"GROUP","LOCA"\r\n"HEADING","LOCA_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","BH1"\r\n'


def _group_codes(count: int) -> list[str]:
    """`count` group codes ZAAA, ZAAB, ... (at most 26**3)."""
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    return ["Z" + "".join(letters[(i // 26**k) % 26] for k in (2, 1, 0)) for i in range(count)]


def keyed_groups(count: int) -> bytes:
    """`count` groups that the file's DICT keys by LOCA_ID under LOCA, each with one row of borehole
    BH1 holding `1.5` under a 2DP heading that is not a KEY: `count` number fixes, none of a KEY cell."""
    codes = _group_codes(count)
    out = [_dict_keyed(codes, "LOCA", [("LOCA_ID", "ID")], ("VAL", "2DP", "OTHER")), LOCA_BH1]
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
    out = [_dict_keyed(codes, "SAMP", SPECIMEN_KEY, ("RES", "X", "OTHER")), LOCA_BH1,
           '\r\n"GROUP","SAMP"\r\n"HEADING",' + ",".join(f'"{h}"' for h in samp) +
           '\r\n"UNIT","","m","","",""\r\n"TYPE","ID","2DP","X","X","ID"\r\n"DATA","BH1","1.00","R1","U","S1"\r\n']
    headings = ",".join(f'"{h}"' for h, _ in SPECIMEN_KEY)
    types = ",".join(f'"{t}"' for _, t in SPECIMEN_KEY)
    for code in codes:
        out.append(f'\r\n"GROUP","{code}"\r\n"HEADING",{headings},"{code}_RES"\r\n'
                   f'"UNIT","","m","","","","","m",""\r\n"TYPE",{types},"X"\r\n'
                   f'"DATA","BH1","1.00","R1","U","S1","A","1.5","r"\r\n')
    return "".join(out).encode("ascii")


# ---- the shapes of what fix_file's guards cost ------------------------------------
#
# Each maker takes its size (the fixes held back for the first three, the groups for the
# others) and gives the document's bytes; GUARD_SHAPES says what fix_file does with it.

SAMP_KEY = ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"]
FIX_TYPES = ("0DP", "1DP", "2DP", "DT", "ID", "PA", "X")


def held_specimens(holds: int) -> bytes:
    """One sample BH1 1.5 R1 U S1 (SAMP_TOP under 1DP) and `holds` LNMC rows of it (SAMP_TOP
    under 2DP, each its own SPEC_REF): rounding a specimen's 1.5 would leave its row naming no
    sample, so each is held back and listed."""
    return (_preamble(types=FIX_TYPES) + LOCA_BH1 +
            _group("SAMP", SAMP_KEY, ["", "m", "", "", ""], ["ID", "1DP", "X", "X", "ID"],
                   [["BH1", "1.5", "R1", "U", "S1"]]) +
            _group("LNMC", SAMP_KEY + ["SPEC_REF", "LNMC_MC"], ["", "m", "", "", "", "", ""],
                   ["ID", "2DP", "X", "X", "ID", "X", "0DP"],
                   (["BH1", "1.5", "R1", "U", "S1", f"A{i}", "20"] for i in range(holds)))).encode("ascii")


def twin_samples(holds: int) -> bytes:
    """`holds` pairs of samples BH1 1.5 and BH1 1.50 (SAMP_TOP under 2DP), each pair its own
    SAMP_REF: rounding the first of a pair would give it its twin's KEY, so each is held back."""
    rows = (["BH1", top, f"R{i}", "U", "S1"] for i in range(holds) for top in ("1.5", "1.50"))
    return (_preamble(types=FIX_TYPES) + LOCA_BH1 +
            _group("SAMP", SAMP_KEY, ["", "m", "", "", ""], ["ID", "2DP", "X", "X", "ID"], rows)).encode("ascii")


def blank_unit_descs(holds: int) -> bytes:
    """`holds` UNIT rows whose description is a zero-width space: with risky fixes, making it
    ASCII would leave a REQUIRED cell blank, so the findings guard holds each back."""
    units = [(f"u{i}", "\u200b") for i in range(holds)]
    return (_preamble(units=units) + LOCA_BH1).encode("utf-8")


def parent_chain(groups: int) -> bytes:
    """`groups` groups keyed by LOCA_ID, each the DICT parent of the next (the first's LOCA), each
    one row of BH1 with 1.5 under a 2DP heading that is not a KEY: no fix edits a KEY cell."""
    codes = _group_codes(groups)
    definitions = [(code, codes[k - 1] if k else "LOCA",
                    [("LOCA_ID", "KEY", "ID"), (f"{code}_VAL", "OTHER", "2DP")]) for k, code in enumerate(codes)]
    return (_preamble(definitions) + LOCA_BH1 +
            "".join(_group(code, ["LOCA_ID", f"{code}_VAL"], ["", "m"], ["ID", "2DP"], [["BH1", "1.5"]])
                    for code in codes)).encode("ascii")


def nested_keys(groups: int) -> bytes:
    """Half the groups keyed by LOCA_ID and ZA_DPTH, their rows on BH1 with 1.5 in the ZA_DPTH cell
    (2DP, a KEY cell to round); half keyed by those and ZB_REF, their rows on BH2, so that no row
    names another."""
    codes = _group_codes(groups)
    inner, outer = codes[:groups // 2], codes[groups // 2:]
    key = [("LOCA_ID", "KEY", "ID"), ("ZA_DPTH", "KEY", "2DP")]
    definitions = ([(code, "LOCA", key + [(f"{code}_VAL", "OTHER", "X")]) for code in inner] +
                   [(code, "LOCA", key + [("ZB_REF", "KEY", "X"), (f"{code}_VAL", "OTHER", "X")]) for code in outer])
    loca = LOCA_BH1 + '"DATA","BH2"\r\n'
    return (_preamble(definitions) + loca +
            "".join(_group(code, ["LOCA_ID", "ZA_DPTH", f"{code}_VAL"], ["", "m", ""], ["ID", "2DP", "X"],
                           [["BH1", "1.5", "v"]]) for code in inner) +
            "".join(_group(code, ["LOCA_ID", "ZA_DPTH", "ZB_REF", f"{code}_VAL"], ["", "m", "", ""],
                           ["ID", "2DP", "X", "X"], [["BH2", "1.50", "R", "v"]]) for code in outer)).encode("ascii")


def two_lab_levels(groups: int) -> bytes:
    """Two levels of lab groups under one sample: half keyed by the specimen's KEY headings under
    SAMP, half by those and a test number of their own, each under a group of the first half; one
    specimen throughout, its depth 1.5 under 2DP in every row (a KEY cell rounded alike everywhere)."""
    codes = _group_codes(groups)
    specimens, tests = codes[:groups // 2], codes[groups // 2:]
    key = [(name, "KEY", dtype) for name, dtype in SPECIMEN_KEY]
    definitions = ([(code, "SAMP", key + [(f"{code}_RES", "OTHER", "X")]) for code in specimens] +
                   [(code, specimens[k % len(specimens)], key + [(f"{code}_TESN", "KEY", "X"),
                                                                 (f"{code}_RES", "OTHER", "X")])
                    for k, code in enumerate(tests)])
    names, types = [h for h, _ in SPECIMEN_KEY], [t for _, t in SPECIMEN_KEY]
    row = ["BH1", "1.00", "R1", "U", "S1", "A", "1.5"]
    units = ["", "m", "", "", "", "", "m"]
    return (_preamble(definitions) + LOCA_BH1 +
            _group("SAMP", SAMP_KEY, units[:5], types[:5], [row[:5]]) +
            "".join(_group(code, names + [f"{code}_RES"], units + [""], types + ["X"], [row + ["r"]])
                    for code in specimens) +
            "".join(_group(code, names + [f"{code}_TESN", f"{code}_RES"], units + ["", ""], types + ["X", "X"],
                           [row + ["1", "r"]]) for code in tests)).encode("ascii")


def many_keys(groups: int, keys: int) -> bytes:
    """`groups` sibling groups under LOCA, each with `keys` KEY headings: LOCA_ID and headings of its
    own (ZAAA_K01 ..., the last 2DP), each one row of BH1 whose last KEY cell holds 1.5 (a KEY cell
    to round in each). As many distinct sets of KEY headings as groups, all holding LOCA_ID."""
    definitions, parts = [], []
    for code in _group_codes(groups):
        names = ["LOCA_ID"] + [f"{code}_K{k:02d}" for k in range(1, keys)]
        types = ["ID"] + ["X"] * (keys - 2) + ["2DP"]
        definitions.append((code, "LOCA", [(n, "KEY", t) for n, t in zip(names, types)] +
                            [(f"{code}_VAL", "OTHER", "X")]))
        row = ["BH1"] + [f"k{k}" for k in range(1, keys - 1)] + ["1.5", "v"]
        parts.append(_group(code, names + [f"{code}_VAL"], [""] * (keys + 1), types + ["X"], [row]))
    return (_preamble(definitions) + LOCA_BH1 + "".join(parts)).encode("ascii")


def thirteen_keys(groups: int) -> bytes:
    """many_keys with 13 KEY headings a group."""
    return many_keys(groups, 13)


def twelve_keys(groups: int) -> bytes:
    """many_keys with 12 KEY headings a group."""
    return many_keys(groups, 12)


class GuardShape(NamedTuple):
    """A shape of the guards' cost: its maker, fix_file's options for it, the size its 1x stands
    at (fixes held back, or groups), and the fixes applied and held back (listed) at size n."""
    make: Callable[[int], bytes]
    options: dict
    unit: int
    applied: Callable[[int], int]
    held: Callable[[int], int]


GUARD_SHAPES = {
    "held_specimens": GuardShape(held_specimens, {}, 8000, lambda n: 0, lambda n: n),
    "twin_samples": GuardShape(twin_samples, {}, 8000, lambda n: 0, lambda n: n),
    "blank_unit_descs": GuardShape(blank_unit_descs, {"include_risky": True}, 8000, lambda n: 0, lambda n: n),
    "parent_chain": GuardShape(parent_chain, {}, 1000, lambda n: n, lambda n: 0),
    "nested_keys": GuardShape(nested_keys, {}, 1000, lambda n: n // 2, lambda n: 0),
    "two_lab_levels": GuardShape(two_lab_levels, {}, 1000, lambda n: n, lambda n: 0),
    "thirteen_keys": GuardShape(thirteen_keys, {}, 1000, lambda n: n, lambda n: 0),
    "twelve_keys": GuardShape(twelve_keys, {}, 1000, lambda n: n, lambda n: 0),
}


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
