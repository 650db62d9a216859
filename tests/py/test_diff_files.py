"""diff_files: arguments and failures, the edition it reads TYPEs with, known edits of real
files reported exactly, determinism, and the interpreter lock."""
import csv
import json

import pytest
from ags_text import crlf, document, group, record
from conftest import other_thread_runs_during

LOCA = crlf(*group("LOCA", ["LOCA_ID", "LOCA_GL"], [["BH1", "1.0"], ["BH2", "2.0"]], units=["", "m"],
                   types=["ID", "2DP"]))


def delta(native, a, b, **options):
    result = native.diff_files(a, b, **options)
    assert list(result) == ["ok", "delta_json", "warnings"], result
    return json.loads(result["delta_json"])


# ---- arguments and failures -----------------------------------------------------------

def test_bytes_like_arguments_are_accepted(native):
    a = LOCA.encode()
    b = LOCA.replace('"2.0"', '"2.5"').encode()
    expected = native.diff_files(a, b)
    assert native.diff_files(bytearray(a), list(b)) == expected
    assert native.diff_files(a=a, b=memoryview(b), dict_version=None, encoding=None) == expected


@pytest.mark.parametrize("call, message, note", [
    (lambda n: n.diff_files(b"x"), "diff_files() missing 1 required positional argument: 'b'", None),
    (lambda n: n.diff_files(b"x", "text"), "'str' object is not an instance of 'bytes'", "b"),
    (lambda n: n.diff_files("text", b"x"), "'str' object is not an instance of 'bytes'", "a"),
    (lambda n: n.diff_files(None, b"x"), "'None' is not an instance of 'Sequence'", "a"),
    (lambda n: n.diff_files(b"x", b"x", dict_version=4.2), "'float' object is not an instance of 'str'",
     "dict_version"),
])
def test_argument_errors(native, call, message, note):
    with pytest.raises(TypeError) as info:
        call(native)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


AGS3 = b'"**PROJ"\r\n"*PROJ_ID"\r\n"121"\r\n'


@pytest.mark.parametrize("a, b, options, kind, exit_code, message", [
    (LOCA.encode(), LOCA.encode(), {"dict_version": "latest"}, "bad_dict", 5,
     'unknown edition "latest"; expected auto|4.0.3|4.0.4|4.1|4.1.1|4.2'),
    # The edition option is judged before the encoding, the encoding before the documents.
    (b"junk", b"junk", {"dict_version": "latest", "encoding": "nope"}, "bad_dict", 5, None),
    (b"junk", b"junk", {"encoding": "nope"}, "bad_args", 5, "unknown encoding nope"),
    (b"no group row here", LOCA.encode(), {}, "not_ags4", 4, "not a parseable AGS4 file: no GROUP rows found in a"),
    (LOCA.encode(), b"", {}, "not_ags4", 4, "not a parseable AGS4 file: no GROUP rows found in b"),
    (LOCA.encode(), AGS3, {}, "unsupported_edition", 4, None),
    # a is refused before b is looked at.
    (b"no group row here", AGS3, {}, "not_ags4", 4, None),
    (AGS3, b"no group row here", {}, "unsupported_edition", 4, None),
])
def test_failures(native, a, b, options, kind, exit_code, message):
    result = native.diff_files(a, b, **options)
    assert list(result) == ["ok", "error_kind", "error", "exit_code"]
    assert (result["ok"], result["error_kind"], result["exit_code"]) == (False, kind, exit_code)
    if message is not None:
        assert result["error"] == message


def test_a_document_whose_bytes_do_not_decode_is_refused(native):
    def proj(name):  # PROJ_NAME on line 5, in Latin-1
        return crlf(*group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", name]], types=["ID", "X"])).encode("latin-1")

    def undecodable(input):
        return (f"file is not valid UTF-8: {input} holds bytes on line 5 that do not decode as UTF-8 (each would "
                "stand as U+FFFD); if it is in another encoding, encoding= (for example windows-1252) reads it")

    cafe, cafe_grave = proj("Caf\u00e9"), proj("Caf\u00e8")
    # Both names would read as "Caf\ufffd" and compare equal.
    for a, b, input in [(cafe, cafe_grave, "a"), (proj("Cafe"), cafe_grave, "b")]:
        result = native.diff_files(a, b)
        assert (result["ok"], result["error_kind"], result["exit_code"], result["error"]) == \
            (False, "not_ags4", 4, undecodable(input))
    # Under a single-byte encoding every byte is a letter.
    (row,) = delta(native, cafe, cafe_grave, encoding="windows-1252")["groups"][0]["rows"]
    assert row["cells"] == [{"heading": "PROJ_NAME", "type": "X", "a": "Caf\u00e9", "b": "Caf\u00e8"}]


def test_unit_and_type_rows_are_outside_the_delta_and_the_docstring_says_so(native):
    # A unit changed (m -> mm) with the values as they were: nothing in the delta, as documented.
    b = LOCA.replace('"UNIT","","m"', '"UNIT","","mm"').replace('"TYPE","ID","2DP"', '"TYPE","ID","1DP"')
    assert delta(native, LOCA.encode(), b.encode()) == delta(native, LOCA.encode(), LOCA.encode())
    assert "UNIT and TYPE rows are outside what it reports" in " ".join(native.diff_files.__doc__.split())


def test_edition_of_the_dictionary_for_missing_types(native):
    # DISC_DIP is 0DP in 4.0.4 and X from 4.1 on; the TYPE row leaves it out.
    keys = [h["name"] for g in json.loads(native.registry_groups_json()) if g["code"] == "DISC"
            for h in g["headings"] if "KEY" in h["status"]]
    headings = keys + ["DISC_DIP"]

    def doc(tran_ags, dip):
        return document(group("TRAN", ["TRAN_AGS"], [[tran_ags]]),
                        group("DISC", headings, [["K"] * len(keys) + [dip]], types=[])).encode()

    def dip_change(tran_ags, **options):
        groups = delta(native, doc("4.1.1", "10"), doc(tran_ags, "10.0"), **options)["groups"]
        disc = [g for g in groups if g["code"] == "DISC"]
        return [c["type"] for r in disc[0]["rows"] for c in r["cells"]] if disc else []

    assert dip_change("4.0.4") == []  # 10 and 10.0 read as the same integer under 0DP
    assert dip_change("4.0.4", dict_version="4.2") == ["X"]
    assert dip_change("4.2") == ["X"]
    assert dip_change("3.1") == ["X"]  # an AGS3 edition in b is no failure: 4.1.1
    assert dip_change("4.2", dict_version="4.0.4") == []


def test_the_delta_json_layout(native):
    d = native.diff_files(LOCA.encode(), LOCA.encode())["delta_json"]
    assert d == ('{\n  "groups": [],\n  "groups_added": [],\n  "groups_removed": [],\n'
                 '  "total_added": 0,\n  "total_removed": 0,\n  "total_changed": 0\n}')


# ---- known edits of real files --------------------------------------------------------

FILES = [
    ("1-CO102748.002_NorthKelvinsideLogs.ags", None),
    ("309B - Complete AGS Data 24-10-17.ags", None),
    ("Docklands Light Railway Woolwich Extension.ags", None),
    ("F7428.ags", None),
    ("Southwark.ags", None),
    ("541241c_v2.ags", "windows-1252"),
]


class Doc:
    """A CR LF copy of a corpus file as records of fields, read with the csv module
    (every record of these files is one line), and what the registry says of its groups."""

    def __init__(self, path, encoding, registry):
        raw = path.read_bytes()
        self.encoding = encoding
        text = raw.decode(encoding or "utf-8-sig")
        lines = text.replace("\r\n", "\n").split("\n")
        while lines and lines[-1] == "":
            lines.pop()
        self.records = [next(csv.reader([ln])) if ln else [] for ln in lines]
        self.registry = registry

    def data(self):
        return "".join(record(*r) + "\r\n" if r else "\r\n" for r in self.records).encode(self.encoding or "utf-8")

    def groups(self):
        """code -> {headings, types, rows: [record index]} in file order."""
        out, code = {}, None
        for i, r in enumerate(self.records):
            if not r:
                continue
            if r[0] == "GROUP":
                code = r[1]
                out.setdefault(code, {"headings": [], "types": [], "rows": []})
            elif r[0] == "HEADING":
                out[code]["headings"] = r[1:]
            elif r[0] == "TYPE":
                out[code]["types"] = r[1:]
            elif r[0] == "DATA":
                out[code]["rows"].append(i)
        return out

    def key_headings(self, code, headings):
        keys = self.registry.get(code, [])
        return [k for k in keys if k in headings]


def keyed_targets(doc):
    """Groups with KEY headings, no repeated heading, and rows whose keys are unique
    (so that an edit of one of them cannot change which rows pair up)."""
    out = []
    for code, g in doc.groups().items():
        keys = doc.key_headings(code, g["headings"])
        if not keys or len(set(g["headings"])) != len(g["headings"]) or code in ("TRAN", "ABBR", "TYPE", "UNIT"):
            continue
        pos = [g["headings"].index(k) for k in keys]
        key_of = {}
        for i in g["rows"]:
            rec = doc.records[i]
            key = tuple(rec[1 + p] if 1 + p < len(rec) else "" for p in pos)
            key_of.setdefault(key, []).append(i)
        unique = [i for i in g["rows"] if len(key_of[tuple(
            doc.records[i][1 + p] if 1 + p < len(doc.records[i]) else "" for p in pos)]) == 1]
        free = [h for h in g["headings"] if h not in keys]
        if len(unique) >= 4 and free:
            out.append((code, keys, pos, unique, free))
    return out


def apply_edits(doc, scenario):
    """Edits a copy of the document's records and returns (b records, the expected delta)."""
    targets = keyed_targets(doc)
    assert targets, "no keyed group to edit"
    groups = doc.groups()
    b = [list(r) for r in doc.records]
    # Per edited group: changed rows (record index -> cells), removed rows, added records.
    plan = {}
    cells, removes, adds = scenario
    for n in range(cells):
        code, keys, pos, unique, free = targets[n % len(targets)]
        row = unique[(n // len(targets)) * 2 % len(unique)]
        heading = free[n % len(free)]
        col = 1 + groups[code]["headings"].index(heading)
        while len(b[row]) <= col:
            b[row].append("")
        before = doc.records[row][col] if col < len(doc.records[row]) else None
        b[row][col] = f"EDITED {n}"
        plan.setdefault(code, {"changed": {}, "removed": [], "added": []})
        types = groups[code]["types"]
        plan[code]["changed"].setdefault(row, []).append(
            {"heading": heading, "type": types[col - 1] if col - 1 < len(types) else None, "a": before,
             "b": f"EDITED {n}"})
    for n in range(removes):
        code, keys, pos, unique, free = targets[(n + 1) % len(targets)]
        row = next(i for i in reversed(unique) if i not in plan.get(code, {}).get("changed", {})
                   and i not in plan.get(code, {}).get("removed", []))
        plan.setdefault(code, {"changed": {}, "removed": [], "added": []})["removed"].append(row)
    for n in range(adds):
        code, keys, pos, unique, free = targets[n % len(targets)]
        record = list(doc.records[groups[code]["rows"][-1]])
        while len(record) <= 1 + pos[0]:
            record.append("")
        record[1 + pos[0]] = f"NEW {n}"
        plan.setdefault(code, {"changed": {}, "removed": [], "added": []})["added"].append(record)

    # b: the records with removed rows dropped and added rows after each group's last row.
    after = {}
    for code, p in plan.items():
        after.setdefault(groups[code]["rows"][-1], []).extend(p["added"])
    removed = {i for p in plan.values() for i in p["removed"]}
    b_records, line_in_b, added_lines = [], {}, {}
    for i, r in enumerate(b):
        if i not in removed:
            b_records.append(r)
            line_in_b[i] = len(b_records)
        for rec in after.get(i, []):
            b_records.append(rec)
            added_lines[id(rec)] = len(b_records)

    expected_groups = []
    totals = [0, 0, 0]
    order = [r[1] for r in b_records if r and r[0] == "GROUP"]
    for code in dict.fromkeys(order):
        if code not in plan:
            continue
        p = plan[code]
        g = groups[code]
        keys = doc.key_headings(code, g["headings"])
        pos = [g["headings"].index(k) for k in keys]

        def key(rec):
            return [rec[1 + q] if 1 + q < len(rec) else "" for q in pos]

        rows = []
        for i in g["rows"]:
            if i in p["removed"]:
                rows.append({"kind": "removed", "key": key(doc.records[i]), "line_a": i + 1, "line_b": None,
                             "cells": []})
            elif i in p["changed"]:
                cells = sorted(p["changed"][i], key=lambda c: g["headings"].index(c["heading"]))
                rows.append({"kind": "changed", "key": key(doc.records[i]), "line_a": i + 1,
                             "line_b": line_in_b[i], "cells": cells})
        rows += [{"kind": "added", "key": key(rec), "line_a": None, "line_b": added_lines[id(rec)], "cells": []}
                 for rec in p["added"]]
        counts = (len(p["added"]), len(p["removed"]), len(p["changed"]))
        totals = [t + c for t, c in zip(totals, counts)]
        expected_groups.append({"code": code, "added": counts[0], "removed": counts[1], "changed": counts[2],
                                "headings_added": [], "headings_removed": [], "keyed": True,
                                "key_headings": keys, "rows": rows})
    expected = {"groups": expected_groups, "groups_added": [], "groups_removed": [],
                "total_added": totals[0], "total_removed": totals[1], "total_changed": totals[2]}
    return b_records, expected


@pytest.fixture(scope="module")
def registry(native):
    return {g["code"]: [h["name"] for h in g["headings"] if "KEY" in h["status"].upper().split("+")]
            for g in json.loads(native.registry_groups_json())}


@pytest.fixture(scope="module", params=FILES, ids=[f for f, _ in FILES])
def doc(request, corpus, registry):
    name, encoding = request.param
    return Doc(corpus / "real" / name, encoding, registry)


def test_a_file_against_itself_is_empty(native, doc):
    data = doc.data()
    assert delta(native, data, data, encoding=doc.encoding) == {
        "groups": [], "groups_added": [], "groups_removed": [], "total_added": 0, "total_removed": 0,
        "total_changed": 0}


def columns_reversed(records):
    """The records with every group's columns in reverse order, and the same records as they stand:
    both with the UNIT, TYPE and DATA rows padded to their HEADING row, so that the two hold the
    same cells by heading name (cells past the HEADING row stay after it)."""
    reversed_records, padded, width = [], [], 0
    for r in records:
        if r and r[0] == "HEADING":
            width = len(r) - 1
        if not r or r[0] == "GROUP":
            reversed_records.append(r)
            padded.append(r)
            continue
        cells = r[1:] + [""] * (width - len(r) + 1)
        padded.append([r[0], *cells])
        reversed_records.append([r[0], *cells[:width][::-1], *cells[width:]])
    return reversed_records, padded


def with_a_group_of_its_own(records, code="ZOWN"):
    """The records followed by a copy of the file's largest group under a code no dictionary
    knows: a group without KEY headings, as deliveries add."""
    groups, current = {}, None
    for i, r in enumerate(records):
        if r and r[0] == "GROUP":
            current = groups.setdefault(r[1], [])
        if r and current is not None:
            current.append(i)
    largest = max(groups.values(), key=len)
    return records + [[]] + [["GROUP", code] if records[i][0] == "GROUP" else records[i] for i in largest]


def test_a_file_with_its_columns_reversed_holds_the_same_rows(native, doc):
    # Every group's rows pair by name, keyed or not; merge_files agrees.
    b_records, a_records = columns_reversed(with_a_group_of_its_own(doc.records))
    a, b = (b"".join(record(*r).encode(doc.encoding or "utf-8") + b"\r\n" for r in rs) for rs in (a_records, b_records))
    got = delta(native, a, b, encoding=doc.encoding)
    assert got == {"groups": [], "groups_added": [], "groups_removed": [], "total_added": 0, "total_removed": 0,
                   "total_changed": 0}
    result = native.merge_files([a, b], encoding=doc.encoding)
    assert result["ok"] is True, result
    assert json.loads(result["revisions_json"]) == []


# (cells edited, rows removed, rows added)
SCENARIOS = [(1, 0, 0), (5, 0, 0), (0, 2, 0), (0, 0, 2), (4, 2, 3)]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: "cells{}-removed{}-added{}".format(*s))
def test_known_edits_are_reported_exactly(native, doc, scenario):
    b_records, expected = apply_edits(doc, scenario)
    b = "".join(record(*r) + "\r\n" if r else "\r\n" for r in b_records).encode(doc.encoding or "utf-8")
    got = delta(native, doc.data(), b, encoding=doc.encoding)
    # A TYPE the file leaves out comes from the dictionary: take the engine's word for it.
    for eg, gg in zip(expected["groups"], got["groups"]):
        for er, gr in zip(eg["rows"], gg["rows"]):
            for ec, gc in zip(er["cells"], gr["cells"]):
                if ec["type"] is None:
                    ec["type"] = gc["type"]
    assert got == expected


def test_same_inputs_give_the_same_bytes(native, doc):
    b_records, _ = apply_edits(doc, (4, 2, 3))
    b = "".join(record(*r) + "\r\n" if r else "\r\n" for r in b_records).encode(doc.encoding or "utf-8")
    first = native.diff_files(doc.data(), b, encoding=doc.encoding)["delta_json"]
    assert native.diff_files(doc.data(), b, encoding=doc.encoding)["delta_json"] == first
    # Swapping the documents swaps added and removed.
    back = json.loads(native.diff_files(b, doc.data(), encoding=doc.encoding)["delta_json"])
    forth = json.loads(first)
    assert (back["total_added"], back["total_removed"], back["total_changed"]) == (
        forth["total_removed"], forth["total_added"], forth["total_changed"])


# ---- the interpreter lock -------------------------------------------------------------

def test_other_threads_run_while_it_compares(native):
    big = (LOCA + "".join(f'"DATA","BX{i}","{i}.00"\r\n' for i in range(300_000))).encode()
    other = big.replace(b'"BX7","7.00"', b'"BX7","7.50"')
    result, moved = other_thread_runs_during(lambda: native.diff_files(big, other))
    assert json.loads(result["delta_json"])["total_changed"] == 1
    assert moved
