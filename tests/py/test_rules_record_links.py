"""Rules 11a, 11b and 11c: TRAN's delimiter and concatenator, and record links.

Documents are built from a TRAN group (line 1), a LOCA target and a group
holding RL columns; every finding under the three labels is listed in order as
(label, line, group, desc). A random test holds the indexed resolution against
a plain scan of the target rows, written here from the rule's wording.
"""
import random

import pytest

from ags_text import group

R = "AGS Format Rule "
OWN = {R + "11a", R + "11b", R + "11c"}


def block(code, headings, types, rows):
    """A group's records and the empty line after it."""
    return group(code, headings, rows, types=types) + [""]


def tran(dlim="|", rcon="+", headings=("TRAN_ISNO", "TRAN_AGS", "TRAN_DLIM", "TRAN_RCON")):
    values = {"TRAN_ISNO": "1", "TRAN_AGS": "4.1.1", "TRAN_DLIM": dlim, "TRAN_RCON": rcon}
    row = [values.get(h, "") for h in headings]
    if dlim is None:  # a row too short to hold the delimiter
        row = row[: list(headings).index("TRAN_DLIM")]
    return block("TRAN", list(headings), ["X"] * len(headings), [row])


LOCA = block("LOCA", ["LOCA_ID", "LOCA_TYPE"], ["ID", "PA"],
             [("BH01", "CP"), ("BH02", "CP"), ("BH02", "RC"), ("BH03", "")])


def links(*values, types=("RL",), heading="SAMP_LINK"):
    headings = ["SAMP_ID"] + ([heading] if len(types) == 1 else ["SAMP_L%d" % i for i in range(len(types))])
    return block("SAMP", headings, ["ID"] + list(types), [("S%d" % i,) + tuple(v) for i, v in enumerate(values)])


def run(native, lines):
    r = native.run_check(text="\r\n".join(lines) + "\r\n")
    return [f for f in r["findings"] if f["rule"] in OWN]


def brief(found):
    return [(f["rule"], f["line"], f["group"], f["desc"]) for f in found]


def invalid(value, line, tail=": no such record."):
    return (R + "11c", line, "SAMP", "Invalid Record Link %s%s" % (value, tail))


# TRAN's DATA row is line 5; SAMP's first DATA row is line 20.
CASES = [
    ("valid links, one and two per cell", tran(), [("LOCA|BH01",), ("LOCA|BH01+LOCA|BH02|RC",), ("",)], []),
    ("no delimiter, an empty piece, an unknown group",
     tran(), [("LOCA",), ("LOCA|BH01+",), ("XXXX|1",), ("LOCA|BH01++LOCA|BH03|",)], [
        (R + "11c", 20, "SAMP", 'Invalid Record Link "LOCA": "|" must separate the GROUP and KEY fields.'),
        invalid('""', 21), invalid('"XXXX|1"', 22), invalid('""', 23)]),
    ("ambiguous, too many keys, keys held against the first columns in order",
     tran(), [("LOCA|BH02",), ("LOCA|BH01|CP|x",), ("LOCA|CP",), ("LOCA|BH02|RC",), ("LOCA|bh01",), ("LOCA|",)], [
        invalid('"LOCA|BH02"', 20, ": matches more than one record."), invalid('"LOCA|BH01|CP|x"', 21),
        invalid('"LOCA|CP"', 22), invalid('"LOCA|bh01"', 24), invalid('"LOCA|"', 25)]),
    ("a group code alone after a concatenator has no keys",
     tran(), [("LOCA|BH01+LOCA",)], [invalid('"LOCA"', 20)]),
    ("quoted form of link texts", tran(), [('LOCA|B"H\\1\t',)], [invalid('"LOCA|B\\"H\\\\1\\t"', 20)]),
    ("multi-character delimiter and concatenator", tran("::", " & "), [("LOCA::BH01 & LOCA::BH09",), ("LOCA|BH01",)], [
        invalid('"LOCA::BH09"', 20),
        (R + "11c", 21, "SAMP", 'Invalid Record Link "LOCA|BH01": "::" must separate the GROUP and KEY fields.')]),
    ("blank delimiter and concatenator: no link is checked", tran(" ", ""), [("nonsense",)], [
        (R + "11b", 5, "TRAN", "TRAN_RCON is missing.")]),
    ("empty delimiter and concatenator", tran("", ""), [("nonsense",)], [
        (R + "11a", 5, "TRAN", "TRAN_DLIM is missing."), (R + "11b", 5, "TRAN", "TRAN_RCON is missing.")]),
    ("empty delimiter only", tran("", "+"), [("nonsense",)], [(R + "11a", 5, "TRAN", "TRAN_DLIM is missing.")]),
    ("a row too short for the delimiter", tran(None, "+", ("TRAN_ISNO", "TRAN_RCON", "TRAN_DLIM")), [("x",)], [
        (R + "11a", 5, "TRAN", "TRAN_DLIM is missing.")]),
    ("without a TRAN_RCON heading nothing is checked",
     tran(headings=("TRAN_ISNO", "TRAN_AGS", "TRAN_DLIM")), [("nonsense",)], []),
]


@pytest.mark.parametrize("name, tran_lines, values, expected", CASES, ids=[c[0] for c in CASES])
def test_record_links(native, name, tran_lines, values, expected):
    assert brief(run(native, tran_lines + LOCA + links(*values))) == expected


def test_without_tran_nothing_is_checked(native):
    assert run(native, LOCA + links(("nonsense",))) == []


def test_columns_are_found_by_trimmed_type_only(native):
    # " RL " counts whatever the heading; "rl" is not a link column.
    lines = tran() + LOCA + links(("x", "y", "z"), types=(" RL ", "rl", "X"))
    assert [(f["desc"], f["field_index"]) for f in run(native, lines)] == [
        ('Invalid Record Link "x": "|" must separate the GROUP and KEY fields.', 1)]


def test_order_and_locations(native):
    # Groups in file order (SAMP before ISPT), then columns, then rows, then pieces.
    lines = (tran() + LOCA + links(("LOCA|X1+LOCA|X2", "LOCA|X3"), ("", "LOCA|X4"), types=("RL", "RL"))
             + block("ISPT", ["ISPT_LINK"], ["RL"], [("LOCA|X5",)]))
    found = run(native, lines)
    assert [f["desc"] for f in found] == ['Invalid Record Link "LOCA|X%d": no such record.' % i for i in range(1, 6)]
    assert [{k: v for k, v in f.items() if k not in ("rule", "desc")} for f in found] == [
        {"line": 20, "group": "SAMP", "target": "cell", "field_index": 1, "data_row": 1},
        {"line": 20, "group": "SAMP", "target": "cell", "field_index": 1, "data_row": 1},
        {"line": 20, "group": "SAMP", "target": "cell", "field_index": 2, "data_row": 1},
        {"line": 21, "group": "SAMP", "target": "cell", "field_index": 2, "data_row": 2},
        {"line": 27, "group": "ISPT", "target": "cell", "field_index": 0, "data_row": 1}]


def scan(rows, headings, link, d, c):
    """The plain reading of the rule: every piece scans its target's rows."""
    out = []
    for piece in link.split(c):
        parts = piece.split(d)
        target, keys = parts[0], parts[1:]
        if target not in rows or not keys or len(keys) > len(headings[target]) or not rows[target]:
            out.append("none")
            continue
        n = sum(all((r[j] if j < len(r) else "") == k for j, k in enumerate(keys)) for r in rows[target])
        out.append("none" if n == 0 else "many" if n > 1 else "one")
    return out


@pytest.mark.parametrize("seed", range(8))
def test_index_answers_as_a_scan_does(native, seed):
    rnd = random.Random(seed)
    alphabet = ["A", "B", "", "a", "A "]
    rows = {"LOCA": [], "GEOL": []}
    headings = {"LOCA": ["LOCA_ID", "LOCA_TYPE", "LOCA_REM"], "GEOL": ["LOCA_ID", "GEOL_TOP"]}
    for code in rows:
        for _ in range(rnd.randint(0, 25)):
            width = rnd.randint(1, len(headings[code]) + 1)  # short rows and rows with extra cells
            rows[code].append(tuple(rnd.choice(alphabet) for _ in range(width)))
    values = []
    for _ in range(200):
        pieces = []
        for _ in range(rnd.randint(1, 3)):
            target = rnd.choice(["LOCA", "GEOL", "NONE", ""])
            keys = [rnd.choice(alphabet) for _ in range(rnd.randint(0, 4))]
            pieces.append("|".join([target] + keys))
        values.append("+".join(pieces))
    lines = tran() + [x for code in rows for x in block(code, headings[code], ["X"] * len(headings[code]),
                                                         rows[code])]
    lines += block("SAMP", ["SAMP_LINK"], ["RL"], [(v,) for v in values])
    first = lines.index('"GROUP","SAMP"') + 5
    expected = []
    for i, v in enumerate(values):
        if not v or "|" not in v:
            if v:
                expected.append((first + i, "sep"))
            continue
        for piece, verdict in zip(v.split("+"), scan(rows, headings, v, "|", "+")):
            if verdict != "one":
                expected.append((first + i, verdict, piece))
    got = []
    for f in run(native, lines):
        if f["desc"].endswith("must separate the GROUP and KEY fields."):
            got.append((f["line"], "sep"))
        else:
            verdict = "none" if f["desc"].endswith("no such record.") else "many"
            piece = f["desc"][len('Invalid Record Link "'):f["desc"].rindex('": ')]
            got.append((f["line"], verdict, piece))
    assert got == expected
