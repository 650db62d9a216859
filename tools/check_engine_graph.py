"""Checks the engines' dependency graph against their #include lines, and prints it.

Each engine's src/<engine>/CMakeLists.txt declares what it may use in its qdl_add_engine call:
PUBLIC for engines its headers see, PRIVATE for engines only its sources see. An engine sees every
engine whose header one of its files includes, and every engine those headers see in turn: a
header of another engine brings its own includes along. So each line of the drawing names every
engine whose declarations the engine can reach, and no other. This script reads those declarations
and follows every `#include "<engine>/..."` line from the files under src/<engine>/, and fails when

  - an engine sees another engine it does not declare,
  - a header sees an engine declared PRIVATE (its users would see that engine's headers too),
  - an engine declares an engine it never sees (a stale edge),
  - an engine outside src/py includes the Python surface,
  - the graph has a cycle,
  - HACKING.md's drawing of the graph differs from the declarations (with --hacking).

Run by CI (scripts/test.sh); `--print` writes the graph as HACKING.md draws it. Standard library only.

    python tools/check_engine_graph.py [--root .] [--print] [--hacking HACKING.md]
"""

from __future__ import annotations

import argparse
import pathlib
import re
import sys

ENGINE_CALL = re.compile(r"qdl_add_engine\((qdl_\w+)(.*?)\)\s*$", re.S | re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+/[^"]+)"', re.M)
GRAPH_START = "<!-- engine graph: made by tools/check_engine_graph.py --print -->"
GRAPH_END = "<!-- end of engine graph -->"


def declared(root: pathlib.Path) -> dict[str, dict[str, set[str]]]:
    """engine -> {"PUBLIC": {...}, "PRIVATE": {...}} from every src/<engine>/CMakeLists.txt."""
    engines: dict[str, dict[str, set[str]]] = {}
    for cmake in sorted((root / "src").glob("*/CMakeLists.txt")):
        folder = cmake.parent.name
        if folder == "py":
            continue
        text = cmake.read_text()
        calls = ENGINE_CALL.findall(text)
        if not calls:
            # A header-only engine (generated tables) declares an interface library.
            if re.search(rf"add_library\(qdl_{folder} INTERFACE\)", text):
                engines[folder] = {"PUBLIC": set(), "PRIVATE": set()}
                continue
            sys.exit(f"{cmake}: no qdl_add_engine call")
        target, body = calls[0]
        if target != f"qdl_{folder}":
            sys.exit(f"{cmake}: engine target {target} does not match its folder")
        deps: dict[str, set[str]] = {"PUBLIC": set(), "PRIVATE": set()}
        section = None
        for word in body.split():
            if word in ("SOURCES", "PUBLIC", "PRIVATE", "ALONE"):
                section = word
            elif section in deps and word.startswith("qdl_"):
                deps[section].add(word[len("qdl_"):])
        engines[folder] = deps
    return engines


class Includes:
    """The engines each file sees, following the headers it includes through their own includes."""

    def __init__(self, root: pathlib.Path) -> None:
        self.src = root / "src"
        self.direct: dict[str, list[str]] = {}
        self.seen: dict[str, dict[str, str]] = {}

    def _direct(self, name: str) -> list[str]:
        """The headers `name` (a path under src/) includes by engine folder; [] for a file not there."""
        if name not in self.direct:
            path = self.src / name
            text = path.read_text(errors="replace") if path.is_file() else ""
            self.direct[name] = INCLUDE.findall(text)
        return self.direct[name]

    def sees(self, name: str) -> dict[str, str]:
        """engine -> the file that includes the first of its headers that file `name` sees (`name`
        itself for a direct include)."""
        if name in self.seen:
            return self.seen[name]
        out: dict[str, str] = {}
        done = {name}
        queue = [(header, name) for header in self._direct(name)]
        while queue:
            header, includer = queue.pop(0)
            if header in done:
                continue
            done.add(header)
            out.setdefault(header.split("/", 1)[0], includer)
            queue.extend((h, header) for h in self._direct(header))
        self.seen[name] = out
        return out


def includes(root: pathlib.Path, engine: str, found: Includes | None = None) -> tuple[dict[str, str], dict[str, str]]:
    """(engines seen by headers, engines seen by sources), without the engine itself: each with the
    file whose include first brings it in."""
    found = found or Includes(root)
    in_headers: dict[str, str] = {}
    in_sources: dict[str, str] = {}
    folder = root / "src" / engine
    for path in sorted(folder.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".inc", ".h"):
            continue
        name = path.relative_to(root / "src").as_posix()
        target = in_headers if path.suffix in (".hpp", ".h") else in_sources
        for other, through in found.sees(name).items():
            if other != engine:
                target.setdefault(other, through)
    return in_headers, in_sources


def check(root: pathlib.Path) -> tuple[dict[str, dict[str, set[str]]], list[str]]:
    engines = declared(root)
    problems: list[str] = []
    found = Includes(root)
    for engine, deps in sorted(engines.items()):
        in_headers, in_sources = includes(root, engine, found)
        seen = {**in_sources, **in_headers}

        def how(other: str) -> str:
            through = seen[other]
            return f"includes {other}/" if through.startswith(engine + "/") else f"sees {other}/ through {through}"

        if "py" in seen:
            problems.append(f"{engine}: {how('py')}, the Python surface")
        used = set(seen) & set(engines)
        allowed = deps["PUBLIC"] | deps["PRIVATE"]
        for other in sorted(used - allowed):
            problems.append(f"{engine}: {how(other)} but does not declare qdl_{other}")
        for other in sorted((set(in_headers) & set(engines)) - deps["PUBLIC"] - {engine}):
            if other in deps["PRIVATE"]:
                problems.append(f"{engine}: a header {how(other)}, so qdl_{other} must be PUBLIC")
        for other in sorted(allowed - used):
            problems.append(f"{engine}: declares qdl_{other} but never sees {other}/")
        for other in sorted(allowed - set(engines)):
            problems.append(f"{engine}: declares qdl_{other}, which is no engine")
    # Cycles.
    state: dict[str, int] = {}

    def visit(engine: str, path: list[str]) -> None:
        state[engine] = 1
        for other in sorted(engines[engine]["PUBLIC"] | engines[engine]["PRIVATE"]):
            if other not in engines:
                continue
            if state.get(other) == 1:
                problems.append("cycle: " + " -> ".join(path + [other]))
            elif other not in state:
                visit(other, path + [other])
        state[engine] = 2

    for engine in sorted(engines):
        if engine not in state:
            visit(engine, [engine])
    return engines, problems


def drawing(engines: dict[str, dict[str, set[str]]]) -> str:
    """One line per engine, most dependent first, as HACKING.md shows it."""
    depth: dict[str, int] = {}

    def level(engine: str) -> int:
        if engine not in depth:
            deps = engines[engine]["PUBLIC"] | engines[engine]["PRIVATE"]
            depth[engine] = 1 + max((level(d) for d in deps if d in engines), default=0)
        return depth[engine]

    order = sorted(engines, key=lambda e: (-level(e), e))
    width = max(len(e) for e in engines)
    lines = []
    for engine in order:
        deps = sorted(engines[engine]["PUBLIC"] | engines[engine]["PRIVATE"], key=lambda d: (-level(d), d))
        lines.append(f"{engine.ljust(width)} -> {', '.join(deps) if deps else '(nothing)'}")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--print", action="store_true", help="print the graph as HACKING.md draws it")
    parser.add_argument("--hacking", type=pathlib.Path, help="check the drawing in this file too")
    args = parser.parse_args()
    engines, problems = check(args.root)
    graph = drawing(engines)
    if args.print:
        print(graph)
    if args.hacking:
        text = args.hacking.read_text()
        match = re.search(re.escape(GRAPH_START) + r"\n```\n(.*?)\n```\n" + re.escape(GRAPH_END), text, re.S)
        if not match:
            problems.append(f"{args.hacking}: no engine graph block between the markers")
        elif match.group(1) != graph:
            problems.append(f"{args.hacking}: the engine graph differs from the declarations; "
                            "run tools/check_engine_graph.py --print and paste it")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
