"""python-ags4's check_file answers over the shared corpus, stored for the rule-line comparison.

tests/py/test_check_differential.py compares run_check's (rule, line) pairs with python-ags4's.
python-ags4's side never depends on our build, yet computing it took a third of every pytest
run, so its answers are stored in tests/fixtures/peers/python_ags4_check_file.json, keyed by
the SHA-256 of each file's bytes, with the python-ags4 version they came from. Regenerate them
after changing the pinned python-ags4 or the corpus:

    .venv/bin/python tools/python_ags4_answers.py [--corpus ../shared/corpus]

An answer is, per "AGS Format Rule …" label, the lines python-ags4 reports ("-" where it names
no line, runs of consecutive lines as [first, last]), or null where it cannot read the file.
The key is the bytes alone: python-ags4 also looks beside a file for its FILE folder, and the
corpus holds none.
"""
from __future__ import annotations

import argparse
import contextlib
import hashlib
import importlib.metadata
import io
import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
ANSWERS = ROOT / "tests" / "fixtures" / "peers" / "python_ags4_check_file.json"
CORPUS = ROOT.parent / "shared" / "corpus"
# The corpus folders the comparison reads.
FOLDERS = ("python-ags4-tests", "real")
RULE_LABEL = "AGS Format Rule "
NO_LINE = "-"


def installed_version() -> str | None:
    try:
        return importlib.metadata.version("python-ags4")
    except importlib.metadata.PackageNotFoundError:
        return None


def file_key(path: pathlib.Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def check_now(path: pathlib.Path) -> dict[str, set] | None:
    """Runs python-ags4's check_file: {rule label: set of lines (NO_LINE for none)}, or None
    where python-ags4 cannot read the file."""
    from python_ags4 import AGS4

    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        try:
            found = AGS4.check_file(str(path))
        except Exception:
            return None
    if "AGS4 file could not be read" in str(found.get("General", "")):
        return None
    return {label: {f["line"] if isinstance(f["line"], int) else NO_LINE for f in items}
            for label, items in found.items() if label.startswith(RULE_LABEL)}


def _runs(lines: set) -> list:
    numbers = sorted(line for line in lines if line != NO_LINE)
    out: list = [NO_LINE] if NO_LINE in lines else []
    for line in numbers:
        last = out[-1] if out else None
        if isinstance(last, list) and last[1] == line - 1:
            last[1] = line
        elif isinstance(last, int) and last == line - 1:
            out[-1] = [last, line]
        else:
            out.append(line)
    return out


def _lines(runs: list) -> set:
    lines = set()
    for item in runs:
        if isinstance(item, list):
            lines.update(range(item[0], item[1] + 1))
        else:
            lines.add(item)
    return lines


def stored_answers(path: pathlib.Path = ANSWERS) -> tuple[str, dict[str, dict[str, set] | None]]:
    """The stored answers' python-ags4 version and {file hash: answer as check_now gives it}."""
    doc = json.loads(path.read_text(encoding="utf-8"))
    answers = {}
    for key, entry in doc["answers"].items():
        found = entry["found"]
        answers[key] = None if found is None else {label: _lines(runs) for label, runs in found.items()}
    return doc["python_ags4"], answers


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--corpus", type=pathlib.Path, default=CORPUS)
    ap.add_argument("--out", type=pathlib.Path, default=ANSWERS)
    args = ap.parse_args()
    version = installed_version()
    if version is None:
        raise SystemExit("python-ags4 is not installed")
    answers = {}
    for folder in FOLDERS:
        for path in sorted((args.corpus / folder).iterdir()):
            found = check_now(path)
            answers[file_key(path)] = {
                "file": f"{folder}/{path.name}",
                "found": None if found is None else {label: _runs(lines) for label, lines in sorted(found.items())},
            }
    # One file per line: a regeneration's diff shows which files' answers changed.
    body = ",\n".join(f"  {json.dumps(key)}: {json.dumps(entry, ensure_ascii=False)}"
                      for key, entry in sorted(answers.items(), key=lambda kv: kv[1]["file"]))
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(f'{{"python_ags4": {json.dumps(version)}, "answers": {{\n{body}\n}}}}\n', encoding="utf-8")
    print(f"{len(answers)} answers of python-ags4 {version} written to {args.out}")


if __name__ == "__main__":
    main()
