"""Argument binding and conversion shared by every function and method: keyword
matching, method signatures, byte-string and path arguments, OSError details."""
import mmap
import os
import subprocess
import sys

import numpy as np
import pytest

from quendril import _quendril_native as native

SAMPLE = b'"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n'


def test_keyword_names_match_by_text_when_not_interned(tmp_path):
    # Names built at run time are not interned: binding must still find them.
    target = tmp_path / "out.bin"
    native.staged_write(**{"".join(["pa", "th"]): str(target), "".join(["da", "ta"]): b"x"})
    assert target.read_bytes() == b"x"


def test_method_signatures_come_from_their_tables():
    reading = native.parse_arrow(data=SAMPLE)["_handle"]
    assert type(reading).table_for.__text_signature__ == "($self, code, content_hash=False, with_keys=True)"
    assert type(reading).emit.__text_signature__ == "($self)"
    with pytest.raises(TypeError) as info:
        reading.table_for()
    assert str(info.value) == "Reading.table_for() missing 1 required positional argument: 'code'"
    with pytest.raises(TypeError) as info:
        reading.table_for("PROJ", cod="x")
    assert str(info.value) == "Reading.table_for() got an unexpected keyword argument 'cod'"
    with pytest.raises(TypeError) as info:
        reading.table_for(5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'code'"]


class LyingLength:
    """A sequence that claims far more items than it has."""

    def __init__(self, item):
        self.item = item

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return self.item
        raise IndexError(i)


def _mmap_of(data):
    m = mmap.mmap(-1, len(data))
    m.write(data)
    return m


BYTE_SOURCES = [
    ("bytes", lambda: SAMPLE),
    ("bytearray", lambda: bytearray(SAMPLE)),
    ("memoryview", lambda: memoryview(SAMPLE)),
    ("numpy uint8 array", lambda: np.frombuffer(SAMPLE, dtype=np.uint8)),
    ("list of numpy ints", lambda: [np.int64(b) for b in SAMPLE]),
    ("numpy int64 array", lambda: np.frombuffer(SAMPLE, dtype=np.uint8).astype(np.int64)),
    ("mmap", lambda: _mmap_of(SAMPLE)),
]


@pytest.mark.parametrize("label, make", BYTE_SOURCES, ids=[s[0] for s in BYTE_SOURCES])
def test_byte_strings_in_every_accepted_form_read_the_same(label, make):
    expected = native.parse_primitives(data=SAMPLE)
    assert native.parse_primitives(data=make()) == expected


BYTE_REFUSALS = [
    ([1, 256], OverflowError, "out of range integral type conversion attempted"),
    ([1.5], TypeError, "'float' object is not an instance of 'int'"),
    ("text", TypeError, "'str' object is not an instance of 'bytes'"),
    (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    (np.array([1.0, 2.0]), TypeError, "'float64' object is not an instance of 'int'"),
]


@pytest.mark.parametrize("value, error, message", BYTE_REFUSALS)
def test_byte_string_refusals(value, error, message):
    with pytest.raises(error) as info:
        native.parse_primitives(data=value)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'data'"]


def test_a_lying_length_is_ordinary_bad_input_not_a_fault():
    with pytest.raises(IndexError):
        native.parse_primitives(data=LyingLength(65))
    with pytest.raises(IndexError):
        native.render_read_csv(LyingLength("H"), [])


def test_paths_that_are_not_utf8_open_as_the_file_system_names_them(tmp_path):
    name = os.fsdecode(b"caf\xe9.ags")  # surrogate-escaped, as os.listdir gives it
    (tmp_path / name).write_bytes(SAMPLE)
    assert native.parse_primitives(path=str(tmp_path / name))["ok"] is True
    assert native.run_check(path=str(tmp_path / name))["ok"] is True
    assert native.read_groups_raw(str(tmp_path / name))["order"] == ["PROJ"]


@pytest.mark.parametrize("call", [
    lambda p: native.staged_write(p, b""),
    lambda p: native.parse_primitives(path=p),
    lambda p: native.read_groups_raw(p),
    lambda p: native.run_check(dict_path=p, data=SAMPLE),
])
def test_a_nul_in_a_path_is_refused_by_the_binder(call):
    with pytest.raises(ValueError) as info:
        call("a\0b")
    assert str(info.value) == "file name contained an unexpected NUL byte"


def test_os_errors_carry_errno_and_keep_their_text(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        native.staged_write(str(tmp_path / "missing" / "x"), b"")
    assert info.value.errno == 2
    assert str(info.value) == "No such file or directory (os error 2)"
    with pytest.raises(IsADirectoryError) as info:
        native.staged_write(str(tmp_path), b"")
    assert info.value.errno == 21


def test_tables_without_pyarrow_say_which_package_to_install():
    code = (
        "import sys; sys.modules['pyarrow'] = None\n"
        "from quendril import _quendril_native as n\n"
        "r = n.parse_arrow(data=%r)['_handle']\n"
        "try:\n    r.table_for('PROJ')\nexcept ImportError as e:\n    print(e)\n" % SAMPLE
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert "pip install pyarrow" in out.stdout, out.stderr
