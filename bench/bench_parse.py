"""Parse benchmark: our engine against python-ags4 on one generated AGS4 file.

Generates a deterministic input of at least 20 MB (bench/make_inputs.py),
checks that parse_primitives and python-ags4's AGS4_to_dict agree on every
group, heading and value, then times, each in a fresh process so peak memory
is its own:
  - the native parse (parse_arrow),
  - parse_primitives (every cell becomes a Python str),
  - python-ags4 AGS4_to_dict (the goal's peer: text cells, as parse_arrow's are),
  - python-ags4 AGS4_to_dataframe (the same, into pandas frames),
and prints MB/s, the ratios against both peers and the peak resident memory of one parse by each
(also as a multiple of the file size). Measure a Release build (-O3), as the wheel is.

With --real, it measures instead the peak memory of parse_arrow on small documents: each
real delivery of the shared corpus and the smallest generated document (5 kB), each by path in a
fresh process, over what the process held after its imports (freed memory handed back
first, then the high-water mark started afresh). It gives apart the pages of the module's
code that the first call maps (smaps Rss of the module's file, after the call against before
it) and the module's own memory (the peak less those pages): the code pages depend on how the
kernel's page cache holds the module's file (in pieces as large as the writes that made it, or
in pages once read back), not on the call. The goal is the module's own memory at most 2.5x
the file plus 1 MiB.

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
if engine.startswith("python-ags4"):
    import logging
    logging.disable(logging.CRITICAL)
    from python_ags4 import AGS4
    read = AGS4.AGS4_to_dataframe if engine.endswith("dataframe") else AGS4.AGS4_to_dict
    run = lambda: read(path)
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
import ctypes, gc, json, os, sys
from quendril import _quendril_native as native

def status_kib(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1])
    raise RuntimeError(key)

def module_code_kib():
    # Rss of the module file's mappings: the pages of its code and data this process has mapped.
    module = os.path.realpath(native.__file__)
    total, inside = 0, False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                inside = len(fields) >= 6 and os.path.realpath(fields[5]) == module
            elif inside and fields[0] == "Rss:":
                total += int(fields[1])
    return total


int("10")  # the interpreter's first int() of a str loads libm's log, which is not the call's
gc.collect()
ctypes.CDLL("libc.so.6").malloc_trim(0)
code_before = module_code_kib()
before = status_kib("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the high-water mark starts again from here
result = native.parse_arrow(path=sys.argv[1])
assert result["ok"] is True, result
peak = status_kib("VmHWM:") - before
print(json.dumps({"peak_kib": peak, "code_kib": module_code_kib() - code_before, "import_code_kib": code_before}))
"""

DICT_PEER = "python-ags4 AGS4_to_dict"
FRAME_PEER = "python-ags4 AGS4_to_dataframe"
GOAL_MB_S, GOAL_RATIO = 1000.0, 50.0
FIXED_COST_GOAL_KIB = 1024  # what a document may cost beyond 2.5 times its size, the module's code pages aside


def real_memory(folder: pathlib.Path) -> None:
    """parse_arrow's peak on every real delivery and on the smallest generated document: the module's
    own memory against the goal, and apart from it the module's code pages the first call maps."""
    small = folder / "small.ags"
    small.write_bytes(make_inputs.generate(2500))
    paths = [small, *sorted(make_inputs.CORPUS_REAL.glob("*.ags"), key=lambda p: p.stat().st_size)]
    if len(paths) == 1:
        print(f"(no real deliveries in {make_inputs.CORPUS_REAL}: the generated document alone)")
    print(f"{'document':44}{'kB':>9}{'peak KiB':>10}{'code KiB':>10}{'own KiB':>9}{'own x file':>12}"
          f"{'own over 2.5x KiB':>19}")
    worst, codes, imports = 0.0, [], []
    for path in paths:
        out = subprocess.run([sys.executable, "-c", FIRST_CALL_RUNNER, str(path)], check=True,
                             capture_output=True, text=True)
        got = json.loads(out.stdout)
        peak, code = got["peak_kib"], got["code_kib"]
        codes.append(code)
        imports.append(got["import_code_kib"])
        own = peak - code
        size = path.stat().st_size
        over = own - 2.5 * size / 1024
        worst = max(worst, over)
        name = f"a generated document of {size / 1000:.1f} kB" if path == small else path.name[:42]
        print(f"{name:44}{size / 1000:>9.1f}{peak:>10}{code:>10}{own:>9}{own * 1024 / size:>12.2f}{over:>19.0f}")
    print(f"the module's code pages the first call maps: {min(codes)}-{max(codes)} KiB "
          f"(mapped by the import: {min(imports)}-{max(imports)} KiB)")
    print(f"most of the module's own memory over 2.5x the file: {worst:.0f} KiB (goal <= {FIXED_COST_GOAL_KIB}: "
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
    engines = [native_engine, "parse_primitives", DICT_PEER, FRAME_PEER]
    results = {e: measure(str(path), e, args.repeat if not e.startswith("python-ags4") else max(1, args.repeat // 2))
               for e in engines}
    to_dict, to_frame = results[DICT_PEER]["seconds"], results[FRAME_PEER]["seconds"]
    print(f"{'engine':<30}{'seconds':>10}{'MB/s':>10}{'x to_dict':>11}{'x to_dataframe':>16}{'peak MiB':>11}"
          f"{'+ over import':>15}{'x file':>8}")
    for engine, r in results.items():
        label = f"{engine} (native)" if engine == native_engine else engine
        over = (r["peak_kib"] - r["base_kib"]) * 1024
        print(f"{label:<30}{r['seconds']:>10.3f}{size_mb / r['seconds']:>10.1f}{to_dict / r['seconds']:>11.1f}"
              f"{to_frame / r['seconds']:>16.1f}{r['peak_kib'] / 1024:>11.1f}{over / 2**20:>15.1f}"
              f"{over / (size_mb * 1e6):>8.2f}")
    print(f"goal: parse_arrow >= {GOAL_MB_S:.0f} MB/s and >= {GOAL_RATIO:.0f}x python-ags4's AGS4_to_dict "
          f"(the peer that reads text without typing it); AGS4_to_dataframe is shown beside it")


if __name__ == "__main__":
    main()
