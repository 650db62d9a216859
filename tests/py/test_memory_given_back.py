"""What run_check, fix_file, diff_files and the table calls leave resident between calls, walked
size by size in one fresh process as the emit's and the merge's tests walk theirs: a call that
works on 32 MiB or more (fix_file and diff_files counting their fixes and delta; parse_arrow,
its tables and the Reading's end, and run_check, the document) gives back what it freed, a
smaller one leaves at most what the README states."""
import json
import os
import sys

import pytest
from resident import KEPT_OF_EACH_KIND, MIB, run_measuring

WALK_SCRIPT = r"""
import json, sys
from quendril import _quendril_native as native
from resident import MIB, measured

def document(mib, every, value, k=0):
    # LOCA rows of 27 bytes under a 2DP heading, every `every`th (none for 0) holding `value`.
    head = ('"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n\r\n'
            '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_NATE"\r\n"UNIT","","m"\r\n"TYPE","ID","2DP"\r\n')
    rows = int(mib * MIB) // 27
    return (head + "".join('"DATA","L%d_%08d","%s"\r\n' % (k, i, value if every and i % every == 0 else "1.50")
                           for i in range(rows))).encode()

def ok(result):
    assert result["ok"], result
    return result

def job(call, mib, every):
    if call == "fix_file":  # 1.5 is fixed to 1.50
        data = document(mib, every, "1.5")
        return lambda: ok(native.fix_file(data=data)) and len(data)
    if call == "run_check":
        data = document(mib, 0, "")
        return lambda: ok(native.run_check(data=data)) and len(data)
    if call == "diff_files":  # 2.50 is a change
        a, b = document(mib / 2, 0, ""), document(mib / 2, every, "2.50")
        return lambda: ok(native.diff_files(a, b)) and len(a) + len(b)
    data = document(mib, 0, "")

    def tables():
        parsed = ok(native.parse_arrow(data=data))
        for code in parsed["group_order"]:
            parsed["_handle"].table_for(code)
        return len(data)
    return tables

call = sys.argv[1]
calls = [job(call, mib, every) for mib, every in json.loads(sys.argv[2])]
print(json.dumps(measured(calls, warm_up=job(call, 0.01, 1))))
"""

# Per call: (MiB, a fault or change on every how many rows, whether the call gives back). fix_file
# counts each fix and diff_files its delta with the document: a small document with a fix or a
# change on every row works on more than 32 MiB.
WALKS = {
    "fix_file": [(8, 1, True), (8.6, 30, False), (16, 100, False), (32, 100, True), (48, 100, True),
                 (64, 100, True)],
    "diff_files": [(4, 1, False), (8, 1, True), (16, 10, False), (32, 100, True), (48, 100, True),
                   (64, 100, True)],
    "tables": [(16, 0, False), (32, 0, True), (40, 0, True), (48, 0, True)],
    "run_check": [(16, 0, False), (32, 0, True), (40, 0, True), (48, 0, True)],
}
# The slack of a reading (pages of the allocator's own and the interpreter's), and the most a
# call that does not give back leaves freed: 48 MiB measured (README, "Performance") and the slack.
SLACK = 8 * MIB
LEFT_BELOW = 48 * MIB + SLACK


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
@pytest.mark.parametrize("call", list(WALKS))
def test_what_a_call_leaves_resident_at_every_size(call):
    # After each call the buffers kept for the next call stay (the texts read and the tables'
    # arrays, 64 MiB of each kind at most); of what the call freed, nothing once it worked on
    # 32 MiB or more, and no more than the README states below that.
    walk = WALKS[call]
    walked = run_measuring(WALK_SCRIPT, call, json.dumps([[mib, every] for mib, every, _ in walk]), timeout=300)
    assert len(walked) == len(walk)
    faults = []
    for (mib, every, gives_back), (size, grown, left) in zip(walk, walked):
        shape = f"{size / MIB:.1f} MiB (every {every} rows)"
        if grown >= 2 * KEPT_OF_EACH_KIND + SLACK:
            faults.append(f"{shape} left {grown / MIB:.0f} MiB, more than is kept between calls")
        if left is not None and grown - left >= (SLACK if gives_back else LEFT_BELOW):
            faults.append(f"{shape} left {(grown - left) / MIB:.0f} MiB freed")
    assert not faults, f"{call}: " + "; ".join(faults)
