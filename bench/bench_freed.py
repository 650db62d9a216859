"""What calls leave freed, this build against others: the cases of tests/py/test_memory_given_back.py
measured rather than judged.

Each case runs in a fresh process per build and round (the test's own scripts): calls on the
caller's thread or on a live pool of threads, a second later the resident growth over the process
before the calls and how much of it the allocator held freed (given back by the script to tell);
and a call that frees much, read as it returns. Builds alternate, each first in every other round.

    PYTHONPATH=build/NAME/pkg .venv/bin/python bench/bench_freed.py --others build/A/pkg build/B/pkg \\
        [--rounds N]
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests" / "py"
sys.path.insert(0, str(TESTS))
import test_memory_given_back as cases  # noqa: E402  (the test's scripts: the bench measures the same calls)
from resident import MIB  # noqa: E402

CASES = [("live", args) for args in cases.LIVE] + [("return", ("fix_file", 8, 1))]


def measure(package: str, kind: str, args) -> tuple[float, float]:
    script = cases.LIVE_SCRIPT if kind == "live" else cases.RETURN_SCRIPT
    source = f"import sys\nsys.path[:0] = [{str(TESTS)!r}, {package!r}]\n" + script
    run = subprocess.run([sys.executable, "-c", source, *map(str, args)], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=package), timeout=600)
    if run.returncode != 0:
        raise SystemExit(run.stderr[-2000:])
    grown, left = json.loads(run.stdout)
    return grown / MIB, (grown - left) / MIB if left is not None else float("nan")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--others", nargs="+", required=True, help="folders holding other builds' quendril package")
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    this = next(p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    builds = [this, *args.others]
    print("MiB a second after the last call (fix_file of 8: as it returns), grown / freed, each build's rounds;")
    print("builds: " + "; ".join(f"{k}: {b}" for k, b in enumerate(builds)))
    for kind, case in CASES:
        call, threads, mib, every = case if kind == "live" else (*case[:1], 0, *case[1:])
        label = f"{call} {mib} MiB, " + (f"{threads} live threads" if threads else "the caller's thread")
        if call == "tables later":
            label = f"tables of {every} x {mib} MiB dropped later"
        got = {k: [] for k in range(len(builds))}
        for r in range(args.rounds):
            order = list(range(len(builds)))
            if r % 2:
                order.reverse()
            for k in order:
                got[k].append(measure(builds[k], kind, case))
        cells = "   ".join(f"{k}: " + ", ".join(f"{g:.0f}/{f:.0f}" for g, f in got[k]) for k in got)
        print(f"{label:<44}{cells}", flush=True)


if __name__ == "__main__":
    main()
