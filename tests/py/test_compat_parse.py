"""parse_compat_arrow: per-group all-text tables in the compat layer's line shape."""
import pytest

from ags_text import crlf

pa = pytest.importorskip("pyarrow")


DOC = crlf(
    '"GROUP","PROJ"',
    '"HEADING","PROJ_ID","PROJ_NAME"',
    '"UNIT","",""',
    '"TYPE","ID","X"',
    '"DATA","P1"," spaced  "',
    "",
    '"GROUP","LOCA"',
    '"HEADING","LOCA_ID","LOCA_ID","LOCA_NATE"',
    '"DATA","BH1","x","1.50","extra","more"',
    '"DATA","BH2"',
    '"DATA","say ""hi""","",""',
    "",
    '"GROUP","TRAN"',
    '"HEADING","TRAN_ISNO","TRAN_AGS"',
    '"UNIT","",""',
    '"TYPE","X","X"',
    '"DATA","1"," 4.1 "',
    "",
    '"GROUP","PROJ"',
    '"HEADING","PROJ_NAME","PROJ_ID"',
    '"UNIT","",""',
    '"TYPE","X","ID"',
    '"DATA","again","P2"',
)


def table_rows(table):
    return [list(row.values()) for row in table.to_pylist()]


def test_result_shape_and_group_dicts(native):
    r = native.parse_compat_arrow(text=DOC)
    assert list(r) == ["ok", "group_order", "tran_ags", "group_records", "groups"]
    assert r["ok"] is True
    assert r["group_order"] == ["PROJ", "LOCA", "TRAN"]
    assert r["tran_ags"] == "4.1"
    # A code that occurs twice is listed twice, with its line each time.
    assert r["group_records"] == [("PROJ", 1), ("LOCA", 7), ("TRAN", 13), ("PROJ", 19)]
    assert list(r["groups"]) == ["PROJ", "LOCA", "TRAN"]

    loca = r["groups"]["LOCA"]
    assert list(loca) == ["headings", "group_line", "heading_line", "unit_line", "type_line",
                          "line_numbers", "ragged", "table"]
    assert loca["headings"] == ["LOCA_ID", "LOCA_ID", "LOCA_NATE"]
    assert (loca["group_line"], loca["heading_line"], loca["unit_line"], loca["type_line"]) == (7, 8, None, None)
    assert loca["line_numbers"] == [9, 10, 11]
    assert loca["ragged"] == [(9, 5), (10, 1)]

    proj = r["groups"]["PROJ"]
    assert proj["headings"] == ["PROJ_NAME", "PROJ_ID"]
    assert proj["line_numbers"] == [5, 23]
    assert proj["ragged"] == []


def test_tables_carry_every_row_as_text(native):
    r = native.parse_compat_arrow(text=DOC)
    loca = r["groups"]["LOCA"]["table"]
    assert isinstance(loca, pa.Table)
    assert loca.column_names == ["HEADING", "c0", "c1", "c2"]
    assert all(f.type == pa.string() and not f.nullable and f.metadata is None for f in loca.schema)
    assert loca.schema.metadata is None
    # No UNIT or TYPE row in the source: empty strings; long rows cut, short rows padded.
    assert table_rows(loca) == [
        ["UNIT", "", "", ""],
        ["TYPE", "", "", ""],
        ["DATA", "BH1", "x", "1.50"],
        ["DATA", "BH2", "", ""],
        ["DATA", 'say "hi"', "", ""],
    ]
    proj = r["groups"]["PROJ"]["table"]
    # Blanks around a value are kept; both PROJ blocks give their rows, each read by
    # heading name under the last HEADING row.
    assert table_rows(proj) == [
        ["UNIT", "", ""],
        ["TYPE", "X", "ID"],
        ["DATA", " spaced  ", "P1"],
        ["DATA", "again", "P2"],
    ]


def test_group_without_headings_has_only_the_tag_column(native):
    r = native.parse_compat_arrow(text=crlf('"GROUP","ABCD"', '"DATA","x"'))
    table = r["groups"]["ABCD"]["table"]
    assert table.column_names == ["HEADING"]
    assert table_rows(table) == [["UNIT"], ["TYPE"], ["DATA"]]
    assert r["groups"]["ABCD"]["ragged"] == [(2, 1)]


@pytest.mark.parametrize(
    "only, with_table",
    [(None, {"PROJ", "LOCA", "TRAN"}), ([], {"PROJ", "LOCA", "TRAN"}), (["LOCA", "NOPE"], {"LOCA"}),
     (("loca",), set())],
)
def test_only_groups_selects_tables(native, only, with_table):
    r = native.parse_compat_arrow(text=DOC, only_groups=only)
    assert {code for code, g in r["groups"].items() if "table" in g} == with_table
    for g in r["groups"].values():
        assert list(g)[:7] == ["headings", "group_line", "heading_line", "unit_line", "type_line",
                               "line_numbers", "ragged"]


def test_inputs_and_encodings(native, tmp_path):
    latin = crlf('"GROUP","PROJ"', '"HEADING","PROJ_NAME"', '"DATA","Caf\u00e9"').encode("latin-1")
    r = native.parse_compat_arrow(data=latin, encoding="latin1")
    assert table_rows(r["groups"]["PROJ"]["table"])[2] == ["DATA", "Caf\u00e9"]
    # Undecodable bytes become U+FFFD.
    r = native.parse_compat_arrow(data=latin)
    assert table_rows(r["groups"]["PROJ"]["table"])[2] == ["DATA", "Caf\ufffd"]
    # Text is always UTF-8: the encoding plays no part.
    r = native.parse_compat_arrow(text=crlf('"GROUP","\u00c9X"'), encoding="latin1")
    assert r["group_order"] == ["\u00c9X"]
    # path wins over text and data.
    p = tmp_path / "doc.ags"
    p.write_text(DOC, encoding="utf-8")
    r = native.parse_compat_arrow(path=str(p), text="junk", data=b"junk")
    assert r["group_order"] == ["PROJ", "LOCA", "TRAN"]


@pytest.mark.parametrize(
    "kwargs, kind, exit_code, message",
    [
        ({}, "bad_args", 5, "one of path, text, or data is required"),
        ({"text": DOC, "encoding": "nope"}, "bad_args", 5, "unknown encoding nope"),
        ({"text": "no groups here"}, "not_ags4", 4, "not a parseable AGS4 file: no GROUP rows found"),
    ],
)
def test_failures_are_failure_dicts(native, kwargs, kind, exit_code, message):
    r = native.parse_compat_arrow(**kwargs)
    assert r == {"ok": False, "error_kind": kind, "error": message, "exit_code": exit_code}
    assert list(r) == ["ok", "error_kind", "error", "exit_code"]


def test_missing_path_is_not_found(native, tmp_path):
    r = native.parse_compat_arrow(path=str(tmp_path / "absent.ags"))
    assert (r["ok"], r["error_kind"], r["exit_code"]) == (False, "not_found", 3)


@pytest.mark.parametrize(
    "kwargs, message, note",
    [
        ({"text": b"x"}, "'bytes' object is not an instance of 'str'", "text"),
        ({"data": "x"}, "'str' object is not an instance of 'bytes'", "data"),
        ({"text": DOC, "only_groups": "LOCA"}, "'str' object is not an instance of 'Sequence'", "only_groups"),
        ({"text": DOC, "only_groups": ["LOCA", 3]}, "'int' object is not an instance of 'str'", "only_groups"),
    ],
)
def test_argument_type_errors(native, kwargs, message, note):
    with pytest.raises(TypeError) as info:
        native.parse_compat_arrow(**kwargs)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == [f"while processing '{note}'"]
