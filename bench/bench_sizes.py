"""How each document job's time grows with its input: ms/MB at 1, 4, 16 and 64 MB.

Every job the other benchmarks time against a peer, ours alone here, on the
generated document of bench/make_inputs.py at four sizes (the error-clean variant
where the job needs unique KEY values):

  parse_arrow     parse_arrow(path=...)
  run_check       run_check(path=..., include_warnings=True)
  tables          parse_arrow, then table_for of every group
  emit            emit_ags4_from_arrow_unchecked of those tables
  emit report     emit_ags4_from_arrow(mode="report") of those tables
  fix_file        fix_file of the document with a fault on every 100th DATA row
  merge_files     the document split by hole into two deliveries, merged
  diff_files      the document against a revision with 1% of its cells changed
  bytes copy      the document copied into a new bytes object: no job of ours, but what
                  fresh memory costs this machine at each size (above 32 MiB the C
                  library maps every such block anew, and the kernel faults in and
                  clears its pages), against which the jobs' rise is read

For each it prints ms/MB at each size (MB of input: both documents for merge and
diff) and the growth: ms/MB at the largest size over ms/MB at 4 MB (1.0 is linear;
the 1 MB figure carries each call's fixed costs), twice:
  warm    calls one after another, as a loop over one input runs: an input of a few MB
          and the memory the call works in stay in the processor's caches from one call
          to the next, a larger one does not, so ms/MB rises with the size even when the
          work per MB does not
  cold    each call after the caches were emptied (a copy of 512 MiB), as a call on a
          document just read or received runs: the same start at every size
A third table gives the page faults per MB of one call after the timed ones: the pages
the kernel had to find and clear for it. On the machine of bench/PERFORMANCE.md each
costs about 2 us, as much as copying 30 kB, so a job whose ms/MB rises with its faults
pays for fresh memory, not for more work.

Every size's inputs are made first; then --rounds rounds each time every job at every
size in turn, and each figure is the best of its rounds, so that a change in the
machine's load during the run reaches every size alike. The transport and spreadsheet
jobs print their own sizes (bench_transport.py, bench_sheets.py).

Run it as a script; it is never a test.

    PYTHONPATH=build/rel-NAME/pkg .venv/bin/python bench/bench_sizes.py [--sizes 1,4,16,64] [--repeat N]
        [--rounds N]
"""
from __future__ import annotations

import argparse
import pathlib
import resource
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_inputs  # noqa: E402
from bench_diff import key_headings, revise  # noqa: E402
from bench_emit import our_inputs  # noqa: E402
from bench_fix import plant_faults  # noqa: E402
from bench_merge import split_by_hole  # noqa: E402
from bench_tables import best_time, load_native  # noqa: E402

MB = 1_000_000


def jobs(native, folder: pathlib.Path, size_mb: float):
    """(name, callable, input bytes) of every job at one size."""
    path = make_inputs.ensure(folder / f"bench-{size_mb:g}.ags", size_mb)
    clean_path = make_inputs.ensure(folder / f"bench-{size_mb:g}-clean.ags", size_mb, error_clean=True)
    data, clean = path.read_bytes(), clean_path.read_bytes()
    inputs = our_inputs(native, path)
    tables, edition = inputs["tables"], inputs["edition"]
    faulty, _ = plant_faults(data)
    first, second = split_by_hole(clean)
    revised, _ = revise(clean, key_headings(native))

    def tables_job():
        parsed = native.parse_arrow(path=str(path))
        handle = parsed["_handle"]
        return [handle.table_for(code) for code in parsed["group_order"]]

    return [
        ("parse_arrow", lambda: native.parse_arrow(path=str(path)), len(data)),
        ("run_check", lambda: native.run_check(path=str(path), include_warnings=True), len(data)),
        ("tables", tables_job, len(data)),
        ("emit", lambda: native.emit_ags4_from_arrow_unchecked(
            tables, units=inputs["units"], types=inputs["types"], edition=edition), len(data)),
        ("emit report", lambda: native.emit_ags4_from_arrow(
            tables, mode="report", edition=edition, units=inputs["units"], types=inputs["types"]), len(data)),
        ("fix_file", lambda: native.fix_file(data=faulty), len(faulty)),
        ("merge_files", lambda: native.merge_files([first, second]), len(first) + len(second)),
        ("diff_files", lambda: native.diff_files(clean, revised), len(clean) + len(revised)),
        ("bytes copy", lambda: data[1:], len(data)),
    ]


def page_faults(call) -> int:
    """The page faults of one call of `call` (minor ones: pages found and cleared, no disk)."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    call()
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before


class CacheEvictor:
    """Empties the processor's caches of everything a call read or wrote before: a copy of
    EVICT_BYTES, more than the last-level cache of the machines this runs on, through memory
    faulted in once."""

    EVICT_BYTES = 512 << 20

    def __init__(self) -> None:
        self.source = bytearray(self.EVICT_BYTES)
        self.target = bytearray(self.EVICT_BYTES)

    def __call__(self) -> None:
        self.target[:] = self.source


def best_cold_time(call, evict: CacheEvictor, repeat: int) -> float:
    """Seconds of the best of `repeat` calls, each after the caches were emptied."""
    best = float("inf")
    for _ in range(repeat):
        evict()
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def print_table(title: str, sizes: list[float], rows: dict[str, list[float]], digits: int, growth: bool) -> None:
    heads = "".join(f"{s:>9g} MB" for s in sizes)
    print(f"{title:<14}{heads}" + ("   growth" if growth else ""))
    reference = sizes.index(4.0) if 4.0 in sizes else 0
    for name, figures in rows.items():
        cells = "".join(f"{f:12.{digits}f}" for f in figures)
        print(f"{name:<14}{cells}" + (f"   {figures[-1] / figures[reference]:.2f}x" if growth else ""))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1,4,16,64", help="sizes in MB, comma-separated")
    parser.add_argument("--repeat", type=int, default=2, help="timed loops of a job in each round")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sizes = [float(s) for s in args.sizes.split(",")]
    native = load_native()
    evict = CacheEvictor()
    warm: dict[str, list[float]] = {}
    cold: dict[str, list[float]] = {}
    faults_per_mb: dict[str, list[float]] = {}
    with tempfile.TemporaryDirectory() as tmp:
        by_size = [jobs(native, pathlib.Path(tmp), size) for size in sizes]
        for size, size_jobs in zip(sizes, by_size):
            for name, call, _ in size_jobs:
                result = call()
                if isinstance(result, dict) and not result.get("ok", True):
                    raise RuntimeError(f"{name} failed at {size:g} MB: {str(result)[:300]}")
                warm.setdefault(name, [float("inf")] * len(sizes))
                cold.setdefault(name, [float("inf")] * len(sizes))
        for _ in range(args.rounds):
            for k, size_jobs in enumerate(by_size):
                for name, call, size_bytes in size_jobs:
                    mb = size_bytes / MB
                    warm[name][k] = min(warm[name][k], best_time(call, args.repeat) * 1e3 / mb)
                    cold[name][k] = min(cold[name][k], best_cold_time(call, evict, args.repeat + 1) * 1e3 / mb)
        for k, size_jobs in enumerate(by_size):
            for name, call, size_bytes in size_jobs:
                faults_per_mb.setdefault(name, [0.0] * len(sizes))[k] = page_faults(call) / (size_bytes / MB)
    print_table("warm (ms/MB)", sizes, warm, 2, growth=True)
    print()
    print_table("cold (ms/MB)", sizes, cold, 2, growth=True)
    print()
    print_table("faults per MB", sizes, faults_per_mb, 0, growth=False)


if __name__ == "__main__":
    main()
