"""parse_primitives: document input, decoding, the result shape and the failure dicts."""
import pytest

DOC = '"GROUP","PROJ"\r\n"HEADING","PROJ_ID","PROJ_NAME"\r\n"UNIT","",""\r\n"TYPE","ID","X"\r\n"DATA","P1"'


def failure(kind, error, code):
    return {"ok": False, "error_kind": kind, "error": error, "exit_code": code}


def test_result_shape_and_key_order(native):
    r = native.parse_primitives(text=DOC)
    assert list(r) == ["ok", "group_order", "tran_ags", "groups"]
    assert r["ok"] is True and r["group_order"] == ["PROJ"] and r["tran_ags"] is None
    g = r["groups"]["PROJ"]
    assert list(g) == ["group_line", "heading_line", "unit_line", "type_line", "headings", "units", "types", "rows"]
    assert (g["group_line"], g["heading_line"], g["unit_line"], g["type_line"]) == (1, 2, 3, 4)
    assert g["headings"] == ["PROJ_ID", "PROJ_NAME"]
    assert g["types"] == ["ID", "X"]
    # A short row stays short.
    assert g["rows"] == [{"line": 5, "values": ["P1"]}]


def test_sample_fixture_reads_with_tran_ags(native, fixtures):
    r = native.parse_primitives(path=str(fixtures / "ags" / "sample.ags"))
    assert r["ok"] is True
    assert r["group_order"][:3] == ["PROJ", "TRAN", "UNIT"]
    assert r["tran_ags"] == "4.1.1"


def test_group_without_heading_and_repeated_groups(native):
    r = native.parse_primitives(
        text='"GROUP","G"\n"HEADING","A","B"\n"DATA","1"\n"GROUP","H"\n"DATA","h"\n'
             '"GROUP","G"\n"HEADING","B","A"\n"DATA","2","x","y"\n')
    assert r["group_order"] == ["G", "H"]
    g = r["groups"]["G"]
    assert g["heading_line"] == 7 and g["headings"] == ["B", "A"]
    # The first block's short row read by heading name; the cell past the second block's headings kept.
    assert [row["values"] for row in g["rows"]] == [["", "1"], ["2", "x", "y"]]
    h = r["groups"]["H"]
    assert h["heading_line"] is None and h["headings"] == [] and h["unit_line"] is None and h["units"] == []
    assert h["rows"] == [{"line": 5, "values": ["h"]}]
    # Rows of a block without a HEADING row have no headings to be read under.
    r = native.parse_primitives(text='"GROUP","G"\n"DATA","1"\n"GROUP","G"\n"HEADING","B"\n"DATA","2"\n')
    assert r == failure("not_ags4", "group G is written in blocks with different HEADING rows (GROUP rows on lines 1 "
                        "and 3) and cannot be read as one table: the block on line 1 has DATA rows and no HEADING "
                        "row", 4)


@pytest.mark.parametrize("kwargs, expected", [
    ({}, failure("bad_args", "one of path, text, or data is required", 5)),
    ({"text": DOC, "encoding": "cp1252x"}, failure("bad_args", "unknown encoding cp1252x", 5)),
    # The unknown label is reported before the missing document.
    ({"encoding": "nope"}, failure("bad_args", "unknown encoding nope", 5)),
    ({"text": "hello"}, failure("not_ags4", "not a parseable AGS4 file: no GROUP rows found", 4)),
    ({"data": b""}, failure("not_ags4", "not a parseable AGS4 file: no GROUP rows found", 4)),
    ({"data": b'"**PROJ"\r\n"*PROJ_ID"\r\n"X"\r\n'},
     failure("unsupported_edition", "AGS edition 3.x (AGS3 format) is not supported \u2014 only AGS4 editions "
             "4.0.3/4.0.4/4.1/4.1.1/4.2 are bundled", 4)),
])
def test_failure_dicts(native, kwargs, expected):
    r = native.parse_primitives(**kwargs)
    assert r == expected
    assert list(r) == ["ok", "error_kind", "error", "exit_code"]


def test_path_failures(native, tmp_path):
    missing = tmp_path / "missing.ags"
    assert native.parse_primitives(path=str(missing)) == failure("not_found", f"file not found: {missing}", 3)
    r = native.parse_primitives(path=str(tmp_path))
    assert (r["error_kind"], r["exit_code"]) == ("io", 3)
    assert r["error"] == f"read error on {tmp_path}: Is a directory (os error 21)"
    with pytest.raises(ValueError, match="NUL byte") as e:
        native.parse_primitives(path="a\0b")
    assert e.value.__notes__ == ["while processing 'path'"]


def test_first_present_document_wins(native, tmp_path):
    p = tmp_path / "a.ags"
    p.write_bytes(b'"GROUP","FROMPATH"\n')
    assert native.parse_primitives(path=str(p), text='"GROUP","FROMTEXT"')["group_order"] == ["FROMPATH"]
    assert native.parse_primitives(text='"GROUP","FROMTEXT"', data=b'"GROUP","D"')["group_order"] == ["FROMTEXT"]
    # A text is UTF-8 whatever the label, but the label must still name an encoding.
    r = native.parse_primitives(text='"GROUP","G"\n"DATA","caf\u00e9"', encoding="latin1")
    assert r["groups"]["G"]["rows"][0]["values"] == ["caf\u00e9"]


@pytest.mark.parametrize("kwargs", [{"path": 5}, {"text": b"x"}, {"data": "GROUP"}, {"encoding": 1}])
def test_wrong_argument_types_raise(native, kwargs):
    with pytest.raises(TypeError) as e:
        native.parse_primitives(**kwargs)
    assert e.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]


def test_data_accepts_byte_sequences(native):
    doc = b'"GROUP","G"'
    assert native.parse_primitives(data=bytearray(doc))["group_order"] == ["G"]
    assert native.parse_primitives(data=list(doc))["group_order"] == ["G"]


@pytest.mark.parametrize("label, raw, value", [
    ("latin1", b"caf\xe9", "caf\u00e9"),
    ("windows-1252", b"\x80\x81\x9f", "\u20ac\x81\u0178"),
    ("latin-9", b"\xa4\xbd", "\u20ac\u0153"),
    ("koi8-r", b"\xc1", "\u0430"),
    (None, b"caf\xc3\xa9", "caf\u00e9"),
    # Undecodable bytes become U+FFFD.
    (None, b"\xc3(", "\ufffd("),
    (None, b"\xe9", "\ufffd"),
])
def test_data_is_decoded_by_its_label(native, label, raw, value):
    doc = b'\xef\xbb\xbf"GROUP","G"\r\n"DATA","' + raw + b'"\r\n'
    r = native.parse_primitives(data=doc, encoding=label)
    assert r["group_order"] == ["G"]
    assert r["groups"]["G"]["rows"][0]["values"] == [value]


def test_windows_1252_agrees_with_python_where_python_defines_it(native):
    defined = [b for b in range(0x80, 0x100) if b not in (0x81, 0x8D, 0x8F, 0x90, 0x9D)]
    raw = bytes(defined)
    r = native.parse_primitives(data=b'"GROUP","G"\n"DATA","' + raw.replace(b'"', b'""') + b'"', encoding="cp1252")
    assert r["groups"]["G"]["rows"][0]["values"] == [raw.decode("cp1252")]


# Where the WHATWG indexes differ from Python's codecs: the Windows code pages
# give the bytes of 0x80..0x9F they leave undefined the C1 control of the same
# value, and a few code points differ outright.
WHATWG_BEYOND_PYTHON = {
    "koi8-u": {0xAE: "\u045e", 0xBE: "\u040e"},
    "windows-1255": {0xCA: "\u05ba"},
}
SINGLE_BYTE = [
    ("ibm866", "cp866"), ("iso-8859-2", "iso8859_2"), ("iso-8859-3", "iso8859_3"), ("iso-8859-4", "iso8859_4"),
    ("iso-8859-5", "iso8859_5"), ("iso-8859-6", "iso8859_6"), ("iso-8859-7", "iso8859_7"),
    ("iso-8859-8", "iso8859_8"), ("iso-8859-8-i", "iso8859_8"), ("iso-8859-10", "iso8859_10"),
    ("iso-8859-13", "iso8859_13"), ("iso-8859-14", "iso8859_14"), ("iso-8859-16", "iso8859_16"),
    ("koi8-r", "koi8_r"), ("koi8-u", "koi8_u"), ("macintosh", "mac_roman"), ("x-mac-cyrillic", "mac_cyrillic"),
    ("windows-874", "cp874"), ("windows-1250", "cp1250"), ("windows-1251", "cp1251"), ("windows-1253", "cp1253"),
    ("windows-1254", "cp1254"), ("windows-1255", "cp1255"), ("windows-1256", "cp1256"),
    ("windows-1257", "cp1257"), ("windows-1258", "cp1258"),
]


@pytest.mark.parametrize("label, codec", SINGLE_BYTE)
def test_single_byte_encodings_decode_each_byte_as_the_whatwg_index(native, label, codec):
    # One cell per byte, so that no byte can change how its neighbour reads.
    expected = []
    for b in range(0x80, 0x100):
        if b in WHATWG_BEYOND_PYTHON.get(label, {}):
            expected.append(WHATWG_BEYOND_PYTHON[label][b])
            continue
        try:
            expected.append(bytes([b]).decode(codec))
        except UnicodeDecodeError:
            expected.append(chr(b) if label.startswith("windows-") and b < 0xA0 else "\ufffd")
    row = b",".join(b'"' + bytes([b]) + b'"' for b in range(0x80, 0x100))
    doc = b'"GROUP","G"\r\n"DATA",' + row + b"\r\n"
    r = native.parse_primitives(data=doc, encoding=label)
    assert r["groups"]["G"]["rows"][0]["values"] == expected


@pytest.mark.parametrize("data, rows", [
    # Quoted cells span lines and keep doubled quotes.
    (b'"GROUP","G"\r\n"DATA","a\r\nb","say ""hi"""\r\n"DATA","c"\r\n',
     [{"line": 2, "values": ["a\r\nb", 'say "hi"']}, {"line": 4, "values": ["c"]}]),
    # A lone carriage return ends a record; a NUL byte is a character like any other.
    (b'"GROUP","G"\r"DATA","a\x00b"\r"DATA","c"', [{"line": 2, "values": ["a\x00b"]}, {"line": 3, "values": ["c"]}]),
], ids=["quoted_cells_span_lines", "lone_cr_and_nul"])
def test_record_ends_and_cell_text(native, data, rows):
    assert native.parse_primitives(data=data)["groups"]["G"]["rows"] == rows


@pytest.mark.parametrize("name", ["random_binary.ags", "empty.ags", "nonsense.AGS"])
def test_odd_corpus_files_fail_cleanly(native, corpus, name):
    r = native.parse_primitives(path=str(corpus / "odd" / name))
    assert r["ok"] is False and r["error_kind"] == "not_ags4"
