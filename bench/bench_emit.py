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
DATA row counts. Then it times each writer (best of --repeat) and prints MB/s
of output and the ratios. Goals: at least 300 MB/s through the unchecked door,
and report mode at least 30x python-ags4's MB/s. Measure a Release build, as
the wheel is; run it as a script, never as a test.

    PYTHONPATH=build/<release-dir>/pkg .venv/bin/python bench/bench_emit.py [--input FILE] [--repeat N]
"""
import argparse
import logging
import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_inputs  # noqa: E402
from bench_tables import best_time, load_native  # noqa: E402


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", type=pathlib.Path, help="an AGS4 file (default: a generated 24 MB one)")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    native = load_native()
    from python_ags4 import AGS4 as ags4

    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        args.input = make_inputs.input_or_generated(args.input, folder)
        print(f"input: {args.input} ({args.input.stat().st_size / 1e6:.1f} MB)")

        inputs = our_inputs(native, args.input)
        frames, headings = ags4.AGS4_to_dataframe(str(args.input))
        peer_file, ours_file = folder / "peer.ags", folder / "ours.ags"

        def unchecked():
            return native.emit_ags4_from_arrow_unchecked(
                inputs["tables"], edition=inputs["edition"], units=inputs["units"], types=inputs["types"])

        def report():
            return native.emit_ags4_from_arrow(inputs["tables"], mode="report", edition=inputs["edition"],
                                               units=inputs["units"], types=inputs["types"])

        def peer():
            ags4.dataframe_to_AGS4(frames, headings, str(peer_file))

        ours_bytes = unchecked()
        report_bytes, findings_json, _, _ = report()
        ours_file.write_bytes(ours_bytes)
        peer()
        rows = verify(native, ags4, inputs, ours_bytes, report_bytes, ours_file, peer_file)
        print(f"verified: {len(inputs['tables'])} groups, {rows} DATA rows; same bytes from both doors; "
              f"typed values read back unchanged; python-ags4 reads both documents alike")

        t_unchecked = best_time(unchecked, args.repeat)
        t_report = best_time(report, args.repeat)
        t_peer = best_time(peer, max(1, args.repeat // 2))
        ours_mb, peer_mb = len(ours_bytes) / 1e6, peer_file.stat().st_size / 1e6

    print(f"{'writer':<34}{'seconds':>10}{'MB out':>9}{'MB/s':>9}")
    rows = [("ours, unchecked", t_unchecked, ours_mb), ("ours, report (judged)", t_report, ours_mb),
            ("python-ags4 dataframe_to_AGS4", t_peer, peer_mb)]
    for label, t, mb in rows:
        print(f"{label:<34}{t:>10.4f}{mb:>9.1f}{mb / t:>9.1f}")
    rate_unchecked, rate_report, rate_peer = ours_mb / t_unchecked, ours_mb / t_report, peer_mb / t_peer
    print(f"unchecked: {rate_unchecked:.0f} MB/s (goal >= 300) {'ok' if rate_unchecked >= 300 else 'MISSED'}")
    print(f"report / python-ags4 = {rate_report / rate_peer:.1f}x in MB/s (goal >= 30x) "
          f"{'ok' if rate_report / rate_peer >= 30 else 'MISSED'}")
    print(f"unchecked / python-ags4 = {rate_unchecked / rate_peer:.1f}x in MB/s")


if __name__ == "__main__":
    main()
