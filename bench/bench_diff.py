"""Comparing two revisions of a large AGS4 file: diff_files against a pandas comparison.

Generates the deterministic input of at least 20 MB (bench/make_inputs.py, its
variant without error findings, whose KEY values are unique in every group, so
that rows pair one to one as in a sound delivery) in a temporary folder, or reads the file given with --input, and a revision of it with
1% of the non-KEY cells of its DATA rows changed (numbers moved by one unit of
their last place, texts extended), then in one run:

  ours         diff_files(a, b): decode, parse both, match rows by KEY, compare cells
  reordered    diff_files(a, b') where b' is b with every group's DATA rows in reverse
               order: every row is matched through the hash index of b's keys
  parse        parse_arrow(data=...) of a and of b: the parse alone, for scale
  pandas       python-ags4's AGS4_to_dataframe of both, then per group the rows
               indexed by their KEY columns and compared with pandas

It first checks that our delta reports exactly the rows and cells it changed and
that the pandas comparison counts the same changed rows, then times each with
timeit's autorange and prints seconds and MB/s of input (both documents' bytes).
Goal: at least 200 MB/s for ours. Run it as a script; it is never a test.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/bench_diff.py [--input FILE] [--repeat N]
"""
import csv
import io
import json
import pathlib
import random
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_tables import best_time, input_arguments, load_native, print_throughput  # noqa: E402

SEED = 20240502
SHARE = 0.01


def key_headings(native):
    return {g["code"]: [h["name"] for h in g["headings"] if "KEY" in h["status"].upper().split("+")]
            for g in json.loads(native.registry_groups_json())}


def changed_value(text):
    """A value that differs from `text` as text and as a number."""
    try:
        float(text)
    except ValueError:
        return text + " (rev)"
    if "." in text:
        places = len(text) - text.index(".") - 1
        return f"{float(text) + 10 ** -places:.{places}f}"
    return str(int(text) + 1)


def revise(data, keys, share=SHARE, seed=SEED):
    """b with `share` of the non-KEY cells of the DATA rows changed; and the changes
    as {(group, line): {heading: (a, b)}}."""
    rng = random.Random(seed)
    lines = data.decode().split("\r\n")
    changes = {}
    code, headings, key_cols = None, [], set()
    for n, line in enumerate(lines):
        if not line:
            continue
        record = next(csv.reader([line]))
        tag = record[0]
        if tag == "GROUP":
            code = record[1]
        elif tag == "HEADING":
            headings = record[1:]
            key_cols = {i for i, h in enumerate(headings) if h in keys.get(code, [])}
        elif tag == "DATA" and key_cols:
            edited = {}
            for i, cell in enumerate(record[1:]):
                if i not in key_cols and rng.random() < share:
                    edited[headings[i]] = (cell, changed_value(cell))
                    record[1 + i] = edited[headings[i]][1]
            if edited:
                changes[(code, n + 1)] = edited
                out = io.StringIO()
                csv.writer(out, quoting=csv.QUOTE_ALL, lineterminator="").writerow(record)
                lines[n] = out.getvalue()
    return "\r\n".join(lines).encode(), changes


def reverse_rows(data):
    """The document with each group's DATA rows in reverse order (the same lines otherwise)."""
    lines = data.split(b"\r\n")
    out, run = [], []
    for line in lines:
        if line.startswith(b'"DATA"'):
            run.append(line)
            continue
        out.extend(reversed(run))
        run = []
        out.append(line)
    out.extend(reversed(run))
    return b"\r\n".join(out)


def ours(native, a, b):
    result = native.diff_files(a, b)
    if not result["ok"]:
        raise RuntimeError(f"diff_files failed: {result}")
    return result["delta_json"]


def parse_both(native, a, b):
    for doc in (a, b):
        if not native.parse_arrow(data=doc)["ok"]:
            raise RuntimeError("parse_arrow failed")


def pandas_changed_rows(ags4, keys, path_a, path_b):
    """{group: rows whose non-KEY cells differ}, by python-ags4 and pandas."""
    frames_a, _ = ags4.AGS4_to_dataframe(str(path_a))
    frames_b, _ = ags4.AGS4_to_dataframe(str(path_b))
    out = {}
    for code, fa in frames_a.items():
        k = [h for h in keys.get(code, []) if h in fa.columns]
        if not k or code not in frames_b:
            continue
        fb = frames_b[code]
        da = fa[fa["HEADING"] == "DATA"].drop(columns=["HEADING"]).set_index(k)
        db = fb[fb["HEADING"] == "DATA"].drop(columns=["HEADING"]).set_index(k)
        common = da.index.intersection(db.index)
        out[code] = int((da.loc[common] != db.loc[common][da.columns]).any(axis=1).sum())
    return out


def verify(delta_json, changes, peer):
    delta = json.loads(delta_json)
    assert (delta["total_added"], delta["total_removed"]) == (0, 0), delta["total_added"]
    assert delta["total_changed"] == len(changes), (delta["total_changed"], len(changes))
    got = {(g["code"], r["line_a"]): {c["heading"]: (c["a"], c["b"]) for c in r["cells"]}
           for g in delta["groups"] for r in g["rows"]}
    assert got == changes
    per_group = {g["code"]: g["changed"] for g in delta["groups"]}
    assert {c: n for c, n in peer.items() if n} == per_group, (peer, per_group)
    return sum(len(c) for c in changes.values())


def main():
    args, generated = input_arguments(__doc__.splitlines()[0], error_clean=True)
    folder = pathlib.Path(generated.name)

    native = load_native()
    from python_ags4 import AGS4 as ags4

    keys = key_headings(native)
    a = args.input.read_bytes()
    b, changes = revise(a, keys)
    path_b = folder / "revised.ags"
    path_b.write_bytes(b)
    size = len(a) + len(b)
    print(f"input: {args.input} ({len(a) / 1e6:.1f} MB) and a revision of it ({len(b) / 1e6:.1f} MB)")

    cells = verify(ours(native, a, b), changes, pandas_changed_rows(ags4, keys, args.input, path_b))
    print(f"verified: {len(changes)} changed rows, {cells} changed cells, as changed; pandas agrees per group")
    reordered = reverse_rows(b)
    totals = json.loads(ours(native, a, reordered))
    assert (totals["total_added"], totals["total_removed"], totals["total_changed"]) == (0, 0, len(changes))

    rows = [("ours (diff_files)", best_time(lambda: ours(native, a, b), args.repeat)),
            ("ours, b reordered", best_time(lambda: ours(native, a, reordered), args.repeat)),
            ("parse_arrow of both", best_time(lambda: parse_both(native, a, b), args.repeat)),
            ("python-ags4 + pandas", best_time(lambda: pandas_changed_rows(ags4, keys, args.input, path_b), 1))]
    print_throughput(rows, size, 200)


if __name__ == "__main__":
    main()
