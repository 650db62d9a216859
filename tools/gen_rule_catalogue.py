"""Rule catalogue: data/rules/catalogue.json -> gen/rule_catalogue.inc.

Run by the build. The catalogue text is embedded byte for byte and returned
unchanged by `list_rules`, so this generator only checks it and wraps it in a
C++ string literal. It fails the build when the text is not the canonical
pretty form (two-space indent, final line feed) or when the rule ids, their
severity classes, fixable flags or observation counts drift from what the
validator reports.
"""
from __future__ import annotations

import argparse
import json
import pathlib
import sys

import genlib

RULE_IDS = ["1", "2", "2a", "2b", "3", "4", "5", "6", "7", "8", "9", "10a", "10b", "10c",
            "11a", "11b", "11c", "13", "14", "15", "16", "17", "18", "19", "19a", "19b", "20"]
# Rules that also report in the warning or FYI tier.
MIXED = {"1", "8", "10c", "14", "16", "18"}
# Rules a mechanical fix answers.
FIXABLE = {"1", "2a", "4", "5", "6", "7", "8", "11a", "11b", "16"}
RULE_KEYS = ["rule", "title", "checks", "severity", "fixable", "observations"]
EXPECTED_BYTES = 35071
EXPECTED_CHARS = 35045
EXPECTED_NOTES = 57
EXPECTED_DISTINCT_NOTE_IDS = 49


def fail(message: str) -> None:
    sys.exit(f"gen_rule_catalogue.py: {message}")


def check(text: str) -> None:
    if len(text.encode("utf-8")) != EXPECTED_BYTES or len(text) != EXPECTED_CHARS:
        fail(f"catalogue is {len(text.encode('utf-8'))} bytes / {len(text)} characters, "
             f"expected {EXPECTED_BYTES} / {EXPECTED_CHARS}")
    doc = json.loads(text)
    if json.dumps(doc, indent=2, ensure_ascii=False) + "\n" != text:
        fail("catalogue is not in the canonical pretty form (two-space indent, final line feed)")
    if list(doc) != ["schema_version", "rules"] or doc["schema_version"] != 1:
        fail("top level must be schema_version 1 followed by rules")
    ids = [r.get("rule") for r in doc["rules"]]
    if ids != RULE_IDS:
        fail(f"rule ids {ids} differ from {RULE_IDS}")
    notes = []
    for r in doc["rules"]:
        if list(r) != RULE_KEYS:
            fail(f"rule {r['rule']}: keys {list(r)} differ from {RULE_KEYS}")
        want = "mixed" if r["rule"] in MIXED else "error"
        if r["severity"] != want:
            fail(f"rule {r['rule']}: severity {r['severity']!r}, expected {want!r}")
        if r["fixable"] is not (r["rule"] in FIXABLE):
            fail(f"rule {r['rule']}: fixable {r['fixable']!r}")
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
    genlib.output_argument(parser)
    args = parser.parse_args()
    text = args.catalogue.read_bytes().decode("utf-8")
    check(text)
    genlib.write_output(genlib.chosen_output(args), render(text))


if __name__ == "__main__":
    main()
