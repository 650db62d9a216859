"""Every rule of the catalogue is implemented: some fixture under
tests/fixtures/rules produces a finding with its label.

The fixtures named rule_<id>.ags each show one rule; beside the coverage test,
the findings each of them gives under its own label are spelled out.
"""
import json

import pytest

R = "AGS Format Rule "


def fixture_files(fixtures):
    return sorted((fixtures / "rules").rglob("*.ags"))


def test_every_catalogue_rule_has_a_fixture_that_reports_it(native, fixtures):
    ids = [rule["rule"] for rule in json.loads(native.list_rules())["rules"]]
    assert len(ids) == 27
    seen = set()
    for path in fixture_files(fixtures):
        r = native.run_check(path=str(path), include_warnings=True, include_fyi=True)
        assert r["ok"], (path, r)
        seen |= {f["rule"] for f in r["findings"]}
    assert [i for i in ids if R + i not in seen] == []


def test_each_named_fixture_shows_its_rule(native, fixtures):
    named = [p for p in fixture_files(fixtures) if p.stem.startswith("rule_")]
    missing = []
    for path in named:
        r = native.run_check(path=str(path))
        if not any(f["rule"] == R + path.stem[5:] for f in r["findings"]):
            missing.append(path.name)
    assert missing == []


EXPECTED = {
    "relational/rule_10a.ags": [(47, "Duplicate KEY field combination: BH01|0.00|1.00"),
                                (48, "Duplicate KEY field combination: BH01|0.00|1.00")],
    "relational/rule_10b.ags": [(17, "Empty REQUIRED fields: DATA|m|??UNIT_DESC??|")],
    "relational/rule_10c.ags": [(48, "No parent entry in LOCA for KEY combination: BH09")],
    "record_links/rule_11a.ags": [(11, "TRAN_DLIM is missing.")],
    "record_links/rule_11b.ags": [(11, "TRAN_RCON is missing.")],
    "record_links/rule_11c.ags": [(47, 'Invalid Record Link "LOCA|BH09": no such record.'),
                                  (48, 'Invalid Record Link "LOCA": "|" must separate the GROUP and KEY fields.')],
    "groups/rule_13.ags": [(6, "The PROJ group must contain only one DATA row.")],
    "groups/rule_14.ags": [(None, "TRAN group not found.")],
    "groups/rule_15.ags": [(None, 'Unit "mm" (first used in the UNIT row of LOCA) is not defined in the UNIT group.')],
    "abbreviations/rule_16.ags": [(None, 'Abbreviation "cp" under LOCA_TYPE is not defined in the ABBR group.')],
    "groups/rule_17.ags": [(None, 'Data type "3DP" is not defined in the TYPE group.')],
    "dict_group/rule_18.ags": [(None, "DICT group not found, but the file uses non-standard headings (see Rule 9) "
                                      "that must be defined in a DICT group.")],
    "references/rule_19b.ags": [(44, 'Heading "LOCA_XYZ" neither starts with group GEOL nor is defined in another '
                                     "group.")],
    "references/rule_20.ags": [(48, 'FILE_FSET "F2" is not defined in the FILE group.')],
}


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_fixture_findings(native, fixtures, name):
    path = fixtures / "rules" / name
    rule = R + path.stem[5:]
    r = native.run_check(path=str(path))
    assert [(f["line"], f["desc"]) for f in r["findings"] if f["rule"] == rule] == EXPECTED[name]
