"""run_check and list_rules: result and failure dicts, tiers, verdicts, renderings, the lock."""
import csv
import itertools
import json
import sys
import threading

import pytest
from ags_text import crlf, document, group, record
from conftest import other_thread_runs_during
from resident import run_measuring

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
    # The request is refused before the document is read as AGS4.
    (dict(text='"DATA","1"\r\n', check_files=True), "world_check_requires_source", 5, None),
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


def test_argument_types(native):
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        native.run_check(path=5)
    with pytest.raises(TypeError):
        native.run_check(data="GROUP")
    with pytest.raises(TypeError):
        native.run_check(include_warnings=1)
    for cert in (object(), b"{}", native.Sidecar):
        with pytest.raises(TypeError) as info:
            native.run_check(text="x", cert=cert)
        assert str(info.value) == f"'{type(cert).__name__}' object is not an instance of 'Sidecar'"
        assert info.value.__notes__ == ["while processing 'cert'"]
    assert native.run_check(text="x", cert=None)["error_kind"] == "not_ags4"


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


ALLOCATOR_SCRIPT = r"""
import json, threading
from quendril import _quendril_native as native
from resident import FREED_PAGES_DELAY, module_allocator
from test_large_results import many_groups
lib = module_allocator()
doc = many_groups(100_000)
counts = []

def work():
    for _ in range(6):
        counts.append(native.run_check(data=doc, include_warnings=True)["count"])

def load():
    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

delay, after = lib.mi_option_get(FREED_PAGES_DELAY) if lib is not None else None, []
while lib is not None and len(after) < 3 and after.count(delay) == len(after):
    load()
    after.append(lib.mi_option_get(FREED_PAGES_DELAY))
print(json.dumps([min(counts, default=None), delay, after]))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
@pytest.mark.release_only(reason="measures the module's own allocator, which the sanitizer build has not: "
                          "it ran its 24 checks (12 s) only to skip")
def test_checks_in_threads_leave_the_allocator_as_they_found_it():
    # Large results give the memory their call freed back as they are made, here four threads at
    # once, six checks each, up to three times: the allocator keeps freed pages as long as it did
    # before (its delay, a setting of the whole process), whoever gave memory back when.
    least, before, after = run_measuring(ALLOCATOR_SCRIPT, timeout=600)
    if before is None:
        pytest.skip("the module's allocator is not a library of its own")
    assert least >= 300_000
    assert after == [before] * 3, f"the allocator's delay for freed pages after each load: {after} ms, {before} ms before"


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


# ---- with a certificate ---------------------------------------------------------

STALE = ("the certificate does not match {} (size / SHA-256 differ) \u2014 the file changed under it; rebuild it "
         "with read(...).validate().certify()")


@pytest.fixture(scope="module")
def valid_bytes(valid_text):
    return valid_text.encode()


def without_certificate_keys(result):
    return {k: v for k, v in result.items() if k not in ("certified", "revalidate_reason")}


def test_a_fresh_certificate_answers_without_validating(native, valid_bytes, fixtures):
    cert = native.Sidecar.mint(valid_bytes, "t")
    r = native.run_check(data=valid_bytes, cert=cert)
    assert (r["ok"], r["certified"], r["revalidate_reason"]) == (True, True, None)
    assert (r["dict_version"], r["resolution"], r["count"], r["valid"], r["exit_code"]) == ("4.1.1", "exact", 0, True, 0)
    assert without_certificate_keys(r) == without_certificate_keys(native.run_check(data=valid_bytes))
    path = str(fixtures / "rules" / VALID)
    assert native.run_check(path=path, cert=cert, strict_cert=True)["certified"] is True
    forced = native.Sidecar.mint(valid_bytes, "t", dict_version="4.2")
    r = native.run_check(data=valid_bytes, cert=forced, dict_version="4.2")
    assert (r["certified"], r["dict_version"], r["resolution"]) == (True, "4.2", "forced")


def test_a_stale_certificate_gives_its_reason_and_the_full_findings(native, valid_bytes):
    cert = native.Sidecar.mint(valid_bytes, "t")
    changed = valid_bytes.replace(b"523500.00", b"523500.01")  # same length, still clean
    broken = valid_bytes.replace(b"523500.00", b"523500.0")
    for data, reason in ((changed, "content_changed"), (broken, "size_changed")):
        r = native.run_check(data=data, cert=cert, include_warnings=True)
        assert (r["certified"], r["revalidate_reason"]) == (False, reason)
        assert without_certificate_keys(r) == without_certificate_keys(native.run_check(data=data, include_warnings=True))
    assert native.run_check(data=broken, cert=cert)["errors"] == 1


def test_each_difference_of_the_request_is_named(native, valid_bytes):
    cert = native.Sidecar.mint(valid_bytes, "t")
    warned_text = valid_bytes.replace(b'"TYPE","ID","PA","2DP"', b'"TYPE","X","PA","2DP"')
    warned = native.Sidecar.mint(warned_text, "t")
    custom = json.dumps({"groups": {"ZZZZ": {"headings": [{"name": "ZZZZ_A", "status": "KEY", "type": "X"}]}}}).encode()
    older_engine = json.loads(cert.to_json())
    older_engine["validation"]["engine"] = "0" * 16
    unmeasured = json.loads(cert.to_json())
    unmeasured["validation"]["fyi"] = {"state": "not_measured"}
    warnings_unmeasured = json.loads(cert.to_json())
    warnings_unmeasured["validation"]["warnings"] = {"state": "not_measured"}
    cases = [
        (cert, valid_bytes, dict(dict_version="4.2"), "edition_differs"),
        (cert, valid_bytes, dict(encoding="latin1"), "encoding_differs"),
        (cert, valid_bytes, dict(dict_bytes=custom), "dictionary_changed"),
        (native.Sidecar.from_json(json.dumps(older_engine).encode()), valid_bytes, {}, "different_engine"),
        (native.Sidecar.from_json(json.dumps(unmeasured).encode()), valid_bytes, dict(include_fyi=True),
         "tier_not_measured_fyi"),
        (warned, warned_text, dict(include_warnings=True), "tier_not_clean_warnings"),
        # A finding may be a warning with warnings asked and an FYI note without: a request
        # for FYI needs the warning tier measured and clean.
        (warned, warned_text, dict(include_fyi=True), "tier_not_clean_warnings"),
        (native.Sidecar.from_json(json.dumps(warnings_unmeasured).encode()), valid_bytes, dict(include_fyi=True),
         "tier_not_measured_warnings"),
        # Warnings judged as errors are measured, so such a certificate cannot pass the file.
        (warned, warned_text, dict(warnings_as_errors=True), "tier_not_clean_warnings"),
    ]
    for sidecar, data, kwargs, reason in cases:
        r = native.run_check(data=data, cert=sidecar, **kwargs)
        assert (r["certified"], r["revalidate_reason"]) == (False, reason), kwargs
    r = native.run_check(data=warned_text, cert=warned, warnings_as_errors=True)
    assert (r["warnings"], r["valid"], r["exit_code"]) == (1, False, 1)
    # A request that does not look at warnings is answered by a certificate that counted some.
    assert native.run_check(data=warned_text, cert=warned)["certified"] is True
    custom_cert = native.Sidecar.mint(valid_bytes, "t", dict_bytes=custom)
    assert native.run_check(data=valid_bytes, cert=custom_cert, dict_bytes=custom)["certified"] is True
    assert native.run_check(data=valid_bytes, cert=custom_cert)["revalidate_reason"] == "dictionary_changed"


def test_strict_cert_refuses_other_bytes(native, valid_bytes, tmp_path):
    cert = native.Sidecar.mint(valid_bytes, "t")
    same_length = valid_bytes.replace(b"523500.00", b"523500.01")
    for data in (same_length, valid_bytes + b"\r\n"):
        r = native.run_check(data=data, cert=cert, strict_cert=True)
        assert r == {"ok": False, "error_kind": "stale_cert", "error": STALE.format("<bytes>"), "exit_code": 4}
    path = tmp_path / "site.ags"
    path.write_bytes(same_length)
    assert native.run_check(path=str(path), cert=cert, strict_cert=True)["error"] == STALE.format(path)
    # Without a certificate strict_cert tests nothing; the earlier refusals come first.
    assert native.run_check(data=same_length, strict_cert=True)["certified"] is False
    assert native.run_check(cert=cert, strict_cert=True)["error_kind"] == "bad_args"


def test_the_attached_file_check_still_needs_a_source(native, valid_bytes):
    cert = native.Sidecar.mint(valid_bytes, "t")
    r = native.run_check(text=valid_bytes.decode(), cert=cert, check_files=True)
    assert (r["error_kind"], r["exit_code"]) == ("world_check_requires_source", 5)


def test_one_certificate_serves_checks_in_several_threads(native, valid_bytes):
    cert = native.Sidecar.mint(valid_bytes, "t")
    results = []

    def run():
        for _ in range(50):
            results.append(native.run_check(data=valid_bytes, cert=cert, strict_cert=True)["certified"])

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 200


# A certified check answers what the plain check answers: every tier it was asked for, and
# what a validation reports whatever the tiers (the note on an edition that a 4.0.4 heading
# changed, which no certificate records).
TIERS = [dict(zip(("include_warnings", "include_fyi", "warnings_as_errors"), flags))
         for flags in itertools.product((False, True), repeat=3)]
EDITION_FIXTURE = "rules/edition/tran_ags_4_0_own_dict_headings.ags"


def declared_4_0_3_using_loca_natd(data):
    # TRAN_AGS 4.0.3, and LOCA_NATD (standard from 4.0.4) as the last LOCA column, defined nowhere.
    lines = data.replace(b'"4.1.1","Receiver"', b'"4.0.3","Receiver"').split(b"\r\n")
    at = lines.index(b'"GROUP","LOCA"')
    for i, cell in zip(range(at + 1, len(lines)), (b"LOCA_NATD", b"", b"X", b"", b"")):
        lines[i] += b',"' + cell + b'"'
    return b"\r\n".join(lines)


def assert_certified_check_is_the_plain_check(native, cert, **document):
    answered = 0
    for tiers in TIERS:
        certified = native.run_check(cert=cert, **document, **tiers)
        plain = native.run_check(**document, **tiers)
        assert without_certificate_keys(certified) == without_certificate_keys(plain), tiers
        answered += certified["certified"]
    return answered


# TRAN_AGS texts that name no edition: the note on them is a warning when warnings are asked
# and an FYI note when only FYI is.
NOT_AN_EDITION = ["4", "4.3", "5", "AGS4", "4.00"]


def with_tran_ags(data, version):
    """The document with every TRAN_AGS cell set to `version`; other lines as they were."""
    lines = data.split(b"\r\n")
    code = column = None
    for i, line in enumerate(lines):
        if not (line.startswith(b'"GROUP"') or code == ["TRAN"]):
            continue
        cells = next(csv.reader([line.decode("latin-1")]), [])
        if cells[:1] == ["GROUP"]:
            code, column = cells[1:2], None
        elif code == ["TRAN"] and cells[:1] == ["HEADING"] and "TRAN_AGS" in cells:
            column = cells.index("TRAN_AGS")
        elif code == ["TRAN"] and cells[:1] == ["DATA"] and column is not None and column < len(cells):
            cells[column] = version
            lines[i] = record(*cells).encode("latin-1")
    return b"\r\n".join(lines)


def with_dict_redefining(data, row):
    """The valid document with a DICT group of one row restating a standard definition, its
    columns under their standard TYPEs, which TYPE and ABBR define: the row's note is the
    document's only finding."""
    headings = ["DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_DTYP", "DICT_DESC", "DICT_UNIT", "DICT_PGRP"]
    types = ["PA", "X", "X", "PA", "PT", "X", "PU", "X"]
    text = data.decode()
    last_type = record("DATA", "X", "Text")
    text = text.replace(last_type, crlf(record("DATA", "PT", "Text listed in TYPE group"),
                                        record("DATA", "PU", "Text listed in UNIT group")) + last_type)
    last_abbr = record("DATA", "LOCA_TYPE", "CP", "Cable percussion (shell and auger)", "", "")
    abbreviations = [("DICT_TYPE", "GROUP", "Flag to indicate definition is a GROUP"),
                     ("DICT_TYPE", "HEADING", "Flag to indicate definition is a HEADING"),
                     ("DICT_STAT", "OTHER", "Other field")]
    text = text.replace(last_abbr, crlf(last_abbr, *(record("DATA", *a, "", "") for a in abbreviations))[:-2])
    return document(text, group("DICT", headings, [row], types=types)).encode()


@pytest.mark.parametrize("edit", [lambda d, v=v: with_tran_ags(d, v) for v in NOT_AN_EDITION] + [
    # A status that drops KEY, a group given another parent: each with the reason it matters.
    lambda d: with_dict_redefining(d, ["HEADING", "LOCA", "LOCA_ID", "OTHER", "ID", "Location identifier", "", ""]),
    lambda d: with_dict_redefining(d, ["GROUP", "SAMP", "", "", "", "Sample information", "", "PROJ"]),
], ids=["TRAN_AGS " + v for v in NOT_AN_EDITION] + ["DICT drops KEY", "DICT reparents"])
def test_a_finding_that_changes_tier_is_not_lost_to_a_certificate(native, valid_bytes, edit):
    data = edit(valid_bytes)
    cert = native.Sidecar.mint(data, "t")
    assert json.loads(cert.to_json())["validation"]["warnings"] == {"state": "measured", "count": 1}
    every_tier = native.run_check(data=data, include_warnings=True, include_fyi=True)
    plain = native.run_check(data=data, include_fyi=True)
    assert (plain["warnings"], plain["fyi"]) == (0, every_tier["fyi"] + 1)
    certified = native.run_check(data=data, cert=cert, include_fyi=True)
    assert (certified["certified"], certified["revalidate_reason"]) == (False, "tier_not_clean_warnings")
    assert without_certificate_keys(certified) == without_certificate_keys(plain)
    # Only the request for errors alone is answered.
    assert assert_certified_check_is_the_plain_check(native, cert, data=data) == 1


@pytest.mark.parametrize("fixture, edit, edition, note", [
    (EDITION_FIXTURE, lambda d: d, ("4.0.3", "guessed"),
     "TRAN_AGS declares 4.0 and the file's DICT defines LOCA_ORCO, a heading standard only from 4.0.4"),
    ("rules/" + VALID, declared_4_0_3_using_loca_natd, ("4.0.4", "guessed"),
     "TRAN_AGS declares 4.0.3 but the file uses LOCA_NATD, a heading introduced in 4.0.4"),
], ids=["4.0 defining a 4.0.4 heading", "4.0.3 using a 4.0.4 heading"])
def test_a_certified_check_keeps_the_edition_note(native, fixtures, fixture, edit, edition, note):
    data = edit((fixtures / fixture).read_bytes())
    cert = native.Sidecar.mint(data, "t")
    r = native.run_check(data=data, cert=cert)
    assert (r["certified"], r["dict_version"], r["resolution"]) == (True, *edition)
    assert [(f["rule"], f["desc"].startswith(note)) for f in r["findings"]] == [("FYI", True)]
    assert (r["fyi"], r["valid"]) == (1, True)
    assert assert_certified_check_is_the_plain_check(native, cert, data=data) >= 3


def test_certified_and_plain_checks_agree_over_the_corpus(native, corpus, tmp_path):
    minted = answered = moved = 0
    for n, path in enumerate(sorted(p for p in corpus.rglob("*.ags") if p.is_file())):
        # Deliveries travel with CR LF line ends.
        data = path.read_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        # Each delivery also with a TRAN_AGS that names no edition, whose note changes tier.
        retagged = with_tran_ags(data, NOT_AN_EDITION[n % len(NOT_AN_EDITION)])
        for name, variant in ((path.name, data), ("retagged-" + path.name, retagged)):
            try:
                cert = native.Sidecar.mint(variant, "t")
            except ValueError:
                continue
            minted += 1
            notes = native.run_check(data=variant, include_fyi=True)["findings"]
            moved += any(f["desc"].startswith("TRAN_AGS is not a recognized AGS4 version") for f in notes)
            answered += assert_certified_check_is_the_plain_check(native, cert, data=variant)
            # From a path, with the attached-file check that a fresh certificate still runs.
            copy = tmp_path / name
            copy.write_bytes(variant)
            answered += assert_certified_check_is_the_plain_check(native, cert, path=str(copy), check_files=True)
    assert minted >= 6 and moved >= 5 and answered >= 2 * minted
