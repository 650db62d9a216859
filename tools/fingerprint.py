"""Engine fingerprint: 16 hex digits over the rule sources, dictionaries and rule catalogue.

Run by the build with the exact list of files that are compiled or embedded;
writes gen/engine_fingerprint.inc. Two builds from the same rule sources,
dictionaries and catalogue report the same fingerprint.
"""
from __future__ import annotations

import argparse
import hashlib
import pathlib

import genlib


def fingerprint(root: pathlib.Path, files: list[str]) -> str:
    digest = hashlib.sha256()
    for name in sorted(set(files)):
        path = pathlib.Path(name)
        rel = path.resolve().relative_to(root.resolve()).as_posix() if path.is_absolute() else name
        digest.update(rel.encode() + b"\0")
        digest.update(path.read_bytes() + b"\0")
    return digest.hexdigest()[:16]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", default=".")
    parser.add_argument("files", nargs="*")
    genlib.output_argument(parser)
    args = parser.parse_args()
    value = fingerprint(pathlib.Path(args.root), args.files)
    text = genlib.banner("fingerprint.py", "rule sources, dictionaries and the rule catalogue")
    text += f'#pragma once\nnamespace qdl {{ inline constexpr char kEngineFingerprintText[] = "{value}"; }}\n'
    genlib.write_output(genlib.chosen_output(args), text)


if __name__ == "__main__":
    main()
