"""Daemon threads inside a call when the interpreter exits.

At exit CPython 3.12 and 3.13 end a daemon thread that asks for the interpreter lock. A call of
ours that asks for it then (its scope without the lock ends, its long build takes a break, the
thread that makes parse_arrow's line numbers goes on, Python code it runs lets the lock go) must
let the process exit as CPython's own calls do: with the status asked for, nothing printed."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from ags_text import document, group

THREADS = 3
RUNS = 6  # per call: before the mend three runs in four or more failed, on two cores or eight

EXIT_SCRIPT = r"""
import sys, threading, time
from quendril import _quendril_native as native

call_name, path, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, "rb").read()
if call_name == "parse_arrow":
    call = lambda: native.parse_arrow(data=data)
elif call_name == "emit_ags4_from_arrow":
    # A table's streams, made before the threads start (pyarrow's own making of one can
    # abort at exit, called alone) and handed out by Python code that runs inside the call.
    class Streams:
        def __init__(self, table):
            self.made = [table.__arrow_c_stream__() for _ in range(500)]
        def __arrow_c_stream__(self, requested_schema=None):
            return self.made.pop()
    handle = native.parse_arrow(data=data)["_handle"]
    tables = [(code, Streams(handle.table_for(code))) for code in ("PROJ", "ABCD")]
    call = lambda: native.emit_ags4_from_arrow(tables)
elif call_name == "transport_unpack_bytes":
    frame = native.transport_pack_bytes(data * 4)
    call = lambda: native.transport_unpack_bytes(frame)
elif call_name == "run_check":
    call = lambda: native.run_check(data=data)

in_loop = threading.Semaphore(0)

def loop():
    call()
    in_loop.release()
    while True:
        call()

for _ in range(threads):
    threading.Thread(target=loop, daemon=True).start()
for _ in range(threads):
    in_loop.acquire()
time.sleep(0.05)
sys.exit(0)
"""

CALLS = ["parse_arrow", "emit_ags4_from_arrow", "transport_unpack_bytes", "run_check"]


@pytest.fixture(scope="module")
def large_document(tmp_path_factory):
    """Over 2 MB, the size from which parse_arrow makes its line numbers on a thread of ours."""
    rows = [[f"A{i}", "sand and gravel " * 6] for i in range(24_000)]
    text = document(group("PROJ", ["PROJ_ID"], [["P1"]]), group("ABCD", ["ABCD_ID", "ABCD_TEXT"], rows))
    path = tmp_path_factory.mktemp("exit") / "large.ags"
    path.write_bytes(text.encode("ascii"))
    assert path.stat().st_size >= 2 << 20
    return path


def exit_with_calls_running(call, path):
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, call, str(path), str(THREADS)], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    return done.returncode, done.stderr.strip()[-300:]


@pytest.mark.parametrize("call", CALLS)
def test_the_process_exits_cleanly_with_calls_running_in_daemon_threads(call, large_document):
    with ThreadPoolExecutor(RUNS) as pool:
        outcomes = list(pool.map(exit_with_calls_running, [call] * RUNS, [large_document] * RUNS))
    assert outcomes == [(0, "")] * RUNS
