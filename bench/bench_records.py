"""Group record classes against two peers that model the same records.

    PYTHONPATH=build/rel-NAME/pkg .venv/bin/python bench/bench_records.py [--imports 9]

The peers are made from the published class tables (tests/fixtures/records): a plain
Python class with __slots__ and a keyword-only __init__, and a msgspec.Struct; both hold
every heading (None by default) and a new list per child list, and have a Python walk
that descends the child lists depth first as ours does. Four measures, each checked
before it is timed:

- import: the module imported in a fresh interpreter (every group class's type object
  built) against importing pyarrow; the median of several interpreters;
- construct: ns per LOCA record made with five fields set (and released again), timed by
  the benchmarks' one timer (bench_tables.best_time, best of three);
- walk: ns per node of walk("TRIT") from a PROJ over a tree of about 100,000 records
  (PROJ, 100 LOCA, 1,000 SAMP, 1,000 TRIG, 98,000 TRIT), best of five by the same timer;
- memory: bytes per LOCA record with five fields set, from the resident size of a fresh
  interpreter that holds 100,000 of them.

Ratios are ours over the peer's: below 1 is faster or smaller.
"""
from __future__ import annotations

import argparse
import functools
import json
import pathlib
import statistics
import subprocess
import sys
import textwrap

import msgspec

from bench_tables import best_time
from quendril import _quendril_native as native

HERE = pathlib.Path(__file__).resolve().parent
PUBLISHED = json.loads((HERE.parent / "tests" / "fixtures" / "records" / "record-classes.json").read_text())
FIVE = {"loca_id": "BH1", "loca_type": "CP", "loca_stat": "OK", "loca_natn": 523145.5, "loca_nate": 178456.25}
TREE_CLASSES = ["PROJ", "LOCA", "SAMP", "TRIG", "TRIT"]


# ---- peers ------------------------------------------------------------------------------

def peer_walk(self, code):
    found = []
    wanted = code.lower() if len(code.encode()) == 4 else None
    for name, child in self._children:
        matches = child == wanted
        for element in getattr(self, name):
            if matches:
                found.append(element)
            found.extend(element.walk(code))
    return found


def children_of(code):
    return tuple((name, name[:-1]) for name in PUBLISHED[code]["child_lists"])


def slots_class(code):
    """A __slots__ class with a keyword-only __init__ over every property of `code`."""
    headings = [name for name, _ in PUBLISHED[code]["headings"]]
    lists = PUBLISHED[code]["child_lists"]
    params = ", ".join(f"{n}=None" for n in headings + lists)
    body = [f"self.{n} = {n}" for n in headings] + [f"self.{n} = [] if {n} is None else {n}" for n in lists]
    source = f"def __init__(self, *, {params}):\n" + textwrap.indent("\n".join(body) or "pass", "    ")
    namespace = {}
    exec(source, namespace)
    return type(code, (), {"__slots__": tuple(headings + lists), "__init__": namespace["__init__"],
                           "_children": children_of(code), "walk": peer_walk})


def struct_class(code):
    fields = [(name, object, None) for name, _ in PUBLISHED[code]["headings"]]
    fields += [(name, list, msgspec.field(default_factory=list)) for name in PUBLISHED[code]["child_lists"]]
    return msgspec.defstruct(code, fields, kw_only=True,
                             namespace={"_children": children_of(code), "walk": peer_walk})


IMPLEMENTATIONS = {
    "quendril": {code: getattr(native, code) for code in TREE_CLASSES},
    "__slots__": {code: slots_class(code) for code in TREE_CLASSES},
    "msgspec": {code: struct_class(code) for code in TREE_CLASSES},
}


# ---- measures -----------------------------------------------------------------------------

def fresh_seconds(statement: str, runs: int) -> float:
    """The median time of `statement` in a fresh interpreter each run."""
    code = f"import time; t = time.perf_counter(); {statement}; print(time.perf_counter() - t)"
    return statistics.median(float(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                                                  text=True).stdout) for _ in range(runs))


def check_import() -> None:
    code = ("from quendril import _quendril_native as n; import sys; "
            "assert all(isinstance(getattr(n, c), type) for c in n.__all__ if c.isupper()); "
            "print(sum(c.isupper() for c in n.__all__))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert int(out) >= 174, out


def construct_ns(cls) -> float:
    record = cls(**FIVE)
    assert [getattr(record, k) for k in FIVE] == list(FIVE.values())
    assert record.samps == [] and record.samps is not cls(**FIVE).samps and record.loca_gl is None
    # A partial adds one C call to each construction, the same for every class.
    return best_time(functools.partial(cls, **FIVE), 3) * 1e9


def tree(classes):
    c = classes
    samps = lambda: [c["SAMP"](trigs=[c["TRIG"](trits=[c["TRIT"]() for _ in range(98)])]) for _ in range(10)]
    return c["PROJ"](locas=[c["LOCA"](loca_id=f"BH{i}", samps=samps()) for i in range(100)])


def walk_ns(classes) -> tuple[float, int]:
    root = tree(classes)
    nodes = 1 + 100 + 1000 + 1000 + 98_000
    found = root.walk("TRIT")
    assert len(found) == 98_000 and all(type(f) is classes["TRIT"] for f in found)
    assert root.walk("trig") == [s.trigs[0] for loca in root.locas for s in loca.samps]
    return best_time(lambda: root.walk("TRIT"), 5) / nodes * 1e9, nodes


MEMORY = """
import gc, sys
sys.path.insert(0, {here!r})
import bench_records as b
cls = b.IMPLEMENTATIONS[{name!r}]["LOCA"]
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
keep = [None] * {n}
gc.collect()
before = resident()
for i in range({n}):
    keep[i] = cls(**b.FIVE)
gc.collect()
print((resident() - before) / {n})
"""


def memory_bytes(name: str, n: int = 100_000) -> float:
    code = MEMORY.format(here=str(HERE), name=name, n=n)
    return statistics.median(float(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                                                  text=True).stdout) for _ in range(3))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--imports", type=int, default=9)
    args = parser.parse_args()

    check_import()
    ours_import = fresh_seconds("from quendril import _quendril_native", args.imports)
    pyarrow_import = fresh_seconds("import pyarrow", args.imports)
    print(f"import: {ours_import * 1e3:.1f} ms with {len(native.__all__)} names, every group class built; "
          f"pyarrow {pyarrow_import * 1e3:.1f} ms; ratio {ours_import / pyarrow_import:.3f} "
          f"(goals: <= 20 ms, <= 0.2)")

    construct = {name: construct_ns(classes["LOCA"]) for name, classes in IMPLEMENTATIONS.items()}
    walk = {name: walk_ns(classes)[0] for name, classes in IMPLEMENTATIONS.items()}
    memory = {name: memory_bytes(name) for name in IMPLEMENTATIONS}
    ours = "quendril"
    print(f"{'':28}{'quendril':>10}{'__slots__':>11}{'msgspec':>9}{'vs slots':>10}{'vs msgspec':>12}")
    for label, figures, unit in [
        (f"construct LOCA, 5 fields", construct, "ns"),
        ("walk 100,101 nodes", walk, "ns/node"),
        ("memory per LOCA", memory, "bytes"),
    ]:
        print(f"{label + ' (' + unit + ')':28}{figures[ours]:>10.0f}{figures['__slots__']:>11.0f}"
              f"{figures['msgspec']:>9.0f}{figures[ours] / figures['__slots__']:>10.2f}"
              f"{figures[ours] / figures['msgspec']:>12.2f}")
    print("goals: construct and walk <= 1.0 x __slots__ and <= 1.5 x msgspec")


if __name__ == "__main__":
    main()
