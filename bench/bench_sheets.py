"""Spreadsheet benchmark: AGS4 to XLSX and back against python-ags4, reading our XLSX against
python-calamine, our time per MB at four sizes, and the XLSX writer's peak memory.

Generates a deterministic AGS4 input of --size-mb MiB (bench/make_inputs.py), checks first
that the conversions agree (python-ags4 and we read our workbook back to the same groups,
headings and row counts; python-calamine sees our sheets, rows and cell texts as we wrote
them), then times each job in --repeat rounds, ours and the peer alternating within a round,
and keeps the best of each:
  - AGS4 file to XLSX file: ags4_to_excel against python-ags4's AGS4_to_excel (goal 20x),
  - XLSX file to AGS4 file, both reading our workbook: excel_to_ags4 against python-ags4's
    excel_to_AGS4 (goal 20x),
  - reading our workbook in memory: xlsx_bytes_to_ags4 (the whole conversion) against
    python-calamine loading every sheet into Python values (goal: no slower),
and prints the seconds, our milliseconds per MB of AGS4 text, the ratios and the goals. Then
ours alone at a quarter, half, once and twice the input size, in ms per MB (a job whose
figure grows with the size grows faster than its input), and the peak memory of one
ags4_to_excel in a fresh interpreter as a multiple of the AGS4 file, for the generated input
and for every --real file (the figure quoted for real deliveries). Every job here, ours and
the peers', runs on one thread. With --grown the three jobs are also timed on a file of the
same size grown from the corpus's largest real delivery that is valid UTF-8 (its groups'
rows repeated): real
deliveries have fewer, longer text cells than the generated file. Measure a Release build, as the wheel is, pinned to the same
cores as the figures it is compared with.

    PYTHONPATH=build/rel-<name>/pkg .venv/bin/python bench/bench_sheets.py \\
        [--size-mb 6] [--repeat 3] [--grown] [--real FILE ...]
"""
from __future__ import annotations

import argparse
import io
import json
import logging
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_inputs  # noqa: E402
from bench_tables import best_time  # noqa: E402
from high_water import runner  # noqa: E402

GOAL_RATIO = 20.0

# One ags4_to_excel in a fresh interpreter: the peak resident memory it adds, in KiB.
PEAK_RUNNER = r"""
import json, sys
from quendril import _quendril_native as native
from high_water import high_water_kib
base = high_water_kib()
native.ags4_to_excel(sys.argv[1], sys.argv[2])
print(json.dumps({"peak_kib": high_water_kib() - base}))
"""


def groups_of(path):
    """python-ags4's reading of an AGS4 file: {group: (columns, DATA row count)}; its
    columns start with the tag column "HEADING", its rows with UNIT and TYPE."""
    from python_ags4 import AGS4
    tables, _ = AGS4.AGS4_to_dataframe(str(path))
    return {g: (list(t.columns), len(t) - 2) for g, t in tables.items()}


def calamine_read(workbook):
    from python_calamine import CalamineWorkbook
    book = CalamineWorkbook.from_filelike(io.BytesIO(workbook))
    return {name: book.get_sheet_by_name(name).to_python() for name in book.sheet_names}


def verify(native, source, tmp):
    """Our round trip, python-ags4's reading of our workbook and python-calamine's must agree
    before anything is timed. Returns our workbook's bytes."""
    from python_ags4 import AGS4
    ours_xlsx, ours_back, peer_back = tmp / "ours.xlsx", tmp / "ours_back.ags", tmp / "peer_back.ags"
    native.ags4_to_excel(str(source), str(ours_xlsx))
    native.excel_to_ags4(str(ours_xlsx), str(ours_back))
    AGS4.excel_to_AGS4(str(ours_xlsx), str(peer_back))
    want = groups_of(source)
    assert groups_of(ours_back) == want, "our round trip lost groups, headings or rows"
    assert groups_of(peer_back) == want, "python-ags4 reads our workbook differently"
    workbook = ours_xlsx.read_bytes()
    sheets = calamine_read(workbook)
    assert list(sheets) == list(want), "python-calamine sees other sheets"
    for name, rows in sheets.items():
        assert len(rows) == want[name][1] + 3, f"python-calamine sees other rows in {name}"
        assert rows[0] == want[name][0], f"python-calamine sees other headings in {name}"  # "HEADING" first
    return workbook


def alternating(ours, peer, rounds):
    """Best seconds of `ours` and of `peer`, timed in turn in each of `rounds` rounds, so that
    a change in the machine's load reaches both."""
    best_ours = best_peer = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, best_time(ours, 1))
        best_peer = min(best_peer, best_time(peer, 1))
    return best_ours, best_peer


def per_mb(seconds, size):
    return seconds * 1e3 / (size / 1e6)


def scaling(native, tmp, size_mb, repeat):
    """Our ms per MB of AGS4 text, each direction, at four sizes around the input's."""
    print(f"\nours alone, ms per MB of AGS4 text (best of {repeat}):")
    print(f"{'AGS4 MB':>8} {'AGS4 -> XLSX':>14} {'XLSX -> AGS4':>14}")
    for factor in (0.25, 0.5, 1, 2):
        source = tmp / f"scale-{factor}.ags"
        make_inputs.ensure(source, max(size_mb * factor, 1))
        size = source.stat().st_size
        xlsx, back = tmp / f"scale-{factor}.xlsx", tmp / f"scale-{factor}.back.ags"
        to_xlsx = best_time(lambda: native.ags4_to_excel(str(source), str(xlsx)), repeat)
        to_ags4 = best_time(lambda: native.excel_to_ags4(str(xlsx), str(back)), repeat)
        print(f"{size / 1e6:8.1f} {per_mb(to_xlsx, size):14.1f} {per_mb(to_ags4, size):14.1f}")


def print_peak(path, tmp):
    """The peak of one ags4_to_excel of `path`, as a multiple of its size, or its refusal."""
    out = subprocess.run([sys.executable, "-c", runner(PEAK_RUNNER), str(path), str(tmp / "peak.xlsx")],
                         capture_output=True, text=True)
    shown = f"{path.name} ({path.stat().st_size / 1e6:.1f} MB)"
    if out.returncode != 0:
        print(f"  refused: {shown}: {out.stderr.strip().splitlines()[-1]}")
        return
    print(f"  {json.loads(out.stdout)['peak_kib'] * 1024 / path.stat().st_size:5.1f}x  {shown}")


def utf8_real_source():
    """The largest real delivery of the corpus that is valid UTF-8 (the converter refuses
    other bytes), or None."""
    for path in sorted(make_inputs.CORPUS_REAL.glob("*.ags"), key=lambda p: (-p.stat().st_size, p.name)):
        try:
            path.read_bytes().decode("utf-8")
        except UnicodeDecodeError:
            continue
        return path
    return None


def time_conversions(native, AGS4, source, tmp, repeat, shape):
    """Times the three jobs on `source` once its conversions are verified, and prints them."""
    size = source.stat().st_size
    workbook = verify(native, source, tmp)
    ours_xlsx, peer_xlsx = tmp / "ours.xlsx", tmp / "peer.xlsx"
    ours_back, peer_back = tmp / "ours_back.ags", tmp / "peer_back.ags"
    rows = [
        ("AGS4 -> XLSX (files)", GOAL_RATIO, *alternating(
            lambda: native.ags4_to_excel(str(source), str(ours_xlsx)),
            lambda: AGS4.AGS4_to_excel(str(source), str(peer_xlsx)), repeat)),
        ("XLSX -> AGS4 (files, our workbook)", GOAL_RATIO, *alternating(
            lambda: native.excel_to_ags4(str(ours_xlsx), str(ours_back)),
            lambda: AGS4.excel_to_AGS4(str(ours_xlsx), str(peer_back)), repeat)),
        ("read our XLSX (memory) vs python-calamine", 1.0, *alternating(
            lambda: native.xlsx_bytes_to_ags4(workbook),
            lambda: calamine_read(workbook), repeat)),
    ]
    print(time.strftime("%Y-%m-%d %H:%M"), f"input {size / 1e6:.1f} MB AGS4 ({shape}), workbook"
          f" {len(workbook) / 1e6:.1f} MB; best of {repeat} rounds, ours and the peer in turn")
    print(f"{'':42} {'ours s':>8} {'ms/MB':>7} {'peer s':>8} {'peer/ours':>10} {'goal':>6}")
    for label, goal, ours, peer in rows:
        ratio = peer / ours
        verdict = "met" if ratio >= goal else "NOT met"
        print(f"{label:42} {ours:8.3f} {per_mb(ours, size):7.1f} {peer:8.3f} {ratio:9.1f}x"
              f" {goal:5.0f}x {verdict}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mb", type=float, default=6)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--real", type=pathlib.Path, action="append", default=[],
                    help="a real AGS4 delivery whose peak memory multiple to print (repeatable)")
    ap.add_argument("--grown", action="store_true",
                    help="also time the jobs on a file of the same size grown from the corpus's largest real"
                         " delivery that is valid UTF-8 (make_inputs.real_shaped)")
    args = ap.parse_args()
    logging.disable(logging.CRITICAL)
    from python_ags4 import AGS4
    from quendril import _quendril_native as native

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        source = tmp / "in.ags"
        make_inputs.ensure(source, args.size_mb)
        time_conversions(native, AGS4, source, tmp, args.repeat, "generated")
        grown = None
        if args.grown:
            real = utf8_real_source()
            if real is None:
                sys.exit(f"--grown needs a real delivery in {make_inputs.CORPUS_REAL}")
            grown = tmp / "grown.ags"
            grown.write_bytes(make_inputs.real_shaped(real.read_bytes(), int(args.size_mb * 1024 * 1024)))
            print()
            time_conversions(native, AGS4, grown, tmp, args.repeat, f"grown from {real.name}")

        scaling(native, tmp, args.size_mb, args.repeat)

        print("\npeak memory of one ags4_to_excel (fresh interpreter), times the AGS4 file:")
        for path in [source, *([grown] if grown else []), *args.real]:
            print_peak(path, tmp)


if __name__ == "__main__":
    main()
