"""Merging two deliveries of a large AGS4 file: merge_files against a pandas merge.

Generates the deterministic input of at least 20 MB (bench/make_inputs.py, its
variant without error findings, whose KEY values are unique in every group), or
reads the file given with --input, and splits it by LOCA_ID into two deliveries:
the first half of the holes with their SAMP, GEOL and ISPT rows in one, the
second half in the other, the groups without LOCA_ID (PROJ, TRAN, UNIT, TYPE,
ABBR) in both. Then in one run:

  ours         merge_files([a, b]): decode, parse both, unite groups and rows by
               KEY, write the merged document and judge it (autofix)
  parse        parse_arrow(data=...) of a and of b: the parse alone, for scale
  pandas       python-ags4's AGS4_to_dataframe of both, per group the two frames
               concatenated and deduplicated on their KEY columns (last wins),
               then dataframe_to_AGS4 to a file

It first checks that our merged document holds exactly the original's rows (by
KEY, every cell) with no revision and no warning but the unstamped TRAN's, then
times each with timeit's autorange and prints seconds and MB/s of input (both
deliveries' bytes). Goal: at least 150 MB/s for ours.

Then wide rows: a LOCA group of 10,000 and of 100,000 2DP headings and three DATA
rows whose values do not match their TYPE (what a fix would rewrite), merged with
itself, against one run_check of the same file. The merge keeps every value as
written (checked first) and its time grows with the file, not with its square.
Goal: merge_files at most 3x run_check at 100,000 headings.

Run it as a script; it is never a test.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/bench_merge.py [--input FILE] [--repeat N]
"""
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_diff import key_headings  # noqa: E402
from bench_tables import best_time, input_arguments, load_native, print_throughput  # noqa: E402


def split_by_hole(data):
    """Two deliveries: DATA rows of groups whose first heading is LOCA_ID go to the
    first when their hole is in the first half of LOCA's holes, else to the second;
    every other line goes to both."""
    lines = data.split(b"\r\n")
    holes, code, first = [], None, None
    for line in lines:
        if line.startswith(b'"GROUP"'):
            code = line
        elif line.startswith(b'"DATA"') and code == b'"GROUP","LOCA"':
            holes.append(line.split(b",", 2)[1])
    first_half = set(holes[: len(holes) // 2])
    a, b = [], []
    keyed_by_hole = False
    for line in lines:
        if line.startswith(b'"HEADING"'):
            keyed_by_hole = line.startswith(b'"HEADING","LOCA_ID"')
        if keyed_by_hole and line.startswith(b'"DATA"'):
            (a if line.split(b",", 2)[1] in first_half else b).append(line)
        else:
            a.append(line)
            b.append(line)
    return b"\r\n".join(a), b"\r\n".join(b)


def ours(native, a, b):
    result = native.merge_files([a, b])
    if not result["ok"]:
        raise RuntimeError(f"merge_files failed: {result}")
    return result


def parse_both(native, a, b):
    for doc in (a, b):
        if not native.parse_arrow(data=doc)["ok"]:
            raise RuntimeError("parse_arrow failed")


def keyed_rows(native, keys, doc):
    """{group: {key: {heading: value}}} from parse_primitives."""
    out = {}
    for code, g in native.parse_primitives(data=doc)["groups"].items():
        hs = g["headings"]
        at = [hs.index(k) for k in keys.get(code, []) if k in hs] or list(range(len(hs)))
        out[code] = {tuple(r["values"][i] for i in at): dict(zip(hs, r["values"])) for r in g["rows"]}
    return out


def pandas_merge(ags4, pd, keys, path_a, path_b, out_path):
    frames_a, headings_a = ags4.AGS4_to_dataframe(str(path_a))
    frames_b, headings_b = ags4.AGS4_to_dataframe(str(path_b))
    merged = {}
    for code in frames_a.keys() | frames_b.keys():
        parts = [f for f in (frames_a.get(code), frames_b.get(code)) if f is not None]
        head = parts[0][parts[0]["HEADING"] != "DATA"]
        data = pd.concat([p[p["HEADING"] == "DATA"] for p in parts], ignore_index=True)
        k = [h for h in keys.get(code, []) if h in data.columns] or None
        merged[code] = pd.concat([head, data.drop_duplicates(subset=k, keep="last")], ignore_index=True)
    ags4.dataframe_to_AGS4(merged, {**headings_b, **headings_a}, str(out_path))


def verify(native, keys, original, result):
    warnings = [w["kind"] for w in json.loads(result["warnings_json"])]
    assert warnings == ["tran_not_stamped"], warnings
    assert json.loads(result["revisions_json"]) == []
    expected, got = keyed_rows(native, keys, original), keyed_rows(native, keys, result["merged"])
    assert expected.keys() == got.keys()
    for code in expected:
        assert expected[code] == got[code], code
    return sum(len(rows) for rows in got.values())


def wide_rows(headings, rows=3):
    """LOCA with LOCA_ID and `headings` 2DP headings, `rows` DATA rows of one-decimal values."""
    names = [f"LOCA_X{i:06d}" for i in range(headings)]
    lines = ['"GROUP","LOCA"', '"HEADING","LOCA_ID",' + ",".join(f'"{h}"' for h in names),
             '"UNIT",""' + ',"m"' * headings, '"TYPE","ID"' + ',"2DP"' * headings]
    lines += [f'"DATA","BH{r}"' + "".join(f',"{i % 1000}.5"' for i in range(headings)) for r in range(rows)]
    return ("\r\n".join(lines) + "\r\n").encode()


def wide_rows_timings(native, repeat):
    """merge_files of a wide file with itself against run_check of it, at two widths."""
    print("\nwide rows: LOCA with N 2DP headings and 3 DATA rows, merged with itself")
    print(f"{'headings':>10}{'MB':>8}{'merge s':>10}{'run_check s':>13}{'merge/check':>13}")
    ratio = None
    for headings in (10_000, 100_000):
        data = wide_rows(headings)
        result = ours(native, data, data)
        assert result["merged"] == data, "the merge changed the wide file"
        merge = best_time(lambda: ours(native, data, data), repeat)
        check = best_time(lambda: native.run_check(data=data), repeat)
        ratio = merge / check
        print(f"{headings:>10,}{len(data) / 1e6:>8.1f}{merge:>10.3f}{check:>13.3f}{ratio:>13.2f}")
    print(f"goal: merge at most 3x run_check at 100,000 headings: {'met' if ratio <= 3 else 'NOT met'}")


def main():
    args, generated = input_arguments(__doc__.splitlines()[0], error_clean=True)
    folder = pathlib.Path(generated.name)

    native = load_native()
    keys = key_headings(native)
    original = args.input.read_bytes()
    a, b = split_by_hole(original)
    path_a, path_b = folder / "a.ags", folder / "b.ags"
    path_a.write_bytes(a)
    path_b.write_bytes(b)
    size = len(a) + len(b)
    print(f"input: {args.input} ({len(original) / 1e6:.1f} MB) split by hole into "
          f"{len(a) / 1e6:.1f} MB and {len(b) / 1e6:.1f} MB")

    rows = verify(native, keys, original, ours(native, a, b))
    print(f"verified: the merged document holds the original's {rows} rows, cell for cell")

    timings = [("ours (merge_files)", best_time(lambda: ours(native, a, b), args.repeat)),
               ("parse_arrow of both", best_time(lambda: parse_both(native, a, b), args.repeat))]
    try:
        import pandas as pd
        from python_ags4 import AGS4 as ags4
    except ImportError:
        print("python-ags4 or pandas not installed: the pandas peer is left out")
    else:
        timings.append(("python-ags4 + pandas",
                        best_time(lambda: pandas_merge(ags4, pd, keys, path_a, path_b, folder / "peer.ags"), 1)))
    print_throughput(timings, size, 150)
    wide_rows_timings(native, args.repeat)


if __name__ == "__main__":
    main()
