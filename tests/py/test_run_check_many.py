"""run_check on documents with thousands of findings: the list, the JSON report and
the NDJSON stream are built by different code for large results and must still agree."""
import json

import pytest

VALID = "valid_4_1_1.ags"
LOCA_HEADINGS = ["LOCA_ID", "LOCA_TYPE", "LOCA_NATE", "LOCA_NATN", "LOCA_GL", "LOCA_FDEP"]


@pytest.fixture(scope="module")
def many(native, fixtures):
    """LOCA rows whose 2DP values alternate between columns, a repeated ID, a
    non-ASCII row every so often, and values that need escaping in the texts."""
    head = (fixtures / "rules" / VALID).read_text(encoding="utf-8").split('"DATA","BH01"')[0]
    rows = []
    for i in range(1500):
        nate = f"{523000 + i}.5" if i % 2 else f"{523000 + i}.00"
        gl = "1.2" if i % 3 else 'a""b\\c'  # the value a"b\c
        loca_id = "BH0001" if i in (10, 1400) else f"BH{i:04d}"
        rem = "\u00e9" if i % 500 == 7 else "CP"
        rows.append(f'"DATA","{loca_id}","{rem}","{nate}","178000.00","{gl}","15.5"')
    text = head + "\r\n".join(rows) + "\r\n"
    return native.run_check(text=text, include_fyi=True, include_warnings=True)


def as_lists(findings):
    return [{**f, **({"char_span": list(f["char_span"])} if "char_span" in f else {})} for f in findings]


def test_the_list_and_both_texts_agree(many):
    r = many
    assert r["count"] == len(r["findings"]) > 2000
    assert r["count"] == r["errors"] + r["warnings"] + r["fyi"]
    expected = as_lists(r["findings"])
    assert [json.loads(line) for line in r["ndjson"].splitlines()] == expected
    report = json.loads(r["json"])
    assert report["file"] == "<text>"
    flat = [dict(f, rule=label) for label, fs in report["findings"].items() for f in fs]
    assert [json.dumps(f, sort_keys=True) for f in flat] == [json.dumps(f, sort_keys=True) for f in expected]
    # The pretty layout is kept for large reports too.
    assert r["json"].startswith('{\n  "file": "<text>",\n  "findings": {\n    "AGS Format Rule')


def test_each_finding_names_its_own_cell(many):
    cells = [f for f in many["findings"] if f["rule"] == "AGS Format Rule 8" and "heading" in f]
    assert len(cells) == 750 + 1500 + 1500  # LOCA_NATE, LOCA_GL, LOCA_FDEP
    for f in cells:
        assert f["group"] == "LOCA" and f["target"] == "cell"
        assert f["heading"] == LOCA_HEADINGS[f["field_index"]]
    # Column by column, each in row order.
    order = [(f["field_index"], f["data_row"]) for f in cells]
    assert order == sorted(order)
    by_cell = {(f["heading"], f["data_row"]): f["desc"] for f in cells}
    assert by_cell[("LOCA_NATE", 2)] == 'Value "523001.5" in LOCA_NATE does not match its declared TYPE "2DP".'
    assert by_cell[("LOCA_GL", 1)] == 'Value "a\\"b\\\\c" in LOCA_GL does not match its declared TYPE "2DP".'
    repeated = [f for f in many["findings"] if f["desc"].startswith("ID value")]
    assert [(f["data_row"], f["desc"]) for f in repeated] == [
        (2, 'ID value "BH0001" in this ID column is not unique.'),
        (11, 'ID value "BH0001" in this ID column is not unique.'),
        (1401, 'ID value "BH0001" in this ID column is not unique.'),
    ]
    spans = [f for f in many["findings"] if "char_span" in f]
    assert [(f["line"], f["char_span"]) for f in spans] == [(47 + k * 500, (17, 18)) for k in range(3)]
