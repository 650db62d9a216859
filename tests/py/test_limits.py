"""Hostile conditions: memory exhaustion under an address-space limit, reads that block,
files beyond what can be parsed."""
import os
import subprocess
import sys

import pytest

OOM_SCRIPT = r"""
import resource, sys
from quendril import _quendril_native as native
head = ('"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P"\r\n\r\n'
        '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_NATE","LOCA_REM"\r\n"UNIT","","m",""\r\n'
        '"TYPE","ID","2DP","X"\r\n')
data = (head + "".join('"DATA","BH%d","1.5","Clay with gravel"\r\n' % i for i in range(200000))).encode()
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
limit = size + int(sys.argv[1]) * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    native.run_check(data=data, include_warnings=True)
    native.parse_arrow(data=data)
    print("ok")
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc are Linux's")
def test_memory_exhaustion_raises_memory_error_and_never_aborts():
    # Limits from "fails at once" to "nearly enough": allocation fails in
    # every phase, the engine's own allocations and the interpreter's alike.
    outcomes = set()
    for mib in (20, 60, 100, 140, 180, 220, 260, 300):
        run = subprocess.run([sys.executable, "-c", OOM_SCRIPT, str(mib)], capture_output=True, text=True,
                             env=dict(os.environ), timeout=120)
        assert run.returncode == 0, (mib, run.returncode, run.stderr[-2000:])
        assert run.stdout.strip() in ("ok", "MemoryError"), (mib, run.stdout, run.stderr[-2000:])
        outcomes.add(run.stdout.strip())
    assert "MemoryError" in outcomes


SAMPLE = b'"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n'

FIFO_READERS = [
    ("parse_primitives", lambda n, p: n.parse_primitives(path=p)["ok"]),
    ("parse_arrow", lambda n, p: n.parse_arrow(path=p)["ok"]),
    ("parse_compat_arrow", lambda n, p: n.parse_compat_arrow(path=p)["ok"]),
    ("run_check", lambda n, p: n.run_check(path=p)["ok"]),
    ("read_groups_raw", lambda n, p: n.read_groups_raw(p)["order"] == ["PROJ"]),
]


@pytest.mark.parametrize("name, read", FIFO_READERS, ids=[r[0] for r in FIFO_READERS])
def test_a_blocked_read_leaves_other_threads_running(tmp_path, name, read):
    import threading
    import time

    from quendril import _quendril_native as native

    fifo = tmp_path / "pipe.ags"
    os.mkfifo(fifo)
    result = {}
    reader = threading.Thread(target=lambda: result.setdefault("ok", read(native, str(fifo))))
    reader.start()
    # The reader now waits in open() for a writer. This thread must still run.
    deadline = time.monotonic() + 0.3
    spins = 0
    while time.monotonic() < deadline:
        spins += 1
    assert spins > 1000
    with open(fifo, "wb") as writer:
        writer.write(SAMPLE)
    reader.join(timeout=10)
    assert result == {"ok": True}


def test_a_file_beyond_the_span_space_is_refused_unread(tmp_path):
    from quendril import _quendril_native as native

    big = tmp_path / "big.ags"
    with open(big, "wb") as f:
        f.truncate(2**32 + 4)  # sparse: no disk used
    assert native.run_check(path=str(big)) == {
        "ok": False, "error_kind": "not_ags4", "exit_code": 4,
        "error": "not a parseable AGS4 file: file too large: decoded text exceeds the 4 GiB span space"}
    assert native.parse_arrow(path=str(big))["error_kind"] == "not_ags4"
    with pytest.raises(ValueError, match="file too large"):
        native.read_groups_raw(str(big))
    failure = native.run_check(data=SAMPLE, dict_path=str(big))
    assert failure["error_kind"] == "bad_dict" and "file too large" in failure["error"]
