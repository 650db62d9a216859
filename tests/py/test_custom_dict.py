"""Custom dictionaries through run_check: both forms (JSON and an AGS4 file's DICT
group), extending and replacing, and every refusal as a clean bad_dict failure."""
import json

import pytest

from ags_text import document, group
from quendril import _quendril_native as native


DOCUMENT = document(group("PROJ", ["PROJ_ID"], [["P1"]], types=["ID"]), group("ZZZZ", ["ZZZZ_A"], [["a"]]))

JSON_DICT = json.dumps({"groups": {"ZZZZ": {"headings": [{"name": "ZZZZ_A", "status": "KEY", "type": "X"}]}}})
DICT_HEADINGS = ["DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_DTYP", "DICT_UNIT", "DICT_PGRP", "DICT_DESC"]


def dict_group(*rows):
    return document(group("DICT", DICT_HEADINGS, rows, types=["PA", "X", "X", "PA", "PT", "PU", "X", "X"]))


AGS_DICT = dict_group(["GROUP", "ZZZZ", "", "", "", "", "", "Mine"], ["HEADING", "ZZZZ", "ZZZZ_A", "KEY", "X", "", "", "a"])


def rules(result):
    assert result["ok"], result
    return sorted({f["rule"] for f in result["findings"]})


def test_without_a_custom_dictionary_the_group_is_unknown():
    result = native.run_check(text=DOCUMENT)
    assert "AGS Format Rule 9" in rules(result)
    assert (result["dict_version"], result["resolution"]) == ("4.1.1", "fallback")


@pytest.mark.parametrize("form", ["json", "ags"])
def test_both_forms_extend_the_standard_dictionary(form, tmp_path):
    source = JSON_DICT if form == "json" else AGS_DICT
    by_bytes = native.run_check(text=DOCUMENT, dict_bytes=source.encode())
    path = tmp_path / ("site.json" if form == "json" else "site.ags")
    path.write_text(source)
    by_path = native.run_check(text=DOCUMENT, dict_path=str(path))
    for result in (by_bytes, by_path):
        # ZZZZ_A is defined now; the document still lacks TRAN, UNIT and TYPE.
        assert "AGS Format Rule 9" not in rules(result)
        assert (result["dict_version"], result["resolution"]) == ("4.2", "structural")
    forced = native.run_check(text=DOCUMENT, dict_bytes=source.encode(), dict_version="4.0.4")
    assert (forced["dict_version"], forced["resolution"]) == ("4.0.4", "forced")


def test_replacing_drops_the_standard_groups():
    replaced = native.run_check(text=DOCUMENT, dict_bytes=JSON_DICT.encode(), dict_replace=True)
    assert (replaced["dict_version"], replaced["resolution"]) == ("4.2", "replacement")
    groups_flagged = {f["group"] for f in replaced["findings"] if f["rule"] == "AGS Format Rule 9"}
    assert "PROJ" in groups_flagged and "ZZZZ" not in groups_flagged


def bad_dict(**kwargs):
    result = native.run_check(text=DOCUMENT, **kwargs)
    assert result == {"ok": False, "error_kind": "bad_dict", "error": result.get("error"), "exit_code": 5}
    assert list(result) == ["ok", "error_kind", "error", "exit_code"]
    return result["error"]


REFUSALS = [
    (b"{}", "bad --dict custom-dict: malformed JSON dictionary at line 1 col 2: missing field `groups` at line 1 column 2"),
    (b'\xef\xbb\xbf{"groups": {}}',
     "bad --dict custom-dict: malformed JSON dictionary at line 1 col 1: expected value at line 1 column 1"),
    (b'{"groups": {"A": {"headings": "x"}}}',
     'bad --dict custom-dict: malformed JSON dictionary at line 1 col 33: invalid type: string "x", expected a '
     "sequence at line 1 column 33"),
    (b'{"groups": {"A": {"headings": [{"name": "N", "name": "M", "status": "", "type": ""}]}}}',
     "bad --dict custom-dict: malformed JSON dictionary at line 1 col 51: duplicate field `name` at line 1 column 51"),
    (b'{"groups": {"A": {"headings": [{"name": "N", "status": "KEY+REQUIRED", "type": "X"}]}}}',
     'bad --dict custom-dict: unknown status "KEY+REQUIRED" (line 0); expected KEY/REQUIRED/OTHER'),
    (b'{"groups": {"A": {"headings": [{"name": "N", "status": "KEY", "type": "ZZ"}]}}}',
     'bad --dict custom-dict: unknown AGS data type "ZZ" (line 0)'),
    (b'{"groups": {"A": {"parent": "NOPE", "headings": []}}}',
     'bad --dict custom-dict: group A names parent "NOPE", which no edition or the dict itself defines'),
    (b'{"groups": {}}', "bad --dict custom-dict: dictionary declares no groups or headings"),
    (b"", "bad --dict custom-dict: no readable DICT group (not an AGS4 dictionary)"),
    (b'{"groups": {"A": {"headings": [}}}',
     "bad --dict custom-dict: malformed JSON dictionary at line 1 col 32: expected value at line 1 column 32"),
    (dict_group(["HEADING", "ZZZZ", "ZZZZ_A", "", "", "", "", ""], ["HEADING", "ZZZZ", "ZZZZ_A", "", "", "", "", ""]).encode(),
     'bad --dict custom-dict: group ZZZZ declares heading "ZZZZ_A" twice'),
    (dict_group(["HEADING", "ZZZZ", " ", "KEY", "X", "", "", ""]).encode(),
     "bad --dict custom-dict: DICT HEADING row with no heading name (line 5)"),
]


@pytest.mark.parametrize("source, message", REFUSALS)
def test_refusals_are_bad_dict_failures(source, message):
    assert bad_dict(dict_bytes=source) == message


def test_file_and_option_refusals(tmp_path):
    missing = tmp_path / "nope.json"
    assert bad_dict(dict_path=str(missing)) == f"cannot read --dict {missing}: No such file or directory (os error 2)"
    assert bad_dict(dict_bytes=JSON_DICT.encode(), dict_replace=True, dict_version="4.2") == (
        "dict_replace cannot be combined with dict_version (a forced base contradicts a full replacement)")
    named = tmp_path / "site dict.json"
    named.write_text('{"groups": {}}')
    assert bad_dict(dict_path=str(named)) == "bad --dict site dict.json: dictionary declares no groups or headings"
    # dict_replace alone, without any dictionary, changes nothing.
    assert native.run_check(text=DOCUMENT, dict_replace=True)["resolution"] == "fallback"
