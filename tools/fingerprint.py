"""Engine fingerprint: 16 hex digits over every file the verdicts are built from.

Run by the build with the list that src/CMakeLists.txt makes: the sources and
headers of the validator, the certificate engine and every engine they link,
and the generated tables they compile (the dictionaries, the rule catalogue,
the Unicode tables). Writes gen/engine_fingerprint.inc: the value, and each
input by name, so that a test can hold the list to what the compiler read.

Each file counts by its name inside the tree (sources relative to --root,
generated files as gen/<name>) and its bytes, so two builds from the same files
report the same fingerprint wherever their build folders are.
"""
from __future__ import annotations

import argparse
import hashlib
import pathlib

import genlib


def label(path: pathlib.Path, root: pathlib.Path, gen: pathlib.Path) -> str:
    """The name a file counts by: its place in the source tree or among the generated files."""
    resolved = path.resolve()
    for base, prefix in ((gen, "gen/"), (root, "")):
        if resolved.is_relative_to(base):
            return prefix + resolved.relative_to(base).as_posix()
    raise SystemExit(f"fingerprint input outside the tree and the generated files: {path}")


def fingerprint(inputs: dict[str, pathlib.Path]) -> str:
    digest = hashlib.sha256()
    for name in sorted(inputs):
        digest.update(name.encode() + b"\0")
        digest.update(inputs[name].read_bytes() + b"\0")
    return digest.hexdigest()[:16]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", default=".")
    parser.add_argument("--gen", default="gen", help="the folder of the generated files")
    parser.add_argument("files", nargs="*")
    genlib.output_argument(parser)
    args = parser.parse_args()
    root, gen = pathlib.Path(args.root).resolve(), pathlib.Path(args.gen).resolve()
    inputs = {label(pathlib.Path(f), root, gen): pathlib.Path(f) for f in args.files}
    text = genlib.banner("fingerprint.py", "every file the validator and the certificate engine are built from")
    text += "#pragma once\n"
    text += "".join(f"// input: {name}\n" for name in sorted(inputs))
    text += f'namespace qdl {{ inline constexpr char kEngineFingerprintText[] = "{fingerprint(inputs)}"; }}\n'

    genlib.write_output(genlib.chosen_output(args), text)


if __name__ == "__main__":
    main()
