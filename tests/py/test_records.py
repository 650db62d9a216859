"""Group records as Python uses them: values in and out by kind, the keyword constructor and
its order of refusals, setters and the borrow flag, child lists, walk, repr, the instance
dictionary and the cycle collector, and records shared between threads."""
import datetime
import gc
import json
import math
import pathlib
import struct
import sys
import threading
import time
import warnings
import weakref

import numpy as np
import pytest

from quendril import _quendril_native as native

PUBLISHED = json.loads(
    (pathlib.Path(__file__).parent.parent / "fixtures" / "records" / "record-classes.json").read_text()
)


def notes(info):
    return getattr(info.value, "__notes__", [])


# ---- values in and out, by kind ------------------------------------------------------


class StrSub(str):
    pass


class FloatSub(float):
    pass


class IntSub(int):
    pass


class ListSub(list):
    pass


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 5


class Outer:
    class Inner:
        pass


def fake_datetime(**fields):
    """A datetime subclass whose fields report other numbers than the value it wraps."""
    attrs = {name: property(lambda self, v=v: v) for name, v in fields.items()}
    return type("FakeDateTime", (datetime.datetime,), attrs)(2024, 1, 2, 3, 4, 5, 6)


UTC = datetime.timezone.utc
DT = datetime.datetime(2024, 1, 2, 3, 4, 5, 678901)

# The classes the conversions run on, chosen for their shapes: a leaf, the parent with
# the most lists, a class whose last fields only older editions have, and the classes
# that hold a Bool and a DateTime among their fields.
SHAPES = ["WADD", "SAMP", "RUCS", "CONG", "TRAN"]
TARGETS = {}  # kind -> [(class, the class's last property of that kind)]
for _code in SHAPES:
    _last = {kind: name for name, kind in PUBLISHED[_code]["headings"]}
    if PUBLISHED[_code]["child_lists"]:
        _last["ChildList"] = PUBLISHED[_code]["child_lists"][-1]
    for _kind, _name in _last.items():
        TARGETS.setdefault(_kind, []).append((_code, _name))

# (kind, value given, what it reads back as, or (exception type, message or None)).
CONVERSIONS = [
    ("Text", "BH1", "BH1"),
    ("Text", "", ""),
    ("Text", "a,b\nc", "a,b\nc"),
    ("Text", StrSub("sub"), "sub"),
    ("Text", "a\x00b", "a\x00b"),
    ("Text", b"x", (TypeError, "'bytes' object is not an instance of 'str'")),
    ("Text", 5, (TypeError, "'int' object is not an instance of 'str'")),
    ("Text", Outer.Inner(), (TypeError, "'Outer.Inner' object is not an instance of 'str'")),
    ("Text", "\ud800", (UnicodeEncodeError, None)),
    ("Decimal", 3, 3.0),
    ("Decimal", True, 1.0),
    ("Decimal", -1.0, -1.0),
    ("Decimal", -1, -1.0),
    ("Decimal", FloatSub(1.5), 1.5),
    ("Decimal", Floaty(), 2.5),
    ("Decimal", Indexy(), 5.0),
    ("Decimal", 2**63 + 1, float(2**63)),
    ("Decimal", "1.5", (TypeError, None)),
    ("Decimal", None.__class__, (TypeError, None)),
    ("Decimal", 10**400, (OverflowError, None)),
    ("Integer", True, 1),
    ("Integer", -1, -1),
    ("Integer", 2**63 - 1, 2**63 - 1),
    ("Integer", -(2**63), -(2**63)),
    ("Integer", IntSub(4), 4),
    ("Integer", Indexy(), 5),
    ("Integer", 2.0, (TypeError, None)),
    ("Integer", "1", (TypeError, None)),
    ("Integer", 2**63, (OverflowError, None)),
    ("Integer", -(2**63) - 1, (OverflowError, None)),
    ("Bool", True, True),
    ("Bool", False, False),
    ("Bool", np.bool_(True), True),
    ("Bool", np.bool_(False), False),
    ("Bool", 1, (TypeError, "'int' object is not an instance of 'bool'")),
    ("Bool", "yes", (TypeError, "'str' object is not an instance of 'bool'")),
    ("Bool", np.int8(1), (TypeError, "'int8' object is not an instance of 'bool'")),
    ("DateTime", DT, DT),
    ("DateTime", datetime.datetime.min, datetime.datetime.min),
    ("DateTime", datetime.datetime.max, datetime.datetime.max),
    ("DateTime", datetime.datetime(2024, 2, 29, 23, 59, 58, 999999, fold=1), datetime.datetime(2024, 2, 29, 23, 59, 58, 999999)),
    ("DateTime", fake_datetime(), datetime.datetime(2024, 1, 2, 3, 4, 5, 6)),
    ("DateTime", fake_datetime(year=2000, month=2, day=29), datetime.datetime(2000, 2, 29, 3, 4, 5, 6)),
    ("DateTime", datetime.date(2024, 1, 2), (TypeError, "'date' object is not an instance of 'datetime'")),
    ("DateTime", "2024-01-02", (TypeError, "'str' object is not an instance of 'datetime'")),
    ("DateTime", DT.replace(tzinfo=UTC), (TypeError, "expected a datetime without tzinfo")),
    ("DateTime", fake_datetime(month=13), (ValueError, "invalid or out-of-range date")),
    ("DateTime", fake_datetime(year=2023, month=2, day=29), (ValueError, "invalid or out-of-range date")),
    ("DateTime", fake_datetime(year=1900, month=2, day=29), (ValueError, "invalid or out-of-range date")),
    ("DateTime", fake_datetime(year=262143), (ValueError, "invalid or out-of-range date")),
    ("DateTime", fake_datetime(hour=24), (ValueError, "invalid or out-of-range time")),
    ("DateTime", fake_datetime(second=60), (ValueError, "invalid or out-of-range time")),
    ("DateTime", fake_datetime(second=58, microsecond=1_000_000), (ValueError, "invalid or out-of-range time")),
    ("DateTime", fake_datetime(year=2**40), (OverflowError, "number too large to fit in target type")),
    ("DateTime", fake_datetime(day=-1), (OverflowError, "number too small to fit in target type")),
    ("DateTime", fake_datetime(minute=1.5), (TypeError, None)),
    ("ChildList", [1, "x"], "same"),
    ("ChildList", ListSub(), "same"),
    ("ChildList", (1,), (TypeError, "'tuple' object is not an instance of 'list'")),
    ("ChildList", {}, (TypeError, "'dict' object is not an instance of 'list'")),
]


def reads_back(read, expected):
    if expected == "same":
        return True
    if isinstance(expected, float) and math.isnan(expected):
        return math.isnan(read)
    return type(read) is type(expected) and read == expected and getattr(read, "fold", 0) == 0


@pytest.mark.parametrize("kind, value, expected", CONVERSIONS, ids=[f"{c[0]}-{i}" for i, c in enumerate(CONVERSIONS)])
def test_conversion_by_kind(kind, value, expected):
    for code, name in TARGETS[kind]:
        cls = getattr(native, code)
        refusal = expected if isinstance(expected, tuple) else None
        if refusal:
            with pytest.raises(refusal[0]) as info:
                cls(**{name: value})
            assert refusal[1] is None or str(info.value) == refusal[1], (code, name)
            assert notes(info) == [f"while processing '{name}'"], (code, name)
        else:
            record = cls(**{name: value})
            read = getattr(record, name)
            assert reads_back(read, expected), (code, name, read)
            assert expected != "same" or read is value
        if kind == "ChildList":
            continue
        # The setter converts the same way; a refusal leaves the value it had.
        record = cls(**{name: None})
        before = {"Text": "kept", "Decimal": 9.5, "Integer": 9, "Bool": False, "DateTime": DT}[kind]
        setattr(record, name, before)
        if refusal:
            with pytest.raises(refusal[0]) as info:
                setattr(record, name, value)
            assert refusal[1] is None or str(info.value) == refusal[1]
            assert notes(info) == [f"while processing '{name}'"]
            assert getattr(record, name) == before
        else:
            setattr(record, name, value)
            assert reads_back(getattr(record, name), expected), (code, name)
        setattr(record, name, before)  # the flag is free again after either path


TEXTS = [
    "", "a", "abcdefg", "abcdefgh", "0123456789abcdef" * 40,
    "\x00", "\x00" * 7, "\x00" * 8, "a\x00b\x00",
    "ééé", "éééa", "éééé", "€€", "€€a", "😀", "😀😀", "😀a\x00",
]


def test_texts_read_back_as_given():
    # Short texts are held in place and longer ones in a block: both sides of the
    # boundary, zero bytes and characters of every UTF-8 length.
    record = native.TRAN()
    for text in TEXTS:
        record.tran_rem = text
        assert record.tran_rem == text and type(record.tran_rem) is str
        assert native.TRAN(tran_rem=text).tran_rem == text
    first = record.tran_rem
    record.tran_rem = "changed"
    assert first == TEXTS[-1]


def test_numbers_read_back_bit_for_bit():
    record = native.WADD()
    for value in [0.0, -0.0, math.inf, -math.inf, 5e-324, 1.7976931348623157e308, float("nan")]:
        record.wadd_top = value
        assert struct.pack("<d", record.wadd_top) == struct.pack("<d", value)
    for value in [0, -1, 2**63 - 1, -(2**63)]:
        record.wadd_volm = value
        assert record.wadd_volm == value


def test_bools_read_the_singletons_and_absent_is_none():
    record = native.CONG()
    assert record.cong_corr is None
    record.cong_corr = False
    assert record.cong_corr is False
    record.cong_corr = True
    assert record.cong_corr is True
    record.cong_corr = None
    assert record.cong_corr is None


def test_datetimes_read_as_new_naive_datetimes():
    record = native.SAMP(samp_dtim=DT)
    first, second = record.samp_dtim, record.samp_dtim
    assert first == second == DT and first is not second
    assert type(first) is datetime.datetime and first.tzinfo is None and first.fold == 0


def test_a_datetime_that_python_cannot_make_fails_each_read_and_keeps_its_value():
    record = native.SAMP(samp_dtim=fake_datetime(year=10000))
    for _ in range(2):
        with pytest.raises(ValueError):
            record.samp_dtim
    record.samp_dtim = DT
    assert record.samp_dtim == DT


def test_a_leap_second_reads_as_second_59_with_a_warning(monkeypatch):
    record = native.SAMP(samp_dtim=fake_datetime(second=59, microsecond=1_250_000))
    with pytest.warns(UserWarning, match="ignored leap-second, `datetime` does not support leap-seconds"):
        assert record.samp_dtim == datetime.datetime(2024, 1, 2, 3, 4, 59, 250000)
    # Warnings made errors: the read still succeeds; the error goes to the unraisable hook.
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append((u.exc_type, u.object)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        value = record.samp_dtim
    assert value.second == 59 and reported == [(UserWarning, value)]


def test_the_datetime_class_is_looked_up_once(monkeypatch):
    native.SAMP(samp_dtim=DT).samp_dtim  # noqa: B018 - makes sure the class is kept
    monkeypatch.setattr(datetime, "datetime", type("Other", (), {}))
    assert type(native.SAMP(samp_dtim=DT).samp_dtim).__name__ == "datetime"


def test_a_conversion_may_use_the_record_it_converts_for():
    record = native.WADD()

    class Reentrant:
        def __float__(self):
            record.wadd_top = 1.0
            assert record.wadd_top == 1.0
            return 2.0

    record.wadd_top = Reentrant()
    assert record.wadd_top == 2.0


def test_a_note_that_cannot_be_added_leaves_the_exception_as_it_is():
    class Stubborn(Exception):
        def add_note(self, note):
            raise RuntimeError("no notes")

    class Raising:
        def __index__(self):
            raise Stubborn("mine")

    with pytest.raises(Stubborn) as info:
        native.WADD(wadd_volm=Raising())
    assert str(info.value) == "mine" and notes(info) == []


# ---- the constructor ----------------------------------------------------------------

# The first refusal wins: positional arguments, then keywords in the call's order, then
# conversions in property order whatever order the call wrote.
REFUSALS = [
    (lambda: native.TRAN("1"), TypeError, "TRAN.__new__() takes 0 positional arguments but 1 was given", None),
    (lambda: native.TRAN("1", "2"), TypeError, "TRAN.__new__() takes 0 positional arguments but 2 were given", None),
    (lambda: native.TRAN("1", loca_id="BH1"), TypeError, "TRAN.__new__() takes 0 positional arguments but 1 was given", None),
    (lambda: native.LOCA.__new__(native.LOCA, 1), TypeError, "LOCA.__new__() takes 0 positional arguments but 1 was given", None),
    (lambda: native.TRAN(loca_id="BH1"), TypeError, "TRAN.__new__() got an unexpected keyword argument 'loca_id'", None),
    (lambda: native.TRAN(TRAN_ISNO="1"), TypeError, "TRAN.__new__() got an unexpected keyword argument 'TRAN_ISNO'", None),
    (lambda: native.TRAN(tran_date=5, loca_id="BH1"), TypeError, "TRAN.__new__() got an unexpected keyword argument 'loca_id'", None),
    (lambda: native.TRAN(**{"tran_isno": 1, "b\udc80": 2}), TypeError, "TRAN.__new__() got an unexpected keyword argument 'b\udc80'", None),
    (lambda: native.TRAN(tran_date=5, tran_isno=7), TypeError, "'int' object is not an instance of 'str'", "tran_isno"),
    (lambda: native.TRIG(samp_top="x", trits=(1,)), TypeError, None, "samp_top"),
    (lambda: native.RUCS(rucs_etyp=1, rucs_e="x"), TypeError, None, "rucs_e"),
    (lambda: native.RUCS(rucs_etyp=1, file_fset=2), TypeError, "'int' object is not an instance of 'str'", "file_fset"),
    (lambda: native.SAMP(trigs=(), aavts=()), TypeError, "'tuple' object is not an instance of 'list'", "aavts"),
]


@pytest.mark.parametrize("call, exc, message, note", REFUSALS)
def test_constructor_refusals_in_their_order(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    assert message is None or str(info.value) == message
    assert notes(info) == ([f"while processing '{note}'"] if note else [])


def test_a_refused_constructor_releases_what_it_took():
    given = []
    before = sys.getrefcount(given)
    for _ in range(3):
        with pytest.raises(TypeError):
            native.SAMP(samp_id="a text longer than seven bytes", aavts=given, trigs=(1,))
    assert sys.getrefcount(given) == before


def test_none_and_a_missing_keyword_both_mean_absent_and_a_new_list():
    a, b = native.TRIG(), native.TRIG(trits=None, trig_cond=None)
    assert a.trig_cond is b.trig_cond is None
    assert a.trits == b.trits == [] and a.trits is not b.trits
    d = {"tran_isno": "1", "tran_rem": "r"}
    assert native.TRAN(**d).tran_rem == "r"
    # Keyword names made at run time are not interned: matched by their text.
    assert native.TRAN(**{"".join(["tran_", "isno"]): "1"}).tran_isno == "1"


def test_a_list_given_is_shared_not_copied():
    shared = [native.SAMP()]
    one, two = native.LOCA(samps=shared), native.LOCA(samps=shared)
    one.samps.append(native.SAMP())
    assert two.samps is shared and len(shared) == 2
    assert native.TRIG(trits=[1, "x"]).trits == [1, "x"]


def test_construction_through_new_and_not_through_object():
    assert type(native.LOCA.__new__(native.LOCA)) is native.LOCA
    with pytest.raises(TypeError):
        object.__new__(native.LOCA)


# ---- setters, deletion and the borrow flag ------------------------------------------------


def test_a_heading_cannot_be_deleted_and_a_list_cannot_be_replaced():
    record = native.LOCA(loca_id="BH1")
    with pytest.raises(AttributeError) as info:
        del record.loca_id
    assert str(info.value) == "property has no deleter" and record.loca_id == "BH1"
    samps = record.samps
    for change in (lambda: setattr(record, "samps", []), lambda: delattr(record, "samps")):
        with pytest.raises(AttributeError):
            change()
    assert record.samps is samps and record.__dict__ == {}


def test_an_assignment_changes_only_its_field():
    record = native.WADD(loca_id="BH1", wadd_top=1.0, wadd_volm=2)
    record.note = "n"
    record.wadd_base = 3.0
    assert (record.loca_id, record.wadd_top, record.wadd_volm, record.wadd_base) == ("BH1", 1.0, 2, 3.0)
    assert record.__dict__ == {"note": "n"}
    record.wadd_top = None
    record.wadd_top = None
    assert record.wadd_top is None


def test_instance_attributes_live_beside_the_properties():
    record = native.LOCA()
    record.LOCA_ID = "x"
    assert record.loca_id is None and record.__dict__ == {"LOCA_ID": "x"}
    record.__dict__ = {"a": 1}
    assert record.a == 1
    assert native.TYPE(type_type="X").__dict__ == {}


def test_records_are_final_unreferenceable_and_compare_by_identity():
    with pytest.raises(TypeError):
        type("Sub", (native.LOCA,), {})
    with pytest.raises(TypeError):
        weakref.ref(native.LOCA())
    assert native.LOCA.__weakrefoffset__ == 0 and native.LOCA.__dictoffset__ > 0
    a, b = native.TRAN(tran_isno="1"), native.TRAN(tran_isno="1")
    assert a != b and a == a and hash(a) != hash(b)
    assert gc.is_tracked(a)


# ---- walk --------------------------------------------------------------------------------


def forest():
    """PROJ → LOCA → SAMP → TRIG → TRIT, CPTG → CPDG → CPDT and the seven-level CTR chain."""
    t = {name: getattr(native, name[:4])() for name in [
        "TRIT1", "TRIT2", "TRIT3", "CPDT1", "CPDT2", "CTRD1"]}
    t["TRIG1"] = native.TRIG(trits=[t["TRIT1"], t["TRIT2"]])
    t["TRIG2"] = native.TRIG(trits=[t["TRIT3"]])
    t["CTRP1"] = native.CTRP(ctrds=[t["CTRD1"]])
    t["CTRC1"] = native.CTRC(ctrps=[t["CTRP1"]])
    t["CTRG1"] = native.CTRG(ctrcs=[t["CTRC1"]])
    t["SAMP1"] = native.SAMP(trigs=[t["TRIG1"]], ctrgs=[t["CTRG1"]])
    t["SAMP2"] = native.SAMP(trigs=[t["TRIG2"]])
    t["CPDG1"] = native.CPDG(cpdts=[t["CPDT1"], t["CPDT2"]])
    t["CPTG1"] = native.CPTG(cpdgs=[t["CPDG1"]])
    t["LOCA1"] = native.LOCA(samps=[t["SAMP1"], t["SAMP2"]], cptgs=[t["CPTG1"]])
    t["LOCA2"] = native.LOCA()
    t["PROJ1"] = native.PROJ(locas=[t["LOCA1"], t["LOCA2"]])
    return t


WALKS = [
    ("PROJ1", "TRIT", ["TRIT1", "TRIT2", "TRIT3"]),
    ("PROJ1", "trit", ["TRIT1", "TRIT2", "TRIT3"]),
    ("PROJ1", "tRiG", ["TRIG1", "TRIG2"]),
    ("PROJ1", "LOCA", ["LOCA1", "LOCA2"]),
    ("PROJ1", "SAMP", ["SAMP1", "SAMP2"]),
    ("PROJ1", "CTRD", ["CTRD1"]),
    ("PROJ1", "CPDT", ["CPDT1", "CPDT2"]),
    ("CPTG1", "CPDT", ["CPDT1", "CPDT2"]),
    ("CPTG1", "CPDG", ["CPDG1"]),
    ("LOCA1", "TRIG", ["TRIG1", "TRIG2"]),
    ("SAMP1", "CTRC", ["CTRC1"]),
    ("PROJ1", "PROJ", []),
    ("PROJ1", "TRITS", []),
    ("PROJ1", "TRI", []),
    ("PROJ1", "TRIT ", []),
    ("PROJ1", "", []),
    ("PROJ1", "TRİT", []),
    ("TRIT1", "TRIT", []),
]


@pytest.mark.parametrize("start, code, expected", WALKS)
def test_walk_finds_by_list_code_depth_first(start, code, expected):
    t = forest()
    found = t[start].walk(code)
    assert [next(k for k, v in t.items() if v is f) for f in found] == expected
    assert t[start].walk(code=code) == found
    assert t[start].walk(StrSub(code)) == found
    assert found is not t[start].walk(code)


def test_walk_is_pre_order_and_matches_by_list_not_by_class():
    g1, g2 = native.TRIG(), native.TRIG()
    s1 = native.SAMP(trigs=[g1])
    s = native.SAMP(trigs=[s1, g2, g2])
    assert s.walk("TRIG") == [s1, g1, g2, g2]
    assert s.walk("SAMP") == []


class Foreign:
    """Not a record: sits in a child list and answers walk its own way."""

    def __init__(self, answer, then=None):
        self.answer, self.then, self.codes = answer, then, []

    def walk(self, code):
        self.codes.append(code)
        if self.then:
            self.then()
        return self.answer


def test_walk_takes_any_sequence_from_a_foreign_element():
    x, y = native.WSTD(), native.WSTD()
    item = Foreign((x, "any"))
    w = native.WSTG(wstds=[item, y])
    assert w.walk("WSTD") == [item, x, "any", y]
    assert w.walk(StrSub("wstd")) and type(item.codes[-1]) is str
    assert native.WSTG(wstds=[Foreign(ListSub([1]))]).walk("XXXX") == [1]


class Lying(list):
    def __len__(self):
        return 2**62


@pytest.mark.parametrize("answer, exc, message", [
    ("abc", TypeError, None),
    (None, TypeError, "'None' is not an instance of 'Sequence'"),
    (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ({1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    (iter([1]), TypeError, "'list_iterator' object is not an instance of 'Sequence'"),
])
def test_walk_refuses_a_foreign_result_that_is_no_sequence(answer, exc, message):
    w = native.WSTG(wstds=[Foreign(answer)])
    with pytest.raises(exc) as info:
        w.walk("WSTD")
    assert message is None or str(info.value) == message
    assert notes(info) == []
    w.wstg_rem = "free"  # the borrow was given back


def test_a_lying_length_is_only_a_hint():
    w = native.WSTG(wstds=[Foreign(Lying([1, 2]))])
    assert w.walk("XXXX") == [1, 2]


def test_every_element_is_walked_so_a_number_fails_any_code():
    for code in ("WSTD", "XXXX"):
        with pytest.raises(AttributeError):
            native.WSTG(wstds=[native.WSTD(), 5]).walk(code)


def test_an_elements_own_walk_replaces_the_class_one():
    t = forest()
    t["TRIT1"].walk = lambda code: ["from the dict", code]
    assert t["PROJ1"].walk("TRIT") == [t["TRIT1"], "from the dict", "TRIT", t["TRIT2"], t["TRIT3"]]
    original = native.TRIG.__dict__["walk"]
    native.TRIG.walk = lambda self, code: ("from the class",)
    try:
        assert t["PROJ1"].walk("TRIG") == [t["TRIG1"], "from the class", t["TRIG2"], "from the class"]
    finally:
        native.TRIG.walk = original
    del t["TRIT1"].walk
    assert t["PROJ1"].walk("TRIT") == [t["TRIT1"], t["TRIT2"], t["TRIT3"]]


def test_walk_follows_a_list_subclass_by_its_iterator_and_sees_appends():
    class Backwards(list):
        def __iter__(self):
            return reversed(self)

    a, b = native.WSTD(), native.WSTD()
    assert native.WSTG(wstds=Backwards([a, b])).walk("WSTD") == [b, a]
    late = native.WSTD()
    w = native.WSTG()
    w.wstds.append(Foreign([], then=lambda: w.wstds.append(late) if late not in w.wstds else None))
    assert w.walk("WSTD")[1] is late


def test_walk_holds_the_record_borrowed_while_elements_run():
    outcome = []

    def assign():
        w.wstg_rem = "read " + str(w.wstg_rem)
        outcome.append("assigned")

    def attempt():
        if outcome:
            return  # the nested walk below meets this element again
        try:
            assign()
        except RuntimeError as e:
            outcome.append(str(e))
        outcome.append(repr(w) + str(w.wstg_rem) + str(len(w.walk("XXXX"))))

    w = native.WSTG(wstg_rem="r", wstds=[Foreign([], then=attempt)])
    w.walk("WSTD")
    assert outcome == ["Already borrowed", "WSTG(...)r0"]
    assign()
    assert w.wstg_rem == "read r"
    # An error raised inside an element leaves the walk, unchanged, and frees the record.
    w2 = native.WSTG(wstds=[Foreign([], then=assign)])
    w = w2
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        w2.walk("WSTD")
    w2.wstg_rem = "free"


def test_walk_holds_every_record_on_the_way_down_borrowed():
    # An element deep in the tree meets each record above it borrowed, not only the one walked.
    refused = []

    def assign_each():
        for record, name in ((proj, "proj_name"), (loca, "loca_id"), (samp, "samp_id")):
            try:
                setattr(record, name, "changed")
            except RuntimeError as e:
                refused.append((name, str(e)))

    samp = native.SAMP(samp_id="kept", trigs=[Foreign([], then=assign_each)])
    loca = native.LOCA(loca_id="kept", samps=[samp])
    proj = native.PROJ(proj_name="kept", locas=[loca])
    assert proj.walk("TRIG") and refused == [(name, "Already borrowed") for name in
                                             ("proj_name", "loca_id", "samp_id")]
    assert (proj.proj_name, loca.loca_id, samp.samp_id) == ("kept", "kept", "kept")
    assign_each()  # every borrow was given back
    assert (proj.proj_name, loca.loca_id, samp.samp_id) == ("changed", "changed", "changed")


@pytest.mark.parametrize("call, message, note", [
    (lambda w: w.walk(), "WSTG.walk() missing 1 required positional argument: 'code'", None),
    (lambda w: w.walk("A", "B"), "WSTG.walk() takes 1 positional arguments but 2 were given", None),
    (lambda w: w.walk(kode="A"), "WSTG.walk() got an unexpected keyword argument 'kode'", None),
    (lambda w: w.walk("A", code="B"), "WSTG.walk() got multiple values for argument 'code'", None),
    (lambda w: w.walk(5), "'int' object is not an instance of 'str'", "code"),
    (lambda w: w.walk(None), "'None' is not an instance of 'str'", "code"),
    (lambda w: native.TRAN().walk(b"TRAN"), "'bytes' object is not an instance of 'str'", "code"),
])
def test_walk_argument_refusals(call, message, note):
    with pytest.raises(TypeError) as info:
        call(native.WSTG())
    assert str(info.value) == message
    assert notes(info) == ([f"while processing '{note}'"] if note else [])


def test_walk_refuses_a_code_without_utf8():
    with pytest.raises(UnicodeEncodeError) as info:
        native.TRAN().walk("\ud800")
    assert notes(info) == ["while processing 'code'"]


def test_a_record_in_its_own_subtree_ends_in_recursion_error():
    loca = native.LOCA()
    samp = native.SAMP()
    loca.samps.append(samp)
    samp.trigs.append(loca)  # any object may sit in any list
    with pytest.raises(RecursionError):
        loca.walk("SAMP")
    loca.loca_id = "still usable"
    samp.trigs.clear()
    assert loca.walk("SAMP") == [samp]


SMALL_STACK_WALK = r"""
import sys, threading
from quendril import _quendril_native as native
class Forward:  # an element of our own whose walk reaches the next record through Python
    def __init__(self, inner): self.inner = inner
    def walk(self, code): return self.inner.walk(code)
def run():
    print(len(native.PROJ(locas=[native.LOCA(samps=[native.SAMP(trigs=[native.TRIG()])])]).walk("TRIG")))
    cycle = native.LOCA(); cycle.samps.append(cycle)
    top = chain = native.LOCA()
    links = [top]
    for _ in range(5000):
        nxt = native.LOCA(); chain.samps.append(Forward(nxt)); chain = nxt; links.append(nxt)
    for root in (cycle, top):
        try: root.walk("SAMP")
        except RecursionError: print("RecursionError")
    # Freeing a chain this deep on this stack would end CPython 3.13 itself
    # (pure Python objects alike), so the chain is taken apart link by link.
    for link in links: link.samps.clear()
threading.stack_size(int(sys.argv[1]) * 1024)
t = threading.Thread(target=run); t.start(); t.join()
"""


@pytest.mark.parametrize("stack_kib", [32, 64, 128, 256, 512, 1024])
def test_a_runaway_walk_on_a_small_thread_stack_ends_in_recursion_error(stack_kib):
    # In a child process: exhausting the native stack would end it. 32 KiB is the
    # least threading.stack_size takes; a shallow walk still answers there.
    import subprocess

    run = subprocess.run([sys.executable, "-c", SMALL_STACK_WALK, str(stack_kib)], capture_output=True, text=True,
                         timeout=120)
    assert (run.returncode, run.stdout.split()) == (0, ["1", "RecursionError", "RecursionError"]), run.stderr[-2000:]


def test_repr_is_the_code_alone():
    full = native.TRAN(**{name: "x" for name, kind in PUBLISHED["TRAN"]["headings"] if kind == "Text"})
    assert repr(full) == str(full) == format(full) == "TRAN(...)"
    assert repr(native.WSTG()) == "WSTG(...)"


# ---- the storage of long texts ----------------------------------------------------------------

LONG = "a text longer than seven bytes"


@pytest.fixture
def live_text_blocks():
    """The module's count of long-text blocks (test builds only), with the collector held off so
    that no other test's garbage is freed meanwhile."""
    count = getattr(native, "_live_text_blocks", None)
    if count is None:
        pytest.skip("the module was built without the test hooks")
    gc.collect()
    gc.disable()
    try:
        yield count
    finally:
        gc.enable()


def test_a_long_text_is_freed_when_replaced_refused_or_released(live_text_blocks):
    base = live_text_blocks()
    record = native.TRAN(tran_rem=LONG, tran_prod=LONG, tran_isno="short")
    assert live_text_blocks() == base + 2
    # Replaced: by another long text, a short one, None; the old block goes each time.
    for text in (LONG + "!", "short", LONG, None, LONG):
        record.tran_rem = text
        assert live_text_blocks() == base + 1 + (text is not None and len(text) > 7)
    # Refused after its conversion: the record is borrowed by a walk.
    walked = native.WSTG()
    walked.wstds.append(Foreign([], then=lambda: setattr(walked, "wstg_rem", LONG)))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        walked.walk("WSTD")
    assert live_text_blocks() == base + 2
    # A constructor refused after it converted long texts.
    with pytest.raises(TypeError):
        native.SAMP(samp_id=LONG, samp_rem=LONG, trigs=(1,))
    assert live_text_blocks() == base + 2
    # Released with the record, also when a cycle is collected.
    del record
    assert live_text_blocks() == base
    walked.wstg_rem = LONG
    walked.wstds.append(walked)
    del walked
    assert live_text_blocks() == base + 1
    gc.collect()
    assert live_text_blocks() == base


# ---- the cycle collector ----------------------------------------------------------------


class Sentinel:
    pass


@pytest.mark.parametrize("make_cycle", [
    lambda r: r.samps.append(r),
    lambda r: r.samps.append(native.SAMP(trigs=[r])),
    lambda r: setattr(r, "myself", r),
])
def test_cycles_through_lists_and_dictionaries_are_collected(make_cycle):
    record = native.LOCA()
    record.sentinel = Sentinel()
    alive = weakref.ref(record.sentinel)
    make_cycle(record)
    del record
    gc.collect()
    assert alive() is None


def test_a_long_chain_of_records_is_released_without_exhausting_the_stack():
    head = tail = native.PROJ()
    for _ in range(200_000):
        tail.locas.append(native.PROJ())
        tail = tail.locas[0]
    tail.sentinel = Sentinel()
    alive = weakref.ref(tail.sentinel)
    del head, tail
    assert alive() is None


# ---- threads ------------------------------------------------------------------------------


def test_records_shared_between_threads_stay_whole():
    # Walks that let the interpreter switch threads inside them, assignments and
    # reads on the same records from other threads: conflicts fail with the borrow
    # errors, and nothing else goes wrong.
    samps = [native.SAMP(trigs=[native.TRIG() for _ in range(3)]) for _ in range(10)]
    yielder = Foreign([], then=lambda: time.sleep(0))
    proj = native.PROJ(locas=[native.LOCA(samps=samps, wstgs=[native.WSTG(wstds=[yielder])]) for _ in range(4)])
    failures, conflicts = [], []

    def walker():
        for _ in range(300):
            found = proj.walk("TRIG")
            if len(found) != 120 or not all(type(f) is native.TRIG for f in found):
                failures.append(len(found))

    def writer(n):
        for i in range(3000):
            try:
                proj.proj_name = f"{n}-{i}"
            except RuntimeError as e:
                conflicts.append(str(e))
            samps[i % 10].samp_top = float(i)
            samps[i % 10].samp_id = f"id-{n}-{i}" * (i % 3)

    def reader():
        for i in range(3000):
            name = proj.proj_name
            if name is not None and not isinstance(name, str):
                failures.append(name)
            value = samps[i % 10].samp_top
            if value is not None and not isinstance(value, float):
                failures.append(value)

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=f, args=a) for f, a in
                   [(walker, ()), (walker, ()), (writer, (1,)), (writer, (2,)), (reader, ())]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(switch)
    assert failures == []
    assert set(conflicts) <= {"Already borrowed"}
    proj.proj_name = "done"
    assert proj.proj_name == "done" and len(proj.walk("TRIG")) == 120
