"""Rule 16 and its notes: PA codes declared in ABBR, near misses, letter case and
the ABBR rows held against the standard abbreviation list.

Each case edits the valid 4.1.1 document: its ABBR rows start at line 34 and
LOCA (LOCA_TYPE typed PA) holds its rows at lines 40 and 41. Every finding
under the rule 16 labels is listed in order as (label, line, group, desc).
"""
import pytest

R16 = "AGS Format Rule 16"
FYI = "FYI (Related to Rule 16)"
WARN = "Warning (Related to Rule 16)"
OWN = {R16, FYI, WARN}

ABBR_ROW = '"DATA","LOCA_TYPE","CP","Cable percussion (shell and auger)","",""'
LOCA_ROWS = ('"DATA","BH01","CP",', '"DATA","BH02","CP",')
TRAN_ROW = '"DATA","1","2024-05-01","Producer","FINAL","Test data","4.1.1","Receiver","|","+",""'
ALL = {"include_warnings": True, "include_fyi": True}
STANDARD = {"CP": "Cable percussion (shell and auger)", "RC": "Rotary cored", "SLDW": "Sampling Location - Drinking water"}


def doc(base, abbr=None, types=None, edition=None, rcon=None, abbr_heading=None):
    """abbr: (heading, code[, desc]) rows replacing the ABBR rows; types: LOCA_TYPE values of BH01 and BH02."""
    if abbr is not None:
        rows = ['"DATA","%s","%s","%s","",""' % (r + (STANDARD.get(r[1], "Some description"),))[:3] for r in abbr]
        base = base.replace(ABBR_ROW, "\r\n".join(rows))
    if types is not None:
        for old, value in zip(LOCA_ROWS, types):
            base = base.replace(old, old.replace('"CP"', '"%s"' % value))
    tran = TRAN_ROW
    if edition:
        tran = tran.replace('"4.1.1"', '"%s"' % edition)
    if rcon is not None:
        tran = tran.replace('"+"', '"%s"' % rcon)
    base = base.replace(TRAN_ROW, tran)
    if abbr_heading:
        base = base.replace('"HEADING","ABBR_HDNG","ABBR_CODE"', abbr_heading)
    return base


def not_defined(code, heading="LOCA_TYPE"):
    return "Abbreviation %s under %s is not defined in the ABBR group." % (code, heading)


CASE_SENTENCE = (" Apart from letter case it matches the declared code %s: AGS 4.2 reads the ABBR list without regard "
                 "to case, but python-ags4 still rejects this spelling. fix and merge can rewrite it with recode, or "
                 "with on_code_case where the standard list settles the spelling.")

NOT_STANDARD = ('LOCA_TYPE: abbreviation "%s" is declared in the ABBR group but is not a recognised standard '
                'abbreviation for LOCA_TYPE; did you mean "CP"?')

CASES = [
    ("split at TRAN_RCON, empty pieces skipped, values in byte order",
     dict(types=["RC+CP", "AA++CP"]), {}, [
        (R16, None, "LOCA", not_defined('"AA"')), (R16, None, "LOCA", not_defined('"RC"'))]),
    ("a multi-character TRAN_RCON", dict(types=["CP; RC", "CP"], rcon="; "), {}, [(R16, None, "LOCA", not_defined('"RC"'))]),
    ("without TRAN_RCON a value is one code", dict(types=["CP+RC", "CP"], rcon=""), {}, [
        (R16, None, "LOCA", not_defined('"CP+RC"'))]),
    ("letter case in 4.1.1 is a plain error; the declared code is the hint",
     dict(types=["cp", "CP"]), {"include_fyi": True}, [
        (R16, None, "LOCA", not_defined('"cp"')),
        (FYI, None, "LOCA", '"cp" under LOCA_TYPE is not defined; did you mean "CP" (declared in ABBR)?')]),
    ("letter case in 4.2 adds the case sentence",
     dict(types=["cp", "CP"], edition="4.2"), {}, [(R16, None, "LOCA", not_defined('"cp"') + CASE_SENTENCE % '"CP"')]),
    ("two declared spellings in 4.2",
     dict(abbr=[("LOCA_TYPE", "CP"), ("LOCA_TYPE", "Cp"), ("LOCA_TYPE", "RC")], types=["cP", "RC"], edition="4.2"),
     {}, [(R16, None, "LOCA", not_defined('"cP"') + CASE_SENTENCE % '"CP" or "Cp"')]),
    ("surrounding blanks: the whitespace note, no hint",
     dict(types=["CP ", "CP"]), {"include_fyi": True}, [
        (R16, None, "LOCA", not_defined('"CP "')),
        (FYI, None, "LOCA", 'LOCA_TYPE: abbreviation "CP " is not defined in the ABBR group, but "CP" is; they differ '
                            "only by surrounding whitespace.")]),
    ("hints: declared codes first, standard ones not declared, three at most",
     dict(abbr=[("LOCA_TYPE", "CP"), ("LOCA_TYPE", "SLDW")], types=["slsw", "CP"]), {"include_fyi": True}, [
        (R16, None, "LOCA", not_defined('"slsw"')),
        (FYI, None, "LOCA", '"slsw" under LOCA_TYPE is not defined; did you mean "SLDW" (declared in ABBR), "SLSW" '
                            '(standard abbreviation) or "SLSP" (standard abbreviation)?')]),
    ("nothing close: no note", dict(types=["ZZZZZZ", "CP"]), {"include_fyi": True}, [
        (R16, None, "LOCA", not_defined('"ZZZZZZ"'))]),
    ("no ABBR_CODE heading: the main check says nothing",
     dict(types=["XX", "YY"], abbr_heading='"HEADING","ABBR_HDNG","ABBR_CDE"'), ALL, []),
    ("letter case among ABBR rows, 4.1.1: an FYI note on the first row's line",
     dict(abbr=[("LOCA_TYPE", "CP"), ("LOCA_TYPE", "cp"), ("LOCA_TYPE", "CP"), ("LOCA_TYPE", "Cp")], types=["CP", "CP"]),
     ALL, [(FYI, 35, "ABBR", NOT_STANDARD % "cp"), (FYI, 37, "ABBR", NOT_STANDARD % "Cp"),
           (FYI, 34, "ABBR", 'LOCA_TYPE: codes "CP", "cp" and "Cp" differ only by letter case; some importers treat '
                             "them as the same code.")]),
    ("letter case among ABBR rows, 4.2 with warnings: a warning with the 4.2 sentence",
     dict(abbr=[("LOCA_TYPE", "CP"), ("LOCA_TYPE", "cp")], types=["CP", "CP"], edition="4.2"), ALL, [
        (FYI, 35, "ABBR", NOT_STANDARD % "cp"),
        (WARN, 34, "ABBR", 'LOCA_TYPE: codes "CP" and "cp" differ only by letter case; some importers treat them as '
                           "the same code. AGS 4.2 treats ABBR codes as case-insensitive.")]),
    ("letter case among ABBR rows, 4.2 with FYI only: the FYI note",
     dict(abbr=[("LOCA_TYPE", "CP"), ("LOCA_TYPE", "cp")], types=["CP", "CP"], edition="4.2"), {"include_fyi": True}, [
        (FYI, 35, "ABBR", NOT_STANDARD % "cp"),
        (FYI, 34, "ABBR", 'LOCA_TYPE: codes "CP" and "cp" differ only by letter case; some importers treat them as '
                          "the same code.")]),
    ("descriptions: letter case is no difference, spacing is",
     dict(abbr=[("LOCA_TYPE", "CP", "cable PERCUSSION (shell and auger)"), ("LOCA_TYPE", "RC", "Rotary  cored")],
          types=["CP", "RC"]), ALL, [
        (FYI, 35, "ABBR", 'LOCA_TYPE: Description of abbreviation "RC" is "Rotary  cored" but it should be "Rotary '
                          'cored" according to the standard abbreviations list.')]),
    ("declared codes the standard list does not know",
     dict(abbr=[("LOCA_TYPE", "CP"), ("LOCA_TYPE", "SLDX"), ("LOCA_TYPE", "QQQQQQ"), ("ZZZZ_TYPE", "QQ")],
          types=["CP", "CP"]), ALL, [
        (FYI, 35, "ABBR", 'LOCA_TYPE: abbreviation "SLDX" is declared in the ABBR group but is not a recognised '
                          'standard abbreviation for LOCA_TYPE; did you mean "SLDW"?'),
        (FYI, 36, "ABBR", 'LOCA_TYPE: abbreviation "QQQQQQ" is declared in the ABBR group but is not a recognised '
                          "standard abbreviation for LOCA_TYPE.")]),
]


@pytest.mark.parametrize("name, change, tiers, expected", CASES, ids=[c[0] for c in CASES])
def test_abbreviation_rules(native, fixtures, name, change, tiers, expected):
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    r = native.run_check(text=doc(base, **change), **tiers)
    got = [(f["rule"], f["line"], f["group"], f["desc"]) for f in r["findings"] if f["rule"] in OWN]
    assert got == sorted(expected, key=lambda f: f[0].encode())


def test_abbr_group_is_needed_only_with_a_pa_column(native, fixtures):
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    start, end = base.index('"GROUP","ABBR"'), base.index('"GROUP","LOCA"')
    without_abbr = base[:start] + base[end:]
    no_values = without_abbr.replace('"DATA","BH01","CP"', '"DATA","BH01",""').replace('"DATA","BH02","CP"', '"DATA","BH02",""')
    no_pa = without_abbr.replace('"TYPE","ID","PA"', '"TYPE","ID","X"')

    def rule16(text):
        return [(f["line"], f["group"], f["desc"]) for f in native.run_check(text=text)["findings"] if f["rule"] == R16]

    assert rule16(no_values) == [(None, "ABBR", "ABBR group not found.")]
    assert rule16(no_pa) == []


def test_notes_keep_the_step_order(native, fixtures):
    # Under the FYI label: the main check's notes first, then the description
    # notes, the not-standard notes and the letter-case notes, each in row order.
    base = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    text = doc(base, abbr=[("LOCA_TYPE", "cp", "x"), ("LOCA_TYPE", "CP", "x"), ("LOCA_TYPE", "SLDX")],
               types=["Cp", "CP"])
    got = [(f["line"], f["desc"][:40]) for f in native.run_check(text=text, include_fyi=True)["findings"]
           if f["rule"] == FYI]
    assert got == [
        (None, '"Cp" under LOCA_TYPE is not defined; did'),
        (35, 'LOCA_TYPE: Description of abbreviation "'),
        (34, 'LOCA_TYPE: abbreviation "cp" is declared'),
        (36, 'LOCA_TYPE: abbreviation "SLDX" is declar'),
        (34, 'LOCA_TYPE: codes "cp" and "CP" differ on'),
    ]
