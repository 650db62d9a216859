"""Rule catalogue: data/rules/catalogue.json -> gen/rule_catalogue.inc.

Run by the build. The catalogue text is embedded byte for byte and returned
unchanged by `list_rules`, so this generator only checks it and wraps it in a
C++ string literal. It fails the build when the text is not the canonical
pretty form (two-space indent, final line feed), when its size or observation
counts change, or when it drifts from what the validator and the fixer are
compiled from: the catalogue's rules are the rules whose labels the
validator's sources declare ("AGS Format Rule 10a"), a rule is "mixed" when
they also declare its warning or FYI label ("Warning (Related to Rule 8)"),
and a rule is fixable when a row of the fix kind table (src/fix/model.cpp)
answers it.
"""
from __future__ import annotations

import argparse
import json
import pathlib
import re
import sys

import genlib

# A label as a validator source declares it: `constexpr std::string_view kRule8 = "AGS Format Rule 8";`.
LABEL = re.compile(r'=\s*"(?:AGS Format Rule (?P<rule>\w+)|(?:Warning|FYI) \(Related to Rule (?P<related>\w+)\))"')
# A row of the fix kind table: `{FixKind::PadShortRow, "pad_short_row", "AGS Format Rule 4", planner, section}`.
FIX_KIND_ROW = re.compile(r'\{FixKind::\w+,\s*"[^"]*",\s*"AGS Format Rule (\w+)"[,}]')
RULE_KEYS = ["rule", "title", "checks", "severity", "fixable", "observations"]
EXPECTED_BYTES = 35071
EXPECTED_CHARS = 35045
EXPECTED_NOTES = 57
EXPECTED_DISTINCT_NOTE_IDS = 49


class Validator:
    """The rules the validator reports, those that also report warnings or FYI notes, and
    those a fix kind answers, read from the sources they are compiled from."""

    def __init__(self, sources: list[pathlib.Path], fix_kinds: pathlib.Path):
        self.rules: set[str] = set()
        self.mixed: set[str] = set()
        for source in sources:
            for match in LABEL.finditer(source.read_text(encoding="utf-8")):
                if match["rule"]:
                    self.rules.add(match["rule"])
                else:
                    self.mixed.add(match["related"])
        self.fixable = set(FIX_KIND_ROW.findall(fix_kinds.read_text(encoding="utf-8")))
        if not self.rules or not self.fixable:
            fail("no rule labels in the validator's sources or no rows in the fix kind table")


def rule_order(rule: str) -> tuple[int, str]:
    number = re.match(r"\d+", rule)
    return (int(number[0]) if number else -1, rule[number.end() if number else 0:])


def fail(message: str) -> None:
    sys.exit(f"gen_rule_catalogue.py: {message}")


def check(text: str, validator: Validator) -> None:
    if len(text.encode("utf-8")) != EXPECTED_BYTES or len(text) != EXPECTED_CHARS:
        fail(f"catalogue is {len(text.encode('utf-8'))} bytes / {len(text)} characters, "
             f"expected {EXPECTED_BYTES} / {EXPECTED_CHARS}")
    doc = json.loads(text)
    if json.dumps(doc, indent=2, ensure_ascii=False) + "\n" != text:
        fail("catalogue is not in the canonical pretty form (two-space indent, final line feed)")
    if list(doc) != ["schema_version", "rules"] or doc["schema_version"] != 1:
        fail("top level must be schema_version 1 followed by rules")
    ids = [r.get("rule") for r in doc["rules"]]
    for rule in sorted(validator.rules - set(ids), key=rule_order):
        fail(f"the validator reports rule {rule}, which the catalogue does not list")
    for rule in ids:
        if rule not in validator.rules:
            fail(f"the catalogue lists rule {rule}, which the validator does not report")
    if ids != sorted(set(ids), key=rule_order):
        fail(f"rule ids {ids} are not in rule order, each once")
    notes = []
    for r in doc["rules"]:
        if list(r) != RULE_KEYS:
            fail(f"rule {r['rule']}: keys {list(r)} differ from {RULE_KEYS}")
        want = "mixed" if r["rule"] in validator.mixed else "error"
        if r["severity"] != want:
            fail(f"rule {r['rule']}: severity {r['severity']!r}, expected {want!r}")
        if r["fixable"] is not (r["rule"] in validator.fixable):
            fail(f"rule {r['rule']}: fixable {r['fixable']!r}, expected {r['rule'] in validator.fixable!r}")
        for o in r["observations"]:
            if list(o) != ["id", "note"] or not o["id"].startswith("O-") or not o["note"]:
                fail(f"rule {r['rule']}: malformed observation {o!r}")
            notes.append(o["id"])
    if len(notes) != EXPECTED_NOTES or len(set(notes)) != EXPECTED_DISTINCT_NOTE_IDS:
        fail(f"{len(notes)} observations with {len(set(notes))} distinct ids, "
             f"expected {EXPECTED_NOTES} with {EXPECTED_DISTINCT_NOTE_IDS}")


def render(text: str) -> str:
    out = genlib.banner("gen_rule_catalogue.py", "data/rules/catalogue.json")
    out += "#pragma once\n#include <string_view>\nnamespace qdl::validate::detail {\n"
    out += "inline constexpr std::string_view kRuleCatalogueText{\n"
    # One literal per source line keeps the output reviewable.
    for line in text.splitlines(keepends=True):
        out += "    " + genlib.c_string(line) + "\n"
    out += f"    , {len(text.encode('utf-8'))}}};\n}}  // namespace qdl::validate::detail\n"
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("catalogue", type=pathlib.Path)
    parser.add_argument("--validator", type=pathlib.Path, nargs="+", required=True,
                        help="the sources the validator is compiled from")
    parser.add_argument("--fix-kinds", type=pathlib.Path, required=True, help="the fix kind table (src/fix/model.cpp)")
    genlib.output_argument(parser)
    args = parser.parse_args()
    text = args.catalogue.read_bytes().decode("utf-8")
    check(text, Validator(args.validator, args.fix_kinds))
    genlib.write_output(genlib.chosen_output(args), render(text))


if __name__ == "__main__":
    main()
