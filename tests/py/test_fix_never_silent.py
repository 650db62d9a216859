"""fix_file changes nothing without saying so: a fix writes its text as a cell is written
(quotes doubled) and never changes how many fields a row has; a requested recode is
carried out in the call that asks for it, on every cell the call's other fixes leave
holding its code; no fix makes two rows' KEY values equal (the fix is left out, listed in
`skipped_json` with its cell and row, and its finding stays), nor does emit_ags4_from_arrow's
autofix; every line break inside a field becomes one space in one call; every line in
`applied` is a line of the caller's text, in the planner's section order; a row whose first
field is more than its tag is not quoted away; and no number is rewritten under a TYPE whose count cannot format it."""
import json
import re

import pytest

from ags_text import document, group, record
from quendril import _quendril_native as native
from test_fix_file import HEAD, abbr, cells, check_findings, head, kinds, loca, ok, remarks, residual, samp
from test_fix_never_worse import SAMP_KEY, key_headings, new_findings


def lines_of(text, *needles):
    """The line (from 1) of the caller's text on which each needle starts (CR LF,
    a lone CR and a lone LF each end a line)."""
    return [len(re.findall(r"\r\n|\r|\n", text[:text.index(needle)])) + 1 for needle in needles]


def field_counts(text):
    return [len(r) for r in cells(text)]


def fixed_again(result, **kwargs):
    return ok(native.fix_file(data=result["fixed"], **kwargs))


# ---- a fix writes a cell's text ------------------------------------------------


def test_a_quote_in_a_date_unit_is_written_doubled_and_the_row_keeps_its_fields():
    # The unit's stray quote and comma are written as text of the one cell.
    source = head().replace(record("UNIT", "", "yyyy-mm-dd"), record("UNIT", "", 'yyyy-mm-dd","'), 1)
    source = source.replace("2024-05-01", "2021-01-18")
    result = ok(native.fix_file(text=source, include_risky=True))
    assert kinds(result) == ["canonicalize_datetime"]
    fixed = result["fixed"].decode()
    assert field_counts(fixed) == field_counts(source)
    tran = next(r for r in cells(fixed) if r[:2] == ["DATA", "1"])
    assert tran == ["DATA", "1", '2021-01-18","', "P", "FINAL", "4.1.1", "R", "|", "+"]
    assert "AGS Format Rule 8" not in residual(result)
    assert fixed_again(result, include_risky=True)["applied"] == []


def test_a_character_taken_out_never_moves_a_quote_into_place():
    # A zero-width space (empty transliteration) right after a closing quote:
    # taking it out would make "a""b", which reads a"b. Outside quotes such a
    # character stays (this row cannot be quoted), and so does its finding.
    row = '"DATA","BH1","CP","1.00","a"\u200b"b"'
    source = document(HEAD, abbr(("LOCA_TYPE", "CP")), remarks(row))
    result = ok(native.fix_file(text=source, include_risky=True))
    assert result["applied"] == [] and result["fixed"] == source.encode()
    assert "AGS Format Rule 1" in residual(result)


# ---- a requested recode ------------------------------------------------------


def test_a_recode_is_applied_beside_a_fix_of_its_abbr_row():
    # The typography fix and the recode (which writes the standard description)
    # both edit the ABBR row of "u": the recode is carried out in the one call,
    # and leaves no character for the typography fix.
    declarations = group("ABBR", ["ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"],
                         [["LOCA_TYPE", "CP", "cable percussion"], ["SAMP_TYPE", "u", "undisturbed – tube"]])
    source = document(HEAD, declarations, loca(["BH1", "CP", "1.00"]), samp(["BH1", "1.00", "R1", "u", "S1"]))
    result = ok(native.fix_file(text=source, include_risky=True, recode={"SAMP_TYPE": {"u": "U"}}))
    assert kinds(result) == ["recode_abbreviation"]
    assert result["skipped_json"] == "[]" and "AGS Format Rule 1" not in residual(result)
    rows = cells(result["fixed"].decode())
    assert ["DATA", "BH1", "1.00", "R1", "U", "S1"] in rows
    assert [r[2] for r in rows if r[:2] == ["DATA", "SAMP_TYPE"]] == ["U"]
    assert fixed_again(result, include_risky=True)["applied"] == []


def test_a_recode_takes_every_cell_the_calls_other_fixes_leave_holding_its_code():
    # " u" is trimmed and "u" + a line break folded and trimmed before the recode
    # rewrites them: every cell is recoded in the one call.
    source = document(HEAD, abbr(("LOCA_TYPE", "CP"), ("SAMP_TYPE", "u")), loca(["BH1", "CP", "1.00"]),
                      samp(["BH1", "1.00", "R1", " u", "S1"], ["BH1", "2.00", "R1", "u", "S2"],
                           ["BH1", "3.00", "R1", "u\n", "S3"]))
    result = ok(native.fix_file(text=source, recode={"SAMP_TYPE": {"u": "U"}}))
    assert result["skipped_json"] == "[]"
    assert set(kinds(result)) == {"strip_embedded_cr", "trim_abbreviation", "recode_abbreviation"}
    rows = cells(result["fixed"].decode())
    assert [r[4] for r in rows if r[:2] == ["DATA", "BH1"] and len(r) == 6] == ["U", "U", "U"]
    assert "AGS Format Rule 16" not in residual(result)
    assert residual(result) == check_findings(result)


def typed(code, *types, declared=()):
    """ABBR rows `declared` under SAMP_TYPE and group `code` holding SAMP_TYPE alone (its only
    KEY heading there), a row for each of `types`."""
    return document(HEAD, abbr(*[("SAMP_TYPE", c) for c in declared]),
                    group(code, ["SAMP_TYPE"], [[t] for t in types], types=["PA"]))


def recoded(*rewrites, cells, rows):
    """The label of the recode fix rewriting `rewrites` ((code, target) under SAMP_TYPE)."""
    listed = "; ".join(f'"{a}" → "{b}" under SAMP_TYPE' for a, b in rewrites)
    return (f"Rewrite ABBR code{'s' * (len(rewrites) > 1)} as asked: {listed} ({cells} cell{'s' * (cells != 1)}, "
            f"{rows} ABBR row{'s' * (rows != 1)} removed, Rule 16)")


def held(codes, target, code, key):
    return {"heading": "SAMP_TYPE", "codes": codes, "target": target, "group": code, "key": key}


# (source, fix_file arguments, the group whose SAMP_TYPE cells are read, what they hold after the
# call, the labels applied, skipped_json): a map's code names the cells holding it as the input
# has them and those the call's other fixes make hold it; such a cell takes the map's target (its
# trim or typography folded into that one edit); a rewrite of codes is carried out in every cell
# holding its code or held back whole and listed, and holds back no other rewrite.
RECODES_BESIDE_FIXES = {
    "a code with white space around it, which the trim would rewrite": (
        document(HEAD, abbr(("SAMP_TYPE", "D"), ("SAMP_TYPE", "U")), samp(["BH1", "1.00", "R1", " D", "S1"])),
        {"recode": {"SAMP_TYPE": {" D": "U"}}}, "SAMP", ["U"], [recoded((" D", "U"), cells=1, rows=0)], []),
    "a code with a zero-width space inside, which the typography fix would rewrite": (
        document(HEAD, abbr(("SAMP_TYPE", "ES"), ("SAMP_TYPE", "B")), samp(["BH1", "1.00", "R1", "E\u200bS", "S1"])),
        {"include_risky": True, "recode": {"SAMP_TYPE": {"E\u200bS": "B"}}}, "SAMP", ["B"],
        [recoded(("E\\u{200b}S", "B"), cells=1, rows=0)], []),
    # W → ES is held back whole (the " W" cell would keep the code, white space around it, and
    # once es is ES, the rows would be one); the case rewrite of es is not the map's and is
    # carried out.
    "a case rewrite beside a rewrite held back": (
        typed("SAMP", "W", " W", "es", declared=["ES", "es"]),
        {"on_code_case": "standard", "recode": {"SAMP_TYPE": {"W": "ES"}}}, "SAMP", ["W", " W", "ES"],
        [recoded(("ES", "ES"), ("es", "ES"), cells=1, rows=1)], [held(["W"], "ES", "SAMP", ["ES"])]),
    "a case rewrite beside a rewrite held back, the trim held too": (
        typed("SAMP", "W", " W", "es", declared=["ES", "es", "W"]),
        {"on_code_case": "standard", "recode": {"SAMP_TYPE": {"W": "ES"}}}, "SAMP", ["W", " W", "ES"],
        [recoded(("ES", "ES"), ("es", "ES"), cells=1, rows=1)],
        [held(["W"], "ES", "SAMP", ["ES"]), held([" W"], "W", "SAMP", [" W"])]),
    # A rewrite to the same code changes nothing: the case rewrite of u takes its place.
    "a rewrite of a code to itself": (
        document(HEAD, abbr(("SAMP_TYPE", "U"), ("SAMP_TYPE", "u")),
                 samp(["BH1", "1.00", "R1", "U", "S1"], ["BH1", "2.00", "R1", "u", "S1"])),
        {"on_code_case": "standard", "recode": {"SAMP_TYPE": {"U": "U"}}}, "SAMP", ["U", "U"],
        [recoded(("U", "U"), ("u", "U"), cells=1, rows=1)], []),
    # The typography fix makes the second row hold ES too: rewritten alike, the rows would be
    # one. The rewrite is held back whole, listed with that row.
    "a code the typography fix makes, where rewriting it would merge two rows": (
        typed("SHBG", "ES", "E\u200bS", declared=["ES", "U"]),
        {"include_risky": True, "recode": {"SAMP_TYPE": {"ES": "U"}}}, "SHBG", ["ES", "E\u200bS"], [],
        [held(["ES"], "U", "SHBG", ["E\u200bS"]), held(["E\u200bS"], "ES", "SHBG", ["E\u200bS"])]),
}


@pytest.mark.parametrize("source, kwargs, code, after, applied, skipped", RECODES_BESIDE_FIXES.values(),
                         ids=RECODES_BESIDE_FIXES.keys())
def test_a_requested_recode_is_carried_out_in_every_cell_holding_its_code_or_listed(source, kwargs, code, after,
                                                                                    applied, skipped):
    result = ok(native.fix_file(text=source, **kwargs))
    fixed = result["fixed"].decode()
    headings, rows = group_rows(fixed, code)
    assert [r[headings.index("SAMP_TYPE")] for r in rows] == after
    assert [a["label"] for a in result["applied"]] == applied
    assert sorted(json.loads(result["skipped_json"]), key=json.dumps) == sorted(skipped, key=json.dumps)
    assert new_findings(source.encode(), result) == {}
    # Nothing is left for a second call with the same options, the map aside.
    assert [a["label"] for a in fixed_again(result, **{k: v for k, v in kwargs.items() if k != "recode"})[
        "applied"]] == []


# ---- no fix merges KEY values --------------------------------------------------


def samples(*tops):
    # The remark's doubled quotes leave unescaped copies behind each parse: a
    # pass that applies nothing reads its text again without them.
    return document(HEAD, abbr(("LOCA_TYPE", "CP"), ("SAMP_TYPE", "U")), remarks(["BH1", "CP", "1.00", 'a "b"']),
                    samp(*[["BH1", top, "R1", "U", "S1"] for top in tops]))


def locations(*ids):
    return document(HEAD, abbr(("LOCA_TYPE", "CP")), remarks(*[[i, "CP", "1.00", "r"] for i in ids]))


# (source, the KEY column, its values after the fix, the kinds applied, the rule whose finding
# stays, the cell held back and what the fix would have written there)
KEY_CASES = {
    # The first in plan order is rounded; the second would then equal it.
    "2DP rounding": (samples("1.001", "1.002"), 2, ["1.00", "1.002"], ["reformat_numeric"], "AGS Format Rule 8",
                     ("1.002", "1.00")),
    "2DP rounding onto a value held": (samples("1.00", "1.004"), 2, ["1.00", "1.004"], [], "AGS Format Rule 8",
                                       ("1.004", "1.00")),
    "typography": (locations("BH–1", "BH-1"), 1, ["BH–1", "BH-1"], [], "AGS Format Rule 1", ("BH–1", "BH-1")),
    "line break": (locations("BH\n1", "BH 1"), 1, ["BH\n1", "BH 1"], [], "AGS Format Rule 6", ("BH\n1", "BH 1")),
}


@pytest.mark.parametrize("source, column, keys, applied, stays, held", KEY_CASES.values(), ids=KEY_CASES.keys())
def test_no_fix_makes_two_key_values_equal(source, column, keys, applied, stays, held):
    result = ok(native.fix_file(text=source, include_risky=True))
    assert kinds(result) == applied
    # The fix held back is listed with its cell, in the row whose KEY values it would have changed.
    assert [(s["codes"], s["target"], s["key"][column - 1]) for s in json.loads(result["skipped_json"])] == [
        ([held[0]], held[1], held[0])]
    rows = [r for r in cells(result["fixed"].decode()) if r[:1] == ["DATA"] and r[1].startswith("BH")]
    assert [r[column] for r in rows[-len(keys):]] == keys
    found = residual(result)
    assert stays in found and "AGS Format Rule 10a" not in found
    assert found == check_findings(result)
    assert fixed_again(result, include_risky=True)["applied"] == []


def test_the_key_guard_leaves_the_other_fixes_alone():
    # Only the rounding that would merge is held back: the other rows are fixed,
    # and so are two rows whose values were equal already.
    result = ok(native.fix_file(text=samples("1.001", "1.002", "2.5", "3.001", "3.001"), include_risky=True))
    assert kinds(result) == ["reformat_numeric"] * 4
    tops = [r[2] for r in cells(result["fixed"].decode()) if r[:2] == ["DATA", "BH1"] and len(r) == 6]
    assert tops == ["1.00", "1.002", "2.50", "3.00", "3.00"]
    assert residual(result) == check_findings(result)


def test_the_emit_autofix_makes_no_two_key_values_equal():
    # The same guard in emit_ags4_from_arrow's autofix: the second rounding
    # would give the rows one KEY, so it is left out and its finding stays.
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"LOCA_ID": ["BH1", "BH1"], "SAMP_TOP": ["1.001", "1.002"], "SAMP_REF": ["R1", "R1"],
                      "SAMP_TYPE": ["U", "U"], "SAMP_ID": ["S1", "S1"]})
    data, findings_json, applied, count = native.emit_ags4_from_arrow([("SAMP", table)], mode="autofix",
                                                                      edition="4.1.1")
    assert [r[2] for r in cells(data.decode()) if r[:2] == ["DATA", "BH1"]] == ["1.00", "1.002"]
    assert count == 1 and [a["label"] for a in applied] == ['Reformat "1.001" → "1.00" to match TYPE 2DP (Rule 8)']
    found = json.loads(findings_json)
    assert "AGS Format Rule 10a" not in found
    assert [f["desc"] for f in found["AGS Format Rule 8"] if f.get("heading") == "SAMP_TOP"] == [
        'Value "1.002" in SAMP_TOP does not match its declared TYPE "2DP".']


# ---- nothing held back in silence ----------------------------------------------


def group_rows(text, code):
    """The headings and DATA rows of group `code` in `text`, as the independent reader reads them."""
    headings, rows, current = None, [], None
    for r in cells(text):
        if r[:1] == ["GROUP"]:
            current = r[1:2]
        elif current == [code] and r[:1] == ["HEADING"]:
            headings = r[1:]
        elif current == [code] and r[:1] == ["DATA"]:
            rows.append(r[1:])
    return headings, rows


def cell_and_key(text, code, row, heading):
    """The text under `heading` of DATA row `row` of group `code`, and the row's KEY values."""
    headings, rows = group_rows(text, code)
    keys = key_headings("4.1.1")[code]
    return rows[row][headings.index(heading)], [v for h, v in zip(headings, rows[row]) if h in keys]


def sample_rows(boreholes, *rows):
    """LOCA rows `boreholes` and SAMP rows `rows`, a remark (X) last in each."""
    return document(HEAD, abbr(("SAMP_TYPE", "U")), group("LOCA", ["LOCA_ID"], [[b] for b in boreholes], types=["ID"]),
                    group("SAMP", SAMP_KEY + ["SAMP_REM"], rows, units=["", "m", "", "", "", ""],
                          types=["ID", "2DP", "X", "PA", "ID", "X"]))


# (source, the cells a guard holds back, the other cells of the fixes it holds back), each cell
# as (group, DATA row, heading, its text, what the fix writes).
HELD_IN_PART = {
    # Made ASCII, LOCA's BH’1 would equal BH'1 and the sample's copy would name that row: both
    # are held back, the sample's other characters are not.
    "a character fix of a KEY cell that would move a reference": (
        sample_rows(["BH’1", "BH'1"], ["BH’1", "1.00", "R’1", "U", "S1", "wet – soft"]),
        [("LOCA", 0, "LOCA_ID", "BH’1", "BH'1"), ("SAMP", 0, "LOCA_ID", "BH’1", "BH'1")],
        [("SAMP", 0, "SAMP_REF", "R’1", "R'1"), ("SAMP", 0, "SAMP_REM", "wet – soft", "wet - soft")]),
    "a character fix of a KEY cell that would merge two rows": (
        sample_rows(["BH1"], ["BH1", "1.00", "R'1", "U", "S1", "dry"], ["BH1", "1.00", "R’1", "U", "S1", "wet – soft"]),
        [("SAMP", 1, "SAMP_REF", "R’1", "R'1")], [("SAMP", 1, "SAMP_REM", "wet – soft", "wet - soft")]),
    # The trim has no KEY check of its own: the KEY guard holds its cell back and lists it, as
    # it does any fix's.
    "a trim that would merge two rows": (
        sample_rows(["BH1"], ["BH1", "1.00", "R1", " U", "S1", "a"], ["BH1", "1.00", "R1", "U", "S1", "b"]),
        [("SAMP", 0, "SAMP_TYPE", " U", "U")], []),
}


@pytest.mark.parametrize("source, held, rest", HELD_IN_PART.values(), ids=HELD_IN_PART.keys())
def test_a_held_back_fix_lists_each_cell_it_holds_and_applies_the_others(source, held, rest):
    # The other cells are applied or, where the fix cannot be split, each listed; every cell
    # held back is listed once, with its row's KEY values as they stand.
    result = ok(native.fix_file(text=source, include_risky=True))
    fixed = result["fixed"].decode()
    listed = []
    for cell in held + rest:
        code, row, heading, was, target = cell
        now, key = cell_and_key(fixed, code, row, heading)
        if cell in rest and now == target:
            continue
        assert now == was, cell
        listed.append({"heading": heading, "codes": [was], "target": target, "group": code, "key": key})
    assert sorted(json.loads(result["skipped_json"]), key=json.dumps) == sorted(listed, key=json.dumps)
    assert new_findings(source.encode(), result) == {}


# ---- fixing the output again applies nothing --------------------------------------

DP_HEAD = HEAD.replace('"DATA","2DP","2 decimal places"',
                       '"DATA","1DP","1 decimal place"\r\n"DATA","2DP","2 decimal places"')
SPEC_KEY = SAMP_KEY + ["SPEC_REF", "SPEC_DPTH"]


def lab_rows(code, top_type, *rows, tested=False):
    """Group `code` keyed by a specimen's KEY headings (and RCCV_TESN where `tested`), its
    SAMP_TOP under `top_type`, SAMP_TYPE under PA."""
    headings = (SPEC_KEY if code != "SAMP" else SAMP_KEY) + ["RCCV_TESN"] * tested
    types = ["ID", top_type, "X", "PA", "ID", "X", "2DP", "X"][:len(headings) - tested] + ["X"] * tested
    return group(code, headings, rows, units=[""] * len(headings), types=types)


def typed_samples(declared, *codes):
    """ABBR rows of the codes `declared` under SAMP_TYPE, and a sample of each SAMP_TYPE of `codes`."""
    return document(HEAD, abbr(*[("SAMP_TYPE", code) for code in declared]),
                    group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
                    samp(*[["BH1", f"{n}.00", "R1", code, "S1"] for n, code in enumerate(codes, 1)]))


# (source, fix_file arguments): a guard judges a fix on the text as the call's other fixes leave
# it, and a recode applies to the cell as they leave it.
FIXED_AGAIN = {
    # The rewrite of u to the standard U would have met the code "U " in a SHBG row (whose
    # twin differs by it alone) but for the trim that clears it in the same call.
    "a code-case rewrite beside the trim that clears its way": (
        document(DP_HEAD, abbr(("SAMP_TYPE", "U"), ("SAMP_TYPE", "u")), group("LOCA", ["LOCA_ID"], [["BH1"]],
                                                                                types=["ID"]),
                 lab_rows("SAMP", "2DP", ["BH1", "1.505", "R1", "U", "S1"]),
                 lab_rows("RCCV", "1DP", ["BH1", "1.505", "R1", "U", "S1", "1", "1.00", "1"], tested=True),
                 lab_rows("SHBG", "2DP", ["BH1", "1.505", "R1", "U", "S1", "1", "1.00"],
                          ["BH1", "1.505", "R1", "U ", "S1", "1", "1.00"])),
        {"on_code_case": "standard"}),
    # Made ASCII, the declared code U + a combining diaeresis is U, a case variant of u.
    "a code a character fix makes": (typed_samples(["U\u0308", "u"], "u", "U\u0308"),
                                     {"include_risky": True, "on_code_case": "standard"}),
    "a code a character fix makes, beside a recode": (
        typed_samples(["U\u0308", "u", "U"], "U", "U\u0308"),
        {"include_risky": True, "on_code_case": "standard", "recode": {"SAMP_TYPE": {"U": "ES"}}}),
}


@pytest.mark.parametrize("source, kwargs", FIXED_AGAIN.values(), ids=FIXED_AGAIN.keys())
def test_fixing_the_output_again_with_the_same_options_applies_nothing(source, kwargs):
    result = ok(native.fix_file(text=source, **kwargs))
    again = fixed_again(result, **{k: v for k, v in kwargs.items() if k != "recode"})
    assert [a["label"] for a in again["applied"]] == []


# ---- line breaks inside fields -------------------------------------------------


def test_every_line_break_inside_a_field_becomes_one_space_in_one_call():
    source = document(HEAD, abbr(("LOCA_TYPE", "CP")),
                      remarks(["BH1", "CP", "1.00", "first line\r\nsecond line"], ["BH2", "CP", "2.00", "a\rb\nc"],
                              ["BH3", "CP", "3.00", "x\n\ny"]))
    for text in (source, source.replace("\r\n", "\n")):
        result = ok(native.fix_file(text=text, exclude=["2a"]))
        at = lines_of(text, '"BH1"', '"BH2"', '"BH3"')
        assert result["applied"] == [
            {"kind": "strip_embedded_cr", "label": f"Replace line breaks inside fields with spaces on line {n} (Rule 6)",
             "rule": "AGS Format Rule 6", "line": n, "risk": "safe"} for n in at]
        rows = cells(result["fixed"].decode())
        assert [r[4] for r in rows if r[:1] == ["DATA"] and r[1].startswith("BH")] == [
            "first line second line", "a b c", "x  y"]
        assert "AGS Format Rule 6" not in residual(result)
        assert fixed_again(result, exclude=["2a"])["applied"] == []


# ---- lines of the caller's text ------------------------------------------------


def test_applied_lines_are_lines_of_the_callers_text_in_section_order():
    # The first pass takes the line break above out and quotes the unquoted
    # row (its "˝" becomes a double quote, which only a quoted field can hold);
    # the second makes the row's characters ASCII, which leaves a number for
    # the third to reformat. Every fix names the row's line of the input, label
    # included, and the list follows the planner's sections (line breaks, typed
    # values, characters, quoting).
    source = document(HEAD, abbr(("LOCA_TYPE", "CP")),
                      remarks(["BH1", "CP", "1.00", "two\nlines"], "DATA,BH2,CP,−1.5,a˝b"))
    result = ok(native.fix_file(text=source, include_risky=True))
    first, second = lines_of(source, '"BH1"', "BH2")
    assert [(a["kind"], a["line"]) for a in result["applied"]] == [
        ("strip_embedded_cr", first), ("reformat_numeric", second), ("normalize_typography", second),
        ("quote_unquoted_row", second)]
    assert result["applied"][2]["label"] == f"Replace 2 non-ASCII characters with ASCII on line {second} (Rule 1)"
    fixed = result["fixed"].decode()
    assert field_counts(fixed) == field_counts(source)
    assert [r for r in cells(fixed) if r[:2] == ["DATA", "BH2"]] == [["DATA", "BH2", "CP", "-1.50", 'a"b']]
    assert residual(result) == check_findings(result)


def test_lines_after_a_deleted_abbr_row_are_the_callers():
    # The recode deletes an ABBR row in the first pass; a fix of a later pass
    # below it still names its line of the input.
    source = document(HEAD, abbr(("LOCA_TYPE", "CP"), ("LOCA_TYPE", "cp")),
                      loca(["BH1", "cp", "1.00"], ["BH2", "CP", "−2.5"]))
    result = ok(native.fix_file(text=source, include_risky=True, recode={"LOCA_TYPE": {"cp": "CP"}}))
    (second,) = lines_of(source, '"BH2"')
    assert [(a["kind"], a["line"]) for a in result["applied"]] == [
        ("reformat_numeric", second), ("normalize_typography", second),
        ("recode_abbreviation", lines_of(source, '"cp"')[0])]


# ---- rows the quoting fix leaves alone -------------------------------------------


@pytest.mark.parametrize("lead", [" ", "\t", "\u00a0", "x"], ids=["space", "tab", "no-break space", "letter"])
def test_no_row_is_quoted_whose_first_field_is_not_its_tag(lead):
    # The row reads as a DATA row; quoted whole, its first field would be
    # a text holding the tag, and the group would lose the row.
    source = document(HEAD, abbr(("LOCA_TYPE", "CP")), loca(["BH1", "CP", "1.00"], lead + record("DATA", "BH2", "CP", "2.00")))
    result = ok(native.fix_file(text=source, include_risky=True))
    assert "quote_unquoted_row" not in kinds(result)
    found = residual(result)
    assert "AGS Format Rule 5" in found and "AGS Format Rule 3" not in found
    assert [r[1] for r in cells(result["fixed"].decode()) if r[1:2] == ["BH2"]] == ["BH2"]


# ---- numbers under a TYPE without a usable count -----------------------------------


# Each a count of no figures that the rules read (white space trimmed, digits
# with leading zeros): their Rule 8 findings bring the planner to it. Codes the
# rules do not read as a count (+0SF, SF, 2 DP, -1DP) make no finding, so no
# fix is ever planned under them.
@pytest.mark.parametrize("type_code", ["0SF", "00SF", " 0SF "])
def test_no_number_fix_under_a_type_whose_count_cannot_format_it(type_code):
    source = document(HEAD, group("ZZZZ", ["ZZZZ_ID", "ZZZZ_VAL"], [["R1", "12.40"], ["R2", "285410.25"]],
                                  types=["ID", type_code]))
    before = ok(native.run_check(text=source, include_warnings=True))
    rule8 = [f for f in before["findings"] if f["rule"] == "AGS Format Rule 8"]
    assert len(rule8) == 2
    result = ok(native.fix_file(text=source, include_risky=True))
    assert result["applied"] == [] and result["fixed"] == source.encode()
    assert len(residual(result).get("AGS Format Rule 8", [])) == len(rule8)
