"""A large document read from a path, a str and bytes gives the same result,
and its cells are those the stdlib csv reader finds. The document is big
enough to cross many scan blocks and grow every per-group array several
times, with doubled quotes, cells of hundreds of bytes, a byte-order mark,
CR LF and LF lines and a quoted line break part-way through."""
import csv
import io
import json
import random

import pytest

from ags_text import group, record


def make_document(rows: int, seed: int) -> str:
    rng = random.Random(seed)
    words = ["clay", "sand", 'a "stiff" clay', "", "1.50", 'say ""hi""', "x,y", "caf\u00e9", "\u6587\u5b57",
             "long remark " * 30, 'a long "quoted" remark, ' * 20]  # cells past 255 bytes, one with quotes
    lines = group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", "Site"]], types=["ID", "X"])
    for code in ("GEOL", "SAMP"):
        lines += group(code, [f"{code}_A", f"{code}_B", f"{code}_C"], units=["", "m", ""], types=["X", "2DP", "X"])
    for i in range(rows):
        code = "GEOL" if i % 3 else "SAMP"
        if i % 50 == 0:  # the group again, in a block of its own
            lines += group(code, [f"{code}_A", f"{code}_B", f"{code}_C"], units=["", "m", ""], types=["X", "2DP", "X"])
        cells = [rng.choice(words) for _ in range(3)]
        if i == rows // 2:
            cells[2] = "line one\r\nline two"  # a quoted line break
        lines.append(record("DATA", *cells))
    ends = ["\r\n" if i % 7 else "\n" for i in range(len(lines))]
    return "\ufeff" + "".join(line + end for line, end in zip(lines, ends))


def csv_rows(doc: str):
    """Per group, the DATA rows' cells as the csv module reads them."""
    groups, current = {}, None
    for record in csv.reader(io.StringIO(doc.lstrip("\ufeff"), newline="")):
        if not record:
            continue
        if record[0] == "GROUP":
            current = groups.setdefault(record[1], [])
        elif record[0] == "DATA":
            current.append(record[1:])
    return groups


@pytest.mark.parametrize("rows", [3, 4000])
def test_path_text_and_data_agree_with_the_csv_reader(native, tmp_path, rows):
    doc = make_document(rows, seed=rows)
    path = tmp_path / "doc.ags"
    path.write_bytes(doc.encode("utf-8"))
    by_path = native.parse_primitives(path=str(path))
    by_text = native.parse_primitives(text=doc)
    by_data = native.parse_primitives(data=doc.encode("utf-8"))
    assert by_path["ok"], by_path
    assert by_path == by_text == by_data
    expected = csv_rows(doc)
    assert by_path["group_order"] == ["PROJ", "GEOL", "SAMP"]
    for code, rows_ in expected.items():
        assert [r["values"] for r in by_path["groups"][code]["rows"]] == rows_, code
    arrow = native.parse_arrow(text=doc)
    for code in expected:
        assert arrow["groups"][code]["line_numbers"] == [r["line"] for r in by_path["groups"][code]["rows"]]


def test_a_decoded_document_matches_its_utf8_twin(native):
    # windows-1252 text takes the decoding road; the same text as UTF-8 keeps its bytes.
    doc = make_document(600, seed=3).replace("\u6587\u5b57", "\u00e7a").lstrip("\ufeff")
    assert native.parse_primitives(data=doc.encode("cp1252"), encoding="cp1252") == \
        native.parse_primitives(data=doc.encode("utf-8"))


def test_a_single_byte_document_from_a_path_matches_the_same_bytes_given(native, tmp_path):
    # From a path the bytes are decoded where they were read; given as bytes,
    # record by record.
    doc = make_document(4000, seed=5).replace("\u6587\u5b57", "\u00e7a\u00b0").lstrip("\ufeff")
    data = doc.encode("cp1252")
    path = tmp_path / "doc.ags"
    path.write_bytes(data)
    source = {"path": str(path)}, {"data": data}
    assert native.parse_primitives(**source[0], encoding="cp1252") == native.parse_primitives(**source[1], encoding="cp1252")
    checks = [native.run_check(**s, encoding="cp1252", include_warnings=True) for s in source]
    checks[0]["json"] = checks[0]["json"].replace(json.dumps(str(path)), '"<bytes>"')
    assert checks[0]["ok"] and checks[0] | {"file": None} == checks[1] | {"file": None}
    arrows = [native.parse_arrow(**s, encoding="cp1252") for s in source]
    assert arrows[0]["group_order"] == arrows[1]["group_order"] == ["PROJ", "GEOL", "SAMP"]
    for code in arrows[0]["group_order"]:
        tables = [a["_handle"].table_for(code) for a in arrows]
        assert tables[0].equals(tables[1]), code
