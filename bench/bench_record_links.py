"""Record-link resolution at scale: 100,000 target rows and 100,000 links.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/bench_record_links.py [--rows 100000]

Builds a document whose LOCA group holds N rows and whose SAMP group holds N
record links (every tenth one broken, every hundredth one ambiguous), checks
that run_check reports exactly the broken and ambiguous links under Rule 11c,
then times run_check with timeit.autorange. Links are resolved through an
index per (target group, key count), so the time grows with N, not N squared;
a linear scan per link would need 10^10 row comparisons here.
"""
from __future__ import annotations

import argparse

from bench_tables import best_time
from quendril import _quendril_native as native


def document(n: int) -> tuple[str, int, int]:
    lines = [
        '"GROUP","TRAN"', '"HEADING","TRAN_ISNO","TRAN_AGS","TRAN_DLIM","TRAN_RCON"', '"UNIT","","","",""',
        '"TYPE","X","X","X","X"', '"DATA","1","4.1.1","|","+"', "",
        '"GROUP","LOCA"', '"HEADING","LOCA_ID","LOCA_TYPE"', '"UNIT","",""', '"TYPE","ID","PA"',
    ]
    ambiguous = set(range(0, n, 100))
    for i in range(n):
        lines.append(f'"DATA","BH{i:06d}","CP"')
        if i in ambiguous:
            lines.append(f'"DATA","BH{i:06d}","RC"')  # a second row with the same first key
    lines += ["", '"GROUP","SAMP"', '"HEADING","SAMP_ID","SAMP_LINK"', '"UNIT","",""', '"TYPE","ID","RL"']
    broken = 0
    for i in range(n):
        if i % 10 == 3:
            link = f"LOCA|XX{i:06d}"
            broken += 1
        else:
            link = f"LOCA|BH{i:06d}+LOCA|BH{i:06d}|CP" if i % 2 else f"LOCA|BH{i:06d}"
        lines.append(f'"DATA","S{i:06d}","{link}"')
    ambiguous_links = sum(1 for i in ambiguous if i % 10 != 3 and i % 2 == 0)
    return "\r\n".join(lines) + "\r\n", broken, ambiguous_links


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    args = parser.parse_args()
    text, broken, ambiguous = document(args.rows)

    result = native.run_check(text=text)
    rule11c = [f["desc"] for f in result["findings"] if f["rule"] == "AGS Format Rule 11c"]
    got_broken = sum(d.endswith("no such record.") for d in rule11c)
    got_ambiguous = sum(d.endswith("matches more than one record.") for d in rule11c)
    assert (got_broken, got_ambiguous) == (broken, ambiguous), (got_broken, got_ambiguous, broken, ambiguous)

    per_call = best_time(lambda: native.run_check(text=text), 1)
    print(f"{args.rows:,} links against {args.rows:,} target rows: run_check {per_call * 1000:.1f} ms "
          f"({len(text) / 1e6:.1f} MB, {broken:,} unresolved, {ambiguous:,} ambiguous)")


if __name__ == "__main__":
    main()
