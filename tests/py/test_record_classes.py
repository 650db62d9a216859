"""Every group record class against the published class tables: its name, module and
signature, each property's kind as the constructor and the setter take it and the getter
gives it back, and its child lists.

The published tables (tests/fixtures/records/record-classes.json) were taken from the
class tables themselves, not from the dictionaries the classes are generated from.
"""
import datetime
import inspect
import json
import pathlib

import pytest

from quendril import _quendril_native as native

PUBLISHED = json.loads(
    (pathlib.Path(__file__).parent.parent / "fixtures" / "records" / "record-classes.json").read_text()
)

# One probe per kind with the type it reads back as. A kind takes its own probe and
# refuses the others', except that a Decimal also takes an int and a bool and an
# Integer a bool; so the set of probes a property takes tells its kind.
PROBES = {
    "Text": ("probe", str),
    "Decimal": (2.5, float),
    "Integer": (7, int),
    "DateTime": (datetime.datetime(2024, 1, 2, 3, 4, 5, 678901), datetime.datetime),
    "Bool": (True, bool),
}
WALK_DOC = ("Recursive descent \u2014 return every descendant instance whose\n"
            "AGS group code matches `code` (case-insensitive). Includes\n"
            "matches at every depth of the subtree.")

TAKES = {
    "Text": {"Text"},
    "Decimal": {"Decimal", "Integer", "Bool"},
    "Integer": {"Integer", "Bool"},
    "DateTime": {"DateTime"},
    "Bool": {"Bool"},
}


def kind_taken(attempt):
    """The kind whose probes `attempt(probe)` takes without TypeError, or what it took."""
    taken = set()
    for kind, (probe, _) in PROBES.items():
        try:
            attempt(probe)
        except TypeError:
            continue
        taken.add(kind)
    return next((kind for kind, probes in TAKES.items() if probes == taken), f"takes {sorted(taken)}")


@pytest.mark.parametrize("code", sorted(PUBLISHED))
def test_class_is_as_published(code):
    want = PUBLISHED[code]
    cls = getattr(native, code)
    headings = [name for name, _ in want["headings"]]
    names = headings + want["child_lists"]
    problems = []

    assert (cls.__module__, cls.__qualname__) == ("quendril._quendril_native", code)
    assert code + cls.__text_signature__ == want["signature"]
    params = list(inspect.signature(cls).parameters.values())
    assert [p.name for p in params] == names
    assert all(p.kind is p.KEYWORD_ONLY and p.default is None for p in params)
    assert cls.__doc__ == ""
    assert (cls.walk.__text_signature__, cls.walk.__doc__) == ("($self, code)", WALK_DOC)
    assert list(inspect.signature(cls().walk).parameters) == ["code"]
    properties = {n for n, v in vars(cls).items() if inspect.isgetsetdescriptor(v)}
    assert properties == set(names) | {"__dict__"}

    record = cls()
    other = cls()
    for name, kind in want["headings"]:
        if getattr(record, name) is not None:
            problems.append(f"{code}.{name}: a new record reads {getattr(record, name)!r}")
        by_setter = kind_taken(lambda probe: setattr(record, name, probe))
        by_constructor = kind_taken(lambda probe: cls(**{name: probe}))
        if (by_setter, by_constructor) != (kind, kind):
            problems.append(f"{code}.{name}: setter {by_setter}, constructor {by_constructor}, published {kind}")
            continue
        probe, read_type = PROBES[kind]
        setattr(record, name, probe)
        for read in (getattr(record, name), getattr(cls(**{name: probe}), name)):
            if type(read) is not read_type or read != probe:
                problems.append(f"{code}.{name}: {probe!r} reads back {read!r}")
        setattr(record, name, None)
        if getattr(record, name) is not None:
            problems.append(f"{code}.{name}: None does not make it absent")

    for name in want["child_lists"]:
        children = getattr(record, name)
        if children != [] or children is not getattr(record, name) or children is getattr(other, name):
            problems.append(f"{code}.{name}: not an empty list of the record's own")
        given = []
        if getattr(cls(**{name: given}), name) is not given:
            problems.append(f"{code}.{name}: the list given is not the list held")
        with pytest.raises(AttributeError):
            setattr(record, name, [])
    assert not problems, "\n".join(problems)


def test_published_totals():
    kinds = [kind for cls in PUBLISHED.values() for _, kind in cls["headings"]]
    assert len(PUBLISHED) == 174 and len(kinds) == 3503
    assert {k: kinds.count(k) for k in PROBES} == {
        "Text": 2114, "Decimal": 1020, "Integer": 269, "DateTime": 81, "Bool": 19}
    parents = [cls for cls in PUBLISHED.values() if cls["child_lists"]]
    assert (len(parents), sum(len(cls["child_lists"]) for cls in parents)) == (43, 164)


def value_for(kind, ordinal):
    """A value of `kind` that no other field of the class holds; texts both short and long."""
    if kind == "Text":
        return f"t{ordinal}" if ordinal % 2 else f"a longer text, number {ordinal}"
    if kind == "Decimal":
        return ordinal + 0.25
    if kind == "Integer":
        return -1000 * ordinal - 7
    if kind == "DateTime":
        return datetime.datetime(2000, 1, 1) + datetime.timedelta(days=ordinal, microseconds=ordinal)
    return ordinal % 3 == 0


def test_every_field_keeps_its_own_value_beside_any_other():
    # Many fields set at once, in every class: for each bit of a field's ordinal, the fields
    # with that bit set and then the others, so that any two fields are once apart. A field
    # that shared a presence bit or bytes with another would read a value, or none, not its own.
    problems = []
    for code, want in sorted(PUBLISHED.items()):
        cls = getattr(native, code)
        values = [(name, value_for(kind, i)) for i, (name, kind) in enumerate(want["headings"])]
        everything = cls(**dict(values))
        for bit in range(max(1, len(values).bit_length())):
            for chosen in (1, 0):
                kept = {name: value for i, (name, value) in enumerate(values) if (i >> bit) & 1 == chosen}
                by_constructor = cls(**kept)
                by_setters = cls(**dict(values))
                for name, _ in values:
                    if name not in kept:
                        setattr(by_setters, name, None)
                for how, record in (("constructor", by_constructor), ("setters", by_setters)):
                    read = [(name, getattr(record, name)) for name, _ in values]
                    expected = [(name, kept.get(name)) for name, _ in values]
                    if read != expected:
                        wrong = [(n, r, e) for (n, r), (_, e) in zip(read, expected) if r != e]
                        problems.append(f"{code} by {how}, bit {bit}={chosen}: {wrong[:3]}")
        if [(name, getattr(everything, name)) for name, _ in values] != values:
            problems.append(f"{code}: every field at once does not read back")
    assert not problems, "\n".join(problems[:20])
