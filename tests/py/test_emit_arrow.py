"""emit_ags4_from_arrow and emit_ags4_from_arrow_unchecked: AGS4 written from Arrow tables."""
import csv
import datetime
import decimal
import io
import json
import math
import os
import sys

import pytest

from ags_text import crlf, group
from large_numbers import LARGE_NUMBERS, positional, rounded_exactly
from resident import KEPT_OF_EACH_KIND, MIB, run_measuring

pa = pytest.importorskip("pyarrow")

NEWLINE_REFUSAL = (
    "ags4 emit: cell contains an embedded CR/LF (field {} of a \"{}\" row); AGS4 Rule 6 forbids newlines "
    "within a field and there is no in-field escape \u2014 fix the value (fold CR/LF to a space) before emitting"
)
TRAN = dict(tran_issue="1", tran_date="2024-05-01", tran_producer="Drill Co", tran_recipient="Client",
            tran_status="Final")


def lines(data):
    """The document as lists of fields, one per line (empty lines as [])."""
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))


def groups(data):
    """{code: {"HEADING": [...], "UNIT": [...], "TYPE": [...], "DATA": [[...], ...]}} in document order."""
    out, current = {}, None
    for row in lines(data):
        if not row:
            continue
        if row[0] == "GROUP":
            current = out.setdefault(row[1], {"DATA": []})
        elif row[0] == "DATA":
            current["DATA"].append(row[1:])
        else:
            current[row[0]] = row[1:]
    return out


class OnlyStream:
    """Offers nothing but the Arrow PyCapsule stream method."""

    def __init__(self, table):
        self._table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self._table.__arrow_c_stream__(requested_schema)


# ---------------------------------------------------------------------------
# Ingestion: each value by its Arrow type and its column's TYPE

TS = pa.timestamp("us")
CELLS = [
    # (values, TYPE, UNIT, expected cells)
    (pa.array([5, -5], pa.int64()), "2DP", "", ["5.00", "-5.00"]),
    (pa.array([5], pa.int64()), "X", "", ["5"]),
    (pa.array([5], pa.int32()), "2SCI", "", ["5.00e0"]),
    (pa.array([1234], pa.int16()), "3SF", "", ["1230"]),
    (pa.array([200], pa.uint8()), "0DP", "", ["200"]),
    (pa.array([2.6, 2.5, -0.4], pa.float64()), "0DP", "", ["3", "2", "-0"]),
    (pa.array([2.6, 3.0, 0.1, 1e21], pa.float64()), "X", "", ["2.6", "3.0", "0.1", "1e21"]),
    (pa.array([1.0, 0.125], pa.float64()), "2dp", "", ["1.00", "0.12"]),
    (pa.array([1234.5], pa.float32()), "3SF", "", ["1230"]),
    (pa.array([12345.678], pa.float64()), "2SCI", "", ["1.23e4"]),
    (pa.array([math.nan, None], pa.float64()), "2DP", "", ["", ""]),  # NaN is a missing value
    (pa.array([True, False, None]), "YN", "", ["Y", "N", ""]),
    (pa.array([True, False]), "X", "", ["true", "false"]),
    (pa.array([True]), "2DP", "", ["true"]),
    # Text is never reformatted by TYPE, whatever its Arrow string layout.
    (pa.array(["1.5", None], pa.string()), "2DP", "", ["1.5", ""]),
    (pa.array(["1.5", "x"], pa.large_string()), "2DP", "", ["1.5", "x"]),
    (pa.array(["a fairly long string value", "é"], pa.string_view()), "X", "", ["a fairly long string value", "é"]),
    (pa.array(["CP", "RC", "CP", None]).dictionary_encode(), "PA", "", ["CP", "RC", "CP", ""]),
    # Dates and times take their unit's shape where it fits.
    (pa.array([datetime.datetime(2024, 5, 1), datetime.datetime(2024, 5, 1, 10, 30)], TS), "DT", "yyyy-mm-dd",
     ["2024-05-01", "2024-05-01T10:30:00"]),
    (pa.array([datetime.datetime(2024, 5, 1, 10, 30)], TS), "DT", "yyyy-mm-ddThh:mm", ["2024-05-01T10:30"]),
    (pa.array([datetime.datetime(2024, 5, 1, 10, 30)], TS), "DT", "", ["2024-05-01T10:30:00"]),
    (pa.array([datetime.date(2024, 5, 1)], pa.date32()), "DT", "yyyy-mm-ddThh:mm", ["2024-05-01T00:00"]),
    (pa.array([datetime.time(10, 30)], pa.time64("us")), "T", "hh:mm", ["10:30"]),
    (pa.array([datetime.time(10, 30, 15)], pa.time32("s")), "T", "hh:mm", ["10:30:15"]),
    # Everything else is its display text.
    (pa.array([decimal.Decimal("1.50")], pa.decimal128(5, 2)), "2DP", "", ["1.50"]),
    (pa.array([b"\x01\xff"], pa.binary()), "X", "", ["01ff"]),
    (pa.array([[1, 2]], pa.list_(pa.int64())), "X", "", ["[1, 2]"]),
    (pa.array([None, None], pa.null()), "X", "", ["", ""]),
]


def one_column(native, values, type_code, unit):
    table = pa.table({"ZZZZ_V": values})
    data = native.emit_ags4_from_arrow_unchecked(
        [("ZZZZ", table)], types={"ZZZZ": {"ZZZZ_V": type_code}}, units={"ZZZZ": {"ZZZZ_V": unit}})
    return groups(data)["ZZZZ"]


@pytest.mark.parametrize("values, type_code, unit, expected", CELLS, ids=[f"{c[0].type}-{c[1]}" for c in CELLS])
def test_values_are_written_by_arrow_type_and_column_type(native, values, type_code, unit, expected):
    group = one_column(native, values, type_code, unit)
    assert group["TYPE"] == [type_code]  # the TYPE row keeps the text as given
    assert [row[0] for row in group["DATA"]] == expected


NO_DIGIT_LOST = [
    # An integer a double cannot hold keeps every digit under a numeric TYPE.
    (pa.array([2**64 - 1], pa.uint64()), "X", "18446744073709551615"),
    (pa.array([2**64 - 1], pa.uint64()), "0DP", "18446744073709551615"),
    (pa.array([2**64 - 1], pa.uint64()), "1DP", "18446744073709551615.0"),
    (pa.array([2**53 + 1], pa.int64()), "2DP", "9007199254740993.00"),
    (pa.array([-(2**63)], pa.int64()), "0DP", "-9223372036854775808"),
    (pa.array([2**53 + 1], pa.int64()), "3SF", "9010000000000000"),
    (pa.array([2**53 + 1], pa.int64()), "20SF", "9007199254740993.0000"),
    (pa.array([9_999_999_999_999_999], pa.int64()), "2SF", "10000000000000000"),
    (pa.array([2**53 + 1], pa.int64()), "2SCI", "9.01e15"),
    (pa.array([12_345_678_901_234_565], pa.int64()), "15SCI", "1.234567890123456e16"),  # a tie: to even
    (pa.array([12_345_678_901_234_575], pa.int64()), "15SCI", "1.234567890123458e16"),
    # A float beyond the 64-bit range under 0DP: its exact value, not an empty cell.
    (pa.array([1e20], pa.float64()), "0DP", "100000000000000000000"),
]


@pytest.mark.parametrize("values, type_code, expected", NO_DIGIT_LOST)
def test_large_values_keep_their_digits(native, values, type_code, expected):
    assert one_column(native, values, type_code, "")["DATA"] == [[expected]]


def test_large_floats_under_significant_figures_are_written_as_their_value_rounded_exactly(native):
    # Floats from 1e15 to 1e308 under 1, 2 and 3SF, a row each: one at its TYPE's figures is
    # written as the same number, any other as its value rounded half away from zero.
    table = pa.table({f"ZZZZ_{p}": pa.array([float(text) if q == p else None for q, text in LARGE_NUMBERS])
                      for p in (1, 2, 3)})
    types = {"ZZZZ": {f"ZZZZ_{p}": f"{p}SF" for p in (1, 2, 3)}}
    checked, _, _, _ = native.emit_ags4_from_arrow([("ZZZZ", table)], mode="report", types=types)
    for data in (native.emit_ags4_from_arrow_unchecked([("ZZZZ", table)], types=types), checked):
        rows = groups(data)["ZZZZ"]["DATA"]
        # Each value written otherwise, as (TYPE, the value, its cell).
        assert [(f"{p}SF", text, row[p - 1]) for (p, text), row in zip(LARGE_NUMBERS, rows)
                if row[p - 1] != positional(rounded_exactly(p, text))] == []


def mixed_table():
    """Columns of the common layouts with the values at the edges of their formatting."""
    floats = [0.125, 2.675, -0.0, -0.004, 1.005, 1e15 + 0.5, 9.3e18, 1e20, 1e300, 5e-324, math.nan, -1e-300, None]
    n = len(floats)
    stamps = [datetime.datetime(2024, 5, 1), datetime.datetime(2024, 10, 1, 10, 30, 15, 250000), datetime.datetime(2024, 1, 1),
              datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
              datetime.datetime(1969, 12, 31, 23, 59), None]
    texts = ["", "plain", 'a "quoted" word', '"', "été — 😀", "x" * 300, "sixteen bytes..!", None]

    def fill(values, typ=None):
        values = (values * n)[:n]
        return pa.array(values, typ)

    return pa.table({
        "ZZZZ_F64": pa.array(floats, pa.float64()),
        "ZZZZ_F32": pa.array([3e38 if x == 1e300 else x for x in floats], pa.float32()),  # 1e300: infinite in 32 bits
        "ZZZZ_I64": fill([0, -7, 2**53 + 1, -(2**63), 2**63 - 1, None], pa.int64()),
        "ZZZZ_I16": fill([300, -32768, None], pa.int16()),
        "ZZZZ_U64": fill([0, 2**64 - 1, 2**63, None], pa.uint64()),
        "ZZZZ_TS": fill(stamps, TS),
        "ZZZZ_TSNS": fill([1, -1, 1714559400123456789, None], pa.timestamp("ns")),
        "ZZZZ_TSUTC": fill(stamps, pa.timestamp("ms", tz="UTC")),
        "ZZZZ_TEXT": fill(texts, pa.string()),
        "ZZZZ_LTEXT": fill(texts, pa.large_string()),
        "ZZZZ_VTEXT": fill(texts, pa.string_view()),
        "ZZZZ_DICT": fill(texts, pa.string()).dictionary_encode(),
        "ZZZZ_BOOL": fill([True, False, None]),
        "ZZZZ_DATE": fill([datetime.date(2024, 5, 1), None], pa.date32()),
    })


@pytest.mark.parametrize("type_code", ["X", "0DP", "2DP", "15DP", "16DP", "3SF", "2SCI", "DT", "YN"])
def test_a_group_written_straight_matches_its_text_rows(native, type_code):
    # A group is written straight from its columns unless its rows must be
    # text first, as with rows ordered by key (a group without keys keeps
    # its order): both give the same cells.
    table = mixed_table()
    types = {"ZZZZ": {h: type_code for h in table.column_names}}
    for unit in ["", "yyyy", "yyyy-mm", "yyyy-mm-dd", "yyyy-mm-ddThh:mm", "yyyy-mm-ddThh:mm:ss.sss", "hh:mm"]:
        units = {"ZZZZ": {h: unit for h in table.column_names}}
        straight = native.emit_ags4_from_arrow_unchecked([("ZZZZ", table)], units=units, types=types)
        through_text, _, _, _ = native.emit_ags4_from_arrow([("ZZZZ", table)], mode="report", row_order="key",
                                                            units=units, types=types)
        assert straight == through_text, unit


def dictionary(indices, values, index_type=pa.int8()):
    return pa.DictionaryArray.from_arrays(pa.array(indices, index_type), values)


DICTIONARY_CELLS = [
    # A category is written as the display text of its value, whatever the TYPE.
    (dictionary([0, 0], pa.array([5], pa.int64())), "2DP", "", ["5", "5"]),
    (dictionary([1, 0, 1, None], pa.array([0.5, 1.25])), "2DP", "", ["1.25", "0.5", "1.25", ""]),
    (dictionary([0, 1], pa.array([3.0, 2.675])), "0DP", "", ["3.0", "2.675"]),
    (dictionary([0, 1], pa.array([2**64 - 1, 7], pa.uint64()), pa.uint32()), "1SF", "", ["18446744073709551615", "7"]),
    (dictionary([0, 1], pa.array([2**53 + 1, None], pa.int64())), "2SCI", "", ["9007199254740993", ""]),
    (dictionary([0, 1], pa.array([True, False])), "YN", "", ["true", "false"]),
    (dictionary([0], pa.array([decimal.Decimal("1.5")], pa.decimal128(4, 1))), "3DP", "", ["1.5"]),
    (dictionary([0, 1], pa.array(["1.5", "CP"])), "2DP", "", ["1.5", "CP"]),
    # A date or time keeps its unit's shape, as in a plain column.
    (dictionary([0, 1], pa.array([datetime.datetime(2024, 5, 1), datetime.datetime(2024, 5, 1, 10, 30)], TS)), "DT",
     "yyyy-mm-dd", ["2024-05-01", "2024-05-01T10:30:00"]),
]


@pytest.mark.parametrize("values, type_code, unit, expected", DICTIONARY_CELLS,
                         ids=[f"{c[0].type.value_type}-{c[1]}" for c in DICTIONARY_CELLS])
def test_a_dictionary_encoded_column_is_written_as_its_display_text(native, values, type_code, unit, expected):
    assert [row[0] for row in one_column(native, values, type_code, unit)["DATA"]] == expected
    # Written straight or as text rows first (rows ordered by key), the cells are the same.
    table = pa.table({"ZZZZ_V": values, "ZZZZ_W": pa.array(range(len(values)), pa.int64())})
    units, types = {"ZZZZ": {"ZZZZ_V": unit}}, {"ZZZZ": {"ZZZZ_V": type_code}}
    through_text, _, _, _ = native.emit_ags4_from_arrow([("ZZZZ", table)], mode="report", row_order="key",
                                                        units=units, types=types)
    assert native.emit_ags4_from_arrow_unchecked([("ZZZZ", table)], units=units, types=types) == through_text


def test_categorical_frames_are_written_as_their_categories(native):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"ZZZZ_C": pl.Series(["1.5", "CP", "1.5", None], dtype=pl.Categorical)})
    pd = pytest.importorskip("pandas")
    ints = pd.DataFrame({"ZZZZ_C": pd.Categorical([5, 10, 5, None])})
    for producer, want in ((frame, ["1.5", "CP", "1.5", ""]), (pa.Table.from_pandas(ints), ["5", "10", "5", ""])):
        data = native.emit_ags4_from_arrow_unchecked([("ZZZZ", producer)], types={"ZZZZ": {"ZZZZ_C": "2DP"}})
        assert [row[0] for row in groups(data)["ZZZZ"]["DATA"]] == want


def test_batches_rows_and_an_empty_table(native):
    schema = pa.schema([("ZZZZ_A", pa.int64()), ("ZZZZ_B", pa.string())])
    batches = [pa.record_batch([pa.array([1, 2]), pa.array(["a", "b"])], schema=schema),
               pa.record_batch([pa.array([3]), pa.array([None])], schema=schema)]
    two = pa.Table.from_batches(batches)
    empty = pa.Table.from_batches([], schema)
    data = native.emit_ags4_from_arrow_unchecked([("ZZZZ", two), ("YYYY", empty)])
    g = groups(data)
    assert g["ZZZZ"]["DATA"] == [["1", "a"], ["2", "b"], ["3", ""]]
    assert g["YYYY"] == {"HEADING": ["ZZZZ_A", "ZZZZ_B"], "UNIT": ["", ""], "TYPE": ["X", "X"], "DATA": []}


def test_units_and_types_come_from_the_caller_then_the_dictionary(native):
    loca = pa.table({"LOCA_NATE": [1.0], "LOCA_ID": ["BH1"], "LOCA_GL": [2.0], "LOCA_FDEP": [3.0], "LOCA_XTRA": ["x"]})
    data = native.emit_ags4_from_arrow_unchecked(
        [("LOCA", loca)],
        units={"LOCA": {"LOCA_NATE": "km", "LOCA_GL": "  ", "LOCA_FDEP": "", "NOT_A_COLUMN": "s"},
               "SAMP": {"SAMP_TOP": "mm"}},
        types={"LOCA": {"LOCA_GL": "1dp", "LOCA_FDEP": ""}})
    g = groups(data)["LOCA"]
    # Dictionary column order; a given unit or TYPE is written as given, blank
    # included; the dictionary fills only headings given nothing (LOCA_ID's
    # TYPE, LOCA_NATE's); a heading no dictionary defines gets no unit and TYPE X.
    assert g["HEADING"] == ["LOCA_ID", "LOCA_NATE", "LOCA_GL", "LOCA_FDEP", "LOCA_XTRA"]
    assert g["UNIT"] == ["", "km", "  ", "", ""]
    assert g["TYPE"] == ["ID", "2DP", "1dp", "", "X"]
    assert g["DATA"] == [["BH1", "1.00", "2.0", "3.0", "x"]]
    # Codes match exactly: an entry under LOCA is not applied to a table coded loca.
    lower = groups(native.emit_ags4_from_arrow_unchecked([("loca", loca)], units={"LOCA": {"LOCA_NATE": "km"}}))
    assert lower["loca"]["UNIT"] == ["", "", "", "", ""]


# ---------------------------------------------------------------------------
# Inputs: anything with __arrow_c_stream__

def test_every_stream_producer_gives_the_same_bytes(native):
    table = pa.table({"LOCA_ID": ["BH1", "BH2"], "LOCA_NATE": [1.5, None], "LOCA_FDEP": pa.array([3, 4], pa.int32())})
    want = native.emit_ags4_from_arrow_unchecked([("LOCA", table)])
    producers = [OnlyStream(table), pa.RecordBatchReader.from_batches(table.schema, table.to_batches())]
    pl = pytest.importorskip("polars")
    producers.append(pl.from_arrow(table))
    na = pytest.importorskip("nanoarrow")
    producers.append(na.ArrayStream(table))
    for producer in producers:
        assert native.emit_ags4_from_arrow_unchecked([("LOCA", producer)]) == want, type(producer)


# ---------------------------------------------------------------------------
# Columns no AGS4 text can show are refused, never written empty

UNWRITABLE = [
    (pa.RunEndEncodedArray.from_arrays([2], ["a"]), 'run-end encoded (format "+r")'),
    (pa.UnionArray.from_sparse(pa.array([0, 1], pa.int8()), [pa.array([1, 2]), pa.array(["a", "b"])]),
     'sparse union (format "+us:0,1")'),
    (pa.ListViewArray.from_arrays([0, 1], [1, 1], [1, 2]), 'list view (format "+vl")'),
]


def assert_refused_by_every_writer(native, folder, table, message, **options):
    """The Arrow writers (judged, judged with rows as text first, unchecked) raise RuntimeError
    with `message`; the compat writers ValueError, leaving the destination alone."""
    for call in (lambda: native.emit_ags4_from_arrow([("ZZZZ", table)], mode="report", **options),
                 lambda: native.emit_ags4_from_arrow([("ZZZZ", table)], row_order="key", **options),
                 lambda: native.emit_ags4_from_arrow_unchecked([("ZZZZ", table)], **options)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        native.emit_ags4_compat([("ZZZZ", table)])
    assert str(e.value) == message
    dest = folder / "out.ags"
    dest.write_bytes(b"before")
    with pytest.raises(ValueError):
        native.emit_ags4_compat_to_path([("ZZZZ", table)], str(dest))
    assert dest.read_bytes() == b"before"
    assert sorted(p.name for p in folder.iterdir()) == ["out.ags"]


@pytest.mark.parametrize("values, shown", UNWRITABLE)
def test_columns_without_text_are_refused_by_every_writer(native, tmp_path, values, shown):
    table = pa.table({"ZZZZ_OK": pa.array(["x"] * len(values)), "ZZZZ_BAD": values})
    message = (f'ags4 emit: column "ZZZZ_BAD" of group "ZZZZ" has the Arrow type {shown}, which has no AGS4 text; '
               "cast the column to a supported type before emitting")
    assert_refused_by_every_writer(native, tmp_path, table, message)


def test_a_nested_column_holding_a_column_without_text_is_refused(native):
    union = pa.UnionArray.from_dense(pa.array([0], pa.int8()), pa.array([0], pa.int32()), [pa.array([1])])
    nested = pa.StructArray.from_arrays([pa.array([1]), union], names=["n", "u"])
    with pytest.raises(RuntimeError, match=r'struct whose field "u" is dense union \(format "\+ud:0"\)'):
        native.emit_ags4_from_arrow_unchecked([("ZZZZ", pa.table({"ZZZZ_S": nested}))])


def test_a_column_the_import_cannot_read_is_named_with_its_group_and_format(native):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"ZZZZ_OK": ["x"], "ZZZZ_BIG": pl.Series([2**100], dtype=pl.Int128)})
    message = "table of group \"ZZZZ\": column \"ZZZZ_BIG\": unknown Arrow format '_pli128'"
    for call in (native.emit_ags4_from_arrow, native.emit_ags4_from_arrow_unchecked, native.emit_ags4_compat):
        with pytest.raises(ValueError) as e:
            call([("LOCA", pa.table({"LOCA_ID": ["BH1"]})), ("ZZZZ", frame)])
        assert str(e.value) == message, call


# ---------------------------------------------------------------------------
# An infinite float is refused, never written as an empty cell

def float16(values):
    np = pytest.importorskip("numpy")
    return pa.array(np.array(values, np.float16))


INFINITE = [
    # (columns, TYPE of every column, batches' lengths, what the refusal names)
    ({"ZZZZ_V": pa.array([1.0, -math.inf], pa.float64())}, "2DP", None, ("ZZZZ_V", "-inf", 1)),
    ({"ZZZZ_V": pa.array([math.inf], pa.float32())}, "X", None, ("ZZZZ_V", "inf", 0)),
    ({"ZZZZ_V": pa.array([None, math.nan, math.inf], pa.float64())}, "0DP", None, ("ZZZZ_V", "inf", 2)),
    ({"ZZZZ_V": pa.array([1.0, -math.inf], pa.float64())}, "3SF", None, ("ZZZZ_V", "-inf", 1)),
    ({"ZZZZ_V": pa.array([1.0, -math.inf], pa.float64())}, "DT", None, ("ZZZZ_V", "-inf", 1)),
    ({"ZZZZ_V": pa.array([math.inf], pa.float64())}, "", None, ("ZZZZ_V", "inf", 0)),
    ({"ZZZZ_V": dictionary([1, None, 0], pa.array([-math.inf, 2.5]))}, "2DP", None, ("ZZZZ_V", "-inf", 2)),
    # The first in row order across the columns, rows counted across batches.
    ({"ZZZZ_A": pa.array([1.0, 2.0, 3.0, math.inf, 5.0]), "ZZZZ_B": pa.array([0.0, 0.0, 0.0, 0.0, -math.inf])},
     "2SCI", [2, 3], ("ZZZZ_A", "inf", 3)),
    ({"ZZZZ_A": pa.array([1.0, 2.0, 3.0, 4.0, math.inf]), "ZZZZ_B": pa.array([0.0, 0.0, 0.0, -math.inf, math.inf])},
     "2DP", [2, 3], ("ZZZZ_B", "-inf", 3)),
    ({"ZZZZ_V": pa.array([0.5] * 700 + [-math.inf] + [0.5] * 299, pa.float32())}, "1DP", [600, 400],
     ("ZZZZ_V", "-inf", 700)),
]


@pytest.mark.parametrize("columns, type_code, batches, named", INFINITE,
                         ids=[f"{c[1] or 'blank'}-{i}" for i, c in enumerate(INFINITE)])
def test_an_infinite_float_is_refused_by_every_writer(native, tmp_path, columns, type_code, batches, named):
    table = pa.table({"ZZZZ_ID": pa.array([f"R{i}" for i in range(len(next(iter(columns.values()))))]), **columns})
    if batches:
        table = pa.Table.from_batches(table.slice(0, batches[0]).to_batches() + table.slice(batches[0]).to_batches())
        assert [b.num_rows for b in table.to_batches()] == batches
    column, value, row = named
    message = (f'ags4 emit: column "{column}" of group "ZZZZ" holds {value} in row {row} (counted from 0), which '
               "has no AGS4 text; replace it with a finite value or a null before emitting")
    # The compat writers count the table's rows alike (there the first column
    # carries each line's tag).
    assert_refused_by_every_writer(native, tmp_path, table, message,
                                   types={"ZZZZ": {name: type_code for name in columns}})


def test_a_null_over_an_infinite_value_is_an_empty_cell(native):
    values = pa.array([1.5] * 300 + [math.inf] * 2)
    validity = pa.array([True] * 300 + [False, True]).buffers()[1]  # the first infinity is a null
    column = pa.Array.from_buffers(pa.float64(), 302, [validity, values.buffers()[1]])
    with pytest.raises(RuntimeError, match=r"holds inf in row 301 "):
        native.emit_ags4_from_arrow_unchecked([("ZZZZ", pa.table({"ZZZZ_V": column}))])
    data = native.emit_ags4_from_arrow_unchecked([("ZZZZ", pa.table({"ZZZZ_V": column.slice(0, 301)}))])
    assert groups(data)["ZZZZ"]["DATA"][-2:] == [["1.5"], [""]]


def test_a_half_precision_infinity_is_refused_too(native):
    table = pa.table({"ZZZZ_V": float16([1.5, -math.inf])})
    with pytest.raises(RuntimeError, match=r'"ZZZZ_V" of group "ZZZZ" holds -inf in row 1 '):
        native.emit_ags4_from_arrow_unchecked([("ZZZZ", table)])
    with pytest.raises(ValueError, match=r'"ZZZZ_V" of group "ZZZZ" holds -inf in row 1 '):
        native.emit_ags4_compat([("ZZZZ", table)])


# ---------------------------------------------------------------------------
# A NaN is a missing value: an empty cell whatever the float's width or encoding

def arrow_writers(native, table, **options):
    """The document of every Arrow writer door: judged (report, autofix), with rows as text
    first (key order), unchecked."""
    tables = [("ZZZZ", table)]
    return {
        "report": native.emit_ags4_from_arrow(tables, mode="report", **options)[0],
        "autofix": native.emit_ags4_from_arrow(tables, **options)[0],
        "key order": native.emit_ags4_from_arrow(tables, mode="report", row_order="key", **options)[0],
        "unchecked": native.emit_ags4_from_arrow_unchecked(tables, **options),
    }


NAN_COLUMNS = [
    # (a column holding 1.5, NaN, 1.5; what 1.5 is written as under 2DP)
    (lambda: float16([1.5, math.nan, 1.5]), "1.5"),  # display text: never reformatted
    (lambda: pa.array([1.5, math.nan, 1.5], pa.float32()), "1.50"),
    (lambda: pa.array([1.5, math.nan, 1.5], pa.float64()), "1.50"),
    (lambda: dictionary([0, 1, 0], pa.array([1.5, math.nan])), "1.5"),
    (lambda: dictionary([0, 1, 0], pa.array([1.5, math.nan], pa.float32())), "1.5"),
    (lambda: dictionary([0, 1, 0], float16([1.5, math.nan])), "1.5"),
]


@pytest.mark.parametrize("make, shown", NAN_COLUMNS, ids=["float16", "float32", "float64", "dictionary-float64",
                                                          "dictionary-float32", "dictionary-float16"])
def test_a_nan_is_an_empty_cell_in_every_arrow_writer(native, make, shown):
    table = pa.table({"ZZZZ_ID": ["R1", "R2", "R3"], "ZZZZ_V": make()})
    for door, data in arrow_writers(native, table, types={"ZZZZ": {"ZZZZ_V": "X"}}).items():
        assert [row[1] for row in groups(data)["ZZZZ"]["DATA"]] == ["1.5", "", "1.5"], door
    for type_code in ("2DP", "0DP", "3SF", "2SCI", "DT"):
        data = native.emit_ags4_from_arrow_unchecked([("ZZZZ", table)], types={"ZZZZ": {"ZZZZ_V": type_code}})
        assert groups(data)["ZZZZ"]["DATA"][1][1] == "", type_code
    data = native.emit_ags4_from_arrow_unchecked([("ZZZZ", table)], types={"ZZZZ": {"ZZZZ_V": "2DP"}})
    assert [row[1] for row in groups(data)["ZZZZ"]["DATA"]] == [shown, "", shown]


# ---------------------------------------------------------------------------
# A numeric column under a TYPE whose count cannot format a number is refused, never
# written as zeros or integers

NO_COUNT = [
    # (TYPE, as the refusal shows it)
    ("SF", '"SF"'), ("0SF", '"0SF"'), ("+0SF", '"+0SF"'), ("sf", '"sf"'), ("DP", '"DP"'), ("+DP", '"+DP"'),
    ("2 DP", '"2 DP"'), ("-1DP", '"-1DP"'), ('2"DP', '"2\\"DP"'), ("1.5DP", '"1.5DP"'), (" 2 dp ", '" 2 dp "'),
    ("SCI", '"SCI"'), ("2 SCI", '"2 SCI"'), ("ASCI", '"ASCI"'),
]
NUMERIC_COLUMNS = [pa.array([1234.5, None], pa.float64()), pa.array([1234.5, None], pa.float32()),
                   pa.array([1234, None], pa.int64()), pa.array([2**64 - 1, None], pa.uint64()),
                   pa.array([12, None], pa.int8())]


@pytest.mark.parametrize("type_code, shown", NO_COUNT, ids=[c for c, _ in NO_COUNT])
def test_a_numeric_column_under_a_type_with_no_usable_count_is_refused(native, type_code, shown):
    message = (f'ags4 emit: column "ZZZZ_V" of group "ZZZZ" holds numbers under the TYPE {shown}, which gives no '
               "count of decimal places, significant figures or exponent-form decimals to write them by; give one "
               "(as in 2DP, 3SF or 2SCI) or cast the column to text before emitting")
    for values in NUMERIC_COLUMNS:
        tables = [("ZZZZ", pa.table({"ZZZZ_ID": ["R1", "R2"], "ZZZZ_V": values}))]
        types = {"ZZZZ": {"ZZZZ_V": type_code}}
        for call in (lambda: native.emit_ags4_from_arrow(tables, mode="report", types=types),
                     lambda: native.emit_ags4_from_arrow(tables, mode="strict", types=types),
                     lambda: native.emit_ags4_from_arrow(tables, types=types),
                     lambda: native.emit_ags4_from_arrow(tables, mode="report", row_order="key", types=types),
                     lambda: native.emit_ags4_from_arrow_unchecked(tables, types=types)):
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == message, values.type


COUNTED = [
    # Every count format_value_for_type reads: digits, a leading "+", any case, white space around.
    ("0DP", "1234"), ("+0DP", "1234"), ("02DP", "1234.50"), ("+2DP", "1234.50"), ("2dp", "1234.50"),
    (" 2DP ", "1234.50"), ("1SF", "1000"), ("+3sf", "1230"), ("2SCI", "1.23e3"), ("0SCI", "1e3"), ("+1sci", "1.2e3"),
]


@pytest.mark.parametrize("type_code, written", COUNTED)
def test_a_type_whose_count_formats_a_number_writes_it(native, type_code, written):
    table = pa.table({"ZZZZ_V": pa.array([1234.5])})
    data = native.emit_ags4_from_arrow_unchecked([("ZZZZ", table)], types={"ZZZZ": {"ZZZZ_V": type_code}})
    assert groups(data)["ZZZZ"]["DATA"] == [[written]]


def test_columns_that_are_not_numbers_are_written_under_any_type(native):
    # Their text is never reformatted by the TYPE, so no count can change it.
    table = pa.table({"ZZZZ_T": ["1.5"], "ZZZZ_B": [True], "ZZZZ_C": dictionary([0], pa.array([1.5])),
                      "ZZZZ_H": float16([1.5]), "ZZZZ_D": pa.array([decimal.Decimal("1.5")], pa.decimal128(3, 1))})
    data = native.emit_ags4_from_arrow_unchecked([("ZZZZ", table)],
                                                 types={"ZZZZ": {name: "SF" for name in table.column_names}})
    assert groups(data)["ZZZZ"]["DATA"] == [["1.5", "true", "1.5", "1.5", "1.5"]]


# ---------------------------------------------------------------------------
# The row-identity columns of a reading are never headings

KEYED_DOCUMENT = crlf(
    *group("LOCA", ["LOCA_ID", "LOCA_GL"], [["BH1", "1.00"], ["BH2", "2.50"]], units=["", "m"], types=["ID", "2DP"]),
    *group("SAMP", ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"],
           [["BH1", "1.00", "1", "B", "S1"], ["BH2", "0.50", "1", "U", "S2"]], units=["", "m", "", "", ""],
           types=["ID", "2DP", "X", "PA", "ID"]))


def test_row_identity_columns_are_left_out_by_the_arrow_writers_and_kept_by_compat(native):
    reading = native.parse_arrow(text=KEYED_DOCUMENT)["_handle"]
    plain = [(code, reading.table_for(code, with_keys=False)) for code in ("LOCA", "SAMP")]
    keyed = [(code, reading.table_for(code, content_hash=True)) for code in ("LOCA", "SAMP")]
    assert keyed[1][1].column_names[:2] == ["_id", "_parent_id"]
    assert keyed[1][1].column_names[-1] == "_content_hash"
    assert keyed[1][1].column("_parent_id").null_count == 0
    want, findings, _, _ = native.emit_ags4_from_arrow(plain, mode="report")
    data, keyed_findings, _, _ = native.emit_ags4_from_arrow(keyed, mode="report")
    assert data == want and keyed_findings == findings
    assert native.emit_ags4_from_arrow_unchecked(keyed) == want
    # In a group no dictionary orders, between the headings too.
    zzzz = pa.table({"ZZZZ_A": ["a"], "_id": ["x"], "ZZZZ_B": ["b"], "_content_hash": ["h"]})
    assert groups(native.emit_ags4_from_arrow_unchecked([("ZZZZ", zzzz)]))["ZZZZ"]["HEADING"] == ["ZZZZ_A", "ZZZZ_B"]
    # The compat writers write every column name as it is.
    assert native.emit_ags4_compat([("ZZZZ", zzzz)]).split(b"\r\n")[1] == b'"ZZZZ_A","_id","ZZZZ_B","_content_hash"'
    # A column left out is never read: not even a type no writer can render refuses it.
    union = pa.UnionArray.from_sparse(pa.array([0], type=pa.int8()), [pa.array(["x"]), pa.array([1])])
    odd = pa.table({"ZZZZ_A": ["a"], "_id": union})
    assert native.emit_ags4_from_arrow_unchecked([("ZZZZ", odd)]) == native.emit_ags4_from_arrow_unchecked(
        [("ZZZZ", odd.drop_columns(["_id"]))])


# ---------------------------------------------------------------------------
# Arguments, in the order they are read

LOCA = pa.table({"LOCA_ID": ["BH1"], "LOCA_NATE": [1.5]})


@pytest.mark.parametrize("call, error, message", [
    (dict(mode="fix", edition="4.3", dict_rows="drop"), RuntimeError,
     'unknown mode "fix"; expected autofix|report|strict'),
    (dict(mode="fix", tran_issue="1"), RuntimeError, 'unknown mode "fix"; expected autofix|report|strict'),
    (dict(edition="4.3", tran_issue="1"), RuntimeError, 'unknown edition "4.3"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'),
    (dict(edition="4.3", row_order="keys", units={"LOCA": 5}), RuntimeError, 'unknown edition "4.3"'),
    (dict(tran_issue="1", dict_rows="drop"), ValueError,
     "incomplete TRAN: missing date, producer, recipient, status. All five are REQUIRED headings "
     "(TRAN_ISNO/DATE/PROD/RECV/STAT), so a partial stamp would emit a TRAN that fails Rule 10b. Supply all five, "
     "or none to omit TRAN and let Rule 14 report the gap."),
    (dict(tran_remarks="late"), ValueError, "incomplete TRAN: missing issue, date, producer, recipient, status."),
    (dict(dict_rows="drop", row_order="keys"), ValueError, 'unknown dict_rows "drop"; expected one of keep, prune'),
    (dict(dict_rows=" Prune ", row_order="keys"), ValueError, 'unknown row_order "keys"; expected one of input, key'),
    # A refused text is shown as passed, untrimmed, in quoted form.
    (dict(dict_rows=" drop\t"), ValueError, 'unknown dict_rows " drop\\t"; expected one of keep, prune'),
    (dict(units={"LOCA": {"LOCA_NATE": 5}}), TypeError, "'int' object is not an instance of 'str'"),
    (dict(types={"LOCA": ["2DP"]}), TypeError, "'list' object is not an instance of 'dict'"),
    (dict(units="LOCA"), TypeError, "'str' object is not an instance of 'dict'"),
])
def test_refused_arguments(native, call, error, message):
    with pytest.raises(error) as e:
        native.emit_ags4_from_arrow([("LOCA", LOCA)], **call)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("call, error, message", [
    (dict(edition="4.3", units={"LOCA": 5}), RuntimeError, 'unknown edition "4.3"'),
    (dict(edition=" auto ", units={"LOCA": 5}), TypeError, "'int' object is not an instance of 'dict'"),
    (dict(edition=4.1), TypeError, "'float' object is not an instance of 'str'"),
])
def test_refused_arguments_unchecked(native, call, error, message):
    with pytest.raises(error) as e:
        native.emit_ags4_from_arrow_unchecked([("LOCA", LOCA)], **call)
    assert str(e.value).startswith(message)


def test_a_bad_entry_under_a_code_no_table_has_is_never_read(native):
    data, _, _, _ = native.emit_ags4_from_arrow([("LOCA", LOCA)], mode="report", units={"SAMP": 5, "LOCA": {}})
    assert b'"GROUP","LOCA"' in data


@pytest.mark.parametrize("tables, error, message", [
    ([["LOCA", LOCA]], TypeError, "'list' object is not an instance of 'tuple'"),
    ([("LOCA", LOCA, 1)], TypeError, "expected tuple of length 2, but got tuple of length 3"),
    ([(1, LOCA)], TypeError, "'int' object is not an instance of 'str'"),
    ("LOCA", TypeError, "'str' object is not an instance of 'Sequence'"),
    ([("LOCA", {"LOCA_ID": ["BH1"]})], ValueError, "Expected an object with dunder __arrow_c_stream__"),
])
def test_refused_tables(native, tables, error, message):
    for call in (lambda: native.emit_ags4_from_arrow(tables), lambda: native.emit_ags4_from_arrow_unchecked(tables)):
        with pytest.raises(error) as e:
            call()
        assert str(e.value) == message
        if error is TypeError:
            assert "while processing 'tables'" in getattr(e.value, "__notes__", [])[0]


def test_options_in_their_accepted_spellings(native):
    base = native.emit_ags4_from_arrow([("LOCA", LOCA)], mode="report")[0]
    for edition in ("auto", "4.1.1", " 4.1.1 ", ""):
        assert native.emit_ags4_from_arrow([("LOCA", LOCA)], mode=" Report", edition=edition)[0] == base
        assert native.emit_ags4_from_arrow_unchecked([("LOCA", LOCA)], edition=edition) == base
    # All seven TRAN values blank: no stamp, no failure.
    blank = {k: " " for k in ("tran_issue", "tran_date", "tran_producer", "tran_recipient", "tran_status",
                              "tran_description", "tran_remarks")}
    assert native.emit_ags4_from_arrow([("LOCA", LOCA)], mode="report", synthesise_metadata=True, **blank)[0] == \
        native.emit_ags4_from_arrow([("LOCA", LOCA)], mode="report", synthesise_metadata=True)[0]
    # A stamp without synthesis changes nothing.
    assert native.emit_ags4_from_arrow([("LOCA", LOCA)], mode="report", **TRAN)[0] == base


# ---------------------------------------------------------------------------
# Modes

BAD = pa.table({"LOCA_ID": ["BH1", "BH2"], "LOCA_NATE": ["1.5", "2"]})  # text, so not reformatted


def test_report_strict_and_autofix(native):
    data, findings_json, applied, count = native.emit_ags4_from_arrow([("LOCA", BAD)], mode="report")
    findings = json.loads(findings_json)
    assert [f["desc"] for f in findings["AGS Format Rule 8"]] == [
        'Value "1.5" in LOCA_NATE does not match its declared TYPE "2DP".',
        'Value "2" in LOCA_NATE does not match its declared TYPE "2DP".']
    assert (applied, count) == ([], 0)
    assert data == native.emit_ags4_from_arrow_unchecked([("LOCA", BAD)])

    total = sum(len(v) for v in findings.values())
    with pytest.raises(RuntimeError) as e:
        native.emit_ags4_from_arrow([("LOCA", BAD)], mode="strict")
    assert str(e.value) == f"ags4 emit: strict mode rejected output ({total} finding(s))"

    fixed, fixed_json, applied, count = native.emit_ags4_from_arrow([("LOCA", BAD)])  # autofix is the default
    assert count == len(applied) == 2
    assert applied[0] == {"kind": "reformat_numeric", "label": 'Reformat "1.5" \u2192 "1.50" to match TYPE 2DP (Rule 8)',
                          "rule": "AGS Format Rule 8", "line": 5, "risk": "safe"}
    assert groups(fixed)["LOCA"]["DATA"] == [["BH1", "1.50"], ["BH2", "2.00"]]
    assert "AGS Format Rule 8" not in json.loads(fixed_json)


def test_a_line_break_in_a_cell_fails_every_door(native):
    table = pa.table({"LOCA_ID": ["BH1"], "LOCA_REM": ["two\r\nlines"]})
    for call in (lambda: native.emit_ags4_from_arrow([("LOCA", table)], mode="report"),
                 lambda: native.emit_ags4_from_arrow_unchecked([("LOCA", table)])):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == NEWLINE_REFUSAL.format(2, "DATA")


def test_no_tables_and_no_synthesis(native):
    with pytest.raises(RuntimeError) as e:
        native.emit_ags4_from_arrow([], mode="report")
    assert str(e.value) == ("ags4 emit: building the output's verdict failed: not a parseable AGS4 file: "
                            "no GROUP rows found")


def test_key_order_and_pruning_reach_the_engine(native):
    samp = pa.table({"LOCA_ID": ["BH10", "BH2", "bh1"], "SAMP_TOP": [1.0, 1.0, 1.0]})
    dict_table = pa.table({"DICT_TYPE": ["HEADING"], "DICT_GRP": ["LOCA"], "DICT_HDNG": ["LOCA_ID"]})
    data, _, _, _ = native.emit_ags4_from_arrow([("DICT", dict_table), ("SAMP", samp)], mode="report",
                                                 row_order=" Key ", dict_rows="prune")
    g = groups(data)
    assert [row[0] for row in g["SAMP"]["DATA"]] == ["bh1", "BH2", "BH10"]
    assert "DICT" not in g  # it defined only a standard heading


# ---------------------------------------------------------------------------
# Whole deliveries built by hand

def delivery_tables():
    proj = {"PROJ_ID": ["Q-1"], "PROJ_NAME": ["Harbour Wall"], "PROJ_LOC": ["Porthcawl"], "PROJ_CLNT": ["Trust"]}
    loca = {"LOCA_ID": ["BH1", "BH2"], "LOCA_TYPE": ["CP", "RC+CP"], "LOCA_NATE": [523145.2, 523160.0],
            "LOCA_NATN": [178090.0, 178112.5], "LOCA_GL": [5.1, 4.87], "LOCA_FDEP": [20.0, 15.5]}
    samp = {"LOCA_ID": ["BH1", "BH1", "BH2"], "SAMP_TOP": [1.0, 2.5, 1.2], "SAMP_REF": ["1", "2", "1"],
            "SAMP_TYPE": ["B", "U", "B"], "SAMP_ID": ["S1", "S2", "S3"], "SAMP_BASE": [1.5, 2.95, 1.6]}
    geol = {"LOCA_ID": ["BH1", "BH2"], "GEOL_TOP": [0.0, 0.0], "GEOL_BASE": [20.0, 15.5],
            "GEOL_DESC": ['Firm brown "sandy" CLAY', "Dense GRAVEL"], "GEOL_LEG": ["201", "501"]}
    return [("PROJ", proj), ("LOCA", loca), ("SAMP", samp), ("GEOL", geol)]


@pytest.mark.parametrize("library", ["pyarrow", "polars"])
def test_hand_built_tables_make_a_valid_delivery(native, library):
    if library == "polars":
        pl = pytest.importorskip("polars")
        tables = [(code, pl.DataFrame(cols)) for code, cols in delivery_tables()]
    else:
        tables = [(code, pa.table(cols)) for code, cols in delivery_tables()]
    data, findings_json, applied, _ = native.emit_ags4_from_arrow(tables, synthesise_metadata=True, **TRAN)
    assert json.loads(findings_json) == {}
    assert applied == []
    g = groups(data)
    assert list(g) == ["PROJ", "LOCA", "SAMP", "GEOL", "TRAN", "UNIT", "TYPE", "ABBR"]
    assert g["TRAN"]["DATA"] == [["1", "2024-05-01", "Drill Co", "Final", "4.1.1", "Client", "|", "+"]]
    assert [row[0] for row in g["UNIT"]["DATA"]] == ["m", "yyyy-mm-dd"]
    assert [row[0] for row in g["TYPE"]["DATA"]] == ["2DP", "DT", "ID", "PA", "X"]
    assert [row[:2] for row in g["ABBR"]["DATA"]] == [
        ["GEOL_LEG", "201"], ["GEOL_LEG", "501"], ["LOCA_TYPE", "CP"], ["LOCA_TYPE", "RC"],
        ["SAMP_TYPE", "B"], ["SAMP_TYPE", "U"]]
    assert g["GEOL"]["DATA"][0][3] == 'Firm brown "sandy" CLAY'
    # The validator agrees on the bytes as a file.
    check = native.run_check(data=data, include_warnings=True)
    assert (check["errors"], check["warnings"]) == (0, 0), check["findings"]


@pytest.mark.parametrize("at", [0, 61_234, 199_999])
def test_a_quote_anywhere_in_a_large_text_column_is_doubled(native, at):
    # Large enough to be written in parts on several threads: the one part
    # holding the quote, wherever it falls, is written with care, the others
    # copied as they are.
    rows = 200_000
    remarks = [f"remark {r}" for r in range(rows)]
    remarks[at] = 'a "quoted" remark'
    table = pa.table({"LOCA_ID": [f"BH-{r}" for r in range(rows)], "LOCA_REM": remarks})
    for data in (native.emit_ags4_from_arrow_unchecked([("LOCA", table)]),
                 native.emit_ags4_from_arrow([("LOCA", table)], mode="report")[0]):
        assert f'"DATA","BH-{at}","a ""quoted"" remark"\r\n'.encode() in data
        assert groups(data)["LOCA"]["DATA"] == [[f"BH-{r}", remarks[r]] for r in range(rows)]


KEPT_SCRIPT = r"""
import json, sys
import pyarrow as pa
from quendril import _quendril_native as native
from resident import measured
rows, width = 90_000, 2_000
# One long text shared by every row (no input memory to speak of), its likely size far below
# its true one: each part a thread writes is tens of MB, and so is the run it is written in.
long = pa.DictionaryArray.from_arrays(pa.array([0] * rows, pa.int32()), pa.array(["x" * width]))
table = pa.table({"LOCA_ID": pa.array(["1"] * rows), "LOCA_REM": long})
emit = {"unchecked": lambda t: native.emit_ags4_from_arrow_unchecked([("LOCA", t)]),
        "report": lambda t: native.emit_ags4_from_arrow([("LOCA", t)], mode="report")[0]}[sys.argv[1]]
print(json.dumps(measured([lambda: len(emit(table))], warm_up=lambda: emit(table.slice(0, 1)))))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core writes a group in one go, with no runs")
@pytest.mark.parametrize("door", ["unchecked", "report"])
def test_a_large_emit_leaves_no_more_resident_than_is_kept_between_calls(door):
    # A document of 173 MB written by several threads: once it is gone, what stays resident is the
    # text and the threads' runs kept for the next emit, 64 MiB at most together, and whatever of
    # them the call did not touch is not resident at all; the rest went back to the system.
    [[size, grown, _]] = run_measuring(KEPT_SCRIPT, door, env={"ARROW_DEFAULT_MEMORY_POOL": "system"}, timeout=120)
    assert size > 90_000 * 2_000
    assert grown < KEPT_OF_EACH_KIND + 16 * MIB, f"grew by {grown / MIB:.0f} MiB, 64 MiB kept at most"


WALK_SCRIPT = r"""
import json, sys
import pyarrow as pa
from quendril import _quendril_native as native
from resident import MIB, measured
sizes = json.loads(sys.argv[2])
if sys.argv[3] == "long cells":
    # Rows of two cells of 4,000 bytes (one dictionary value each: no input memory to speak of),
    # few enough that the calling thread writes them alone: the text is all the emit keeps. Each
    # document is its size or a little more (a DATA line is 8,014 bytes).
    line = 2 * 4_000 + 14
    rows = 128 * MIB // line + 1
    cell = pa.DictionaryArray.from_arrays(pa.array([0] * rows, pa.int32()), pa.array(["x" * 4_000]))
    table = pa.table({"LOCA_ID": cell, "LOCA_REM": cell})
else:
    # Rows of two short cells (DATA lines of 36 bytes), a million and more, written in runs by
    # several threads; the report's judge parses all of them again. On two cores, the shape
    # measured: more writing threads leave more of their own (73 MiB seen once on eight).
    import os
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    line = 36
    rows = int(max(sizes) * MIB) // line + 1
    table = pa.table({"LOCA_ID": pa.array([f"{i:08d}" for i in range(rows)]),
                      "LOCA_REM": pa.array(["abcdefghijklmn"] * rows)})
emit = {"unchecked": lambda t: native.emit_ags4_from_arrow_unchecked([("LOCA", t)]),
        "report": lambda t: native.emit_ags4_from_arrow([("LOCA", t)], mode="report")[0]}[sys.argv[1]]
calls = [lambda n=-(-int(mib * MIB) // line): len(emit(table.slice(0, n))) for mib in sizes]
print(json.dumps(measured(calls, warm_up=lambda: emit(table.slice(0, 1)))))
"""


# The sizes walked, MiB, one after another in one process: for long cells those just under the
# bound included; for short cells the same size again and again, where what a call left grew.
WALKS = {"long cells": [16, 24, 32, 40, 48, 56, 60, 62, 63, 63.9, 65, 80, 96, 128],
         "short cells": [16, 40, 40, 40, 40, 48]}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
@pytest.mark.parametrize("shape", list(WALKS))
@pytest.mark.parametrize("door", ["unchecked", "report"])
def test_what_an_emit_keeps_stays_within_the_bound_at_every_size(door, shape):
    # Each document leaves resident at most the 64 MiB kept between calls (its text, when the
    # text fits; a text kept before is taken by the next emit), and one of 32 MiB or more (the
    # document and a report's findings) nothing of what it freed. Short cells on two cores or
    # more: what the writing threads' runs held beside them stayed resident, out of reach of the
    # allocator's forced collection, and more after every emit.
    if shape == "short cells" and len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one core writes a group in one go, with no runs")
    sizes = WALKS[shape]
    walked = run_measuring(WALK_SCRIPT, door, json.dumps(sizes), shape, env={"ARROW_DEFAULT_MEMORY_POOL": "system"},
                           timeout=300)
    assert len(walked) == len(sizes)
    over = [f"{size / MIB:.1f} MiB left {grown / MIB:.0f} MiB" for size, grown, _ in walked
            if grown >= KEPT_OF_EACH_KIND + 8 * MIB]
    freed = [f"{size / MIB:.1f} MiB left {(grown - left) / MIB:.0f} MiB freed" for size, grown, left in walked
             if left is not None and size >= 32 * MIB and grown - left >= 8 * MIB]
    # The same document again takes what the one before kept: it leaves no more.
    grew = [f"{size / MIB:.1f} MiB left {before / MIB:.0f} MiB, then {grown / MIB:.0f} MiB"
            for (prior, before, _), (size, grown, _) in zip(walked, walked[1:])
            if size == prior and grown - before >= 8 * MIB]
    faults = ([f"more resident than is kept between calls (64 MiB): {', '.join(over)}"] if over else []) + \
             ([f"memory freed by the emit still resident: {', '.join(freed)}"] if freed else []) + \
             ([f"more resident after the same emit again: {', '.join(grew)}"] if grew else [])
    assert not faults, "; ".join(faults)
