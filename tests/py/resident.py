"""What the module's calls leave resident, measured in a fresh child process for the tests of
the memory kept between calls, and the module's allocator as those tests reach it.

Each reading is taken as a user would take it: the interpreter's garbage collected and the C
library's free memory given back (glibc's malloc_trim), so what remains over the first reading
is the module's, and a second after the call before it returned (what the module holds freed
goes back once it has gone a while without a call). The module allocates through mimalloc, a
shared library it loads: a test can have it give back every page it holds freed, which tells
the memory a call keeps on purpose (its buffers for the next call) from the memory it freed and
left with the allocator."""

import ctypes
import gc
import json
import os
import resource
import subprocess
import sys
import time

MIB = 2**20
# The most each kind of buffer kept for the next call may hold (README, "Performance").
KEPT_OF_EACH_KIND = 64 * MIB
# mimalloc's option for how long freed pages stay with it before they go back to the system
# (its decommit delay, called the purge delay from 2.1 on: the same option).
FREED_PAGES_DELAY = 15
# Seconds after its last call by which a process holds at most FREED_AT_MOST freed (README,
# "Performance").
SETTLED_AFTER = 1.0
FREED_AT_MOST = 64 * MIB


def resident_bytes():
    """The process's resident bytes once the interpreter's garbage is collected and the C
    library has given its free memory back."""
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def module_allocator():
    """The mimalloc library the module loaded, or None where the module has none of its own
    (a build on the system allocator, under the sanitizers) or carries it inside itself."""
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split(maxsplit=5)[-1].strip()
            if os.path.basename(path).startswith("libmimalloc"):
                lib = ctypes.CDLL(path)
                lib.mi_option_get.restype = ctypes.c_long
                lib.mi_option_set.argtypes = [ctypes.c_int, ctypes.c_long]
                lib.mi_collect.argtypes = [ctypes.c_bool]
                return lib
    return None


def give_back_freed_pages(lib):
    """Has the allocator give back to the system every page it holds freed, now (a forced
    collection with the delay lifted; the child runs nothing else meanwhile)."""
    delay = lib.mi_option_get(FREED_PAGES_DELAY)
    lib.mi_option_set(FREED_PAGES_DELAY, 0)
    lib.mi_collect(True)
    lib.mi_option_set(FREED_PAGES_DELAY, delay)


def settled_resident_bytes():
    """resident_bytes() a second after the last call returned (SETTLED_AFTER)."""
    time.sleep(SETTLED_AFTER)
    return resident_bytes()


def measured(calls, warm_up):
    """In the child: runs `warm_up()`, takes the first reading, then runs each of `calls` in
    turn. Per call: [what it returned, its growth, its growth left]: the growth is the resident
    bytes over the first reading a second after the call returned; the growth left, the same
    once the allocator has given back the pages it holds freed (None where the module's
    allocator cannot be reached). What a call left freed with the allocator is its growth less
    its growth left."""
    warm_up()
    lib = module_allocator()
    before = settled_resident_bytes()
    out = []
    for call in calls:
        value = call()
        grown = settled_resident_bytes() - before
        left = None
        if lib is not None:
            give_back_freed_pages(lib)
            left = resident_bytes() - before
        out.append([value, grown, left])
    return out


def loca_document(mib, every, value, k=0):
    """A document of `mib` MiB of LOCA rows of 27 bytes under a 2DP heading, every `every`th
    (none for 0) holding `value` instead of 1.50; `k` makes the holes' names its own."""
    head = ('"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n\r\n'
            '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_NATE"\r\n"UNIT","","m"\r\n"TYPE","ID","2DP"\r\n')
    rows = int(mib * MIB) // 27
    return (head + "".join('"DATA","L%d_%08d","%s"\r\n' % (k, i, value if every and i % every == 0 else "1.50")
                           for i in range(rows))).encode()


def run_measuring(script, *args, env=None, timeout=300):
    """Runs `script` in a fresh interpreter with this folder on its path, with `args` as its
    argv[1:]; the script prints one JSON value (`measured`'s), which is returned."""
    here = os.path.dirname(os.path.abspath(__file__))
    source = f"import sys\nsys.path.insert(0, {here!r})\n" + script
    run = subprocess.run([sys.executable, "-c", source, *map(str, args)], capture_output=True, text=True,
                         env=dict(os.environ, **(env or {})), timeout=timeout)
    assert run.returncode == 0, run.stderr[-2000:]
    return json.loads(run.stdout)
