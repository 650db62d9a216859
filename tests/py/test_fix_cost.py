"""What fix_file's guards cost, over structures drawn at random from a seed (bench/guard_shapes.py:
chains of random depth with shared, own and nested KEY headings, siblings, cousins, groups no
dictionary defines, groups the DICT defines but the file lacks, twins and holds, recode maps of
many codes, on_code_case), and over the structures an issue named or a search beyond the drawn ones
found (guard_shapes.ISSUE_SHAPES).

Each structure is built at 4 and 16 times its drawn size (about 125 groups, rows or codes a part),
and fix_file runs on each in a fresh process: its peak resident memory over what the process held
before the call, per MB of input, may grow at most 2x from the smaller to the larger (a guard whose
cost follows its input keeps it flat; at the drawn size itself the call's fixed cost still
outweighs the input). Time is the benchmark's (bench/bench_fix.py --structures), never a test's.
"""
import json
import os
import sys

import pytest

from resident import run_measuring

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import guard_shapes  # noqa: E402  (the benchmark's generator: the test measures the same structures)

DRAWN_SIZE = 125
SCALES = (4, 16)
# Seeds whose structures hold, between them, every part and fault the generator draws.
SEEDS = (0, 1, 3, 4, 6, 7, 8, 9, 11, 13, 14, 28)
STRUCTURES = {**guard_shapes.ISSUE_SHAPES, **{f"seed {k}": guard_shapes.draw(k, DRAWN_SIZE) for k in SEEDS}}

PEAK_SCRIPT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import guard_shapes
from quendril import _quendril_native as native

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

name, scale = sys.argv[2], int(sys.argv[3])
structure = guard_shapes.ISSUE_SHAPES.get(name) or guard_shapes.draw(int(name.split()[1]), int(sys.argv[4]))
data, options = guard_shapes.build(structure, scale)
before = status("VmRSS")
result = native.fix_file(data=data, **options)
assert result["ok"], result
print(json.dumps([len(data), status("VmHWM") - before]))
"""


def test_the_structures_hold_what_they_say():
    # The drawn structures are what their seeds give, every part and fault among them.
    parts = [p for s in STRUCTURES.values() for p in s.parts]
    assert {p.kind for p in parts} == set(guard_shapes.KINDS)
    assert {p.keys for p in parts if p.kind in ("chain", "siblings")} == set(guard_shapes.KEYS)
    assert {p.fault for p in parts if p.kind in ("chain", "siblings", "cousins")} == set(guard_shapes.FAULTS)
    assert any(p.gaps for p in parts) and any(p.root for p in parts)
    assert guard_shapes.draw(1, DRAWN_SIZE) == guard_shapes.draw(1, DRAWN_SIZE)
    data, options = guard_shapes.build(STRUCTURES["seed 1"], 1)
    assert guard_shapes.build(STRUCTURES["seed 1"], 1) == (data, options)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
@pytest.mark.parametrize("name", STRUCTURES)
def test_the_guards_peak_per_mb_stays_flat_in_every_structure(name):
    bench = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
    per_mb = {}
    for scale in SCALES:
        size, peak = run_measuring(PEAK_SCRIPT, bench, name, scale, DRAWN_SIZE)
        per_mb[scale] = peak / size
    small, large = SCALES
    assert per_mb[large] <= 2 * per_mb[small], (STRUCTURES[name].describe(), json.dumps(per_mb))
