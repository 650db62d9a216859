"""parse_value, display_hint and canonical_type."""
import datetime

import pytest

DT = datetime.datetime


@pytest.mark.parametrize("raw, code, expected", [
    (None, "X", None),
    ("   ", "2DP", None),
    (" 12 ", "0DP", 12),
    ("12.7", "0DP", 12),
    ("-0.5", "0DP", 0),
    ("1e3", "0DP", 1000),
    # Read exactly: through a double this would round to 2^63 and be refused.
    ("9223372036854775807", "0DP", 9223372036854775807),
    ("-9223372036854775808", "0DP", -9223372036854775808),
    ("9223372036854775808", "0DP", None),
    # An exponent is read as exactly: through a double this is 2^63, refused.
    ("9.2233720368547758e18", "0DP", 9223372036854775800),
    ("-9.223372036854775808e18", "0DP", -9223372036854775808),
    ("1e20", "0DP", None),
    ("nan", "0DP", None),
    ("inf", "0DP", None),
    ("abc", "0DP", None),
    ("1,5", "2DP", None),
    ("+1.25", " 2dp ", 1.25),
    ("1e400", "2DP", None),
    ("nan", "3SF", None),
    ("2.5e-3", "2SCI", 0.0025),
    (" yes ", "YN", True),
    ("0", "YN", False),
    ("maybe", "YN", None),
    ("2024-05-01T10:30", "DT", DT(2024, 5, 1, 10, 30)),
    ("01/05/2024", "DT", DT(2024, 5, 1)),
    ("2024/05/01", "DT", DT(2024, 5, 1)),
    ("2024-05-01 10:30:00.25", "DT", DT(2024, 5, 1, 10, 30, 0, 250000)),
    ("2024-13-01", "DT", None),
    ("0000-01-01", "DT", None),
    (" abc ", "X", "abc"),
    ("x", "ZZZ", "x"),
])
def test_parse_value(native, raw, code, expected):
    got = native.parse_value(raw, code)
    assert got == expected
    assert type(got) is type(expected)


def test_parse_value_argument_types(native):
    with pytest.raises(TypeError) as e:
        native.parse_value(5, "X")
    assert e.value.__notes__ == ["while processing 'raw'"]
    with pytest.raises(TypeError) as e:
        native.parse_value("1", None)
    assert str(e.value) == "'None' is not an instance of 'str'"


@pytest.mark.parametrize("code, hint, category", [
    ("2DP", "%.2f", "decimal"),
    (" 2dp", "%.2f", "decimal"),
    ("02DP", "%.02f", "decimal"),
    ("0DP", "%.0f", "integer"),
    ("00DP", "%.00f", "decimal"),
    ("3SF", "%.3g", "decimal"),
    ("1SCI", "%.1e", "decimal"),
    ("DT", None, "datetime"),
    ("YN", None, "bool"),
    ("X", None, "string"),
    ("PA", None, "string"),
    ("DMS", None, "string"),
    ("DP", None, None),
    ("+2DP", None, None),
    ("2.5DP", None, None),
    ("", None, None),
    ("ZZZ", None, None),
])
def test_display_hint_and_canonical_type(native, code, hint, category):
    assert native.display_hint(code) == hint
    assert native.canonical_type(code) == category
