"""Spreadsheet benchmark: AGS4 to XLSX and back against python-ags4, and
reading our XLSX against python-calamine, on one generated AGS4 file.

Generates a deterministic input of at least 5 MB (bench/make_inputs.py),
checks first that the conversions agree (python-ags4 and we read our workbook
back to the same groups, headings and row counts; python-calamine sees our
sheets, rows and cell texts as we wrote them), then times, best of --repeat:
  - AGS4 file to XLSX file: ags4_to_excel against python-ags4's AGS4_to_excel,
  - XLSX file to AGS4 file, both reading our workbook: excel_to_ags4 against
    python-ags4's excel_to_AGS4,
  - reading our workbook in memory: xlsx_bytes_to_ags4 (the whole conversion)
    against python-calamine loading every sheet into Python values,
and prints the seconds and the ratios. Measure a Release build, as the wheel is.

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/bench_sheets.py [--size-mb 6] [--repeat 3]
"""
from __future__ import annotations

import argparse
import io
import logging
import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_inputs  # noqa: E402
from bench_tables import best_time  # noqa: E402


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mb", type=float, default=6)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    logging.disable(logging.CRITICAL)
    from python_ags4 import AGS4
    from quendril import _quendril_native as native

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        source = tmp / "in.ags"
        make_inputs.ensure(source, args.size_mb)
        data = source.read_bytes()
        ours_xlsx, peer_xlsx = tmp / "ours.xlsx", tmp / "peer.xlsx"
        ours_back, peer_back = tmp / "ours_back.ags", tmp / "peer_back.ags"

        # Verify before timing.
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

        rows = [
            ("AGS4 -> XLSX (files)",
             best_time(lambda: native.ags4_to_excel(str(source), str(ours_xlsx)), args.repeat),
             best_time(lambda: AGS4.AGS4_to_excel(str(source), str(peer_xlsx)), args.repeat)),
            ("XLSX -> AGS4 (files, our workbook)",
             best_time(lambda: native.excel_to_ags4(str(ours_xlsx), str(ours_back)), args.repeat),
             best_time(lambda: AGS4.excel_to_AGS4(str(ours_xlsx), str(peer_back)), args.repeat)),
            ("read our XLSX (memory) vs python-calamine",
             best_time(lambda: native.xlsx_bytes_to_ags4(workbook), args.repeat),
             best_time(lambda: calamine_read(workbook), args.repeat)),
        ]
        print(f"input {len(data) / 1e6:.1f} MB AGS4, workbook {len(workbook) / 1e6:.1f} MB")
        print(f"{'':42} {'ours s':>8} {'peer s':>8} {'peer/ours':>10}")
        for label, ours, peer in rows:
            print(f"{label:42} {ours:8.3f} {peer:8.3f} {peer / ours:9.1f}x")


if __name__ == "__main__":
    main()
