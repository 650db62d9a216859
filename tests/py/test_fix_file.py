"""fix_file: its result and refusals, the arguments it binds, the rules every fix run
keeps (one decode, nothing lossy returned as fixed, the custom dictionary used, a fix
listed only when carried out, record ends only, dates in their unit's shape), and the
properties that must hold over the corpus: fixing again applies nothing but the next
step of a fault that takes one run each, every applied fix removes its finding, the
residual findings are what run_check says of the fixed bytes, and no cell changes
that no fix names."""
import array
import collections
import csv
import io
import json
import pathlib
import sys
import threading

import pytest

from ags_text import crlf, document, group, record
from quendril import _quendril_native as native


def head(dlim="|", rcon="+"):
    """PROJ, TRAN (4.1.1 with the given record-link delimiter and concatenator),
    UNIT and TYPE: no finding of any tier on their own."""
    tran = [("TRAN_ISNO", "", "X", "1"), ("TRAN_DATE", "yyyy-mm-dd", "DT", "2024-05-01"),
            ("TRAN_PROD", "", "X", "P"), ("TRAN_STAT", "", "X", "FINAL"), ("TRAN_AGS", "", "X", "4.1.1"),
            ("TRAN_RECV", "", "X", "R"), ("TRAN_DLIM", "", "X", dlim), ("TRAN_RCON", "", "X", rcon)]
    headings, units, types, values = zip(*tran)
    return document(
        group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", "Site"]], types=["ID", "X"]),
        group("TRAN", headings, [values], units=units, types=types),
        group("UNIT", ["UNIT_UNIT", "UNIT_DESC"],
              [["m", "metre"], ["yyyy-mm-dd", "date"], ["yyyy-mm-ddThh:mm", "date and time"]]),
        group("TYPE", ["TYPE_TYPE", "TYPE_DESC"],
              [["2DP", "2 decimal places"], ["DT", "date time"], ["ID", "identifier"], ["PA", "abbreviation"],
               ["X", "text"]])
    )


HEAD = head()


def abbr(*pairs):
    return group("ABBR", ["ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"], [[h, c, "description"] for h, c in pairs])


def loca(*rows):
    return group("LOCA", ["LOCA_ID", "LOCA_TYPE", "LOCA_GL"], rows, units=["", "", "m"], types=["ID", "PA", "2DP"])


def remarks(*rows):
    """LOCA with a text column last, for faults in free text."""
    return group("LOCA", ["LOCA_ID", "LOCA_TYPE", "LOCA_GL", "LOCA_REM"], rows, units=["", "", "m", ""],
                 types=["ID", "PA", "2DP", "X"])


def samp(*rows):
    return group("SAMP", ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"], rows,
                 units=["", "m", "", "", ""], types=["ID", "2DP", "X", "PA", "ID"])


CLEAN = document(HEAD, abbr(("LOCA_TYPE", "CP")), loca(["BH1", "CP", "1.50"]))


def doc(*loca_rows, declared=(("LOCA_TYPE", "CP"),)):
    return document(HEAD, abbr(*declared), loca(*loca_rows))


def ok(result):
    assert result["ok"], result
    return result


def kinds(result):
    return [a["kind"] for a in ok(result)["applied"]]


def residual(result):
    return json.loads(ok(result)["findings_json"])


def check_findings(result, **kwargs):
    """run_check's findings of the fixed bytes, as the findings JSON groups them."""
    checked = ok(native.run_check(data=result["fixed"], include_warnings=True, **kwargs))
    grouped = collections.defaultdict(list)
    for f in checked["findings"]:
        f = dict(f)
        rule = f.pop("rule")
        if "char_span" in f:
            f["char_span"] = list(f["char_span"])
        grouped[rule].append(f)
    return dict(grouped)


FAILURE_KEYS = ["ok", "error_kind", "error", "exit_code"]


def failure(result):
    assert list(result) == FAILURE_KEYS, result  # nothing else, no fixed bytes
    assert result["ok"] is False
    return result["error_kind"], result["exit_code"], result["error"]


# ---- the result ---------------------------------------------------------------


def test_a_clean_document_comes_back_as_it_was():
    result = native.fix_file(data=CLEAN.encode())
    assert list(result.items()) == [
        ("ok", True), ("fixed", CLEAN.encode()), ("dict_version", "4.1.1"), ("resolution", "exact"),
        ("risky_available", 0), ("findings_json", "{}"), ("fixes_applied", 0), ("applied", []),
        ("skipped_json", "[]"),
    ]


def test_each_applied_fix_is_reported_in_the_order_applied():
    source = doc(["BH1", "CP", "1.5"]).replace("\r\n", "\n")
    result = ok(native.fix_file(data=source.encode()))
    assert result["fixed"] == doc(["BH1", "CP", "1.50"]).encode()
    line = source.split("\n").index('"DATA","BH1","CP","1.5"') + 1
    assert result["applied"] == [
        {"kind": "normalize_crlf", "label": "Normalise all line endings to CRLF (Rule 2a)",
         "rule": "AGS Format Rule 2a", "line": None, "risk": "safe"},
        {"kind": "reformat_numeric", "label": 'Reformat "1.5" → "1.50" to match TYPE 2DP (Rule 8)',
         "rule": "AGS Format Rule 8", "line": line, "risk": "safe"},
    ]
    assert [list(a) for a in result["applied"]] == [["kind", "label", "rule", "line", "risk"]] * 2
    assert result["fixes_applied"] == 2
    assert (result["findings_json"], result["risky_available"]) == ("{}", 0)


FAULTY = doc(["BH1", "CP", "1.5"])


@pytest.mark.parametrize("given, used", [
    ({"path": "P", "text": CLEAN}, "path"),
    ({"path": "P", "data": CLEAN.encode()}, "path"),
    ({"data": FAULTY.encode(), "text": CLEAN}, "data"),
    ({"text": FAULTY}, "text"),
])
def test_the_input_is_path_then_data_then_text(given, used, tmp_path):
    if "path" in given:
        (tmp_path / "in.ags").write_text(FAULTY, newline="")
        given = {**given, "path": str(tmp_path / "in.ags")}
    result = native.fix_file(**given)
    assert kinds(result) == ["reformat_numeric"], used
    assert result["fixed"] == doc(["BH1", "CP", "1.50"]).encode()


# ---- refusals -----------------------------------------------------------------

MISSING = "/nonexistent/dir/site.ags"


@pytest.mark.parametrize("kwargs, kind, code, message", [
    ({"text": CLEAN, "on_code_case": "upper"}, "bad_args", 5,
     "unknown on_code_case upper; expected one of keep, standard"),
    ({"text": CLEAN, "dict_version": "5.0"}, "bad_dict", 5,
     'unknown edition "5.0"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'),
    ({"text": CLEAN, "encoding": "klingon"}, "bad_args", 5, "unknown encoding klingon"),
    ({"text": CLEAN, "dict_bytes": b"{}"}, "bad_dict", 5,
     "bad --dict custom-dict: malformed JSON dictionary at line 1 col 2: missing field `groups` at line 1 column 2"),
    ({"text": CLEAN, "dict_bytes": b'{"groups": {}}', "dict_replace": True, "dict_version": "4.1"}, "bad_dict", 5,
     "dict_replace cannot be combined with dict_version (a forced base contradicts a full replacement)"),
    ({}, "bad_args", 5, "one of path, text, or data is required"),
    ({"encoding": "latin1"}, "bad_args", 5, "one of path, text, or data is required"),
    ({"path": MISSING}, "not_found", 3, MISSING + ": No such file or directory (os error 2)"),
    ({"path": "/"}, "io", 3, "/: Is a directory (os error 21)"),
    ({"data": b"hello\r\n"}, "not_ags4", 4, "not a parseable AGS4 file: no GROUP rows found"),
    ({"text": ""}, "not_ags4", 4, "not a parseable AGS4 file: no GROUP rows found"),
    ({"data": CLEAN.encode() + b'"DATA","\xff"\r\n'}, "not_ags4", 4,
     "not a parseable AGS4 file: file is not valid UTF-8"),
    ({"data": b'\x82"GROUP","A"\r\n', "encoding": "shift_jis"}, "not_ags4", 4,
     "not a parseable AGS4 file: file is not valid Shift_JIS"),
    ({"data": b"**PROJ\r\n*PROJ_ID\r\n\"P1\"\r\n"}, "unsupported_edition", 4, None),
    ({"text": CLEAN, "recode": {"LOCA_ID": {"BH1": "BH9"}}}, "bad_args", 5,
     "recode names LOCA_ID, which no input carries as a PA heading; only PA codes can be recoded"),
    ({"text": CLEAN, "recode": {"LOCA_TYPE": {"cp": "RC"}}}, "bad_args", 5,
     "recode maps cp under LOCA_TYPE, but no input uses that code there (codes are matched exactly, "
     "letter case included)"),
    ({"text": CLEAN, "recode": {"LOCA_TYPE": {"CP": ""}}}, "bad_args", 5,
     "recode maps CP under LOCA_TYPE to an empty code; name the code to rewrite it to"),
    ({"text": CLEAN, "recode": {"LOCA_TYPE": {"CP": "C\r\nP"}}}, "bad_args", 5,
     "recode maps CP under LOCA_TYPE to a code holding a line break (CR or LF), which no AGS4 cell may hold; "
     "name the code without it"),
    ({"text": CLEAN, "recode": {"NOPE": {"A": "B"}}}, "bad_args", 5,
     "recode names NOPE, which no input carries as a PA heading; only PA codes can be recoded"),
])
def test_refusals_return_the_failure_dict_without_fixed_bytes(kwargs, kind, code, message):
    got_kind, got_code, got_message = failure(native.fix_file(**kwargs))
    assert (got_kind, got_code) == (kind, code)
    if message is not None:
        assert got_message == message


def test_the_first_refusal_in_order_is_reported():
    # Each step mends the refusal before: code-case mode, edition, encoding,
    # custom dictionary, input, then the document.
    args = {"on_code_case": "upper", "dict_version": "5.0", "encoding": "klingon", "dict_bytes": b"{}",
            "path": MISSING, "recode": {"NOPE": {"A": "B"}}}
    seen = []
    for mend in ["on_code_case", "dict_version", "encoding", "dict_bytes", "path", "recode"]:
        seen.append(failure(native.fix_file(**args))[0])
        del args[mend]
        if mend == "path":
            args["text"] = CLEAN
    assert seen == ["bad_args", "bad_dict", "bad_args", "bad_dict", "not_found", "bad_args"]
    assert ok(native.fix_file(**args))["fixed"] == CLEAN.encode()


def test_the_text_of_a_refusal_quotes_the_argument_as_given():
    assert failure(native.fix_file(text=CLEAN, on_code_case=" Upper "))[2] == (
        "unknown on_code_case  Upper ; expected one of keep, standard")


# ---- arguments ----------------------------------------------------------------


def test_signature():
    assert native.fix_file.__text_signature__ == (
        '(path=None, text=None, data=None, dict_version=None, encoding=None, include_risky=False, only=None, '
        'exclude=None, dict_path=None, dict_bytes=None, dict_replace=False, on_code_case="keep", recode=None)')


class Codes(dict):
    pass


@pytest.mark.parametrize("kwargs, message, argument", [
    ({"on_code_case": None}, "'None' is not an instance of 'str'", "on_code_case"),
    ({"include_risky": None}, "'None' is not an instance of 'bool'", "include_risky"),
    ({"dict_replace": None}, "'None' is not an instance of 'bool'", "dict_replace"),
    ({"include_risky": 1}, "'int' object is not an instance of 'bool'", "include_risky"),
    ({"only": "2a"}, "a str is not accepted as a sequence of str", "only"),
    ({"exclude": "1"}, "a str is not accepted as a sequence of str", "exclude"),
    ({"only": ["2a", 8]}, "'int' object is not an instance of 'str'", "only"),
    ({"data": CLEAN}, "'str' object is not an instance of 'bytes'", "data"),
    ({"text": CLEAN.encode()}, "'bytes' object is not an instance of 'str'", "text"),
    ({"recode": {"SAMP_TYPE": ["U"]}}, "'list' object is not an instance of 'dict'", "recode"),
    ({"recode": [("SAMP_TYPE", {"U": "B"})]}, "'list' object is not an instance of 'dict'", "recode"),
    ({"recode": {1: {"U": "B"}}}, "'int' object is not an instance of 'str'", "recode"),
    ({"recode": {"SAMP_TYPE": {"U": None}}}, "'None' is not an instance of 'str'", "recode"),
    ({"recode": {"SAMP_TYPE": {b"U": "B"}}}, "'bytes' object is not an instance of 'str'", "recode"),
])
def test_wrong_argument_types_raise_type_error_with_the_argument_note(kwargs, message, argument):
    with pytest.raises(TypeError) as info:
        native.fix_file(text=CLEAN, **kwargs) if "text" not in kwargs else native.fix_file(**kwargs)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{argument}'"]


@pytest.mark.parametrize("argument", ["path", "dict_path"])
def test_a_path_with_a_nul_is_refused_not_cut_short(argument, tmp_path):
    (tmp_path / "a").write_text(CLEAN)
    with pytest.raises(ValueError) as info:
        native.fix_file(**{"text": CLEAN, argument: str(tmp_path / "a") + "\0b"})
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_accepted_argument_forms():
    source = doc(["BH1", "CP", "1.00"], ["BH2", "CP", "2.00"])
    want = ok(native.fix_file(text=source, recode={"LOCA_TYPE": {"CP": "RC"}}))
    assert kinds(want) == ["recode_abbreviation"]
    for recode in (Codes(LOCA_TYPE=Codes(CP="RC")), collections.OrderedDict(LOCA_TYPE={"CP": "RC"})):
        assert native.fix_file(text=source, recode=recode) == want
    # None means absent for the optional arguments; sequences other than lists serve.
    assert native.fix_file(text=CLEAN, only=None, exclude=None, recode=None, dict_version=None,
                           encoding=None, dict_path=None, dict_bytes=None)["fixes_applied"] == 0
    assert kinds(native.fix_file(text=FAULTY, only=("8",), exclude=())) == ["reformat_numeric"]
    assert ok(native.fix_file(text=CLEAN, on_code_case="  STANDARD ", dict_version=" auto "))


class Blob(bytes):
    pass


def test_data_is_taken_in_every_form_of_byte_string():
    # A bytes object is read where it lies; the other forms are copied first.
    source = FAULTY.encode()
    want = ok(native.fix_file(data=source))
    assert kinds(want) == ["reformat_numeric"]
    for form in (Blob(source), bytearray(source), memoryview(source), array.array("B", source), list(source)):
        assert native.fix_file(data=form) == want, type(form)


# ---- selection and risk -----------------------------------------------------

# LF line ends, a short row (rule 4), a number to reformat (rule 8) and a
# non-ASCII character (rule 1, a risky fix).
SELECTION_DOC = document(HEAD, abbr(("LOCA_TYPE", "CP")),
                         remarks(["BH1", "CP", "1.5", ""], ["BH2", "CP", "2.00"], ["BH3", "CP", "2.00", "a–b"])
                         ).replace("\r\n", "\n")


@pytest.mark.parametrize("kwargs, applied, risky_available", [
    ({}, ["normalize_crlf", "reformat_numeric", "pad_short_row"], 1),
    ({"include_risky": True}, ["normalize_crlf", "reformat_numeric", "normalize_typography", "pad_short_row"], 0),
    ({"only": []}, [], 0),
    ({"only": [], "include_risky": True}, [], 0),
    ({"only": ["2a"]}, ["normalize_crlf"], 0),
    ({"only": ["1"]}, [], 1),
    ({"only": ["1"], "include_risky": True}, ["normalize_typography"], 0),
    ({"exclude": ["8", "4", "no such rule"]}, ["normalize_crlf"], 1),
    ({"only": ["8", "4"], "exclude": ["4"]}, ["reformat_numeric"], 0),
    ({"only": ["AGS Format Rule 4", "2A", " 4"]}, [], 0),  # identifiers match exactly
])
def test_selection_by_rule_identifier_then_risk(kwargs, applied, risky_available):
    result = native.fix_file(text=SELECTION_DOC, **kwargs)
    assert kinds(result) == applied
    assert result["fixes_applied"] == len(applied)
    assert result["risky_available"] == risky_available
    assert [a["risk"] for a in result["applied"]] == [
        "risky" if k == "normalize_typography" else "safe" for k in applied]
    if not applied:
        assert result["fixed"] == SELECTION_DOC.encode()
    assert residual(result) == check_findings(result)


# A heading written twice: its rename is risky and held back however many
# passes the run takes (here a second one after the line endings are fixed).
TWICE = crlf(*group("PROJ", ["PROJ_ID", "PROJ_ID"], [["P1", "P1"]], types=["ID", "ID"]))


@pytest.mark.parametrize("source, kwargs, applied, risky_available", [
    (TWICE, {}, [], 1),
    (TWICE.replace("\r\n", "\n"), {}, ["normalize_crlf"], 1),
    (TWICE.replace("\r\n", "\n"), {"exclude": ["2a"]}, [], 1),
    (TWICE.replace("\r\n", "\n"), {"include_risky": True}, ["normalize_crlf", "rename_duplicate_heading"], 0),
], ids=["CRLF", "LF", "LF with 2a excluded", "LF with risky fixes"])
def test_a_held_back_risky_fix_is_counted_whatever_else_is_applied(source, kwargs, applied, risky_available):
    result = native.fix_file(data=source.encode(), **kwargs)
    assert kinds(result) == applied
    assert result["risky_available"] == risky_available


def test_excluding_rule_1_keeps_the_byte_order_mark():
    source = "\ufeff" + CLEAN
    assert kinds(native.fix_file(text=source)) == ["strip_bom"]
    assert native.fix_file(text=source)["fixed"] == CLEAN.encode()
    kept = ok(native.fix_file(data=source.encode(), exclude=["1"]))
    assert (kept["applied"], kept["fixed"]) == ([], source.encode())
    assert "AGS Format Rule 1" in residual(kept)


@pytest.mark.parametrize("encoding, exclude, row, applied, marked", [
    (None, ["1"], ["BH1", "CP", "1.50"], [], True),             # the UTF-8 source as it was
    ("windows-1252", ["1"], ["BH1", "CP", "1.50"], [], False),  # a new text, decoded: no mark
    ("latin1", ["1"], ["BH1", "CP", "1.50"], [], False),
    ("windows-1252", [], ["BH1", "CP", "1.50"], ["strip_bom"], False),
    # A fix applied without rule 1: the applier keeps the mark the source had.
    ("windows-1252", ["1"], ["BH1", "CP"], ["pad_short_row"], True),
])
def test_the_byte_order_mark_of_another_encoding(encoding, exclude, row, applied, marked):
    def body(row):
        return doc(row).replace('"Site"', '"Sité"')
    result = ok(native.fix_file(data=b"\xef\xbb\xbf" + body(row).encode("cp1252" if encoding else "utf-8"),
                                encoding=encoding, exclude=exclude))
    assert kinds(result) == applied
    padded = row + [""] * (3 - len(row))
    assert result["fixed"] == (b"\xef\xbb\xbf" if marked else b"") + body(padded).encode()


# ---- the rules every run keeps ---------------------------------------------


def test_text_is_utf8_whatever_encoding_says():
    source = doc(["BH1", "CP", "1.5"]).replace('"Site"', '"Sité Ω"')
    want = doc(["BH1", "CP", "1.50"]).replace('"Site"', '"Sité Ω"').encode()
    for encoding in (None, "latin1", "windows-1252", "utf-16le", "shift_jis"):
        result = ok(native.fix_file(text=source, encoding=encoding))
        assert result["fixed"] == want, encoding
        assert kinds(result) == ["reformat_numeric"]
    # The same document as bytes in another encoding reads as the same text.
    latin = doc(["BH1", "CP", "1.5"]).replace('"Site"', '"Sité"')
    assert ok(native.fix_file(data=latin.encode("cp1252"), encoding="latin1"))["fixed"] == (
        doc(["BH1", "CP", "1.50"]).replace('"Site"', '"Sité"').encode())


def test_fixes_are_planned_and_applied_on_the_one_decoded_text():
    # Two-byte characters before the fixed cell: places are counted in the
    # decoded text, so the number lands in its own cell whatever the encoding.
    source = doc(["BHé€", "CP", "1.5"], ["BH2", "CP", "3.1"])
    want_safe = doc(["BHé€", "CP", "1.50"], ["BH2", "CP", "3.10"])
    for data, encoding in ((source.encode("cp1252"), "windows-1252"), (source.encode("utf-16"), "utf-16"),
                           (source.encode(), None)):
        result = ok(native.fix_file(data=data, encoding=encoding))
        assert result["fixed"] == want_safe.encode(), encoding
        assert result["risky_available"] == 1
        risky = ok(native.fix_file(data=data, encoding=encoding, include_risky=True))
        assert risky["fixed"] == doc(["BHeEUR", "CP", "1.50"], ["BH2", "CP", "3.10"]).encode(), encoding
        assert residual(risky) == check_findings(risky)


def test_a_lossy_decode_never_comes_back_as_fixed_bytes():
    # The validator reads such bytes with replacement characters; a fix run would
    # hand those back as the document, so it refuses instead.
    source = CLEAN.encode().replace(b'"Site"', b'"Si\xffte"')
    assert ok(native.run_check(data=source))
    assert failure(native.fix_file(data=source)) == (
        "not_ags4", 4, "not a parseable AGS4 file: file is not valid UTF-8")
    assert failure(native.fix_file(data=source.replace(b"\xff", b"\xaa"), encoding="windows-1253")) == (
        "not_ags4", 4, "not a parseable AGS4 file: file is not valid windows-1253")


CUSTOM_DICT = json.dumps({"groups": {"XTRA": {"parent": None, "headings": [
    {"name": "XTRA_ID", "status": "KEY", "type": "ID"},
    {"name": "XTRA_VAL", "status": "", "type": "2DP", "unit": "m"}]}}}).encode()
XTRA_DOC = document(CLEAN, group("XTRA", ["XTRA_ID", "XTRA_VAL"], ['"DATA","X1"'], units=["", "m"], types=["ID", "2DP"]))


@pytest.mark.parametrize("form", ["bytes", "path"])
def test_the_custom_dictionary_serves_the_validation(form, tmp_path):
    plain = ok(native.fix_file(text=XTRA_DOC))
    assert "AGS Format Rule 9" in residual(plain)
    if form == "path":
        (tmp_path / "site.json").write_bytes(CUSTOM_DICT)
        custom = {"dict_path": str(tmp_path / "site.json")}
    else:
        custom = {"dict_bytes": CUSTOM_DICT}
    result = ok(native.fix_file(text=XTRA_DOC, **custom))
    assert kinds(result) == ["pad_short_row"]
    assert "AGS Format Rule 9" not in residual(result)
    assert residual(result) == check_findings(result, **custom)
    checked = native.run_check(data=result["fixed"], **custom)
    assert (result["dict_version"], result["resolution"]) == (checked["dict_version"], checked["resolution"])


def test_two_identical_fixes_from_one_line_are_applied_and_listed_once():
    # The mark and the dash are two rule-1 findings on line 1: each plans the
    # same typography fix; the second finds its edits done and is not listed.
    source = "\ufeff" + crlf(record("GROUP", "PR–J")) + CLEAN
    result = ok(native.fix_file(text=source, include_risky=True))
    assert kinds(result) == ["strip_bom", "normalize_typography"]
    assert result["fixes_applied"] == 2
    assert result["fixed"] == (crlf(record("GROUP", "PR-J")) + CLEAN).encode()


@pytest.mark.parametrize("row, want", [
    ("DATA,BH1,,1.50", ["BH1", "", "1.50"]),
    # The final comma goes where the last, empty field takes both its quotes.
    ("DATA,BH1,CP,,", ["BH1", "CP", ""]),
    ("DATA,BH1,,,", ["BH1", "", ""]),
])
def test_identical_insertions_are_both_applied(row, want):
    # An empty unquoted field takes its opening and closing quote at one place.
    result = ok(native.fix_file(text=doc(row)))
    assert kinds(result) == ["quote_unquoted_row"]
    assert result["fixed"] == doc(want).encode()


def test_line_ending_normalisation_leaves_breaks_inside_quoted_fields():
    def source(line_end):
        text = document(HEAD, abbr(("LOCA_TYPE", "CP")), remarks(["BH1", "CP", "1.50", "REM"]))
        return text.replace("\r\n", line_end).replace("REM", "a\nb\rc\r\nd")
    for line_end in ("\n", "\r"):
        result = ok(native.fix_file(text=source(line_end), exclude=["6"]))
        assert kinds(result) == ["normalize_crlf"]
        fixed = result["fixed"].decode()
        assert fixed == source("\r\n")
        assert cells(fixed) == cells(source(line_end))


def dated(unit, value):
    return document(HEAD, group("LOCA", ["LOCA_ID", "LOCA_STAR"], [["BH1", value]], units=["", unit], types=["ID", "DT"]))


@pytest.mark.parametrize("unit, value, written, risk", [
    ("yyyy-mm-dd", "25/12/2021", "2021-12-25", "safe"),
    ("yyyy-mm-dd", "05-Apr-2021", "2021-04-05", "safe"),
    ("yyyy-mm-dd", "2021/04/05", "2021-04-05", "safe"),
    ("yyyy-mm-dd", "2021-04-05T00:00", "2021-04-05", "safe"),
    ("yyyy-mm-dd", "2021-04-05 10:30", "2021-04-05", "risky"),  # drops a time
    ("yyyy-mm-dd", "03/04/2021", "2021-04-03", "risky"),  # day and month could swap
    ("yyyy-mm-ddThh:mm", "2021-04-05 10:30", "2021-04-05T10:30", "safe"),
    ("yyyy-mm-ddThh:mm", "25/12/2021", "2021-12-25T00:00", "safe"),
    ("yyyy-mm-ddThh:mm", "2021-04-05T10:30:45", "2021-04-05T10:30", "risky"),  # drops seconds
    ("yyyy-mm-ddThh:mm", "2021-04-05T10:30:00", "2021-04-05T10:30", "safe"),
    ("yyyy-mm-ddThh:mm:ss", "2021-04-05 10:30", "2021-04-05T10:30:00", "safe"),
    ("yyyy-mm-ddThh:mm:ss.sss", "2021-04-05 10:30:15", "2021-04-05T10:30:15.000", "safe"),
])
def test_a_date_fix_writes_the_units_shape_and_passes(unit, value, written, risk):
    result = ok(native.fix_file(text=dated(unit, value), include_risky=True, only=["8"]))
    assert [(a["kind"], a["risk"]) for a in result["applied"]] == [("canonicalize_datetime", risk)]
    assert result["fixed"] == dated(unit, written).encode()
    assert "AGS Format Rule 8" not in check_findings(result)
    held = ok(native.fix_file(text=dated(unit, value), only=["8"]))
    assert held["risky_available"] == (risk == "risky")
    assert held["fixes_applied"] == (risk == "safe")


@pytest.mark.parametrize("unit, value", [
    ("yyyy-mm-dd", "2021-02-30"),  # no such day
    ("yyyy-mm-dd", "yesterday"),
    ("dd/mm/yyyy", "2021-04-05"),  # a unit that is not ISO: left to its writer
])
def test_dates_no_fix_can_mend_are_left_alone(unit, value):
    result = ok(native.fix_file(text=dated(unit, value), include_risky=True, only=["8"]))
    assert result["applied"] == []


# ---- recoding -----------------------------------------------------------------


def test_recode_rewrites_cells_and_declarations():
    source = doc(["BH1", "CP", "1.00"], ["BH2", "CP+RC", "2.00"], declared=(("LOCA_TYPE", "CP"), ("LOCA_TYPE", "RC")))
    result = ok(native.fix_file(text=source, recode={"LOCA_TYPE": {"CP": "WLS"}}))
    assert kinds(result) == ["recode_abbreviation"]
    fixed = result["fixed"].decode()
    assert '"DATA","BH1","WLS","1.00"' in fixed and '"DATA","BH2","WLS+RC","2.00"' in fixed
    assert '"DATA","LOCA_TYPE","WLS",' in fixed and '"LOCA_TYPE","CP"' not in fixed
    assert native.fix_file(data=result["fixed"], recode={"LOCA_TYPE": {"CP": "WLS"}})["error_kind"] == "bad_args"


def test_standard_code_case_rewrites_case_variants_to_the_dictionary_spelling():
    source = doc(["BH1", "cp", "1.00"], ["BH2", "CP", "2.00"], declared=(("LOCA_TYPE", "cp"), ("LOCA_TYPE", "CP")))
    assert kinds(native.fix_file(text=source, only=["16"])) == []
    result = ok(native.fix_file(text=source, on_code_case="standard"))
    assert kinds(result) == ["recode_abbreviation"]
    fixed = result["fixed"].decode()
    assert '"cp"' not in fixed and '"DATA","BH1","CP","1.00"' in fixed
    assert fixed.count('"DATA","LOCA_TYPE","CP"') == 1  # the repeated declaration is dropped
    assert residual(result) == check_findings(result)


def test_a_rewrite_that_would_merge_key_values_is_skipped_and_reported():
    declared = (("LOCA_TYPE", "CP"), ("LOCA_TYPE", "RC"), ("SAMP_TYPE", "U"), ("SAMP_TYPE", "UU"), ("SAMP_TYPE", "B"))
    source = document(doc(["BH1", "CP", "1.00"], declared=declared),
                      samp(["BH1", "1.00", "R1", "U", "S1"], ["BH1", "1.00", "R1", "UU", "S1"]))
    result = ok(native.fix_file(text=source, only=["16"],
                                recode={"SAMP_TYPE": {"U": "B", "UU": "B"}, "LOCA_TYPE": {"CP": "RC"}}))
    assert json.loads(result["skipped_json"]) == [
        {"heading": "SAMP_TYPE", "codes": ["U", "UU"], "target": "B", "group": "SAMP",
         "key": ["BH1", "1.00", "R1", "B", "S1"]}]
    assert result["skipped_json"] == ('[{"heading":"SAMP_TYPE","codes":["U","UU"],"target":"B","group":"SAMP",'
                                      '"key":["BH1","1.00","R1","B","S1"]}]')
    assert [a["label"] for a in result["applied"]] == [
        'Rewrite ABBR code as asked: "CP" → "RC" under LOCA_TYPE (1 cell, 1 ABBR row removed, Rule 16)']
    fixed = result["fixed"].decode()
    assert record("DATA", "BH1", "1.00", "R1", "UU", "S1") in fixed and record("DATA", "BH1", "RC", "1.00") in fixed


# ---- cells: only the cells a fix names change -------------------------------


def cells(text):
    """The records of a document as lists of field values (an independent reader)."""
    return list(csv.reader(io.StringIO(text.removeprefix("\ufeff"), newline="")))


def changed_cells(before, after):
    """{(record, field): (old, new)} for records present in both; records must line up."""
    a, b = cells(before), cells(after)
    while len(a) > len(b) and a[-1] == []:
        a.pop()  # trailing empty records may go
    assert len(a) == len(b), "records were added or removed"
    out = {}
    for r, (old, new) in enumerate(zip(a, b)):
        for f in range(max(len(old), len(new))):
            o = old[f] if f < len(old) else None
            n = new[f] if f < len(new) else None
            if o != n:
                out[(r, f)] = (o, n)
    return out


def record_of(text, cell_text):
    return next(i for i, r in enumerate(cells(text)) if cell_text in r)


# Each document with its faults, and every cell that may change: (a cell of
# the record holding `marker`, field index) -> new value. Everything else must
# come back as it was, however many fixes run.
CELL_CASES = [
    ("number", doc(["BH1", "CP", "1.5"], ["BH2", "CP", "2.25"], ["BH3", "CP", "3"]),
     {("BH1", 3): "1.50", ("BH3", 3): "3.00"}),
    ("short row", doc(["BH1", "CP"], ["BH2", "CP", "2.00"]), {("BH1", 3): ""}),
    ("unquoted row", doc("DATA,BH1,CP,1.5", ["BH2", "CP", "2.5"]), {("BH1", 3): "1.50", ("BH2", 3): "2.50"}),
    # Characters up to U+00FF are not rule-1 faults: the second row stays.
    ("typography", document(HEAD, abbr(("LOCA_TYPE", "CP")),
                            remarks(["BH1", "CP", "1.00", "“q” – ±"], ["BH2", "CP", "2.00", "µ"])),
     {("BH1", 4): '"q" - +-'}),
    ("dates", document(HEAD, group("LOCA", ["LOCA_ID", "LOCA_STAR", "LOCA_ENDD"],
                                   [["BH1", "25/12/2021", "2021-12-26"], ["BH2", "2022-01-01", "2/1/22"]],
                                   units=["", "yyyy-mm-dd", "yyyy-mm-dd"], types=["ID", "DT", "DT"])),
     {("BH1", 2): "2021-12-25", ("BH2", 3): "2022-01-02"}),
    ("abbreviation whitespace", doc(["BH1", " CP", "1.00"], ["BH2", "CP ", "2.00"]),
     {("BH1", 2): "CP", ("BH2", 2): "CP"}),
    ("embedded line break", document(HEAD, abbr(("LOCA_TYPE", "CP")),
                                     remarks(["BH1", "CP", "1.00", "a\nb"], ["BH2", "CP", "2.00", "c\rd"])),
     {("BH1", 4): "a b", ("BH2", 4): "c d"}),
    ("duplicate heading", document(HEAD, group("HOLE", ["HOLE_ID", "HOLE_ID", "HOLE_DT"], [["a", "b", "2021-01-01"]],
                                               units=["", "", "yyyy-mm-dd"], types=["X", "X", "DT"])),
     {("HOLE_DT", 2): "HOLE_ID_1"}),
    ("record-link defaults", document(head("", ""), abbr(("LOCA_TYPE", "CP")), loca(["BH1", "CP", "1.00"])),
     {("FINAL", 7): "|", ("FINAL", 8): "+"}),
    ("record-link concatenator", document(head("|", ""), abbr(("LOCA_TYPE", "CP")), loca(["BH1", "CP", "1.00"])),
     {("FINAL", 8): "+"}),
]


def expected_changes(source, allowed):
    out = {}
    for (marker, field), value in allowed.items():
        record = record_of(source, marker)
        out[(record, field)] = value
    return out


@pytest.mark.parametrize("name, source, allowed", CELL_CASES, ids=[c[0] for c in CELL_CASES])
def test_no_fix_changes_a_cell_it_does_not_name(name, source, allowed):
    for text in (source, source.replace("\r\n", "\n")):
        result = ok(native.fix_file(text=text, include_risky=True))
        got = {k: new for k, (old, new) in changed_cells(text, result["fixed"].decode()).items()}
        assert got == expected_changes(source, allowed), name
        assert residual(result) == check_findings(result)


# ---- faults that take one run each --------------------------------------------

THRICE = document(HEAD, group("HOLE", ["HOLE_ID", "HOLE_ID", "HOLE_ID", "HOLE_DT"], [["a", "b", "c", "2021-01-01"]],
                              units=["", "", "", "yyyy-mm-dd"], types=["X", "X", "X", "DT"]))


def test_a_heading_written_three_times_takes_one_rename_a_run():
    data = THRICE.encode()
    for step in (["HEADING", "HOLE_ID", "HOLE_ID_1", "HOLE_ID", "HOLE_DT"],
                 ["HEADING", "HOLE_ID", "HOLE_ID_1", "HOLE_ID_2", "HOLE_DT"]):
        result = ok(native.fix_file(data=data, include_risky=True))
        assert len(result["applied"]) == 1 and set(kinds(result)) <= MULTI_RUN_KINDS
        assert cells(result["fixed"].decode())[-4] == step
        data = result["fixed"]
    assert ok(native.fix_file(data=data, include_risky=True))["applied"] == []


# ---- over the corpus ----------------------------------------------------------

CORPUS = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "corpus"
CORPUS_FILES = sorted(p for folder in ("real", "python-ags4-tests") for p in (CORPUS / folder).glob("*.ags"))

# The fault that takes one run each, so that fixing the output again takes
# its next step: a heading written three or more times (one rename a run).
MULTI_RUN_KINDS = {"rename_duplicate_heading"}
# The corpus files that hold such faults: none (line breaks inside fields, in
# three of them, all go in one run).
SEVERAL_RUNS = set()

# Fixes that rewrite one cell each.
CELL_KINDS = {"reformat_numeric", "canonicalize_datetime", "trim_abbreviation", "rename_duplicate_heading"}


def corpus_params():
    if not CORPUS_FILES:
        return [pytest.param(None, False, marks=pytest.mark.skip(reason="shared corpus not present"))]
    return [pytest.param(p, risky, id=f"{p.name}{'-risky' if risky else ''}") for p in CORPUS_FILES
            for risky in (False, True)]


_runs = {}


def corpus_run(path, risky):
    """(the decoded source, its encoding, the fix_file result) of a corpus file;
    the latin-1 files of the corpus are read as windows-1252. Skips files that
    are not AGS4."""
    key = (path, risky)
    if key not in _runs:
        encoding = None
        result = native.fix_file(path=str(path), include_risky=risky)
        if not result["ok"] and result["error"].endswith("file is not valid UTF-8"):
            encoding = "windows-1252"
            result = native.fix_file(path=str(path), include_risky=risky, encoding=encoding)
        source = path.read_bytes().decode("cp1252" if encoding else "utf-8", errors="replace")
        _runs[key] = (source, encoding, result)
    source, encoding, result = _runs[key]
    if not result["ok"]:
        assert result["error_kind"] in {"not_ags4", "unsupported_edition"}, result
        assert list(result) == FAILURE_KEYS
        pytest.skip(result["error"])
    return source, encoding, result


def record_lines(text):
    """The first physical line (from 1) of each record, as the independent reader splits them."""
    reader = csv.reader(io.StringIO(text.removeprefix("\ufeff"), newline=""))
    starts, line = [], 1
    for _ in reader:
        starts.append(line)
        line = reader.line_num + 1
    return starts


@pytest.mark.parametrize("path, risky", corpus_params())
def test_fixing_again_applies_nothing_but_the_next_step_of_a_multi_run_fault(path, risky):
    _, _, result = corpus_run(path, risky)
    fixed, runs = result["fixed"], 1
    while True:
        again = ok(native.fix_file(data=fixed, include_risky=risky))
        if not again["applied"]:
            assert again["fixed"] == fixed
            break
        assert set(kinds(again)) <= MULTI_RUN_KINDS, kinds(again)
        fixed, runs = again["fixed"], runs + 1
        assert runs < 40
    assert (runs > 1) == (path.name in SEVERAL_RUNS), runs


@pytest.mark.parametrize("path, risky", corpus_params())
def test_residual_findings_are_what_run_check_says_of_the_fixed_bytes(path, risky):
    _, encoding, result = corpus_run(path, risky)
    assert residual(result) == check_findings(result)
    assert result["fixes_applied"] == len(result["applied"])
    assert result["risky_available"] == 0 or not risky
    # The same with a forced edition, given to both.
    for version in ("4.0.4", "4.2"):
        forced = ok(native.fix_file(path=str(path), include_risky=risky, dict_version=version, encoding=encoding))
        assert (forced["dict_version"], forced["resolution"]) == (version, "forced")
        assert residual(forced) == check_findings(forced, dict_version=version)


# How a cell changed by a fix of the kind changes.
FITS = {
    "normalize_typography": lambda old, new: old is not None and not old.isascii() and new.isascii(),
}


def fix_records(result, source, fixed):
    """Per applied fix with a line, the record (index, in a set) it names: its line is
    the line of the source on which the record starts, whichever pass applied it."""
    before = record_lines(source)
    out = []
    for fix in result["applied"]:
        if fix["line"] is None:
            continue
        assert fix["line"] in before, fix
        out.append((fix, {before.index(fix["line"])}))
    return out


@pytest.mark.parametrize("path, risky", corpus_params())
def test_no_cell_changes_unless_a_fix_names_its_record(path, risky):
    source, _, result = corpus_run(path, risky)
    fixed = result["fixed"].decode()
    changes = changed_cells(source, fixed)
    named = collections.defaultdict(list)
    for fix, candidates in fix_records(result, source, fixed):
        for r in candidates:
            named[r].append(fix["kind"])
    applied = set(kinds(result))
    by_record = collections.defaultdict(list)
    for (r, f), (old, new) in changes.items():
        if r not in named:
            # Trimming an abbreviation rewrites every cell that holds the value.
            assert "trim_abbreviation" in applied and old is not None and new == old.strip(), (r, f, old, new)
            continue
        by_record[r].append(f)
    for r, fields in by_record.items():
        if set(named[r]) <= CELL_KINDS:
            assert len(fields) <= len(named[r]), (r, named[r], fields)


@pytest.mark.parametrize("path, risky", corpus_params())
def test_each_applied_fix_removes_the_finding_it_answers(path, risky):
    source, _, result = corpus_run(path, risky)
    fixed = result["fixed"].decode()
    after = residual(result)
    changes = changed_cells(source, fixed)
    out_lines = record_lines(fixed)
    applied = set(kinds(result))
    if "normalize_crlf" in applied:
        assert "AGS Format Rule 2a" not in after
    if "strip_bom" in applied:
        assert not fixed.startswith("\ufeff")
    for fix, candidates in fix_records(result, source, fixed):
        if fix["kind"] in MULTI_RUN_KINDS:
            continue
        # The record it names is one it changed in its way, and is clear.
        fits = FITS.get(fix["kind"], lambda old, new: True)
        touched = [r for r in candidates if any(k[0] == r and fits(*v) for k, v in changes.items())]
        assert touched, fix
        for record in touched:
            left = [f for f in after.get(fix["rule"], []) if f["line"] == out_lines[record]]
            if fix["kind"] in CELL_KINDS:
                fields = {f - 1 for (r, f) in changes if r == record}
                left = [f for f in left if f.get("field_index") in fields]
            assert left == [], (fix, left)


def test_threads_fix_documents_side_by_side():
    # The lock is released while the engine works: runs on several threads
    # give what they give one after another.
    sources = [SELECTION_DOC.encode(), FAULTY.encode(), CLEAN.encode()]
    sources += [p.read_bytes() for p in CORPUS_FILES[:12]]
    want = [native.fix_file(data=s, include_risky=True) for s in sources]
    got = [None] * (4 * len(sources))

    def work(k):
        for i in range(k, len(got), 4):
            got[i] = native.fix_file(data=sources[i % len(sources)], include_risky=True)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == want * 4


# ---- Memory ----------------------------------------------------------------------


def long_cells_document(rows, cell):
    """A delivery whose LOCA group has `rows` DATA rows, each with one long text cell, `cell(i)`."""
    return document(head(), group("LOCA", ["LOCA_ID", "LOCA_REM"], [[f"BH{i:05d}", cell(i)] for i in range(rows)],
                                  types=["ID", "X"]))


def cjk_cell(i):
    """380 CJK characters, a different run of them on each row."""
    return "".join(chr(0x4E00 + (i * 7919 + k * 104729) % 20902) for k in range(380))


def latin_cell(i):
    """380 characters of Windows-1252 text: accented words and typographic marks."""
    return ("Argile grisâtre à débris végétaux, très compacte; °C ± ½ — «remblai» “sic” " * 6)[:380]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc are Linux's")
@pytest.mark.address_space_limit
@pytest.mark.parametrize("rows, cell, encoding, call", [
    (10_000, "cjk_cell", None, "native.fix_file(path=path)"),
    (10_000, "cjk_cell", None, "native.fix_file(data=data)"),
    (10_000, "cjk_cell", None, "native.fix_file(path=path, include_risky=True)"),
    (30_000, "latin_cell", "windows-1252", "native.fix_file(path=path, encoding='windows-1252')"),
])
def test_long_cells_of_text_that_is_not_ascii_are_fixed_in_bounded_memory(rows, cell, encoding, call):
    # Some 12 MB of long non-ASCII cells, every row with a risky fix (held back
    # or carried out), within 256 MiB of address space beyond the document and
    # the interpreter: a plan of every character took some 50 times the document.
    from address_space import outcome_under_limit

    setup = ("import tempfile\n"
             f"from test_fix_file import long_cells_document, {cell}\n"
             f"text = long_cells_document({rows}, {cell})\n"
             f"data = text.encode({encoding or 'utf-8'!r})\n"
             "path = tempfile.mkdtemp() + '/long.ags'\n"
             "open(path, 'wb').write(data)")
    check = (f"r = {call}\n"
             "assert r['ok'], r\n"
             f"assert r['fixes_applied'] + r['risky_available'] == {rows}, r['risky_available']\n"
             "assert (r['fixed'] == text.encode()) if r['fixes_applied'] == 0 else r['fixed'].isascii()")
    assert outcome_under_limit(setup, check, 256) == "ok"
