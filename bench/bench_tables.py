"""Typed tables of AGS4 files: ours against pyarrow.csv and python-ags4.

Inputs, each read from its file as the peers read it:
  bench        the deterministic generated input of about 24 MB (bench/make_inputs.py), or --input
  real-shaped  the largest real delivery of the shared corpus with each group's DATA rows
               repeated to about 24 MB (make_inputs.real_shaped): many mid-size groups with
               real keys, units and types (skipped without the corpus)
  corpus       every real delivery of the shared corpus on its own, with a summary (skipped
               without the corpus; --no-corpus leaves it out)

Jobs:
  ours         parse_arrow(path=...) and Reading.table_for(code) for every group
  pyarrow.csv  pyarrow.csv.read_csv (use_threads=False) over the same groups, each written
               beforehand as a plain CSV file of its DATA rows (bench and real-shaped only)
  python-ags4  AGS4_to_dataframe + convert_to_numeric for every group

Threads: ours makes the row identifiers of a group of 2,048 rows or more on a second thread
beside the group's columns (two cores at most); the peers use one thread. "ours, 1 core" is
ours again with the process pinned to one core, so that nothing runs beside.

Each input is checked first: the three agree on the groups and row counts, and ours and
pyarrow.csv on numeric columns. Then ours and each peer are timed in alternating rounds
(--repeat rounds, each timing ours, then each peer: timeit's autorange count, best round
wins) and the seconds, ms/MB and ratios printed. Goals: at most 1.5x pyarrow.csv's time and
at least 30x faster than python-ags4. Run it as a script; it is never a test.

    PYTHONPATH=build/rel-NAME/pkg .venv/bin/python bench/bench_tables.py [--input FILE] [--repeat N] [--no-corpus]
"""
import argparse
import math
import pathlib
import sys
import tempfile
import timeit

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_inputs  # noqa: E402


def load_native():
    try:
        from quendril import _quendril_native
    except ImportError:
        sys.exit("build the module first (scripts/dev.sh NAME) and put build/dev-NAME/pkg on PYTHONPATH")
    return _quendril_native


def ours(native, path):
    result = native.parse_arrow(path=str(path))
    if not result.get("ok", True):
        raise RuntimeError(f"parse_arrow failed: {result}")
    handle = result["_handle"]
    return {code: handle.table_for(code) for code in result["group_order"]}


def write_group_csvs(ags4, path, folder):
    """One plain CSV per group (headings, then DATA rows); returns {code: csv path}."""
    frames, _ = ags4.AGS4_to_dataframe(str(path))
    paths = {}
    for code, frame in frames.items():
        rows = frame[frame["HEADING"] == "DATA"].drop(columns=["HEADING"])
        target = pathlib.Path(folder) / f"{code}.csv"
        rows.to_csv(target, index=False)
        paths[code] = target
    return paths


def pyarrow_csv(csv, paths):
    options = csv.ReadOptions(use_threads=False)
    return {code: csv.read_csv(p, read_options=options) for code, p in paths.items()}


def python_ags4(ags4, path):
    frames, _ = ags4.AGS4_to_dataframe(str(path))
    return {code: ags4.convert_to_numeric(frame) for code, frame in frames.items()}


def verify(mine, peer_csv, peer_ags4):
    """Our tables against both peers: same groups, same row counts, same numbers."""
    assert set(mine) == set(peer_csv) == set(peer_ags4), (sorted(mine), sorted(peer_csv), sorted(peer_ags4))
    checked = 0
    for code, table in mine.items():
        csv_table = peer_csv[code]
        assert table.num_rows == csv_table.num_rows, (code, table.num_rows, csv_table.num_rows)
        data_rows = int((peer_ags4[code]["HEADING"] == "DATA").sum())
        assert table.num_rows == data_rows, (code, table.num_rows, data_rows)
        for name in csv_table.column_names:
            if name not in table.column_names:
                continue
            ours_col = table.column(name)
            peer_col = csv_table.column(name)
            if not (str(ours_col.type) in ("double", "int64") and str(peer_col.type) in ("double", "int64")):
                continue
            for a, b in zip(ours_col.to_pylist(), peer_col.to_pylist()):
                if a is None or b is None:
                    continue
                assert math.isclose(float(a), float(b), rel_tol=1e-12, abs_tol=0.0), (code, name, a, b)
            checked += 1
    return checked


def best_time(fn, repeat):
    """Seconds per call, the one timer of the benchmarks: timeit's autorange picks the loop
    count (a loop of at least 0.2 s; one call for a slower one), and the best of `repeat`
    such loops, the autorange one included, wins."""
    timer = timeit.Timer(fn)
    number, total = timer.autorange()
    if repeat > 1:
        total = min([total, *timer.repeat(repeat=repeat - 1, number=number)])
    return total / number


def input_arguments(description, error_clean=False):
    """The arguments of a benchmark over one AGS4 file, parsed: --input (default: a generated
    24 MB document, `error_clean` as make_inputs takes it) and --repeat. Also returns the
    temporary folder that holds the generated input, for the benchmark's own files too; it
    lasts as long as the returned object."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--input", type=pathlib.Path, help="an AGS4 file (default: a generated 24 MB one)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    generated = tempfile.TemporaryDirectory()
    args.input = make_inputs.input_or_generated(args.input, pathlib.Path(generated.name), error_clean=error_clean)
    return args, generated


def print_throughput(timings, size, goal_mb_per_s):
    """Seconds, MB/s over `size` bytes and the multiple of the first row's time, one row per
    (label, seconds) of `timings` (ours first), then whether ours meets the goal."""
    mine = timings[0][1]
    print(f"{'':24}{'seconds':>10}{'MB/s':>10}{'x ours':>10}")
    for label, seconds in timings:
        print(f"{label:24}{seconds:10.3f}{size / 1e6 / seconds:10.0f}{seconds / mine:10.2f}")
    print(f"goal: ours at least {goal_mb_per_s} MB/s: {'met' if size / 1e6 / mine >= goal_mb_per_s else 'NOT met'}")


def alternating(jobs, rounds):
    """Seconds per call of each (label, fn) of `jobs`, timed in turn in every round: timeit's
    autorange picks each job's loop count in the first round (a loop of at least 0.2 s, one
    call for a slower job), and each job's best round wins. Alternating keeps a slow spell of a
    shared machine from falling on one side only."""
    timers = {label: timeit.Timer(fn) for label, fn in jobs}
    numbers, best = {}, {}
    for _ in range(rounds):
        for label, _fn in jobs:
            if label not in numbers:
                numbers[label], total = timers[label].autorange()
            else:
                total = timers[label].timeit(numbers[label])
            best[label] = min(best.get(label, math.inf), total / numbers[label])
    return best


def on_one_core(fn):
    """fn() with this thread (and the threads it starts) pinned to one of its cores."""
    import os

    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    try:
        return fn()
    finally:
        os.sched_setaffinity(0, cores)


def quiet(fn):
    """fn() with python-ags4's prints and warnings kept off the report."""
    import contextlib
    import io
    import warnings

    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        warnings.simplefilter("ignore")
        return fn()


def measure_input(native, csv, ags4, label, path, rounds):
    """One input: checked, then ours (on every core and on one), pyarrow.csv and python-ags4
    timed in alternating rounds, and parse_arrow and table_for alone; prints the figures."""
    size = path.stat().st_size
    with tempfile.TemporaryDirectory() as folder:
        paths = quiet(lambda: write_group_csvs(ags4, path, folder))
        mine = ours(native, path)
        checked = verify(mine, pyarrow_csv(csv, paths), quiet(lambda: python_ags4(ags4, path)))
        rows = sum(t.num_rows for t in mine.values())
        print(f"{label}: {path.name}, {size / 1e6:.1f} MB, {len(mine)} groups, {rows} rows; "
              f"{checked} numeric columns equal to pyarrow.csv's")
        t = alternating([("ours", lambda: ours(native, path)),
                         ("pyarrow.csv", lambda: pyarrow_csv(csv, paths)),
                         ("python-ags4", lambda: quiet(lambda: python_ags4(ags4, path)))], rounds)
        t["ours, 1 core"] = on_one_core(lambda: alternating([("ours", lambda: ours(native, path))], rounds)["ours"])
        parsed = native.parse_arrow(path=str(path))
        handle, codes = parsed["_handle"], parsed["group_order"]
        parts = alternating([("parse_arrow", lambda: native.parse_arrow(path=str(path))),
                             ("table_for", lambda: [handle.table_for(code) for code in codes])], rounds)
    mb = size / 1e6
    for job in ("ours", "ours, 1 core", "pyarrow.csv", "python-ags4"):
        print(f"  {job:<14}{t[job]:>10.4f} s{t[job] * 1e3 / mb:>8.2f} ms/MB")
    print(f"  ours: parse_arrow alone {parts['parse_arrow']:.4f} s, table_for of every group alone "
          f"{parts['table_for']:.4f} s")
    vs_csv = t["ours"] / t["pyarrow.csv"]
    vs_ags4 = t["python-ags4"] / t["ours"]
    vs_ags4_one = t["python-ags4"] / t["ours, 1 core"]
    print(f"  ours / pyarrow.csv = {vs_csv:.2f}x (goal <= 1.5x) {'ok' if vs_csv <= 1.5 else 'MISSED'}")
    print(f"  python-ags4 / ours = {vs_ags4:.1f}x (goal >= 30x) {'ok' if vs_ags4 >= 30 else 'MISSED'}; "
          f"on one core {vs_ags4_one:.1f}x")


def measure_corpus(native, ags4, folder, rounds):
    """Every real delivery of `folder` on its own, checked (the same groups and row counts as
    python-ags4's), then ours and python-ags4 alternating; one line a file, then the least,
    the geometric mean and the ratio of the total times."""
    print(f"corpus: {folder}")
    ratios, mine_total, peer_total = [], 0.0, 0.0
    for path in sorted(folder.glob("*.ags")):
        try:
            peer = quiet(lambda: python_ags4(ags4, path))
        except Exception as e:  # python-ags4 refuses some real files
            print(f"  {path.name[:40]:<40} skipped: python-ags4 refuses it ({type(e).__name__})")
            continue
        mine = ours(native, path)
        assert set(mine) == set(peer), (path, sorted(mine), sorted(peer))
        for code, table in mine.items():
            assert table.num_rows == int((peer[code]["HEADING"] == "DATA").sum()), (path, code)
        t = alternating([("ours", lambda: ours(native, path)),
                         ("python-ags4", lambda: quiet(lambda: python_ags4(ags4, path)))], rounds)
        size = path.stat().st_size
        ratio = t["python-ags4"] / t["ours"]
        ratios.append(ratio)
        mine_total += t["ours"]
        peer_total += t["python-ags4"]
        print(f"  {path.name[:40]:<40}{size / 1e6:>6.2f} MB {t['ours'] * 1e3:>8.2f} ms "
              f"{t['ours'] * 1e3 / (size / 1e6):>6.2f} ms/MB  python-ags4 {t['python-ags4'] * 1e3:>8.1f} ms  {ratio:>5.1f}x")
    if ratios:
        mean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        print(f"  {len(ratios)} files: python-ags4 / ours least {min(ratios):.1f}x, geometric mean {mean:.1f}x, "
              f"total times {peer_total / mine_total:.1f}x (goal >= 30x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", type=pathlib.Path, help="an AGS4 file (default: a generated 24 MB one)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds of alternating timings")
    parser.add_argument("--no-corpus", action="store_true", help="leave out the real deliveries one by one")
    args = parser.parse_args()

    native = load_native()
    import pyarrow.csv as csv
    from python_ags4 import AGS4 as ags4

    with tempfile.TemporaryDirectory() as generated:
        folder = pathlib.Path(generated)
        inputs = [("bench", make_inputs.input_or_generated(args.input, folder))]
        source = make_inputs.real_source()
        if source is not None:
            shaped = folder / f"real-shaped-{source.stem}.ags"
            shaped.write_bytes(make_inputs.real_shaped(source.read_bytes(), 24 * 1024 * 1024))
            inputs.append(("real-shaped", shaped))
        else:
            print("real-shaped: skipped, no corpus of real deliveries")
        for label, path in inputs:
            measure_input(native, csv, ags4, label, path, args.repeat)
        if source is not None and not args.no_corpus:
            measure_corpus(native, ags4, source.parent, args.repeat)


if __name__ == "__main__":
    main()
