"""read_groups_raw and the CSV / JSON renderings of a group."""
import json

import pytest


def write(tmp_path, text, name="doc.ags"):
    p = tmp_path / name
    p.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    return str(p)


def test_groups_as_trimmed_padded_strings(native, tmp_path):
    path = write(tmp_path, '"GROUP"," LOCA "\r\n"HEADING","A"," B ","C"\r\n"UNIT","m"\r\n'
                           '"DATA","\u00a0x\u3000","a""b"\r\n"DATA","1","2","3"\r\n')
    r = native.read_groups_raw(path)
    assert r == {"order": ["LOCA"], "groups": {"LOCA": {"headings": ["A", "B", "C"],
                                                         "rows": [["x", 'a"b', ""], ["1", "2", "3"]]}}}
    assert list(r["groups"]["LOCA"]) == ["headings", "rows"]


@pytest.mark.parametrize("text, message, recovery, group", [
    ('"GROUP","G"\n"HEADING","A","A","B"\n"DATA","1","2","3"\n',
     "duplicate heading A in group G (AGS4 Rule 7) \u2014 reading it would silently merge two columns; re-read in "
     "recovery mode to keep both, suffixed __2, __3, \u2026",
     {"recover_duplicate_headings": True}, {"headings": ["A", "A__2", "B"], "rows": [["1", "2", "3"]]}),
    ('"GROUP","G"\n"HEADING","A","B"\n"DATA","1","2","3"\n',
     "row at line 3 in group G has 3 field(s) but G declares 2 heading(s) (AGS4 Rules 4/5) \u2014 the extra value(s) "
     "belong to no heading, so this row cannot be read faithfully; the usual cause is a value containing a comma "
     "that lost its quotes. Re-read with ExcessFields::Truncate to discard them deliberately.",
     {"truncate_excess_fields": True}, {"headings": ["A", "B"], "rows": [["1", "2"]]}),
], ids=["duplicate_headings", "ragged_rows"])
def test_refused_reads_and_their_recovery_modes(native, tmp_path, text, message, recovery, group):
    path = write(tmp_path, text)
    with pytest.raises(ValueError) as e:
        native.read_groups_raw(path)
    assert str(e.value) == message
    assert native.read_groups_raw(path, **recovery)["groups"]["G"] == group


@pytest.mark.parametrize("content, message", [
    (b'"GROUP","G"\n"DATA","\xff"\n', "schema error: input is not valid UTF-8"),
    (b'"DATA","x"\n"GROUP","G"\n', "schema error: DATA row before any GROUP"),
    (b'"**PROJ"\n', "schema error: unsupported AGS edition 3.x (AGS3 format)"),
])
def test_strict_reading_errors(native, tmp_path, content, message):
    with pytest.raises(ValueError) as e:
        native.read_groups_raw(write(tmp_path, content))
    assert str(e.value) == message


def test_missing_file_and_empty_input(native, tmp_path):
    with pytest.raises(ValueError) as e:
        native.read_groups_raw(str(tmp_path / "missing.ags"))
    assert str(e.value) == "schema error: open AGS4 file: No such file or directory (os error 2)"
    assert native.read_groups_raw(write(tmp_path, b"")) == {"order": [], "groups": {}}
    assert native.read_groups_raw(write(tmp_path, b"no groups here\n")) == {"order": [], "groups": {}}


def test_argument_types(native):
    with pytest.raises(TypeError):
        native.read_groups_raw()
    with pytest.raises(TypeError) as e:
        native.read_groups_raw("x.ags", recover_duplicate_headings=1)
    assert e.value.__notes__ == ["while processing 'recover_duplicate_headings'"]


CSV_CASES = [
    (["A", "B"], [["1", "x,y"]], 'A,B\n1,"x,y"\n'),
    (["A"], [['say "hi"']], 'A\n"say ""hi"""\n'),
    (["A"], [["a\nb"]], 'A\n"a\nb"\n'),
    (["A", "B", "C"], [["v"]], "A,B,C\nv,,\n"),
    (["A", "B"], [["1", "2", "3", "4"]], "A,B\n1,2\n"),
    (["A", "B"], [], "A,B\n"),
    ([], [["x"], []], "\n\n\n"),
    (["A", "A"], [["1", "2"]], "A,A\n1,2\n"),
]


@pytest.mark.parametrize("headings, rows, expected", CSV_CASES)
def test_render_csv(native, headings, rows, expected):
    assert native.render_read_csv(headings, rows) == expected


@pytest.mark.parametrize("headings, rows", [
    (["A"], []),
    ([], [["x"], []]),
    (["A", "B", "C"], [["v"]]),
    (["A", "B"], [["1", "2", "3", "4"]]),
    (["A", "A"], [["1", "2"]]),
    (["K"], [["\u00e9\u4e2d\t\x1f\x7f/\"\\\x0b"]]),
    (("A", "B"), (("1", "2"), ("3",))),
])
def test_render_json_matches_json_dumps(native, headings, rows):
    expected = json.dumps([{h: (row[i] if i < len(row) else "") for i, h in enumerate(headings)} for row in rows],
                          indent=2, ensure_ascii=False) + "\n"
    assert native.render_read_json(headings, rows) == expected


def test_render_refuses_a_str_for_a_list(native):
    for fn in (native.render_read_csv, native.render_read_json):
        with pytest.raises(TypeError) as e:
            fn("AB", [])
        assert e.value.__notes__ == ["while processing 'headings'"]
        with pytest.raises(TypeError) as e:
            fn(["A"], ["ab"])
        assert e.value.__notes__ == ["while processing 'rows'"]
        with pytest.raises(TypeError):
            fn(["A"], [[1]])


def test_raw_groups_feed_the_renderings(native, fixtures):
    r = native.read_groups_raw(str(fixtures / "ags" / "sample.ags"))
    g = r["groups"]["UNIT"]
    csv_text = native.render_read_csv(g["headings"], g["rows"])
    assert csv_text.splitlines()[:2] == ["UNIT_UNIT,UNIT_DESC,UNIT_REM", "m,metre,"]
    assert json.loads(native.render_read_json(g["headings"], g["rows"]))[0]["UNIT_DESC"] == "metre"
