"""Hostile conditions: memory exhaustion under an address-space limit."""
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
