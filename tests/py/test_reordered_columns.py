"""Columns in another order hold the same data. diff_files keys the rows of a group without KEY
headings by heading name, so a revision that only reorders such a group's columns changes
nothing, as merge_files already says; and both read a group written in blocks that differ only
in the order of their headings as one table, as table_for does, while blocks that differ
otherwise are still refused."""
import json

import pytest
from ags_text import document, group

PROJ = group("PROJ", ["PROJ_ID"], [["P1"]], types=["ID"])


def doc(*groups):
    return document(PROJ, *groups).encode()


def zzzz(headings, *rows):
    return group("ZZZZ", headings, rows)


def delta(native, a, b):
    result = native.diff_files(a, b)
    assert list(result) == ["ok", "delta_json", "warnings"], result
    return json.loads(result["delta_json"])


def revisions(native, files):
    result = native.merge_files(files)
    assert result["ok"] is True, result
    return json.loads(result["revisions_json"])


NO_CHANGE = {"groups": [], "groups_added": [], "groups_removed": [], "total_added": 0, "total_removed": 0,
             "total_changed": 0}
ROWS = [["1", "x"], ["2", "y"]]


@pytest.mark.parametrize("a, b", [
    # The fault as found: the same unkeyed data with its two columns swapped.
    (doc(zzzz(["ZZZZ_A", "ZZZZ_B"], *ROWS)), doc(zzzz(["ZZZZ_B", "ZZZZ_A"], *[r[::-1] for r in ROWS]))),
    (doc(zzzz(["ZZZZ_A", "ZZZZ_B", "ZZZZ_C"], ["1", "x", "p"], ["2", "y", "q"])),
     doc(zzzz(["ZZZZ_C", "ZZZZ_A", "ZZZZ_B"], ["p", "1", "x"], ["q", "2", "y"]))),
    # Cells past the last heading follow the named ones, in their own order.
    (doc(zzzz(["ZZZZ_A", "ZZZZ_B"], ["1", "x", "past"])), doc(zzzz(["ZZZZ_B", "ZZZZ_A"], ["x", "1", "past"]))),
    # A keyed group was already paired by its KEY cells.
    (doc(group("LOCA", ["LOCA_ID", "LOCA_GL"], [["BH1", "1.00"]], types=["ID", "2DP"])),
     doc(group("LOCA", ["LOCA_GL", "LOCA_ID"], [["1.00", "BH1"]], types=["2DP", "ID"]))),
], ids=["two swapped", "three rotated", "cells past the headings", "keyed"])
def test_columns_in_another_order_are_no_change(native, a, b):
    assert delta(native, a, b) == NO_CHANGE
    assert delta(native, b, a) == NO_CHANGE
    if b'"past"' in a:  # a merge refuses a cell past the headings, which it would cut
        assert native.merge_files([a, b])["error_kind"] == "not_ags4"
    else:
        assert revisions(native, [a, b]) == []


AB = zzzz(["ZZZZ_A", "ZZZZ_B"], ["1", "x"], ["2", "y"])


@pytest.mark.parametrize("a, b, rows", [
    # The key is in b's heading order.
    (AB, zzzz(["ZZZZ_B", "ZZZZ_A"], ["x", "1"], ["z", "2"]),
     [("removed", ["y", "2"], 12, None), ("added", ["z", "2"], None, 12)]),
    # A heading only b has keys as the empty text in a: left empty the rows pair, filled they do not.
    (AB, zzzz(["ZZZZ_B", "ZZZZ_C", "ZZZZ_A"], ["x", "", "1"], ["y", "new", "2"]),
     [("removed", ["y", "", "2"], 12, None), ("added", ["y", "new", "2"], None, 12)]),
    # A heading only a has follows b's headings, as the empty text in b.
    (zzzz(["ZZZZ_A", "ZZZZ_B"], ["", "x"], ["2", "y"]), zzzz(["ZZZZ_B"], ["x"], ["y"]),
     [("removed", ["y", "2"], 12, None), ("added", ["y", ""], None, 12)]),
], ids=["edited", "heading in b only", "heading in a only"])
def test_the_rows_of_an_unkeyed_group_are_keyed_by_heading_name(native, a, b, rows):
    (got,) = delta(native, doc(a), doc(b))["groups"]
    assert got["keyed"] is False and got["key_headings"] == []
    assert [(r["kind"], r["key"], r["line_a"], r["line_b"]) for r in got["rows"]] == rows


# ---- a group written in blocks --------------------------------------------------------------

def loca_blocks(*blocks):
    """PROJ, then a LOCA block per (headings, units, types, rows): GROUP rows on lines 7 and 13
    when the first block has one row."""
    return doc(*[group("LOCA", h, rows, units=u, types=t) for h, u, t, rows in blocks])


METRES = (["LOCA_ID", "LOCA_GL"], ["", "m"], ["ID", "2DP"], [["BH1", "1.25"]])
METRES_SWAPPED = (["LOCA_GL", "LOCA_ID"], ["m", ""], ["2DP", "ID"], [["2.00", "BH2"]])
ONE_BLOCK = loca_blocks((["LOCA_ID", "LOCA_GL"], ["", "m"], ["ID", "2DP"], [["BH1", "1.25"], ["BH2", "2.00"]]))


def test_blocks_that_differ_only_in_heading_order_are_one_table(native):
    data = loca_blocks(METRES, METRES_SWAPPED)
    # Compared with the group written as one block, nothing changed.
    assert delta(native, data, ONE_BLOCK) == NO_CHANGE
    assert delta(native, ONE_BLOCK, data) == NO_CHANGE
    # An edit of the first block's row is one changed cell, on its own line.
    edited = loca_blocks((*METRES[:3], [["BH1", "1.50"]]), METRES_SWAPPED)
    (got,) = delta(native, data, edited)["groups"]
    assert (got["added"], got["removed"], got["changed"]) == (0, 0, 1)
    assert got["rows"] == [{"kind": "changed", "key": ["BH1"], "line_a": 11, "line_b": 11,
                            "cells": [{"heading": "LOCA_GL", "type": "2DP", "a": "1.25", "b": "1.50"}]}]
    # Merged, each block's values stay under their own headings.
    result = native.merge_files([data, doc()])
    assert result["ok"] is True, result
    loca = native.parse_primitives(data=result["merged"])["groups"]["LOCA"]
    assert [dict(zip(loca["headings"], r["values"])) for r in loca["rows"]] == [
        {"LOCA_ID": "BH1", "LOCA_GL": "1.25"}, {"LOCA_ID": "BH2", "LOCA_GL": "2.00"}]
    assert revisions(native, [data, ONE_BLOCK]) == []


@pytest.mark.parametrize("second, row, noun", [
    ((["LOCA_GL", "LOCA_ID"], ["mm", ""], ["0DP", "ID"], [["4000", "BH4"]]), "UNIT", "units"),
    ((["LOCA_GL", "LOCA_ID"], ["m", ""], ["0DP", "ID"], [["4", "BH4"]]), "TYPE", "TYPEs"),
    ((["LOCA_GL", "LOCA_ID", "LOCA_TYPE"], ["m", "", ""], ["2DP", "ID", "PA"], [["2.00", "BH2", "CP"]]), "HEADING",
     "headings"),
    ((["LOCA_GL"], ["m"], ["2DP"], [["2.00"]]), "HEADING", "headings"),
], ids=["unit", "type", "heading more", "heading fewer"])
def test_blocks_that_differ_otherwise_are_still_refused(native, second, row, noun):
    data = loca_blocks(METRES, second)
    clash = (f"group LOCA is written in blocks with different {row} rows (GROUP rows on lines 7 and 13), so its "
             f"rows do not share one set of {noun}")
    for result, name in [(native.merge_files([doc(), data]), "input 1"), (native.diff_files(data, ONE_BLOCK), "a"),
                         (native.diff_files(ONE_BLOCK, data), "b")]:
        assert (result["ok"], result["error_kind"], result["exit_code"]) == (False, "not_ags4", 4)
        assert result["error"].startswith(f"{name}: {clash}")
