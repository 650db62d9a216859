"""Arrow across the Python boundary.

Import: any object with __arrow_c_stream__ (pyarrow, polars, nanoarrow, a bare
wrapper) is read and validated; each cell becomes text by the Arrow cell-text
rules. The compat emitter is the Python-visible road through that consumer.
Export: our typed and all-text tables are read by pyarrow and polars and pass
pyarrow's and nanoarrow's full validation.
"""
import datetime
import decimal

import pytest

pa = pytest.importorskip("pyarrow")


class OnlyStream:
    """Offers nothing but the Arrow PyCapsule stream method."""

    def __init__(self, obj):
        self._obj = obj

    def __arrow_c_stream__(self, requested_schema=None):
        return self._obj.__arrow_c_stream__(requested_schema)


def parse_fields(line):
    assert line.startswith('"') and line.endswith('"'), line
    return [f.replace('""', '"') for f in line[1:-1].split('","')]


def cells(native, table):
    """The cell texts of `table` (name row first) as the compat emitter writes them."""
    text = native.emit_ags4_compat([("TEST", table)]).decode("utf-8")
    lines = text.split("\r\n")
    assert lines[0] == '"GROUP","TEST"' and lines[-2:] == ["", ""]
    return [parse_fields(line) for line in lines[1:-2]]


# ---------------------------------------------------------------------------
# Import: the cell text of each Arrow type


def test_cell_text_of_each_arrow_type(native):
    columns = {
        "HEADING": pa.array(["DATA", "DATA"]),
        "bool": pa.array([True, False]),
        "int8": pa.array([-5, None], pa.int8()),
        "uint64": pa.array([2**64 - 1, 0], pa.uint64()),
        "float64": pa.array([1.0, 1e16]),
        "float64b": pa.array([1.5, float("nan")]),
        "float32": pa.array([0.1, None], pa.float32()),
        "string": pa.array(['say "hi"', ""]),
        "large": pa.array(["x", None], pa.large_string()),
        "view": pa.array(["short", "a string longer than twelve"], pa.string_view()),
        "date": pa.array([datetime.date(2024, 5, 1), None]),
        "ts": pa.array([datetime.datetime(2024, 5, 1, 10, 30), datetime.datetime(2024, 5, 1, 10, 30, 0, 500000)],
                       pa.timestamp("us")),
        "time": pa.array([datetime.time(10, 30), None], pa.time64("us")),
        "dict": pa.array(["BH1", "BH2"]).dictionary_encode(),
        "dec": pa.array([decimal.Decimal("1.50"), decimal.Decimal("-0.05")], pa.decimal128(5, 2)),
        "bin": pa.array([b"\xde\xad", b""]),
        "null": pa.nulls(2),
    }
    table = pa.table(columns)
    assert cells(native, table) == [
        list(columns),
        ["DATA", "True", "-5", "18446744073709551615", "1.0", "1.5", "0.10000000149011612", 'say "hi"', "x",
         "short", "2024-05-01", "2024-05-01T10:30:00", "10:30:00", "BH1", "1.50", "dead", ""],
        ["DATA", "False", "", "0", "10000000000000000", "", "", "", "", "a string longer than twelve", "",
         "2024-05-01T10:30:00.500", "", "BH2", "-0.05", "", ""],  # a NaN is a missing value
    ]


def test_timestamps_at_the_ends_of_the_64_bit_range(native):
    # Zone offsets and unit splits at the extremes must not wrap around.
    lo, hi = -(2**63), 2**63 - 1
    table = pa.table({
        "HEADING": pa.array(["DATA", "DATA"]),
        "us": pa.array([hi, lo], pa.timestamp("us")),
        "s_zoned": pa.array([hi, 0], pa.timestamp("s", tz="+05:30")),
        "us_zoned": pa.array([lo, 0], pa.timestamp("us", tz="-01:00")),
    })
    assert cells(native, table)[1:] == [
        ["DATA", "+294247-01-10T04:00:54.775807", "+292277026596-12-04T21:00:07+05:30",
         "-290308-12-21T18:59:05.224192-01:00"],
        ["DATA", "-290308-12-21T19:59:05.224192", "1970-01-01T05:30:00+05:30", "1969-12-31T23:00:00-01:00"],
    ]


def test_batches_in_stream_order_and_sliced_input(native):
    first = pa.record_batch({"HEADING": ["UNIT", "TYPE"], "A": ["m", "2DP"]})
    second = pa.record_batch({"HEADING": ["DATA", "DATA", "DATA"], "A": ["1.0", None, "3"]})
    table = pa.Table.from_batches([first, second])
    assert cells(native, table) == [["HEADING", "A"], ["UNIT", "m"], ["TYPE", "2DP"], ["DATA", "1.0"], ["DATA", ""],
                                    ["DATA", "3"]]
    # A slice exports non-zero offsets; the text follows the slice.
    assert cells(native, table.slice(3, 2)) == [["HEADING", "A"], ["DATA", ""], ["DATA", "3"]]
    assert cells(native, table.slice(0, 0)) == [["HEADING", "A"]]


def test_polars_and_nanoarrow_inputs_read_like_pyarrow(native):
    pl = pytest.importorskip("polars")
    na = pytest.importorskip("nanoarrow")
    # "N" is all null: polars exports its null column with one (empty) buffer slot.
    frame = pl.DataFrame({"HEADING": ["DATA", "DATA"], "S": ["BH1", None], "I": [1, None], "F": [2.5, 3.0],
                          "B": [True, None], "N": [None, None]})
    expected = [["HEADING", "S", "I", "F", "B", "N"], ["DATA", "BH1", "1", "2.5", "True", ""],
                ["DATA", "", "", "3.0", "", ""]]
    assert cells(native, frame) == expected  # polars hands over string views
    assert cells(native, OnlyStream(frame.to_arrow())) == expected
    assert cells(native, na.ArrayStream(frame.to_arrow())) == expected


# ---------------------------------------------------------------------------
# Import: refusals


def test_object_without_stream_method_is_refused(native):
    with pytest.raises(ValueError, match="^Expected an object with dunder __arrow_c_stream__\n"):
        native.emit_ags4_compat([("TEST", {"HEADING": ["DATA"]})])


def test_stream_method_errors_propagate(native):
    class Broken:
        def __arrow_c_stream__(self, requested_schema=None):
            raise KeyError("no stream today")

    class NotACapsule:
        def __arrow_c_stream__(self, requested_schema=None):
            return 42

    with pytest.raises(KeyError, match="no stream today"):
        native.emit_ags4_compat([("TEST", Broken())])
    with pytest.raises(ValueError, match='did not return an "arrow_array_stream" capsule'):
        native.emit_ags4_compat([("TEST", NotACapsule())])


def test_consumed_stream_is_refused(native):
    reader = pa.RecordBatchReader.from_batches(pa.schema([("HEADING", pa.string())]), [])
    capsule = reader.__arrow_c_stream__()

    class Once:
        def __arrow_c_stream__(self, requested_schema=None):
            return capsule

    assert cells(native, Once()) == [["HEADING"]]
    with pytest.raises(ValueError, match='^table of group "TEST": arrow stream is released\n'):
        native.emit_ags4_compat([("TEST", Once())])


def _stream(arrays, schema):
    import nanoarrow as na

    """A nanoarrow stream over arrays that nothing has validated."""
    from nanoarrow.c_array_stream import CArrayStream

    return CArrayStream.from_c_arrays(arrays, na.c_schema(schema), validate=False)


def _struct_stream(na, child_schema, child):
    """A one-column stream around a (possibly broken) child array."""
    schema = na.struct({"A": child_schema})
    parent = na.c_array_from_buffers(schema, child.length, [None], children=[child], validation_level="none")
    return _stream([parent], schema)


# An import failure names the group whose table it is.
GROUP_TEST = 'table of group "TEST": '

BROKEN = [
    # (name, schema factory, length, buffers, null_count, expected message)
    ("offsets fall", "string", 2, [None, ("i", [0, 3, 1]), b"abc"], 0,
     "record batch 0: column \"A\" ('u'): offsets decrease at slot 1 (3 then 1)"),
    ("not UTF-8", "string", 1, [None, ("i", [0, 2]), b"\xff\xfe"], 0,
     "record batch 0: column \"A\" ('u'): string data is not valid UTF-8"),
    ("null count lies", "int64", 3, [(1, [1, 0, 1]), ("q", [1, 2, 3])], 0,
     "record batch 0: column \"A\" ('l'): null_count 0 but the validity bits show 1"),
]


@pytest.mark.parametrize("name, type_name, length, buffers, null_count, message", BROKEN, ids=[b[0] for b in BROKEN])
def test_broken_arrays_are_refused_cleanly(native, name, type_name, length, buffers, null_count, message):
    na = pytest.importorskip("nanoarrow")
    import array

    def buf(spec):
        if spec is None or isinstance(spec, bytes):
            return spec
        kind, values = spec
        if kind == 1:  # validity bits
            bits = 0
            for i, v in enumerate(values):
                bits |= v << i
            return bytes([bits])
        return array.array(kind, values)

    child_schema = getattr(na, type_name)()
    child = na.c_array_from_buffers(child_schema, length, [buf(b) for b in buffers], null_count=null_count,
                                    validation_level="none")
    stream = _struct_stream(na, child_schema, child)
    with pytest.raises(ValueError) as info:
        native.emit_ags4_compat([("TEST", OnlyStream(stream))])
    assert str(info.value) == f'{GROUP_TEST}{message}'


def test_child_shorter_than_its_batch_is_refused(native):
    na = pytest.importorskip("nanoarrow")
    import array

    schema = na.struct({"A": na.int64()})
    child = na.c_array_from_buffers(na.int64(), 1, [None, array.array("q", [7])], validation_level="none")
    parent = na.c_array_from_buffers(schema, 3, [None], children=[child], validation_level="none")
    stream = _stream([parent], schema)
    with pytest.raises(ValueError) as info:
        native.emit_ags4_compat([("TEST", OnlyStream(stream))])
    assert str(info.value) == GROUP_TEST + (
        "record batch 0: column \"A\" ('l'): length 1 is shorter than the 3 slots its parent addresses")


def test_dictionary_index_outside_dictionary_is_refused(native):
    # safe=False skips pyarrow's own index check, so the bad index reaches us.
    column = pa.DictionaryArray.from_arrays(pa.array([0, 5], pa.int8()), pa.array(["a", "b"]), safe=False)
    with pytest.raises(ValueError) as info:
        native.emit_ags4_compat([("TEST", pa.table({"A": column}))])
    assert str(info.value) == GROUP_TEST + (
        "record batch 0: column \"A\" ('c'): dictionary index at slot 1 is outside the dictionary of 2 values")


def test_non_struct_stream_is_refused(native):
    na = pytest.importorskip("nanoarrow")
    stream = _stream([na.c_array([1, 2], na.int64())], na.int64())
    with pytest.raises(ValueError, match="^table of group \"TEST\": arrow stream schema is 'l', not a struct of columns\n"):
        native.emit_ags4_compat([("TEST", OnlyStream(stream))])


# ---------------------------------------------------------------------------
# Import: an exception of the caller's raised inside the stream
#
# A producer over the caller's own iterator (pyarrow's reader over a generator) turns the
# caller's exception into an error code and a text; the writers raise the exception itself.

class CallersOwn(Exception):
    pass


LOCA_SCHEMA = pa.schema([("HEADING", pa.string()), ("LOCA_ID", pa.string())])


def raise_it(exc):
    raise exc


def reader_raising(exc, before=None):
    """A reader whose second batch raises `exc` from a function below the generator."""
    def batches():
        yield pa.record_batch([pa.array(["DATA"]), pa.array(["BH1"])], schema=LOCA_SCHEMA)
        if before:
            before()
        raise_it(exc)
    return pa.RecordBatchReader.from_batches(LOCA_SCHEMA, batches())


WRITERS = {
    "emit_ags4_from_arrow": lambda native, tables, path: native.emit_ags4_from_arrow(tables),
    "emit_ags4_from_arrow_unchecked": lambda native, tables, path: native.emit_ags4_from_arrow_unchecked(tables),
    "emit_ags4_compat": lambda native, tables, path: native.emit_ags4_compat(tables),
    "emit_ags4_compat_to_path": lambda native, tables, path: native.emit_ags4_compat_to_path(tables, str(path)),
}
RAISED = {
    "KeyboardInterrupt": KeyboardInterrupt,
    "MemoryError": MemoryError,
    "the caller's own class": lambda: CallersOwn("the caller's own"),
    "the caller's ValueError": lambda: ValueError("the caller's ValueError"),
}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("raised", RAISED)
def test_an_exception_raised_inside_the_callers_stream_propagates_unchanged(native, tmp_path, writer, raised):
    destination = tmp_path / "out.ags"
    good = pa.table({"HEADING": ["DATA"], "PROJ_ID": ["P1"]})
    for wrap in (lambda r: [("LOCA", r)], lambda r: [("PROJ", good), ("LOCA", OnlyStream(r))]):
        exc = RAISED[raised]()
        with pytest.raises(type(exc)) as info:
            WRITERS[writer](native, wrap(reader_raising(exc)), destination)
        assert info.value is exc
        assert not destination.exists()


def test_an_interrupt_nested_and_threaded_streams_raise_their_own_exception(native):
    import signal
    import threading
    import time

    # As the terminal's Ctrl-C delivers it, to the interpreter's own handler: a runner
    # started in the background without job control leaves SIGINT ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            native.emit_ags4_compat(
                [("LOCA", reader_raising(CallersOwn(), lambda: signal.raise_signal(signal.SIGINT)))])
    finally:
        signal.signal(signal.SIGINT, previous)

    # A writer called inside the stream of another: the inner call's exception leaves both.
    inner = CallersOwn("inner")
    with pytest.raises(CallersOwn) as info:
        native.emit_ags4_compat([("LOCA", reader_raising(CallersOwn("outer"), lambda: native.emit_ags4_compat(
            [("LOCA", reader_raising(inner))])))])
    assert info.value is inner

    # Streams read in several threads at once, each giving the lock away inside its stream.
    raised = {}

    def run(n):
        for i in range(20):
            exc = CallersOwn(n, i)
            try:
                native.emit_ags4_compat([("LOCA", reader_raising(exc, lambda: time.sleep(0)))])
            except CallersOwn as e:
                raised[n, i] = e is exc

    threads = [threading.Thread(target=run, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert raised == {(n, i): True for n in range(4) for i in range(20)}


def test_other_stream_failures_stay_the_imports_error(native):
    import sys

    tools = [sys.monitoring.get_tool(i) for i in range(6)]

    # An exception the caller's code raises and handles itself, then a broken batch.
    def handled():
        try:
            raise_it(CallersOwn("handled"))
        except CallersOwn:
            pass

    def batches():
        handled()
        yield pa.record_batch([pa.array([1])], names=["HEADING"])  # not the schema's string column

    reader = pa.RecordBatchReader.from_batches(pa.schema([("HEADING", pa.string())]), batches())
    with pytest.raises(ValueError, match='^table of group "TEST": record batch 0: '):
        native.emit_ags4_compat([("TEST", reader)])
    assert [sys.monitoring.get_tool(i) for i in range(6)] == tools  # nothing left behind

    # Without a free monitoring slot the caller's exception cannot be told apart: the import's error.
    taken = [i for i in range(6) if sys.monitoring.get_tool(i) is None]
    for i in taken:
        sys.monitoring.use_tool_id(i, "test")
    try:
        with pytest.raises(ValueError, match='^table of group "TEST": arrow stream get_next failed: '):
            native.emit_ags4_compat([("TEST", reader_raising(CallersOwn()))])
    finally:
        for i in taken:
            sys.monitoring.free_tool_id(i)


# ---------------------------------------------------------------------------
# Export: tables we build, read by pyarrow, polars and nanoarrow


def _full_validate(na, arr):
    """Rebuilds every leaf array from its own buffers under nanoarrow's full validation."""
    if arr.n_children:
        for child in arr.children:
            _full_validate(na, child)
        return
    na.c_array_from_buffers(arr.schema, arr.length, list(arr.view().buffers), null_count=arr.null_count,
                            offset=arr.offset, validation_level="full")


def _check_export(table):
    assert isinstance(table, pa.Table)
    table.validate(full=True)
    na = pytest.importorskip("nanoarrow")
    for batch in table.to_batches():
        _full_validate(na, na.c_array(batch))
    pl = pytest.importorskip("polars")
    frame = pl.from_arrow(table)
    assert frame.shape == (table.num_rows, table.num_columns)
    return frame


SAMPLE = (
    '"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n\r\n'
    '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_GL","LOCA_STAR","LOCA_CLST","LOCA_TIME","LOCA_NUM","LOCA_REM"\r\n'
    '"UNIT","","m","yyyy-mm-dd","","hh:mm","",""\r\n'
    '"TYPE","ID","2DP","DT","YN","DT","0DP","X"\r\n'
    '"DATA"," BH1 ","12.50","2024-05-01","Y","10:30","7.9","a"\r\n'
    '"DATA","BH2","abc","01/05/2024","no","25:00","","  "\r\n'
    '"DATA","BH3"\r\n'
)


def test_typed_table_is_valid_arrow(native):
    result = native.parse_arrow(text=SAMPLE)
    table = result["_handle"].table_for("LOCA", with_keys=True)
    frame = _check_export(table)
    assert table.column_names[:2] == ["_id", "_parent_id"]
    types = [str(t) for t in table.schema.types]
    assert types == ["string", "string", "string", "double", "timestamp[us]", "bool", "time64[us]", "int64",
                     "string"]
    assert table.column("_id").to_pylist()[0] == "a7025a6f-d9b8-83b6-8fad-81c0c744edbc"
    assert table.column("LOCA_GL").to_pylist() == [12.5, None, None]
    assert table.column("LOCA_STAR").to_pylist() == [datetime.datetime(2024, 5, 1)] * 2 + [None]
    assert table.column("LOCA_CLST").to_pylist() == [True, False, None]
    assert table.column("LOCA_TIME").to_pylist() == [datetime.time(10, 30), None, None]
    assert table.column("LOCA_NUM").to_pylist() == [7, None, None]
    assert table.column("LOCA_REM").to_pylist() == ["a", None, None]
    assert frame["LOCA_ID"].to_list() == ["BH1", "BH2", "BH3"]


def test_all_text_table_is_valid_arrow(native):
    result = native.parse_compat_arrow(text=SAMPLE)
    table = result["groups"]["LOCA"]["table"]
    _check_export(table)
    assert table.column_names == ["HEADING", "c0", "c1", "c2", "c3", "c4", "c5", "c6"]
    assert table.column("c0").to_pylist() == ["", "ID", " BH1 ", "BH2", "BH3"]
