"""Rule texts of the line-format, structure, naming, dictionary and typed-value rules.

One table: a small document (the valid fixture with one change), the tiers asked
for, and every finding expected under the labels these rules own, as
(label, line, group, desc). Texts are spelled out; users match on them.
"""
import pytest

from ags_text import crlf

R = "AGS Format Rule "
OWN = {R + r for r in ["1", "2", "2a", "2b", "3", "4", "5", "6", "7", "8", "9", "19", "19a", "19b"]} | {
    "FYI (Related to Rule 1)", "Warning (Related to Rule 8)", "FYI (Related to Rule 8)", "FYI"}

NOT_QUOTED = "Row has field(s) not enclosed in double quotes."
EMBEDDED_QUOTE = ('Row has an embedded double-quote that is not doubled ("") \u2014 a quote inside a data '
                  "field must be written as two consecutive quotes.")
LOCA_DATA = '"DATA","BH01","CP","523456.00","178123.00","12.30","15.50"'
LOCA_HEADING = '"HEADING","LOCA_ID","LOCA_TYPE","LOCA_NATE","LOCA_NATN","LOCA_GL","LOCA_FDEP"'
GROUP_LOCA = '"GROUP","LOCA"'


def loca(*lines):
    """A document whose last group is LOCA made of `lines` (line 36 onwards)."""
    return lambda base: base[: base.index(GROUP_LOCA)] + crlf(*lines)


def replace(old, new):
    return lambda base: base.replace(old, new, 1)


LOCA_OK = [GROUP_LOCA, LOCA_HEADING, '"UNIT","","","m","m","m","m"', '"TYPE","ID","PA","2DP","2DP","2DP","2DP"',
           LOCA_DATA]

CASES = [
    ("bom", lambda b: "\ufeff" + b, {"include_fyi": True}, [
        (R + "1", 1, "", "Has Non-ASCII character(s) (assuming that file encoding is 'utf-8') and/or a byte-order-mark (BOM)."),
        ("FYI (Related to Rule 1)", 1, "", "If a BOM is present, then it is highly recommended that the file be saved "
         "without BOM encoding to avoid issues with other software.")]),
    ("above 255 on line 1", lambda b: '"\u20ac"\r\n' + b, {}, [
        (R + "1", 1, "", "Line contains non-ASCII character(s) (code point > 255), or a byte-order mark. Save the file as plain UTF-8 ASCII."),
        (R + "3", 1, "", "Row does not start with a valid data descriptor (GROUP / HEADING / UNIT / TYPE / DATA).")]),
    ("above 255 later, extended ASCII without fyi", replace('"Example site"', '"Ex\u00e9mple \u20ac"'), {}, [
        (R + "1", 5, "", "Line contains non-ASCII character(s) (code point > 255).")]),
    ("extended ASCII with fyi", replace('"Example site"', '"Ex\u00e9mple"'), {"include_fyi": True}, [
        ("FYI (Related to Rule 1)", 5, "", "Line contains extended-ASCII character(s) (code point 128\u2013255). Permitted but plain ASCII is preferred.")]),
    ("descriptor", loca(*LOCA_OK, '"DATUM","BH02","CP","1.00","2.00","3.00","4.00"', "   "), {}, [
        (R + "3", 41, "", "Row does not start with a valid data descriptor (GROUP / HEADING / UNIT / TYPE / DATA).")]),
    ("quoting", loca(*LOCA_OK, 'DATA,"BH02","CP","1.00","2.00","3.00","4.00"',
                     '"DATA","BH03","C"P","1.00","2.00","3.00","4.00"', '"DATA","BH04","CP","1.00","2.00","3.00","4.00",',
                     '"DATA","BH05", "CP","1.00","2.00","3.00","4.00"', '"DATA","BH06","C""P","1.00","2.00","3.00","4.00"'), {}, [
        (R + "5", 41, "", NOT_QUOTED), (R + "5", 42, "", EMBEDDED_QUOTE), (R + "5", 43, "", NOT_QUOTED),
        (R + "5", 44, "", NOT_QUOTED)]),
    ("embedded line feed", loca(*LOCA_OK, '"DATA","BH02","CP","1.00","2.00","3.00","4\n.00"'), {}, [
        (R + "6", 41, "", "Row contains an embedded carriage return or line feed (ASCII 13 / 10). CR/LF are not allowed within or between data variables."),
        (R + "8", 41, "LOCA", 'Value "4\\n.00" in LOCA_FDEP does not match its declared TYPE "2DP".')]),
    ("row before any GROUP and LF endings", lambda b: '"DATA","x"\n' + b, {}, [
        (R + "2", 1, "", "DATA row before any GROUP \u2014 every header and data row must belong to a GROUP."),
        (R + "2a", 1, "", "Line is not terminated by a carriage return + line feed (CR LF).")]),
    ("group shape", loca('"GROUP","LOCA","X"', LOCA_HEADING, '"TYPE","ID","PA","2DP","2DP","2DP","2DP"', "",
                         '"UNIT","","","m","m","m"'), {}, [
        (R + "2", 36, "LOCA", "Group has no DATA rows (a group must contain one or more)."),
        (R + "2b", 40, "LOCA", "UNIT row is misplaced \u2014 it must be immediately below the HEADING row."),
        (R + "2b", 38, "LOCA", "TYPE row is misplaced \u2014 it must be immediately below the UNIT row."),
        (R + "4", 36, "LOCA", "GROUP row has more than one data field (only the group name is allowed)."),
        (R + "4", 40, "LOCA", "UNIT row field count does not match the HEADING row.")]),
    ("missing rows", loca(GROUP_LOCA, LOCA_DATA, '"DATA","BH02"'), {}, [
        (R + "2b", 36, "LOCA", "UNIT row missing from group."),
        (R + "2b", 36, "LOCA", "TYPE row missing from group."),
        (R + "4", None, "LOCA", "HEADING row missing from group.")]),
    ("misplaced TYPE and counts", loca(GROUP_LOCA, LOCA_HEADING, '"UNIT","","","m","m","m","m"', "",
                                       '"TYPE","ID","PA","2DP","2DP","2DP"', LOCA_DATA, '"DATA","BH02"',
                                       LOCA_DATA.replace("BH01", "BH03") + ',"x"'), {}, [
        (R + "2b", 40, "LOCA", "TYPE row is misplaced \u2014 it must be immediately below the UNIT row."),
        (R + "4", 40, "LOCA", "TYPE row field count does not match the HEADING row."),
        (R + "4", 42, "LOCA", "DATA row field count does not match the HEADING row."),
        (R + "4", 43, "LOCA", "DATA row field count does not match the HEADING row.")]),
    ("GROUP row without a name", replace('"GROUP","ABBR"', '"GROUP"'), {}, None),
    ("naming", loca('"GROUP","Loca"', '"HEADING","LOCA_ABCDEF","loca_id","LOCAID","LOC_ID","LOCA_ID_2","SAMP_ID"',
                    '"UNIT","","","","","",""', '"TYPE","X","X","X","X","X","X"', '"DATA","a","b","c","d","e","f"'), {}, [
        (R + "19", 36, "Loca", "GROUP name must be exactly 4 uppercase letters (A\u2013Z)."),
        (R + "19a", 37, "Loca", "Heading LOCA_ABCDEF is more than 9 characters long."),
        (R + "19b", 37, "Loca", "Heading LOCA_ABCDEF must be a 4-letter group-name prefix + underscore + a 1\u20134 character field (uppercase letters/digits)."),
        (R + "19a", 37, "Loca", "Heading loca_id must contain only uppercase letters, digits, and underscore."),
        (R + "19b", 37, "Loca", "Heading loca_id must be a 4-letter group-name prefix + underscore + a 1\u20134 character field (uppercase letters/digits)."),
        (R + "19b", 37, "Loca", "Heading LOCAID must be GROUP_FIELD (4-letter group + underscore + field)."),
        (R + "19b", 37, "Loca", "Heading LOC_ID must be a 4-letter group-name prefix + underscore + a 1\u20134 character field (uppercase letters/digits)."),
        (R + "19b", 37, "Loca", "Heading LOCA_ID_2 must be a 4-letter group-name prefix + underscore + a 1\u20134 character field (uppercase letters/digits)."),
        # Borrowing (references family) follows the form findings under the same label.
        (R + "19b", 37, "Loca", 'Heading "LOCA_ABCDEF" neither starts with group Loca nor is defined in another group.'),
        (R + "19b", 37, "Loca", "Group loca referred to in loca_id could not be found in either the standard dictionary or the DICT group."),
        (R + "19b", 37, "Loca", "loca_id does not start with the name of this group, nor is it defined in another group."),
        (R + "19b", 37, "Loca", "Group LOC referred to in LOC_ID could not be found in either the standard dictionary or the DICT group."),
        (R + "19b", 37, "Loca", "LOC_ID does not start with the name of this group, nor is it defined in another group."),
        (R + "19b", 37, "Loca", 'Heading "LOCA_ID_2" neither starts with group Loca nor is defined in another group.'),
    ] + [(R + "9", 37, "Loca", f"Heading {h} is not in the standard dictionary or the file's DICT group.")
         for h in ["LOCA_ABCDEF", "loca_id", "LOCAID", "LOC_ID", "LOCA_ID_2", "SAMP_ID"]] + [
        (R + "7", 37, "Loca", "Heading order cannot be checked: one or more headings are not in the standard dictionary or DICT group (see Rule 9).")]),
    ("empty HEADING row", loca(GROUP_LOCA, '"HEADING"', '"UNIT"', '"TYPE"', '"DATA"'), {}, [
        (R + "19a", 37, "LOCA", "HEADING row has no field names.")]),
    ("order and duplicates", loca(GROUP_LOCA, '"HEADING","LOCA_ID","LOCA_NATE","LOCA_TYPE","LOCA_ID"',
                                  '"UNIT","","m","",""', '"TYPE","ID","2DP","PA","X"', '"DATA","BH01","1.00","CP","BH01"'),
     {}, [
        (R + "7", 37, "", "HEADING row contains duplicate field names."),
        (R + "7", 37, "LOCA", "Headings out of order from LOCA_NATE. Expected dictionary order from here: LOCA_TYPE|LOCA_NATE")]),
    ("typed values", loca(GROUP_LOCA, '"HEADING","LOCA_ID","LOCA_TYPE","LOCA_NATE","LOCA_GL","LOCA_STAR"',
                          '"UNIT","","","m","m","yyyy-mm-dd"', '"TYPE","ID","PA","2DP","3SF","DT"',
                          '"DATA","BH01","CP","1.5","1.2300","2021-02-29"', '"DATA","BH01","CP","1.50","1.23",""'), {}, [
        (R + "8", 40, "LOCA", 'ID value "BH01" in this ID column is not unique.'),
        (R + "8", 41, "LOCA", 'ID value "BH01" in this ID column is not unique.'),
        (R + "8", 40, "LOCA", 'Value "1.5" in LOCA_NATE does not match its declared TYPE "2DP".'),
        (R + "8", 40, "LOCA", 'Value "1.2300" in LOCA_GL does not match its declared TYPE "3SF". (Expected: 1.23)'),
        (R + "8", 40, "LOCA", 'Value "2021-02-29" in LOCA_STAR does not match its declared TYPE "DT" / UNIT "yyyy-mm-dd".')]),
    ("declared types", replace('"TYPE","ID","PA","2DP","2DP","2DP","2DP"', '"TYPE","X","X","2DP","2DP","2DP","2DP"'),
     {"include_warnings": True, "include_fyi": True}, [
        ("Warning (Related to Rule 8)", 39, "LOCA", "LOCA.LOCA_ID is a KEY heading declared X; the 4.1.1 dictionary type is ID."),
        ("FYI (Related to Rule 8)", 39, "LOCA", "LOCA.LOCA_TYPE is declared X; the 4.1.1 dictionary type is PA.")]),
]


@pytest.mark.parametrize("name, change, tiers, expected", CASES, ids=[c[0] for c in CASES])
def test_rule_texts(native, fixtures, name, change, tiers, expected):
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode("utf-8")
    r = native.run_check(text=change(base), **tiers)
    got = [(f["rule"], f["line"], f["group"], f["desc"]) for f in r["findings"] if f["rule"] in OWN]
    if expected is None:
        expected = [(R + "4", 30, "", "GROUP row is malformed (missing the group name).")]
        got = [g for g in got if g[0] == R + "4"]
    assert got == sorted(expected, key=lambda f: f[0].encode())
