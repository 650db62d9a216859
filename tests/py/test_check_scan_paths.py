"""run_check on documents that mix clean and faulty records and many DT values:
the whole-document record screen and the positional DT reading must report
exactly what the record-by-record reading does."""
import pytest

from ags_text import crlf, group

LONG = "x" * 150  # a field spanning several 64-byte blocks


def table(type_code, unit, values):
    return crlf(*group("TEST", ["TEST_ID", "TEST_VAL"], [[i, v] for i, v in enumerate(values, 1)], units=["", unit],
                       types=["X", type_code]))


DT_CASES = [
    # month before an hour, minute after it
    ("mm:ss", "12:59", True), ("mm:ss", "13:00", False), ("hh:mm", "12:60", False),
    ("dd.mm.yyyy", "29.02.2019", False), ("dd.mm.yyyy", "29.02.2020", True),
    ("yyyy-mm-dd", "2020-00-10", False), ("yyyy-mm-dd", "2020-04-31", False),
    ("yy-mm-dd", "69-12-31", True), ("yyyyy", "02020", True), ("ddd", "001", False),
    # the ends of the range a timestamp holds
    ("yyyy", "2262", True), ("yyyy", "2263", False),
    ("yyyy-mm-ddThh:mm", "2262-04-11T23:47", True), ("yyyy-mm-ddThh:mm", "2262-04-11T23:48", False),
    ("yyyy-mm-ddThh:mm:ss", "1677-09-21T00:12:43", True), ("yyyy-mm-ddThh:mm:ss", "1677-09-21T00:12:42", False),
    ("hh:mm:ss.sss", "10:20:30.1x5", False), ("yyyy-mm-dd+hh", "2020-01-01+05", True),
    # a unit with surrounding space is read the long way
    (" yyyy-mm-dd", " 2020-01-01", False), (" yyyy-mm-dd", "2020-01-01", False),
]


@pytest.mark.parametrize("unit, value, accepted", DT_CASES)
def test_dt_values_read_by_position(native, unit, value, accepted):
    r = native.run_check(text=table("DT", unit, [value]))
    found = [f for f in r["findings"] if f["rule"] == "AGS Format Rule 8"]
    assert (not found) == accepted, found


def test_dt_mismatches_of_a_long_column_in_row_order(native):
    values = [f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}" for i in range(300)]
    bad = {7, 91, 150, 299}
    for i in bad:
        values[i] = values[i].replace("T", " ")
    values[200] = ""
    r = native.run_check(text=table("DT", "yyyy-mm-ddThh:mm", values))
    found = [f for f in r["findings"] if f["rule"] == "AGS Format Rule 8"]
    assert [f["data_row"] for f in found] == [i + 1 for i in sorted(bad)]
    assert found[0]["desc"] == (
        'Value "2024-08-08 07:07" in TEST_VAL does not match its declared TYPE "DT" / UNIT "yyyy-mm-ddThh:mm".'
    )


def test_line_rules_on_records_between_faulty_ones(native):
    rows = [
        '"GROUP","TEST"', '"HEADING","TEST_ID","TEST_VAL"', '"UNIT","",""', '"TYPE","X","X"',
        f'"DATA","1","{LONG}"',
        '"DATA","a"b"c","d"',          # 6: a quote not doubled
        f'"DATA","2","{LONG}"',
        '"DATA","3",',                 # 8: a final comma
        '"DATA","4","a\tb"',           # 9: a tab is no fault
        '"DATA",5,"x"',                # 10: an unquoted field
        f'"DATA","6","{LONG}""{LONG}"',
        '"DATA","7","caf\u00e9"',      # 12: extended ASCII, an FYI only
        ' "DATA","8","x"',             # 13: a space before the first field (read leniently by rule 3)
        f'"DATA","9","{LONG}"',
    ]
    text = "".join(r + "\r\n" for r in rows)
    r = native.run_check(text=text, include_fyi=True)
    line_rules = {"AGS Format Rule 1", "FYI (Related to Rule 1)", "AGS Format Rule 3", "AGS Format Rule 5",
                  "AGS Format Rule 6"}
    got = [(f["rule"], f["line"], f["desc"]) for f in r["findings"] if f["rule"] in line_rules]
    not_quoted = "Row has field(s) not enclosed in double quotes."
    assert sorted(got) == sorted([
        ("AGS Format Rule 5", 6, 'Row has an embedded double-quote that is not doubled ("") — a quote inside a '
                                 'data field must be written as two consecutive quotes.'),
        ("AGS Format Rule 5", 8, not_quoted),
        ("AGS Format Rule 5", 10, not_quoted),
        ("FYI (Related to Rule 1)", 12, "Line contains extended-ASCII character(s) (code point 128–255). "
                                        "Permitted but plain ASCII is preferred."),
        ("AGS Format Rule 5", 13, not_quoted),
    ])
