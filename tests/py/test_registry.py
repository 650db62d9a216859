"""The registry functions: closed value sets, the union registry and one edition's
dictionary and abbreviations as JSON, edition resolution and group units/types."""
import json

import pytest

from quendril import _quendril_native as native

ENUMERATIONS = [
    (native.registry_editions, ["4.0.3", "4.0.4", "4.1", "4.1.1", "4.2"]),
    (native.registry_type_clash_modes, ["error", "widen", "promote"]),
    (native.registry_missing_tran_modes, ["reconcile", "error"]),
    (native.registry_dict_rows_modes, ["keep", "prune"]),
    (native.registry_row_order_modes, ["input", "key"]),
    (native.registry_code_case_modes, ["keep", "standard"]),
]


@pytest.mark.parametrize("fn, expected", ENUMERATIONS, ids=[f.__name__ for f, _ in ENUMERATIONS])
def test_enumerations_are_fresh_lists_in_declaration_order(fn, expected):
    first = fn()
    assert first == expected
    first.append("mutated")
    assert fn() == expected
    with pytest.raises(TypeError):
        fn(1)


def test_fallback_edition_is_one_of_the_editions():
    assert native.registry_fallback_edition() == "4.1.1"
    assert native.registry_fallback_edition() in native.registry_editions()


def test_registry_groups_json_order_and_shape():
    text = native.registry_groups_json()
    groups = json.loads(text)
    codes = [g["code"] for g in groups]
    assert len(groups) == 174
    assert codes[:12] == ["ABBR", "DICT", "FILE", "LBSG", "PREM", "PROJ", "STND", "TRAN", "TYPE", "UNIT", "LBST", "LOCA"]
    assert codes[-1] == "CTRD"
    assert codes[-4:-1] == ["CBRP", "CTRP", "RESP"]
    by_code = {g["code"]: g for g in groups}
    assert by_code["ABBR"]["parent"] is None
    assert list(groups[0]) == ["code", "contents", "parent", "headings"]
    flsh = {h["name"]: h for h in by_code["FLSH"]["headings"]}
    assert "unit" not in flsh["LOCA_ID"]
    assert flsh["FLSH_TOP"]["unit"] == "m"
    # Exact bytes of one entry: key order, omitted unit, compact form.
    assert ('{"name":"LOCA_ID","status":"KEY","type":"ID","description":"Location identifier"},'
            '{"name":"FLSH_TOP","status":"KEY","type":"2DP","unit":"m","description":"Depth to top of flush zone"}'
            ) in text
    pmtl = [h["name"] for h in by_code["PMTL"]["headings"]]
    assert len(pmtl) == 18 and pmtl[-2:] == ["PMTL_CR", "PMTD_SEQ"]
    assert by_code["PMTL"]["parent"] == "PMTG"
    assert by_code["ERES"]["parent"] == "SAMP"  # only up to 4.1.1, kept with that definition


@pytest.mark.parametrize("code, chain", [
    ("CTRD", ["CTRD", "CTRP", "CTRC", "CTRG", "SAMP", "LOCA", "PROJ"]),
    ("PROJ", ["PROJ"]),
    ("GEOL", ["GEOL", "LOCA", "PROJ"]),
])
def test_ancestor_chain(code, chain):
    assert native.registry_ancestor_chain(code) == chain


@pytest.mark.parametrize("code, names", [
    ("SAMP", ["LOCA_ID"]),
    ("LOCA", []),
    ("LLPL", ["LOCA_ID", "SAMP_ID", "SAMP_REF", "SAMP_TOP", "SAMP_TYPE"]),
    ("CTRD", ["CTRC_TESN", "CTRP_CYC", "LOCA_ID", "SAMP_ID", "SAMP_REF", "SAMP_TOP", "SAMP_TYPE", "SPEC_DPTH",
              "SPEC_REF"]),
])
def test_inherited_key_names(code, names):
    assert native.registry_inherited_key_names(code) == names


@pytest.mark.parametrize("fn", [native.registry_ancestor_chain, native.registry_inherited_key_names])
def test_unknown_group_codes_are_refused(fn):
    with pytest.raises(ValueError) as info:
        fn("proj")
    assert str(info.value) == 'unknown group code: "proj"'
    with pytest.raises(ValueError) as info:
        fn('a"\n')
    assert str(info.value) == 'unknown group code: "a\\"\\n"'
    with pytest.raises(TypeError):
        fn(b"PROJ")


# groups / headings / abbreviations of each edition, as published.
EDITION_SIZES = [("4.0.3", 124, 2093, 681), ("4.0.4", 124, 2101, 681), ("4.1", 148, 2898, 3137),
                 ("4.1.1", 148, 2895, 3137), ("4.2", 171, 3412, 3426)]


@pytest.mark.parametrize("edition, groups, headings, abbreviations", EDITION_SIZES)
def test_dictionary_and_abbreviation_sizes(edition, groups, headings, abbreviations):
    doc = json.loads(native.registry_dictionary_json(edition))
    assert doc["ags_edition"] == edition
    assert len(doc["groups"]) == groups
    assert sum(len(g["headings"]) for g in doc["groups"]) == headings
    codes = [g["code"] for g in doc["groups"]]
    assert codes == sorted(codes)
    flat = json.loads(native.registry_abbreviations_json(edition, "flat"))
    nested = json.loads(native.registry_abbreviations_json(edition, "nested"))
    assert len(flat) == abbreviations
    assert sum(len(v) for v in nested.values()) == abbreviations
    assert [(a["heading"], a["code"]) for a in flat] == sorted((a["heading"], a["code"]) for a in flat)


def test_dictionary_json_excerpt_and_omissions():
    text = native.registry_dictionary_json("4.2")
    assert text.startswith('{"ags_edition":"4.2","groups":[{"code":"AAVT","contents":"Aggregate Abrasion Tests",'
                           '"parent":"SAMP","headings":[{"name":"LOCA_ID","status":"KEY","type":"ID",'
                           '"description":"Location identifier"},')
    groups = {g["code"]: g for g in json.loads(text)["groups"]}
    assert "ERES" not in groups
    assert "parent" not in groups["ABBR"]
    assert all("description" in h for g in groups.values() for h in g["headings"])
    older = {g["code"]: g for g in json.loads(native.registry_dictionary_json("4.1"))["groups"]}
    rsch_orn = next(h for h in older["RSCH"]["headings"] if h["name"] == "RSCH_ORN")
    assert rsch_orn["type"] == ""
    lslt = next(h for h in older["LSLT"]["headings"] if h["name"] == "LSLT_425")
    assert lslt["description"] == "Percentage passing 425Âµm sieve"


@pytest.mark.parametrize("edition", [None, "auto", "", "  4.1.1 "])
def test_dictionary_json_defaults_to_the_fallback_edition(edition):
    assert json.loads(native.registry_dictionary_json(edition))["ags_edition"] == "4.1.1"
    assert native.registry_dictionary_json() == native.registry_dictionary_json("4.1.1")


def test_abbreviation_shapes_exact_excerpts():
    flat = native.registry_abbreviations_json("4.2", "flat")
    assert '{"heading":"ELRG_CODE","code":"P1070","description":"Vanadium (Available)"}' in flat
    assert "P1070" not in native.registry_abbreviations_json("4.1", "flat")
    nested = native.registry_abbreviations_json(None, "nested")
    assert nested.startswith("{")
    parsed = json.loads(nested)
    assert list(parsed) == sorted(parsed)
    assert list(parsed["SAMP_TYPE"][0]) == ["code", "description"]
    assert json.loads(native.registry_abbreviations_json(None, "flat")) == json.loads(
        native.registry_abbreviations_json("4.1.1", "flat"))


@pytest.mark.parametrize("edition, shape, message", [
    ("4.2", "Flat", 'unknown shape "Flat"; expected flat|nested'),
    ("4.2", " flat", 'unknown shape " flat"; expected flat|nested'),
    ("4.2", None, 'unknown shape "None"; expected flat|nested'),
    ("4.2", 3, 'unknown shape "3"; expected flat|nested'),
    ("4.9", "flat", 'unknown edition "4.9"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'),
    ("4.9", None, 'unknown edition "4.9"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'),
])
def test_abbreviation_refusals(edition, shape, message):
    with pytest.raises(ValueError) as info:
        native.registry_abbreviations_json(edition, shape)
    assert str(info.value) == message


def test_registry_argument_types_and_edition_refusals():
    with pytest.raises(ValueError) as info:
        native.registry_dictionary_json("4.3")
    assert str(info.value) == 'unknown edition "4.3"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'
    with pytest.raises(ValueError) as info:
        native.registry_dictionary_json("AUTO")
    assert str(info.value) == 'unknown edition "AUTO"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'
    with pytest.raises(TypeError):
        native.registry_dictionary_json(4.2)
    with pytest.raises(TypeError):
        native.registry_abbreviations_json("4.2")  # edition and shape are both required


@pytest.mark.parametrize("tran_ags, override, expected", [
    (None, None, ("4.1.1", "fallback")),
    (None, "4.2", ("4.2", "forced")),
    ("4.0.3", " 4.2 ", ("4.2", "forced")),
    ("4.0.3", "auto", ("4.0.3", "exact")),
    (" 4.1 ", None, ("4.1", "exact")),
    ("   ", None, ("4.1.1", "fallback")),
    ("4", None, ("4.0.4", "guessed")),
    ("4.0", None, ("4.0.4", "guessed")),
    ("4.x", None, ("4.0.4", "guessed")),
    ("+4.1.7", None, ("4.1.1", "guessed")),
    ("4.2.9", None, ("4.2", "guessed")),
    ("4.3", None, ("4.1.1", "fallback")),
    ("5.0", None, ("4.1.1", "fallback")),
    ("v4", None, ("4.1.1", "fallback")),
    ("99999999999.0", None, ("4.1.1", "fallback")),
])
def test_resolve_dict(tran_ags, override, expected):
    assert native.resolve_dict(tran_ags, override) == expected


def test_resolve_dict_refusals():
    with pytest.raises(ValueError) as info:
        native.resolve_dict(override_version="4.9")
    assert str(info.value) == 'unknown edition "4.9"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'
    with pytest.raises(ValueError) as info:
        native.resolve_dict(" 3.1 ")
    assert str(info.value) == ("AGS edition 3.1 is not supported \u2014 only AGS4 editions "
                               "4.0.3/4.0.4/4.1/4.1.1/4.2 are bundled")


def test_dict_group_unit_type():
    loca = native.dict_group_unit_type("4.1.1", "LOCA")
    dictionary = json.loads(native.registry_dictionary_json("4.1.1"))
    expected = next(g for g in dictionary["groups"] if g["code"] == "LOCA")
    assert list(loca) == [h["name"] for h in expected["headings"]]
    assert loca["LOCA_ID"] == ("", "ID")
    assert loca["LOCA_GL"] == ("m", "2DP")
    assert native.dict_group_unit_type("4.1.1", "loca") == {}
    assert native.dict_group_unit_type("4.2", "ERES") == {}
    for edition in ("auto", " ", ""):
        with pytest.raises(ValueError) as info:
            native.dict_group_unit_type(edition, "LOCA")
        assert str(info.value) == "edition cannot be empty/auto; pass one of 4.0.3/4.0.4/4.1/4.1.1/4.2"
    with pytest.raises(ValueError) as info:
        native.dict_group_unit_type("4.1.1.0", "LOCA")
    assert str(info.value) == 'unknown edition "4.1.1.0"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'


PEER_SCRIPT = """
import json, pathlib, sys
import python_ags4.AGS4 as ags4
path = pathlib.Path(ags4.__file__).parent / "Standard_dictionary_v4_2.ags"
tables, _ = ags4.AGS4_to_dataframe(str(path))
rows = tables["DICT"][tables["DICT"]["HEADING"] == "DATA"]
out = [[r["DICT_GRP"].strip(), r["DICT_HDNG"].strip(), r["DICT_DTYP"].strip(), r["DICT_STAT"].strip()]
       for _, r in rows.iterrows() if r["DICT_TYPE"] == "HEADING"]
json.dump(out, sys.stdout)
"""


def test_dictionary_json_matches_python_ags4_standard_dictionary():
    """The 4.2 dictionary agrees with the DICT group python-ags4 ships (cells trimmed).

    The peer runs in its own interpreter so its pandas/numpy stack never shares a
    process with the module under test."""
    pytest.importorskip("python_ags4")
    import subprocess
    import sys
    peer = subprocess.run([sys.executable, "-c", PEER_SCRIPT], capture_output=True, text=True, check=True)
    theirs = {(g, h): (t, s) for g, h, t, s in json.loads(peer.stdout)}
    ours = {(g["code"], h["name"]): (h["type"], h["status"])
            for g in json.loads(native.registry_dictionary_json("4.2"))["groups"] for h in g["headings"]}
    assert ours == theirs


@pytest.mark.parametrize("label, expected", [
    (None, "UTF-8"), ("", "UTF-8"), ("utf8", "UTF-8"), (" UTF-8 ", "UTF-8"),
    ("latin1", "windows-1252"), ("cp1252", "windows-1252"), ("iso-8859-1", "windows-1252"),
    ("latin9", "ISO-8859-15"), ("no-such-encoding", None),
])
def test_resolve_encoding_label(label, expected):
    assert native.resolve_encoding_label(label) == expected


def test_resolve_encoding_label_argument_type():
    with pytest.raises(TypeError) as info:
        native.resolve_encoding_label(b"utf8")
    assert "label" in " ".join(getattr(info.value, "__notes__", []))
    with pytest.raises(TypeError):
        native.resolve_encoding_label()
