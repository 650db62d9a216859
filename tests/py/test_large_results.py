"""Results of hundreds of thousands of objects, from a document of many one-row groups.

A large run_check result is built by other paths than a small one (each text handed
over before the next is made, the engine's findings freed as their dicts are made) and
must still agree with itself. While a large result is built another thread keeps
running, and what it can see of the result (through the collector) is whole."""
import gc
import json
import threading

import pytest

from ags_text import crlf, group

GROUPS = 90_000  # some three findings a group: past the count from which a result is large


def code_of(i):
    return "".join("ABCDEFGHIJKLMNOPQRSTUVWXYZ"[(i // 26**k) % 26] for k in (3, 2, 1, 0))


def many_groups(count):
    """`count` groups of one DATA row each, codes AAAA, AAAB, ... (letters only)."""
    return "".join(crlf(*group(code, [f"{code}_A"], [["v"]])) for code in map(code_of, range(count))).encode("ascii")


@pytest.fixture(scope="module")
def document():
    return many_groups(GROUPS)


class Watcher:
    """A thread that looks through the collector's objects, again and again, for
    containers that `mid_build` says are being filled, and notes what `seen`
    makes of each one found, up to `most` of them."""

    def __init__(self, mid_build, seen, most=5):
        self.mid_build, self.note, self.most = mid_build, seen, most
        self.seen = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while len(self.seen) < self.most and not self.stop.wait(0.001):
            for o in gc.get_objects():
                if type(o) in (list, dict) and self.mid_build(o):
                    self.seen.append(self.note(o))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def test_a_large_check_result_agrees_with_its_renderings(native, document):
    r = native.run_check(data=document, include_warnings=True, include_fyi=True)
    findings = r["findings"]
    assert r["count"] == len(findings) == r["errors"] + r["warnings"] + r["fyi"] > 3 * GROUPS
    lines = r["ndjson"].split("\n")
    assert lines.pop() == ""
    assert len(lines) == len(findings)
    for line, f in zip(lines, findings):
        assert json.loads(line) == f
    report = json.loads(r["json"])
    flat = (dict(f, rule=label) for label, fs in report["findings"].items() for f in fs)
    assert all(a == b for a, b in zip(flat, findings, strict=True))
    last = code_of(GROUPS - 1)
    assert [f for f in findings if f["rule"] == "AGS Format Rule 9"][-1] == {"rule": "AGS Format Rule 9", "line": 5 * GROUPS - 3, "group": last,
                            "desc": f"Heading {last}_A is not in the standard dictionary or the file's DICT group.",
                            "target": "heading", "field_index": 0, "heading": f"{last}_A"}


def test_other_threads_run_while_the_findings_are_made(native, document):
    def mid_build(o):
        # Filled in order: a finding first and None last while it is being filled.
        return type(o) is list and len(o) > 3 * GROUPS and type(o[0]) is dict and "rule" in o[0] and o[-1] is None

    def filled(o):
        """How many findings the list holds, read in one call that no other thread can
        interrupt; every slot is a finding or None."""
        try:
            n = o.index(None)
        except ValueError:  # filled since it was found
            return None
        assert all(x is None or type(x) is dict for x in o)
        return n

    for _ in range(10):  # a busy machine may keep the watcher from its turns in one run
        with Watcher(mid_build, filled) as watcher:
            r = native.run_check(data=document)
        rules = [f["rule"] for f in r["findings"]]
        ends_of_rules = {i for i in range(1, len(rules)) if rules[i] != rules[i - 1]}
        # Seen while a rule's findings were being made, not only between two rules.
        if set(watcher.seen) - ends_of_rules - {None}:
            return
    pytest.fail("no other thread ran while the findings were made")


@pytest.mark.parametrize("function, entry, groups", [("parse_arrow", "line_numbers", GROUPS),
                                                     ("parse_compat_arrow", "ragged", 20_000)])
def test_other_threads_run_while_the_groups_are_made(native, document, function, entry, groups):
    first = code_of(0)

    def mid_build(o):
        return type(o) is dict and first in o and type(o[first]) is dict and entry in o[first] and len(o) < groups

    def whole(o):
        """How many groups the dict holds; every group dict holds its lists whole."""
        made = list(o.values())
        assert all(type(v) is list for g in made for k, v in g.items() if k in ("headings", entry))
        return len(made)

    data = document if groups == GROUPS else many_groups(groups)
    for _ in range(10):  # a busy machine may keep the watcher from its turns in one run
        with Watcher(mid_build, whole, most=1) as watcher:
            r = getattr(native, function)(data=data)
        assert len(r["groups"]) == groups
        if watcher.seen:
            return
    pytest.fail("no other thread ran while the groups were made")


@pytest.mark.parametrize("function, groups", [("parse_arrow", GROUPS), ("parse_compat_arrow", 20_000)])
def test_a_thread_that_empties_the_group_order_list_mid_build_gets_no_crash(native, document, function, groups):
    # The groups dict takes its keys from the group_order list: a thread that
    # reaches the list through the collector and empties it while the groups
    # are being made leaves the call an error to raise, never a freed key.
    data = document if groups == GROUPS else many_groups(groups)
    first, last = code_of(0), code_of(groups - 1)

    def mid_build(o):
        return type(o) is list and len(o) == groups and o[0] == first and o[-1] == last

    def empty(o):
        o.clear()
        return True

    for _ in range(30):  # until the thread finds the list before the groups are all made
        with Watcher(mid_build, empty, most=1):
            try:
                getattr(native, function)(data=data)  # a result is dropped at once
            except IndexError:
                return
    pytest.fail("the list was never found while the groups were made")


def test_blocks_of_many_megabytes_are_whole_and_aligned(native):
    # One long group: its table's columns and the text written back from them are
    # several MiB, past the size from which the module lays its blocks and bytes
    # results out on 2 MiB pages. Every Arrow buffer still starts on a 64-byte
    # boundary, and the text comes back byte for byte.
    rows = 600_000
    head = group("SAMP", ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"],
                 units=["", "m", "", "", ""], types=["ID", "2DP", "X", "PA", "ID"])
    body = "".join(f'"DATA","BH{i % 89}","{i / 100:.2f}","{i}","U","S{i}"\r\n' for i in range(rows))
    data = (crlf(*head) + body).encode("ascii")
    parsed = native.parse_arrow(data=data)
    table = parsed["_handle"].table_for("SAMP", with_keys=False)
    assert table.num_rows == rows and table.column("SAMP_TOP")[rows - 1].as_py() == (rows - 1) / 100
    assert table.column("SAMP_ID")[rows - 1].as_py() == f"S{rows - 1}"
    buffers = [b for c in table.columns for b in c.chunks[0].buffers() if b]
    assert max(b.size for b in buffers) >= 4 << 20
    assert all(b.address % 64 == 0 for b in buffers)
    units = {"SAMP": {"SAMP_TOP": "m"}}
    types = {"SAMP": {"LOCA_ID": "ID", "SAMP_TOP": "2DP", "SAMP_REF": "X", "SAMP_TYPE": "PA", "SAMP_ID": "ID"}}
    assert native.emit_ags4_from_arrow_unchecked([("SAMP", table)], units=units, types=types) == data
