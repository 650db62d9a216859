"""UTF-16 input is read as the text it encodes.

Records are cut after decoding, so lines, character spans and cells are those
of the same text written as UTF-8. A UTF-16 byte-order mark selects UTF-16 in
its byte order whatever the label and, like a UTF-8 one, is reported on line 1.
The fixture is the valid 4.1.1 document in UTF-16LE with its mark.
"""
import pytest

BOM_LABELS = {"AGS Format Rule 1", "FYI (Related to Rule 1)"}

VARIANTS = [
    ("mark, no label", lambda t: b"\xff\xfe" + t.encode("utf-16-le"), None, True),
    ("mark, labelled utf-16", lambda t: b"\xff\xfe" + t.encode("utf-16-le"), "utf-16", True),
    ("big-endian mark under a little-endian label", lambda t: b"\xfe\xff" + t.encode("utf-16-be"), "utf-16le", True),
    ("big-endian, labelled, no mark", lambda t: t.encode("utf-16-be"), "utf-16be", False),
    ("little-endian, labelled utf-16, no mark", lambda t: t.encode("utf-16-le"), "utf-16", False),
]


def without_bom_findings(found):
    return [f for f in found if not (f["rule"] in BOM_LABELS and f["line"] == 1 and "char_span" not in f)]


def test_the_fixture_draws_only_the_byte_order_mark(native, fixtures):
    r = native.run_check(path=str(fixtures / "ags" / "valid_utf16le_bom.ags"), include_fyi=True)
    assert r["ok"]
    assert [(f["rule"], f["line"]) for f in r["findings"]] == [("AGS Format Rule 1", 1),
                                                                ("FYI (Related to Rule 1)", 1)]


@pytest.mark.parametrize("source", ["coverage/rule_1.ags", "coverage/rule_8.ags", "coverage/rule_6.ags"])
@pytest.mark.parametrize("encode, label, marked", [v[1:] for v in VARIANTS], ids=[v[0] for v in VARIANTS])
def test_findings_are_those_of_the_utf8_text(native, fixtures, source, encode, label, marked, tmp_path):
    text = (fixtures / "rules" / source).read_bytes().decode("utf-8")
    plain = native.run_check(text=text, include_warnings=True, include_fyi=True)
    path = tmp_path / "doc.ags"
    path.write_bytes(encode(text))
    options = {} if label is None else {"encoding": label}
    r = native.run_check(path=str(path), include_warnings=True, include_fyi=True, **options)
    assert r["ok"], r
    assert plain["findings"], "the source must show findings"
    assert without_bom_findings(r["findings"]) == plain["findings"]
    assert (len(r["findings"]) - len(plain["findings"]) == 2) is marked


def test_tables_are_those_of_the_utf8_text(native, fixtures):
    pytest.importorskip("pyarrow")
    utf8 = native.parse_arrow(path=str(fixtures / "rules" / "valid_4_1_1.ags"))
    utf16 = native.parse_arrow(path=str(fixtures / "ags" / "valid_utf16le_bom.ags"), encoding="utf-16")
    assert utf16["ok"] and utf16["group_order"] == utf8["group_order"]
    for code in utf8["group_order"]:
        assert utf16["_handle"].table_for(code).to_pylist() == utf8["_handle"].table_for(code).to_pylist()


@pytest.mark.parametrize("source", ["coverage/rule_8.ags", "coverage/rule_6.ags", "valid_4_1_1.ags"])
@pytest.mark.parametrize("encode, label, marked", [v[1:] for v in VARIANTS] + [
    (lambda t: b"\xef\xbb\xbf" + t.encode("utf-8"), "utf-16", True),  # a UTF-8 mark makes the input UTF-8
], ids=[v[0] for v in VARIANTS] + ["UTF-8 mark under a utf-16 label"])
def test_fix_file_fixes_the_utf8_text_and_lists_the_marks_removal(native, fixtures, source, encode, label, marked):
    text = (fixtures / "rules" / source).read_bytes().decode("utf-8")
    plain = native.fix_file(text=text)
    options = {} if label is None else {"encoding": label}
    r = native.fix_file(data=encode(text), **options)
    assert r["ok"], r
    kinds = [a["kind"] for a in r["applied"]]
    assert ("strip_bom" in kinds) is marked
    assert [a for a in r["applied"] if a["kind"] != "strip_bom"] == plain["applied"]
    assert r["fixed"] == plain["fixed"]  # UTF-8, without the mark
    assert r["findings_json"] == plain["findings_json"]
