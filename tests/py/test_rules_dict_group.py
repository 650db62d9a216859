"""Rule 18: the DICT group required by undefined headings, the review of DICT
rows that restate standard definitions, and the DICT structure warnings.

A DICT group is appended to the valid 4.1.1 document: its HEADING row is line
44 and its DATA rows start at line 47. Every finding under the rule 18 labels
is listed in order as (label, line, group, desc).
"""
import json

import pytest

R18 = "AGS Format Rule 18"
WARN = "Warning (Related to Rule 18)"
FYI = "FYI (Related to Rule 18)"
OWN = {R18, WARN, FYI}
ALL = {"include_warnings": True, "include_fyi": True}

COLUMNS = ["DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_DTYP", "DICT_DESC", "DICT_UNIT", "DICT_EXMP",
           "DICT_PGRP", "DICT_REM"]
LOCA_ID = {"DICT_TYPE": "HEADING", "DICT_GRP": "LOCA", "DICT_HDNG": "LOCA_ID", "DICT_STAT": "KEY", "DICT_DTYP": "ID",
           "DICT_DESC": "Location identifier", "DICT_UNIT": ""}


def dict_doc(base, rows, columns=COLUMNS):
    lines = ["", '"GROUP","DICT"', ",".join('"%s"' % c for c in ["HEADING"] + columns),
             ",".join('"%s"' % c for c in ["UNIT"] + [""] * len(columns)),
             ",".join('"%s"' % c for c in ["TYPE"] + ["X"] * len(columns))]
    for row in rows:
        lines.append(",".join('"%s"' % c for c in ["DATA"] + [row.get(col, "") for col in columns]))
    return base + "".join(line + "\r\n" for line in lines)


def loca_id(**changes):
    return {**LOCA_ID, **changes}


def review(subject, diffs="", reason=None):
    text = "DICT declares %s in 4.1.1%s" % (subject, " (%s)" % diffs if diffs else "")
    return text + ("; %s. The standard definition applies." % reason if reason else "; the standard definition applies.")


DROPS_KEY = "it drops KEY, so a reader that takes DICT literally gets the row key wrong"
REPARENT = "it gives the group a different parent, so a reader that takes DICT literally gets the group hierarchy wrong"
HEADING = "LOCA.LOCA_ID, a standard heading"

CASES = [
    ("an exact restatement is an FYI note only", [loca_id()], {"include_fyi": True},
     [(FYI, 47, "DICT", review(HEADING))]),
    ("an exact restatement with warnings only is nothing", [loca_id()], {"include_warnings": True}, []),
    ("status parts agree whatever their order and case",
     [loca_id(DICT_STAT="key"),
      {"DICT_TYPE": "HEADING", "DICT_GRP": "ABBR", "DICT_HDNG": "ABBR_HDNG", "DICT_STAT": " required + KEY",
       "DICT_DTYP": "X", "DICT_DESC": "Field heading in group"}], {"include_fyi": True},
     [(FYI, 47, "DICT", review(HEADING)), (FYI, 48, "DICT", review("ABBR.ABBR_HDNG, a standard heading"))]),
    ("a status that drops KEY is a warning with the reason", [loca_id(DICT_STAT="OTHER"), loca_id(DICT_STAT="")], ALL,
     [(WARN, 47, "DICT", review(HEADING, 'DICT_STAT "OTHER" vs standard "KEY"', DROPS_KEY)),
      (WARN, 48, "DICT", review(HEADING, 'DICT_STAT "" vs standard "KEY"', DROPS_KEY))]),
    ("without warnings the same row is an FYI note without the reason", [loca_id(DICT_STAT="OTHER")],
     {"include_fyi": True}, [(FYI, 47, "DICT", review(HEADING, 'DICT_STAT "OTHER" vs standard "KEY"'))]),
    ("differences in column order; description letter case is no difference, unit letter case is",
     [{"DICT_TYPE": "HEADING", "DICT_GRP": "LOCA", "DICT_HDNG": " LOCA_NATE ", "DICT_STAT": "KEY", "DICT_DTYP": "3DP",
       "DICT_DESC": "NATIONAL grid easting of location or start of traverse", "DICT_UNIT": "M"},
      {"DICT_TYPE": "HEADING", "DICT_GRP": "LOCA", "DICT_HDNG": "LOCA_NATN", "DICT_STAT": "OTHER",
       "DICT_DTYP": "2DP", "DICT_DESC": "Northing", "DICT_UNIT": "m"}], {"include_fyi": True},
     [(FYI, 47, "DICT", review("LOCA.LOCA_NATE, a standard heading",
                               'DICT_STAT "KEY" vs standard "OTHER", DICT_DTYP "3DP" vs standard "2DP", '
                               'DICT_UNIT "M" vs standard "m"')),
      (FYI, 48, "DICT", review("LOCA.LOCA_NATN, a standard heading",
                               'DICT_DESC "Northing" vs standard "National Grid Northing of location or start of '
                               'traverse"'))]),
    ("group rows: '-' for no parent agrees, another parent re-parents",
     [{"DICT_TYPE": "group", "DICT_GRP": "ABBR", "DICT_PGRP": "-", "DICT_DESC": "abbreviation definitions"},
      {"DICT_TYPE": " GROUP ", "DICT_GRP": "LOCA", "DICT_PGRP": "SAMP", "DICT_DESC": "Locations"},
      {"DICT_TYPE": "GROUP", "DICT_GRP": "ZZZZ", "DICT_PGRP": "LOCA"}], ALL,
     [(FYI, 47, "DICT", review("group ABBR, a standard group")),
      (WARN, 48, "DICT", review("group LOCA, a standard group",
                                'DICT_PGRP "SAMP" vs standard "PROJ", DICT_DESC "Locations" vs standard "Location Details"',
                                REPARENT))]),
    ("structure: blank DICT_GRP and HEADING rows without DICT_HDNG",
     [{"DICT_TYPE": "HEADING", "DICT_GRP": "", "DICT_HDNG": "X_Y"},
      {"DICT_TYPE": "heading", "DICT_GRP": "ZZZZ", "DICT_HDNG": ""},
      {"DICT_TYPE": "HEADING ", "DICT_GRP": "ZZZZ", "DICT_HDNG": ""},
      {"DICT_TYPE": "HEADING", "DICT_GRP": "  ", "DICT_HDNG": "LOCA_ID"}], {"include_warnings": True},
     [(WARN, 47, "DICT", "DICT row has a blank DICT_GRP \u2014 every DICT definition must name the group it belongs to."),
      (WARN, 48, "DICT", 'DICT row defines a HEADING for group "ZZZZ" but DICT_HDNG is blank.')]),
]


@pytest.mark.parametrize("name, rows, tiers, expected", CASES, ids=[c[0] for c in CASES])
def test_dict_rules(native, fixtures, name, rows, tiers, expected):
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    r = native.run_check(text=dict_doc(base, rows), **tiers)
    got = [(f["rule"], f["line"], f["group"], f["desc"]) for f in r["findings"] if f["rule"] in OWN]
    assert got == sorted(expected, key=lambda f: f[0].encode())


def test_missing_columns(native, fixtures):
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    columns = ["DICT_GRP", "DICT_STAT", "DICT_TYPE"]
    rows = [{"DICT_TYPE": "HEADING", "DICT_GRP": "LOCA", "DICT_STAT": "KEY"}, {"DICT_TYPE": "GROUP", "DICT_GRP": "LOCA"}]
    r = native.run_check(text=dict_doc(base, rows, columns), **ALL)
    got = [(f["rule"], f["line"], f["desc"]) for f in r["findings"] if f["rule"] in OWN]
    # The review skips heading rows but still judges the group row.
    assert got == [
        (FYI, 48, review("group LOCA, a standard group")),
        (WARN, 44, "DICT group is missing the required DICT_HDNG column; its non-standard definitions can't be validated."),
        (WARN, 47, 'DICT row defines a HEADING for group "LOCA" but DICT_HDNG is blank.')]


@pytest.mark.parametrize("undefined_heading, with_dict, expected", [
    (True, False, [(R18, None, "DICT", "DICT group not found, but the file uses non-standard headings (see Rule 9) "
                                       "that must be defined in a DICT group.")]),
    (False, False, []),
    (True, True, []),
])
def test_dict_group_required_after_rule_9(native, fixtures, undefined_heading, with_dict, expected):
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    if undefined_heading:
        base = base.replace('"LOCA_FDEP"', '"LOCA_ZZZZ"')
    if with_dict:
        base = dict_doc(base, [{"DICT_TYPE": "HEADING", "DICT_GRP": "LOCA", "DICT_HDNG": "LOCA_ZZZZ",
                                "DICT_STAT": "OTHER", "DICT_DTYP": "2DP", "DICT_UNIT": "m"}])
    r = native.run_check(text=base)
    assert [(f["rule"], f["line"], f["group"], f["desc"]) for f in r["findings"] if f["rule"] in OWN] == expected


def test_review_holds_rows_against_the_built_in_standard_under_a_custom_dictionary(native, fixtures):
    # The custom dictionary demotes LOCA_ID; the DICT row that says the same is
    # still compared with the built-in standard, where LOCA_ID is KEY.
    custom = json.dumps({"groups": {"LOCA": {"headings": [
        {"name": "LOCA_ID", "status": "OTHER", "type": "ID", "description": "Location identifier"}]}}})
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    r = native.run_check(text=dict_doc(base, [loca_id(DICT_STAT="OTHER")]), dict_bytes=custom.encode(),
                         dict_version="4.1.1", **ALL)
    assert r["ok"], r
    got = [(f["rule"], f["line"], f["desc"]) for f in r["findings"] if f["rule"] in OWN]
    assert got == [(WARN, 47, review(HEADING, 'DICT_STAT "OTHER" vs standard "KEY"', DROPS_KEY))]
