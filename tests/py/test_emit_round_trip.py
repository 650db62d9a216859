"""Real deliveries through the Arrow writer and back.

For every file of the corpus's real deliveries, as stored (LF line ends) and
with CR LF line ends (as they were delivered): parse_arrow, table_for(code,
with_keys=False) of every group, emit_ags4_from_arrow in report mode with the
file's own UNIT and TYPE rows as `units` / `types` and its edition. The written
file must bring no new finding from run_check (each of its findings, by rule,
group and description, is one of the original's), read back to the same typed
values and the same row identities, and be the same bytes when the tables
carry their row-identity columns (those are never headings).

What the comparison allows, and why:
- Columns follow the dictionary's order: columns are compared by name.
- A cell that did not read under its TYPE is a null in table_for, so it is
  written empty: both sides read null.
- Line breaks inside cells are folded to a space before emitting: AGS4 has no
  escape for them and the writer refuses them (checked first). Groups with a
  folded cell are left out of the row-identity comparison (a folded key is a
  new key).
"""
import collections
import pathlib

import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

REAL = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus" / "real"
FILES = sorted(p.name for p in REAL.glob("*.ags")) if REAL.is_dir() else []
ENCODINGS = {"541241c_v2.ags": "ISO-8859-1"}
LINE_ENDS = {"LF": b"\n", "CRLF": b"\r\n"}


def folded(table):
    """The table with every line break in its text columns folded to a space, and whether any was."""
    columns, changed = [], False
    for column in table.columns:
        if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
            new = pc.replace_substring_regex(column, r"\r\n|\r|\n", " ")
            changed = changed or not new.equals(column)
            column = new
        columns.append(column)
    return pa.table(columns, names=table.column_names), changed


def finding_counts(check):
    return collections.Counter((f["rule"], f["group"], f["desc"]) for f in check["findings"])


@pytest.mark.parametrize("line_end", LINE_ENDS)
@pytest.mark.parametrize("name", FILES or ["<no corpus>"])
def test_a_real_delivery_comes_back_the_same(native, name, line_end):
    if not FILES:
        pytest.skip("shared corpus not present")
    text, encoding = (REAL / name).read_bytes(), ENCODINGS.get(name)
    text = text.replace(b"\r\n", b"\n").replace(b"\n", LINE_ENDS[line_end])
    source = native.parse_arrow(data=text, encoding=encoding)
    assert source["ok"] is True, source
    reading = source["_handle"]
    original = native.run_check(data=text, encoding=encoding)
    edition = original["dict_version"]
    units = {c: dict(zip(g["headings"], g["units"])) for c, g in source["groups"].items()}
    types = {c: dict(zip(g["headings"], g["types"])) for c, g in source["groups"].items()}
    tables, folded_groups = [], set()
    raw = []
    for code in source["group_order"]:
        table = reading.table_for(code, with_keys=False)
        raw.append((code, table))
        table, changed = folded(table)
        if changed:
            folded_groups.add(code)
        tables.append((code, table))
    if folded_groups:
        with pytest.raises(RuntimeError, match=r"embedded CR/LF \(field \d+ of a \"DATA\" row\)"):
            native.emit_ags4_from_arrow(raw, mode="report", units=units, types=types, edition=edition)

    data, findings_json, applied, _ = native.emit_ags4_from_arrow(
        tables, mode="report", units=units, types=types, edition=edition)
    assert applied == []
    assert data == native.emit_ags4_from_arrow_unchecked(tables, units=units, types=types, edition=edition)
    keyed = [(code, folded(reading.table_for(code, content_hash=True))[0]) for code in source["group_order"]]
    assert native.emit_ags4_from_arrow_unchecked(keyed, units=units, types=types, edition=edition) == data

    back = native.parse_arrow(data=data)
    assert back["group_order"] == source["group_order"]
    again = back["_handle"]

    judged = native.run_check(data=data)
    assert judged["dict_version"] == edition
    assert finding_counts(judged) - finding_counts(original) == collections.Counter()

    for code, table in tables:
        written = again.table_for(code, with_keys=False)
        assert sorted(written.column_names) == sorted(table.column_names), code
        for name in table.column_names:
            assert written.column(name).to_pylist() == table.column(name).to_pylist(), (code, name)
        if code in folded_groups:
            continue
        keyed, keyed_back = reading.table_for(code), again.table_for(code)
        if "_id" in keyed.column_names:
            assert keyed_back.column("_id").to_pylist() == keyed.column("_id").to_pylist(), code
