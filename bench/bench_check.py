"""run_check against python-ags4's check_file: a large generated file and a 10 kB file.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/bench_check.py [--mb 20]

Verifies first (both tools must agree that the inputs pass the line-format
rules), then times both with timeit.autorange and prints throughput ratios.
The large input comes from bench/make_inputs.py when present, else from the
small generator here. Nothing is committed; inputs go to a temporary folder.
"""
from __future__ import annotations

import argparse
import contextlib
import importlib.util
import io
import pathlib
import sys
import tempfile

from bench_tables import best_time
from quendril import _quendril_native as native

HERE = pathlib.Path(__file__).resolve().parent


def generated(target_bytes: int) -> bytes:
    spec = importlib.util.spec_from_file_location("make_inputs", HERE / "make_inputs.py")
    if spec and (HERE / "make_inputs.py").exists():
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for name in ("make_document", "generate", "make_ags"):
            if hasattr(module, name):
                out = getattr(module, name)(target_bytes)
                return out if isinstance(out, bytes) else out.encode()
    fixture = (HERE.parent / "tests" / "fixtures" / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    rows = []
    size, i = len(fixture), 0
    while size < target_bytes:
        row = f'"DATA","BH{i:07d}","CP","{523000 + i % 997}.25","{178000 + i % 991}.50","{i % 50}.30","{i % 40}.75"\r\n'
        rows.append(row)
        size += len(row)
        i += 1
    return (fixture + "".join(rows)).encode()


def python_ags4_check(path: pathlib.Path):
    from python_ags4 import AGS4

    # It reports progress on stdout and logs warnings ("DICT group not found ...") on stderr.
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return AGS4.check_file(str(path))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--mb", type=float, default=20.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        inputs = {
            "large": pathlib.Path(tmp) / "large.ags",
            "10 kB": pathlib.Path(tmp) / "small.ags",
        }
        inputs["large"].write_bytes(generated(int(args.mb * 1e6)))
        inputs["10 kB"].write_bytes(generated(10_000))
        print(f"{'input':8} {'bytes':>12} {'ours s':>10} {'python-ags4 s':>14} {'ratio':>8}")
        for label, path in inputs.items():
            ours = native.run_check(path=str(path))
            theirs = python_ags4_check(path)
            line_rules = {"AGS Format Rule 2a", "AGS Format Rule 3", "AGS Format Rule 4", "AGS Format Rule 5"}
            if ours["ok"] is not True or any(f["rule"] in line_rules for f in ours["findings"]) or \
                    any(k in line_rules for k in theirs):
                sys.exit(f"{label}: the two checks disagree on the line-format rules; not timing")
            t_ours = best_time(lambda: native.run_check(path=str(path)), 5)
            t_theirs = best_time(lambda: python_ags4_check(path), 1)
            print(f"{label:8} {path.stat().st_size:>12,} {t_ours:>10.4f} {t_theirs:>14.4f} {t_theirs / t_ours:>7.0f}x")


if __name__ == "__main__":
    main()
