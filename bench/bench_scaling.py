"""How every call's cost grows with documents whose own DICT defines much: each shape built at
1x, 4x and 16x of its size, each call timed in a fresh process (the best of --repeat), and its
time per MB printed against the 1x's. A call whose cost follows its input keeps that within 2x
across 16x the input; one over it is flagged "OVER 2x".

  wide_dict_group     one group of n headings, each defined by a DICT row of the file, and one
                      DATA row holding 1.5 under each (2DP: a rounding for fix_file)
  dict_defined_groups n groups the file's DICT defines under LOCA, keyed by LOCA_ID and a depth
                      of their own, two rows each
  borrowed_headings   a group of n headings that another group, which the DICT defines with
                      them, lends (named with its code)
  many_key_headings   a group of n KEY headings the DICT defines (2DP, 1.5 under each) and a child
                      group naming it by all of them, with eight rows
  one_code_many_headings
                      n groups, each with a PA heading of its own holding the code T, which ABBR
                      declares under each heading beside U; fix_file recodes T to U under every
                      heading (one code under many headings of one length)

The calls: run_check, fix_file, parse_arrow and then table_for of every group (tables),
merge_files of the document and a twin whose depths differ, with row_order="key" (merge_key),
and diff_files of the two (diff).

Run it as a script against a Release build; it is never a test.

    PYTHONPATH=build/release-NAME/pkg .venv/bin/python bench/bench_scaling.py [--shapes NAME,...]
        [--scales 1,4,16] [--repeat 3] [--timeout 600]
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
from make_inputs import LOCA_BH1, _group, _preamble  # noqa: E402

CODE_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def suffix(i: int) -> str:
    """Four letters or digits, one set for each i below 36 ** 4 (heading names stay within 9 characters)."""
    return "".join(CODE_LETTERS[i // 36 ** k % 36] for k in (3, 2, 1, 0))


def group_code(i: int) -> str:
    """Z and three capital letters (17,576 codes)."""
    return "Z" + "".join(chr(65 + i // 26 ** k % 26) for k in (2, 1, 0))


def wide_dict_group(n: int, twin: int) -> bytes:
    headings = [("LOCA_ID", "KEY", "ID")] + [(f"ZWID_{suffix(i)}", "", "2DP") for i in range(n)]
    body = _group("ZWID", [h[0] for h in headings], ["", *["m"] * n], ["ID", *["2DP"] * n],
                  [["BH1", *[f"{twin}.5"] * n]])
    return (_preamble([("ZWID", "LOCA", headings)], units=[("m", "metre")]) + LOCA_BH1 + body).encode()


def dict_defined_groups(n: int, twin: int) -> bytes:
    codes = [group_code(i) for i in range(n)]
    definitions = [(c, "LOCA", [("LOCA_ID", "KEY", "ID"), (f"{c}_DPTH", "KEY", "2DP"), (f"{c}_REM", "", "X")])
                   for c in codes]
    body = "".join(_group(c, ["LOCA_ID", f"{c}_DPTH", f"{c}_REM"], ["", "m", ""], ["ID", "2DP", "X"],
                          [["BH1", f"{twin}.00", "a"], ["BH1", "0.50", "b"]]) for c in codes)
    return (_preamble(definitions, units=[("m", "metre")]) + LOCA_BH1 + body).encode()


def borrowed_headings(n: int, twin: int) -> bytes:
    lent = [(f"ZLND_{suffix(i)}", "", "X") for i in range(n)]
    definitions = [("ZLND", "LOCA", [("LOCA_ID", "KEY", "ID"), *lent]),
                   ("ZBRW", "LOCA", [("LOCA_ID", "KEY", "ID"), ("ZBRW_REM", "", "X")])]
    names = ["LOCA_ID", "ZBRW_REM", *(h[0] for h in lent)]
    body = _group("ZBRW", names, [""] * len(names), ["ID", *["X"] * (len(names) - 1)],
                  [["BH1", str(twin), *["v"] * n]])
    return (_preamble(definitions) + LOCA_BH1 + body).encode()


def many_key_headings(n: int, twin: int) -> bytes:
    keys = [("LOCA_ID", "ID")] + [(f"ZKEY_{suffix(i)}", "2DP") for i in range(n)]
    child = keys + [("ZKCH_ID", "ID")]
    definitions = [("ZKEY", "LOCA", [(h, "KEY", t) for h, t in keys] + [("ZKEY_REM", "", "X")]),
                   ("ZKCH", "ZKEY", [(h, "KEY", t) for h, t in child] + [("ZKCH_REM", "", "X")])]
    value = f"{twin}.5"
    body = (_group("ZKEY", [h for h, _ in keys] + ["ZKEY_REM"], [""] * (n + 2), [t for _, t in keys] + ["X"],
                   [["BH1", *[value] * n, "v"]]) +
            _group("ZKCH", [h for h, _ in child] + ["ZKCH_REM"], [""] * (n + 3), [t for _, t in child] + ["X"],
                   [["BH1", *[value] * n, f"C{r}", "v"] for r in range(8)]))
    return (_preamble(definitions) + LOCA_BH1 + body).encode()


def one_code_many_headings(n: int, twin: int) -> bytes:
    codes = [group_code(i) for i in range(n)]
    abbr = _group("ABBR", ["ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"], ["", "", ""], ["X", "X", "X"],
                  [[f"{c}_TYPE", code, code] for c in codes for code in ("T", "U")])
    body = "".join(_group(c, ["LOCA_ID", f"{c}_TYPE"], ["", ""], ["ID", "PA"], [["BH1", "T" if twin == 1 else "U"]])
                   for c in codes)
    return (_preamble() + abbr + LOCA_BH1 + body).encode()


def one_code_many_headings_options(n: int) -> dict:
    return {"recode": {f"{group_code(i)}_TYPE": {"T": "U"} for i in range(n)}}


SHAPES = {"wide_dict_group": (wide_dict_group, 1000), "dict_defined_groups": (dict_defined_groups, 250),
          "borrowed_headings": (borrowed_headings, 1000), "many_key_headings": (many_key_headings, 250), "one_code_many_headings": (one_code_many_headings, 250)}
FIX_OPTIONS = {"one_code_many_headings": one_code_many_headings_options}
CALLS = ("run_check", "fix_file", "tables", "merge_key", "diff")

RUNNER = r"""
import json, sys, time
from quendril import _quendril_native as native
call, repeat = sys.argv[1], int(sys.argv[2])
a, b = open(sys.argv[3], "rb").read(), open(sys.argv[4], "rb").read()
fix_options = json.loads(sys.argv[5])

def ok(result):
    assert result["ok"], str(result)[:2000]

def tables():
    parsed = native.parse_arrow(data=a)
    for code in parsed["group_order"]:
        parsed["_handle"].table_for(code)

jobs = {"run_check": lambda: native.run_check(data=a, include_warnings=True),
        "fix_file": lambda: ok(native.fix_file(data=a, **fix_options)),
        "tables": tables,
        "merge_key": lambda: ok(native.merge_files([a, b], row_order="key")),
        "diff": lambda: ok(native.diff_files(a, b))}
best = float("inf")
for _ in range(repeat):
    start = time.perf_counter()
    jobs[call]()
    best = min(best, time.perf_counter() - start)
print(json.dumps(best))
"""


def time_call(call: str, a: pathlib.Path, b: pathlib.Path, repeat: int, timeout: float,
              fix_options: dict) -> float | None:
    try:
        out = subprocess.run([sys.executable, "-c", RUNNER, call, str(repeat), str(a), str(b), json.dumps(fix_options)],
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        raise SystemExit(f"{call} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--calls", default=",".join(CALLS))
    parser.add_argument("--scales", default="1,4,16")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds a call's process may take")
    args = parser.parse_args()
    scales = [int(s) for s in args.scales.split(",")]
    flagged = []
    print(f"{'shape':<24}{'call':<11}{'scale':>6}{'MB':>8}{'s':>10}{'ms/MB':>9}{'x 1x':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        for shape in args.shapes.split(","):
            build, size = SHAPES[shape]
            for call in args.calls.split(","):
                first = None
                for scale in scales:
                    a, b = pathlib.Path(tmp) / "a.ags", pathlib.Path(tmp) / "b.ags"
                    a.write_bytes(build(size * scale, 1))
                    b.write_bytes(build(size * scale, 2))
                    mb = a.stat().st_size / 1e6
                    options = FIX_OPTIONS[shape](size * scale) if shape in FIX_OPTIONS else {}
                    seconds = time_call(call, a, b, args.repeat, args.timeout, options)
                    if seconds is None:
                        print(f"{shape:<24}{call:<11}{scale:>5}x{mb:>8.2f}  stopped after {args.timeout:.0f} s  OVER 2x")
                        flagged.append(f"{shape} {call} {scale}x")
                        break
                    per_mb = seconds * 1000 / mb
                    first = first or per_mb
                    over = per_mb / first > 2
                    print(f"{shape:<24}{call:<11}{scale:>5}x{mb:>8.2f}{seconds:>10.3f}{per_mb:>9.1f}"
                          f"{per_mb / first:>7.2f}{'  OVER 2x' if over else ''}")
                    if over:
                        flagged.append(f"{shape} {call} {scale}x")
    print("flagged: " + (", ".join(flagged) if flagged else "none"))


if __name__ == "__main__":
    main()
