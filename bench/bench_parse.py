"""Parse benchmark: our engine against python-ags4 on one generated AGS4 file.

Generates a deterministic input of at least 20 MB (bench/make_inputs.py),
checks that parse_primitives and python-ags4's AGS4_to_dict agree on every
group, heading and value, then times, each in a fresh process so peak memory
is its own:
  - the native parse (parse_arrow),
  - parse_primitives (every cell becomes a Python str),
  - python-ags4 AGS4_to_dict,
and prints MB/s, the ratios and the peak resident memory of one parse by each
(also as a multiple of the file size). Measure a Release build (-O3), as the wheel is.

With --real, it measures instead the peak memory of parse_arrow on small documents: each
real delivery of the shared corpus and the smallest generated document (5 kB), each by path in a
fresh process, over what the process held after its imports (freed memory handed back
first, then the high-water mark started afresh). A small document's peak is mostly what
the first call costs whatever the file (the module's code it runs, the allocators' first
pages): the goal is 2.5x the file plus at most 1 MiB.

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/bench_parse.py [--size-mb 24] [--repeat 5]
    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/bench_parse.py --real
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
from high_water import runner  # noqa: E402

# Each runner times one engine in its own process and reports best seconds and peak RSS.
RUNNER = r"""
import json, sys, time
path, engine, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
if engine == "python-ags4":
    import logging
    logging.disable(logging.CRITICAL)
    from python_ags4 import AGS4
    run = lambda: AGS4.AGS4_to_dict(path)
else:
    from quendril import _quendril_native as native
    fn = getattr(native, engine)
    run = lambda: fn(path=path)
from high_water import high_water_kib
base = high_water_kib()
best = float("inf")
peak = None
for _ in range(repeat):
    t0 = time.perf_counter()
    result = run()
    best = min(best, time.perf_counter() - t0)
    # The peak of one parse: later rounds would add what the allocators keep
    # from the round before.
    if peak is None:
        peak = high_water_kib()
    del result
print(json.dumps({"seconds": best, "peak_kib": peak, "base_kib": base}))
"""


# One parse_arrow of a path in a fresh process: its peak over what the process held before.
FIRST_CALL_RUNNER = r"""
import ctypes, gc, json, sys
from quendril import _quendril_native as native

def status_kib(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1])
    raise RuntimeError(key)

int("10")  # the interpreter's first int() of a str loads libm's log, which is not the call's
gc.collect()
ctypes.CDLL("libc.so.6").malloc_trim(0)
before = status_kib("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the high-water mark starts again from here
result = native.parse_arrow(path=sys.argv[1])
assert result["ok"] is True, result
print(json.dumps({"peak_kib": status_kib("VmHWM:") - before}))
"""

FIXED_COST_GOAL_KIB = 1024  # what a document may cost beyond 2.5 times its size


def real_memory(folder: pathlib.Path) -> None:
    """parse_arrow's peak on every real delivery and on the smallest generated document, against the goal."""
    small = folder / "small.ags"
    small.write_bytes(make_inputs.generate(2500))
    paths = [small, *sorted(make_inputs.CORPUS_REAL.glob("*.ags"), key=lambda p: p.stat().st_size)]
    if len(paths) == 1:
        print(f"(no real deliveries in {make_inputs.CORPUS_REAL}: the generated document alone)")
    print(f"{'document':44}{'kB':>9}{'peak KiB':>10}{'x file':>9}{'over 2.5x KiB':>15}")
    worst = 0.0
    for path in paths:
        out = subprocess.run([sys.executable, "-c", FIRST_CALL_RUNNER, str(path)], check=True,
                             capture_output=True, text=True)
        peak = json.loads(out.stdout)["peak_kib"]
        size = path.stat().st_size
        over = peak - 2.5 * size / 1024
        worst = max(worst, over)
        name = f"a generated document of {size / 1000:.1f} kB" if path == small else path.name[:42]
        print(f"{name:44}{size / 1000:>9.1f}{peak:>10}{peak * 1024 / size:>9.2f}{over:>15.0f}")
    print(f"most over 2.5x the file: {worst:.0f} KiB (goal <= {FIXED_COST_GOAL_KIB}: "
          f"{'met' if worst <= FIXED_COST_GOAL_KIB else 'MISSED'})")


def native_module():
    from quendril import _quendril_native as native
    return native


def verify(native, path: str) -> None:
    """Our values must equal python-ags4's before anything is timed."""
    import logging

    logging.disable(logging.CRITICAL)
    from python_ags4 import AGS4

    data, headings = AGS4.AGS4_to_dict(path)
    ours = native.parse_primitives(path=path)
    assert ours["ok"], ours
    assert ours["group_order"] == list(data), (ours["group_order"], list(data))
    for code, columns in data.items():
        group = ours["groups"][code]
        assert group["headings"] == headings[code][1:], code
        kinds = columns["HEADING"]
        rows = [[columns[h][i] for h in headings[code][1:]] for i, k in enumerate(kinds) if k == "DATA"]
        assert [r["values"] for r in group["rows"]] == rows, code
    arrow = native.parse_arrow(path=path)
    assert arrow["group_order"] == ours["group_order"]
    for code in ours["group_order"]:
        assert arrow["groups"][code]["line_numbers"] == [r["line"] for r in ours["groups"][code]["rows"]]


def measure(path: str, engine: str, repeat: int) -> dict:
    out = subprocess.run([sys.executable, "-c", runner(RUNNER), path, engine, str(repeat)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mb", type=float, default=24.0)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--input", help="where to keep the generated file (default: a temporary folder)")
    parser.add_argument("--real", action="store_true", help="parse_arrow's peak on small real documents instead")
    args = parser.parse_args()
    if args.real:
        with tempfile.TemporaryDirectory() as folder:
            real_memory(pathlib.Path(folder))
        return
    if args.size_mb < 20:
        parser.error("the benchmark input must be at least 20 MB")

    tmp = tempfile.TemporaryDirectory()
    path = pathlib.Path(args.input) if args.input else pathlib.Path(tmp.name) / "bench.ags"
    make_inputs.ensure(path, args.size_mb)
    size_mb = path.stat().st_size / 1e6
    native = native_module()
    print(f"input: {path} ({size_mb:.1f} MB)")
    verify(native, str(path))
    print("outputs agree with python-ags4")

    native_engine = "parse_arrow"
    engines = [native_engine, "parse_primitives", "python-ags4"]
    results = {e: measure(str(path), e, args.repeat if e != "python-ags4" else max(1, args.repeat // 2))
               for e in engines}
    peer = results["python-ags4"]["seconds"]
    print(f"{'engine':<22}{'seconds':>10}{'MB/s':>10}{'x python-ags4':>16}{'peak MiB':>11}{'+ over import':>15}"
          f"{'x file':>8}")
    for engine, r in results.items():
        label = f"{engine} (native)" if engine == native_engine else engine
        over = (r["peak_kib"] - r["base_kib"]) * 1024
        print(f"{label:<22}{r['seconds']:>10.3f}{size_mb / r['seconds']:>10.1f}{peer / r['seconds']:>16.1f}"
              f"{r['peak_kib'] / 1024:>11.1f}{over / 2**20:>15.1f}{over / (size_mb * 1e6):>8.2f}")


if __name__ == "__main__":
    main()
