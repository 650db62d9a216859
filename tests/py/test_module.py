"""The module's face: names, order, signatures, calling conventions, argument errors."""
import gc
import inspect
import json
import pathlib
import re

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
    # code, spreadsheets.
    expected = NAMES[:20] + ["Sidecar"] + NAMES[20:44] + RECORD_CLASSES + NAMES[44:]
    assert native.__all__ == expected
    assert len(expected) == 223
    assert expected[44] == "transport_unlock_bytes"
    assert expected[45:47] == ["AAVT", "ABBR"]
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


SAMPLE = FIXTURES / "ags" / "sample.ags"
DATA = SAMPLE.read_bytes()  # a valid 4.1.1 document, CR LF line ends
TEXT = DATA.decode()
SAMPLE_GROUPS = ["PROJ", "TRAN", "UNIT", "TYPE", "ABBR", "LOCA", "SAMP", "LLPL"]


def values(data, code="LOCA"):
    return [r["values"] for r in native.parse_primitives(data=data)["groups"][code]["rows"]]


def arrow_tables():
    pa = pytest.importorskip("pyarrow")
    return [("LOCA", pa.table({"LOCA_ID": ["BH1"], "LOCA_GL": [1.5]}))]


def compat_tables():
    return [(code, g["table"]) for code, g in native.parse_compat_arrow(data=DATA)["groups"].items()]


EMITTED = (b'"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_GL"\r\n"UNIT","","m"\r\n"TYPE","ID","2DP"\r\n'
           b'"DATA","BH1","1.50"\r\n')


def written(path, call):
    """What `call` left at `path`."""
    call(str(path))
    return path.read_bytes()


# The inputs of the functions that read a file: the sample packed, locked, as a workbook.
def packed(tmp):
    (tmp / "in.zst").write_bytes(native.transport_pack_bytes(DATA))
    return str(tmp / "in.zst")


def locked(tmp):
    (tmp / "in.age").write_bytes(native.transport_lock_bytes(DATA, "pw", log_n=10))
    return str(tmp / "in.age")


def workbook(tmp):
    (tmp / "in.xlsx").write_bytes(native.ags4_bytes_to_xlsx(DATA)[0])
    return str(tmp / "in.xlsx")


# Each function called on a small real input, and what it must do with it (a function still
# waiting for its body would fail here, whatever it raised). `tmp` is a fresh folder.
CALLS = {
    "engine_version": (lambda tmp: native.engine_version(), lambda r: re.fullmatch(r"\d+\.\d+\.\d+", r)),
    "engine_fingerprint": (lambda tmp: native.engine_fingerprint(), lambda r: re.fullmatch("[0-9a-f]{16}", r)),
    "run_check": (lambda tmp: native.run_check(text=TEXT), lambda r: r["ok"] and r["valid"] and r["count"] == 0),
    "fix_file": (lambda tmp: native.fix_file(data=DATA.replace(b"\r\n", b"\n")),
                 lambda r: r["fixed"] == DATA and [a["kind"] for a in r["applied"]] == ["normalize_crlf"]),
    "staged_write": (lambda tmp: written(tmp / "out.ags", lambda p: native.staged_write(p, DATA)), lambda r: r == DATA),
    "list_rules": (lambda tmp: json.loads(native.list_rules()), lambda r: len(r["rules"]) == 27),
    "diff_files": (lambda tmp: json.loads(native.diff_files(DATA, DATA.replace(b"12.40", b"12.45"))["delta_json"]),
                   lambda r: (r["total_added"], r["total_removed"], r["total_changed"]) == (0, 0, 1)),
    "merge_files": (lambda tmp: native.merge_files([DATA, DATA]),
                    lambda r: r["ok"] and values(r["merged"]) == values(DATA) and r["revisions_json"] == "[]"),
    "parse_primitives": (lambda tmp: native.parse_primitives(text=TEXT), lambda r: r["group_order"] == SAMPLE_GROUPS),
    "parse_arrow": (lambda tmp: native.parse_arrow(text=TEXT)["_handle"].table_for("LOCA").num_rows, lambda r: r == 2),
    "parse_compat_arrow": (lambda tmp: native.parse_compat_arrow(text=TEXT),
                           lambda r: list(r["groups"]) == SAMPLE_GROUPS),
    "read_groups_raw": (lambda tmp: native.read_groups_raw(str(SAMPLE))["groups"]["LOCA"]["rows"],
                        lambda r: r == values(DATA)),
    "render_read_json": (lambda tmp: json.loads(native.render_read_json(["A", "B"], [["1", "2"]])),
                         lambda r: r == [{"A": "1", "B": "2"}]),
    "render_read_csv": (lambda tmp: native.render_read_csv(["A", "B"], [["1", "2"]]), lambda r: r == "A,B\n1,2\n"),
    "resolve_dict": (lambda tmp: native.resolve_dict(tran_ags="4.1"), lambda r: r == ("4.1", "exact")),
    "dict_group_unit_type": (lambda tmp: native.dict_group_unit_type("4.2", "LOCA")["LOCA_GL"],
                             lambda r: r == ("m", "2DP")),
    "emit_ags4_from_arrow": (lambda tmp: native.emit_ags4_from_arrow(arrow_tables(), edition="4.1.1", mode="report"),
                             lambda r: r[0] == EMITTED and "PROJ group not found." in r[1]),
    "emit_ags4_from_arrow_unchecked": (lambda tmp: native.emit_ags4_from_arrow_unchecked(arrow_tables()),
                                       lambda r: r == EMITTED),
    "emit_ags4_compat": (lambda tmp: native.emit_ags4_compat(compat_tables()),
                         lambda r: native.parse_primitives(data=r)["group_order"] == SAMPLE_GROUPS),
    "emit_ags4_compat_to_path": (
        lambda tmp: written(tmp / "out.ags", lambda p: native.emit_ags4_compat_to_path(compat_tables(), p)),
        lambda r: r == native.emit_ags4_compat(compat_tables())),
    "registry_groups_json": (lambda tmp: json.loads(native.registry_groups_json())[0]["code"], lambda r: r == "ABBR"),
    "registry_ancestor_chain": (lambda tmp: native.registry_ancestor_chain("SAMP"),
                                lambda r: r == ["SAMP", "LOCA", "PROJ"]),
    "registry_inherited_key_names": (lambda tmp: native.registry_inherited_key_names("SAMP"),
                                     lambda r: r == ["LOCA_ID"]),
    "registry_dictionary_json": (lambda tmp: json.loads(native.registry_dictionary_json("4.2"))["ags_edition"],
                                 lambda r: r == "4.2"),
    "registry_abbreviations_json": (lambda tmp: json.loads(native.registry_abbreviations_json("4.2", "flat"))[0],
                                    lambda r: r == {"heading": "ARTW_TYPE", "code": "DRY", "description": "Dry test"}),
    "registry_editions": (lambda tmp: native.registry_editions(),
                          lambda r: r == ["4.0.3", "4.0.4", "4.1", "4.1.1", "4.2"]),
    "resolve_encoding_label": (lambda tmp: native.resolve_encoding_label("latin1"), lambda r: r == "windows-1252"),
    "registry_fallback_edition": (lambda tmp: native.registry_fallback_edition(), lambda r: r == "4.1.1"),
    "registry_type_clash_modes": (lambda tmp: native.registry_type_clash_modes(),
                                  lambda r: r == ["error", "widen", "promote"]),
    "registry_missing_tran_modes": (lambda tmp: native.registry_missing_tran_modes(),
                                    lambda r: r == ["reconcile", "error"]),
    "registry_dict_rows_modes": (lambda tmp: native.registry_dict_rows_modes(), lambda r: r == ["keep", "prune"]),
    "registry_row_order_modes": (lambda tmp: native.registry_row_order_modes(), lambda r: r == ["input", "key"]),
    "registry_code_case_modes": (lambda tmp: native.registry_code_case_modes(), lambda r: r == ["keep", "standard"]),
    "canonical_type": (lambda tmp: native.canonical_type("2DP"), lambda r: r == "decimal"),
    "display_hint": (lambda tmp: native.display_hint("2DP"), lambda r: r == "%.2f"),
    "parse_value": (lambda tmp: native.parse_value("1.5", "2DP"), lambda r: r == 1.5),
    "transport_pack": (lambda tmp: written(tmp / "out.zst", lambda p: native.transport_pack(str(SAMPLE), p)),
                       lambda r: native.transport_unpack_bytes(r) == DATA),
    "transport_unpack": (
        lambda tmp: written(tmp / "out.ags", lambda p: native.transport_unpack(packed(tmp), p)), lambda r: r == DATA),
    "transport_lock": (
        lambda tmp: written(tmp / "out.age", lambda p: native.transport_lock(str(SAMPLE), p, "pw", log_n=10)),
        lambda r: native.transport_unlock_bytes(r, "pw") == DATA),
    "transport_unlock": (
        lambda tmp: written(tmp / "out.ags", lambda p: native.transport_unlock(locked(tmp), p, "pw")),
        lambda r: r == DATA),
    "transport_pack_bytes": (lambda tmp: native.transport_pack_bytes(DATA),
                             lambda r: r.startswith(b"\x28\xb5\x2f\xfd") and len(r) < len(DATA)),
    "transport_unpack_bytes": (lambda tmp: native.transport_unpack_bytes(native.transport_pack_bytes(DATA)),
                               lambda r: r == DATA),
    "transport_lock_bytes": (lambda tmp: native.transport_lock_bytes(DATA, "pw", log_n=10),
                             lambda r: r.startswith(b"age-encryption.org/v1\n")),
    "transport_unlock_bytes": (
        lambda tmp: native.transport_unlock_bytes(native.transport_lock_bytes(DATA, "pw", log_n=10), "pw"),
        lambda r: r == DATA),
    "ags4_to_excel": (lambda tmp: written(tmp / "out.xlsx", lambda p: native.ags4_to_excel(str(SAMPLE), p)),
                      lambda r: native.xlsx_bytes_to_ags4(r)[0] == DATA),
    "excel_to_ags4": (
        lambda tmp: written(tmp / "out.ags", lambda p: native.excel_to_ags4(workbook(tmp), p)), lambda r: r == DATA),
    "ags4_bytes_to_xlsx": (lambda tmp: native.ags4_bytes_to_xlsx(DATA),
                           lambda r: r[0].startswith(b"PK") and r[1]["sheets_written"] == 8),
    "xlsx_bytes_to_ags4": (lambda tmp: native.xlsx_bytes_to_ags4(native.ags4_bytes_to_xlsx(DATA)[0]),
                           lambda r: r[0] == DATA and r[1]["rows_written"] == 24),
}


def test_every_function_is_listed_once():
    assert list(CALLS) == NAMES


@pytest.mark.parametrize("name", NAMES)
def test_every_function_is_built(name, tmp_path):
    call, does = CALLS[name]
    assert does(call(tmp_path))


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
