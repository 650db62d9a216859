"""The module's face: names, order, signatures, calling conventions, argument errors."""
import gc
import inspect
import json
import pathlib

import pytest

from quendril import _quendril_native as native

FIXTURES = pathlib.Path(__file__).parent.parent / "fixtures"
FUNCTIONS = json.loads((FIXTURES / "module_functions.json").read_text())
NAMES = [f["name"] for f in FUNCTIONS]
RECORD_CLASSES = sorted(json.loads((FIXTURES / "records" / "record-classes.json").read_text()))

def test_all_lists_the_functions_in_registration_order():
    functions_in_all = [n for n in native.__all__ if n in set(NAMES)]
    assert functions_in_all == NAMES
    assert len(NAMES) == 48
    assert native.__doc__ == ""
    assert not hasattr(native, "Reading")


def test_all_holds_every_name_in_registration_order():
    # Core functions, Sidecar, registry, values, transport, the group classes by
    # code, spreadsheets. Sidecar is counted once its class is registered.
    sidecar = ["Sidecar"] if hasattr(native, "Sidecar") else []
    expected = NAMES[:20] + sidecar + NAMES[20:44] + RECORD_CLASSES + NAMES[44:]
    assert native.__all__ == expected
    assert len(expected) == 222 + len(sidecar)
    assert expected[43 + len(sidecar)] == "transport_unlock_bytes"
    assert expected[44 + len(sidecar):][:2] == ["AAVT", "ABBR"]
    assert "Reading" not in native.__all__


def test_every_group_class_is_registered_under_its_code():
    for code in RECORD_CLASSES:
        cls = getattr(native, code)
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (code, code, "quendril._quendril_native")
        assert type(cls()) is cls
    assert native.__all__.index("TRIT") + 3 == native.__all__.index("UNIT") + 1 == native.__all__.index("WADD")


@pytest.mark.parametrize("spec", FUNCTIONS, ids=NAMES)
def test_signature_docstring_and_binding(spec):
    fn = getattr(native, spec["name"])
    assert f"{fn.__name__}{inspect.signature(fn)}".replace("'", '"') == spec["signature"]
    assert spec["name"] + fn.__text_signature__ == spec["signature"]
    assert fn.__module__ == native.__name__
    assert fn.__self__ is native


def test_every_function_is_built():
    for name in NAMES:
        fn = getattr(native, name)
        params = inspect.signature(fn).parameters
        required = [p for p in params.values() if p.default is inspect.Parameter.empty]
        try:
            fn(*[None] * len(required))
        except NotImplementedError as e:
            pytest.fail(f"{name}: {e}")
        except Exception:
            pass


def test_sidecar_is_added_between_the_core_and_the_registry_functions(fixtures):
    at = native.__all__.index("Sidecar")
    assert native.__all__[at - 1:at + 2] == ["emit_ags4_compat_to_path", "Sidecar", "registry_groups_json"]
    assert native.Sidecar.__module__ == "builtins" and native.Sidecar.__name__ == "Sidecar"
    with pytest.raises(TypeError):
        native.Sidecar()
    cert = native.Sidecar.mint((fixtures / "rules" / "valid_4_1_1.ags").read_bytes(), "t")
    assert not hasattr(cert, "__dict__") and not gc.is_tracked(cert)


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
