"""The peak resident memory of a process, for the benchmarks that measure one call in a fresh
interpreter each (bench_parse.py, bench_transport.py). Imports nothing beyond what every
interpreter has loaded, so that importing it adds nothing to the figure."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def high_water_kib():
    """VmHWM in KiB, 0 where /proc does not say. It starts afresh with this process image
    (ru_maxrss would carry the parent's peak)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def runner(code):
    """`code` for `python -c`, able to `from high_water import high_water_kib`."""
    return f"import sys; sys.path.insert(0, {HERE!r})\n" + code
