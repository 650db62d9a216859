"""Calls one after another, this build against another: what giving memory back costs them.

Each job runs in a fresh process of its own per build and round: one call to warm it, then
--repeat calls, each timed, with the page faults a call and its peak (the most resident over the
resident at its start); then, a second after the last call, the resident growth over the process
before the first call and how much of it the allocator held freed (as tests/py/resident.py
measures it). The builds alternate, each first in every other round, and the ratio of their best
and of their median calls is printed (this build's over the other's), with the spread of the
rounds' ratios and each build's median peak.

Four modes (--modes): calls back to back; after a pause (60 ms between calls, which the module
may spend giving back or a thread of its may spend asleep); after a longer pause (200 ms, past the
tenth of a second the allocator keeps freed pages before they go back to the system); and beside
another process (a busy loop sharing the cores the bench is pinned to, each call waiting its turn
as it would on a loaded server).

The jobs: run_check of 2, 8, 40 and 100 MiB; parse_arrow of 2.5 MiB; parse_arrow with table_for
of every group, 40 MiB, and of a 25.2 MiB file read from its path (nine calls each time);
diff_files of two documents of 24 MiB (a change on every 100th row); fix_file of 40 MiB (a fix on
every 100th row) and of 1 and 8 MiB with a fix on every row (the first gives back twice a call,
before its result is made and as it returns; the second frees much more than 64 MiB);
merge_files of six deliveries of 16 MiB together and of two of 32 MiB; the report-mode Arrow emit
of 40 MiB of short rows; and forks: the time os.fork() takes in the parent right after
fix_file of 3 MiB with a fix on every row, after run_check of 40 MiB, and with no call before.
LOCA rows of 27 bytes (the merges' of 80), as the memory tests write them.

Run it as a script; it is never a test. Pin it to the cores to measure on, and give the other
build's package folder (a Release build: see bench/PERFORMANCE.md):

    PYTHONPATH=build/NAME/pkg taskset -c 6,7 .venv/bin/python bench/bench_back_to_back.py \\
        --before build/OTHER/pkg [--repeat N] [--rounds N] [--modes MODE ...] [--jobs NAME ...]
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
JOBS = ("run_check 2", "run_check 8", "run_check 40", "run_check 100", "parse_arrow 2.5", "tables 40",
        "tables 25.2 from a path", "diff_files 2x24", "fix_file 40", "fix_file 1, every row",
        "fix_file 8, every row", "merge_files 6x16", "merge_files 2x32", "emit report 40",
        "fork after fix_file 3, every row", "fork after run_check 40", "fork with no call before")
MODES = {"back to back": 0.0, "after a pause": 0.06, "after a longer pause": 0.2, "beside another process": 0.0}

CHILD = r"""
import json, os, resource, sys, tempfile, time
sys.path[:0] = [p for p in sys.argv[4:] if p]
from quendril import _quendril_native as native
from resident import MIB, give_back_freed_pages, module_allocator, resident_bytes, settled_resident_bytes
from resident import loca_document as document

name, repeat, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])

def delivery(k, mib):
    head = ('"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n\r\n'
            '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_TYPE","LOCA_REM"\r\n"UNIT","","",""\r\n'
            '"TYPE","ID","PA","X"\r\n')
    row = '"DATA","D%dH%07d","CP","' + "r" * 51 + '"\r\n'  # 80 bytes
    return (head + "".join(row % (k, i) for i in range(int(mib * MIB) // 80))).encode()

def eight_groups(mib):
    # Eight groups of LOCA-like rows, a file's worth: the typed tables of a delivery.
    head = '"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n'
    parts = [head]
    for g in ("LOCA", "SAMP", "GEOL", "ISPT", "MOND", "CORE", "DETL", "HDPH"):
        parts.append('\r\n"GROUP","%s"\r\n"HEADING","LOCA_ID","%s_TOP","%s_REM"\r\n"UNIT","","m",""\r\n'
                     '"TYPE","ID","2DP","X"\r\n' % (g, g, g))
        parts.append("".join('"DATA","H%07d","%d.50","remark %d"\r\n' % (i, i % 90, i)
                             for i in range(int(mib * MIB) // 8 // 40)))
    return "".join(parts).encode()

def ok(result):
    assert result["ok"], result

def tables_of(**given):
    parsed = native.parse_arrow(**given)
    for code in parsed["group_order"]:
        parsed["_handle"].table_for(code)

def timed_fork():
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    took = time.perf_counter() - start
    os.waitpid(pid, 0)
    return took

def job():
    kind, size = name.split(" ", 1)
    if kind == "run_check":
        data = document(float(size), 0, "")
        return lambda: ok(native.run_check(data=data))
    if kind == "parse_arrow":
        data = document(float(size), 0, "")
        return lambda: ok(native.parse_arrow(data=data))
    if kind == "tables":
        if "path" in size:
            path = os.path.join(tempfile.mkdtemp(), "delivery.ags")
            with open(path, "wb") as f:
                f.write(eight_groups(float(size.split()[0])))
            return lambda: tables_of(path=path)
        data = document(float(size), 0, "")
        return lambda: tables_of(data=data)
    if kind == "diff_files":
        a, b = document(24, 0, ""), document(24, 100, "2.50")
        return lambda: ok(native.diff_files(a, b))
    if kind == "fix_file":
        every_row = "every row" in size
        data = document(float(size.split(",")[0]), 1 if every_row else 100, "1.5")
        return lambda: ok(native.fix_file(data=data))
    if kind == "merge_files":
        count, mib = map(int, size.split("x"))
        files = [delivery(k, mib) for k in range(count)]
        return lambda: ok(native.merge_files(files))
    if kind == "fork":
        if "fix_file" in size:
            data = document(3, 1, "1.5")
            before = lambda: ok(native.fix_file(data=data))
        elif "run_check" in size:
            data = document(40, 0, "")
            before = lambda: ok(native.run_check(data=data))
        else:
            before = lambda: None
        def forked():
            before()
            return timed_fork()
        return forked
    import pyarrow as pa
    rows = int(float(size.split()[-1]) * MIB) // 36
    table = pa.table({"LOCA_ID": pa.array([f"{i:08d}" for i in range(rows)]),
                      "LOCA_REM": pa.array(["abcdefghijklmn"] * rows)})
    return lambda: native.emit_ags4_from_arrow([("LOCA", table)], mode="report")

def peak_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

def restart_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

def resident_now():  # no collection or trim between calls: they would not be back to back
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

call = job()
lib = module_allocator()
before = settled_resident_bytes()
call()
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
times, peaks = [], []
for _ in range(repeat):
    if pause:
        time.sleep(pause)
    restart_peak()
    at_start = resident_now()
    start = time.perf_counter()
    took = call()
    times.append(took if name.startswith("fork") else time.perf_counter() - start)
    peaks.append(peak_kib() * 1024 - at_start)
faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) / repeat
grown = settled_resident_bytes() - before
freed = None
if lib is not None:
    give_back_freed_pages(lib)
    freed = grown - (resident_bytes() - before)
print(json.dumps([times, faults, grown, freed, peaks]))
"""


def measure(name, mode, repeat, module_folder):
    busy = None
    if mode == "beside another process":  # shares the cores this process is pinned to
        busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        run = subprocess.run([sys.executable, "-c", CHILD, name, str(repeat), str(MODES[mode]), str(TESTS),
                              module_folder], capture_output=True, text=True,
                             env=dict(os.environ, ARROW_DEFAULT_MEMORY_POOL="system"), timeout=1800)
    finally:
        if busy:
            busy.kill()
            busy.wait()
    if run.returncode != 0:
        raise RuntimeError(f"{name} failed:\n{run.stderr[-2000:]}")
    return json.loads(run.stdout)


def summary(runs):
    best = min(min(r[0]) for r in runs)
    median = statistics.median(t for r in runs for t in r[0])
    faults = statistics.median(r[1] for r in runs)
    freed = [r[3] for r in runs if r[3] is not None]
    peak = statistics.median(p for r in runs for p in r[4])
    return best, median, faults, (max(freed) / 2**20 if freed else float("nan")), peak / 2**20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="a folder holding another build's quendril package")
    parser.add_argument("--repeat", type=int, default=8, help="calls timed one after another (default 8)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each job (default 3)")
    parser.add_argument("--modes", nargs="*", default=list(MODES), choices=list(MODES), help="default: all four")
    parser.add_argument("--jobs", nargs="*", default=list(JOBS), help=f"jobs to run (default all: {', '.join(JOBS)})")
    args = parser.parse_args()
    builds = ["", args.before]
    print(f"{'job':<34}{'mode':<24}{'best':>6}{'median':>8}  {'rounds (best)':<12}{'ms':>8}{'faults':>8}"
          f"{'freed':>6}{'peak':>6}  before:{'ms':>7}{'faults':>8}{'freed':>6}{'peak':>6}")
    for name in args.jobs:
        for mode in args.modes:
            runs = {build: [] for build in builds}
            for round_ in range(args.rounds):
                for build in builds[::-1] if round_ % 2 else builds:  # each build first in turn
                    runs[build].append(measure(name, mode, args.repeat, build))
            ours, theirs = summary(runs[""]), summary(runs[args.before])
            per_round = [min(a[0]) / min(b[0]) for a, b in zip(runs[""], runs[args.before])]
            spread = f"{min(per_round):.2f}-{max(per_round):.2f}"
            print(f"{name:<34}{mode:<24}{ours[0] / theirs[0]:>6.2f}{ours[1] / theirs[1]:>8.2f}  {spread:<12}"
                  f"{ours[0] * 1e3:>8.1f}{ours[2]:>8,.0f}{ours[3]:>6.0f}{ours[4]:>6.0f}  before:{theirs[0] * 1e3:>7.1f}"
                  f"{theirs[2]:>8,.0f}{theirs[3]:>6.0f}{theirs[4]:>6.0f}", flush=True)
    print("best, median: this build's time over the other's (the best call of all rounds, the median call; for a")
    print("fork job, the fork's own time in the parent); rounds: the ratio of each round's best calls; ms: the best")
    print("call; faults: page faults a call (median of the rounds); freed: MiB the allocator held freed a second")
    print("after the last call (the most); peak: MiB resident at a call's most over its start (median call)")
    print("load average at the end:", " ".join(f"{x:.1f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
