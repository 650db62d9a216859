"""One call of the module in a child process under an address-space limit, for the tests that
check a memory failure is a MemoryError (never a crash, never another error)."""

import os
import subprocess
import sys
import textwrap

# The setup and the call are written into the child's own source, which the interpreter compiles
# whole before it runs a line: nothing is left to compile once the limit is set. (Under 3.13 an
# `exec` of a string with no memory to spare could fail in the compiler with a SystemError, which
# is the harness failing, not the call.) The call runs in the module's own frame, so no frame is
# pushed for it either.
CHILD = """\
import resource, sys
sys.path.insert(0, {tests!r})
from quendril import _quendril_native as native
{setup}
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + {extra}, size + {extra}))
try:
{call}
    outcome = "ok"
except MemoryError:
    outcome = "MemoryError"
print(outcome)
"""


def outcome_under_limit(setup, call, extra_mib):
    """Runs `setup`, then lets the process map `extra_mib` MiB more than it has mapped, then runs
    `call` (both Python code with `native` at hand); "ok" or "MemoryError". The tests folder is on
    the child's path. Anything else (another exception, a signal) fails."""
    script = CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)), setup=setup,
                          call=textwrap.indent(call, "    "), extra=int(extra_mib * 2**20))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ),
                         timeout=300)
    assert run.returncode == 0 and run.stdout.strip() in ("ok", "MemoryError"), \
        (extra_mib, run.returncode, run.stdout[-500:], run.stderr[-2000:])
    return run.stdout.strip()
