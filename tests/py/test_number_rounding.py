"""Numbers are rounded to their TYPE in their own decimal digits.

fix_file's numeric fix, and emit_ags4_from_arrow's autofix of text columns, round the
decimal text itself, half to even on its decimal digits, for DP, SF and SCI alike, never
through a binary double: every digit the TYPE keeps is the value's own. Python's decimal
module is the oracle. Allowed differences from rounding a double, each with its reason:
- a tie the double holds below or above the half (1.015, 2.675, 0.35) goes to even;
- SF rounding to tens, hundreds... rounds a tie away from zero (25 to 1SF is 30), as the
  "Expected:" text of its finding does;
- a value beyond the range of a double, too large or too small, is left unfixed.
A significant-figures value rounded up into a new decade has its figures counted after
the carry (9.9926 to 2SF is 10, not 10.0), in the fix and in the finding's "Expected:" text
alike: both pass the check, and they differ only at a decimal tie the double holds off
the half.
A float64 column keeps the double's own rounding; an int64 column keeps its digits.
"""
import random
import re
from decimal import ROUND_HALF_EVEN, ROUND_HALF_UP, Decimal, localcontext

import pytest

from ags_text import document, group
from large_numbers import LARGE_NUMBERS, positional, rounded_exactly

pa = pytest.importorskip("pyarrow")

TRAN = ["TRAN_ISNO", "TRAN_DATE", "TRAN_PROD", "TRAN_STAT", "TRAN_AGS", "TRAN_RECV", "TRAN_DLIM", "TRAN_RCON"]
HEAD = document(group("PROJ", ["PROJ_ID"], [["P1"]], types=["ID"]),
                group("TRAN", TRAN, [["1", "2024-05-01", "P", "FINAL", "4.1.1", "R", "|", "+"]],
                      units=["", "yyyy-mm-dd", "", "", "", "", "", ""], types=["X", "DT", "X", "X", "X", "X", "X", "X"]))


def zzzz(types, rows):
    """HEAD, then group ZZZZ: an ID column and one column per TYPE."""
    headings = ["ZZZZ_ID"] + [f"ZZZZ_{i}" for i in range(len(types))]
    return document(HEAD, group("ZZZZ", headings, [[f"R{n}", *row] for n, row in enumerate(rows)],
                                types=["ID", *types]))


def data_cells(native_result):
    text = native_result["fixed"].decode()
    rows = [line for line in text.split("\r\n") if line.startswith('"DATA","R')]
    return [[cell.strip('"') for cell in line.split(",")[2:]] for line in rows]


@pytest.mark.parametrize("type_code, cell, written", [
    ("1DP", "9007199254740993", "9007199254740993.0"),
    ("25DP", "0.1234567890123456789", "0.1234567890123456789000000"),
    ("0DP", "123456789012345678901.5", "123456789012345678902"),
    ("2DP", "1.015", "1.02"),
    ("2DP", "2.675", "2.68"),
    ("1DP", "0.35", "0.4"),
    ("1DP", "0.25", "0.2"),
    ("2DP", "1e3", "1000.00"),
    ("2SCI", "2.675", "2.68e0"),
    ("3SF", "1.015", "1.02"),
    ("1SF", "25", "30"),
    ("1SF", "45", "50"),
    ("1SF", "-250", "-300"),
    ("2SF", "9.9926", "10"),
    ("1SF", "0.95616", "1"),
    ("1SF", "0.009913", "0.01"),
    ("3SF", "-99.96", "-100"),
    ("2SF", "996", "1000"),
    ("2DP", "1e999", "1e999"),   # beyond a double: unfixed
    ("2SCI", "1e-400", "1e-400"),
])
def test_fix_file_rounds_the_decimal_text(native, type_code, cell, written):
    result = native.fix_file(text=zzzz([type_code], [[cell]]))
    assert result["ok"], result
    assert data_cells(result) == [[written]]
    assert [a["kind"] for a in result["applied"]] == (["reformat_numeric"] if written != cell else [])



def expected_texts(native, source):
    """{(row, column): the "Expected:" text} of run_check's Rule 8 findings of group ZZZZ."""
    checked = native.run_check(text=source)
    assert checked["ok"], checked
    out = {}
    for f in checked["findings"]:
        if f["rule"] == "AGS Format Rule 8" and f["group"] == "ZZZZ":
            out[(f["data_row"] - 1, f["field_index"] - 1)] = re.search(r"\(Expected: (.*)\)$", f["desc"])[1]
    return out


@pytest.mark.parametrize("type_code, cell, expected", [
    ("2SF", "9.9926", "10"),
    ("1SF", "0.95616", "1"),
    ("1SF", "0.009913", "0.01"),
    ("3SF", "99.96", "100"),
    ("1SF", "45", "50"),
    ("3SF", "1.245", "1.25"),  # the double lies above the tie
    ("3SF", "1.2449", "1.24"),
])
def test_the_expected_text_of_a_significant_figures_finding(native, type_code, cell, expected):
    source = zzzz([type_code], [[cell]])
    assert expected_texts(native, source) == {(0, 0): expected}
    assert expected_texts(native, zzzz([type_code], [[expected]])) == {}

DP_PLACES = [0, 1, 2, 3, 7]
SCI_PLACES = [1, 2, 4]  # 0SCI has no form the check passes ("7e6" lacks its point)


def random_literal(rng):
    """Digits with a point somewhere, a sign, an exponent, or a planted decimal tie."""
    digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 24)))
    if rng.random() < 0.3:
        digits = digits[:rng.randint(1, len(digits))] + "5"  # a tie at some place
    point = rng.randint(0, len(digits))
    text = digits[:point] + "." + digits[point:] if rng.random() < 0.8 else digits
    if text == ".":
        text = "0"
    if rng.random() < 0.2:
        text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 25))
    return rng.choice(["", "", "-", "+"]) + text


def decimal_fixed(literal, places):
    if re.fullmatch(rf"-?[0-9]+\.[0-9]{{{places}}}" if places else r"-?[0-9]+\.?", literal):
        return literal  # already in the TYPE's form: no finding, no fix
    return format(Decimal(literal).quantize(Decimal(1).scaleb(-places), rounding=ROUND_HALF_EVEN), "f")


def decimal_exponent(literal, places):
    if re.fullmatch(rf"-?[0-9]\.[0-9]{{{places}}}[eE][-+]?[0-9]+", literal):
        return literal
    value = Decimal(literal)
    mantissa, exponent = format(value, f".{places}e").split("e")
    return f"{mantissa}e{int(exponent) if value else 0}"  # zero is written 0e0, whatever its spelling


def test_random_values_round_as_decimal_arithmetic_does(native):
    rng = random.Random(20250601)
    literals = [random_literal(rng) for _ in range(3000)]
    types = [f"{p}DP" for p in DP_PLACES] + [f"{p}SCI" for p in SCI_PLACES]
    result = native.fix_file(text=zzzz(types, [[v] * len(types) for v in literals]))
    assert result["ok"], result
    assert "AGS Format Rule 8" not in result["findings_json"]
    with localcontext() as exact:
        exact.prec = 100  # every digit of every literal
        want = [[decimal_fixed(v, p) for p in DP_PLACES] + [decimal_exponent(v, p) for p in SCI_PLACES]
                for v in literals]
    got = data_cells(result)
    mismatches = [(v, types[i], g[i], w[i]) for v, g, w in zip(literals, got, want) for i in range(len(types))
                  if g[i] != w[i]]
    assert mismatches == []


def test_emit_autofix_rounds_text_columns_in_their_digits(native):
    values = [9007199254740993, 1.015, 2.675]
    table = pa.table({
        "ZZZZ_TEXT": pa.array([str(v) for v in values], pa.string()),
        "ZZZZ_FLOAT": pa.array([float(v) for v in values], pa.float64()),
        "ZZZZ_INT": pa.array([int(v) for v in values], pa.int64()),
    })
    types = {"ZZZZ": {name: "2DP" for name in table.column_names}}
    data, _, applied, count = native.emit_ags4_from_arrow([("ZZZZ", table)], types=types)
    rows = [re.findall(r'"([^"]*)"', line)[1:] for line in data.decode().split("\r\n") if line.startswith('"DATA"')]
    assert rows[-3:] == [["9007199254740993.00", "9007199254740992.00", "9007199254740993.00"],
                         ["1.02", "1.01", "1.00"],
                         ["2.68", "2.67", "2.00"]]
    assert count == 3 and {a["kind"] for a in applied} == {"reformat_numeric"}


SF_FIGURES = [1, 2, 3, 5]


def sf_literal(rng):
    """At most 15 significant digits (a double tells every such value from a decimal tie),
    often nines that carry or a planted tie, anywhere from 1e-9 to 1e15, either sign."""
    roll = rng.random()
    if roll < 0.3:
        digits = "9" * rng.randint(1, 6) + "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 4)))
    elif roll < 0.5:
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 5))) + "5"
    else:
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 15)))
    digits = digits.lstrip("0") or "1"
    value = Decimal(f"{digits}e{rng.randint(-9 - len(digits), 15 - len(digits))}")
    return rng.choice(["", "-"]) + format(value, "f")


def is_tie(literal, figures):
    value = abs(Decimal(literal))
    unit = Decimal(1).scaleb(value.adjusted() - figures + 1)
    return value % unit == unit / 2


def decimal_sig_figs(literal, figures):
    """The oracle: half to even, a tie at tens or above away from zero, and the figures
    counted again after a carry into a new decade."""
    value = Decimal(literal)
    places = figures - 1 - value.adjusted()
    rounded = value.quantize(Decimal(1).scaleb(-places), rounding=ROUND_HALF_EVEN if places >= 0 else ROUND_HALF_UP)
    if rounded.adjusted() > value.adjusted():
        places -= 1
        rounded = rounded.quantize(Decimal(1).scaleb(-places))
    return format(rounded, "f")


def test_significant_figures_hints_and_fixes_pass_the_check_and_agree_off_ties(native):
    rng = random.Random(20250702)
    literals = [sf_literal(rng) for _ in range(2000)]
    types = [f"{n}SF" for n in SF_FIGURES]
    source = zzzz(types, [[v] * len(types) for v in literals])
    hints = expected_texts(native, source)
    result = native.fix_file(text=source)
    assert result["ok"], result
    assert "AGS Format Rule 8" not in result["findings_json"]
    fixes = data_cells(result)
    hinted = [[hints.get((r, c), v) for c in range(len(types))] for r, v in enumerate(literals)]
    assert expected_texts(native, zzzz(types, hinted)) == {}
    with localcontext() as exact:
        exact.prec = 100
        wrong = [(v, types[c], fixes[r][c]) for r, v in enumerate(literals) for c, n in enumerate(SF_FIGURES)
                 if fixes[r][c] != decimal_sig_figs(v, n)]
        differ = [(v, types[c], hinted[r][c], fixes[r][c]) for r, v in enumerate(literals)
                  for c, n in enumerate(SF_FIGURES) if hinted[r][c] != fixes[r][c] and not is_tie(v, n)]
    assert wrong == [] and differ == []
    assert sum((r, c) in hints for r in range(len(literals)) for c in range(len(types))) > 4000


def test_large_numbers_are_fixed_to_their_figures_as_the_check_expects(native):
    # From 1e15 to 1e308 under 1, 2 and 3SF, a row each, written out in full: the fix writes
    # each value rounded exactly, and the check expects that text, so no fix is held back and
    # no Rule 8 finding is left.
    rows = [[positional(text) if q == p else "" for q in (1, 2, 3)] for p, text in LARGE_NUMBERS]
    result = native.fix_file(text=zzzz(["1SF", "2SF", "3SF"], rows))
    assert result["ok"], result
    # Each value fixed otherwise, as (TYPE, the value, its cell).
    assert [(f"{p}SF", text, row[p - 1]) for (p, text), row in zip(LARGE_NUMBERS, data_cells(result))
            if row[p - 1] != positional(rounded_exactly(p, text))] == []
    assert "AGS Format Rule 8" not in result["findings_json"]
