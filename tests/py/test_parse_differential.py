"""parse_primitives against python-ags4's AGS4_to_dict on the shared corpus.

Every file python-ags4 reads without error must give the same groups,
headings, units, types and DATA values. python-ags4 renames repeated headings
(so groups whose HEADING row repeats a name are left out of the comparison)
and refuses ragged rows (so it never reads those files). Its csv reader also
keeps text that follows a closing quote inside a field ("a"b reads ab), where
AGS4 parsing drops it up to the next comma: rows with such a field are left
out too. It reads with universal newlines, so a line break inside a value
reads as LF.
"""
import re

import pytest

python_ags4 = pytest.importorskip("python_ags4")
from python_ags4 import AGS4  # noqa: E402

SETS = ["real", "python-ags4-tests"]


def corpus_files(corpus, name):
    return sorted(p for p in (corpus / name).iterdir() if p.suffix.lower() == ".ags")


def peer_read(path):
    try:
        return AGS4.AGS4_to_dict(str(path), encoding="utf-8")
    except Exception:  # python-ags4 refuses the file: nothing to compare
        return None


# A quoted field whose closing quote is followed by anything but a comma or the line end.
MISQUOTED = re.compile(r'(?:^|,)"(?:[^"]|"")*"(?!,|$)')


def physical_lines(path):
    return re.split(r"\r\n|\r|\n", path.read_bytes().decode("utf-8", errors="replace"))


def rows_of_kind(columns, headings, kind):
    kinds = columns["HEADING"]
    return [[columns[h][i] for h in headings[1:]] for i, k in enumerate(kinds) if k == kind]


@pytest.mark.parametrize("name", SETS)
def test_groups_headings_units_types_and_values_agree(native, corpus, name):
    compared = 0
    for path in corpus_files(corpus, name):
        peer = peer_read(path)
        if peer is None:
            continue
        data, headings = peer
        lines = physical_lines(path)
        ours = native.parse_primitives(path=str(path))
        if not data:  # python-ags4 found no GROUP row: we refuse the document (AGS3 by its markers)
            assert (ours["ok"], ours.get("error_kind")) in ((False, "not_ags4"), (False, "unsupported_edition")), path.name
            continue
        assert ours["ok"], (path.name, ours)
        assert set(ours["group_order"]) == set(data), path.name
        for code, columns in data.items():
            group = ours["groups"][code]
            if len(set(group["headings"])) != len(group["headings"]):
                continue  # python-ags4 renamed the repeats
            where = f"{path.name} {code}"
            assert group["headings"] == headings[code][1:], where
            units = rows_of_kind(columns, headings[code], "UNIT")
            types = rows_of_kind(columns, headings[code], "TYPE")
            assert [group["units"]] == units if units else group["units"] == [], where
            assert [group["types"]] == types if types else group["types"] == [], where
            peer_rows = rows_of_kind(columns, headings[code], "DATA")
            assert len(group["rows"]) == len(peer_rows), where
            for row, peer_row in zip(group["rows"], peer_rows):
                if MISQUOTED.search(lines[row["line"] - 1]):
                    continue
                values = [re.sub(r"\r\n?", "\n", v) for v in row["values"]]
                assert values == peer_row, f"{where} line {row['line']}"
        compared += 1
    assert compared > 0
