"""Pathological shapes: run_check, parse_arrow and parse_compat_arrow on a document of
a million one-row groups (bench/make_inputs.py many_groups: 71 bytes a group, 71 MB), and
merge_files and diff_files of that document with itself (its bytes read before the call).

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
  parse_arrow  peak <= 25x the file
  run_check    peak <= 1.5x the result + 5x the file
  merge_files, diff_files   peak <= 25x the inputs (the file twice)
  every job    the lock held only while Python objects are built: the pause is a few
               switch intervals, not the seconds the result takes to build

Before it measures, each job's result is checked: as many groups as the document has,
run_check's findings, JSON and NDJSON agreeing in number, a merge with every group and
no revision, a delta without a change.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/bench_shapes.py [--groups 1000000] [--jobs a,b]
"""
from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_inputs  # noqa: E402

JOBS = ("run_check", "parse_arrow", "parse_compat_arrow", "merge_files", "diff_files")
# The jobs whose input is the document's bytes, twice: their goal is against both.
TWO_INPUTS = ("merge_files", "diff_files")

RUNNER = r"""
import ctypes, gc, json, sys, threading, time
path, job, groups = sys.argv[1], sys.argv[2], int(sys.argv[3])
import pyarrow  # imported by the calls that make tables: not part of the call's memory
from quendril import _quendril_native as native

def status_kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
    raise RuntimeError(key)

def trim():
    # Freed interpreter memory back to the system, so resident memory counts what is held.
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)

data = open(path, "rb").read() if job in ("merge_files", "diff_files") else None
calls = {
    "run_check": lambda: native.run_check(path=path, include_warnings=True, include_fyi=True),
    "parse_arrow": lambda: native.parse_arrow(path=path),
    "parse_compat_arrow": lambda: native.parse_compat_arrow(path=path),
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
    assert result["merged"].count(b'"GROUP",') == groups and result["revisions_json"] == "[]"
elif job == "diff_files":
    delta = json.loads(result["delta_json"])
    assert delta["groups"] == [] and delta["total_changed"] == 0
else:
    assert len(result["groups"]) == groups

trim()
held = status_kib("VmRSS:") - before
native_memory = job not in ("run_check", "merge_files", "diff_files")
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


def run_job(path: pathlib.Path, job: str, groups: int) -> dict:
    out = subprocess.run([sys.executable, "-c", RUNNER, str(path), job, str(groups)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--groups", type=int, default=1_000_000)
    parser.add_argument("--jobs", default=",".join(JOBS))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "many_groups.ags"
        path.write_bytes(make_inputs.many_groups(args.groups))
        size = path.stat().st_size
        mb = 1e6
        print(f"{args.groups:,} one-row groups, {size / mb:.1f} MB")
        print(f"{'job':20} {'seconds':>8} {'pause ms':>9} {'(call)':>7} {'peak MB':>8} {'result MB':>10} "
              f"{'peak/file':>10} {'peak/(1.5 result + 5 file)':>27}")
        for job in args.jobs.split(","):
            r = run_job(path, job, args.groups)
            peak = r["peak_kib"] * 1024
            result = r["result_bytes"]
            goal = ""
            if job == "parse_arrow":
                goal = f"peak <= 25x the file: {'met' if peak <= 25 * size else 'MISSED'}"
            elif job in TWO_INPUTS:
                goal = f"peak <= 25x the inputs: {'met' if peak <= 25 * 2 * size else 'MISSED'} ({peak / (2 * size):.1f}x)"
            elif job == "run_check":
                met = peak <= 1.5 * result + 5 * size
                goal = f"peak <= 1.5x the result + 5x the file: {'met' if met else 'MISSED'}"
            print(f"{job:20} {r['seconds']:>8.2f} {r['pause'] * 1e3:>9.1f} {r['pause_ours'] * 1e3:>7.1f} "
                  f"{peak / mb:>8.0f} {result / mb:>9.0f}{'*' if r['result_by'] == 'rss' else ' '} "
                  f"{peak / size:>9.1f}x "
                  f"{peak / (1.5 * result + 5 * size):>27.2f}   {goal}")
        print("pause: the longest wait of the ticking thread; (call): the same less the time the interpreter's own")
        print("  collector ran meanwhile (it walks the new result once the call has made it)")
        print("* resident memory held by the result (it holds native memory); otherwise sys.getsizeof over its objects")


if __name__ == "__main__":
    main()
