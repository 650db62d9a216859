"""The README's examples run as written, on the sample and on other people's files, and its
claims about the module hold.

Every python block of README.md runs, in order, pasted line by line into one interactive
prompt (code.InteractiveConsole, as a reader pastes them into one session, block straight after
block: a statement runs once it is complete, and a compound statement runs at the empty line
after it, which the block itself must hold, as nothing is typed between blocks), in a temporary
folder that holds the file as site.ags. Every line runs, the expressions with a result shown
below them included: on the bundled sample the comment lines below such an expression are a
Python literal equal to what it returns; on every file of the shared corpus that reads as AGS4
the results are not compared (they are the sample's). There a block runs to its end or stops
at a refusal the README names by its words, in the block's own section or in "Using it"
(NAMED_REFUSALS), raised in the block itself; any other exception fails. The recipes that
read, edit and write back must then change no cell but the one they edit, as Python's csv
module reads their input and their output, and the list under "The functions" names every
module function once and nothing else.
"""
import ast
import csv
import io
import os
import re
import subprocess
import sys
import tempfile
from code import InteractiveConsole
from decimal import Decimal

import pytest

from ags_text import document, group
from conftest import CORPUS, FIXTURES, ROOT
from lost_text import SHAPES

README = (ROOT / "README.md").read_text(encoding="utf-8")
SAMPLE = FIXTURES / "ags" / "sample.ags"
# Names in the function list that are a result's class and its methods.
OF_RESULTS = {"Reading", "table_for", "emit"}
CORPUS_FILES = sorted(CORPUS.rglob("*.ags")) if CORPUS.is_dir() else []
EDITING_RECIPES = ["Read, edit, write back", "Edit the text itself"]

# The refusals a block may stop at on a file other than the sample, by section: the class
# and words of each, which that section of the README quotes (those of "Using it" hold for
# every block). A refusal is named by its words, not by its class.
NAMED_REFUSALS = {
    "Using it": [
        (ValueError, "re-emitted parsed cells cannot contain an embedded CR/LF"),   # emit()
        (ValueError, "cannot be written back whole; the usual cause is a value containing a comma that lost its "
                     "quotes"),                                                    # emit()
        (ValueError, "is not valid UTF-8"),                                       # fix_file
        (RuntimeError, "is not valid UTF-8"),                                     # spreadsheets
        (ValueError, "cannot be written back"),          # emit(), merge_files: text the groups do not hold
        (RuntimeError, "cannot be converted"),           # spreadsheets: the same
        (ValueError, "is written in blocks with different"),  # table_for, emit(), parse_compat_arrow
    ],
    "Read, edit, write back": [
        (ValueError, " finding(s) to mend first, such as: "),
        (ValueError, "no typed value for "),
        (ValueError, "twice (HEADING row on line "),
    ],
    "Edit the text itself": [
        (ValueError, " line(s) the tables do not hold as written, such as: "),
        (ValueError, ": a group in several blocks"),
        (ValueError, ": a row with more or fewer cells than headings"),
        (ValueError, "ags4 emit: cell contains an embedded CR/LF"),
    ],
    "Merge and compare deliveries": [
        (ValueError, "the cell holds a line break"),
        (ValueError, "names the heading"),
        (ValueError, "so this row cannot be compared whole"),                    # diff_files
    ],
    "Certificates": [
        (ValueError, "cannot certify: "),
    ],
    "Spreadsheets": [
        (RuntimeError, "ags4 emit: cell contains an embedded CR/LF"),
        (RuntimeError, "duplicate heading"),
        (RuntimeError, "so this row cannot be read faithfully"),                 # the raw reader
        (RuntimeError, "row before any GROUP"),                                  # the raw reader
    ],
}


def words(text):
    """`text` with every run of white space one space, as a reader reads it."""
    return " ".join(text.split())


def python_blocks():
    """(title of the section it stands in, code) of every python block, in order."""
    blocks, section = [], None
    for m in re.finditer(r"^#{2,3} ([^\n]+)$|^```python\n(.*?)^```$", README, re.S | re.M):
        if m.group(1) is not None:
            section = m.group(1)
        else:
            blocks.append((section, m.group(2)))
    return blocks


def section_text(title):
    """The words of one section of the README, its code blocks included, up to the next
    heading of any level."""
    m = re.search(rf"^#{{2,3}} {re.escape(title)}\n(.*?)(?=^#{{2,3}} |\Z)", README, re.S | re.M)
    assert m, f"README.md has no section {title!r}"
    return words(m.group(1))


def blocks_of(section):
    found = [code for title, code in python_blocks() if title == section]
    assert found, f"README.md has no python block under {section!r}"
    return found


def shown_result(lines, statement):
    """(the literal in the comment lines right below an expression statement,), or None."""
    if not isinstance(statement, ast.Expr):
        return None
    comment = []
    for line in lines[statement.end_lineno:]:
        if not line.startswith("#"):
            break
        comment.append(line[1:])
    return (ast.literal_eval("\n".join(comment)),) if comment else None


class Prompt(InteractiveConsole):
    """An interactive prompt into which a reader pastes blocks, line by line: a statement runs
    once it is complete, what it raises (a syntax error included) is raised here, not printed,
    and the values the prompt would print are kept in `shown`, one list per statement run."""

    def __init__(self, namespace):
        super().__init__(namespace)
        self.shown = []

    def runcode(self, compiled):
        shown = []
        self.shown.append(shown)
        hook, sys.displayhook = sys.displayhook, shown.append
        try:
            exec(compiled, self.locals)
        finally:
            sys.displayhook = hook

    def showsyntaxerror(self, filename=None, **kwargs):
        raise  # the SyntaxError being handled

    def paste(self, block, where, *, compare_shown=True):
        """Pastes one block as it stands, line by line, and nothing after it (the next block's
        first line follows straight on); returns how many shown results it compared."""
        self.filename = where
        lines = block.splitlines()
        shown = {statement.lineno: shown_result(lines, statement) for statement in ast.parse(block).body}
        compared = first = 0
        for n, line in enumerate(lines, 1):
            if not self.buffer:
                first = n  # the statement the prompt reads starts on this line
            runs = len(self.shown)
            if self.push(line) or len(self.shown) == runs or shown.get(first) is None or not compare_shown:
                continue
            value = self.shown[-1][-1] if self.shown[-1] else None
            assert (value,) == shown[first], f"{where}, line {first}: shown {shown[first][0]!r}, returns {value!r}"
            compared += 1
        return compared

    def assert_nothing_left_open(self, where):
        """At the end of a session: the last block ran whole, with no statement left waiting for
        a line that no block holds."""
        assert not self.buffer, f"{where} ends inside a statement, which runs only when a line is typed after it"


def run_block(block, namespace, where, *, compare_shown=True):
    """Pastes one block into a prompt of its own, as the last block of a session; returns how
    many shown results it compared."""
    prompt = Prompt(namespace)
    compared = prompt.paste(block, where, compare_shown=compare_shown)
    prompt.assert_nothing_left_open(where)
    return compared


def in_folder_with_site(tmp_path, monkeypatch, content, *, opened=False):
    """The namespace the blocks run in, the current folder holding `content` as site.ags
    (tmp_path/here) and temporary folders made in tmp_path/temp. Opened, it holds what a
    recipe run on its own needs: what the first block defines (the module, `folder`, `ok`)."""
    for name in ("here", "temp"):
        (tmp_path / name).mkdir()
    (tmp_path / "here" / "site.ags").write_bytes(content)
    monkeypatch.chdir(tmp_path / "here")
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "temp"))
    namespace = {"__name__": "readme"}
    if opened:
        run_or_refuse(*python_blocks()[0], namespace, "README.md, python block 1")
    return namespace


# The README's Python on every delivery runs over the wheel: under the sanitizers it runs on the
# sample and the shapes, and each call's own corpus tests drive the engine on these deliveries.
ON_THE_WHEEL = pytest.mark.release_only(reason="the README's Python on each delivery: the sanitizer pass runs it on "
                                        "the sample and the shapes, and each call's corpus tests on the deliveries")


def corpus_files():
    """The corpus files, for parametrize (a placeholder when the corpus is absent)."""
    return [pytest.param(p, id=f"{p.parent.name}/{p.name}", marks=ON_THE_WHEEL) for p in CORPUS_FILES] or [
        pytest.param(None, id="no-corpus")]


def corpus_content(native, path):
    """The bytes of a corpus file that reads as AGS4; skips the others."""
    if path is None:
        pytest.skip("shared corpus not present")
    if not native.parse_arrow(path=str(path))["ok"]:
        pytest.skip("does not read as AGS4")
    return path.read_bytes()


def named_refusal(section, error):
    """Whether `error` is a refusal the README names for a block of `section`."""
    named = NAMED_REFUSALS["Using it"] + NAMED_REFUSALS.get(section, [])
    return any(type(error) is kind and text in str(error) for kind, text in named)


def run_or_refuse(section, code, namespace, where, *, prompt=None):
    """Runs a block of `section` on a file other than the sample, pasted into `prompt` (a
    session the blocks before it were pasted into) or into a prompt of its own: True when it
    ran to its end, False when it stopped at a refusal the README names for it, raised in the
    block."""
    try:
        if prompt is None:
            run_block(code, namespace, where, compare_shown=False)
        else:
            prompt.paste(code, where, compare_shown=False)
    except (ValueError, RuntimeError) as error:
        innermost = error.__traceback__
        while innermost.tb_next:
            innermost = innermost.tb_next
        if not (named_refusal(section, error) and innermost.tb_frame.f_code.co_filename.startswith("README.md")):
            raise
        if prompt is not None:
            prompt.resetbuffer()  # the prompt drops the statement that raised
        return False
    return True


def test_every_python_example_runs_on_the_sample(tmp_path, monkeypatch):
    pytest.importorskip("pyarrow")
    namespace = in_folder_with_site(tmp_path, monkeypatch, SAMPLE.read_bytes())
    blocks = python_blocks()
    assert len(blocks) >= 10
    # One session, each block pasted straight after the one before; a failure's traceback
    # names the block.
    prompt = Prompt(namespace)
    shown = sum(prompt.paste(code, f"README.md, python block {n}") for n, (_, code) in enumerate(blocks, 1))
    prompt.assert_nothing_left_open(f"README.md, python block {len(blocks)}")
    assert shown >= 5
    # The examples write into a temporary folder of their own, never beside site.ags.
    assert os.listdir(tmp_path / "here") == ["site.ags"]
    assert os.path.dirname(namespace["folder"]) == str(tmp_path / "temp")
    assert os.listdir(namespace["folder"])


@pytest.mark.parametrize("path", corpus_files())
def test_every_python_example_runs_on_other_peoples_files(native, tmp_path, monkeypatch, path):
    pytest.importorskip("pyarrow")
    namespace = in_folder_with_site(tmp_path, monkeypatch, corpus_content(native, path))
    prompt = Prompt(namespace)
    for n, (section, code) in enumerate(python_blocks(), 1):
        if section == "Transport" and path.parent.name != "real":
            continue  # bytes are bytes: scrypt's second per file is spent on the real deliveries only
        run_or_refuse(section, code, namespace, f"README.md, python block {n}", prompt=prompt)
    prompt.assert_nothing_left_open("README.md, the last python block")


def test_the_readme_quotes_every_refusal_its_examples_may_stop_at():
    sections = {section for section, _ in python_blocks()}
    for section, refusals in NAMED_REFUSALS.items():
        assert section in sections, section
        text = section_text(section)
        for _, quoted in refusals:
            assert words(quoted) in text, (section, quoted)


def test_the_first_example_stops_by_name_at_a_row_longer_than_its_headings(tmp_path, monkeypatch):
    """A value whose comma lost its quotes: the file reads, and emit() refuses to cut the row."""
    pytest.importorskip("pyarrow")
    ragged = document(group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", "Harbour", " North"]], types=["ID", "X"]))
    namespace = in_folder_with_site(tmp_path, monkeypatch, ragged.encode())
    assert run_or_refuse(*python_blocks()[0], namespace, "README.md, python block 1") is False


def test_the_command_line_tool_is_said_to_stand_outside_this_package():
    text = prose()
    mentions = [m.start() for m in re.finditer("command-line tool", text)]
    assert mentions
    for at in mentions:
        assert "outside this package" in text[at - 200:at + 200], text[at - 200:at + 200]


def test_a_refusal_is_named_by_its_words_not_by_its_class():
    assert named_refusal("Certificates", ValueError("cannot certify: 2 error-severity finding(s)"))
    assert named_refusal("Certificates", ValueError("not_ags4: file is not valid UTF-8"))
    assert not named_refusal("Certificates", ValueError("not enough values to unpack (expected 1, got 0)"))
    assert not named_refusal("Certificates", RuntimeError("cannot certify: 2 error-severity finding(s)"))
    assert not named_refusal("Transport", ValueError("cannot certify: 2 error-severity finding(s)"))


def test_no_example_computes_a_value_it_does_not_show():
    """An expression statement either calls something or shows its result below it."""
    for n, (_, code) in enumerate(python_blocks(), 1):
        lines = code.splitlines()
        tree = ast.parse(code)
        top = set(map(id, tree.body))
        for node in ast.walk(tree):
            if not isinstance(node, ast.Expr) or isinstance(node.value, (ast.Call, ast.Constant)):
                continue
            assert id(node) in top and shown_result(lines, node) is not None, (
                f"README.md, python block {n}, line {node.lineno}: a value computed and never shown")


# Read, edit, write back -----------------------------------------------------------------------

def typed_doc(type_code, unit, value):
    return document(group("PROJ", ["PROJ_ID"], [["P1"]], types=["ID"]),
                    group("TRAN", ["TRAN_AGS"], [["4.1.1"]]),
                    group("LOCA", ["LOCA_ID", "LOCA_GL", "LOCA_STAR"], [["BH01", "12.40", value]],
                          units=["", "m", unit], types=["ID", "2DP", type_code]))


# Cells the typed tables cannot hold as the file has them, with and without a Rule 8 finding.
CELLS_THE_TABLES_LOSE = {
    "a 6DP cell that is no number": ("6DP", "", "<0.2"),
    "a 0DP cell with decimals": ("0DP", "", "22.9"),
    "a date-time with a time zone under a UNIT without one": ("DT", "yyyy-mm-ddThh:mm", "2023-09-21T10:01Z(+03:00)"),
    "a date-time with a time zone under a UNIT with one": ("DT", "yyyy-mm-ddThh:mmZ(+hh:mm)", "2023-11-16T11:34Z(+03:00)"),
    "a 0DP integer beyond 64 bits": ("0DP", "", "9300000000000000000"),
}


@pytest.mark.parametrize("cell", CELLS_THE_TABLES_LOSE.values(), ids=CELLS_THE_TABLES_LOSE)
def test_read_edit_write_back_refuses_a_cell_the_tables_would_lose(native, tmp_path, monkeypatch, cell):
    pytest.importorskip("pyarrow")
    namespace = in_folder_with_site(tmp_path, monkeypatch, typed_doc(*cell).encode(), opened=True)
    recipe, = blocks_of("Read, edit, write back")
    with pytest.raises(ValueError):
        run_block(recipe, namespace, "README.md, read, edit, write back")


# What the editing recipes write back, read by a reader of our own -------------------------------

def csv_lines(data):
    """The lines of an AGS4 document as Python's csv module reads them, not the module's parse:
    (line number, [fields, the tag first]) of each, the lines that hold nothing (blank, or
    empty fields only) left out."""
    text = data.decode("utf-8-sig") if isinstance(data, bytes) else data
    reader = csv.reader(io.StringIO(text, newline=""))
    lines, line = [], 1
    for fields in reader:
        if any(field.strip() for field in fields):
            lines.append((line, fields))
        line = reader.line_num + 1
    return lines


def csv_groups(data):
    """{code: [each block of the group, {tag: [(line number, fields after the tag)]}]} of a
    document, the groups in the order of their first GROUP row."""
    groups = {}
    for line, (tag, *fields) in csv_lines(data):
        if tag == "GROUP":
            block = {tag: [(line, fields)]}
            groups.setdefault(fields[0] if fields else "", []).append(block)
        else:
            assert groups, f"line {line}: a {tag} row before the first GROUP row"
            block.setdefault(tag, []).append((line, fields))
    return groups


def text_recipe_edit(lines):
    """The input's lines as the text recipe means to write them: BH01's LOCA_GL "12.65"."""
    code, headings, out = None, [], []
    for line, fields in lines:
        fields = list(fields)
        if fields[0] == "GROUP":
            code = fields[1] if len(fields) > 1 else ""
        elif fields[0] == "HEADING":
            headings = fields[1:]
        elif fields[0] == "DATA" and code == "LOCA" and {"LOCA_ID", "LOCA_GL"} <= set(headings):
            if fields[1 + headings.index("LOCA_ID")] == "BH01":
                fields[1 + headings.index("LOCA_GL")] = "12.65"
        out.append((line, fields))
    return out


def same_number(a, b):
    try:
        return Decimal(a) == Decimal(b)
    except ArithmeticError:
        return False


def typed_cell_kept(type_code, before, after):
    """Whether the typed writer wrote `before` back as the same cell: the same text once trimmed
    (the tables hold each cell trimmed) or, under a number's TYPE, the same decimal value."""
    before, after = before.strip(), after.strip()
    return before == after or bool(re.fullmatch(r"\d+(DP|SF|SCI)", type_code.strip().upper())) and same_number(
        before, after)


def assert_typed_recipe_kept(original, written):
    """The typed recipe's output holds the input's groups in order, each in one block (a group
    written in several is written as one), with the same headings (its columns in any order),
    UNIT and TYPE rows, and DATA rows in order: every cell kept but LOCA_GL under 2DP, a quarter
    metre higher."""
    before, after = csv_groups(original), csv_groups(written)
    assert list(after) == list(before)
    for code, blocks in before.items():
        back, = after[code]
        rows = sum(len(block.get("DATA", [])) for block in blocks)
        assert len(back.get("DATA", [])) == rows, f"{code}: {rows} DATA row(s) came back {len(back.get('DATA', []))}"
        back_rows = iter(back.get("DATA", []))
        for block in blocks:
            (at, _), = block["GROUP"]
            assert sorted(back) == sorted(block), f"{code}, line {at}: rows {sorted(block)} came back {sorted(back)}"
            (_, headings), = block["HEADING"]
            (_, back_headings), = back["HEADING"]
            assert sorted(back_headings) == sorted(headings), f"{code}: headings {headings} came back {back_headings}"
            column = {heading: back_headings.index(heading) for heading in headings}
            types = dict(zip(headings, block["TYPE"][0][1]))
            for tag in ("UNIT", "TYPE", "DATA"):
                came_back = [next(back_rows) for _ in block.get(tag, [])] if tag == "DATA" else back[tag]
                for (line, cells), (_, back_cells) in zip(block.get(tag, []), came_back, strict=True):
                    for i, heading in enumerate(headings):
                        cell, came = cells[i] if i < len(cells) else "", back_cells[column[heading]]
                        where = f"{code} line {line}: {heading} {cell!r} came back {came!r}"
                        if tag != "DATA":
                            assert came == cell, where
                        elif (code, heading, types[heading]) == ("LOCA", "LOCA_GL", "2DP") and cell.strip():
                            assert Decimal(came) == Decimal(cell) + Decimal("0.25"), where
                        else:
                            assert typed_cell_kept(types[heading], cell, came), where


def assert_text_recipe_kept(original, written):
    """The text recipe's output holds the input's lines one for one, every cell as written but
    BH01's LOCA_GL."""
    before, after = text_recipe_edit(csv_lines(original)), csv_lines(written)
    for (line, fields), (_, back) in zip(before, after):
        assert back == fields, f"line {line}: {fields} came back {back}"
    assert len(after) == len(before), f"{len(before)} lines came back {len(after)}"


KEPT = {"Read, edit, write back": assert_typed_recipe_kept, "Edit the text itself": assert_text_recipe_kept}


def shapes():
    return [pytest.param(data.encode(), id=shape) for shape, data, _ in SHAPES]


@pytest.mark.parametrize("recipe", EDITING_RECIPES)
@pytest.mark.parametrize("content", [pytest.param(SAMPLE, id="sample"), *shapes(), *corpus_files()])
def test_the_editing_recipes_stop_by_name_or_change_only_the_cell_they_mean(native, tmp_path, monkeypatch, recipe,
                                                                            content):
    """As Python's csv module reads the input and the output, line by line and cell by cell:
    on the sample, on every corpus file that reads as AGS4 and on every document of lost_text."""
    pytest.importorskip("pyarrow")
    if content == SAMPLE:
        content = SAMPLE.read_bytes()
    elif not isinstance(content, bytes):
        content = corpus_content(native, content)
    namespace = in_folder_with_site(tmp_path, monkeypatch, content, opened=True)
    block, = blocks_of(recipe)
    if run_or_refuse(recipe, block, namespace, f"README.md, {recipe}"):
        KEPT[recipe](content, namespace["data"])


# Text the tables do not hold -------------------------------------------------------------------

EDITED = document(group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", "Harbour"]], types=["ID", "X"]),
                  group("TRAN", ["TRAN_AGS"], [["4.1.1"]]),
                  group("LOCA", ["LOCA_ID", "LOCA_GL"], [["BH01", "12.40"]], units=["", "m"], types=["ID", "2DP"]))
# Text that no table of either recipe holds, so that neither writer would write it back: the
# documents the writers refuse (tests/py/test_writers_keep_text.py).
TEXT_NO_TABLE_HOLDS = {shape: data for shape, data, refusal in SHAPES if refusal is not None}


@pytest.mark.parametrize("recipe", EDITING_RECIPES)
@pytest.mark.parametrize("content", [None, *TEXT_NO_TABLE_HOLDS.values()], ids=["all held", *TEXT_NO_TABLE_HOLDS])
def test_the_editing_recipes_stop_by_name_on_text_their_tables_do_not_hold(native, tmp_path, monkeypatch, recipe,
                                                                           content):
    pytest.importorskip("pyarrow")
    namespace = in_folder_with_site(tmp_path, monkeypatch, (content or EDITED).encode(), opened=True)
    code, = blocks_of(recipe)
    ran = run_or_refuse(recipe, code, namespace, f"README.md, {recipe}")
    assert ran == (content is None), f"{recipe}: {'ran to its end' if ran else 'stopped'}"


@pytest.mark.parametrize("content", TEXT_NO_TABLE_HOLDS.values(), ids=TEXT_NO_TABLE_HOLDS)
def test_every_example_runs_or_stops_by_name_on_text_the_groups_do_not_hold(native, tmp_path, monkeypatch, content):
    """The other blocks meet these files too: a refusal on the way is one the README names."""
    pytest.importorskip("pyarrow")
    namespace = in_folder_with_site(tmp_path, monkeypatch, content.encode())
    prompt = Prompt(namespace)
    for n, (section, code) in enumerate(python_blocks(), 1):
        if section != "Transport":  # bytes are bytes
            run_or_refuse(section, code, namespace, f"README.md, python block {n}", prompt=prompt)
    prompt.assert_nothing_left_open("README.md, the last python block")


@pytest.mark.parametrize("recipe", EDITING_RECIPES)
def test_the_editing_recipes_stop_at_blocks_no_table_holds_in_words_the_readme_quotes(native, tmp_path, monkeypatch,
                                                                                     recipe):
    """LOCA in two blocks, the second without the first's LOCA_GL: one table would hold BH01's
    ground level under no heading."""
    pytest.importorskip("pyarrow")
    blocks = EDITED + "\r\n" + document(group("LOCA", ["LOCA_ID"], [["BH02"]], types=["ID"]))
    namespace = in_folder_with_site(tmp_path, monkeypatch, blocks.encode(), opened=True)
    code, = blocks_of(recipe)
    with pytest.raises(ValueError) as refusal:
        run_block(code, namespace, f"README.md, {recipe}", compare_shown=False)
    stopped = str(refusal.value)
    assert "group LOCA is written in blocks with different HEADING rows (GROUP rows on lines 13 and 19)" in stopped
    assert named_refusal(recipe, refusal.value)
    quoted = stopped[stopped.index("group LOCA"):stopped.index(" the HEADING row of")]
    assert words(quoted) in section_text("Using it"), quoted


SHAPE = {shape: data for shape, data, _ in SHAPES}
# (recipe, document, the words of its stop), each naming the group and the line.
STOPS = [
    ("Read, edit, write back", EDITED.replace('"12.40"', '"12.4"'),
     '1 finding(s) to mend first, such as: LOCA line 17: Value "12.4" in LOCA_GL does not match its declared TYPE '
     '"2DP".'),
    ("Read, edit, write back", SHAPE["heading named twice"],
     "group LOCA names the heading LOCA_GL twice (HEADING row on line 8)"),
    ("Read, edit, write back", EDITED.replace('"UNIT","","m"\r\n', ""),
     "1 finding(s) to mend first, such as: LOCA line 13: UNIT row missing from group."),
    ("Edit the text itself", EDITED.replace('"Harbour"', '"Harbour\r\nNorth"'),
     "DATA row at line 5 in group PROJ holds a line break under heading PROJ_NAME (AGS4 Rule 6) \u2014 re-emitted "
     "parsed cells cannot contain an embedded CR/LF; fix_file folds line breaks inside fields into spaces."),
    ("Edit the text itself", SHAPE["long DATA row"],
     "1 line(s) the tables do not hold as written, such as: LOCA line 11: DATA row field count does not match the "
     "HEADING row."),
    ("Edit the text itself", EDITED + "\r\n" + document(group("LOCA", ["LOCA_ID", "LOCA_GL"], [["BH02", "9.00"]],
                                                               units=["", "m"], types=["ID", "2DP"])),
     "group LOCA, GROUP rows on lines [13, 19]: a group in several blocks"),
]


@pytest.mark.parametrize("recipe, content, words", STOPS, ids=[f"{r}: {w[:40]}" for r, _, w in STOPS])
def test_the_editing_recipes_name_the_group_and_line_they_stop_at(native, tmp_path, monkeypatch, recipe, content,
                                                                  words):
    pytest.importorskip("pyarrow")
    namespace = in_folder_with_site(tmp_path, monkeypatch, content.encode(), opened=True)
    block, = blocks_of(recipe)
    with pytest.raises(ValueError) as stop:
        run_block(block, namespace, f"README.md, {recipe}", compare_shown=False)
    assert str(stop.value) == words
    assert named_refusal(recipe, stop.value)


# The fix and merge recipes -------------------------------------------------------------------------

def cells_of(native, data):
    """{(group, DATA row from 0, heading): cell text} of a document."""
    return {(code, row, heading): value
            for code, g in native.parse_primitives(data=data)["groups"].items()
            for row, r in enumerate(g["rows"]) for heading, value in zip(g["headings"], r["values"])}


@pytest.mark.parametrize("path", [pytest.param(SAMPLE, id="sample")] + corpus_files())
def test_the_fix_and_merge_recipes_edit_only_the_cells_they_mean(native, tmp_path, monkeypatch, path):
    """On the sample they edit BH01's LOCA_GL and its sample's SAMP_BASE (the fix recipe breaks
    PROJ_LOC too); on another file no cell, however many hold "12.40" or "1.50"."""
    original = SAMPLE.read_bytes() if path == SAMPLE else corpus_content(native, path)
    namespace = in_folder_with_site(tmp_path, monkeypatch, original, opened=True)
    meant = {"Fix a file": [("LOCA", 0, "LOCA_GL"), ("PROJ", 0, "PROJ_LOC"), ("SAMP", 0, "SAMP_BASE")],
             "Merge and compare deliveries": [("LOCA", 0, "LOCA_GL")]}
    for section, before, after in [("Fix a file", "original", "faulty"),
                                   ("Merge and compare deliveries", "first", "second")]:
        recipe, = blocks_of(section)
        run_or_refuse(section, recipe, namespace, f"README.md, {section}")
        old, new = cells_of(native, namespace[before]), cells_of(native, namespace[after])
        changed = sorted(at for at in old.keys() | new.keys() if old.get(at) != new.get(at))
        assert changed == (meant[section] if path == SAMPLE else []), (
            f"{section}: {len(changed)} cell(s) changed, such as {changed[:3]}")


# Group record classes -------------------------------------------------------------------------

def test_the_record_recipe_leaves_out_what_its_classes_do_not_hold(native, tmp_path, monkeypatch):
    """A heading of the file's own, and a value of another kind than the class's field."""
    text = document(
        group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", "Harbour"]], types=["ID", "X"]),
        group("TRAN", ["TRAN_AGS"], [["4.0"]]),
        group("LOCA", ["LOCA_ID", "LOCA_GL", "LOCA_CHKG"], [["BH01", "12.40", "JB"]],
              units=["", "m", ""], types=["ID", "2DP", "X"]),
        group("SAMP", ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID", "SAMP_WDEP"],
              [["BH01", "1.00", "1", "B", "S1", "Dry"], ["", "2.00", "2", "B", "S2", ""]],
              units=["", "m", "", "", "", "m"], types=["ID", "2DP", "X", "PA", "ID", "X"]))
    namespace = in_folder_with_site(tmp_path, monkeypatch, text.encode(), opened=True)
    recipe, = blocks_of("Group record classes")
    run_block(recipe, namespace, "README.md, group record classes", compare_shown=False)
    assert sorted(namespace["left_out"]) == [("LOCA", "LOCA_CHKG"), ("SAMP", "SAMP_WDEP")]
    hole, = namespace["project"].locas
    assert (hole.loca_id, hole.loca_gl, [s.samp_id for s in hole.samps]) == ("BH01", 12.4, ["S1"])


def test_the_record_recipe_runs_on_a_file_without_a_proj_row(native, tmp_path, monkeypatch):
    text = document(group("TRAN", ["TRAN_AGS"], [["4.1"]]),
                    group("LOCA", ["LOCA_ID"], [["BH01"]], types=["ID"]))
    namespace = in_folder_with_site(tmp_path, monkeypatch, text.encode(), opened=True)
    recipe, = blocks_of("Group record classes")
    run_block(recipe, namespace, "README.md, group record classes", compare_shown=False)
    assert [hole.loca_id for hole in namespace["project"].locas] == ["BH01"]


# Claims of the prose -----------------------------------------------------------------------------

def prose():
    """The README's text outside code blocks, its lines joined."""
    return words(re.sub(r"^```.*?^```$", "", README, flags=re.S | re.M))


def test_help_gives_prose_for_every_function_but_the_ones_the_readme_names(native):
    bare = sorted(name for name in native.__all__
                  if not isinstance(getattr(native, name), type) and not getattr(native, name).__doc__)
    assert bare == ["ags4_to_excel", "excel_to_ags4"]
    section = README.split("\n## The functions\n", 1)[1].split("\n## ", 1)[0]
    sentence = " ".join(section.split("\n\n", 1)[0].split())
    assert all(f"`{name}`" in sentence for name in bare), sentence


def test_the_emit_errors_are_as_the_readme_words_them(native):
    pa = pytest.importorskip("pyarrow")
    text = prose()
    cases = [
        (pa.table({"LOCA_ID": ["BH01"], "LOCA_GL": [float("inf")]}),
         'ags4 emit: column "LOCA_GL" of group "LOCA" holds inf in row 0 (counted from 0)'),
        (pa.table({"LOCA_ID": ["BH01"], "LOCA_REM": ["first\nsecond"]}),
         'ags4 emit: cell contains an embedded CR/LF (field 2 of a "DATA" row)'),
    ]
    for table, quoted in cases:
        assert quoted in text
        with pytest.raises(RuntimeError) as refusal:
            native.emit_ags4_from_arrow([("LOCA", table)], mode="report")
        assert quoted in str(refusal.value)
    assert "What the writer cannot write raises RuntimeError" in text


def test_a_format_the_arrow_import_does_not_know_is_its_value_error(native):
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    big = pl.DataFrame({"LOCA_ID": ["BH01"], "LOCA_GL": pl.Series([1], dtype=pl.Int128)})
    quoted = "table of group \"LOCA\": column \"LOCA_GL\": unknown Arrow format '_pli128'"
    assert quoted in prose()
    for call in (native.emit_ags4_from_arrow, native.emit_ags4_from_arrow_unchecked, native.emit_ags4_compat):
        with pytest.raises(ValueError) as refusal:
            call([("LOCA", big)])
        assert str(refusal.value) == quoted, call
    union = pa.UnionArray.from_sparse(pa.array([0], pa.int8()), [pa.array([1])])
    with pytest.raises(RuntimeError, match='column "LOCA_GL" of group "LOCA" has the Arrow type sparse union'):
        native.emit_ags4_from_arrow([("LOCA", pa.table({"LOCA_ID": ["BH01"], "LOCA_GL": union}))])
    with pytest.raises(ValueError, match='column "c0" of group "LOCA" has the Arrow type sparse union'):
        native.emit_ags4_compat([("LOCA", pa.table({"HEADING": ["DATA"], "c0": union}))])
    assert "names its group, column and type (a RuntimeError here, a ValueError from the compat writers)" in prose()


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link to another user needs root")
def test_a_planted_link_is_refused_by_each_writer_as_the_readme_says(native, tmp_path):
    pa = pytest.importorskip("pyarrow")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    link = shared / "out.ags"
    link.symlink_to(tmp_path / "elsewhere.ags")
    os.lchown(link, 54321, 54321)
    words_of_it = "destination is a symbolic link owned by another user in a shared sticky folder"
    with pytest.raises(PermissionError, match=f"^{words_of_it}$"):
        native.staged_write(str(link), b"x")
    others = {
        "emit_ags4_compat_to_path": lambda: native.emit_ags4_compat_to_path(
            [("LOCA", pa.table({"HEADING": ["DATA"], "c0": ["x"]}))], str(link)),
        "transport_pack": lambda: native.transport_pack(str(SAMPLE), str(link)),
        "ags4_to_excel": lambda: native.ags4_to_excel(str(SAMPLE), str(link)),
    }
    for name, call in others.items():
        with pytest.raises(RuntimeError, match=f"{words_of_it}$"):
            call()
    assert not (tmp_path / "elsewhere.ags").exists()
    text = prose()
    assert "`staged_write` raises `PermissionError` (`EACCES`), the other writers `RuntimeError` with the same words" in text
    assert f'("{words_of_it}"' in text


def test_fix_file_makes_a_file_with_lf_line_ends_mintable(native):
    crlf = SAMPLE.read_bytes()
    lf = crlf.replace(b"\r\n", b"\n")
    with pytest.raises(ValueError, match="cannot certify"):
        native.Sidecar.mint(lf, "2026-12-14T16:04:35Z")
    fixed = native.fix_file(data=lf)["fixed"]
    assert fixed == crlf
    assert native.Sidecar.mint(fixed, "2026-12-14T16:04:35Z").to_json()
    assert "run `fix_file` first, which gives it CR LF line ends" in prose()


def test_the_readme_install_command_names_the_built_wheel_with_its_extra(tmp_path):
    """Run by bash in a folder whose dist/ holds a wheel as scripts/build.sh names it, the
    command hands pip one argument: that file with the extra (a glob followed by [arrow]
    reaches pip unexpanded)."""
    build = (ROOT / "scripts" / "build.sh").read_text(encoding="utf-8")
    assert "-w dist" in build and "rm -f dist/quendril_native-*.whl" in build  # one wheel there
    command, = re.findall(r"^pip install .*$", README, re.M)
    wheel = "dist/quendril_native-0.20.1-cp312-abi3-linux_x86_64.whl"
    (tmp_path / "dist").mkdir()
    (tmp_path / wheel).touch()
    stub = 'pip() { printf "%s\\n" "$@"; }; '
    given = subprocess.run(["bash", "-c", stub + command], cwd=tmp_path, capture_output=True, text=True,
                           check=True).stdout
    assert given.splitlines() == ["install", f"{wheel}[arrow]"]


def test_the_function_list_names_every_function_once(native):
    section = README.split("\n## The functions\n", 1)[1].split("\n## ", 1)[0]
    bullets = "".join(re.findall(r"^- \*\*.*?(?=^- |\Z)", section, re.S | re.M))
    named = [n for n in re.findall(r"`(\w+)`", bullets) if n not in OF_RESULTS]
    functions = [n for n in native.__all__ if not isinstance(getattr(native, n), type)]
    classes = {n for n in native.__all__ if isinstance(getattr(native, n), type)}
    assert len(functions) == 48
    assert sorted(n for n in named if n not in classes) == sorted(functions)
    assert f"All {len(functions)}," in section
