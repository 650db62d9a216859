"""Rule 8: which values each TYPE accepts. One table of (TYPE, UNIT, value, accepted)."""
import decimal

import pytest

from ags_text import crlf, group
from large_numbers import LARGE_NUMBERS, positional, rounded_exactly

CASES = [
    # nDP; TYPE text trimmed; lower case and bare codes are not checked
    (" 2DP ", "", "1.50", True), ("2DP", "", "-0.05", True), ("2DP", "", "007.25", True),
    ("2DP", "", "1.5", False), ("2DP", "", "1.500", False), ("2DP", "", "+1.50", False), ("2DP", "", ".50", False),
    ("2DP", "", "1.5e0", False), ("2DP", "", " 1.50", False), ("2DP", "", " ", False),
    ("0DP", "", "12", True), ("0DP", "", "-12", True), ("0DP", "", "12.", True), ("0DP", "", "12.0", False),
    ("0DP", "", "-", False), ("02DP", "", "1.25", True),
    ("2dp", "", "x", True), ("DP", "", "x", True), ("X", "", "x", True), ("SCI", "", "x", True),
    # nSCI
    ("2SCI", "", "1.23e4", True), ("2SCI", "", "-1.23E-04", True), ("2SCI", "", "12.3e4", False),
    ("0SCI", "", "1.e5", True), ("0SCI", "", "1e5", False),
    # nSF
    ("3SF", "", "1.23", True), ("3SF", "", "1230", True), ("3SF", "", "0.00123", True), ("3SF", "", "0", True),
    ("3SF", "", "-0.00", True), ("3SF", "", "1.2300", False), ("3SF", "", "1.23e3", False),
    # U
    ("U", "", "1e5", True), ("U", "", " -2.5 ", True), ("U", "", "NaN", True), ("U", "", "inf", True),
    ("U", "", "1,5", False), ("U", "", "0x10", False),
    # YN
    ("YN", "", "y", True), ("YN", "", "N", True), ("YN", "", "Yes", False), ("YN", "", "TRUE", False),
    ("YN", "", "1", False), ("YN", "", " Y", False),
    # T
    ("T", "hh:mm", "123:45", True), ("T", "hh:mm", "1:30", False), ("T", "mm:ss", "05:60", False),
    ("T", "mm:ss", "05:59", True), ("T", "", "0:00:00", True), ("T", "", "00:00", False), ("T", "", "-1:00:00", False),
    # DMS
    ("DMS", "", "-51:30:15.25", True), ("DMS", "", "181:00:00", True), ("DMS", "", "12:30:45.", True),
    ("DMS", "", "51:60:00", False), ("DMS", "", "51:30", False),
    # DT
    ("DT", "yyyy-mm-dd", "2020-02-29", True), ("DT", "yyyy-mm-dd", "2021-02-29", False),
    ("DT", "yyyy-mm-dd", "2020-13-01", False), ("DT", "yyyy-mm-dd", "1600-01-01", False),
    ("DT", "yyyy-mm-dd", "2300-01-01", False), ("DT", "yyyy-mm-dd", "20200229", False),
    ("DT", "yy", "70", True), ("DT", "yy", "69", True), ("DT", "hh:mm", "23:59", True), ("DT", "hh:mm", "24:00", False),
    ("DT", "yyyy-mm-ddThh:mm:ssZ", "2020-01-01T10:00:00Z", True), ("DT", "hh:mm:ss", "23:59:60", True),
    ("DT", "", "2020-01-01", False), ("DT", "dd/mm/yyyy", "31/12/2020", True),
    ("DT", "yyyy-mm-dd+hh", "2020-01-01-05", True),
    # fractional seconds follow the unit (the unit's digit count, nothing more or less)
    ("DT", "hh:mm:ss.sss", "10:20:30.125", True), ("DT", "yyyy-mm-ddThh:mm:ss.sss", "2020-01-01T10:20:30.125", True),
    ("DT", "hh:mm:ss.sss", "10:20:30.12", False), ("DT", "hh:mm:ss.sss", "10:20:60.999", True),
    ("DT", "h:mm", "1:30", False),
]


def document(type_code, unit, value):
    return crlf(*group("TEST", ["TEST_ID", "TEST_VAL"], [["1", value], ["2", ""]], units=["", unit],
                       types=["X", type_code]))


@pytest.mark.parametrize("type_code, unit, value, accepted", CASES)
def test_values_by_type(native, type_code, unit, value, accepted):
    r = native.run_check(text=document(type_code, unit, value))
    found = [f for f in r["findings"] if f["rule"] == "AGS Format Rule 8"]
    assert (not found) == accepted, found


def test_large_numbers_at_their_figures_pass_and_others_expect_their_exact_rounding(native):
    """Numbers from 1e15 to 1e308 written out in full under 1, 2 and 3SF, a row each: one at its
    TYPE's figures passes, any other expects its value rounded exactly (half away from zero)."""
    headings = ["TEST_ID", "TEST_1", "TEST_2", "TEST_3"]
    rows = [[str(i), *(positional(text) if q == p else "" for q in (1, 2, 3))]
            for i, (p, text) in enumerate(LARGE_NUMBERS, 1)]
    r = native.run_check(text=crlf(*group("TEST", headings, rows, types=["X", "1SF", "2SF", "3SF"])))
    found = {(f["data_row"], f["heading"]): f["desc"] for f in r["findings"] if f["rule"] == "AGS Format Rule 8"}
    # Each case the check judges otherwise, as (TYPE, the value, its finding or None).
    wrong = []
    for i, (p, text) in enumerate(LARGE_NUMBERS, 1):
        rounded, value = rounded_exactly(p, text), positional(text)
        want = None if rounded == decimal.Decimal(text) else (
            f'Value "{value}" in TEST_{p} does not match its declared TYPE "{p}SF". (Expected: {positional(rounded)})')
        if found.get((i, f"TEST_{p}")) != want:
            wrong.append((f"{p}SF", value, found.get((i, f"TEST_{p}"))))
    assert wrong == []
    assert len(found) == sum(rounded_exactly(p, text) != decimal.Decimal(text) for p, text in LARGE_NUMBERS)


def test_id_columns_of_their_own_group_are_unique(native):
    def doc(heading, values):
        return crlf(*group("TEST", [heading], [[v] for v in values], types=["ID"]))

    r = native.run_check(text=doc("TEST_ID", ["A", "a", " A", "A", ""]))
    dups = [(f["line"], f["data_row"], f["desc"]) for f in r["findings"] if f["rule"] == "AGS Format Rule 8"]
    assert dups == [(5, 1, 'ID value "A" in this ID column is not unique.'),
                    (8, 4, 'ID value "A" in this ID column is not unique.')]
    r = native.run_check(text=doc("LOCA_ID", ["A", "A"]))
    assert not [f for f in r["findings"] if f["rule"] == "AGS Format Rule 8"]


def test_a_dt_column_without_a_unit_names_no_unit(native):
    r = native.run_check(text=document("DT", "", "2020-01-01"))
    (f,) = [f for f in r["findings"] if f["rule"] == "AGS Format Rule 8"]
    assert f["desc"] == 'Value "2020-01-01" in TEST_VAL does not match its declared TYPE "DT".'


def test_significant_figures_name_the_expected_form_only_for_a_finite_number(native, fixtures):
    # The fixture's 3SF column: 1.2300, nan, inf, -Infinity, 1e400 (read as infinity), then 1.23.
    r = native.run_check(path=str(fixtures / "rules" / "typed_values" / "sig_figs.ags"))
    assert [(f["line"], f["desc"]) for f in r["findings"] if f["rule"] == "AGS Format Rule 8"] == [
        (5, 'Value "1.2300" in TEST_VAL does not match its declared TYPE "3SF". (Expected: 1.23)'),
        (6, 'Value "nan" in TEST_VAL does not match its declared TYPE "3SF".'),
        (7, 'Value "inf" in TEST_VAL does not match its declared TYPE "3SF".'),
        (8, 'Value "-Infinity" in TEST_VAL does not match its declared TYPE "3SF".'),
        (9, 'Value "1e400" in TEST_VAL does not match its declared TYPE "3SF".')]
