"""The judge of emit_ags4_from_arrow: its findings are a whole validation's.

The judge validates the document while it is written and leaves out what the
writer itself guarantees (the quoting and line form of the lines it wrote,
rule 8 of the numbers it formatted by their TYPE). What it reports is output
all the same: the findings JSON of a report must be run_check's findings of
the written bytes, validated with the emit's edition, label for label and
finding for finding in the same order, with the same texts and spans.

Held over every table of the corpus (rows in input and in key order, and
with synthesised metadata and pruned DICT rows) and over tables made to hold
what the writer formats in more than one way: numbers under DP codes that
match or do not match their count, values beyond a double's exact range, NaN
and negative zero, text and dictionary-encoded columns under numeric codes,
non-ASCII text in cells, headings and units, quotes, a code written twice, and
a group large enough to be written and judged on several threads.
"""
import json
import pathlib

import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"
FILES = sorted(p for folder in ("real", "python-ags4-tests") for p in (CORPUS / folder).glob("*.ags"))
ENCODINGS = {"541241c_v2.ags": "ISO-8859-1"}
OPTIONS = {
    "input order": {},
    "key order": {"row_order": "key"},
    "synthesised": dict(synthesise_metadata=True, dict_rows="prune", tran_issue="1", tran_date="2024-05-01",
                        tran_producer="P", tran_recipient="R", tran_status="Final"),
}


def judged_as_whole(native, tables, edition, **options):
    """Reports the tables and holds the report's findings to run_check's of its bytes; returns them."""
    data, findings_json, applied, _ = native.emit_ags4_from_arrow(tables, mode="report", edition=edition, **options)
    assert applied == []
    check = native.run_check(data=data, dict_version=edition)
    judged = json.loads(findings_json)
    assert list(judged.items()) == list(json.loads(check["json"])["findings"].items())
    return judged


def folded(table):
    """The table with every line break in its text columns folded to a space (the writer refuses them)."""
    columns = []
    for column in table.columns:
        if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
            column = pc.replace_substring_regex(column, r"\r\n|\r|\n", " ")
        columns.append(column)
    return pa.table(columns, names=table.column_names)


@pytest.mark.parametrize("options", OPTIONS, ids=list(OPTIONS))
@pytest.mark.parametrize("path", FILES or ["<no corpus>"], ids=lambda p: getattr(p, "name", p))
def test_the_judge_reports_what_a_whole_validation_of_the_corpus_tables_reports(native, path, options):
    if not FILES:
        pytest.skip("shared corpus not present")
    data, encoding = path.read_bytes(), ENCODINGS.get(path.name)
    source = native.parse_arrow(data=data, encoding=encoding)
    if not source.get("ok", True):
        pytest.skip(f"parse_arrow refuses it: {source['error_kind']}")
    reading = source["_handle"]
    tables = [(code, folded(reading.table_for(code, with_keys=False))) for code in source["group_order"]]
    units = {c: dict(zip(g["headings"], g["units"])) for c, g in source["groups"].items()}
    types = {c: dict(zip(g["headings"], g["types"])) for c, g in source["groups"].items()}
    edition = native.run_check(data=data, encoding=encoding)["dict_version"]
    judged_as_whole(native, tables, edition, units=units, types=types, **OPTIONS[options])


def written_many_ways():
    """Columns whose cells the writer formats by TYPE, by display text or as given."""
    big = 2**53 + 1
    n = pa.array
    return pa.table({
        "ABCD_ID": n(["A1", "A2", "A2", "Á3"]),
        "ABCD_FIX": n([1.005, float("nan"), -0.0, 1e20]),
        "ABCD_ZERO": n([2.5, -3.5, None, 7.0]),
        "ABCD_INT": n([big, -big, 5, None], pa.int64()),
        "ABCD_INT0": n([big, -1, 0, 12], pa.int64()),
        "ABCD_UINT": n([2**64 - 1, 0, 1, 2], pa.uint64()),
        "ABCD_WIDE": n([1.5, 2.25, 3.125, 4.0]),
        "ABCD_MISS": n([1.5, 2.25, 3.125, 4.0]),
        "ABCD_TEXT": n(["1.50", "1.5", "x", "é"]),
        "ABCD_CAT": n([1.5, 2.0, 1.5, 2.0]).dictionary_encode(),
        "ABCD_SF": n([123.456, 0.001234, 99.99, -5.0]),
        "ABCD_REM": n(['say "hi"', "naïve", "Ω ohm", ""]),
        "ABCD_DT": n([0, 86_400_000_000, None, 10**15], pa.timestamp("us")),
    })


TYPES = {"ABCD_ID": "ID", "ABCD_FIX": "2DP", "ABCD_ZERO": "0DP", "ABCD_INT": "3DP", "ABCD_INT0": "0DP",
         "ABCD_UINT": "0DP", "ABCD_WIDE": "20DP", "ABCD_MISS": " 02DP", "ABCD_TEXT": "2DP", "ABCD_CAT": "1DP",
         "ABCD_SF": "3SF", "ABCD_REM": "X", "ABCD_DT": "DT"}
UNITS = {"ABCD_DT": "yyyy-mm-ddThh:mm", "ABCD_REM": "µm"}


def test_the_judge_reports_what_a_whole_validation_reports_of_cells_written_every_way(native):
    table = written_many_ways()
    for options in OPTIONS.values():
        judged = judged_as_whole(native, [("ABCD", table)], "4.1.1", types={"ABCD": TYPES}, units={"ABCD": UNITS},
                                 **options)
        # Not a vacuous comparison: the document holds findings of the checks the judge spares elsewhere.
        assert {f.get("heading") for f in judged["AGS Format Rule 8"]} == {None, "ABCD_TEXT", "ABCD_SF", "ABCD_DT"}
        assert len(judged["AGS Format Rule 1"]) == 1


def test_a_code_written_twice_is_judged_by_its_first_block(native):
    first = pa.table({"ABCD_ID": ["A"], "ABCD_FIX": pa.array([1.5])})
    second = pa.table({"ABCD_ID": ["B"], "ABCD_FIX": pa.array(["1.5"])})
    types = {"ABCD": {"ABCD_ID": "ID", "ABCD_FIX": "2DP"}}
    judged = judged_as_whole(native, [("ABCD", first), ("ABCD", second)], "4.1.1", types=types)
    assert "AGS Format Rule 2" in judged


def test_a_large_group_written_and_judged_on_several_threads_is_judged_as_a_whole(native):
    rows = 60_000
    ids = [f"H{i:06d}" for i in range(rows)]
    ids[rows - 1] = ids[5]  # a repeated ID deep in the last part
    remarks = ["plain"] * rows
    remarks[rows // 2] = "Ω"
    remarks[rows // 3] = 'a "quoted" remark'
    depths = [i / 8 for i in range(rows)]
    depths[rows - 2] = float("nan")
    table = pa.table({"ABCD_ID": ids, "ABCD_TOP": depths, "ABCD_BASE": depths, "ABCD_REM": remarks,
                      "ABCD_TEXT": [f"{d:.3f}" for d in depths]})
    types = {"ABCD": {"ABCD_ID": "ID", "ABCD_TOP": "2DP", "ABCD_BASE": "3DP", "ABCD_REM": "X", "ABCD_TEXT": "2DP"}}
    judged = judged_as_whole(native, [("ABCD", table)], "4.1.1", types=types)
    assert len(judged["AGS Format Rule 8"]) > rows  # every ABCD_TEXT cell, and the repeated IDs
    assert len(judged["AGS Format Rule 1"]) == 1
