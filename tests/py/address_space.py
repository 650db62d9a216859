"""One call of the module in a child process under an address-space limit, for the tests that
check a memory failure is a MemoryError (never a crash, never another error)."""

import os
import subprocess
import sys

CHILD = r"""
import resource, sys
sys.path.insert(0, sys.argv[1])
from quendril import _quendril_native as native
setup, call, extra = sys.argv[2], sys.argv[3], int(sys.argv[4])
exec(setup)
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + extra, size + extra))
try:
    exec(call)
    print("ok")
except MemoryError:
    print("MemoryError")
"""


def outcome_under_limit(setup, call, extra_mib):
    """Runs `setup`, then lets the process map `extra_mib` MiB more than it has mapped, then runs
    `call` (both Python code with `native` and `sys.argv` at hand); "ok" or "MemoryError". The
    tests folder is on the child's path. Anything else (another exception, a signal) fails."""
    run = subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(os.path.abspath(__file__)), setup, call,
                          str(int(extra_mib * 2**20))], capture_output=True, text=True, env=dict(os.environ),
                         timeout=300)
    assert run.returncode == 0 and run.stdout.strip() in ("ok", "MemoryError"), \
        (extra_mib, run.returncode, run.stdout[-500:], run.stderr[-2000:])
    return run.stdout.strip()
