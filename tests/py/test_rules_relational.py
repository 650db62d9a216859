"""Rules 10a, 10b and 10c: KEY uniqueness, REQUIRED fields and parent rows.

Each case appends groups to the valid 4.1.1 document (whose LOCA holds BH01 and
BH02) and lists every finding expected under the relational labels, in order,
as (label, line, group, desc). Lines of appended groups start at 41.
"""
import pytest

from ags_text import group

R = "AGS Format Rule "
WARN = "Warning (Related to Rule 10c)"
FYI = "FYI (Related to Rule 10c)"
OWN = {R + "10a", R + "10b", R + "10c", WARN, FYI}


def block(code, headings, *rows, types=None):
    return group(code, headings, rows, types=types)


def document(fixtures, *blocks, replace=()):
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    for old, new in replace:
        assert old in base
        base = base.replace(old, new, 1)
    lines = []
    for b in blocks:
        lines += [""] + b
    return base + "".join(l + "\r\n" for l in lines)


def findings(native, text, **tiers):
    r = native.run_check(text=text, **tiers)
    return [f for f in r["findings"] if f["rule"] in OWN]


def brief(found):
    return [(f["rule"], f["line"], f["group"], f["desc"]) for f in found]


SAMP_KEYS = ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"]
DICT_HEAD = ["DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_DTYP", "DICT_DESC", "DICT_UNIT",
             "DICT_EXMP", "DICT_PGRP", "DICT_REM"]


def dict_group(*rows):
    """DICT rows given as (type, group, heading, status, parent)."""
    return block("DICT", DICT_HEAD, *[(t, g, h, s, "X", "d", "", "", p, "") for t, g, h, s, p in rows])


NOT_CHECKED = "Parentage not checked: every {} key field on this row ({}) is empty, so the row claims no parent; " \
              "a standalone record and a blanked key look the same here."

CASES = [
    ("duplicate KEY combinations, case and blanks significant",
     [block("GEOL", ["LOCA_ID", "GEOL_TOP", "GEOL_BASE"],
            ("BH01", "1", "2"), ("BH01", "1", "2"), ("BH01", "1", "2 "), ("bh01", "1", "2"), ("BH01", "1", "2"),
            ("", "", ""), ("", "", ""))], {}, [
        (R + "10a", 47, "GEOL", "Duplicate KEY field combination: BH01|1|2"),
        (R + "10a", 48, "GEOL", "Duplicate KEY field combination: BH01|1|2"),
        (R + "10a", 51, "GEOL", "Duplicate KEY field combination: BH01|1|2"),
        (R + "10a", 52, "GEOL", "Duplicate KEY field combination: ||"),
        (R + "10a", 53, "GEOL", "Duplicate KEY field combination: ||"),
        (R + "10c", 50, "GEOL", "No parent entry in LOCA for KEY combination: bh01")]),
    ("missing KEY headings skip the duplicate test and the parent check",
     [block("SAMP", ["SAMP_TOP", "SAMP_REM"], ("1", "x"), ("1", "x"))], {}, [
        (R + "10a", 44, "SAMP", "KEY field LOCA_ID is not present."),
        (R + "10a", 44, "SAMP", "KEY field SAMP_REF is not present."),
        (R + "10a", 44, "SAMP", "KEY field SAMP_TYPE is not present."),
        (R + "10a", 44, "SAMP", "KEY field SAMP_ID is not present."),
        (R + "10c", 44, "SAMP", "Could not check parent entries: KEY fields missing in SAMP or LOCA (see Rule 10a).")]),
    ("a group without HEADING row reports no missing headings",
     [block("SAMP", None, ("BH01", "1"))], {}, []),
    ("REQUIRED fields: blanks are empty, short rows too, cells past the headings not shown",
     [], {}, [
        (R + "10b", 19, "UNIT", "Empty REQUIRED fields: DATA|mm|??UNIT_DESC??|"),
        (R + "10b", 20, "UNIT", "Empty REQUIRED fields: DATA|??UNIT_UNIT??|??UNIT_DESC??|"),
        (R + "10b", 21, "UNIT", "Empty REQUIRED fields: DATA|kN|??UNIT_DESC??|")]),
    ("REQUIRED heading missing",
     [], {}, [(R + "10b", 21, "TYPE", "REQUIRED field TYPE_DESC is not present.")]),
    ("a REQUIRED status from the file's DICT counts",
     [dict_group(("HEADING", "LOCA", "LOCA_TYPE", "REQUIRED", "")),
      ], {}, [
        (R + "10b", 41, "LOCA", "Empty REQUIRED fields: DATA|BH02|??LOCA_TYPE??|523500.00|178200.00|12.10|20.00")]),
    ("parent rows are matched exactly; blank keys claim no parent",
     [block("GEOL", ["LOCA_ID", "GEOL_TOP", "GEOL_BASE"],
            ("BH01", "0", "1"), ("BH03", "0", "1"), (" BH01", "0", "1"), ("  ", "0", "1"), ("BH02", "0", "1"))],
     {}, [
        (R + "10c", 48, "GEOL", "No parent entry in LOCA for KEY combination: BH03"),
        (R + "10c", 49, "GEOL", "No parent entry in LOCA for KEY combination:  BH01")]),
    ("blank parent keys give the warning when warnings are asked for",
     [block("GEOL", ["LOCA_ID", "GEOL_TOP", "GEOL_BASE"], ("  ", "0", "1"), ("", "1", "2"))],
     {"include_warnings": True}, [
        (WARN, 47, "GEOL", NOT_CHECKED.format("LOCA", "LOCA_ID")),
        (WARN, 48, "GEOL", NOT_CHECKED.format("LOCA", "LOCA_ID"))]),
    ("partly blank parent keys are looked up with the blanks",
     [block("SAMP", SAMP_KEYS, ("BH01", "1.00", "R1", "U", "S1"), ("BH01", "2.00", "R2", "U", "")),
      block("LLPL", SAMP_KEYS + ["SPEC_REF", "SPEC_DPTH"],
            ("BH01", "1.00", "R1", "U", "S1", "", ""), ("BH01", "1.00", "R1", "U", "", "", ""),
            ("BH01", "2.00", "R2", "U", "", "", ""), ("", "", "", "", "", "", ""))],
     {"include_warnings": True}, [
        (R + "10c", 55, "LLPL", "No parent entry in SAMP for KEY combination: BH01|1.00|R1|U|"),
        (WARN, 57, "LLPL", NOT_CHECKED.format("SAMP", "LOCA_ID, SAMP_TOP, SAMP_REF, SAMP_TYPE, SAMP_ID"))]),
    ("group-level parent problems",
     [block("SCPT", ["LOCA_ID", "SCPG_TESN", "SCPT_DPTH"], ("BH01", "1", "1")),
      block("ZZZZ", ["ZZZZ_ID"], ("a",)),
      block("ZZZB", ["ZZZB_ID"], ("a",)),
      block("ZZZC", ["ZZZC_ID"], ("a",)),
      block("ZZZD", ["ZZZD_ID"], ("a",)),
      dict_group(("GROUP", "ZZZB", "", "", "-"), ("HEADING", "ZZZB", "ZZZB_ID", "KEY", ""),
                 ("GROUP", "ZZZC", "", "", "ZZZB"), ("HEADING", "ZZZC", "ZZZC_ID", "KEY", ""),
                 ("GROUP", "ZZZD", "", "", "LOCA"), ("HEADING", "ZZZD", "ZZZD_ID", "KEY", ""))],
     {}, [
        (R + "10c", None, "SCPT", "Parent group SCPG is not in the file."),
        (R + "10c", None, "ZZZZ", "Could not check parent entries: group not defined in the standard dictionary or DICT group."),
        (R + "10c", None, "ZZZB", "Parent group is left blank in the dictionary."),
        (R + "10c", None, "ZZZC", "ZZZB_ID defined as KEY field(s) in the parent group (ZZZB) but not in the child group."),
        (R + "10c", None, "ZZZD", "LOCA_ID defined as KEY field(s) in the parent group (LOCA) but not in the child group.")]),
    ("a parent without KEY fields",
     [block("ZZZB", ["ZZZB_ID"], ("a",)), block("ZZZC", ["ZZZC_ID"], ("a",)),
      dict_group(("GROUP", "ZZZB", "", "", ""), ("HEADING", "ZZZB", "ZZZB_ID", "OTHER", ""),
                 ("GROUP", "ZZZC", "", "", "ZZZB"), ("HEADING", "ZZZC", "ZZZC_ID", "KEY", ""))],
     {}, [
        (R + "10c", None, "ZZZB", "Parent group is left blank in the dictionary."),
        (R + "10c", None, "ZZZC", "No KEY fields are defined in the parent group (ZZZB).")]),
    ("exempt groups never get parent findings",
     [block("FILE", ["FILE_FSET", "FILE_NAME"], ("F1", "a.pdf")),
      block("STND", ["STND_REF"], ("x",))], {"include_warnings": True, "include_fyi": True}, []),
]


@pytest.mark.parametrize("name, blocks, tiers, expected", CASES, ids=[c[0] for c in CASES])
def test_relational_findings(native, fixtures, name, blocks, tiers, expected):
    replace = {
        "REQUIRED fields: blanks are empty, short rows too, cells past the headings not shown":
            [('"DATA","yyyy-mm-dd","year month day",""',
              '"DATA","yyyy-mm-dd","year month day",""\r\n"DATA","mm","  ",""\r\n"DATA"," ","","","x"\r\n"DATA","kN"')],
        "REQUIRED heading missing": [('"HEADING","TYPE_TYPE","TYPE_DESC"', '"HEADING","TYPE_TYPE","TYPE_REM"')],
        "a REQUIRED status from the file's DICT counts":
            [('"DATA","BH02","CP"', '"DATA","BH02"," "')],
    }.get(name, ())
    got = brief(findings(native, document(fixtures, *blocks, replace=replace), **tiers))
    assert got == sorted(expected, key=lambda f: f[0].encode())


OWNER_NOTE = ("LBST keys on SAMP_TOP, SAMP_REF, SAMP_TYPE, SAMP_ID, owned by SAMP, while declaring LBSG as its parent. "
              "Every KEY field of SAMP is present in LBST, so those cells identify an SAMP row too \u2014 and Rule 10c "
              "checks the declared LBSG link only, so nothing verifies that row exists.")


@pytest.mark.parametrize("tiers, expected", [
    ({}, []),
    ({"include_warnings": True}, []),
    ({"include_fyi": True}, [(FYI, 50, "LBST", OWNER_NOTE)]),
])
def test_owner_note_names_the_nearest_owner_only(native, fixtures, tiers, expected):
    # LOCA owns LOCA_ID too, but LOCA is an ancestor of SAMP: only SAMP is named.
    doc = document(fixtures,
                   block("LBSG", ["LBSG_REF"], ("S1",)),
                   block("LBST", SAMP_KEYS + ["LBSG_REF", "LBST_TEST"], ("BH01", "1", "R", "U", "S", "S1", "T")))
    got = brief(findings(native, doc, **tiers))
    assert [g for g in got if g[0] != R + "10c"] == expected


def test_locations(native, fixtures):
    doc = document(fixtures,
                   block("LBSG", ["LBSG_REF"], ("S1",)),
                   block("GEOL", ["GEOL_TOP", "LOCA_ID", "GEOL_BASE"], ("0", "BH09", "1"), ("0", "BH09", "1")),
                   block("LBST", SAMP_KEYS + ["LBSG_REF", "LBST_TEST"], ("BH01", "1", "R", "U", "S", "S1", "T")),
                   block("SAMP", ["SAMP_TOP"], ("1",)))
    found = findings(native, doc, include_fyi=True)
    strip = [{k: v for k, v in f.items() if k not in ("desc", "group", "rule")} for f in found]
    assert strip == [
        {"line": 53, "target": "cell", "data_row": 1},                 # 10a duplicate, GEOL row 1
        {"line": 54, "target": "cell", "data_row": 2},                 # 10a duplicate, GEOL row 2
        {"line": 63, "target": "heading", "heading": "LOCA_ID"},       # 10a missing in SAMP
        {"line": 63, "target": "heading", "heading": "SAMP_REF"},
        {"line": 63, "target": "heading", "heading": "SAMP_TYPE"},
        {"line": 63, "target": "heading", "heading": "SAMP_ID"},
        {"line": 53, "target": "cell", "data_row": 1},                 # 10c no parent row, GEOL
        {"line": 54, "target": "cell", "data_row": 2},
        {"line": 63},                                                  # 10c keys missing in SAMP: default location
        {"line": 57, "target": "group", "severity": "fyi"},            # the owner note on LBST
    ]


def test_findings_follow_document_order_not_code_order(native, fixtures):
    # GEOL after SAMP and ISPT in the file: the 10c list follows the file.
    doc = document(fixtures,
                   block("SAMP", SAMP_KEYS, ("BH07", "1", "R", "U", "S")),
                   block("ISPT", ["LOCA_ID", "ISPT_TOP"], ("BH08", "1"), ("BH01", "2"), ("BH09", "3")),
                   block("GEOL", ["LOCA_ID", "GEOL_TOP", "GEOL_BASE"], ("BH06", "0", "1")))
    got = [(f["group"], f["line"]) for f in findings(native, doc) if f["rule"] == R + "10c"]
    assert got == [("SAMP", 47), ("ISPT", 53), ("ISPT", 55), ("GEOL", 61)]


def test_a_parent_shared_by_many_children_is_indexed_once(native, fixtures):
    # Many children of one parent, many rows each: the answers stay exact.
    loca = block("LOCA", ["LOCA_ID"], *[("H%d" % i,) for i in range(3000)])
    children = [block(code, ["LOCA_ID", code + "_TOP"], *[("H%d" % i, "1") for i in range(0, 3000, 7)],
                      ("H3000", "1"))
                for code in ["GEOL", "ISPT", "CDIA"]]
    doc = document(fixtures, *children, loca)
    doc = doc.replace('"GROUP","LOCA"', '"GROUP","LOCB"', 1)  # the fixture's own LOCA steps aside
    got = [(f["group"], f["desc"]) for f in findings(native, doc)
           if f["rule"] == R + "10c" and f["group"] != "LOCB"]
    assert got == [(code, "No parent entry in LOCA for KEY combination: H3000") for code in ["GEOL", "ISPT", "CDIA"]]
