"""emit_ags4_compat and emit_ags4_compat_to_path: line-laid-out tables to AGS4 bytes."""
import os
import stat

import pytest

pa = pytest.importorskip("pyarrow")

NEWLINE_REFUSAL = (
    "ags4 emit: cell contains an embedded CR/LF (field {} of a \"{}\" row); AGS4 Rule 6 forbids newlines "
    "within a field and there is no in-field escape \u2014 fix the value (fold CR/LF to a space) before emitting"
)


def frame(columns, *rows):
    """A table whose first column is HEADING; rows given as tuples of strings."""
    data = {name: [row[i] for row in rows] for i, name in enumerate(columns)}
    return pa.table({name: pa.array(values, pa.string()) for name, values in data.items()})


LOCA = frame(["HEADING", "LOCA_ID"], ("UNIT", ""), ("TYPE", "ID"), ("DATA", "BH1"))
PROJ = frame(["HEADING", "PROJ_ID", "PROJ_NAME"], ("UNIT", "", ""), ("TYPE", "ID", "X"), ("DATA", "P1", 'say "hi"'))

LOCA_BYTES = b'"GROUP","LOCA"\r\n"HEADING","LOCA_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","BH1"\r\n\r\n'
PROJ_BYTES = (
    b'"GROUP","PROJ"\r\n"HEADING","PROJ_ID","PROJ_NAME"\r\n"UNIT","",""\r\n"TYPE","ID","X"\r\n'
    b'"DATA","P1","say ""hi"""\r\n\r\n'
)


class OnlyStream:
    """Offers nothing but the Arrow PyCapsule stream method."""

    def __init__(self, table):
        self._table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self._table.__arrow_c_stream__(requested_schema)


@pytest.fixture
def emit_both(native, tmp_path):
    """Runs both compat emitters on the same tables and checks they agree."""

    def run(tables):
        data = native.emit_ags4_compat(tables)
        dest = tmp_path / "both.ags"
        assert native.emit_ags4_compat_to_path(tables, str(dest)) is None
        assert dest.read_bytes() == data
        return data

    return run


def test_layout_of_one_and_two_groups(emit_both):
    assert emit_both([("LOCA", LOCA)]) == LOCA_BYTES
    # One empty line between groups and one after the last: the output ends CR LF CR LF.
    assert emit_both([("PROJ", PROJ), ("LOCA", OnlyStream(LOCA))]) == PROJ_BYTES + LOCA_BYTES
    assert emit_both([]) == b""


def test_cells_are_written_exactly_as_their_text(emit_both):
    # Codes and column names are not trimmed or checked; empty batches give the name row alone.
    empty = pa.table({"HEADING": pa.array([], pa.string()), " c ": pa.array([], pa.string())})
    assert emit_both([(" x", empty)]) == b'"GROUP"," x"\r\n"HEADING"," c "\r\n\r\n'
    two_batches = pa.Table.from_batches(
        [
            pa.record_batch({"HEADING": ["DATA"], "A": ["1"]}),
            pa.record_batch({"HEADING": ["DATA", "DATA"], "A": ["2", None]}),
        ]
    )
    assert emit_both([("G", two_batches)]) == (
        b'"GROUP","G"\r\n"HEADING","A"\r\n"DATA","1"\r\n"DATA","2"\r\n"DATA",""\r\n\r\n'
    )


STRINGIFIED = [
    (pa.array([None, "UNIT"]), [b'""', b'"UNIT"']),
    (pa.array([True, False]), [b'"True"', b'"False"']),
    (pa.array([None, None], pa.bool_()), [b'""', b'""']),
    (pa.array([-12, 0], pa.int64()), [b'"-12"', b'"0"']),
    (pa.array([2**64 - 1, None], pa.uint64()), [b'"18446744073709551615"', b'""']),
    (pa.array([1.0, 1.5], pa.float64()), [b'"1.0"', b'"1.5"']),
    (pa.array([1e16, 1e-7], pa.float64()), [b'"10000000000000000"', b'"0.0000001"']),
    (pa.array([float("nan"), None], pa.float64()), [b'""', b'""']),  # NaN is a missing value
    (pa.array([0.1, -0.0], pa.float32()), [b'"0.10000000149011612"', b'"-0.0"']),
    (pa.array(["a", ""], pa.large_string()), [b'"a"', b'""']),
]


@pytest.mark.parametrize("column, cells", STRINGIFIED, ids=[str(c.type) for c, _ in STRINGIFIED])
def test_every_cell_is_stringified_by_its_arrow_type(native, column, cells):
    table = pa.table({"HEADING": pa.array(["DATA", "DATA"]), "V": column})
    lines = native.emit_ags4_compat([("G", table)]).split(b"\r\n")
    assert [line.split(b",", 1)[1] for line in lines[2:4]] == cells


def float16(values):
    np = pytest.importorskip("numpy")
    return pa.array(np.array(values, np.float16))


def dictionary(indices, values):
    return pa.DictionaryArray.from_arrays(pa.array(indices, pa.int8()), values)


NAN = float("nan")
NAN_COLUMNS = {
    # Each holds NaN on the UNIT, TYPE and DATA lines and 2.5 on the last.
    "float16": lambda: float16([NAN, NAN, NAN, 2.5]),
    "float32": lambda: pa.array([NAN, NAN, NAN, 2.5], pa.float32()),
    "float64": lambda: pa.array([NAN, NAN, NAN, 2.5], pa.float64()),
    "dictionary-float64": lambda: dictionary([0, 0, 0, 1], pa.array([NAN, 2.5])),
    "dictionary-float32": lambda: dictionary([0, 0, 0, 1], pa.array([NAN, 2.5], pa.float32())),
    "dictionary-float16": lambda: dictionary([0, 0, 0, 1], float16([NAN, 2.5])),
}


@pytest.mark.parametrize("kind", NAN_COLUMNS)
def test_a_nan_is_an_empty_cell_on_every_line(emit_both, kind):
    table = pa.table({"HEADING": ["UNIT", "TYPE", "DATA", "DATA"], "V": NAN_COLUMNS[kind]()})
    assert emit_both([("G", table)]) == (
        b'"GROUP","G"\r\n"HEADING","V"\r\n"UNIT",""\r\n"TYPE",""\r\n"DATA",""\r\n"DATA","2.5"\r\n\r\n')


def test_a_type_line_does_not_change_how_cells_are_written(emit_both):
    # Cells are written by their Arrow type alone: a TYPE with no count changes no number.
    table = pa.table({"HEADING": ["UNIT", "TYPE", "DATA"], "V": ["", "SF", None], "W": [None, None, 1234.5]})
    assert emit_both([("G", table)]).split(b"\r\n")[3:5] == [b'"TYPE","SF",""', b'"DATA","","1234.5"']


@pytest.mark.parametrize(
    "tables, field, tag",
    [
        ([("LOCA", frame(["HEADING", "A", "B"], ("DATA", "x", "y\nz")))], 2, "DATA"),
        ([("LOCA", frame(["HEADING", "A"], ("UNIT", "m\r")))], 1, "UNIT"),
        ([("LO\nCA", LOCA)], 1, "GROUP"),
        ([("LOCA", frame(["HEADING", "A\r\nB"], ("DATA", "x")))], 1, "HEADING"),
    ],
)
def test_line_breaks_are_refused_with_the_field_and_tag(native, tables, field, tag):
    with pytest.raises(ValueError) as info:
        native.emit_ags4_compat(tables)
    assert str(info.value) == NEWLINE_REFUSAL.format(field, tag)


def test_refused_cell_leaves_destination_untouched(native, tmp_path):
    dest = tmp_path / "out.ags"
    dest.write_bytes(b"previous")
    bad = frame(["HEADING", "LOCA_ID"], ("DATA", "BH\n1"))
    with pytest.raises(ValueError) as info:
        native.emit_ags4_compat_to_path([("PROJ", PROJ), ("LOCA", bad)], str(dest))
    assert str(info.value) == NEWLINE_REFUSAL.format(1, "DATA")
    assert dest.read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.ags"]


def test_destination_files(native, tmp_path, monkeypatch):
    # An existing destination is replaced by an empty document and keeps its permission bits.
    dest = tmp_path / "out.ags"
    dest.write_bytes(b"old")
    os.chmod(dest, 0o640)
    native.emit_ags4_compat_to_path([], str(dest))
    assert dest.read_bytes() == b""
    assert stat.S_IMODE(dest.stat().st_mode) == 0o640

    # A bare file name stages in the current directory.
    monkeypatch.chdir(tmp_path)
    native.emit_ags4_compat_to_path([("LOCA", LOCA)], "bare.ags")
    assert (tmp_path / "bare.ags").read_bytes() == LOCA_BYTES
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bare.ags", "out.ags"]


def test_path_failures(native, tmp_path):
    with pytest.raises(RuntimeError) as info:
        native.emit_ags4_compat_to_path([("LOCA", LOCA)], str(tmp_path / "missing" / "x.ags"))
    assert str(info.value) == "compat write: temp file: No such file or directory (os error 2)"

    taken = tmp_path / "taken"
    taken.mkdir()
    (taken / "inside").write_text("x")
    with pytest.raises(RuntimeError) as info:
        native.emit_ags4_compat_to_path([("LOCA", LOCA)], str(taken))
    assert str(info.value).startswith("compat write: rename into place: ")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"]

    with pytest.raises(ValueError) as info:
        native.emit_ags4_compat_to_path([("LOCA", LOCA)], str(tmp_path / "a\0b"))
    assert str(info.value) == "file name contained an unexpected NUL byte"
    assert getattr(info.value, "__notes__", []) == ["while processing 'path'"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"]


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda n, p: n.emit_ags4_compat("LOCA"), TypeError, "'str' object is not an instance of 'Sequence'", "tables"),
        (lambda n, p: n.emit_ags4_compat([["LOCA", LOCA]]), TypeError, "'list' object is not an instance of 'tuple'", "tables"),
        (lambda n, p: n.emit_ags4_compat([("LOCA",)]), TypeError, "expected tuple of length 2, but got tuple of length 1", "tables"),
        (lambda n, p: n.emit_ags4_compat([(1, LOCA)]), TypeError, "'int' object is not an instance of 'str'", "tables"),
        (lambda n, p: n.emit_ags4_compat([("LOCA", [1, 2])]), ValueError, "Expected an object with dunder __arrow_c_stream__", None),
        (lambda n, p: n.emit_ags4_compat_to_path([], p), TypeError, "'PosixPath' object is not an instance of 'str'", "path"),
        (lambda n, p: n.emit_ags4_compat_to_path([]), TypeError, "emit_ags4_compat_to_path() missing 1 required positional argument: 'path'", None),
    ],
)
def test_argument_errors(native, tmp_path, call, exc, message, note):
    with pytest.raises(exc) as info:
        call(native, tmp_path / "x.ags")
    assert str(info.value) == message
    if note:
        assert getattr(info.value, "__notes__", []) == [f"while processing '{note}'"]
    assert not (tmp_path / "x.ags").exists()


class StreamRaises:
    def __arrow_c_stream__(self, requested_schema=None):
        raise KeyError("boom")


class NotACapsule:
    def __arrow_c_stream__(self, requested_schema=None):
        return 42


def broken_tables():
    """Foreign arrays that break the Arrow format, each refused before anything reads it."""
    na = pytest.importorskip("nanoarrow")
    tags = na.c_array(["DATA", "DATA"], na.string())
    decreasing = na.c_array_from_buffers(
        na.string(), length=2, buffers=[None, na.c_buffer([0, 5, 3], na.int32()), na.c_buffer(b"hello")],
        validation_level="none",
    )
    struct = na.c_array_from_buffers(
        na.struct({"HEADING": na.string(), "A": na.string()}), length=2, buffers=[None],
        children=[tags, decreasing], validation_level="none",
    )
    return [
        (na.Array(struct), ValueError, "offsets decrease"),
        (na.Array(na.c_array([1, 2], na.int64())), ValueError, "not a struct"),
        (NotACapsule(), ValueError, "arrow_array_stream"),
        (StreamRaises(), KeyError, "boom"),
    ]


@pytest.mark.parametrize("case", range(4))
def test_broken_arrow_input_is_a_clean_error(native, tmp_path, case):
    table, exc, fragment = broken_tables()[case]
    dest = tmp_path / "out.ags"
    dest.write_bytes(b"previous")
    for call in (lambda: native.emit_ags4_compat([("G", table)]),
                 lambda: native.emit_ags4_compat_to_path([("G", table)], str(dest))):
        with pytest.raises(exc, match=fragment) as info:
            call()
        assert info.value.__notes__ == ["while processing 'tables'"]
    assert dest.read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.ags"]
