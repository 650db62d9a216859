"""run_check and list_rules: result and failure dicts, tiers, verdicts, renderings, the lock."""
import json
import threading

import pytest
from conftest import other_thread_runs_during

VALID = "valid_4_1_1.ags"


@pytest.fixture(scope="module")
def valid_text(fixtures):
    return (fixtures / "rules" / VALID).read_bytes().decode("utf-8")


def test_a_valid_document_reports_nothing(native, valid_text):
    r = native.run_check(text=valid_text)
    assert list(r) == ["ok", "file", "dict_version", "resolution", "certified", "revalidate_reason", "count",
                       "errors", "warnings", "fyi", "valid", "exit_code", "findings", "json", "ndjson"]
    assert r["ok"] is True and r["file"] == "<text>"
    assert (r["dict_version"], r["resolution"]) == ("4.1.1", "exact")
    assert r["certified"] is False and r["revalidate_reason"] is None
    assert (r["count"], r["errors"], r["warnings"], r["fyi"]) == (0, 0, 0, 0)
    assert r["valid"] is True and r["exit_code"] == 0 and r["findings"] == []
    assert r["json"] == '{\n  "file": "<text>",\n  "findings": {}\n}'
    assert r["ndjson"] == ""


def test_inputs_path_bytes_and_the_first_present_wins(native, fixtures, valid_text):
    path = str(fixtures / "rules" / VALID)
    assert native.run_check(path=path, text="garbage")["file"] == path
    assert native.run_check(data=valid_text.encode())["file"] == "<bytes>"
    assert native.run_check(data=bytearray(valid_text.encode()))["valid"] is True


def test_findings_dicts_renderings_and_counts_agree(native, valid_text):
    text = valid_text.replace('"DATA","BH02","CP","523500.00"', '"DATA","BH02","CP","523500.0"') + "\u00e9"
    text = text.replace('"HEADING","LOCA_ID","LOCA_TYPE"', 'HEADING,"LOCA_ID","LOCA_TYPE"')
    r = native.run_check(text=text, include_fyi=True)
    rules = [f["rule"] for f in r["findings"]]
    assert rules == sorted(rules, key=lambda s: s.encode())
    assert r["count"] == len(r["findings"]) == r["errors"] + r["warnings"] + r["fyi"]
    cell = next(f for f in r["findings"] if f["rule"] == "AGS Format Rule 8")
    assert list(cell) == ["rule", "line", "group", "desc", "target", "field_index", "heading", "data_row"]
    assert (cell["target"], cell["field_index"], cell["heading"], cell["data_row"]) == ("cell", 2, "LOCA_NATE", 2)
    fyi = next(f for f in r["findings"] if f["rule"] == "FYI (Related to Rule 1)")
    assert fyi["char_span"] == (0, 1) and fyi["severity"] == "fyi"
    report = json.loads(r["json"])
    assert report["file"] == "<text>"
    flat = [dict(f, rule=label) for label, fs in report["findings"].items() for f in fs]
    as_lists = [{**f, **({"char_span": list(f["char_span"])} if "char_span" in f else {})} for f in r["findings"]]
    assert [json.loads(line) for line in r["ndjson"].splitlines()] == as_lists
    assert sorted(json.dumps(f, sort_keys=True) for f in flat) == sorted(json.dumps(f, sort_keys=True) for f in as_lists)


def test_warnings_as_errors_measures_the_warnings_it_judges(native, valid_text):
    # A KEY heading declared with another type is a warning-tier finding.
    text = valid_text.replace('"TYPE","ID","PA","2DP"', '"TYPE","X","PA","2DP"')
    plain = native.run_check(text=text)
    assert (plain["warnings"], plain["valid"], plain["exit_code"]) == (0, True, 0)
    asked = native.run_check(text=text, include_warnings=True)
    assert (asked["warnings"], asked["valid"], asked["exit_code"]) == (1, True, 0)
    strict = native.run_check(text=text, warnings_as_errors=True)
    assert (strict["errors"], strict["warnings"], strict["valid"], strict["exit_code"]) == (0, 1, False, 1)


FAILURES = [
    (dict(text="x", dict_version="4.3"), "bad_dict", 5, 'unknown edition "4.3"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'),
    (dict(text="x", encoding="klingon"), "bad_args", 5, "unknown encoding klingon"),
    (dict(), "bad_args", 5, "one of path, text, or data is required"),
    (dict(dict_version="4.3", encoding="klingon"), "bad_dict", 5, None),
    (dict(encoding="klingon"), "bad_args", 5, "unknown encoding klingon"),
    (dict(text='"DATA","1"\r\n'), "not_ags4", 4, None),
    (dict(text='"GROUP","TRAN"\r\n"HEADING","TRAN_AGS"\r\n"DATA","3.1"\r\n'), "unsupported_edition", 4,
     "AGS edition 3.1 is not supported \u2014 only AGS4 editions 4.0.3/4.0.4/4.1/4.1.1/4.2 are bundled"),
    (dict(text='"GROUP","PROJ"\r\n', check_files=True), "world_check_requires_source", 5,
     "the on-disk FILE/ check (check_files) needs a source path to look beside \u2014 it cannot be run against bytes or text"),
]


@pytest.mark.parametrize("kwargs, kind, exit_code, message", FAILURES)
def test_failures_come_back_as_the_failure_dict(native, kwargs, kind, exit_code, message):
    r = native.run_check(**kwargs)
    assert list(r) == ["ok", "error_kind", "error", "exit_code"]
    assert (r["ok"], r["error_kind"], r["exit_code"]) == (False, kind, exit_code)
    if message is not None:
        assert r["error"] == message


def test_file_system_failures(native, tmp_path):
    missing = tmp_path / "missing.ags"
    r = native.run_check(path=str(missing))
    assert (r["error_kind"], r["exit_code"]) == ("not_found", 3)
    assert r["error"] == f"{missing}: No such file or directory (os error 2)"
    r = native.run_check(path=str(tmp_path))  # a folder: readable metadata, failing read
    assert (r["error_kind"], r["exit_code"]) == ("io", 3)
    assert r["error"] == f"{tmp_path}: Is a directory (os error 21)"
    with pytest.raises(ValueError):
        native.run_check(path="a\0b")


def test_argument_types_and_the_pending_certificate(native):
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        native.run_check(path=5)
    with pytest.raises(TypeError):
        native.run_check(data="GROUP")
    with pytest.raises(TypeError):
        native.run_check(include_warnings=1)
    with pytest.raises(NotImplementedError, match="cert"):
        native.run_check(text="x", cert=object())


def test_the_lock_is_released_while_validating(native, valid_text):
    big = valid_text + "".join(
        f'"DATA","BX{i}","CP","1.00","2.00","3.00","4.00"\r\n' for i in range(150_000))
    _, moved = other_thread_runs_during(lambda: native.run_check(text=big))
    assert moved


def test_two_checks_in_two_threads_agree(native, valid_text):
    text = valid_text.replace("523500.00", "523500.0") * 200
    results = [None, None]

    def run(i):
        results[i] = native.run_check(text=text, include_warnings=True, include_fyi=True)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] == results[1] and results[0]["errors"] > 0


def test_list_rules_is_the_catalogue(native):
    text = native.list_rules()
    assert len(text.encode("utf-8")) == 35071 and len(text) == 35045 and text.endswith("}\n")
    doc = json.loads(text)
    assert doc["schema_version"] == 1 and len(doc["rules"]) == 27
    assert [r["rule"] for r in doc["rules"]][:4] == ["1", "2", "2a", "2b"]
    assert json.dumps(doc, indent=2, ensure_ascii=False) + "\n" == text


def test_no_input_in_the_corpus_crashes_or_hangs(native, corpus):
    for path in sorted(p for p in corpus.rglob("*") if p.is_file()):
        for kwargs in ({}, {"include_warnings": True, "include_fyi": True}):
            r = native.run_check(path=str(path), **kwargs)
            assert r["ok"] in (True, False), path
            if r["ok"]:
                assert r["count"] == len(r["findings"])
