"""fix_file against one run_check and against python-ags4's check_file, on one document.

Generates the deterministic input of at least 20 MB (bench/make_inputs.py) and plants a
fault on every 100th DATA row (or the first after it with a d.d0 value): its last d.d0
value loses its last digit, which the numeric fix puts back (the same faults as
bench/cpp/bench_fix.cpp). The last value, as KEY columns come first: the document holds
rows that share their KEY values, and a fix that would make such a row equal another
again, after a fault made it differ, is held back. It first checks that
fix_file applies one fix per planted fault, that no Rule 8 finding is left, and that the
residual findings are what run_check says of the fixed bytes; then times, with timeit's
autorange (the best of --repeat loops):

  fix_file     fix_file(data=...): decode, parse, validate, plan, apply, validate again
  run_check    run_check(data=..., include_warnings=True) on the same bytes
  python-ags4  check_file on the same document written to a file (one loop), in --rounds
               rounds with fix_file in turn, so that a change in the machine's load
               reaches both: each round's ratio, their spread and the best against the best

and prints MB/s and the ratios. Goals: fix_file within 3x one run_check, and at least
100x faster than python-ags4's check_file.

A second job times wide rows: one group of --headings 2DP headings (100,000 by default)
and three DATA rows whose every value needs the numeric fix, checked the same way
first (one fix per cell, nothing of Rule 8 left). Its goal is the same, fix_file within
3x one run_check: a row's fields are found once, however many of them are fixed.

A third job, --groups, times documents of many groups (make_inputs.py's keyed_groups: N groups
keyed by LOCA_ID under LOCA, each with one row holding 1.5 under a 2DP heading; and lab_groups,
the lab shape: N sibling groups keyed by a specimen's KEY headings under SAMP, each with one
specimen whose depth 1.5 stands under 2DP) at each size given, each call in a fresh process:
the best of --repeat calls, and the peak resident memory of the first over what the process
held before it. It prints ms and peak MB per MB of input, and each against the smallest size's:
the KEY guard grows with rows and the fixes that edit cells under KEY headings, never with
pairs of groups, so both stay flat across sizes. Only that job runs when --groups is given.

A fourth job, --guards, times the shapes of what the guards cost (make_inputs.GUARD_SHAPES) at
each scale given of their 1x: the fixes held back and listed, 8,000 at 1x (a specimen's depth
held for its sample, as many times; twin samples 1.5 / 1.50; UNIT rows whose description a
zero-width space fills, held by the findings guard under include_risky), and 1,000 groups at 1x
(a DICT parent chain; nested KEY sets; two levels of lab groups; groups of 13 and of 12 KEY
headings each, LOCA_ID and their own), and this script's recode_map, 1,000 codes at 1x (a recode
map of every code, carried out in one fix). Each call runs in a fresh process as in --groups, after a check that it applies
and lists what the shape says; it prints s and peak MB, each per MB of input, and each against
the shape's smallest scale: a guard linear in every shape keeps both within 2x across 16x the
input. --shapes picks shapes; a process past --limit-gb of address space or --timeout seconds is
stopped, said so, and the shape's larger scales are left out (for builds whose guard is not
linear). Only that job runs when --guards is given.

A fifth job, --structures, builds structures drawn at random (bench/guard_shapes.py: chains of
random depth with shared, own and nested KEY sets, siblings, cousins, groups no dictionary
defines, groups the DICT defines but the file lacks, twins and holds, recode maps of many codes,
on_code_case), by seed ("0-19", "issue" for the structures an issue named, and "mix0-119" for mixed ones:
two or three parts of any kind, those the issues named too), each at --scales
of its drawn size (--size groups a part, about): per scale, fix_file's best of --repeat calls and
its first call's peak (as in --guards), and run_check's best time in the same process; it prints
s and peak MB per MB, each against the smallest scale, and fix_file against run_check. A ratio
over 2x against the smallest scale (time or peak per MB) is flagged with "OVER 2x", as is a
process stopped past --limit-gb or --timeout. With --before, another build (a folder holding its
quendril package) is timed in turn with this one at each scale, in --rounds rounds of fresh
processes: the best of each over all rounds, and this build's against the other's ("x before").
Only that job runs when --structures is given.

Run it as a script against a Release build; it is never a test.

    PYTHONPATH=build/release-NAME/pkg .venv/bin/python bench/bench_fix.py [--mb 20] [--repeat 5]
        [--rounds 3] [--headings 100000] [--groups 1000,2000,4000,8000,16000]
        [--guards 1,4,16 [--shapes NAME,...] [--limit-gb 6] [--timeout 600]]
        [--structures issue,0-19,mix0-119 [--scales 1,4,16] [--size 60] [--limit-gb 6] [--timeout 600]
         [--before build/OTHER/pkg --rounds 5]]
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import resource
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import guard_shapes  # noqa: E402
import make_inputs  # noqa: E402
from bench_check import python_ags4_check  # noqa: E402
from bench_tables import best_time  # noqa: E402
from high_water import runner  # noqa: E402

from quendril import _quendril_native as native  # noqa: E402

# A quoted value d.d0 (a digit before the point, two after, the last a zero), that zero captured.
TWO_PLACES = re.compile(rb'(?<=[0-9])\.[0-9](?P<last>0)"')


def plant_faults(doc: bytes) -> tuple[bytes, int]:
    """Every 100th DATA row, or the first after it that has one, loses the last digit of
    its last d.d0 value."""
    out, copied, planted, row, at, due = [], 0, 0, 0, 0, False
    while (at := doc.find(b'\r\n"DATA",', at)) >= 0:
        at += 2
        row += 1
        due = due or row % 100 == 0
        if not due:
            continue
        end = doc.find(b"\r\n", at)
        found = None
        for found in TWO_PLACES.finditer(doc, at, end):
            pass
        if found:
            cut = found.start("last")
            out.append(doc[copied:cut])
            copied = cut + 1
            planted += 1
            due = False
    out.append(doc[copied:])
    return b"".join(out), planted


def wide_rows(headings: int, rows: int = 3) -> tuple[bytes, int]:
    """PROJ, then one group of `headings` 2DP columns and `rows` DATA rows of one-place values."""
    def record(*cells):
        return ",".join(f'"{c}"' for c in cells) + "\r\n"

    names = [f"WIDE_{i:06d}" for i in range(headings)]
    lines = [record("GROUP", "PROJ"), record("HEADING", "PROJ_ID"), record("UNIT", ""), record("TYPE", "ID"),
             record("DATA", "P1"), "\r\n", record("GROUP", "WIDE"), record("HEADING", *names),
             record("UNIT", *[""] * headings), record("TYPE", *["2DP"] * headings)]
    lines += [record("DATA", *[f"{(i + r) % 97}.5" for i in range(headings)]) for r in range(rows)]
    return "".join(lines).encode(), headings * rows


def verify(data: bytes, planted: int) -> dict:
    fixed = native.fix_file(data=data)
    if not fixed.get("ok"):
        sys.exit(f"fix_file failed: {fixed}; not timing")
    kinds = {a["kind"] for a in fixed["applied"]}
    if fixed["fixes_applied"] != planted or kinds != {"reformat_numeric"}:
        sys.exit(f"{fixed['fixes_applied']} fixes ({sorted(kinds)}) for {planted} planted faults; not timing")
    residual = json.loads(fixed["findings_json"])
    if "AGS Format Rule 8" in residual:
        sys.exit(f"{len(residual['AGS Format Rule 8'])} Rule 8 findings left; not timing")
    checked = native.run_check(data=fixed["fixed"], include_warnings=True)
    if sum(map(len, residual.values())) != checked["count"]:
        sys.exit("the residual findings differ from run_check's of the fixed bytes; not timing")
    before = native.run_check(data=data, include_warnings=True)
    if sum(f["rule"] == "AGS Format Rule 8" for f in before["findings"]) != planted:
        sys.exit("run_check does not see one Rule 8 finding per planted fault; not timing")
    return fixed


def time_wide_rows(headings: int, repeat: int) -> None:
    wide, cells = wide_rows(headings)
    verify(wide, cells)
    t_fix = best_time(lambda: native.fix_file(data=wide), repeat)
    t_check = best_time(lambda: native.run_check(data=wide, include_warnings=True), repeat)
    print(f"wide rows: {headings:,} headings x 3 rows ({len(wide) / 1e6:.1f} MB), {cells:,} values fixed")
    print(f"{'fix_file':12} {t_fix:9.3f} s")
    print(f"{'run_check':12} {t_check:9.3f} s")
    print(f"wide rows fix_file / run_check: {t_fix / t_check:.2f}x (goal <= 3x)")


# One fix_file of a document in a fresh process, with the options given in a JSON file (a recode
# map of many codes is too long for a command line): best seconds of
# `repeat` calls, the first call's peak over what the process held before it, the fixes it applied
# and the holds it listed.
FIX_RUNNER = r"""
import json, sys, time
from quendril import _quendril_native as native
from high_water import high_water_kib
data = open(sys.argv[1], "rb").read()
options = json.loads(open(sys.argv[3], encoding="utf-8").read())
base = high_water_kib()
best, first = float("inf"), None
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    result = native.fix_file(data=data, **options)
    best = min(best, time.perf_counter() - t0)
    if first is None:
        first = {"peak_kib": high_water_kib() - base, "fixes": result["fixes_applied"],
                 "held": len(json.loads(result["skipped_json"]))}
    del result
print(json.dumps({"seconds": best, **first}))
"""


def recode_map(codes: int) -> bytes:
    """ABBR codes C<i> and D<i> under SAMP_TYPE and a SAMP row of each C<i> (its own SAMP_REF):
    fix_file with a recode map of every C<i> to D<i> (RECODE_OPTIONS) rewrites each in one fix,
    the ABBR rows of C<i> removed, nothing held back."""
    abbr = [["SAMP_TYPE", f"{p}{i}", "Sample"] for i in range(codes) for p in "CD"]
    return (make_inputs._preamble(types=make_inputs.FIX_TYPES) + make_inputs.LOCA_BH1 +
            make_inputs._group("ABBR", ["ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"], ["", "", ""], ["X", "X", "X"], abbr) +
            make_inputs._group("SAMP", make_inputs.SAMP_KEY, ["", "m", "", "", ""], ["ID", "2DP", "X", "PA", "ID"],
                               [["BH1", "1.00", f"R{i}", f"C{i}", "S1"] for i in range(codes)])).encode("ascii")


def recode_options(codes: int) -> dict:
    return {"recode": {"SAMP_TYPE": {f"C{i}": f"D{i}" for i in range(codes)}}}


# The guard shapes of make_inputs and those of this script; a shape's options may depend on its size.
SHAPES = {
    **make_inputs.GUARD_SHAPES,
    "recode_map": make_inputs.GuardShape(recode_map, recode_options, 1000, lambda n: 1, lambda n: 0),
}


# fix_file as FIX_RUNNER times it, its options read from a file (a recode map of thousands of
# codes is too long for a command line), then run_check's best of as many calls in the same process.
STRUCTURE_RUNNER = FIX_RUNNER.replace("options = json.loads(sys.argv[3])", "options = json.load(open(sys.argv[3]))").replace(
    'print(json.dumps({"seconds": best, **first}))', """check = float("inf")
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    native.run_check(data=data)
    check = min(check, time.perf_counter() - t0)
print(json.dumps({"seconds": best, "check": check, **first}))""")


def run_capped(args: list[str], limit_gb: float, timeout: float, package: str | None = None) -> str | None:
    """The stdout of `args` run with its address space capped at `limit_gb` (importing the module
    from `package`, a folder holding a quendril package, when given); None where it passed the
    cap (a failed allocation) or `timeout` seconds."""
    def cap():
        size = int(limit_gb * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (size, size))

    env = {**os.environ, "PYTHONPATH": package} if package else None
    try:
        run = subprocess.run(args, capture_output=True, text=True, timeout=timeout, preexec_fn=cap, env=env)
    except subprocess.TimeoutExpired:
        return None
    if run.returncode != 0:
        if "MemoryError" in run.stderr or "bad_alloc" in run.stderr or run.returncode < 0:
            return None
        sys.exit(run.stderr[-2000:])
    return run.stdout


def time_groups(sizes: list[int], repeat: int) -> None:
    print(f"{'shape':14}{'groups':>8}{'MB':>7}{'s':>9}{'peak MB':>9}{'ms/MB':>9}{'peak/MB':>9}"
          f"{'ms/MB x':>9}{'peak/MB x':>10}")
    for shape in (make_inputs.keyed_groups, make_inputs.lab_groups):
        first = None
        for n in sizes:
            data = shape(n)
            with tempfile.TemporaryDirectory() as tmp:
                path, options = pathlib.Path(tmp) / "groups.ags", pathlib.Path(tmp) / "options.json"
                path.write_bytes(data)
                options.write_text("{}")
                out = subprocess.run([sys.executable, "-c", runner(FIX_RUNNER), str(path), str(repeat), str(options)],
                                     check=True, capture_output=True, text=True).stdout
            got = json.loads(out)
            if got["fixes"] != n:
                sys.exit(f"{shape.__name__} at {n}: {got['fixes']} fixes applied, not {n}; not timing")
            mb = len(data) / 1e6
            ms_mb, peak_mb = got["seconds"] * 1e3 / mb, got["peak_kib"] / 1024 / mb
            first = first or (ms_mb, peak_mb)
            print(f"{shape.__name__:14}{n:>8,}{mb:>7.2f}{got['seconds']:>9.3f}{got['peak_kib'] / 1024:>9.1f}"
                  f"{ms_mb:>9.1f}{peak_mb:>9.1f}{ms_mb / first[0]:>9.2f}{peak_mb / first[1]:>10.2f}")


def time_guards(scales: list[int], shapes: list[str], repeat: int, limit_gb: float, timeout: float) -> None:
    print(f"{'shape':18}{'size':>8}{'MB':>7}{'s':>9}{'peak MB':>9}{'ms/MB':>9}{'peak/MB':>9}"
          f"{'ms/MB x':>9}{'peak/MB x':>10}")
    for name in shapes:
        shape = SHAPES[name]
        first = None
        for scale in scales:
            n = shape.unit * scale
            data = shape.make(n)
            with tempfile.TemporaryDirectory() as tmp:
                path, options = pathlib.Path(tmp) / "guards.ags", pathlib.Path(tmp) / "options.json"
                path.write_bytes(data)
                options.write_text(json.dumps(shape.options(n) if callable(shape.options) else shape.options))
                out = run_capped([sys.executable, "-c", runner(FIX_RUNNER), str(path), str(repeat), str(options)],
                                 limit_gb, timeout * repeat)
            mb = len(data) / 1e6
            if out is None:
                print(f"{name:18}{n:>8,}{mb:>7.2f}  past {limit_gb:g} GiB or {timeout:g} s: larger sizes left out")
                break
            got = json.loads(out)
            if (got["fixes"], got["held"]) != (shape.applied(n), shape.held(n)):
                sys.exit(f"{name} at {n}: {got['fixes']} fixes applied and {got['held']} held, not "
                         f"{shape.applied(n)} and {shape.held(n)}; not timing")
            ms_mb, peak_mb = got["seconds"] * 1e3 / mb, got["peak_kib"] / 1024 / mb
            first = first or (ms_mb, peak_mb)
            print(f"{name:18}{n:>8,}{mb:>7.2f}{got['seconds']:>9.3f}{got['peak_kib'] / 1024:>9.1f}"
                  f"{ms_mb:>9.1f}{peak_mb:>9.1f}{ms_mb / first[0]:>9.2f}{peak_mb / first[1]:>10.2f}")


def structures_of(spec: str, size: int) -> list[tuple[str, guard_shapes.Structure]]:
    """The structures a --structures list names: "issue" (or one of its names), seeds and ranges of seeds
    ("0-19"), and seeds and ranges of mixed structures ("mix0-119", "mix13": guard_shapes.mix)."""
    out = []
    for item in spec.split(","):
        if item.startswith("mix"):
            first, _, last = item[3:].partition("-")
            out += [(f"mix {k}", guard_shapes.mix(k)) for k in range(int(first), int(last or first) + 1)]
        elif item == "issue":
            out += list(guard_shapes.ISSUE_SHAPES.items())
        elif item in guard_shapes.ISSUE_SHAPES:
            out.append((item, guard_shapes.ISSUE_SHAPES[item]))
        elif "-" in item:
            first, last = map(int, item.split("-"))
            out += [(f"seed {k}", guard_shapes.draw(k, size)) for k in range(first, last + 1)]
        else:
            out.append((f"seed {item}", guard_shapes.draw(int(item), size)))
    return out


def time_structures(spec: str, scales: list[int], size: int, repeat: int, limit_gb: float, timeout: float,
                    before: str | None = None, rounds: int = 1) -> None:
    print(f"{'scale':>6}{'MB':>7}{'fixes':>7}{'held':>7}{'s':>9}{'peak MB':>9}{'ms/MB':>9}{'peak/MB':>9}"
          f"{'ms/MB x':>9}{'peak/MB x':>10}{'x check':>9}" + (f"{'before s':>10}{'x before':>9}" if before else ""))
    flagged = []
    for name, structure in structures_of(spec, size):
        print(f"== {name}: {structure.describe()}")
        first = None
        for scale in scales:
            data, options = guard_shapes.build(structure, scale)
            got, theirs = None, None
            with tempfile.TemporaryDirectory() as tmp:
                path, given = pathlib.Path(tmp) / "structure.ags", pathlib.Path(tmp) / "options.json"
                path.write_bytes(data)
                given.write_text(json.dumps(options))
                args = [sys.executable, "-c", runner(STRUCTURE_RUNNER), str(path), str(repeat), str(given)]
                # With another build, the two in turn, each round in fresh processes: the best of all rounds.
                for _ in range(rounds if before else 1):
                    out = run_capped(args, limit_gb, timeout * repeat)
                    if out is None:
                        break
                    ours = json.loads(out)
                    got = ours if got is None else {**got, "seconds": min(got["seconds"], ours["seconds"]),
                                                    "check": min(got["check"], ours["check"])}
                    if before and (other := run_capped(args, limit_gb, timeout * repeat, before)) is not None:
                        other = json.loads(other)
                        theirs = other["seconds"] if theirs is None else min(theirs, other["seconds"])
            mb = len(data) / 1e6
            if got is None:
                print(f"{scale:>5}x{mb:>7.2f}  past {limit_gb:g} GiB or {timeout:g} s: OVER 2x, larger scales left out")
                flagged.append(name)
                break
            ms_mb, peak_mb = got["seconds"] * 1e3 / mb, got["peak_kib"] / 1024 / mb
            first = first or (ms_mb, peak_mb)
            over = ms_mb > 2 * first[0] or peak_mb > 2 * first[1]
            if over and name not in flagged:
                flagged.append(name)
            against = "" if not before else (f"{theirs:>10.3f}{got['seconds'] / theirs:>9.2f}" if theirs
                                              else f"{'past cap':>10}{'':>9}")
            print(f"{scale:>5}x{mb:>7.2f}{got['fixes']:>7,}{got['held']:>7,}{got['seconds']:>9.3f}"
                  f"{got['peak_kib'] / 1024:>9.1f}{ms_mb:>9.1f}{peak_mb:>9.1f}{ms_mb / first[0]:>9.2f}"
                  f"{peak_mb / first[1]:>10.2f}{got['seconds'] / got['check']:>9.2f}{against}"
                  f"{'  OVER 2x' if over else ''}")
    print(f"over 2x against the smallest scale: {', '.join(flagged) if flagged else 'none'}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=float, default=20.0)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3, help="rounds of python-ags4 and fix_file in turn")
    parser.add_argument("--no-peer", action="store_true", help="skip python-ags4's check_file")
    parser.add_argument("--headings", type=int, default=100_000, help="headings of the wide-row job")
    parser.add_argument("--groups", help="sizes of the many-groups job, comma-separated (only that job runs)")
    parser.add_argument("--guards", help="scales of the guard shapes' job, comma-separated (only that job runs)")
    parser.add_argument("--shapes", default=",".join(SHAPES), help="the guard shapes to time")
    parser.add_argument("--limit-gb", type=float, default=6.0, help="address space of a guard shape's process")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds a guard shape's call may take")
    parser.add_argument("--structures", help="drawn structures to time: seeds, ranges (0-19) and 'issue' "
                                             "(only that job runs)")
    parser.add_argument("--scales", default="1,4,16", help="the scales of each structure")
    parser.add_argument("--size", type=int, default=250, help="groups (rows, codes) a drawn part holds, about")
    parser.add_argument("--before", help="with --structures: a folder holding another build's quendril package, "
                                         "timed in turn with this one in --rounds rounds")
    args = parser.parse_args()
    if args.structures:
        time_structures(args.structures, [int(n) for n in args.scales.split(",")], args.size, args.repeat,
                        args.limit_gb, args.timeout, args.before, args.rounds)
        return
    if args.guards:
        time_guards([int(n) for n in args.guards.split(",")], args.shapes.split(","), args.repeat, args.limit_gb,
                    args.timeout)
        return
    if args.groups:
        time_groups([int(n) for n in args.groups.split(",")], args.repeat)
        return

    data, planted = plant_faults(make_inputs.generate(int(args.mb * 1e6)))
    verify(data, planted)
    mb = len(data) / 1e6
    print(f"{mb:.1f} MB, {planted:,} faults planted, each fixed; nothing of Rule 8 left")

    t_fix = best_time(lambda: native.fix_file(data=data), args.repeat)
    t_check = best_time(lambda: native.run_check(data=data, include_warnings=True), args.repeat)
    print(f"{'fix_file':12} {t_fix:9.3f} s {mb / t_fix:8.1f} MB/s")
    print(f"{'run_check':12} {t_check:9.3f} s {mb / t_check:8.1f} MB/s")
    print(f"fix_file / run_check: {t_fix / t_check:.2f}x (goal <= 3x)")
    time_wide_rows(args.headings, args.repeat)

    if args.no_peer:
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "planted.ags"
        path.write_bytes(data)
        try:
            theirs = python_ags4_check(path)
        except ImportError:
            sys.exit("python-ags4 is not installed: pip install python-ags4")
        if "AGS Format Rule 8" not in theirs:
            sys.exit("python-ags4 reports no Rule 8 error on the planted file; not timing")
        ratios = []
        for k in range(args.rounds):
            t_peer = best_time(lambda: python_ags4_check(path), 1)
            t_ours = best_time(lambda: native.fix_file(data=data), 1)
            t_fix = min(t_fix, t_ours)
            best_peer = min(best_peer, t_peer) if k else t_peer
            ratios.append(t_peer / t_ours)
            print(f"round {k + 1}: python-ags4 {t_peer:.3f} s, fix_file {t_ours:.3f} s: {ratios[-1]:.0f}x")
    print(f"{'python-ags4':12} {best_peer:9.3f} s {mb / best_peer:8.1f} MB/s (best of {args.rounds})")
    print(f"python-ags4 check_file / fix_file: {min(ratios):.0f}-{max(ratios):.0f}x over the rounds, "
          f"{best_peer / t_fix:.0f}x best to best (goal >= 100x)")


if __name__ == "__main__":
    main()
