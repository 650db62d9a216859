"""Derives the 174 group record classes from the standard dictionaries.

Reads the five per-edition dictionary files (data/dictionaries/*.json, merged
into variants exactly as gen_dict_tables.py merges them) and
data/records/overrides.json (decisions about the classes that the dictionaries
do not settle, each with its "why"). Writes build/gen/record_classes.inc:
constexpr tables only, no Python and nothing computed at start-up, for the
record-class runtime to include through src/records/records.hpp:

- per class, its heading fields in property order: every heading of the newest
  edition's list in that list's order, then the headings that only older
  editions list, newest edition first; each with its property name (the
  heading in lower case) and its kind, taken from the TYPE of the newest
  edition that defines the heading;
- per class, its child lists: every group whose newest edition names this
  group as parent, by ascending code, named by the code in lower case + "s";
- the class table in registration order (ascending codes), with each class's
  parent and its docstring, the text signature "CODE(*, name=None, ...)"
  followed by a line "--" and an empty line.

Run by the build (src/records/CMakeLists.txt); fails loudly when the data or the
overrides give other totals than the published classes:

    python3 tools/gen_record_classes.py --data data/dictionaries \\
        --overrides data/records/overrides.json --out build/gen/record_classes.inc
"""
from __future__ import annotations

import argparse
import collections
import json
import keyword
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import gen_dict_tables  # noqa: E402
import genlib  # noqa: E402

KINDS = ["Text", "Decimal", "Integer", "DateTime", "Bool"]

# The kind of each TYPE code whose values one kind plainly holds. A code that is
# not here (the record link, RL) needs a decision in the overrides file.
TEXT_TYPES = {"X", "XN", "ID", "PA", "PU", "PT", "T", "U", "DMS", "MC"}
NUMBER_TYPE = re.compile(r"[0-9]+(DP|SF|SCI)")

# What the published classes hold; the build fails on any difference.
EXPECTED_CLASSES = 174
EXPECTED_FIELDS = 3503
EXPECTED_LISTS = 164
EXPECTED_PARENTS = 43
EXPECTED_KINDS = {"Text": 2114, "Decimal": 1020, "Integer": 269, "DateTime": 81, "Bool": 19}
# The classes whose fields go on past the newest heading list, with the headings
# appended there; every other class has exactly its newest list.
EXPECTED_APPENDED = {
    "GCHM": ["GCHM_RDEV"],
    "PMTD": ["PMTD_ARM1", "PMTD_ARM2", "PMTD_ARM3"],
    "PMTL": ["PMTD_SEQ"],
    "RUCS": ["RUCS_E", "RUCS_MU", "RUCS_ESTR", "RUCS_ETYP"],
    "WGPG": ["WGPG_LIM", "WGPG_ULIM"],
}


class DataError(Exception):
    pass


def expect(condition: bool, message: str) -> None:
    if not condition:
        raise DataError(message)


def newest(variants):
    """The variant whose edition mask holds the highest edition bit."""
    return max(variants, key=lambda variant: variant[0].bit_length())


def load_overrides(path: pathlib.Path) -> dict[str, str]:
    """TYPE code -> kind, from the overrides file; every entry must say why."""
    doc = json.loads(path.read_text(encoding="utf-8"))
    expect(isinstance(doc, dict) and list(doc) == ["type_kinds"], f"{path.name}: expected one key, type_kinds")
    kinds = {}
    for entry in doc["type_kinds"]:
        expect(isinstance(entry, dict) and sorted(entry) == ["kind", "type", "why"],
               f"{path.name}: a type_kinds entry needs exactly type, kind and why: {entry!r}")
        expect(entry["kind"] in KINDS, f"{path.name}: type {entry['type']!r}: unknown kind {entry['kind']!r}")
        expect(isinstance(entry["why"], str) and entry["why"].strip() != "",
               f"{path.name}: type {entry['type']!r}: the why is empty")
        expect(entry["type"] not in kinds, f"{path.name}: type {entry['type']!r} is settled twice")
        kinds[entry["type"]] = entry["kind"]
    return kinds


def kind_of(type_code: str, overrides: dict[str, str]) -> str | None:
    if type_code in overrides:
        return overrides[type_code]
    if type_code in TEXT_TYPES:
        return "Text"
    if type_code == "0DP":
        return "Integer"
    if NUMBER_TYPE.fullmatch(type_code):
        return "Decimal"
    return {"DT": "DateTime", "YN": "Bool"}.get(type_code)


def derive(groups, lists, headings, overrides: dict[str, str]) -> list[dict]:
    """The classes in registration order: code, parent, fields [(heading, kind)], children [code], appended."""
    parent_of = {code: newest(variants)[1][0] for code, variants in groups.items()}
    used_types = set()
    classes = []
    for code in sorted(groups, key=lambda c: c.encode("ascii")):
        ordered = sorted(lists[code], key=lambda variant: -variant[0].bit_length())
        names = list(ordered[0][1])
        for _, older in ordered[1:]:
            names += [name for name in older if name not in names]
        fields = []
        for name in names:
            type_code = newest(headings[code + gen_dict_tables.US + name])[1][0]
            kind = kind_of(type_code, overrides)
            expect(kind is not None, f"{code}.{name}: TYPE {type_code!r} has no kind; settle it in the overrides")
            used_types.add(type_code)
            fields.append((name, kind))
        children = sorted((c for c, p in parent_of.items() if p == code), key=lambda c: c.encode("ascii"))
        classes.append({"code": code, "parent": parent_of[code], "fields": fields, "children": children,
                        "appended": names[len(ordered[0][1]):]})
    stale = sorted(set(overrides) - used_types)
    expect(not stale, f"the overrides settle TYPE {stale}, which no newest definition carries")
    return classes


def property_names(cls: dict) -> list[str]:
    return [name.lower() for name, _ in cls["fields"]] + [child.lower() + "s" for child in cls["children"]]


def docstring(cls: dict) -> str:
    return cls["code"] + "(*, " + ", ".join(name + "=None" for name in property_names(cls)) + ")\n--\n\n"


def check(classes: list[dict]) -> None:
    fields = [kind for cls in classes for _, kind in cls["fields"]]
    lists = sum(len(cls["children"]) for cls in classes)
    parents = sum(1 for cls in classes if cls["children"])
    expect(len(classes) == EXPECTED_CLASSES, f"{len(classes)} classes, expected {EXPECTED_CLASSES}")
    expect(len(fields) == EXPECTED_FIELDS, f"{len(fields)} heading fields, expected {EXPECTED_FIELDS}")
    expect((lists, parents) == (EXPECTED_LISTS, EXPECTED_PARENTS),
           f"{lists} child lists on {parents} parents, expected {EXPECTED_LISTS} on {EXPECTED_PARENTS}")
    counts = collections.Counter(fields)
    got = " / ".join(f"{k} {counts[k]}" for k in KINDS)
    want = " / ".join(f"{k} {EXPECTED_KINDS[k]}" for k in KINDS)
    expect(dict(counts) == EXPECTED_KINDS, f"field kinds {got}, expected {want}")
    appended = {cls["code"]: cls["appended"] for cls in classes if cls["appended"]}
    expect(appended == EXPECTED_APPENDED, f"fields appended after the newest heading list {appended}, "
                                          f"expected {EXPECTED_APPENDED}")
    for cls in classes:
        names = property_names(cls)
        expect(len(set(names)) == len(names), f"{cls['code']}: two properties share a name")
        for name in names:
            expect(name.isidentifier() and name.isascii() and not keyword.iskeyword(name),
                   f"{cls['code']}: property {name!r} is no Python identifier")


def emit(classes: list[dict]) -> str:
    c = genlib.c_string
    out = [genlib.banner("gen_record_classes.py", "data/dictionaries/*.json and data/records/overrides.json"),
           "// The group record classes: heading fields and child lists in property order, and the class table\n",
           "// in registration order (ascending codes). Every text is a whole string literal.\n",
           "namespace qdl::records {\n",
           "namespace detail {\n\n"]
    for cls in classes:
        code = cls["code"]
        out.append(f"inline constexpr FieldSpec k{code}_fields[] = {{\n")
        for name, kind in cls["fields"]:
            out.append(f"    {{{c(name.lower())}, {c(name)}, FieldKind::{kind}}},\n")
        out.append("};\n")
        if cls["children"]:
            out.append(f"inline constexpr ChildListSpec k{code}_children[] = {{\n")
            for child in cls["children"]:
                out.append(f"    {{{c(child.lower() + 's')}, {c(child)}}},\n")
            out.append("};\n")
        out.append("\n")
    out.append("}  // namespace detail\n\n")
    widest = max(len(property_names(cls)) for cls in classes)
    out.append("// The longest property list of any class (heading fields and child lists).\n")
    out.append(f"inline constexpr std::size_t kMaxProperties = {widest};\n\n")
    out.append("inline constexpr GroupClassSpec kGroupClasses[] = {\n")
    for cls in classes:
        code = cls["code"]
        children = f"detail::k{code}_children" if cls["children"] else "{}"
        out.append(f"    {{{c(code)}, {c(cls['parent'])}, detail::k{code}_fields, {children},\n"
                   f"     {c(docstring(cls))}}},\n")
    out.append("};\n\n")
    out.append("}  // namespace qdl::records\n")
    return "".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True, help="folder of the per-edition dictionary JSON files")
    parser.add_argument("--overrides", required=True, help="the overrides JSON file")
    genlib.output_argument(parser)
    args = parser.parse_args()
    try:
        tables = gen_dict_tables.load(pathlib.Path(args.data))
        gen_dict_tables.check(*tables)
        groups, lists, headings, _ = tables
        classes = derive(groups, lists, headings, load_overrides(pathlib.Path(args.overrides)))
        check(classes)
    except (DataError, gen_dict_tables.DataError) as e:
        print(f"gen_record_classes: the record classes are wrong: {e}", file=sys.stderr)
        return 1
    except (OSError, KeyError, TypeError, ValueError) as e:
        print(f"gen_record_classes: cannot read the inputs: {e!r}", file=sys.stderr)
        return 1
    genlib.write_output(genlib.chosen_output(args), emit(classes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
