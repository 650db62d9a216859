"""Calls one after another, this build against another: what giving memory back costs them.

Each job runs in a fresh process of its own per build and round: one call to warm it, then
--repeat calls back to back, each timed, and the page faults a call; then, a second after the
last call, the resident growth over the process before the first call and how much of it the
allocator held freed (as tests/py/resident.py measures it). The builds alternate, each first in
every other round, and the ratio of their best and of their median calls is printed (this
build's over the other's), with the spread of the rounds' ratios.

The jobs: run_check of 2, 40 and 100 MiB; parse_arrow with table_for of every group, 40 MiB;
diff_files of two documents of 24 MiB (a change on every 100th row); fix_file of 40 MiB (a fix
on every 100th row) and of 8 MiB with a fix on every row (which frees much more than 64 MiB);
merge_files of six deliveries of 16 MiB together and of two of 32 MiB; the report-mode Arrow
emit of 40 MiB of short rows. LOCA rows of 27 bytes (the merges' of 80), as the memory tests
write them.

Run it as a script; it is never a test. Pin it to the cores to measure on, and give the other
build's package folder (a Release build: see bench/PERFORMANCE.md):

    PYTHONPATH=build/NAME/pkg taskset -c 6,7 .venv/bin/python bench/bench_back_to_back.py \\
        --before build/OTHER/pkg [--repeat N] [--rounds N] [--jobs NAME ...]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests" / "py"
JOBS = ("run_check 2", "run_check 40", "run_check 100", "tables 40", "diff_files 2x24", "fix_file 40",
        "fix_file 8, every row", "merge_files 6x16", "merge_files 2x32", "emit report 40")

CHILD = r"""
import json, resource, sys, time
sys.path[:0] = [p for p in sys.argv[3:] if p]
from quendril import _quendril_native as native
from resident import MIB, give_back_freed_pages, module_allocator, resident_bytes, settled_resident_bytes
from resident import loca_document as document

name, repeat = sys.argv[1], int(sys.argv[2])

def delivery(k, mib):
    head = ('"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n\r\n'
            '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_TYPE","LOCA_REM"\r\n"UNIT","","",""\r\n'
            '"TYPE","ID","PA","X"\r\n')
    row = '"DATA","D%dH%07d","CP","' + "r" * 51 + '"\r\n'  # 80 bytes
    return (head + "".join(row % (k, i) for i in range(int(mib * MIB) // 80))).encode()

def ok(result):
    assert result["ok"], result

def job():
    kind, size = name.split(" ", 1)
    if kind == "run_check":
        data = document(float(size), 0, "")
        return lambda: ok(native.run_check(data=data))
    if kind == "tables":
        data = document(float(size), 0, "")
        def tables():
            parsed = native.parse_arrow(data=data)
            for code in parsed["group_order"]:
                parsed["_handle"].table_for(code)
        return tables
    if kind == "diff_files":
        a, b = document(24, 0, ""), document(24, 100, "2.50")
        return lambda: ok(native.diff_files(a, b))
    if kind == "fix_file":
        data = document(8, 1, "1.5") if "every row" in size else document(float(size), 100, "1.5")
        return lambda: ok(native.fix_file(data=data))
    if kind == "merge_files":
        count, mib = map(int, size.split("x"))
        files = [delivery(k, mib) for k in range(count)]
        return lambda: ok(native.merge_files(files))
    import pyarrow as pa
    rows = int(float(size.split()[-1]) * MIB) // 36
    table = pa.table({"LOCA_ID": pa.array([f"{i:08d}" for i in range(rows)]),
                      "LOCA_REM": pa.array(["abcdefghijklmn"] * rows)})
    return lambda: native.emit_ags4_from_arrow([("LOCA", table)], mode="report")

call = job()
lib = module_allocator()
before = settled_resident_bytes()
call()
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
times = []
for _ in range(repeat):
    start = time.perf_counter()
    call()
    times.append(time.perf_counter() - start)
faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) / repeat
grown = settled_resident_bytes() - before
freed = None
if lib is not None:
    give_back_freed_pages(lib)
    freed = grown - (resident_bytes() - before)
print(json.dumps([times, faults, grown, freed]))
"""


def measure(name, repeat, module_folder):
    run = subprocess.run([sys.executable, "-c", CHILD, name, str(repeat), str(TESTS), module_folder],
                         capture_output=True, text=True, env=dict(os.environ, ARROW_DEFAULT_MEMORY_POOL="system"),
                         timeout=1800)
    if run.returncode != 0:
        raise RuntimeError(f"{name} failed:\n{run.stderr[-2000:]}")
    return json.loads(run.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="a folder holding another build's quendril package")
    parser.add_argument("--repeat", type=int, default=8, help="calls timed one after another (default 8)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each job (default 3)")
    parser.add_argument("--jobs", nargs="*", default=list(JOBS), help=f"jobs to run (default all: {', '.join(JOBS)})")
    args = parser.parse_args()
    builds = ["", args.before]
    print(f"{'job':<24}{'best':>7}{'median':>8}  {'rounds (best)':<20}{'ms':>8}{'faults':>9}{'freed':>7}"
          f"   before:{'ms':>7}{'faults':>9}{'freed':>7}")
    for name in args.jobs:
        runs = {build: [] for build in builds}
        for round_ in range(args.rounds):
            for build in builds[::-1] if round_ % 2 else builds:  # each build first in turn
                runs[build].append(measure(name, args.repeat, build))

        def summary(build):
            best = min(min(r[0]) for r in runs[build])
            median = statistics.median(t for r in runs[build] for t in r[0])
            faults = statistics.median(r[1] for r in runs[build])
            freed = [r[3] for r in runs[build] if r[3] is not None]
            return best, median, faults, (max(freed) / 2**20 if freed else float("nan"))

        ours, theirs = summary(""), summary(args.before)
        per_round = [min(a[0]) / min(b[0]) for a, b in zip(runs[""], runs[args.before])]
        spread = f"{min(per_round):.2f}-{max(per_round):.2f}"
        print(f"{name:<24}{ours[0] / theirs[0]:>7.2f}{ours[1] / theirs[1]:>8.2f}  {spread:<20}"
              f"{ours[0] * 1e3:>8.1f}{ours[2]:>9,.0f}{ours[3]:>7.0f}   before:{theirs[0] * 1e3:>7.1f}"
              f"{theirs[2]:>9,.0f}{theirs[3]:>7.0f}", flush=True)
    print("best, median: this build's time over the other's (the best call of all rounds, the median call);")
    print("rounds: the ratio of each round's best calls; ms: the best call; faults: page faults a call")
    print("(median of the rounds); freed: MiB the allocator held freed a second after the last call (the most)")
    print("load average at the end:", " ".join(f"{x:.1f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
