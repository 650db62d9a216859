"""Typed tables of a large AGS4 file: ours against pyarrow.csv and python-ags4.

Generates the deterministic input of at least 20 MB (bench/make_inputs.py) in
a temporary folder, or reads the file given with --input, then in one run:

  ours         parse_arrow(path=...) and Reading.table_for(code) for every group
  pyarrow.csv  pyarrow.csv.read_csv (use_threads=False) over the same groups,
               each written beforehand as a plain CSV file of its DATA rows
  python-ags4  AGS4_to_dataframe + convert_to_numeric for every group

It first checks that the three agree on the groups and row counts (and ours
against pyarrow on numeric columns), then times each with timeit's autorange
and prints seconds and ratios. Goals: at most 1.5x pyarrow.csv's time and at
least 30x faster than python-ags4. Run it as a script; it is never a test.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/bench_tables.py [--input FILE] [--repeat N]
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
    return best_times([fn], repeat)[0]


def best_times(fns, repeat):
    """best_time of each of `fns`, their loops taken in turn (one loop of each, then the next
    round), so that a machine whose load changes during the run weighs on all of them alike:
    for comparing ours with a peer."""
    timers = [timeit.Timer(fn) for fn in fns]
    runs = [timer.autorange() for timer in timers]
    numbers = [number for number, _ in runs]
    best = [total for _, total in runs]
    for _ in range(repeat - 1):
        for i, (timer, number) in enumerate(zip(timers, numbers)):
            best[i] = min(best[i], timer.timeit(number=number))
    return [total / number for total, number in zip(best, numbers)]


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


def main():
    args, _generated = input_arguments(__doc__.splitlines()[0])

    native = load_native()
    import pyarrow.csv as csv
    from python_ags4 import AGS4 as ags4

    data = args.input.read_bytes()
    print(f"input: {args.input} ({len(data) / 1e6:.1f} MB)")
    with tempfile.TemporaryDirectory() as folder:
        paths = write_group_csvs(ags4, args.input, folder)
        mine = ours(native, args.input)
        checked = verify(mine, pyarrow_csv(csv, paths), python_ags4(ags4, args.input))
        rows = sum(t.num_rows for t in mine.values())
        print(f"verified: {len(mine)} groups, {rows} rows, {checked} numeric columns equal to pyarrow.csv's")

        # Every reader starts from the file, as the peers do.
        t_ours = best_time(lambda: ours(native, args.input), args.repeat)
        t_parse = best_time(lambda: native.parse_arrow(path=str(args.input)), args.repeat)
        parsed = native.parse_arrow(path=str(args.input))
        handle, codes = parsed["_handle"], parsed["group_order"]
        t_tables = best_time(lambda: [handle.table_for(code) for code in codes], args.repeat)
        t_csv = best_time(lambda: pyarrow_csv(csv, paths), args.repeat)
        t_ags4 = best_time(lambda: python_ags4(ags4, args.input), 1)

    print(f"{'reader':<14}{'seconds':>10}{'MB/s':>10}")
    for label, t in (("ours", t_ours), ("pyarrow.csv", t_csv), ("python-ags4", t_ags4)):
        print(f"{label:<14}{t:>10.4f}{len(data) / 1e6 / t:>10.1f}")
    print(f"ours: parse_arrow alone {t_parse:.4f} s, table_for of every group alone {t_tables:.4f} s")
    vs_csv = t_ours / t_csv
    vs_ags4 = t_ags4 / t_ours
    print(f"ours / pyarrow.csv = {vs_csv:.2f}x (goal <= 1.5x) {'ok' if vs_csv <= 1.5 else 'MISSED'}")
    print(f"python-ags4 / ours = {vs_ags4:.1f}x (goal >= 30x) {'ok' if vs_ags4 >= 30 else 'MISSED'}")


if __name__ == "__main__":
    main()
