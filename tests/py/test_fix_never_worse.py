"""fix_file never makes a file worse: the fixed text has no finding that the input lacked,
a finding told apart by its rule, its group and its DATA row (counted among the group's
DATA rows: lines move when a fix joins them). A fix that would add one is not applied,
and its own finding stays; in particular a KEY cell that other rows refer to
changes only where every referring cell changes alike in the same call, for the fixer
never edits child cells to follow a parent. A held-back fix leaves the other fixes of its
pass alone, a requested recode held back by any guard is listed in `skipped_json`, and so is
every other fix a guard holds back, cell by cell, with the row whose cell it is.
`risky_available` is the number of risky fixes that `include_risky=True` applies, whatever
the line ends. emit_ags4_from_arrow's autofix holds back the same fixes: its output has no
finding that report mode's lacks.

A group is known by its GROUP row: where a fix changes its code (a character made
ASCII), its findings are those of the code it had. Allowed new findings, each with its
reason:
- Rules 9, 7 and 19b in a group whose duplicate heading was renamed, and Rule 18 (no
  DICT group for the new name): the rename's label announces the unknown heading, and
  the others follow from it.
"""
import bisect
import collections
import functools
import json
import os
import re
import sys

import pytest

from ags_text import document, group
from resident import run_measuring
from test_fix_file import (CORPUS_FILES, HEAD, abbr, cells, check_findings, kinds, loca, ok, record_lines,
                           remarks, residual)
from quendril import _quendril_native as native

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import make_inputs  # noqa: E402  (the benchmark's documents: the test measures the same shapes)

RENAME_FOLLOWERS = {"AGS Format Rule 9", "AGS Format Rule 7", "AGS Format Rule 19b"}


def finding_ids(data, findings, encoding=None, source_order=None):
    """The findings as a multiset of (rule, group, DATA row position): a finding whose
    line falls in a DATA record counts by that row's group and place among its rows; a
    group by the code its GROUP row has in the source (`source_order`, its group order)."""
    text = data.decode(encoding or "utf-8", errors="replace")
    starts = record_lines(text)
    parsed = ok(native.parse_primitives(data=data, **({"encoding": encoding} if encoding else {})))
    order = parsed["group_order"]
    was = dict(zip(order, source_order)) if source_order and len(source_order) == len(order) else {}
    row_at = {row["line"]: (code, i) for code, g in parsed["groups"].items() for i, row in enumerate(g["rows"])}
    ids = collections.Counter()
    for f in findings:
        group_code, row = f["group"], None
        if f.get("line") is not None:
            start = starts[bisect.bisect_right(starts, f["line"]) - 1]
            if start in row_at and group_code in ("", row_at[start][0]):
                group_code, row = row_at[start]
        ids[(f["rule"], was.get(group_code, group_code), row)] += 1
    return ids, parsed


def new_findings(data, result, encoding=None, **check):
    """The findings of the fixed text that the input lacked, less those a rename announces."""
    before = ok(native.run_check(data=data, include_warnings=True, encoding=encoding, **check))
    after = ok(native.run_check(data=result["fixed"], include_warnings=True, **check))
    old, parsed = finding_ids(data, before["findings"], encoding)
    new, _ = finding_ids(result["fixed"], after["findings"], source_order=parsed["group_order"])
    heading_lines = {g["heading_line"]: code for code, g in parsed["groups"].items()}
    renamed = {heading_lines.get(a["line"]) for a in result["applied"] if a["kind"] == "rename_duplicate_heading"}
    return {k: n for k, n in (new - old).items()
            if not (renamed and (k[0] == "AGS Format Rule 18" or (k[0] in RENAME_FOLLOWERS and k[1] in renamed)))}


def loca_rows(*rows):
    return group("LOCA", ["LOCA_ID", "LOCA_REM"], rows, types=["ID", "X"])


def geol(*ids):
    rows = [[i, f"{n}.00", f"{n + 1}.00"] for n, i in enumerate(ids)]
    return group("GEOL", ["LOCA_ID", "GEOL_TOP", "GEOL_BASE"], rows, units=["", "m", "m"], types=["ID", "2DP", "2DP"])


DCP_HEADINGS = ["LOCA_ID", "DCPG_DATE", "DCPG_TESN", "DCPG_DPTH"]


def dcp(parent_date, child_date, child_unit):
    """LOCA BH1; a DCPG test dated `parent_date` under yyyy-mm-dd; three DCPT rows naming it
    with `child_date` under `child_unit`."""
    return document(
        HEAD, group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
        group("DCPG", DCP_HEADINGS, [["BH1", parent_date, "1", "0.00"]], units=["", "yyyy-mm-dd", "", "m"],
              types=["ID", "DT", "X", "2DP"]),
        group("DCPT", DCP_HEADINGS + ["DCPT_CBLO"], [["BH1", child_date, "1", "0.00", str(n)] for n in range(3)],
              units=["", child_unit, "", "m", ""], types=["ID", "DT", "X", "2DP", "0DP"]))


SAMP_KEY = ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"]


def lnmc(parent_type, parent_top, child_top):
    """SAMP (its SAMP_TOP under `parent_type`) and one LNMC specimen of it (2DP)."""
    return document(
        HEAD, abbr(("SAMP_TYPE", "U")), group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
        group("SAMP", SAMP_KEY, [["BH1", parent_top, "R1", "U", "S1"]], units=["", "m", "", "", ""],
              types=["ID", parent_type, "X", "PA", "ID"]),
        group("LNMC", SAMP_KEY + ["SPEC_REF", "SPEC_DPTH"], [["BH1", child_top, "R1", "U", "S1", "1", "1.50"]],
              units=["", "m", "", "", "", "", "m"], types=["ID", "2DP", "X", "PA", "ID", "X", "2DP"]))


def linked(boreholes, samps, specs=()):
    """LOCA rows `boreholes`; SAMP rows and their LNMC specimens given as (LOCA_ID, SAMP_TOP),
    SAMP_TOP under 2DP in both."""
    units, types = ["", "m", "", "", ""], ["ID", "2DP", "X", "X", "ID"]
    samp = group("SAMP", SAMP_KEY, [[loca, top, "R1", "U", "S1"] for loca, top in samps], units=units, types=types)
    lnmc = group("LNMC", SAMP_KEY + ["SPEC_REF", "SPEC_DPTH"], [[loca, top, "R1", "U", "S1", "1", "1.50"]
                                                             for loca, top in specs],
                 units=units + ["", "m"], types=types + ["X", "2DP"])
    return document(HEAD, group("LOCA", ["LOCA_ID"], [[i] for i in boreholes], types=["ID"]), samp,
                    *([lnmc] if specs else []))


# (source, fix_file arguments, the rule whose finding stays (none: none does), the KEY text
# every row keeps)
ORPHAN_CASES = {
    # Only the curly quote is an error, but the row's fix makes every character ASCII: the
    # remark's is, the KEY cell's is held back (and listed), and no error is left.
    "typography of a parent row": (document(HEAD, loca_rows(["Tranchée 1", "client’s note"]),
                                            geol("Tranchée 1", "Tranchée 1")),
                                   {"include_risky": True}, None, "Tranchée 1"),
    # The children hold the same text under a unit of their own.
    "a date fix of a parent KEY cell": (dcp("16/11/2015", "16/11/2015", "dd/mm/yyyy"), {}, "AGS Format Rule 8",
                                        "16/11/2015"),
    "a number fix of a child's copy of the parent's KEY": (lnmc("X", "1.5", "1.5"), {}, "AGS Format Rule 8",
                                                           '"1.5"'),
}


@pytest.mark.parametrize("source, kwargs, stays, kept", ORPHAN_CASES.values(), ids=ORPHAN_CASES.keys())
def test_a_fix_that_would_orphan_rows_is_held_back(source, kwargs, stays, kept):
    data = source.encode()
    result = ok(native.fix_file(data=data, **kwargs))
    assert result["fixed"].count(kept.encode()) == data.count(kept.encode())
    assert result["skipped_json"] != "[]"
    found = residual(result)
    assert (stays is None or stays in found) and "AGS Format Rule 10c" not in found
    assert found == check_findings(result)
    assert new_findings(data, result) == {}


# (source, the kinds applied): the KEY cells change alike in one call, or the parent's
# KEY changes to what its children already hold.
FOLLOWED_CASES = {
    "parent and children made ASCII alike": (document(HEAD, loca_rows(["BH–1", "r"]), geol("BH–1", "BH–1")),
                                             ["normalize_typography"] * 3),
    "a parent date fixed to its children's": (dcp("16/11/2015", "2015-11-16", "yyyy-mm-dd"),
                                              ["canonicalize_datetime"]),
    "parent and child numbers fixed alike": (lnmc("2DP", "1.5", "1.5"), ["reformat_numeric"] * 2),
    "a borehole, its sample and specimen made ASCII alike": (
        linked(["BH‘1"], [("BH‘1", "1.50")], [("BH‘1", "1.50")]), ["normalize_typography"] * 3),
}


@pytest.mark.parametrize("source, applied", FOLLOWED_CASES.values(), ids=FOLLOWED_CASES.keys())
def test_a_key_cell_changes_where_its_references_change_alike(source, applied):
    data = source.encode()
    result = ok(native.fix_file(data=data, include_risky=True))
    assert kinds(result) == applied
    assert "AGS Format Rule 10c" not in residual(result)
    assert new_findings(data, result) == {}


def test_a_held_back_fix_leaves_the_other_fixes_of_its_pass_alone():
    source = dcp("16/11/2015", "16/11/2015", "dd/mm/yyyy").replace('"0.00","0"', '"0.0","0"')
    result = ok(native.fix_file(text=source))
    assert kinds(result) == ["reformat_numeric"]
    assert "AGS Format Rule 8" in residual(result) and "AGS Format Rule 10c" not in residual(result)
    assert new_findings(source.encode(), result) == {}


# (source, risky_available without risky fixes, the kinds applied with them)
RISKY_CASES = {
    "a parent row's typography, its KEY cell held back": (ORPHAN_CASES["typography of a parent row"][0], 1,
                                                          ["normalize_typography"]),
    "typography that would merge KEY values": (
        document(HEAD, abbr(("LOCA_TYPE", "CP")), remarks(["BH–1", "CP", "1.00", "r"], ["BH-1", "CP", "2.00", "r"])),
        0, []),
    "a remark's typography": (document(HEAD, abbr(("LOCA_TYPE", "CP")), remarks(["BH1", "CP", "1.00", "it’s"])),
                              1, ["normalize_typography"]),
    # Its label announces Rule 9, and Rules 7, 18 and 19b follow...
    "a rename": (document(HEAD, group("LOCA", ["LOCA_ID", "LOCA_ID"], [["BH1", "BH1"]], types=["ID", "ID"])),
                 1, ["rename_duplicate_heading"]),
    # ... but a name longer than nine characters (Rule 19a) is not announced.
    "a rename to a name too long": (
        document(HEAD, group("LOCA", ["LOCA_ID", "LOCA_NATE", "LOCA_NATE"], [["BH1", "1.00", "1.00"]],
                             units=["", "m", "m"], types=["ID", "2DP", "2DP"])), 0, []),
}


@pytest.mark.parametrize("source, available, applied", RISKY_CASES.values(), ids=RISKY_CASES.keys())
def test_risky_available_counts_only_fixes_the_guards_would_apply(source, available, applied):
    held = ok(native.fix_file(text=source))
    assert held["applied"] == [] and held["risky_available"] == available
    taken = ok(native.fix_file(text=source, include_risky=True))
    assert kinds(taken) == applied and taken["risky_available"] == 0


def risky_applied(result):
    return sum(a["risk"] == "risky" for a in result["applied"])


@pytest.mark.parametrize("line_end", ["\r\n", "\n"], ids=["CRLF", "LF"])
def test_a_rename_held_back_leaves_the_other_fixes_of_its_pass_alone(line_end):
    # GEOL_STAT_1 would break Rule 19a, so the rename is held back; the curly
    # quote leaves both copies of the LOCA_ID alike, and those two fixes add
    # nothing, whether or not a line-end fix shares their pass.
    geol = group("GEOL", ["LOCA_ID", "GEOL_TOP", "GEOL_STAT", "GEOL_STAT"], [["BH1’", "1.00", "a", "b"]],
                 units=["", "m", "", ""], types=["ID", "2DP", "X", "X"])
    source = document(HEAD, group("LOCA", ["LOCA_ID"], [["BH1’"]], types=["ID"]), geol).replace("\r\n", line_end)
    taken = ok(native.fix_file(text=source, include_risky=True))
    assert [k for k in kinds(taken) if k != "normalize_crlf"] == ["normalize_typography"] * 2
    assert "AGS Format Rule 19a" not in residual(taken) and "AGS Format Rule 7" in residual(taken)
    assert new_findings(source.encode(), taken) == {}
    held = ok(native.fix_file(text=source))
    assert held["risky_available"] == risky_applied(taken) == 2


# ---- a child keeps its parent -----------------------------------------------


def scheduled(boreholes, sample):
    """LOCA rows `boreholes`; a SAMP row of borehole `sample` (SAMP_TYPE a declared PA code);
    a testing schedule (LBSG) and one LBST row naming that sample, whose dictionary parent is
    the schedule, not the sample."""
    key = [sample, "1.50", "R1", "U", "S1"]
    units, types = ["", "m", "", "", ""], ["ID", "2DP", "X", "PA", "ID"]
    return document(HEAD, abbr(("SAMP_TYPE", "U")), group("LOCA", ["LOCA_ID"], [[i] for i in boreholes], types=["ID"]),
                    group("SAMP", SAMP_KEY, [key], units=units, types=types),
                    group("LBSG", ["LBSG_REF"], [["SCH1"]], types=["X"]),
                    group("LBST", SAMP_KEY + ["LBSG_REF", "LBST_TEST"], [key + ["SCH1", "MC"]],
                          units=units + ["", ""], types=types + ["X", "X"]))


# (source, fix_file arguments): every fix is held back, the parent's and its children's.
KEPT_WITH_PARENT = {
    # BH‘1 made ASCII would equal BH'1: the sample's copy stays with it.
    "a parent's typography that would merge KEYs": (linked(["BH‘1", "BH'1"], [("BH‘1", "1.50")]),
                                                    {"include_risky": True}),
    # ... and the specimen's copy stays with the sample's.
    "a grandchild behind a child held back": (linked(["BH‘1", "BH'1"], [("BH‘1", "1.50")], [("BH‘1", "1.50")]),
                                              {"include_risky": True}),
    # A safe fix: SAMP's 1.5 would equal its neighbour's 1.50, which the specimen's fix would name.
    "a parent's number fix that would merge KEYs": (
        linked(["BH1"], [("BH1", "1.5"), ("BH1", "1.50")], [("BH1", "1.5")]), {}),
    # The other way: the parent made ASCII while its sample's fix is held back (it would
    # equal the sample of BH'1, which has no parent).
    "a child held back by the KEY guard": (linked(["BH‘1"], [("BH‘1", "1.50"), ("BH'1", "1.50")]),
                                           {"include_risky": True}),
    # A row names the rows whose KEY headings it holds, not only its parent: the schedule
    # row's copy of the sample's KEY stays with the sample's, held back with its borehole's.
    "a reference that is not a parent link": (scheduled(["BH‘1", "BH'1"], "BH‘1"), {"include_risky": True}),
}


@pytest.mark.parametrize("source, kwargs", KEPT_WITH_PARENT.values(), ids=KEPT_WITH_PARENT.keys())
def test_a_child_row_is_never_moved_to_another_parent(source, kwargs):
    data = source.encode()
    result = ok(native.fix_file(data=data, **kwargs))
    assert kinds(result) == [] and result["fixed"] == data
    # Held back together, the risky fixes are counted by neither.
    assert ok(native.fix_file(data=data))["risky_available"] == 0


def test_a_recode_is_held_back_only_for_the_findings_its_own_edits_make():
    # Rounding SAMP's 1.5 under 2DP would orphan the specimen, whose copy stands
    # under X: that finding is the number fix's. The recode rewrites both rows alike.
    source = document(
        HEAD, abbr(("SAMP_TYPE", "U"), ("SAMP_TYPE", "u")), group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
        group("SAMP", SAMP_KEY, [["BH1", "1.5", "R1", "u", "S1"]], units=["", "m", "", "", ""],
              types=["ID", "2DP", "X", "PA", "ID"]),
        group("LNMC", SAMP_KEY, [["BH1", "1.5", "R1", "u", "S1"]], units=["", "m", "", "", ""],
              types=["ID", "X", "X", "PA", "ID"]))
    # The rounding, held back with the specimen that names the sample, is listed.
    rounding = {"heading": "SAMP_TOP", "codes": ["1.5"], "target": "1.50", "group": "SAMP",
                "key": ["BH1", "1.5", "R1", "U", "S1"]}
    for kwargs, skipped in (({}, [rounding]), ({"exclude": ["8"]}, [])):
        result = ok(native.fix_file(text=source, recode={"SAMP_TYPE": {"u": "U"}}, **kwargs))
        assert json.loads(result["skipped_json"]) == skipped, kwargs
        assert [a["label"] for a in result["applied"]] == [
            'Rewrite ABBR code as asked: "u" → "U" under SAMP_TYPE (2 cells, 1 ABBR row removed, Rule 16)']
        assert [r[1:] for r in cells(result["fixed"].decode()) if r[:1] == ["DATA"] and r[1:2] == ["BH1"]][1:] == [
            ["BH1", "1.5", "R1", "U", "S1"]] * 2
        # The rounding is held back (or left out) and its finding stays.
        assert [f["desc"] for f in residual(result)["AGS Format Rule 8"]] == [
            'Value "1.5" in SAMP_TOP does not match its declared TYPE "2DP".']
        assert "AGS Format Rule 10c" not in residual(result)
        assert new_findings(source.encode(), result) == {}


def test_a_finding_on_a_row_no_fix_edits_holds_back_only_the_fixes_that_make_it():
    # Made ASCII, S​2 would repeat the second row's ID: the findings stand on both rows, and only
    # the typography fix makes them. The third row's rounding and trim touch neither the ID nor
    # its rows and are applied.
    source = document(HEAD, abbr(("SAMP_TYPE", "B")),
                      group("SAMP", ["SAMP_TYPE", "SAMP_ID", "SAMP_BASE"],
                            [["X", "S\u200b2", "1.00"], ["Y", "S2", "1.00"], [" B", "S5", "1.5"]],
                            units=["", "", "m"], types=["PA", "ID", "2DP"]))
    result = ok(native.fix_file(text=source, include_risky=True))
    assert [a["label"] for a in result["applied"]] == [
        'Reformat "1.5" → "1.50" to match TYPE 2DP (Rule 8)',
        'Trim the whitespace around abbreviation " B" → "B" under SAMP_TYPE (1 cell, Rule 16)']
    assert json.loads(result["skipped_json"]) == [
        {"heading": "SAMP_ID", "codes": ["S\u200b2"], "target": "S2", "group": "SAMP", "key": ["X", "S\u200b2"]}]
    assert [r[1:] for r in cells(result["fixed"].decode()) if r[:1] == ["DATA"]][-3:] == [
        ["X", "S\u200b2", "1.00"], ["Y", "S2", "1.00"], ["B", "S5", "1.50"]]
    assert new_findings(source.encode(), result) == {}
    assert ok(native.fix_file(data=result["fixed"], include_risky=True))["applied"] == []


# ---- a recode held back is listed --------------------------------------------


def specimens(samp_type, lnmc_type, twin=False):
    """LOCA (its LOCA_TYPE `cp`), one SAMP row and one LNMC specimen of it, whose SAMP_TYPE `u`
    stands under `samp_type` and `lnmc_type`; with `twin`, a second SAMP row of type `U`."""
    return document(
        HEAD, abbr(("LOCA_TYPE", "cp"), ("SAMP_TYPE", "u")),
        group("LOCA", ["LOCA_ID", "LOCA_TYPE"], [["BH1", "cp"]], types=["ID", "PA"]),
        group("SAMP", SAMP_KEY, [["BH1", "1.50", "R1", "u", "S1"]] + [["BH1", "1.50", "R1", "U", "S1"]] * twin,
              units=["", "m", "", "", ""], types=["ID", "2DP", "X", samp_type, "ID"]),
        group("LNMC", SAMP_KEY + ["SPEC_REF", "SPEC_DPTH"], [["BH1", "1.50", "R1", "u", "S1", "1", "1.50"]],
              units=["", "m", "", "", "", "", "m"], types=["ID", "2DP", "X", lnmc_type, "ID", "X", "2DP"]))


# (source, the group and KEY values of the row whose KEY or whose children hold the recode back)
HELD_RECODES = {
    # The specimen keeps "u" under its own TYPE X: SAMP's row would lose its child.
    "its children keep the code": (specimens("PA", "X"), "SAMP", ["BH1", "1.50", "R1", "u", "S1"]),
    # Only the specimen's copy is an abbreviation: it would lose its parent.
    "its parent keeps the code": (specimens("X", "PA"), "LNMC", ["BH1", "1.50", "R1", "u", "S1", "1", "1.50"]),
    # ... or be moved to the sample of type U, with no finding to tell.
    "another parent holds the target": (specimens("X", "PA", twin=True), "LNMC",
                                        ["BH1", "1.50", "R1", "u", "S1", "1", "1.50"]),
}


@pytest.mark.parametrize("source, group_code, key", HELD_RECODES.values(), ids=HELD_RECODES.keys())
def test_a_recode_the_orphan_guard_holds_back_is_listed_and_the_others_applied(source, group_code, key):
    result = ok(native.fix_file(text=source, recode={"SAMP_TYPE": {"u": "U"}, "LOCA_TYPE": {"cp": "CP"}}))
    assert json.loads(result["skipped_json"]) == [
        {"heading": "SAMP_TYPE", "codes": ["u"], "target": "U", "group": group_code, "key": key}]
    assert [a["label"] for a in result["applied"]] == [
        'Rewrite ABBR code as asked: "cp" → "CP" under LOCA_TYPE (1 cell, 0 ABBR rows removed, Rule 16)']
    rows = cells(result["fixed"].decode())
    assert ["DATA", "BH1", "CP"] in rows and ["DATA", "BH1", "1.50", "R1", "u", "S1"] in rows
    assert "AGS Format Rule 10c" not in residual(result)
    assert new_findings(source.encode(), result) == {}


ERES_KEY = SAMP_KEY + ["SPEC_REF", "SPEC_DPTH", "ERES_CODE", "ERES_METH", "ERES_MATX", "ERES_RTYP"]


def results(*samples):
    """ABBR rows ES (its description with a line break) and EW under SAMP_TYPE, and an ERES row
    per (SAMP_TOP, SAMP_TYPE) of `samples`, alike otherwise."""
    return document(
        HEAD, group("ABBR", ["ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"],
                    [["SAMP_TYPE", "ES", "environmental\r\nsoil"], ["SAMP_TYPE", "EW", "water"]]),
        group("ERES", ERES_KEY, [["BH1", top, "R1", code, "S1", "1", "0.50", "PH", "M", "SOIL", "T"]
                                 for top, code in samples],
              units=["", "m", "", "", "", "", "m", "", "", "", ""],
              types=["ID", "2DP", "X", "PA", "ID", "X", "2DP", "PA", "X", "PA", "PA"]))


def test_a_recode_is_held_back_only_by_the_fix_that_merges_keys():
    # The two rows differ only by SAMP_TOP: rounding 0.5 alone would make their KEYs
    # equal, and is held back; the recode rewrites both rows alike and is carried out
    # (the ABBR row with the line break goes, as EW is declared already).
    # The rounding is listed with its row as the recode leaves it.
    source = results(("0.50", "ES"), ("0.5", "ES"))
    result = ok(native.fix_file(text=source, recode={"SAMP_TYPE": {"ES": "EW"}}))
    assert json.loads(result["skipped_json"]) == [
        {"heading": "SAMP_TOP", "codes": ["0.5"], "target": "0.50", "group": "ERES",
         "key": ["BH1", "0.5", "R1", "EW", "S1", "1", "0.50", "PH", "M", "SOIL", "T"]}]
    assert [a["label"] for a in result["applied"]] == [
        'Rewrite ABBR code as asked: "ES" → "EW" under SAMP_TYPE (2 cells, 1 ABBR row removed, Rule 16)']
    rows = [r[1:] for r in cells(result["fixed"].decode()) if r[:1] == ["DATA"]]
    assert rows[-3:] == [["SAMP_TYPE", "EW", "water"]] + [
        ["BH1", top, "R1", "EW", "S1", "1", "0.50", "PH", "M", "SOIL", "T"] for top in ("0.50", "0.5")]
    assert [f["desc"] for f in residual(result)["AGS Format Rule 8"]] == [
        'Value "0.5" in SAMP_TOP does not match its declared TYPE "2DP".']
    assert "AGS Format Rule 6" not in residual(result)
    assert ok(native.fix_file(data=result["fixed"]))["applied"] == []
    assert new_findings(source.encode(), result) == {}


def test_a_recode_the_key_guard_holds_back_is_listed_with_its_row():
    # Rounding 0.5 and recoding ES would together make the two rows' KEYs equal: the
    # rounding comes first in plan order and stands; the recode, judged again on the text
    # the rounding leaves, would give the first row the KEY values the second now holds, and
    # is listed with them; the line break, no longer in its way, is folded.
    source = results(("0.50", "ES"), ("0.5", "EW"))
    result = ok(native.fix_file(text=source, recode={"SAMP_TYPE": {"ES": "EW"}}))
    assert json.loads(result["skipped_json"]) == [
        {"heading": "SAMP_TYPE", "codes": ["ES"], "target": "EW", "group": "ERES",
         "key": ["BH1", "0.50", "R1", "EW", "S1", "1", "0.50", "PH", "M", "SOIL", "T"]}]
    assert kinds(result) == ["strip_embedded_cr", "reformat_numeric"]
    assert ok(native.fix_file(data=result["fixed"]))["applied"] == []
    assert new_findings(source.encode(), result) == {}


DICT_HEADINGS = ["DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_DTYP", "DICT_DESC", "DICT_PGRP"]


def test_a_recode_held_back_for_findings_on_no_row_of_its_own_is_listed_with_a_row_holding_the_code():
    # Rewriting DICT_TYPE GROUP would leave the group TSTG undefined: the new findings
    # stand on TSTG, not on a row the recode edits; the entry names the DICT row holding it.
    source = document(
        HEAD, abbr(("DICT_TYPE", "GROUP"), ("DICT_TYPE", "HEADING"), ("DICT_STAT", "KEY"), ("DICT_STAT", "OTHER")),
        group("DICT", DICT_HEADINGS, [["GROUP", "TSTG", "", "", "", "Tests", "LOCA"],
                                      ["HEADING", "TSTG", "LOCA_ID", "KEY", "ID", "Location", ""],
                                      ["HEADING", "TSTG", "TSTG_VAL", "OTHER", "X", "Value", ""]],
              types=["PA", "X", "X", "PA", "X", "X", "X"]),
        group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
        group("TSTG", ["LOCA_ID", "TSTG_VAL"], [["BH1", "v"]], types=["ID", "X"]))
    result = ok(native.fix_file(text=source, recode={"DICT_TYPE": {"GROUP": "GRP"}}))
    assert json.loads(result["skipped_json"]) == [
        {"heading": "DICT_TYPE", "codes": ["GROUP"], "target": "GRP", "group": "DICT", "key": ["GROUP", "TSTG", ""]}]
    assert result["applied"] == [] and result["fixed"] == source.encode()


def drilled(first_type, second_type):
    """LOCA rows BH1-A and BH1‐A (U+2010), which the typography fix would make one, and an
    HDPH row of each whose HDPH_TYPE (a KEY) holds `first_type` and `second_type`."""
    return document(
        HEAD, group("ABBR", ["ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"], [["HDPH_TYPE", "CP", "Cable percussion"]]),
        group("LOCA", ["LOCA_ID"], [["BH1-A"], ["BH1‐A"]], types=["ID"]),
        group("HDPH", ["LOCA_ID", "HDPH_TOP", "HDPH_BASE", "HDPH_TYPE"],
              [["BH1-A", "0.00", "1.00", first_type], ["BH1‐A", "0.00", "1.00", second_type]],
              units=["", "m", "m", ""], types=["ID", "2DP", "2DP", "PA"]))


@pytest.mark.parametrize("risky", [False, True], ids=["safe", "risky"])
@pytest.mark.parametrize("first_type, second_type", [("CP", " CP"), ("CP", "CP"), (" CP", " CP")])
def test_a_held_back_fix_holds_back_its_own_cells_only(first_type, second_type, risky):
    # With risky fixes, the second borehole's typography fix (and its HDPH row's, linked
    # to it) would make two KEYs equal and is held back; the trim and the recode of the
    # HDPH_TYPE cells are carried out as they are without it.
    # The typography fixes held back are listed with their rows as the recode leaves them.
    source = drilled(first_type, second_type)
    result = ok(native.fix_file(text=source, recode={"HDPH_TYPE": {"CP": "cp"}}, include_risky=risky))
    made_ascii = {"heading": "LOCA_ID", "codes": ["BH1‐A"], "target": "BH1-A"}
    assert json.loads(result["skipped_json"]) == [
        {**made_ascii, "group": "LOCA", "key": ["BH1‐A"]},
        {**made_ascii, "group": "HDPH", "key": ["BH1‐A", "0.00", "1.00", "cp"]}] * risky
    rows = [r[1:] for r in cells(result["fixed"].decode()) if r[:1] == ["DATA"]]
    assert rows[-5:] == [["HDPH_TYPE", "cp", "Cable percussion"], ["BH1-A"], ["BH1‐A"],
                         ["BH1-A", "0.00", "1.00", "cp"], ["BH1‐A", "0.00", "1.00", "cp"]]
    assert "normalize_typography" not in kinds(result) and "recode_abbreviation" in kinds(result)
    assert new_findings(source.encode(), result) == {}


def test_a_recode_is_held_back_whole_where_a_cell_keeps_the_code():
    # Trimming " CP" would make the two rows' KEYs equal, so it is held back (and listed):
    # the recode would leave that cell holding the code (white space aside) that ABBR no
    # longer declares. It is held back whole and listed with that row.
    source = document(
        HEAD, group("ABBR", ["ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"], [["HDPH_TYPE", "CP", "Cable percussion"]]),
        group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
        group("HDPH", ["LOCA_ID", "HDPH_TOP", "HDPH_BASE", "HDPH_TYPE"],
              [["BH1", "0.00", "1.00", " CP"], ["BH1", "0.00", "1.00", "CP"]],
              units=["", "m", "m", ""], types=["ID", "2DP", "2DP", "PA"]))
    for risky in (False, True):
        result = ok(native.fix_file(text=source, recode={"HDPH_TYPE": {"CP": "cp"}}, include_risky=risky))
        assert json.loads(result["skipped_json"]) == [
            {"heading": "HDPH_TYPE", "codes": ["CP"], "target": "cp", "group": "HDPH",
             "key": ["BH1", "0.00", "1.00", " CP"]},
            {"heading": "HDPH_TYPE", "codes": [" CP"], "target": "CP", "group": "HDPH",
             "key": ["BH1", "0.00", "1.00", " CP"]}]
        assert result["applied"] == [] and result["fixed"] == source.encode()


# ---- the emit's autofix --------------------------------------------------------


def finding_places(findings_json):
    return collections.Counter((rule, f["group"], f.get("line")) for rule, found in json.loads(findings_json).items()
                               for f in found)


def test_the_emit_autofix_leaves_no_finding_that_report_mode_lacks():
    # SAMP_TOP 1.5 is SAMP's KEY under 2DP, and its LNMC specimen's copy under
    # X: rounding SAMP's would orphan the specimen, so it is held back and its
    # finding stays; the specimen's own depth is fixed beside it.
    pa = pytest.importorskip("pyarrow")
    key = {"LOCA_ID": ["BH1"], "SAMP_TOP": ["1.5"], "SAMP_REF": ["R1"], "SAMP_TYPE": ["U"], "SAMP_ID": ["S1"]}
    tables = [("LOCA", pa.table({"LOCA_ID": ["BH1"]})), ("SAMP", pa.table(key)),
              ("LNMC", pa.table({**key, "SPEC_REF": ["1"], "SPEC_DPTH": ["2.5"]}))]
    emit = functools.partial(native.emit_ags4_from_arrow, tables, edition="4.1.1", types={"LNMC": {"SAMP_TOP": "X"}})
    _, report_json, _, _ = emit(mode="report")
    data, fixed_json, applied, count = emit(mode="autofix")
    assert count == 1 and [a["label"] for a in applied] == ['Reformat "2.5" → "2.50" to match TYPE 2DP (Rule 8)']
    assert [r[1:3] for r in cells(data.decode()) if r[:1] == ["DATA"] and r[1:2] == ["BH1"]] == [
        ["BH1"], ["BH1", "1.5"], ["BH1", "1.5"]]
    assert finding_places(fixed_json) - finding_places(report_json) == {}
    found = json.loads(fixed_json)
    assert "AGS Format Rule 10c" not in found
    assert [f["desc"] for f in found["AGS Format Rule 8"]] == [
        'Value "1.5" in SAMP_TOP does not match its declared TYPE "2DP".']


def test_the_emit_autofix_keeps_a_specimen_with_its_sample():
    # Rounding the specimen's 1.5 would name the other sample (1.50), whose own
    # 1.5 cannot be rounded: the two samples' KEYs would be equal.
    pa = pytest.importorskip("pyarrow")
    key = {"LOCA_ID": ["BH1"] * 2, "SAMP_TOP": ["1.5", "1.50"], "SAMP_REF": ["R1"] * 2, "SAMP_TYPE": ["U"] * 2,
           "SAMP_ID": ["S1"] * 2}
    tables = [("LOCA", pa.table({"LOCA_ID": ["BH1"]})), ("SAMP", pa.table(key)),
              ("LNMC", pa.table({**{k: v[:1] for k, v in key.items()}, "SPEC_REF": ["1"], "SPEC_DPTH": ["2.50"]}))]
    emit = functools.partial(native.emit_ags4_from_arrow, tables, edition="4.1.1")
    _, report_json, _, _ = emit(mode="report")
    data, fixed_json, applied, count = emit(mode="autofix")
    assert count == 0 and applied == []
    assert ["DATA", "BH1", "1.5", "R1", "U", "S1", "1", "2.50"] in cells(data.decode())
    assert finding_places(fixed_json) == finding_places(report_json)


# ---- over the corpus, with faults put in ----------------------------------------

FIRST_LOCA_ROW = re.compile(r'^"GROUP","LOCA"(?:\r?\n.*?)*?\r?\n(?P<row>"DATA","(?P<id>[^"]*)".*")\r?$', re.M)


def inject_faults(text):
    """The text with three faults where it has room for them: a double quote in the first
    date unit (every date under it then calls for a fix in the unit's shape), the first
    ISO date of a DATA row written day first, and a curly quote in the first LOCA row,
    whose LOCA_ID then ends in "é" there and in every cell that holds it (an é is no
    error, but the row's fix would make it ASCII)."""
    out, faults = text, 0
    unit = re.search(r'^"UNIT",.*?"yyyy-mm-dd"', out, re.M)
    if unit:
        out = out[:unit.end() - 1] + '""' + out[unit.end() - 1:]
        faults += 1
    date = re.search(r'^"DATA",.*?"(\d{4})-(\d\d)-(1[3-9]|2\d)"', out, re.M)
    if date:
        out = out[:date.start(1)] + f"{date[3]}/{date[2]}/{date[1]}" + out[date.end(3):]
        faults += 1
    loca = FIRST_LOCA_ROW.search(out)
    if loca and loca["id"]:
        out = out.replace(f'"{loca["id"]}"', f'"{loca["id"]}é"')
        row = FIRST_LOCA_ROW.search(out)
        out = out[:row.end("row") - 1] + "’" + out[row.end("row") - 1:]
        faults += 1
    return out, faults


def with_a_duplicate_heading(text):
    """The text with LOCA's last heading named as the one before it (where LOCA has three or
    more headings): the rename that fixes it may give a name too long for Rule 19a, which
    holds it back, beside the fault inject_faults puts in LOCA's first row."""
    heading = re.search(r'^("HEADING","LOCA_ID",(?:"[^"]*",)*)("[^"]*"),("[^"]*")(\r?)$', text, re.M)
    if not heading:
        return text, 0
    return text[:heading.start(3)] + heading[2] + text[heading.end(3):], 1


def over_the_corpus(test):
    """`test` for each corpus file, skipped when the shared corpus is not present."""
    test = pytest.mark.parametrize("path", CORPUS_FILES, ids=[p.name for p in CORPUS_FILES])(test)
    return pytest.mark.skipif(not CORPUS_FILES, reason="shared corpus not present")(test)


def corpus_source(path):
    data = path.read_bytes()
    try:
        return data.decode("utf-8"), None
    except UnicodeDecodeError:
        return data.decode("cp1252"), "windows-1252"


def a_recode(data, encoding):
    """A recode map for the first code in a PA column of the text (outside ABBR): that code
    to a new one; none when no PA column holds a code."""
    parsed = ok(native.parse_primitives(data=data, **({"encoding": encoding} if encoding else {})))
    for code in parsed["group_order"]:
        g = parsed["groups"][code]
        if code == "ABBR":
            continue
        for c, (heading, type_) in enumerate(zip(g["headings"], g["types"])):
            values = [row["values"][c] for row in g["rows"] if c < len(row["values"])]
            used = [v for v in values if v.strip() == v and v and "+" not in v]
            if type_.strip() == "PA" and used:
                return {heading: {used[0]: used[0] + "R"}}
    return None


def with_faults_put_in(path, put_in):
    """A corpus file's bytes with faults put in by `put_in` (text -> (text, faults put in)),
    its encoding and fix_file's options for it; skips a file with no room for a fault."""
    text, encoding = corpus_source(path)
    faulty, faults = put_in(text)
    if not faults:
        pytest.skip("no room for a fault")
    return faulty.encode(encoding or "utf-8", errors="replace"), encoding, {"encoding": encoding} if encoding else {}


@over_the_corpus
def test_no_fix_adds_a_finding_to_a_corpus_file_with_faults_put_in(path):
    # ... a recode held back is listed with a row, and fixing the fixed text again (the
    # same options, no recode) applies nothing.
    data, encoding, read = with_faults_put_in(path, inject_faults)
    recode = a_recode(data, encoding)
    runs = [{}, {"include_risky": True}] + [{"recode": recode}, {"recode": recode, "include_risky": True}] * bool(recode)
    for options in runs:
        result = ok(native.fix_file(data=data, **options, **read))
        assert new_findings(data, result, encoding) == {}, kinds(result)
        assert residual(result) == check_findings(result)
        assert all(skip["group"] for skip in json.loads(result["skipped_json"])), result["skipped_json"]
        again = ok(native.fix_file(data=result["fixed"], include_risky=options.get("include_risky", False)))
        assert again["applied"] == [], (options, kinds(again))


def with_a_twin_borehole(text):
    """The text with the first LOCA row's LOCA_ID ending in a curly quote in every cell that
    holds it, and after that row a copy of it whose LOCA_ID ends in a straight one: making
    the first ASCII would make the two rows' KEYs equal, so it is held back, and so must be
    every fix of a cell that names it, its samples' and what names them included."""
    loca = FIRST_LOCA_ROW.search(text)
    if not loca or not loca["id"]:
        return text, 0
    ident, end = loca["id"], loca.end("row")
    twin = loca["row"].replace(f'"{ident}"', f'"{ident}\'"', 1)
    line_end = "\r\n" if text[end:end + 1] == "\r" else "\n"
    out = text[:end] + line_end + twin + text[end:]
    return out.replace(f'"{ident}"', f'"{ident}‘"'), 1


@functools.cache
def key_headings(edition):
    """Each standard group's KEY headings in `edition`."""
    groups = json.loads(native.registry_dictionary_json(edition))["groups"]
    return {g["code"]: [h["name"] for h in g["headings"] if "KEY" in h["status"]] for g in groups}


def references(data, edition, encoding):
    """{(group, row, named group): the rows of the named group that the row names}: a row names
    the rows of another group whose KEY values its cells under those headings hold."""
    groups = ok(native.parse_primitives(data=data, **({"encoding": encoding} if encoding else {})))["groups"]
    keys = key_headings(edition)
    out = {}
    for named, target in groups.items():
        names = keys.get(named)
        if not names or not set(names) <= set(target["headings"]):
            continue
        by_key = collections.defaultdict(list)
        for i, row in enumerate(target["rows"]):
            by_key[tuple(row["values"][target["headings"].index(n)] for n in names)].append(i)
        for code, g in groups.items():
            if code == named or not set(names) <= set(g["headings"]):
                continue
            at = [g["headings"].index(n) for n in names]
            for r, row in enumerate(g["rows"]):
                values = tuple(row["values"][c] if c < len(row["values"]) else "" for c in at)
                out[(code, r, named)] = by_key.get(values, [])
    return out


@over_the_corpus
def test_every_reference_names_the_same_row_after_fixing_a_corpus_file_with_a_collision_put_in(path):
    data, encoding, read = with_faults_put_in(path, with_a_twin_borehole)
    for risky in (False, True):
        result = ok(native.fix_file(data=data, include_risky=risky, **read))
        before = references(data, result["dict_version"], encoding)
        after = references(result["fixed"], result["dict_version"], None)
        moved = {ref: (rows, after.get(ref)) for ref, rows in before.items() if rows and after.get(ref) != rows}
        assert moved == {}, kinds(result)


@over_the_corpus
def test_risky_available_is_what_include_risky_applies_to_a_corpus_file_with_faults_put_in(path):
    text, encoding = corpus_source(path)
    faulty, faults = inject_faults(text)
    faulty, duplicated = with_a_duplicate_heading(faulty)
    if not faults + duplicated:
        pytest.skip("no room for a fault")
    options = {"encoding": encoding} if encoding else {}
    for line_end in ("\r\n", "\n"):
        data = re.sub(r"\r?\n", line_end, faulty).encode(encoding or "utf-8", errors="replace")
        taken = ok(native.fix_file(data=data, include_risky=True, **options))
        assert ok(native.fix_file(data=data, **options))["risky_available"] == risky_applied(taken), kinds(taken)
        assert new_findings(data, taken, encoding) == {}, kinds(taken)


# ---- whom a row names, and what the guard costs ----------------------------------


def lab_document(*lab_groups):
    """A sample BH1 1.00 of type U and its specimen A 1.5 in each lab group of `lab_groups`,
    given as (code, SPEC_DPTH's TYPE, the value heading, the value)."""
    head = HEAD.replace('"DATA","2DP","2 decimal places"',
                        '"DATA","1DP","1 decimal place"\r\n"DATA","2DP","2 decimal places"')
    spec = SAMP_KEY + ["SPEC_REF", "SPEC_DPTH"]
    return document(
        head, abbr(("SAMP_TYPE", "U")), group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
        group("SAMP", SAMP_KEY, [["BH1", "1.00", "R1", "U", "S1"]], units=["", "m", "", "", ""],
              types=["ID", "2DP", "X", "PA", "ID"]),
        *(group(code, spec + [value_heading], [["BH1", "1.00", "R1", "U", "S1", "A", "1.5", value]],
                units=["", "m", "", "", "", "", "m", ""], types=["ID", "2DP", "X", "PA", "ID", "X", dpth, "0DP"])
          for code, dpth, value_heading, value in lab_groups))


def test_sibling_groups_with_the_same_key_headings_do_not_hold_each_others_fixes():
    # LNMC and LLPL are both specimens of the one sample: neither names the other, so
    # rounding LNMC's depth (2DP) leaves LLPL's 1.5 (1DP) as it is.
    source = lab_document(("LNMC", "2DP", "LNMC_MC", "20"), ("LLPL", "1DP", "LLPL_LL", "40"))
    result = ok(native.fix_file(text=source))
    assert [a["label"] for a in result["applied"]] == ['Reformat "1.5" → "1.50" to match TYPE 2DP (Rule 8)']
    rows = [r[1:] for r in cells(result["fixed"].decode()) if r[:1] == ["DATA"] and r[6:7] == ["A"]]
    assert rows == [["BH1", "1.00", "R1", "U", "S1", "A", "1.50", "20"], ["BH1", "1.00", "R1", "U", "S1", "A", "1.5", "40"]]
    assert json.loads(result["skipped_json"]) == [] and "AGS Format Rule 8" not in residual(result)
    assert new_findings(source.encode(), result) == {}


# (source, the fix held back, the group and KEY values of the row it would have changed)
LINK_HOLDS = {
    # The specimen's copy of its sample's depth would name no sample (SAMP's stands under X).
    "a child's copy of its parent's KEY": (
        lnmc("X", "1.5", "1.5"), ("SAMP_TOP", "1.5", "1.50"), "LNMC", ["BH1", "1.5", "R1", "U", "S1", "1", "1.50"]),
    # The sample's depth would leave its specimen's copy (under X) naming no sample.
    "a parent's KEY that a child names": (
        lnmc("2DP", "1.5", "1.5").replace('"ID","2DP","X","PA","ID","X","2DP"', '"ID","X","X","PA","ID","X","2DP"'),
        ("SAMP_TOP", "1.5", "1.50"), "SAMP", ["BH1", "1.5", "R1", "U", "S1"]),
}


@pytest.mark.parametrize("source, fix, group_code, key", LINK_HOLDS.values(), ids=LINK_HOLDS.keys())
def test_a_fix_held_back_with_a_row_it_names_is_listed_with_that_row(source, fix, group_code, key):
    result = ok(native.fix_file(text=source))
    assert result["applied"] == [] and result["fixed"] == source.encode()
    heading, was, target = fix
    assert json.loads(result["skipped_json"]) == [
        {"heading": heading, "codes": [was], "target": target, "group": group_code, "key": key}]
    assert "AGS Format Rule 8" in residual(result) and "AGS Format Rule 10c" not in residual(result)


# (source, the kinds applied, the rule whose finding stays, the cells held back as listed):
# fixes the findings guard holds back, each listed with the row whose cell it is, its KEY
# values as they stand, the other fixes of the pass applied.
FINDING_HOLDS = {
    # A zero-width space made ASCII would leave UNIT_DESC, a REQUIRED heading, blank (Rule 10b).
    "a character that would blank a REQUIRED cell": (
        document(HEAD.replace('"m","metre"', '"m","\u200b"'), abbr(("LOCA_TYPE", "CP")), loca(["BH1", "CP", "1.5"])),
        ["reformat_numeric"], "AGS Format Rule 1",
        [{"heading": "UNIT_DESC", "codes": ["\u200b"], "target": "", "group": "UNIT", "key": ["m"]}]),
    # The same row's fix would change its KEY cell too: each cell it changes is listed.
    "a character fix of a KEY cell and a REQUIRED cell": (
        document(HEAD.replace('"m","metre"', '"m\u200b","\u200b"'), abbr(("LOCA_TYPE", "CP")),
                 loca(["BH1", "CP", "1.5"])),
        ["reformat_numeric"], "AGS Format Rule 1",
        [{"heading": "UNIT_UNIT", "codes": ["m\u200b"], "target": "m", "group": "UNIT", "key": ["m\u200b"]},
         {"heading": "UNIT_DESC", "codes": ["\u200b"], "target": "", "group": "UNIT", "key": ["m\u200b"]}]),
    # The name the rename gives is longer than nine characters (Rule 19a): a HEADING row has no KEY values.
    "a rename to a name too long": (
        RISKY_CASES["a rename to a name too long"][0], [], "AGS Format Rule 7",
        [{"heading": "LOCA_NATE", "codes": ["LOCA_NATE"], "target": "LOCA_NATE_1", "group": "LOCA", "key": []}]),
    # A rename is planned in a run's first pass only: held back there, it stays listed after
    # the pass that the rounding beside it calls for.
    "a rename held back beside a fix applied": (
        document(HEAD, group("LOCA", ["LOCA_ID", "LOCA_NATE", "LOCA_NATE", "LOCA_GL"], [["BH1", "1.00", "1.00", "1.5"]],
                             units=["", "m", "m", "m"], types=["ID", "2DP", "2DP", "2DP"])),
        ["reformat_numeric"], "AGS Format Rule 7",
        [{"heading": "LOCA_NATE", "codes": ["LOCA_NATE"], "target": "LOCA_NATE_1", "group": "LOCA", "key": []}]),
}


@pytest.mark.parametrize("source, applied, stays, held", FINDING_HOLDS.values(), ids=FINDING_HOLDS.keys())
def test_a_fix_the_findings_guard_holds_back_is_listed_with_its_row(source, applied, stays, held):
    result = ok(native.fix_file(text=source, include_risky=True))
    assert kinds(result) == applied
    assert json.loads(result["skipped_json"]) == held
    assert stays in residual(result)
    assert new_findings(source.encode(), result) == {}
    # A run of its own output lists them again, and applies nothing.
    again = ok(native.fix_file(data=result["fixed"], include_risky=True))
    assert again["applied"] == [] and json.loads(again["skipped_json"]) == held


def test_a_row_that_names_a_group_by_its_key_headings_keeps_its_row_whatever_else_its_fixes_edit():
    # The schedule's test names the sample by the sample's KEY headings (its own parent is
    # LBSG), its copy of SAMP_TOP under X: a fix of its remark lets the sample's depth go no more.
    key = ["BH1", "1.5", "R1", "U", "S1"]
    source = document(
        HEAD, abbr(("SAMP_TYPE", "U")), group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
        group("SAMP", SAMP_KEY, [key], units=["", "m", "", "", ""], types=["ID", "2DP", "X", "PA", "ID"]),
        group("LBSG", ["LBSG_REF"], [["SCH1"]], types=["X"]),
        group("LBST", SAMP_KEY + ["LBSG_REF", "LBST_TEST", "LBST_REM"], [key + ["SCH1", "MC", "it’s"]],
              units=["", "m", "", "", "", "", "", ""], types=["ID", "X", "X", "PA", "ID", "X", "X", "X"]))
    result = ok(native.fix_file(text=source, include_risky=True))
    assert kinds(result) == ["normalize_typography"]
    assert json.loads(result["skipped_json"]) == [
        {"heading": "SAMP_TOP", "codes": ["1.5"], "target": "1.50", "group": "SAMP", "key": key}]
    rows = [r[1:] for r in cells(result["fixed"].decode()) if r[:1] == ["DATA"] and r[1:2] == ["BH1"]]
    assert rows[1:] == [key, key + ["SCH1", "MC", "it's"]]
    assert new_findings(source.encode(), result) == {}


def test_a_group_without_one_of_its_key_headings_is_guarded_on_those_it_has():
    # SAMP lacks SAMP_ID (Rule 10a says so): rounding 1.5 would make the two samples one.
    source = document(
        HEAD, abbr(("SAMP_TYPE", "U")), group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
        group("SAMP", SAMP_KEY[:4], [["BH1", "1.5", "R1", "U"], ["BH1", "1.50", "R1", "U"]], units=["", "m", "", ""],
              types=["ID", "2DP", "X", "PA"]))
    result = ok(native.fix_file(text=source))
    assert result["applied"] == [] and result["fixed"] == source.encode()
    assert json.loads(result["skipped_json"]) == [
        {"heading": "SAMP_TOP", "codes": ["1.5"], "target": "1.50", "group": "SAMP", "key": ["BH1", "1.5", "R1", "U"]}]
    assert [f["desc"] for f in residual(result)["AGS Format Rule 8"]] == [
        'Value "1.5" in SAMP_TOP does not match its declared TYPE "2DP".']


def naming_a_sample(code, headings, row, types):
    """A sample BH1 1.5 R1 U S1 (SAMP_TOP under 2DP) and a group `code` whose one row names it."""
    head = HEAD.replace('"DATA","2DP","2 decimal places"',
                        '"DATA","1DP","1 decimal place"\r\n"DATA","2DP","2 decimal places"')
    return document(head, abbr(("SAMP_TYPE", "U")), group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
                    group("SAMP", SAMP_KEY, [["BH1", "1.5", "R1", "U", "S1"]], units=["", "m", "", "", ""],
                          types=["ID", "2DP", "X", "PA", "ID"]),
                    group(code, headings, [row], units=["", "m"] + [""] * (len(headings) - 2), types=types))


# The sample's rounding would leave the row naming no sample, its copy of SAMP_TOP under 1DP.
NAMED_ON_THE_HEADINGS_BOTH_HOLD = {
    # The specimen lacks SAMP_ID: it names its sample on the four KEY headings both hold.
    "a child lacking one of its parent's KEY headings": naming_a_sample(
        "LNMC", ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SPEC_REF", "SPEC_DPTH", "LNMC_MC"],
        ["BH1", "1.5", "R1", "U", "1", "1.50", "20"], ["ID", "1DP", "X", "PA", "X", "2DP", "X"]),
    # No dictionary defines ZZZZ: it names the groups whose KEY headings it holds.
    "a group no dictionary defines": naming_a_sample(
        "ZZZZ", SAMP_KEY + ["ZZZZ_RES"], ["BH1", "1.5", "R1", "U", "S1", "7"], ["ID", "1DP", "X", "PA", "ID", "X"]),
}


@pytest.mark.parametrize("source", NAMED_ON_THE_HEADINGS_BOTH_HOLD.values(), ids=NAMED_ON_THE_HEADINGS_BOTH_HOLD.keys())
def test_a_row_keeps_the_rows_it_names_on_the_key_headings_both_hold(source):
    result = ok(native.fix_file(text=source))
    assert json.loads(result["skipped_json"]) == [
        {"heading": "SAMP_TOP", "codes": ["1.5"], "target": "1.50", "group": "SAMP",
         "key": ["BH1", "1.5", "R1", "U", "S1"]}]
    assert result["applied"] == [] and result["fixed"] == source.encode()
    assert [f["desc"] for f in residual(result)["AGS Format Rule 8"]] == [
        'Value "1.5" in SAMP_TOP does not match its declared TYPE "2DP".']


SPEC_KEY = SAMP_KEY + ["SPEC_REF", "SPEC_DPTH"]


@pytest.mark.parametrize("risky", [False, True], ids=["safe", "risky"])
def test_a_rounding_that_moves_a_parent_is_held_where_its_child_moves_too(risky):
    # LNMC lacks SAMP_TYPE; ZBCC, whose dictionary names LNMC as its parent, holds the
    # specimen's SPEC_DPTH "1.5" under X, so LNMC's rounding to "1.50" would leave ZBCC's
    # row naming no specimen. With risky fixes the typography fix moves both rows (and
    # their borehole) alike: the rounding is held all the same.
    borehole = "BH’1"
    source = document(
        HEAD.replace('"DATA","2DP","2 decimal places"',
                     '"DATA","1DP","1 decimal place"\r\n"DATA","2DP","2 decimal places"'),
        abbr(("SAMP_TYPE", "U")),
        group("DICT", DICT_HEADINGS,
              [["GROUP", "ZBCC", "", "", "", "Readings", "LNMC"]]
              + [["HEADING", "ZBCC", h, "KEY", t, h, ""] for h, t in zip(SPEC_KEY, ["ID", "2DP", "X", "PA", "ID", "X", "X"])]
              + [["HEADING", "ZBCC", "ZBCC_VAL", "OTHER", "X", "Value", ""]]),
        group("LOCA", ["LOCA_ID"], [[borehole]], types=["ID"]),
        group("SAMP", SAMP_KEY, [[borehole, "1.50", "R1", "U", "S1"]], units=["", "m", "", "", ""],
              types=["ID", "2DP", "X", "PA", "ID"]),
        group("LNMC", ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_ID", "SPEC_REF", "SPEC_DPTH", "LNMC_MC"],
              [[borehole, "1.50", "R1", "S1", "A", "1.5", "20"]], units=["", "m", "", "", "", "m", ""],
              types=["ID", "2DP", "X", "ID", "X", "2DP", "X"]),
        group("ZBCC", SPEC_KEY + ["ZBCC_VAL"], [[borehole, "1.50", "R1", "U", "S1", "A", "1.5", "7"]],
              units=[""] * 8, types=["ID", "2DP", "X", "PA", "ID", "X", "X", "X"]))
    result = ok(native.fix_file(text=source, include_risky=risky))
    as_left = "BH'1" if risky else borehole
    assert json.loads(result["skipped_json"]) == [
        {"heading": "SPEC_DPTH", "codes": ["1.5"], "target": "1.50", "group": "LNMC",
         "key": [as_left, "1.50", "R1", "S1", "A", "1.5"]}]
    assert set(kinds(result)) == ({"normalize_typography"} if risky else set())
    assert ok(native.fix_file(data=result["fixed"], include_risky=risky))["applied"] == []


def keyed_groups(count):
    """A DICT defining `count` groups ZAAA, ZAAB, ... keyed by LOCA_ID under LOCA, each with one
    row of borehole BH1 holding 1.5 under a 2DP heading."""
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    codes = ["Z" + "".join(letters[(i // 26**k) % 26] for k in (2, 1, 0)) for i in range(count)]
    defined = [row for c in codes for row in (["GROUP", c, "", "", "", "Readings", "LOCA"],
                                              ["HEADING", c, "LOCA_ID", "KEY", "ID", "Location", ""],
                                              ["HEADING", c, f"{c}_VAL", "OTHER", "2DP", "Value", ""])]
    return document(HEAD, group("DICT", DICT_HEADINGS, defined), group("LOCA", ["LOCA_ID"], [["BH1"]], types=["ID"]),
                    *(group(c, ["LOCA_ID", f"{c}_VAL"], [["BH1", "1.5"]], units=["", "m"], types=["ID", "2DP"])
                      for c in codes))


PEAK_SCRIPT = r"""
import json, sys
from quendril import _quendril_native as native

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

data = open(sys.argv[1], "rb").read()
options = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
before = status("VmRSS")
result = native.fix_file(data=data, **options)
print(json.dumps([result["fixes_applied"], len(json.loads(result["skipped_json"])), status("VmHWM") - before]))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
def test_the_key_guard_costs_what_its_input_does(tmp_path):
    # Eight times the groups, none of whose fixes edits a KEY cell, take no more than about
    # eight times the memory at the call's peak, each in a fresh process (3 times here; the
    # guard that paired the groups took 28 times).
    peaks = {}
    for count in (250, 2000):
        path = tmp_path / f"{count}.ags"
        path.write_text(keyed_groups(count), newline="")
        applied, _, peaks[count] = run_measuring(PEAK_SCRIPT, path)
        assert applied == count
    assert peaks[2000] < 12 * peaks[250], peaks


# The shapes of what the guards cost, the benchmark's (bench/make_inputs.py), each at two sizes
# eight times apart: fixes held back and listed (a specimen's depth held for its sample, twin
# samples 1.5 / 1.50, UNIT rows the findings guard holds), and groups related by a DICT parent
# chain, by nested KEY sets, in two levels of lab groups, and by LOCA_ID alone among 13 and 12
# KEY headings each. The guard that paired the groups took 20 times the memory over the chain,
# 26 times over the nested sets and 36 times over the two lab levels. Listing the holds in
# time that grew with their square, and finding the sets of KEY headings a set of 12 or 13
# holds, cost time and not memory (4.7 times here): only the benchmark (bench_fix.py --guards)
# shows those.
GUARD_SIZES = {"held_specimens": (1000, 8000), "twin_samples": (1000, 8000), "blank_unit_descs": (1000, 8000),
               "parent_chain": (250, 2000), "nested_keys": (250, 2000), "two_lab_levels": (250, 2000),
               "thirteen_keys": (250, 2000), "twelve_keys": (250, 2000)}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
@pytest.mark.parametrize("shape", GUARD_SIZES)
def test_the_guards_cost_what_their_input_does_in_every_shape(shape, tmp_path):
    # Eight times the input takes no more than about eight times the memory at the call's
    # peak, each size in a fresh process; every fix applied or held back and listed as the
    # shape says.
    make, options, _, applied, held = make_inputs.GUARD_SHAPES[shape]
    peaks = {}
    for size in GUARD_SIZES[shape]:
        path = tmp_path / f"{size}.ags"
        path.write_bytes(make(size))
        *counts, peaks[size] = run_measuring(PEAK_SCRIPT, path, json.dumps(options))
        assert counts == [applied(size), held(size)]
    small, large = GUARD_SIZES[shape]
    assert peaks[large] < 12 * peaks[small], peaks
