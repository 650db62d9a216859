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
@pytest.mark.address_space_limit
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

FIFO_SCRIPT = r"""
import os, sys, threading, time
from quendril import _quendril_native as native
fifo, call = sys.argv[1], sys.argv[2]
reads = {
    "parse_primitives": lambda: native.parse_primitives(path=fifo)["ok"],
    "parse_arrow": lambda: native.parse_arrow(path=fifo)["ok"],
    "parse_compat_arrow": lambda: native.parse_compat_arrow(path=fifo)["ok"],
    "run_check": lambda: native.run_check(path=fifo)["ok"],
    "read_groups_raw": lambda: native.read_groups_raw(fifo)["order"] == ["PROJ"],
    "transport_pack": lambda: native.transport_pack(fifo, fifo + ".zst")["bytes"] > 0,
    "ags4_to_excel": lambda: native.ags4_to_excel(fifo, fifo + ".xlsx")["sheets_written"] == 1,
    "excel_to_ags4": lambda: native.excel_to_ags4(fifo, fifo + ".ags")["sheets_written"] == 1,
}
payload = %r
if call == "excel_to_ags4":
    payload = native.ags4_bytes_to_xlsx(payload)[0]
result = {}
reader = threading.Thread(target=lambda: result.setdefault("ok", reads[call]()))
reader.start()
# The reader now waits in open() for a writer; this thread must still run.
deadline = time.monotonic() + 0.3
spins = 0
while time.monotonic() < deadline:
    spins += 1
with open(fifo, "wb") as writer:
    writer.write(payload)
reader.join()
print(spins > 1000, result)
""" % SAMPLE


@pytest.mark.parametrize("call", ["parse_primitives", "parse_arrow", "parse_compat_arrow", "run_check",
                                  "read_groups_raw", "transport_pack", "ags4_to_excel", "excel_to_ags4"])
def test_a_blocked_read_leaves_other_threads_running(tmp_path, call):
    fifo = tmp_path / "pipe.ags"
    os.mkfifo(fifo)
    # In a child process: a read that held the interpreter lock would hang it for good.
    run = subprocess.run([sys.executable, "-c", FIFO_SCRIPT, str(fifo), call], capture_output=True, text=True,
                         env=dict(os.environ), timeout=60)
    assert run.stdout.strip() == "True {'ok': True}", run.stderr[-2000:]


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
    # Both name the limit of every read (an AGS4 file's own limit leaves room for a byte-order mark).
    for convert in (native.ags4_to_excel, native.excel_to_ags4):
        with pytest.raises(RuntimeError) as info:
            convert(str(big), str(tmp_path / "out"))
        assert str(info.value) == (f"quendril error (exit 6): schema error: read {big}: "
                                   "file too large: more than 4294967295 bytes")
    failure = native.run_check(data=SAMPLE, dict_path=str(big))
    assert failure["error_kind"] == "bad_dict" and "file too large" in failure["error"]
