"""The module's face: names, order, signatures, calling conventions, argument errors."""
import inspect
import json
import pathlib

import pytest

from quendril import _quendril_native as native

FUNCTIONS = json.loads((pathlib.Path(__file__).parent.parent / "fixtures" / "module_functions.json").read_text())
NAMES = [f["name"] for f in FUNCTIONS]

# Functions whose engines have not landed yet. Shrinks as issues land; the gap stays visible.
PENDING = {
    "fix_file", "diff_files", "merge_files",
    "transport_pack", "transport_unpack", "transport_lock", "transport_unlock",
    "transport_pack_bytes", "transport_unpack_bytes", "transport_lock_bytes",
    "transport_unlock_bytes", "ags4_to_excel", "excel_to_ags4", "ags4_bytes_to_xlsx",
    "xlsx_bytes_to_ags4",
}


def test_all_lists_the_functions_in_registration_order():
    functions_in_all = [n for n in native.__all__ if n in set(NAMES)]
    assert functions_in_all == NAMES
    assert len(NAMES) == 48
    assert native.__doc__ == ""
    assert not hasattr(native, "Reading")


@pytest.mark.parametrize("spec", FUNCTIONS, ids=NAMES)
def test_signature_docstring_and_binding(spec):
    fn = getattr(native, spec["name"])
    assert f"{fn.__name__}{inspect.signature(fn)}".replace("'", '"') == spec["signature"]
    assert spec["name"] + fn.__text_signature__ == spec["signature"]
    assert fn.__module__ == native.__name__
    assert fn.__self__ is native


def test_pending_functions_are_named_in_the_error():
    still_pending = []
    for name in NAMES:
        fn = getattr(native, name)
        params = inspect.signature(fn).parameters
        required = [p for p in params.values() if p.default is inspect.Parameter.empty]
        try:
            fn(*[None] * len(required))
        except NotImplementedError as e:
            assert name in str(e)
            still_pending.append(name)
        except Exception:
            pass
    assert set(still_pending) == PENDING


def test_noarg_functions_refuse_arguments():
    with pytest.raises(TypeError):
        native.engine_version(1)


ARG_ERRORS = [
    (lambda: native.staged_write(5, b""), "'int' object is not an instance of 'str'", "path"),
    (lambda: native.staged_write(None, b""), "'None' is not an instance of 'str'", "path"),
    (lambda: native.staged_write("x", bytearray(b"a")), "'bytearray' object is not an instance of 'bytes'", "data"),
    (lambda: native.staged_write("x"), "staged_write() missing 1 required positional argument: 'data'", None),
    (lambda: native.staged_write(), "staged_write() missing 2 required positional arguments: 'path' and 'data'", None),
    (lambda: native.staged_write("a", b"", 3), "staged_write() takes 2 positional arguments but 3 were given", None),
    (lambda: native.staged_write("a", b"", path="b"), "staged_write() got multiple values for argument 'path'", None),
    (lambda: native.staged_write("a", b"", pth="b"), "staged_write() got an unexpected keyword argument 'pth'", None),
    (lambda: native.run_check(*range(15)), "run_check() takes from 0 to 14 positional arguments but 15 were given", None),
    (lambda: native.run_check(pth="x"), "run_check() got an unexpected keyword argument 'pth'", None),
    (lambda: native.diff_files(b"x"), "diff_files() missing 1 required positional argument: 'b'", None),
    (lambda: native.transport_pack_bytes(b"", 1, 2), "transport_pack_bytes() takes from 1 to 2 positional arguments but 3 were given", None),
]


@pytest.mark.parametrize("call, message, note", ARG_ERRORS)
def test_argument_errors(call, message, note):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_engine_identity():
    assert native.engine_version() == "0.20.1"
    fp = native.engine_fingerprint()
    assert len(fp) == 16 and set(fp) <= set("0123456789abcdef")
    assert fp == native.engine_fingerprint()
