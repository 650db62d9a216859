"""Shapes: run_check, parse_arrow and parse_compat_arrow, fix_file, and merge_files and
diff_files of a document with itself (its bytes read before the call), on documents of these
shapes:
  many_groups   a million one-row groups (bench/make_inputs.py many_groups: 71 bytes a
                group, 71 MB)
  real_shaped   a real delivery's groups, each group's DATA rows repeated to 16.7 MB
                (make_inputs.real_shaped of the shared corpus's real/19-0951_PFAS2_AGS_20200730.ags:
                39 groups of a few hundred kB to 7 MB); left out when the corpus is absent
  bench         the generated 24 MiB delivery of the other benchmarks (four large groups)
  bench_bad     bench with one byte that is not UTF-8 (0xB0, a degree sign in Windows-1252)
                in a DATA cell half-way through, as real deliveries carry them; its parse_arrow
                rows are also given against bench's, measured in the same run (goal: within 10%
                of the valid file's time and peak; merge_files, diff_files and fix_file refuse it)
  bench_bad_all, bench_bad_10th, bench_bad_100th
                bench with that byte in the same cell of every DATA row, of every 10th and of
                every 100th (a Windows-1252 delivery with a degree sign on many rows, read as
                UTF-8); their parse_arrow peak and time are given against bench's, measured in
                the same run (goal: peak <= 2.5x the file, time <= 1.5x the valid file's)
  bench_bad2_all
                bench with a two-byte ill-formed sequence in the same cell of every DATA row
                (0xB0 0xB0 and the overlong 0xC0 0xAF in turn: two U+FFFD a row)
  bench_cp1252_all
                bench with a phrase of 14 accented letters (0xE9, e acute in Windows-1252) in
                the same cell of every DATA row, as a Windows-1252 delivery with accents read
                as UTF-8 (the default)
  bench_cp1252_cells
                bench with every byte of every DATA row's cells made 0xE9: nearly every byte
                of the file replaced, one U+FFFD each; with --cell-share, that share of the
                cells' bytes, spread evenly over them (0.25: every fourth byte)
                The last three are measured against their ASCII twin, the same file with the
                letter e for each such byte (as large); the others against bench. The shapes
                from bench_bad_all on give their parse_arrow peak against 2.5x the file plus the
                2 bytes each replacement adds, and their time and peak over the twin's per
                replaced byte (goal: time <= 1.5x the twin's)
  real_latin1   real_shaped written in Latin-1, a word in about every hundred rows
                accented, and read with encoding="latin-1" (run_check, parse_arrow,
                parse_compat_arrow and fix_file only: the others take UTF-8 bytes; no speed
                rounds)
  cjk_cells     long cells of text that is not ASCII: 10,000 DATA rows, each with a cell of 380
                CJK characters drawn at random (11.6 MB of UTF-8); every row has a Rule 1
                finding and a risky fix that fix_file holds back (no speed rounds)
  cp1252_cells  the same in Windows-1252: 30,000 rows, each a cell of 380 characters of French
                and German words, accents and typographic marks (12.0 MB), read with
                encoding="windows-1252" (as real_latin1)

Each job runs in a fresh process, on the file by path, and reports:
  seconds   the call's time (a thread ticking every millisecond runs beside it)
  pause     the longest the ticking thread waited for a tick: how long the call kept
            the interpreter lock at a stretch (about 1 ms when it never did); and the
            same less the time the interpreter's own collector ran meanwhile (gc.callbacks):
            a new result of millions of containers is walked once by the collector when
            it next runs, whoever made it
  peak      the resident memory at the call's high-water mark over what the process
            held before the call
  result    the size of what the call returned: every object reachable from the
            result counted once by sys.getsizeof (Python objects, exact for
            run_check's dicts, lists, str and int); for a result holding native
            memory (parse_arrow's Reading, parse_compat_arrow's tables) the resident
            memory the result holds once the call's other memory is freed
and checks them against the goals:
  parse_arrow  peak <= 2.5x the file (25x on many_groups, where a million groups' Python
               metadata outweigh the document)
  run_check    peak <= 1.5x the result + 5x the file
  merge_files, diff_files   peak <= 25x the inputs (the file twice)
  fix_file     (its own table, below)
  every job    the lock held only while Python objects are built: the pause is a few
               switch intervals, not the seconds the result takes to build

Then parse_arrow against python-ags4's AGS4_to_dict on each shape, in --rounds rounds
that alternate the two, each in a fresh process: ours the best of --repeat calls, the
peer one call (python-ags4 takes about 20 s on many_groups). Each round prints both
MB/s and the ratio; the summary gives the median and the spread of the rounds against
the goals (>= 1 GB/s, >= 50x python-ags4). The shapes with many rows that do not decode
(bench_bad_all and on) are timed against their twin alone (bench, or their ASCII twin), in
the same rounds. Pin the run to the cores you measure on (`taskset -c 0,1 ...`): the
processes it starts inherit them.

Then fix_file (include_risky=False, as called with no options) against run_check on each
shape, in --fix-rounds rounds that alternate the two, each call in a fresh process: each
round's ratios of peak and of seconds, fix_file's over run_check's, and a summary of their
medians (judged against the goals: fix_file's peak <= 2x run_check's, its time <= 3x) and
spreads.

Before it measures, each job's result is checked: as many groups as the document has,
run_check's findings, JSON and NDJSON agreeing in number, a merge with every group and
no revision (bench repeats ISPT keys with other values: those give revisions), a delta
without a change, fix_file's fixed bytes and a report that lists each fix it applied, and
parse_arrow's groups and row counts equal to python-ags4's.

    PYTHONPATH=build/rel-NAME/pkg .venv/bin/python bench/bench_shapes.py
        [--shapes many_groups,real_shaped,bench,bench_bad,bench_bad_all,bench_bad_10th,bench_bad_100th,
                  bench_bad2_all,bench_cp1252_all,bench_cp1252_cells,real_latin1,cjk_cells,cp1252_cells]
        [--bench-mb 24] [--cell-share 1] [--groups 1000000] [--jobs a,b] [--rounds 3] [--repeat 5]
        [--fix-rounds 3]
"""
from __future__ import annotations

import argparse
import json
import pathlib
import random
import re
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Callable

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_inputs  # noqa: E402

JOBS = ("run_check", "parse_arrow", "parse_compat_arrow", "fix_file", "merge_files", "diff_files")
# The jobs whose input is the document's bytes, twice: their goal is against both.
TWO_INPUTS = ("merge_files", "diff_files")
# The jobs that refuse a document whose bytes do not decode (bench_bad).
REFUSE_BAD_BYTES = TWO_INPUTS + ("fix_file",)

RUNNER = r"""
import ctypes, gc, json, sys, threading, time
path, job, groups, unique_keys = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
read_as = {"encoding": sys.argv[5]} if sys.argv[5] else {}
import pyarrow  # imported by the calls that make tables: not part of the call's memory
from quendril import _quendril_native as native

def status_kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
    raise RuntimeError(key)

int("10")  # the interpreter's first int() of a str loads libm's log, which is not the call's

def trim():
    # Freed interpreter memory back to the system, so resident memory counts what is held.
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)

data = open(path, "rb").read() if job in ("merge_files", "diff_files") else None
calls = {
    "run_check": lambda: native.run_check(path=path, include_warnings=True, include_fyi=True, **read_as),
    "parse_arrow": lambda: native.parse_arrow(path=path, **read_as),
    "parse_compat_arrow": lambda: native.parse_compat_arrow(path=path, **read_as),
    "fix_file": lambda: native.fix_file(path=path, **read_as),
    "merge_files": lambda: native.merge_files([data, data]),
    "diff_files": lambda: native.diff_files(data, data),
}
trim()
before = status_kib("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the high-water mark starts again from here

# The interpreter's own collections, which walk a new result once it is made (also
# after a call that paused the collector while it built it): told apart from the call's pauses.
collections = []
def on_collection(phase, info):
    if phase == "start":
        collections.append([time.perf_counter(), None])
    else:
        collections[-1][1] = time.perf_counter()
gc.callbacks.append(on_collection)

ticks = []
stop = threading.Event()
def tick():
    while not stop.is_set():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
ticker = threading.Thread(target=tick)
ticker.start()
time.sleep(0.01)
t0 = time.perf_counter()
result = calls[job]()
t1 = time.perf_counter()
stop.set()
ticker.join()
peak = status_kib("VmHWM:")
gc.callbacks.remove(on_collection)
during = [t for t in ticks if t0 <= t <= t1]
edges = [t0, *during, t1]
gaps = list(zip(edges, edges[1:]))
pause = max(b - a for a, b in gaps)
def collecting(a, b):
    return sum(max(0.0, min(b, e if e else b) - max(a, s)) for s, e in collections)
pause_ours = max(b - a - collecting(a, b) for a, b in gaps)

assert result["ok"] is True, result
if job == "run_check":
    assert result["count"] == len(result["findings"]) == result["ndjson"].count("\n")
    assert result["json"].count('"desc": ') == result["count"]
elif job == "merge_files":
    merged_groups = sum(1 for line in result["merged"].splitlines() if line.startswith(b'"GROUP",'))
    assert merged_groups == groups and (result["revisions_json"] == "[]" or not unique_keys)
elif job == "diff_files":
    delta = json.loads(result["delta_json"])
    assert delta["groups"] == [] and delta["total_changed"] == 0
elif job == "fix_file":
    assert isinstance(result["fixed"], bytes) and result["fixes_applied"] == len(result["applied"])
    assert all(f["risk"] == "safe" for f in result["applied"])
else:
    assert len(result["groups"]) == groups

trim()
held = status_kib("VmRSS:") - before
native_memory = job not in ("run_check", "fix_file", "merge_files", "diff_files")
size = 0
if not native_memory:
    seen, stack = set(), [result]
    while stack:
        o = stack.pop()
        if id(o) in seen:
            continue
        seen.add(id(o))
        size += sys.getsizeof(o)
        if isinstance(o, dict):
            stack.extend(o.keys())
            stack.extend(o.values())
        elif isinstance(o, (list, tuple)):
            stack.extend(o)
print(json.dumps({"seconds": t1 - t0, "pause": pause, "pause_ours": pause_ours, "ticks": len(during),
                  "peak_kib": peak - before,
                  "result_bytes": size if size else held * 1024, "result_by": "rss" if native_memory else "sizeof",
                  "held_kib": held}))
"""


SPEED_RUNNER = r"""
import json, sys, time
path, engine, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
if engine == "python-ags4":
    import logging
    logging.disable(logging.CRITICAL)
    from python_ags4 import AGS4
    t0 = time.perf_counter()
    data, _ = AGS4.AGS4_to_dict(path)
    best = time.perf_counter() - t0
    rows = {code: sum(1 for kind in columns["HEADING"] if kind == "DATA") for code, columns in data.items()}
else:
    from quendril import _quendril_native as native
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = native.parse_arrow(path=path)
        best = min(best, time.perf_counter() - t0)
        assert result["ok"] is True, result
        rows = {code: len(result["groups"][code]["line_numbers"]) for code in result["group_order"]}
        del result
print(json.dumps({"seconds": best, "rows": rows}))
"""

# The shapes of bench with bytes that are not UTF-8 at the end of the first cell of every n-th
# DATA row: n, and the bytes each such row gets in turn.
ACCENTED = " \u00e9t\u00e9 s\u00e9ch\u00e9, r\u00e9gl\u00e9, \u00e9vit\u00e9, d\u00e9pos\u00e9, d\u00e9gel\u00e9, " \
           "cr\u00e9\u00e9"
BAD_ROWS = {"bench_bad_all": (1, [b"\xb0"]), "bench_bad_10th": (10, [b"\xb0"]), "bench_bad_100th": (100, [b"\xb0"]),
            "bench_bad2_all": (1, [b"\xb0\xb0", b"\xc0\xaf"]),
            "bench_cp1252_all": (1, [ACCENTED.encode("cp1252")])}  # 14 bytes 0xE9 a row
# The shapes measured against the same document with the letter e for each byte that is not
# UTF-8 (their twin, "<shape>_ascii", as large as they are).
ASCII_TWINS = ("bench_bad2_all", "bench_cp1252_all", "bench_cp1252_cells")
SHAPES = ("many_groups", "real_shaped", "bench", "bench_bad", *BAD_ROWS, "bench_cp1252_cells", "real_latin1",
          "cjk_cells", "cp1252_cells")
# The shapes whose many replaced bytes are measured against the valid file's figures.
MANY_REPLACED = (*BAD_ROWS, "bench_cp1252_cells")
# A shape measured against another in the same run: parse_arrow's time and peak against the
# valid file's.
TWINS = {"bench_bad": "bench", **{shape: "bench" for shape in MANY_REPLACED},
         **{shape: f"{shape}_ascii" for shape in ASCII_TWINS}}
# The goals against the twin: parse_arrow's time, and its peak (none: the peak's goal is the file's).
TWIN_TIME_GOAL = {"bench_bad": 1.10, **{shape: 1.5 for shape in MANY_REPLACED}}
TWIN_PEAK_GOAL = {"bench_bad": 1.10}
# The shapes read in another encoding than UTF-8, and that encoding.
ENCODINGS = {"real_latin1": "latin-1", "cp1252_cells": "windows-1252"}
# The shapes of parse_arrow's rounds against python-ags4.
PARSE_SPEED_SHAPES = ("many_groups", "real_shaped", "bench", "bench_bad")
# The real delivery whose groups make the real-shaped document, and that document's size.
REAL_SOURCE = "19-0951_PFAS2_AGS_20200730.ags"
REAL_SIZE = 16_700_000


# The long cells' shapes: their rows and the characters of their cells.
CJK_ROWS, CP1252_ROWS, CELL_CHARS = 10_000, 30_000, 380
CP1252_WORDS = ("argile", "très", "compacté", "graviers", "à", "débris", "végétaux", "été", "remblai", "sable",
                "limoneux", "brun", "clair", "grès", "schiste", "Ton", "über", "größer", "Kies", "Sand", "weiß",
                "schluffig", "Geröll", "°C", "±", "½", "«", "»", "–", "—", "…", "’", "“", "”", "µm", "Ø")


def long_cells(rows: int, cell: Callable[[random.Random], str]) -> str:
    """A document whose one group has `rows` DATA rows, each with an ID and a long text cell."""
    rng = random.Random(20240501)
    lines = ['"GROUP","PROJ"', '"HEADING","PROJ_ID","PROJ_NAME"', '"UNIT","",""', '"TYPE","ID","X"',
             '"DATA","P1","Long cells"', "",
             '"GROUP","LOCA"', '"HEADING","LOCA_ID","LOCA_REM"', '"UNIT","",""', '"TYPE","ID","X"']
    lines += [f'"DATA","BH{i:05d}","{cell(rng)}"' for i in range(rows)]
    return "\r\n".join(lines) + "\r\n"


def cjk_cell(rng: random.Random) -> str:
    return "".join(chr(rng.randrange(0x4E00, 0x9FA6)) for _ in range(CELL_CHARS))


def cp1252_cell(rng: random.Random) -> str:
    words: list[str] = []
    while sum(len(w) + 1 for w in words) < CELL_CHARS:
        words.append(rng.choice(CP1252_WORDS))
    return " ".join(words)[:CELL_CHARS].replace('"', "'")


def make_shape(shape: str, folder: pathlib.Path, groups: int, bench_mb: float,
               cell_share: float = 1.0) -> pathlib.Path | None:
    """The document of `shape` (or of its ASCII twin, "<shape>_ascii") in `folder`; None when it
    cannot be made here (no corpus). `cell_share`: the share of the cells' bytes bench_cp1252_cells
    replaces."""
    path = folder / f"{shape}.ags"
    shape, ascii_twin = shape.removesuffix("_ascii"), shape.endswith("_ascii")
    bad: Callable[[bytes], bytes] = (lambda b: bytes(c if c < 0x80 else ord("e") for c in b)) if ascii_twin \
        else (lambda b: b)
    if shape == "many_groups":
        path.write_bytes(make_inputs.many_groups(groups))
    elif shape == "cjk_cells":
        path.write_bytes(long_cells(CJK_ROWS, cjk_cell).encode("utf-8"))
    elif shape == "cp1252_cells":
        path.write_bytes(long_cells(CP1252_ROWS, cp1252_cell).encode("cp1252"))
    elif shape in ("real_shaped", "real_latin1"):
        source = make_inputs.CORPUS_REAL / REAL_SOURCE
        if not source.is_file():
            return None
        doc = make_inputs.real_shaped(source.read_bytes(), REAL_SIZE)
        if shape == "real_latin1":
            doc = doc.decode("utf-8-sig").encode("latin-1", errors="replace")
            for word in (b"Sand", b"sand", b"Clay", b"clay"):
                doc = doc.replace(word, word.replace(b"a", b"\xe4"))
        path.write_bytes(doc)
    else:
        make_inputs.ensure(path, bench_mb)
        if shape == "bench_bad":
            doc = path.read_bytes()
            cell = doc.index(b'","', doc.index(b'"DATA","', len(doc) // 2) + 8)
            path.write_bytes(doc[:cell] + b"\xb0" + doc[cell:])
        elif shape in BAD_ROWS:
            every, sequences = BAD_ROWS[shape]
            path.write_bytes(bad_rows(path.read_bytes(), every, [bad(b) for b in sequences]))
        elif shape == "bench_cp1252_cells":
            path.write_bytes(bad_cells(path.read_bytes(), bad(b"\xe9"), cell_share))
    return path


def bad_rows(doc: bytes, every: int, bad: list[bytes]) -> bytes:
    """`doc` with the bytes of `bad`, in turn, at the end of the first cell of every `every`-th DATA row."""
    records = doc.split(b"\r\n")
    data_rows = [i for i, r in enumerate(records) if r.startswith(b'"DATA","')]
    for n, i in enumerate(data_rows[::every]):
        cell = records[i].index(b'","', 8)
        records[i] = records[i][:cell] + bad[n % len(bad)] + records[i][cell:]
    return b"\r\n".join(records)


def bad_cells(doc: bytes, byte: bytes, share: float = 1.0) -> bytes:
    """`doc` with `share` of the bytes of its DATA rows' cells made `byte`, spread evenly over them
    (counted on from cell to cell, so that a cell shorter than 1/share bytes may keep all of its
    own), each cell as long as it was."""
    cell = re.compile(rb'(?<=")[^",\r\n]+(?=")')
    seen = 0  # the cells' bytes before this cell

    def spoil(m: re.Match[bytes]) -> bytes:
        nonlocal seen
        start, seen = seen, seen + len(m[0])
        if share >= 1:
            return byte * len(m[0])
        return bytes(byte[0] if int((start + k + 1) * share) > int((start + k) * share) else c
                     for k, c in enumerate(m[0]))

    records = doc.split(b"\r\n")
    for i, r in enumerate(records):
        if r.startswith(b'"DATA","'):
            records[i] = b'"DATA",' + cell.sub(spoil, r[7:])
    return b"\r\n".join(records)


def replaced_bytes(path: pathlib.Path) -> int:
    """How many U+FFFD a decode of the file with replacement gives."""
    return path.read_bytes().decode("utf-8", "replace").count("\ufffd")


def group_count(path: pathlib.Path) -> int:
    """Distinct group codes of a document whose GROUP rows are quoted at the start of a line."""
    codes = set()
    for line in path.read_bytes().removeprefix(b"\xef\xbb\xbf").splitlines():
        if line.startswith(b'"GROUP","'):
            codes.add(line.split(b'"')[3])
    return len(codes)


def run_fresh(code: str, *args: str) -> dict:
    """`code` in a fresh interpreter; what it prints is JSON."""
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"a measuring process failed ({' '.join(args)}):\n{out.stderr}")
    return json.loads(out.stdout)


def run_job(path: pathlib.Path, job: str, groups: int, unique_keys: bool, encoding: str) -> dict:
    return run_fresh(RUNNER, str(path), job, str(groups), "1" if unique_keys else "0", encoding)


def time_parse(path: pathlib.Path, engine: str, repeat: int) -> dict:
    return run_fresh(SPEED_RUNNER, str(path), engine, str(repeat))


def peak_goal(shape: str) -> float:
    """parse_arrow's peak as a multiple of the file."""
    return 25.0 if shape == "many_groups" else 2.5


def memory_table(shape: str, path: pathlib.Path, jobs: list[str], twin: pathlib.Path | None) -> None:
    size = path.stat().st_size
    groups = group_count(path)
    mb = 1e6
    print(f"{'job':20} {'seconds':>8} {'pause ms':>9} {'(call)':>7} {'peak MB':>8} {'result MB':>10} "
          f"{'peak/file':>10} {'peak/(1.5 result + 5 file)':>27}")
    encoding = ENCODINGS.get(shape, "")
    replaced = replaced_bytes(path) if shape in MANY_REPLACED else 0
    if replaced:
        print(f"{replaced:,} bytes replaced ({replaced / size:.1%} of the file), {2 * replaced / mb:.1f} MB added")
    for job in jobs:
        if (encoding and job in TWO_INPUTS) or (shape in TWINS and job in REFUSE_BAD_BYTES):
            continue  # they take UTF-8 bytes, and refuse bytes that do not decode
        r = run_job(path, job, groups, unique_keys=shape != "bench" and shape not in TWINS, encoding=encoding)
        peak = r["peak_kib"] * 1024
        result = r["result_bytes"]
        goal = ""
        if job == "parse_arrow" and shape in MANY_REPLACED:
            grown = 2 * replaced
            goal = (f"peak <= 2.5x the file + 2 B a replacement ({(2.5 * size + grown) / mb:.0f} MB): "
                    f"{'met' if peak <= 2.5 * size + grown else 'MISSED'} "
                    f"({peak / size:.3f}x against {2.5 + grown / size:.3f}x)")
        elif job == "parse_arrow":
            bound = peak_goal(shape)
            goal = f"peak <= {bound:g}x the file: {'met' if peak <= bound * size else 'MISSED'}"
        elif job in TWO_INPUTS:
            goal = f"peak <= 25x the inputs: {'met' if peak <= 25 * 2 * size else 'MISSED'} ({peak / (2 * size):.1f}x)"
        elif job == "run_check":
            met = peak <= 1.5 * result + 5 * size
            goal = f"peak <= 1.5x the result + 5x the file: {'met' if met else 'MISSED'}"
        print(f"{job:20} {r['seconds']:>8.2f} {r['pause'] * 1e3:>9.1f} {r['pause_ours'] * 1e3:>7.1f} "
              f"{peak / mb:>8.0f} {result / mb:>9.0f}{'*' if r['result_by'] == 'rss' else ' '} "
              f"{peak / size:>9.2f}x "
              f"{peak / (1.5 * result + 5 * size):>27.2f}   {goal}")
        if job == "parse_arrow" and twin:
            valid = run_job(twin, job, groups, unique_keys=False, encoding="")["peak_kib"] * 1024
            bound = TWIN_PEAK_GOAL.get(shape)
            goal = f" (goal <= {bound:.2f}: {'met' if peak <= bound * valid else 'MISSED'})" if bound else ""
            print(f"{'  the valid file':20} {'':>8} {'':>9} {'':>7} {valid / mb:>8.0f} {'':>10} "
                  f"{valid / twin.stat().st_size:>9.2f}x   peak {peak / valid:.3f}x the valid file's{goal}")
            if replaced:
                print(f"{'':58}peak over the valid file's: {(peak - valid) / replaced:.2f} B a replaced byte")


def twin_times(path: pathlib.Path, twin: pathlib.Path, k: int, repeat: int) -> tuple[dict, dict]:
    """parse_arrow on `path` and on its twin, the twin just before it in even rounds, just after
    it in odd ones."""
    valid = time_parse(twin, "parse_arrow", repeat) if k % 2 == 0 else None
    ours = time_parse(path, "parse_arrow", repeat)
    if valid is None:
        valid = time_parse(twin, "parse_arrow", repeat)
    assert ours["rows"] == valid["rows"], "parse_arrow's groups and rows differ from the valid file's"
    return ours, valid


def against_twin(ratios: list[float], goal: float, rounds: int) -> str:
    ratio = statistics.median(ratios)
    return (f"time against the valid file's: {ratio:.3f}x ({min(ratios):.3f}-{max(ratios):.3f}; "
            f"goal <= {goal:.2f}: {'met' if ratio <= goal else 'MISSED'}): median of {rounds} rounds")


def speed_table(path: pathlib.Path, rounds: int, repeat: int, twin: pathlib.Path | None, twin_goal: float) -> None:
    """parse_arrow against python-ags4, the two alternating (and parse_arrow on the twin)."""
    size_mb = path.stat().st_size / 1e6
    ours_mbs, peer_mbs, ratios, twin_ratios = [], [], [], []
    print(f"{'round':>5} {'parse_arrow s':>14} {'MB/s':>8} {'python-ags4 s':>14} {'MB/s':>8} {'ratio':>7}"
          + (f" {'valid file s':>13} {'x valid':>8}" if twin else ""))
    for k in range(rounds):
        if twin:
            ours, valid = twin_times(path, twin, k, repeat)
        else:
            ours = time_parse(path, "parse_arrow", repeat)
        peer = time_parse(path, "python-ags4", 1)
        assert ours["rows"] == peer["rows"], "parse_arrow's groups and rows differ from python-ags4's"
        ours_mbs.append(size_mb / ours["seconds"])
        peer_mbs.append(size_mb / peer["seconds"])
        ratios.append(peer["seconds"] / ours["seconds"])
        line = (f"{k + 1:>5} {ours['seconds']:>14.4f} {ours_mbs[-1]:>8.0f} {peer['seconds']:>14.3f} "
                f"{peer_mbs[-1]:>8.1f} {ratios[-1]:>6.1f}x")
        if twin:
            twin_ratios.append(ours["seconds"] / valid["seconds"])
            line += f" {valid['seconds']:>13.4f} {twin_ratios[-1]:>7.3f}x"
        print(line)
    if twin:
        print(against_twin(twin_ratios, twin_goal, rounds))
    speed, ratio = statistics.median(ours_mbs), statistics.median(ratios)
    print(f"parse_arrow {speed:.0f} MB/s ({min(ours_mbs):.0f}-{max(ours_mbs):.0f}; goal >= 1000: "
          f"{'met' if speed >= 1000 else 'MISSED'}), {ratio:.1f}x python-ags4 ({min(ratios):.1f}-{max(ratios):.1f}; "
          f"goal >= 50: {'met' if ratio >= 50 else 'MISSED'}): medians of {rounds} rounds")


def twin_table(path: pathlib.Path, rounds: int, repeat: int, twin: pathlib.Path, goal: float) -> None:
    """parse_arrow against parse_arrow on the twin, the two alternating."""
    ratios, extra = [], []
    replaced = replaced_bytes(path)
    print(f"{'round':>5} {'parse_arrow s':>14} {'valid file s':>13} {'x valid':>8}"
          + (f" {'ns a replaced byte':>19}" if replaced > 1 else ""))
    for k in range(rounds):
        ours, valid = twin_times(path, twin, k, repeat)
        ratios.append(ours["seconds"] / valid["seconds"])
        line = f"{k + 1:>5} {ours['seconds']:>14.4f} {valid['seconds']:>13.4f} {ratios[-1]:>7.3f}x"
        if replaced > 1:
            extra.append((ours["seconds"] - valid["seconds"]) / replaced * 1e9)
            line += f" {extra[-1]:>19.2f}"
        print(line)
    print(against_twin(ratios, goal, rounds))
    if extra:
        print(f"time over the valid file's: {statistics.median(extra):.2f} ns a replaced byte "
              f"({min(extra):.2f}-{max(extra):.2f}; {replaced:,} replaced): median of {rounds} rounds")


# fix_file's goals against run_check's on the same shape.
FIX_PEAK_GOAL, FIX_TIME_GOAL = 2.0, 3.0


def fix_table(shape: str, path: pathlib.Path, rounds: int) -> None:
    """fix_file against run_check, the two alternating, each call in a fresh process."""
    groups = group_count(path)
    encoding = ENCODINGS.get(shape, "")
    peaks, times = [], []
    print(f"{'round':>5} {'run_check s':>12} {'peak MB':>8} {'fix_file s':>11} {'peak MB':>8} "
          f"{'peak ratio':>11} {'time ratio':>11}")
    for k in range(rounds):
        check = run_job(path, "run_check", groups, unique_keys=True, encoding=encoding)
        fixed = run_job(path, "fix_file", groups, unique_keys=True, encoding=encoding)
        peaks.append(fixed["peak_kib"] / check["peak_kib"])
        times.append(fixed["seconds"] / check["seconds"])
        print(f"{k + 1:>5} {check['seconds']:>12.3f} {check['peak_kib'] / 1024:>8.0f} {fixed['seconds']:>11.3f} "
              f"{fixed['peak_kib'] / 1024:>8.0f} {peaks[-1]:>10.2f}x {times[-1]:>10.2f}x")
    peak, time = statistics.median(peaks), statistics.median(times)
    print(f"fix_file against run_check: peak {peak:.2f}x ({min(peaks):.2f}-{max(peaks):.2f}; goal <= "
          f"{FIX_PEAK_GOAL:g}: {'met' if peak <= FIX_PEAK_GOAL else 'MISSED'}), time {time:.2f}x "
          f"({min(times):.2f}-{max(times):.2f}; goal <= {FIX_TIME_GOAL:g}: "
          f"{'met' if time <= FIX_TIME_GOAL else 'MISSED'}): medians of {rounds} rounds")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--groups", type=int, default=1_000_000, help="groups of many_groups")
    parser.add_argument("--bench-mb", type=float, default=24.0, help="MiB of bench and the shapes made from it")
    parser.add_argument("--cell-share", type=float, default=1.0,
                        help="the share of the DATA cells' bytes bench_cp1252_cells makes 0xE9 (above 0, at most 1)")
    parser.add_argument("--jobs", default=",".join(JOBS), help="the memory table's jobs (none: skip it)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of parse_arrow against python-ags4 or the valid twin (0: none)")
    parser.add_argument("--repeat", type=int, default=5, help="parse_arrow calls per round (the best counts)")
    parser.add_argument("--fix-rounds", type=int, default=3, help="rounds of fix_file against run_check (0: none)")
    args = parser.parse_args()
    jobs = [j for j in args.jobs.split(",") if j]
    for job in jobs:
        if job not in JOBS:
            parser.error(f"unknown job {job}")
    if not 0 < args.cell_share <= 1:
        parser.error("--cell-share is a share of the cells' bytes: above 0, at most 1")
    with tempfile.TemporaryDirectory() as tmp:
        for shape in args.shapes.split(","):
            if shape not in SHAPES:
                parser.error(f"unknown shape {shape}")
            path = make_shape(shape, pathlib.Path(tmp), args.groups, args.bench_mb, args.cell_share)
            if path is None:
                print(f"== {shape}: left out (no {REAL_SOURCE} in {make_inputs.CORPUS_REAL})\n")
                continue
            twin = make_shape(TWINS[shape], pathlib.Path(tmp), args.groups, args.bench_mb,
                              args.cell_share) if shape in TWINS else None
            share = f", {args.cell_share:g} of the cells' bytes" if shape == "bench_cp1252_cells" else ""
            print(f"== {shape}: {group_count(path):,} groups, {path.stat().st_size / 1e6:.1f} MB{share}")
            if jobs:
                memory_table(shape, path, jobs, twin)
            if args.rounds and shape in PARSE_SPEED_SHAPES:
                speed_table(path, args.rounds, args.repeat, twin, TWIN_TIME_GOAL.get(shape, 0.0))
            elif args.rounds and twin:
                twin_table(path, args.rounds, args.repeat, twin, TWIN_TIME_GOAL[shape])
            if args.fix_rounds and shape not in TWINS:  # fix_file refuses the bad byte
                fix_table(shape, path, args.fix_rounds)
            print()
        print("pause: the longest wait of the ticking thread; (call): the same less the time the interpreter's own")
        print("  collector ran meanwhile (it walks the new result once the call has made it)")
        print("* resident memory held by the result (it holds native memory); otherwise sys.getsizeof over its objects")


if __name__ == "__main__":
    main()
