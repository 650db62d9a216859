"""Rule 19b borrowing and rule 20 inside the document.

Groups are appended to the valid 4.1.1 document (first appended GROUP row at
line 43, its HEADING row at 44, DATA rows from 47). Rule 19b findings of the
heading-name form are left out: the naming rules own them.
"""
import json

import pytest

from ags_text import group

R = "AGS Format Rule "
FORM = ("must be GROUP_FIELD", "must be a 4-letter group-name prefix")


def block(code, headings, *rows):
    """An empty line, then the group's records."""
    return [""] + group(code, headings, rows)


def dict_rows(*rows):
    """DICT rows as (group, heading)."""
    return block("DICT", ["DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_DTYP", "DICT_DESC"],
                 *[("HEADING", g, h, "OTHER", "X", "d") for g, h in rows])


def document(fixtures, *blocks):
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    return base + "".join(line + "\r\n" for b in blocks for line in b)


def own(result, rule):
    return [(f["line"], f["group"], f["desc"]) for f in result["findings"]
            if f["rule"] == R + rule and not any(p in f["desc"] for p in FORM)]


GROUP_A = "Group ZZZZ referred to in ZZZZ_ABC could not be found in either the standard dictionary or the DICT group."
B = "ZZZZ_ABC does not start with the name of this group, nor is it defined in another group."

BORROWING = [
    ("a heading the lending group defines", [block("SAMP", ["LOCA_ID", "SAMP_TOP"], ("BH01", "1"))], []),
    ("no underscore, SPEC and TEST prefixes", [block("SAMP", ["REMARKS", "SPEC_DPTH", "TEST_NAME"], ("a", "b", "c"))], []),
    ("Spec_X and SPECX_1 are judged like any other",
     [block("SAMP", ["Spec_X", "SPECX_1"], ("a", "b"))], [
        (44, "SAMP", "Group Spec referred to in Spec_X could not be found in either the standard dictionary or the DICT group."),
        (44, "SAMP", "Spec_X does not start with the name of this group, nor is it defined in another group."),
        (44, "SAMP", "Group SPECX referred to in SPECX_1 could not be found in either the standard dictionary or the DICT group."),
        (44, "SAMP", "SPECX_1 does not start with the name of this group, nor is it defined in another group.")]),
    ("an unknown lender: A then B", [block("GEOL", ["ZZZZ_ABC"], ("a",))], [(44, "GEOL", GROUP_A), (44, "GEOL", B)]),
    ("an unknown lender, heading defined elsewhere: A only",
     [block("GEOL", ["ZZZZ_ABC"], ("a",)), dict_rows(("GEOL", "ZZZZ_ABC"))], [(44, "GEOL", GROUP_A)]),
    ("a known lender not defining it, defined under this group: C",
     [block("SAMP", ["LOCA_XYZ"], ("a",)), dict_rows(("SAMP", "LOCA_XYZ"))], [
        (44, "SAMP", 'Heading "LOCA_XYZ" is defined under group SAMP but its prefix names group LOCA; rename it or '
                     "define it under LOCA.")]),
    ("a known lender not defining it, defined nowhere: D",
     [block("SAMP", ["LOCA_XYZ"], ("a",))], [
        (44, "SAMP", 'Heading "LOCA_XYZ" neither starts with group SAMP nor is defined in another group.')]),
    ("a known lender not defining it, defined under a third group: nothing",
     [block("SAMP", ["LOCA_XYZ"], ("a",)), dict_rows(("GEOL", "LOCA_XYZ"))], []),
    ("a group without HEADING row is not walked", [['', '"GROUP","SAMP"', '"DATA","x"']], []),
]


@pytest.mark.parametrize("name, blocks, expected", BORROWING, ids=[c[0] for c in BORROWING])
def test_borrowing(native, fixtures, name, blocks, expected):
    assert own(native.run_check(text=document(fixtures, *blocks)), "19b") == expected


def test_borrowing_findings_point_at_the_heading(native, fixtures):
    r = native.run_check(text=document(fixtures, block("SAMP", ["SAMP_TOP", "ZZZZ_ABC"], ("1", "a"))))
    assert [{k: v for k, v in f.items() if k not in ("rule", "desc")} for f in r["findings"]
            if f["rule"] == R + "19b"] == [
        {"line": 44, "group": "SAMP", "target": "heading", "field_index": 1, "heading": "ZZZZ_ABC"}] * 2


def test_a_replacing_custom_dictionary_no_longer_lends_standard_headings(native, fixtures):
    custom = json.dumps({"groups": {"SAMP": {"headings": [{"name": "SAMP_TOP", "status": "KEY", "type": "X"}]},
                                    "LOCA": {"headings": [{"name": "LOCA_X", "status": "KEY", "type": "X"}]}}})
    text = document(fixtures, block("SAMP", ["SAMP_TOP", "LOCA_ID", "LOCA_X"], ("1", "a", "b")))
    standard = native.run_check(text=text)
    replaced = native.run_check(text=text, dict_bytes=custom.encode(), dict_replace=True)
    assert [d for _, g, d in own(standard, "19b") if g == "SAMP"] == [
        'Heading "LOCA_X" neither starts with group SAMP nor is defined in another group.']
    assert [d for _, g, d in own(replaced, "19b") if g == "SAMP"] == [
        'Heading "LOCA_ID" neither starts with group SAMP nor is defined in another group.']


NO_FILE = [(None, "FILE", "FILE group not found, but FILE_FSET entries are used elsewhere.")]

FILE_SETS = [
    ("cells that name no file set", [block("GEOL", ["LOCA_ID", "FILE_FSET"], ("a", ""), ("b", "  "), ("c", "-"))], []),
    ("references without a FILE group: one finding",
     [block("GEOL", ["LOCA_ID", "FILE_FSET"], ("a", "F1"), ("b", "F2")), block("SAMP", ["FILE_FSET"], ("F3",))], NO_FILE),
    ("exact, case-sensitive comparison; the FILE group's own rows never report",
     [block("GEOL", ["LOCA_ID", "FILE_FSET"], ("a", "Set1"), ("b", "SET1"), ("c", "SET2"), ("d", "Set1")),
      block("FILE", ["FILE_FSET", "FILE_NAME"], ("SET1 ", "x.pdf"), ("SET1", "y.pdf"), ("Set 3", "z.pdf"))], [
        (47, "GEOL", 'FILE_FSET "Set1" is not defined in the FILE group.'),
        (49, "GEOL", 'FILE_FSET "SET2" is not defined in the FILE group.'),
        (50, "GEOL", 'FILE_FSET "Set1" is not defined in the FILE group.')]),
    ("a FILE group without FILE_FSET: every reference reports, in group then row order",
     [block("SAMP", ["FILE_FSET"], ("F\\1",)), block("GEOL", ["LOCA_ID", "FILE_FSET"], ("a", "F2")),
      block("FILE", ["FILE_NAME"], ("x.pdf",))], [
        (47, "SAMP", 'FILE_FSET "F\\\\1" is not defined in the FILE group.'),
        (53, "GEOL", 'FILE_FSET "F2" is not defined in the FILE group.')]),
]


@pytest.mark.parametrize("name, blocks, expected", FILE_SETS, ids=[c[0] for c in FILE_SETS])
def test_file_set_references(native, fixtures, name, blocks, expected):
    assert own(native.run_check(text=document(fixtures, *blocks)), "20") == expected


def test_file_set_finding_points_at_the_cell(native, fixtures):
    text = document(fixtures, block("GEOL", ["LOCA_ID", "GEOL_REM", "FILE_FSET"], ("a", "", "F1"), ("b", "", "F9")),
                    block("FILE", ["FILE_FSET", "FILE_NAME"], ("F1", "x.pdf")))
    found = [f for f in native.run_check(text=text)["findings"] if f["rule"] == R + "20"]
    assert found == [{"rule": R + "20", "line": 48, "group": "GEOL", "desc": 'FILE_FSET "F9" is not defined in the FILE group.',
                      "target": "cell", "field_index": 2, "heading": "FILE_FSET", "data_row": 2}]
