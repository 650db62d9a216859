"""Memory an Arrow emit and a merge keep between calls, and what giving the rest back costs.

For each call and document size, in a fresh process of its own:

  kept      the resident growth one call leaves over what the process held after a small call
            of the same kind (the interpreter's garbage collected and the C library trimmed
            before each reading), and how much of it was memory the call freed and left with
            the allocator (the pages the script then has mimalloc give back)
  repeated  the same call again and again (after one more to warm it): the best time of
            --repeat calls and the page faults per call, the cost of memory given back to
            the system and taken again by the next call

The calls: emit_ags4_from_arrow_unchecked and emit_ags4_from_arrow in report mode of LOCA
tables, with rows of two 4,000-byte cells (written by the calling thread alone) or of two
short cells (a million rows and more, written on several threads); merge_files of two
deliveries of half the size each (LOCA rows of 80 bytes, every hole in one delivery). Sizes
are MiB of the document written, a little more (the merge: of its inputs together).

With --before, a folder holding another build's `quendril` package, each call and size is
measured in both builds in turn (each first in every other round), --rounds times, and the
ratio of their best times printed (this build's over the other's).

Run it as a script; it is never a test. Pin it to the cores to measure on:

    PYTHONPATH=build/dev-NAME/pkg taskset -c 6,7 .venv/bin/python bench/bench_kept.py [--repeat N]
        [--before FOLDER] [--rounds N]
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests" / "py"
SIZES = (8, 16, 24, 32, 48, 62, 96)
CALLS = ("unchecked, long cells", "unchecked, short cells", "report, long cells", "report, short cells",
         "merge_files")

CHILD = r"""
import json, resource, sys, time
sys.path[:0] = [p for p in sys.argv[4:] if p]
import pyarrow as pa
from quendril import _quendril_native as native
from resident import MIB, measured

call, mib, repeat = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])

def long_cells(rows):
    cell = pa.DictionaryArray.from_arrays(pa.array([0] * rows, pa.int32()), pa.array(["x" * 4_000]))
    return pa.table({"LOCA_ID": cell, "LOCA_REM": cell})

def short_cells(rows):
    return pa.table({"LOCA_ID": pa.array([f"{i:08d}" for i in range(rows)]),
                     "LOCA_REM": pa.array(["abcdefghijklmn"] * rows)})

def rows_of(mib, line):
    return -(-int(mib * MIB) // line)

def delivery(k, mib):
    head = ('"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n\r\n'
            '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_TYPE","LOCA_REM"\r\n"UNIT","","",""\r\n'
            '"TYPE","ID","PA","X"\r\n')
    row = '"DATA","D%dH%07d","CP","' + "r" * 51 + '"\r\n'  # 80 bytes
    return (head + "".join(row % (k, i) for i in range(rows_of(mib, 80)))).encode()

def job(mib):
    if call == "merge_files":
        files = [delivery(0, mib / 2), delivery(1, mib / 2)]

        def merged():
            assert native.merge_files(files)["ok"]
            return sum(map(len, files))
        return merged
    # DATA lines of 8,014 and 36 bytes.
    table = long_cells(rows_of(mib, 8_014)) if "long" in call else short_cells(rows_of(mib, 36))
    if call.startswith("report"):
        return lambda: len(native.emit_ags4_from_arrow([("LOCA", table)], mode="report")[0])
    return lambda: len(native.emit_ags4_from_arrow_unchecked([("LOCA", table)]))

large, small = job(mib), job(0.05)
[[size, grown, left]] = measured([large], warm_up=small)
large()
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
best = float("inf")
for _ in range(repeat):
    start = time.perf_counter()
    large()
    best = min(best, time.perf_counter() - start)
faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) / repeat
print(json.dumps([size, grown, None if left is None else grown - left, best, faults]))
"""


def measure(call, mib, repeat, module_folder):
    run = subprocess.run([sys.executable, "-c", CHILD, call, str(mib), str(repeat), str(TESTS), module_folder],
                         capture_output=True, text=True, env=dict(os.environ, ARROW_DEFAULT_MEMORY_POOL="system"),
                         timeout=900)
    if run.returncode != 0:
        raise RuntimeError(f"{call} at {mib} MiB failed:\n{run.stderr[-2000:]}")
    return json.loads(run.stdout)


def figures(measured):
    """kept MiB, of it freed, ms a call (the best of the rounds), faults a call (the first round's)."""
    size, grown, freed, _, faults = measured[0]
    best = min(m[3] for m in measured)
    freed_text = "?" if freed is None else f"{freed / 2**20:.0f}"
    return size, f"{grown / 2**20:>6.0f}{freed_text:>7}{best * 1e3:>9.1f}{faults:>9,.0f}", best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=10, help="calls timed one after another (default 10)")
    parser.add_argument("--before", default="", help="a folder holding another build's quendril package")
    parser.add_argument("--rounds", type=int, default=1, help="rounds of each measurement (default 1)")
    args = parser.parse_args()
    builds = ["", args.before] if args.before else [""]
    columns = f"{'kept':>6}{'freed':>7}{'ms':>9}{'faults':>9}"
    print(f"{'call':<24}{'MiB':>6}{columns}" + (f"   before:{columns}  ms ratio" if args.before else ""))
    for call in CALLS:
        for mib in SIZES:
            measured = {build: [] for build in builds}
            for round_ in range(args.rounds):
                for build in builds[::-1] if round_ % 2 else builds:  # each build first in turn
                    measured[build].append(measure(call, mib, args.repeat, build))
            size, ours, best = figures(measured[""])
            line = f"{call:<24}{size / 2**20:>6.1f}{ours}"
            if args.before:
                _, theirs, their_best = figures(measured[args.before])
                line += f"   before:{theirs}{best / their_best:>10.2f}"
            print(line, flush=True)
    print("kept and freed: MiB resident after one call; ms: the best call; faults: page faults a call")
    print("load average at the end:", " ".join(f"{x:.1f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
