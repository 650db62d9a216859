"""The engine graph check holds each engine's declarations to every engine it sees: those whose
headers its files include, and those these headers include in turn, so that HACKING's drawing,
one line of declarations per engine, names all an engine can reach."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "tools" / "check_engine_graph.py"


def run(*args):
    return subprocess.run([sys.executable, str(CHECK), *args], capture_output=True, text=True)


def tree(root, engines):
    """Writes src/<engine>/ for each {engine: (public, private, {file: [included headers]})}."""
    for engine, (public, private, files) in engines.items():
        folder = root / "src" / engine
        folder.mkdir(parents=True)
        sources = " ".join(name for name in files if name.endswith(".cpp"))
        (folder / "CMakeLists.txt").write_text(
            f"qdl_add_engine(qdl_{engine} SOURCES {sources}\n"
            f"  PUBLIC {' '.join('qdl_' + d for d in public)}\n"
            f"  PRIVATE {' '.join('qdl_' + d for d in private)})\n")
        for name, headers in files.items():
            (folder / name).write_text("".join(f'#include "{h}"\n' for h in headers))


# c <- b <- a: b's header includes c's, so whatever includes b's header sees c.
def engines(a_public=(), a_private=("b",), a_files=None):
    return {
        "c": ((), (), {"c.hpp": [], "c.cpp": ["c/c.hpp"]}),
        "b": (("c",), (), {"b.hpp": ["c/c.hpp"], "b.cpp": ["b/b.hpp"]}),
        "a": (a_public, a_private, a_files or {"a.hpp": [], "a.cpp": ["a/a.hpp", "b/b.hpp"]}),
    }


@pytest.mark.parametrize("graph, problem", [
    (engines(), "a: sees c/ through b/b.hpp but does not declare qdl_c"),
    (engines(a_public=("b",), a_private=("c",), a_files={"a.hpp": ["b/b.hpp"], "a.cpp": ["a/a.hpp"]}),
     "a: a header sees c/ through b/b.hpp, so qdl_c must be PUBLIC"),
    (engines(a_private=("b", "c"), a_files={"a.hpp": [], "a.cpp": ["a/a.hpp"]}),
     "a: declares qdl_b but never sees b/"),
], ids=["seen_through_a_header", "a_header_sees_it", "never_seen"])
def test_an_engine_seen_through_another_engines_header_counts(tmp_path, graph, problem):
    tree(tmp_path, graph)
    result = run("--root", str(tmp_path))
    assert result.returncode == 1
    assert problem in result.stderr.splitlines(), result.stderr


def test_declaring_what_the_headers_bring_passes_and_draws_it(tmp_path):
    tree(tmp_path, engines(a_private=("b", "c")))
    result = run("--root", str(tmp_path), "--print")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["a -> b, c", "b -> c", "c -> (nothing)"]


def test_the_engines_and_hacking_agree():
    result = run("--hacking", str(ROOT / "HACKING.md"))
    assert result.returncode == 0, result.stderr
