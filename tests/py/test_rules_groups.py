"""Rules 13, 14, 15 and 17 and the TRAN_AGS edition check.

Each case edits the valid 4.1.1 document (PROJ at line 1, TRAN at 7 with its
DATA row at 11, UNIT at 13, TYPE at 20, LOCA at 36) and lists every finding
expected under these labels, in order, as (label, line, group, desc).
"""
import contextlib
import io

import pytest

R = "AGS Format Rule "
TRAN_WARN = "Warning (Related to Rule 14)"
OWN = {R + "13", R + "14", R + "15", R + "17", TRAN_WARN, "FYI"}

PROJ_ROW = '"DATA","P001","Example site","Townsville","Client Ltd","Driller Ltd","Engineer Ltd",""'
TRAN_ROW = '"DATA","1","2024-05-01","Producer","FINAL","Test data","4.1.1","Receiver","|","+",""'
UNIT_HEADING = '"HEADING","UNIT_UNIT","UNIT_DESC","UNIT_REM"'
LOCA_UNITS = '"UNIT","","","m","m","m","m"'
LOCA_TYPES = '"TYPE","ID","PA","2DP","2DP","2DP","2DP"'


def edit(*pairs):
    def apply(base):
        for old, new in pairs:
            assert old in base, old
            base = base.replace(old, new, 1)
        return base
    return apply


def drop_group(code):
    def apply(base):
        start = base.index('"GROUP","%s"' % code)
        end = base.find('"GROUP"', start + 1)
        return base[:start] + ("" if end < 0 else base[end:])
    return apply


def tran_ags(value):
    return edit((TRAN_ROW, TRAN_ROW.replace('"4.1.1"', '"%s"' % value)))


BLANK_TYPE = "Data type of {} is blank: every heading needs a data type, defined in the TYPE group."


def not_recognised(value):
    return "TRAN_AGS is not a recognized AGS4 version: %s. The standard editions are 4.0.3 / 4.0.4 / 4.1 / 4.1.1 / 4.2." % value


CASES = [
    ("PROJ with three rows", edit((PROJ_ROW, PROJ_ROW + "\r\n" + PROJ_ROW + "\r\n" + PROJ_ROW)), {}, [
        (R + "13", 6, "PROJ", "The PROJ group must contain only one DATA row."),
        (R + "13", 7, "PROJ", "The PROJ group must contain only one DATA row.")]),
    ("PROJ and TRAN without rows", edit((PROJ_ROW + "\r\n", ""), (TRAN_ROW + "\r\n", "")), {}, [
        (R + "13", 1, "PROJ", "The PROJ group must contain at least one DATA row."),
        (R + "14", 6, "TRAN", "The TRAN group must contain at least one DATA row.")]),
    ("no PROJ and no TRAN: no edition finding either", lambda b: drop_group("TRAN")(drop_group("PROJ")(b)),
     {"include_warnings": True}, [
        (R + "13", None, "PROJ", "PROJ group not found."),
        (R + "14", None, "TRAN", "TRAN group not found.")]),
    ("TRAN_AGS 4.1.0 with warnings", tran_ags("4.1.0"), {"include_warnings": True, "include_fyi": True}, [
        (TRAN_WARN, None, "TRAN", not_recognised('"4.1.0"'))]),
    ("TRAN_AGS 4.1.0 with FYI only", tran_ags("4.1.0"), {"include_fyi": True}, [
        ("FYI", None, "TRAN", not_recognised('"4.1.0"'))]),
    ("TRAN_AGS 4.1.0 without the tiers", tran_ags("4.1.0"), {}, []),
    ("TRAN_AGS shown trimmed and quoted", tran_ags(" 4.1 \\x"), {"include_warnings": True}, [
        (TRAN_WARN, None, "TRAN", not_recognised('"4.1 \\\\x"'))]),
    ("TRAN_AGS 4.0 is accepted", tran_ags("4.0"), {"include_warnings": True}, []),
    ("TRAN_AGS 4.1 with spaces is accepted", tran_ags(" 4.1 "), {"include_warnings": True}, []),
    ("TRAN_AGS empty adds nothing", tran_ags("  "), {"include_warnings": True}, []),
    ("units: first use, byte order, UNIT and empty texts never reported",
     edit((LOCA_UNITS, '"UNIT","","UNIT","mm","kN","MPa",""'),
          ('"UNIT","","","","","",""', '"UNIT","","","mm","","",""'),
          ('"DATA","m","metre",""', '"DATA","MM","millimetre",""')), {}, [
        (R + "15", None, "UNIT", 'Unit "MPa" (first used in the UNIT row of LOCA) is not defined in the UNIT group.'),
        (R + "15", None, "UNIT", 'Unit "kN" (first used in the UNIT row of LOCA) is not defined in the UNIT group.'),
        (R + "15", None, "UNIT", 'Unit "mm" (first used in the UNIT row of PROJ) is not defined in the UNIT group.')]),
    ("units from a PU column, heading shown as ? past the HEADING row",
     edit((LOCA_TYPES, '"TYPE","ID","PA","2DP","2DP","2DP","2DP","PU"'),
          ('"DATA","BH01","CP","523456.00","178123.00","12.30","15.50"',
           '"DATA","BH01","CP","523456.00","178123.00","12.30","15.50","kPa"'),
          ('"DATA","BH02","CP","523500.00","178200.00","12.10","20.00"',
           '"DATA","BH02","CP","523500.00","178200.00","12.10","20.00"," m"')), {}, [
        (R + "15", None, "UNIT", 'Unit " m" (first used in column ? of LOCA) is not defined in the UNIT group.'),
        (R + "15", None, "UNIT", 'Unit "kPa" (first used in column ? of LOCA) is not defined in the UNIT group.'),
        (R + "17", None, "TYPE", 'Data type "PU" is not defined in the TYPE group.')]),
    ("a UNIT group without UNIT_UNIT declares nothing", edit((UNIT_HEADING, '"HEADING","UNIT_CODE","UNIT_DESC","UNIT_REM"')),
     {}, [
        (R + "15", None, "UNIT", 'Unit "m" (first used in the UNIT row of LOCA) is not defined in the UNIT group.'),
        (R + "15", None, "UNIT", 'Unit "yyyy-mm-dd" (first used in the UNIT row of TRAN) is not defined in the UNIT group.')]),
    ("no UNIT group", drop_group("UNIT"), {}, [(R + "15", None, "UNIT", "UNIT group not found.")]),
    ("types: trimmed when used, not when declared",
     edit((LOCA_TYPES, '"TYPE","ID","PA"," 2DP ","3SF","2DP","TYPE"'), ('"DATA","2DP",', '"DATA"," 2DP",')), {}, [
        (R + "17", None, "TYPE", 'Data type "2DP" is not defined in the TYPE group.'),
        (R + "17", None, "TYPE", 'Data type "3SF" is not defined in the TYPE group.')]),
    ("no TYPE group", drop_group("TYPE"), {}, [(R + "17", None, "TYPE", "TYPE group not found.")]),
    ("a blank TYPE entry is reported with or without a TYPE group",
     lambda b: drop_group("TYPE")(edit((LOCA_TYPES, '"TYPE","ID","PA","2DP","2DP","\t","2DP"'))(b)), {}, [
        (R + "17", 29, "LOCA", BLANK_TYPE.format("LOCA_GL")),  # the TYPE group gone, LOCA moves up
        (R + "17", None, "TYPE", "TYPE group not found.")]),
    ("a TYPE entry past the HEADING row is left to Rule 4",
     edit((LOCA_TYPES, '"TYPE","ID","PA","2DP","2DP","2DP","2DP",""')), {}, []),
]


@pytest.mark.parametrize("name, change, tiers, expected", CASES, ids=[c[0] for c in CASES])
def test_group_rules(native, fixtures, name, change, tiers, expected):
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    r = native.run_check(text=change(base), **tiers)
    got = [(f["rule"], f["line"], f["group"], f["desc"]) for f in r["findings"] if f["rule"] in OWN]
    assert got == sorted(expected, key=lambda f: f[0].encode())
    assert all(set(f) <= {"rule", "line", "group", "desc", "severity"} for f in r["findings"] if f["rule"] in OWN)


def test_blank_type_entries_are_rule_17_errors_as_for_python_ags4(native, fixtures):
    # The fixture leaves LOCA_NATN's TYPE empty and LOCA_FDEP's a blank.
    path = fixtures / "rules" / "groups" / "blank_type.ags"
    r = native.run_check(path=str(path))
    assert [(f["rule"], f["line"], f["desc"]) for f in r["findings"]] == [
        (R + "17", 39, BLANK_TYPE.format("LOCA_NATN")), (R + "17", 39, BLANK_TYPE.format("LOCA_FDEP"))]
    python_ags4 = pytest.importorskip("python_ags4.AGS4")
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        theirs = python_ags4.check_file(str(path))
    assert [label for label in theirs if label.startswith(R)] == [R + "17"]
