"""Writing AGS4 from tables: ours against python-ags4's dataframe_to_AGS4.

Generates the deterministic input of at least 20 MB (bench/make_inputs.py) in
a temporary folder, or reads the file given with --input. Each writer gets the
tables of that file in its own form, made once before timing:

  ours         the typed Arrow tables of parse_arrow + Reading.table_for (with
               the file's UNIT and TYPE rows as units / types), written by
               emit_ags4_from_arrow_unchecked and by emit_ags4_from_arrow in
               report mode (the same bytes, then judged by the validator)
  python-ags4  the DataFrames of AGS4_to_dataframe, written by
               dataframe_to_AGS4 to a file in the temporary folder

It first checks the outputs: our two doors give the same bytes; our document
reads back to the same typed values as the tables it was written from; and
python-ags4 reads our document and its own to the same groups, headings and
DATA row counts. Then it times the three writers on one core and on two (the
process pinned to the first one or two cores it may use), ours and the peer
alternating round by round, and prints the best of --repeat rounds, the spread
over them and the ratios in MB/s of output. python-ags4 writes on one thread;
ours writes a large group on up to 8 threads (one per MB of likely output; one
on a single core) and judges a document of 2 MB or more on up to 5, all
confined to the cores given. Last, ours at four sizes (1, 4 and 16 MB generated, and the input) in
ms per MB of output, on two cores: the time grows with the output, no faster.

Goals: at least 300 MB/s through the unchecked door, and report mode at least
30x python-ags4's MB/s on two cores. Measure a Release build, as the wheel is;
run it as a script, never as a test.

    PYTHONPATH=build/<release-dir>/pkg .venv/bin/python bench/bench_emit.py [--input FILE] [--repeat N]
"""
import argparse
import contextlib
import logging
import os
import pathlib
import platform
import sys
import tempfile
import timeit

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_inputs  # noqa: E402
from bench_tables import load_native  # noqa: E402

LINEAR_SIZES_MB = (1, 4, 16)
OUR_THREADS = "up to 8 writing, 5 judging"
PEER_THREADS = "1"


def our_inputs(native, path):
    parsed = native.parse_arrow(path=str(path))
    if not parsed.get("ok", True):
        raise RuntimeError(f"parse_arrow failed: {parsed}")
    handle = parsed["_handle"]
    tables = [(code, handle.table_for(code, with_keys=False)) for code in parsed["group_order"]]
    units = {c: dict(zip(g["headings"], g["units"])) for c, g in parsed["groups"].items()}
    types = {c: dict(zip(g["headings"], g["types"])) for c, g in parsed["groups"].items()}
    edition = native.run_check(path=str(path))["dict_version"]
    return dict(tables=tables, units=units, types=types, edition=edition)


def writers(native, inputs):
    """Our two doors over the inputs, as calls of no arguments."""
    def unchecked():
        return native.emit_ags4_from_arrow_unchecked(
            inputs["tables"], edition=inputs["edition"], units=inputs["units"], types=inputs["types"])

    def report():
        return native.emit_ags4_from_arrow(inputs["tables"], mode="report", edition=inputs["edition"],
                                           units=inputs["units"], types=inputs["types"])
    return unchecked, report


def shape(ags4, path):
    """python-ags4's reading of a file: {group: (headings, DATA row count)}."""
    frames, headings = ags4.AGS4_to_dataframe(str(path))
    return {g: (sorted(headings[g]), int((f["HEADING"] == "DATA").sum())) for g, f in frames.items()}


def verify(native, ags4, inputs, ours_bytes, report_bytes, ours_file, peer_file):
    assert ours_bytes == report_bytes, "report mode wrote other bytes than the unchecked door"
    back = native.parse_arrow(data=ours_bytes)["_handle"]
    for code, table in inputs["tables"]:
        written = back.table_for(code, with_keys=False)
        for name in table.column_names:
            assert written.column(name).to_pylist() == table.column(name).to_pylist(), (code, name)
    mine, theirs = shape(ags4, ours_file), shape(ags4, peer_file)
    assert mine == theirs, "python-ags4 reads our document and its own differently"
    return sum(rows for _, rows in mine.values())


@contextlib.contextmanager
def pinned(cores):
    """The calling thread (and every thread it starts) confined to `cores`."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def alternating(calls, rounds):
    """Seconds per call of each of `calls` ({label: fn}), round after round, each round timing
    every call in turn (timeit's autorange: a loop of at least 0.2 s, one call for a slower one);
    {label: [seconds per round]}."""
    times = {label: [] for label in calls}
    for _ in range(rounds):
        for label, fn in calls.items():
            number, total = timeit.Timer(fn).autorange()
            times[label].append(total / number)
    return times


def machine():
    model = platform.processor() or platform.machine()
    with contextlib.suppress(OSError):
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}; {os.cpu_count()} cores on the machine, {len(os.sched_getaffinity(0))} usable; " \
           f"load average {os.getloadavg()[0]:.1f}"


def print_timings(cores, times, sizes_mb):
    """One row per writer: best seconds, spread, MB/s of output and threads."""
    print(f"\non {len(cores)} core{'s' if len(cores) > 1 else ''} ({sorted(cores)}), "
          f"best of {len(next(iter(times.values())))} rounds:")
    print(f"{'writer':<32}{'threads':<28}{'seconds':>9}{'spread':>16}{'MB/s':>8}")
    for label, runs in times.items():
        best, worst = min(runs), max(runs)
        threads = PEER_THREADS if label.startswith("python-ags4") else OUR_THREADS
        print(f"{label:<32}{threads:<28}{best:>9.4f}{f'{best:.4f}-{worst:.4f}':>16}{sizes_mb[label] / best:>8.1f}")


def linear_sizes(native, folder, input_path, cores, repeat):
    """Our two doors in ms per MB of output at four sizes, on `cores`."""
    paths = [make_inputs.ensure(folder / f"linear-{mb}.ags", mb) for mb in LINEAR_SIZES_MB] + [input_path]
    print(f"\nours at four sizes on {len(cores)} cores, ms per MB of output (best of {repeat} rounds):")
    print(f"{'output MB':>10}{'unchecked':>12}{'report':>12}")
    with pinned(cores):
        for path in paths:
            unchecked, report = writers(native, our_inputs(native, path))
            mb = len(unchecked()) / 1e6
            times = alternating({"unchecked": unchecked, "report": report}, repeat)
            print(f"{mb:>10.1f}{min(times['unchecked']) * 1e3 / mb:>12.2f}{min(times['report']) * 1e3 / mb:>12.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", type=pathlib.Path, help="an AGS4 file (default: a generated 24 MB one)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds of each timing (default 3)")
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    native = load_native()
    from python_ags4 import AGS4 as ags4

    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 2:
        sys.exit("needs two usable cores")
    print(f"machine: {machine()}")
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        args.input = make_inputs.input_or_generated(args.input, folder)
        print(f"input: {args.input} ({args.input.stat().st_size / 1e6:.1f} MB)")

        inputs = our_inputs(native, args.input)
        frames, headings = ags4.AGS4_to_dataframe(str(args.input))
        peer_file, ours_file = folder / "peer.ags", folder / "ours.ags"
        unchecked, report = writers(native, inputs)

        def peer():
            ags4.dataframe_to_AGS4(frames, headings, str(peer_file))

        ours_bytes = unchecked()
        report_bytes, findings_json, _, _ = report()
        ours_file.write_bytes(ours_bytes)
        peer()
        rows = verify(native, ags4, inputs, ours_bytes, report_bytes, ours_file, peer_file)
        print(f"verified: {len(inputs['tables'])} groups, {rows} DATA rows; same bytes from both doors; "
              f"typed values read back unchanged; python-ags4 reads both documents alike")

        sizes_mb = {"ours, unchecked": len(ours_bytes) / 1e6, "ours, report (judged)": len(ours_bytes) / 1e6,
                    "python-ags4 dataframe_to_AGS4": peer_file.stat().st_size / 1e6}
        calls = {"ours, unchecked": unchecked, "ours, report (judged)": report, "python-ags4 dataframe_to_AGS4": peer}
        ratios = {}
        for cores in ({usable[0]}, set(usable[:2])):
            with pinned(cores):
                times = alternating(calls, args.repeat)
            print_timings(cores, times, sizes_mb)
            rate = {label: sizes_mb[label] / min(runs) for label, runs in times.items()}
            ratios[len(cores)] = (rate["ours, unchecked"], rate["ours, report (judged)"],
                                  rate["python-ags4 dataframe_to_AGS4"])

        print()
        for n, (rate_unchecked, rate_report, rate_peer) in ratios.items():
            where = f"on {n} core{'s' if n > 1 else ''}"
            print(f"{where}: unchecked {rate_unchecked:.0f} MB/s; report / python-ags4 = "
                  f"{rate_report / rate_peer:.1f}x, unchecked / python-ags4 = {rate_unchecked / rate_peer:.1f}x "
                  f"in MB/s (ours {OUR_THREADS}, python-ags4 {PEER_THREADS} thread)")
        rate_unchecked, rate_report, rate_peer = ratios[2]
        print(f"goal, two cores: unchecked >= 300 MB/s {'ok' if rate_unchecked >= 300 else 'MISSED'}; "
              f"report >= 30x python-ags4 {'ok' if rate_report / rate_peer >= 30 else 'MISSED'}")

        linear_sizes(native, folder, args.input, set(usable[:2]), args.repeat)


if __name__ == "__main__":
    main()
