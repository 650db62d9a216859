"""The Sidecar class: its type object, minting and its refusals, the JSON round trip, freshness,
the byte-offset index over hand-made files and the corpus."""
import gc
import hashlib
import json
import weakref

import pytest

from quendril import _quendril_native as native

Sidecar = native.Sidecar

NO_ERRORS = "cannot certify: {} error-severity finding(s) \u2014 a certificate asserts an error-clean validation"
JSON_DICT = json.dumps({"groups": {"ZZZZ": {"headings": [{"name": "ZZZZ_A", "status": "KEY", "type": "X"}]}}})


@pytest.fixture(scope="module")
def valid(fixtures):
    """An error-clean 4.1.1 document, CR LF line ends."""
    return (fixtures / "rules" / "valid_4_1_1.ags").read_bytes()


def with_warning(data):
    # An ID heading declared with another TYPE: one warning-tier finding.
    return data.replace(b'"TYPE","ID","PA","2DP"', b'"TYPE","X","PA","2DP"')


def with_error(data):
    # A 2DP value written with one decimal: an error-tier finding.
    return data.replace(b"523500.00", b"523500.0")


def second_loca(data):
    return data + (b'\r\n"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_TYPE","LOCA_NATE","LOCA_NATN","LOCA_GL",'
                   b'"LOCA_FDEP"\r\n"UNIT","","","m","m","m","m"\r\n"TYPE","ID","PA","2DP","2DP","2DP","2DP"\r\n'
                   b'"DATA","BH03","CP","523456.00","178123.00","12.30","15.50"\r\n')


# ---- the type object ----------------------------------------------------------

PROPERTIES = ["version", "size", "sha256", "edition", "edition_forced", "validator", "engine", "compat",
              "checked_at", "encoding", "etag", "last_modified", "errors", "warnings", "fyi", "order", "defines"]


def test_the_class_is_read_only_closed_and_made_only_by_its_factories(valid):
    cert = Sidecar.mint(valid, "2024-05-01")
    assert type(cert) is Sidecar
    assert [n for n, v in vars(Sidecar).items() if type(v).__name__ == "getset_descriptor"] == PROPERTIES
    documented = {n for n in PROPERTIES if getattr(Sidecar, n).__doc__}
    assert documented == {"edition", "edition_forced", "engine", "encoding", "errors", "defines"}
    assert Sidecar.edition.__doc__ == "The AGS edition the rules were run against."
    assert "cache that the caller trusts" in Sidecar.__doc__ and "not a signature" in Sidecar.__doc__
    with pytest.raises(AttributeError):
        cert.version = 3
    with pytest.raises(AttributeError):
        del cert.order
    with pytest.raises(AttributeError):
        cert.note = 1  # no instance dict
    with pytest.raises(TypeError):
        weakref.ref(cert)
    with pytest.raises(TypeError):
        type("Mine", (Sidecar,), {})
    with pytest.raises(TypeError):
        Sidecar.is_fresh_for(valid)  # needs an instance


def test_method_signatures_and_calling_conventions(valid):
    assert Sidecar.mint.__text_signature__ == (
        "(data, checked_at, dict_version=None, encoding=None, compat=None, dict_path=None, dict_bytes=None, "
        "dict_replace=False)")
    assert Sidecar.from_json.__text_signature__ == "(data)"
    assert Sidecar.is_fresh_for.__text_signature__ == "($self, data)"
    assert Sidecar.to_json.__text_signature__ == "($self)"
    assert Sidecar.index.__text_signature__ == "($self)"
    cert = Sidecar.mint(data=valid, checked_at="t")  # keywords
    assert cert.is_fresh_for(data=valid)
    with pytest.raises(TypeError):
        cert.to_json(1)
    with pytest.raises(TypeError) as info:
        Sidecar.mint(valid)
    assert str(info.value) == "Sidecar.mint() missing 1 required positional argument: 'checked_at'"


# ---- minting ------------------------------------------------------------------


def test_a_minted_certificate_records_the_clean_validation(valid):
    cert = Sidecar.mint(valid, "2024-05-01T12:00:00Z")
    assert (cert.version, cert.size) == (2, len(valid))
    assert cert.sha256 == hashlib.sha256(valid).hexdigest()
    assert (cert.edition, cert.edition_forced, cert.encoding) == ("4.1.1", False, "UTF-8")
    assert (cert.validator, cert.engine) == ("quendril_ags4", native.engine_fingerprint())
    assert (cert.checked_at, cert.compat, cert.etag, cert.last_modified) == ("2024-05-01T12:00:00Z", None, None, None)
    assert (cert.errors, cert.warnings, cert.fyi) == (0, 0, 0)  # every tier measured
    assert cert.order == ["PROJ", "TRAN", "UNIT", "TYPE", "ABBR", "LOCA"]
    assert cert.defines == []  # measured: the file has no DICT
    assert repr(cert) == (f"<Sidecar v2 6 groups {len(valid)} bytes edition=4.1.1 by quendril_ags4 "
                          f"engine {native.engine_fingerprint()}>")
    assert not gc.is_tracked(cert)


def test_warnings_are_counted_errors_refuse(valid):
    warned = Sidecar.mint(with_warning(valid), "t")
    assert (warned.errors, warned.warnings) == (0, 1)
    with pytest.raises(ValueError) as info:
        Sidecar.mint(with_error(valid), "t")
    assert str(info.value) == NO_ERRORS.format(1)


def test_the_request_is_recorded(valid):
    forced = Sidecar.mint(valid, "t", dict_version="4.2", compat="python-ags4 1.2")
    assert (forced.edition, forced.edition_forced, forced.compat) == ("4.2", True, "python-ags4 1.2")
    assert Sidecar.mint(valid, "t", encoding="latin1").encoding == "windows-1252"
    assert Sidecar.mint(valid, "t", dict_version=" auto ").edition_forced is False


MINT_REFUSALS = [
    (dict(dict_version="4.3"), ValueError, 'unknown edition "4.3"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'),
    (dict(encoding="klingon"), ValueError, "unknown encoding klingon"),
    (dict(dict_bytes=b"{}"), ValueError,
     "bad --dict custom-dict: malformed JSON dictionary at line 1 col 2: missing field `groups` at line 1 column 2"),
    (dict(dict_bytes=JSON_DICT.encode(), dict_replace=True, dict_version="4.2"), ValueError,
     "dict_replace cannot be combined with dict_version (a forced base contradicts a full replacement)"),
    (dict(data=b"hello"), ValueError, "not a parseable AGS4 file: no GROUP rows found"),
    (dict(data="text"), TypeError, "'str' object is not an instance of 'bytes'"),
    (dict(data=bytearray(b"x")), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    (dict(checked_at=None), TypeError, "'None' is not an instance of 'str'"),
    (dict(dict_bytes=bytearray(b"{}")), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    (dict(dict_path="a\0b"), ValueError, None),
]


@pytest.mark.parametrize("kwargs, error, message", MINT_REFUSALS)
def test_mint_refusals(valid, kwargs, error, message):
    # The refusals come before any validation: the document would mint.
    args = {"data": valid, "checked_at": "t", **kwargs}
    with pytest.raises(error) as info:
        Sidecar.mint(**args)
    if message is not None:
        assert str(info.value) == message


def test_a_byte_order_mark_is_an_error_so_such_a_file_never_mints(valid):
    with pytest.raises(ValueError) as info:
        Sidecar.mint(b"\xef\xbb\xbf" + valid, "t")
    assert str(info.value) == NO_ERRORS.format(1)


def test_a_custom_dictionary_is_read_from_a_path_or_bytes(valid, tmp_path):
    path = tmp_path / "site.json"
    path.write_text(JSON_DICT)
    by_path = Sidecar.mint(valid, "t", dict_path=str(path))
    by_bytes = Sidecar.mint(valid, "t", dict_bytes=JSON_DICT.encode())
    # The dictionary is named in the JSON: by its file name, or custom-dict for bytes.
    assert b'"name": "site.json"' in by_path.to_json() and b'"name": "custom-dict"' in by_bytes.to_json()
    with pytest.raises(ValueError, match="^cannot read --dict "):
        Sidecar.mint(valid, "t", dict_path=str(tmp_path / "missing.json"))


# ---- JSON ---------------------------------------------------------------------


def test_json_round_trips_to_the_same_certificate_and_bytes(valid):
    cert = Sidecar.mint(with_warning(valid), "t", dict_version="4.1", encoding="latin1", compat="c")
    text = cert.to_json()
    assert isinstance(text, bytes) and not text.endswith(b"\n")
    back = Sidecar.from_json(text)
    assert [getattr(back, p) for p in PROPERTIES] == [getattr(cert, p) for p in PROPERTIES]
    assert repr(back) == repr(cert) and back.index() == cert.index()
    assert back.to_json() == text  # deterministic bytes


def edited(cert, edit):
    doc = json.loads(cert.to_json())
    edit(doc)
    return json.dumps(doc).encode()


def test_fields_absent_from_older_documents_and_carried_file_facts(valid):
    cert = Sidecar.mint(valid, "t")
    older = Sidecar.from_json(edited(cert, lambda d: d.pop("defines")))
    assert older.defines is None

    def facts(d):
        d["file"].update(etag='"abc"', last_modified="Wed, 01 May 2024 12:00:00 GMT")
        d["validation"]["warnings"] = {"state": "not_measured"}
    carried = Sidecar.from_json(edited(cert, facts))
    assert (carried.etag, carried.last_modified) == ('"abc"', "Wed, 01 May 2024 12:00:00 GMT")
    assert (carried.errors, carried.warnings, carried.fyi) == (0, None, 0)


def test_documents_that_cannot_be_read(valid):
    cert = Sidecar.mint(valid, "t")
    with pytest.raises(ValueError) as info:
        Sidecar.from_json(edited(cert, lambda d: d.update(version=1)))
    assert str(info.value) == "schema error: sidecar version 1 unsupported (expected 2) \u2014 rebuild it"
    with pytest.raises(ValueError) as info:
        Sidecar.from_json(b'{"version": 2,')
    assert str(info.value).startswith("schema error: sidecar parse: ") and " at line 1 column " in str(info.value)
    with pytest.raises(ValueError, match="^schema error: sidecar parse: missing field `order`"):
        Sidecar.from_json(edited(cert, lambda d: d.pop("order")))
    with pytest.raises(TypeError):
        Sidecar.from_json(cert.to_json().decode())


def forged_spans(cert, spans, size, groups_first=False):
    doc = json.loads(cert.to_json())
    doc["groups"] = spans
    doc["file"]["size"] = size
    if groups_first:  # the spans read before the size that bounds them
        doc = {"groups": doc.pop("groups"), **doc}
    return json.dumps(doc).encode()


PAST_100 = "expected a span that ends within the file's 100 bytes"


@pytest.mark.parametrize("spans, groups_first, problem", [
    ({"PROJ": [[10, 9]]}, False, "span [10, 9], expected a span whose start is not after its end"),
    ({"PROJ": [[0, 10]], "LOCA": [[10, 101]]}, False, "span [10, 101], " + PAST_100),
    ({"PROJ": [[0, 10]], "LOCA": [[10, 101]]}, True, "span [10, 101], " + PAST_100),
    ({"PROJ": [[2**64 - 1, 2**64 - 1]]}, False, "span [18446744073709551615, 18446744073709551615], " + PAST_100),
], ids=["start after end", "end past the size", "size read after the spans", "far past"])
def test_a_span_outside_the_certified_bytes_is_refused(valid, spans, groups_first, problem):
    with pytest.raises(ValueError) as info:
        Sidecar.from_json(forged_spans(Sidecar.mint(valid, "t"), spans, 100, groups_first))
    message = str(info.value)
    head = "schema error: sidecar parse: invalid value: " + problem + " at line 1 column "
    assert message.startswith(head) and message[len(head):].isdigit(), message


def test_spans_within_the_size_read_and_a_size_that_is_not_the_files_is_stale(valid):
    cert = Sidecar.mint(valid, "t")
    n = len(valid)
    edge = Sidecar.from_json(forged_spans(cert, {"PROJ": [[0, 0], [n, n]], "LOCA": [[0, n]]}, n))
    assert edge.index() == {"PROJ": [(0, 0), (n, n)], "LOCA": [(0, n)]}
    # A certificate claiming more bytes than the file has answers nothing for the file.
    longer = Sidecar.from_json(forged_spans(cert, {"PROJ": [[0, n + 1]]}, size=n + 1))
    assert longer.is_fresh_for(valid) is False
    r = native.run_check(data=valid, cert=longer)
    assert (r["certified"], r["revalidate_reason"]) == (False, "size_changed")
    assert native.run_check(data=valid, cert=longer, strict_cert=True)["error_kind"] == "stale_cert"


# ---- freshness ----------------------------------------------------------------


def test_is_fresh_for_exactly_the_certified_bytes(valid):
    cert = Sidecar.mint(valid, "t")
    changed = bytearray(valid)
    changed[-3] ^= 1
    assert cert.is_fresh_for(valid) is True
    assert cert.is_fresh_for(bytes(changed)) is False  # same length, other digest
    assert cert.is_fresh_for(valid + b"\r\n") is False
    with pytest.raises(TypeError) as info:
        cert.is_fresh_for(valid.decode())
    assert info.value.__notes__ == ["while processing 'data'"]


def test_a_certificate_naming_an_edition_this_build_does_not_carry_is_stale(valid):
    # The file is validated again, as for any other edition that differs; never refused.
    cert = Sidecar.mint(valid, "t")
    plain = native.run_check(data=valid)
    for edition in ("9.9", "4.3"):
        unknown = Sidecar.from_json(edited(cert, lambda d: d["validation"]["edition"].update(resolved=edition)))
        assert unknown.edition == edition
        r = native.run_check(data=valid, cert=unknown)
        assert (r["ok"], r["certified"], r["revalidate_reason"]) == (True, False, "edition_differs")
        assert {k: v for k, v in r.items() if k not in ("certified", "revalidate_reason")} == {
            k: v for k, v in plain.items() if k not in ("certified", "revalidate_reason")}


# ---- the byte-offset index ----------------------------------------------------


def assert_index_points_at_group_rows(data, cert):
    index = cert.index()
    assert list(index) == cert.order
    spans = sorted(span for spans in index.values() for span in spans)
    for code, code_spans in index.items():
        for start, end in code_spans:
            assert data[start:end].startswith(f'"GROUP","{code}"'.encode()), (code, start)
    # Each span runs to the next GROUP row, the last to the end of the file.
    assert all(a[1] == b[0] for a, b in zip(spans, spans[1:]))
    assert spans[-1][1] == len(data)


def test_a_group_in_two_sections(valid):
    data = second_loca(valid)
    # A repeated group is an error finding, so such a file never mints.
    with pytest.raises(ValueError) as info:
        Sidecar.mint(data, "t")
    assert str(info.value) == NO_ERRORS.format(1)
    # A certificate written elsewhere may still record it: one span per section. It is a cache the
    # caller trusts: run_check takes its clean verdict for the bytes it names.
    second = data.index(b'"GROUP","LOCA"', valid.index(b'"GROUP","LOCA"') + 1)

    def two_sections(d):
        d["file"].update(size=len(data), sha256=hashlib.sha256(data).hexdigest())
        d["groups"]["LOCA"] = [[d["groups"]["LOCA"][0][0], second], [second, len(data)]]
    cert = Sidecar.from_json(edited(Sidecar.mint(valid, "t"), two_sections))
    index = cert.index()
    assert list(index) == ["PROJ", "TRAN", "UNIT", "TYPE", "ABBR", "LOCA"]
    assert index["LOCA"] == [(1206, second), (second, len(data))] and index["PROJ"] == [(0, 263)]
    assert_index_points_at_group_rows(data, cert)
    assert native.run_check(data=data)["valid"] is False
    trusted = native.run_check(data=data, cert=cert)
    assert (trusted["certified"], trusted["valid"]) == (True, True)


def test_index_views_of_edited_documents(valid):
    cert = Sidecar.mint(valid, "t")
    # A code of `order` without spans is skipped; an empty index is an empty dict.
    assert list(Sidecar.from_json(edited(cert, lambda d: d["order"].append("ZZZZ"))).index()) == cert.order
    assert Sidecar.from_json(edited(cert, lambda d: d.update(groups={}))).index() == {}


def test_the_index_of_every_corpus_delivery_that_mints(corpus):
    minted = 0
    for path in sorted((corpus / "real").glob("*.ags")):
        # Deliveries travel with CR LF line ends.
        data = path.read_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        try:
            cert = Sidecar.mint(data, "t")
        except ValueError as e:
            assert str(e).startswith("cannot certify: "), path
            continue
        minted += 1
        assert cert.is_fresh_for(data), path
        assert_index_points_at_group_rows(data, cert)
    assert minted >= 3
