"""What a process holds freed a second after its last call, whatever the calls were: run_check,
fix_file, diff_files, merge_files and the table calls (parse_arrow and table_for of every group),
each walked in one fresh process. The module gives back what its calls freed once it has gone a
while without a call, so that a call made next takes again, without faulting it in, what the
one before freed: a second after the last call the process holds at most 64 MiB freed (README,
"Performance"), besides the buffers kept for the next call. Walked size by size, a reading after
each call; and as series of the same calls, several on the caller's thread and several on
threads that end, no memory given back by the test in between. The Arrow emits walk in
test_emit_arrow.py."""
import json
import os
import sys

import pytest
from resident import FREED_AT_MOST, KEPT_OF_EACH_KIND, MIB, run_measuring

JOBS = r"""
import json, sys
from quendril import _quendril_native as native
from resident import loca_document as document

def ok(result):
    assert result["ok"], result
    return result

def job(call, mib, every):
    if call == "fix_file":  # 1.5 is fixed to 1.50
        data = document(mib, every, "1.5")
        return lambda: ok(native.fix_file(data=data)) and len(data)
    if call == "run_check":  # 1.5 is a finding
        data = document(mib, every, "1.5")
        return lambda: ok(native.run_check(data=data)) and len(data)
    if call == "diff_files":  # 2.50 is a change
        a, b = document(mib / 2, 0, ""), document(mib / 2, every, "2.50")
        return lambda: ok(native.diff_files(a, b)) and len(a) + len(b)
    if call == "merge_files":  # `every` deliveries of mib together, each with holes of its own
        files = [document(mib / every, 0, "", k) for k in range(every)]
        return lambda: ok(native.merge_files(files)) and sum(map(len, files))
    data = document(mib, 0, "")

    def tables():
        parsed = ok(native.parse_arrow(data=data))
        for code in parsed["group_order"]:
            parsed["_handle"].table_for(code)
        return len(data)
    return tables

def warm_up(call):
    return job(call, 0.01, 2 if call == "merge_files" else 1)
"""

WALK_SCRIPT = JOBS + r"""
from resident import measured
call = sys.argv[1]
calls = [job(call, mib, every) for mib, every in json.loads(sys.argv[2])]
print(json.dumps(measured(calls, warm_up=warm_up(call))))
"""

SERIES_SCRIPT = JOBS + r"""
import threading
from resident import give_back_freed_pages, module_allocator, resident_bytes, settled_resident_bytes
call = sys.argv[1]
parts = [[job(call, mib, every) for mib, every in part] for part in json.loads(sys.argv[2])]
warm_up(call)()
before = settled_resident_bytes()

def run(part):
    for made in part:
        made()

# Each part but the last on a thread of its own, which ends before the next starts.
for part in parts[:-1]:
    thread = threading.Thread(target=run, args=(part,))
    thread.start()
    thread.join()
run(parts[-1])
grown = settled_resident_bytes() - before
lib = module_allocator()
if lib is not None:
    give_back_freed_pages(lib)
print(json.dumps([grown, None if lib is None else resident_bytes() - before]))
"""

# Per call: (MiB, a fault or change on every how many rows; for merges how many deliveries).
# fix_file counts each fix and diff_files its delta: a small document with a fix or a change on
# every row frees more than a large one.
WALKS = {
    "fix_file": [(8, 1), (8.6, 30), (16, 100), (32, 100), (48, 100), (64, 100)],
    "diff_files": [(4, 1), (8, 1), (16, 10), (32, 100), (48, 100), (64, 100)],
    "tables": [(16, 0), (32, 0), (40, 0), (48, 0)],
    "run_check": [(16, 0), (32, 0), (40, 0), (48, 0)],
}
# Series of calls, each part on a thread of its own that ends before the next starts (the last
# part on the caller's thread): a call's shape again and again, where what the calls left freed
# added up (each thread's calls in memory the allocator keeps for that thread), and calls that
# free much more than 64 MiB (a fix or a change on every row). Before the working threads a
# series of diff_files left 84 MiB freed, of merges 84, of fix_file 70.
SERIES = [
    ("diff_files", [[(16, 10)], [(16, 10)], [(16, 10)], [(16, 10)], [(16, 10)]]),
    ("diff_files", [[(8, 1), (48, 100)], [(16, 10), (16, 10)]]),
    ("merge_files", [[(16, 6), (16, 6), (16, 6), (16, 6), (16, 6)]]),
    ("merge_files", [[(16, 6), (16, 6)], [(32, 2), (16, 6)]]),
    ("fix_file", [[(17, 100)], [(17, 100)], [(17, 100)], [(17, 100)], [(17, 100)]]),
    ("fix_file", [[(8, 1), (42, 100)], [(17, 100), (8, 1)]]),
    ("tables", [[(16, 0)], [(16, 0)], [(16, 0)], [(24, 0), (24, 0)], [(40, 0)]]),
    ("run_check", [[(24, 10)], [(24, 10)], [(24, 0), (40, 0)], [(24, 10), (24, 0)]]),
]
# The slack of a reading (pages of the allocator's own and the interpreter's).
SLACK = 8 * MIB
# What stays resident on purpose: the buffers kept for the next call, 64 MiB of each kind at
# most (the texts read and the tables' arrays).
KEPT = 2 * KEPT_OF_EACH_KIND + SLACK

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's"),
    pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory"),
]


@pytest.mark.parametrize("call", list(WALKS))
def test_what_a_call_leaves_resident_at_every_size(call):
    # A second after each call the buffers kept for the next call stay (64 MiB of each kind at
    # most), and at most 64 MiB of what the calls freed.
    walk = WALKS[call]
    walked = run_measuring(WALK_SCRIPT, call, json.dumps(walk), timeout=300)
    assert len(walked) == len(walk)
    faults = []
    for (mib, every), (size, grown, left) in zip(walk, walked):
        shape = f"{size / MIB:.1f} MiB (every {every} rows)"
        if grown >= KEPT + FREED_AT_MOST:
            faults.append(f"{shape} left {grown / MIB:.0f} MiB, more than is kept between calls")
        if left is not None and grown - left > FREED_AT_MOST:
            faults.append(f"{shape} left {(grown - left) / MIB:.0f} MiB freed")
    assert not faults, f"{call}: " + "; ".join(faults)


def test_a_series_of_calls_leaves_little_freed_a_second_after_the_last():
    # No more than 64 MiB freed, wherever the calls ran, and no more resident than the buffers
    # kept for the next call beside it. Each series in a fresh process of its own, one at a time.
    faults = []
    for call, series in SERIES:
        grown, left = run_measuring(SERIES_SCRIPT, call, json.dumps(series), timeout=300)
        shape = call + " " + " then ".join("[" + ", ".join(f"{mib} MiB" for mib, _ in part) + "]" for part in series)
        if grown >= KEPT + FREED_AT_MOST:
            faults.append(f"{shape} left {grown / MIB:.0f} MiB resident")
        if left is not None and grown - left > FREED_AT_MOST:
            faults.append(f"{shape} left {(grown - left) / MIB:.0f} MiB freed")
    assert not faults, "; ".join(faults)


# Calls on threads that stay alive, the caller's own among them, and results the caller drops
# later: each case in a fresh process. A second after the last call (or the last drop) the
# resident growth is read; then the threads end, the allocator gives back every page it holds
# freed, and what is left is what the process still holds on purpose. The difference, what the
# process held freed a second after, is at most 64 MiB whoever made the calls.
LIVE_SCRIPT = JOBS + r"""
import gc, threading, time
from concurrent.futures import ThreadPoolExecutor
from resident import give_back_freed_pages, module_allocator, resident_bytes, settled_resident_bytes
case, threads, mib, every = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
warm_up(case)()
pool = ThreadPoolExecutor(threads) if threads else None
if case == "tables later":  # `every`: how many documents
    documents, made = [document(mib, 0, "", k) for k in range(every)], []
else:
    calls = [job(case, mib, every) for _ in range(max(threads, 1))]
before = settled_resident_bytes()
if case == "tables later":  # made on threads that end or on the pool, dropped two seconds later on this one
    def tables(data):  # the Reading goes at once, the tables later
        parsed = native.parse_arrow(data=data)
        made.append([parsed["_handle"].table_for(code) for code in parsed["group_order"]])
    if pool:
        list(pool.map(tables, documents))
    for data in [] if pool else documents:
        thread = threading.Thread(target=tables, args=(data,))
        thread.start()
        thread.join()
    time.sleep(2)
    made.clear()
    gc.collect()
else:
    if pool:
        list(pool.map(lambda call: call(), calls))
    else:
        for call in calls:
            call()
grown = settled_resident_bytes() - before
if pool:
    pool.shutdown()
lib = module_allocator()
left = None
if lib is not None:
    give_back_freed_pages(lib)
    left = resident_bytes() - before
print(json.dumps([grown, left]))
"""

# (call, live threads besides the caller's (0: the caller's own), MiB, a fix or change on every
# how many rows; for "tables later", how many documents, made on the live threads, or with none
# on threads that end). Before, a fix of 1.9 MiB on the caller's thread left 78-105 MiB freed, and each
# live thread of a pool as much again.
LIVE = [
    ("fix_file", 0, 1.9, 1),
    ("fix_file", 1, 1.9, 1),
    ("fix_file", 2, 1.9, 1),
    ("fix_file", 4, 1.9, 1),
    ("fix_file", 8, 1.9, 1),
    ("fix_file", 4, 1, 1),
    ("run_check", 4, 1.9, 10),
    ("diff_files", 4, 1.9, 1),
    ("tables later", 0, 40, 1),
    ("tables later", 0, 40, 3),
    ("tables later", 8, 8, 8),
    ("tables later", 4, 3, 16),
]


@pytest.mark.parametrize("case, threads, mib, every", LIVE, ids=[f"{c} {t} threads {m} MiB {e}" for c, t, m, e in LIVE])
def test_what_calls_on_live_threads_leave_freed(case, threads, mib, every):
    grown, left = run_measuring(LIVE_SCRIPT, case, threads, mib, every, timeout=300)
    if left is None:
        pytest.skip("the module's allocator is out of reach")
    assert grown - left <= FREED_AT_MOST, f"{(grown - left) / MIB:.0f} MiB freed a second after the last call"


# A call that frees more than 64 MiB gives it back before it returns: what the caller does next
# (reading the fixed text into tables, say) finds it with the system, not with our allocator.
# Read as the call returns, its result dropped; nothing waited for.
RETURN_SCRIPT = JOBS + r"""
import gc
from resident import give_back_freed_pages, module_allocator, resident_bytes, settled_resident_bytes
call = job(sys.argv[1], float(sys.argv[2]), int(sys.argv[3]))
warm_up(sys.argv[1])()
before = settled_resident_bytes()
call()
gc.collect()
grown = resident_bytes() - before
lib = module_allocator()
left = None
if lib is not None:
    give_back_freed_pages(lib)
    left = resident_bytes() - before
print(json.dumps([grown, left]))
"""


def test_a_call_that_frees_much_gives_it_back_before_it_returns():
    # fix_file of 8 MiB with a fix on every row (310,689 fixes) frees far more than 64 MiB, much
    # of it as its result is made (each fix's plan, label and texts): before, 83 MiB of it was
    # still held as the call returned.
    grown, left = run_measuring(RETURN_SCRIPT, "fix_file", 8, 1, timeout=300)
    if left is None:
        pytest.skip("the module's allocator is out of reach")
    assert grown - left <= FREED_AT_MOST, f"{(grown - left) / MIB:.0f} MiB freed as the call returned"


FORK_SCRIPT = r"""
import json, os, sys, warnings
from quendril import _quendril_native as native
import logging  # after the module: its hook of after a fork runs after ours, and runs pending calls
from resident import loca_document

call = sys.argv[1]
data = loca_document(4, 0, "")
if call == "run_check":
    assert native.run_check(data=data)["ok"]
else:  # works with far more than 32 MiB: gives back before its result is made
    native.fix_file(data=loca_document(3, 1, "1.5"))
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")  # a fork of a process with threads warns of them
    pid = os.fork()
if pid == 0:
    os._exit(0 if native.run_check(data=data)["ok"] else 1)
_, status = os.waitpid(pid, 0)
print(json.dumps([os.waitstatus_to_exitcode(status), [str(w.message) for w in caught]]))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
@pytest.mark.parametrize("call", ["run_check", "fix_file"])
def test_a_fork_right_after_a_large_call_finds_no_thread_of_ours(call):
    # The thread that gives back what the call freed ends before the interpreter forks: the fork
    # neither warns of threads nor leaves the child without memory for its own large call.
    assert run_measuring(FORK_SCRIPT, call) == [0, []]


# fix_file's peak over the call's start, for its input's size, in a fresh process: a document
# with nothing to fix (bench/make_inputs.py's, 40 MiB) and one with a fix on every row (8 MiB).
# The release before peaked at 3.41 and 43.6 times them, the one before that at 2.57 and 40.4.
PEAK_SCRIPT = r"""
import json, os, sys
sys.path.append(os.path.join(sys.path[0], "..", "..", "bench"))  # the benchmarks, after this folder
from quendril import _quendril_native as native
from resident import MIB, loca_document, resident_bytes, settled_resident_bytes
kind, mib = sys.argv[1], float(sys.argv[2])
if kind == "nothing to fix":
    import make_inputs
    data = make_inputs.generate(int(mib * MIB), error_clean=True)
else:
    data = loca_document(mib, 1, "1.5")
native.fix_file(data=loca_document(0.05, 1, "1.5"))
settled_resident_bytes()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak from here
start = resident_bytes()
native.fix_file(data=data)
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
print(json.dumps((peak - start) / len(data)))
"""
PEAKS = [("nothing to fix", 40, 3.0), ("a fix on every row", 8, 40.0)]


@pytest.mark.parametrize("kind, mib, at_most", PEAKS, ids=[k for k, _, _ in PEAKS])
def test_fix_file_peaks_no_higher_than_before(kind, mib, at_most):
    times = run_measuring(PEAK_SCRIPT, kind, mib)
    assert times <= at_most, f"fix_file peaked at {times:.2f} times its {mib} MiB input"


# A caller that drops each result before its next call, pausing between calls past the
# allocator's delay for freed pages: the Readings it drops were handed over from its own heap,
# so they no longer count against what live heaps may hold of results, and the next call takes
# again the pages the dropped one freed. Before, the thread counted every Reading it had ever
# been handed, left its heap every fourth call and faulted the next call's memory in afresh:
# 394-412 faults a call after pauses of 0.2 s against some 300 back to back (now 256).
PAUSED_SCRIPT = r"""
import json, resource, sys, time
from quendril import _quendril_native as native
from resident import loca_document, module_allocator
data = loca_document(2.5, 0, "")

def faults_per_call(pause, calls=16):
    for _ in range(4):
        native.parse_arrow(data=data)
    start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        time.sleep(pause)
        native.parse_arrow(data=data)
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - start) / calls

print(json.dumps(module_allocator() and [faults_per_call(0.0), faults_per_call(0.2)]))
"""


def test_results_dropped_on_the_calling_thread_leave_its_heap_to_the_next_call():
    measured = run_measuring(PAUSED_SCRIPT)
    if not measured:
        pytest.skip("the module's allocator is out of reach")
    back_to_back, after_pauses = measured
    assert after_pauses <= back_to_back + 16, (
        f"{after_pauses:.0f} faults a call after pauses, {back_to_back:.0f} back to back")
