"""Checks that the engine fingerprint covers every file its engines are built from.

What counts is what the compiler read, not what the build files say: the link
of an executable that uses the certificate engine names every engine library
it pulls in (the validator and all that it links), Ninja's query of each
library names its objects, and Ninja's dependency log records every source,
header and generated table each object was compiled from. Each such file
inside the source tree or the generated folder must be an input that
gen/engine_fingerprint.inc lists; the fingerprint itself is the one exception.

Run by ctest in a Ninja build after it is built. Standard library only.

    python tools/check_fingerprint_inputs.py --ninja NINJA --build DIR --root SRC --gen DIR \\
        --fingerprint DIR/gen/engine_fingerprint.inc --linked DIR/tests/cert_tests
"""
from __future__ import annotations

import argparse
import pathlib
import re
import subprocess
import sys

FINGERPRINT_NAME = "gen/engine_fingerprint.inc"


def ninja(args: argparse.Namespace, *tool: str) -> list[str]:
    run = subprocess.run([args.ninja, "-C", str(args.build), "-t", *tool], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"ninja -t {' '.join(tool[:2])} failed: {run.stderr.strip()}")
    return run.stdout.splitlines()


def query_inputs(args: argparse.Namespace, target: str) -> list[str]:
    """Every input of the edge that makes `target`: explicit, implicit and order-only."""
    lines = ninja(args, "query", target)
    start = next(i for i, line in enumerate(lines) if line.strip().startswith("input:"))
    inputs = []
    for line in lines[start + 1:]:
        if not line.startswith("    "):
            break
        inputs.append(line.strip().lstrip("|").strip())
    return inputs


def compiled_from(args: argparse.Namespace, objects: list[str]) -> set[pathlib.Path]:
    """Every file the dependency log records for the objects; fails for an object it does not know."""
    files: set[pathlib.Path] = set()
    recorded = 0
    for line in ninja(args, "deps", *objects):
        if not line.strip():
            continue
        if not line.startswith(" "):
            if "deps not found" in line or "STALE" in line:
                raise SystemExit(f"no dependency record: {line.strip()} (build the tree first)")
            recorded += 1
            continue
        path = pathlib.Path(line.strip())
        files.add((path if path.is_absolute() else args.build / path).resolve())
    if recorded != len(objects):
        raise SystemExit(f"the dependency log knows {recorded} of {len(objects)} objects (build the tree first)")
    return files


def label(path: pathlib.Path, root: pathlib.Path, gen: pathlib.Path, build: pathlib.Path) -> str | None:
    """The name tools/fingerprint.py gives the file, or None for a file outside both folders and for
    a unity build's file in the build tree, which only includes sources."""
    if path.is_relative_to(gen):
        return "gen/" + path.relative_to(gen).as_posix()
    if path.is_relative_to(build):
        return None
    if path.is_relative_to(root):
        return path.relative_to(root).as_posix()
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ninja", required=True)
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--root", type=pathlib.Path, required=True)
    parser.add_argument("--gen", type=pathlib.Path, required=True)
    parser.add_argument("--fingerprint", type=pathlib.Path, required=True)
    parser.add_argument("--linked", type=pathlib.Path, required=True,
                        help="an executable linking the certificate engine")
    args = parser.parse_args()
    args.build, root, gen = args.build.resolve(), args.root.resolve(), args.gen.resolve()

    inputs = set(re.findall(r"^// input: (.+)$", args.fingerprint.read_text(), flags=re.MULTILINE))
    linked = args.linked.resolve().relative_to(args.build).as_posix()
    libraries = sorted({i for i in query_inputs(args, linked) if re.search(r"(^|/)libqdl_\w+\.a$", i)})
    if not any(lib.endswith("libqdl_validate.a") for lib in libraries):
        raise SystemExit(f"{linked} does not link the validator: {libraries}")
    objects = sorted({o for lib in libraries for o in query_inputs(args, lib) if o.endswith(".o")})
    read = {label(path, root, gen, args.build) for path in compiled_from(args, objects)} - {None, FINGERPRINT_NAME}

    missing = sorted(read - inputs)
    if missing:
        print("files the verdicts are built from that the engine fingerprint does not cover:", file=sys.stderr)
        for name in missing:
            print(f"  {name}", file=sys.stderr)
        return 1
    print(f"engine fingerprint: covers all {len(read)} files of {len(libraries)} engine libraries "
          f"({len(objects)} objects)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
