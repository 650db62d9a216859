"""The README's examples run as written, and its list of functions is the module's.

Every python block of README.md runs, in order and in one namespace (as a reader
pastes them into one session), in a temporary folder that holds the bundled
sample as site.ags. An expression followed by comment lines shows its result:
the comment is a Python literal equal to what the expression returns. The list
under "The functions" names every module function once and nothing else.
"""
import ast
import re
import shutil

import pytest

from conftest import FIXTURES, ROOT

README = (ROOT / "README.md").read_text(encoding="utf-8")
# Names in the function list that are a result's class and its methods.
OF_RESULTS = {"Reading", "table_for", "emit"}


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README, re.S | re.M)


def test_every_python_example_runs_on_the_sample(tmp_path, monkeypatch):
    pytest.importorskip("pyarrow")
    pytest.importorskip("polars")
    shutil.copy(FIXTURES / "ags" / "sample.ags", tmp_path / "site.ags")
    monkeypatch.chdir(tmp_path)
    blocks = python_blocks()
    assert len(blocks) >= 9
    namespace = {"__name__": "readme"}
    shown_count = 0
    for n, block in enumerate(blocks, 1):
        where = f"README.md, python block {n}"  # a failure's traceback names the block
        lines = block.splitlines()
        for statement in ast.parse(block).body:
            shown = shown_result(lines, statement)
            if shown is None:
                exec(compile(ast.Module([statement], []), where, "exec"), namespace)
                continue
            value = eval(compile(ast.Expression(statement.value), where, "eval"), namespace)
            assert value == shown, f"{where}, line {statement.lineno}: shown {shown!r}, returns {value!r}"
            shown_count += 1
    assert shown_count >= 5


def shown_result(lines, statement):
    """The literal in the comment lines right below an expression statement, or None."""
    if not isinstance(statement, ast.Expr):
        return None
    comment = []
    for line in lines[statement.end_lineno:]:
        if not line.startswith("#"):
            break
        comment.append(line[1:])
    return ast.literal_eval("\n".join(comment)) if comment else None


def test_the_function_list_names_every_function_once(native):
    section = README.split("\n## The functions\n", 1)[1].split("\n## ", 1)[0]
    bullets = "".join(re.findall(r"^- \*\*.*?(?=^- |\Z)", section, re.S | re.M))
    named = [n for n in re.findall(r"`(\w+)`", bullets) if n not in OF_RESULTS]
    functions = [n for n in native.__all__ if not isinstance(getattr(native, n), type)]
    classes = {n for n in native.__all__ if isinstance(getattr(native, n), type)}
    assert len(functions) == 48
    assert sorted(n for n in named if n not in classes) == sorted(functions)
    assert f"All {len(functions)}," in section
