"""Unicode property tables for src/unicode: general categories, White_Space,
Grapheme_Extend, Cased, Case_Ignorable, simple and full case mappings.

Reads Debian's unicode-data files (UnicodeData.txt, SpecialCasing.txt,
PropList.txt, DerivedCoreProperties.txt) from --ucd (default /usr/share/unicode)
and writes gen/unicode_tables.inc: sorted range tables searched by binary
search. Run by the build; --stdout prints the output for review.
"""
from __future__ import annotations

import argparse
import pathlib
import sys

import genlib

# Order must match qdl::unicode::GeneralCategory.
CATEGORIES = ["Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No",
              "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So",
              "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"]

# The White_Space set is part of the product's contract: fail loudly if the data disagree.
EXPECTED_WHITE_SPACE = 25


def data_lines(path: pathlib.Path):
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            yield [field.strip() for field in line.split(";")]


def parse_range(text: str) -> tuple[int, int]:
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    return int(text, 16), int(text, 16)


def read_unicode_data(path: pathlib.Path):
    categories: list[tuple[int, int, int]] = []
    upper: dict[int, int] = {}
    lower: dict[int, int] = {}
    pending_first: int | None = None
    for fields in data_lines(path):
        cp = int(fields[0], 16)
        name, cat = fields[1], fields[2]
        if name.endswith(", First>"):
            pending_first = cp
            continue
        first = cp
        if name.endswith(", Last>"):
            if pending_first is None:
                sys.exit(f"gen_unicode_tables: range end without start at {cp:04X}")
            first, pending_first = pending_first, None
        categories.append((first, cp, CATEGORIES.index(cat)))
        if fields[12]:
            upper[cp] = int(fields[12], 16)
        if fields[13]:
            lower[cp] = int(fields[13], 16)
    return categories, upper, lower


def merged_category_ranges(ranges: list[tuple[int, int, int]]) -> list[tuple[int, int, int]]:
    """Fills gaps with Cn and merges neighbours of the same category."""
    cn = CATEGORIES.index("Cn")
    out: list[tuple[int, int, int]] = []
    nxt = 0
    for first, last, cat in sorted(ranges):
        if first > nxt:
            out.append((nxt, first - 1, cn))
        out.append((first, last, cat))
        nxt = last + 1
    if nxt <= 0x10FFFF:
        out.append((nxt, 0x10FFFF, cn))
    merged: list[tuple[int, int, int]] = []
    for first, last, cat in out:
        if merged and merged[-1][2] == cat and merged[-1][1] + 1 == first:
            merged[-1] = (merged[-1][0], last, cat)
        else:
            merged.append((first, last, cat))
    return merged


def property_ranges(path: pathlib.Path, prop: str) -> list[tuple[int, int]]:
    ranges = sorted(parse_range(f[0]) for f in data_lines(path) if len(f) >= 2 and f[1] == prop)
    merged: list[tuple[int, int]] = []
    for first, last in ranges:
        if merged and merged[-1][1] + 1 >= first:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    if not merged:
        sys.exit(f"gen_unicode_tables: no {prop} ranges in {path}")
    return merged


def read_special_casing(path: pathlib.Path):
    """Unconditional full mappings that differ from a single code point."""
    lower: dict[int, list[int]] = {}
    upper: dict[int, list[int]] = {}
    for fields in data_lines(path):
        if len(fields) >= 5 and fields[4]:
            continue  # conditional (Final_Sigma is handled in code; language rules are not used)
        cp = int(fields[0], 16)
        lo = [int(x, 16) for x in fields[1].split()]
        up = [int(x, 16) for x in fields[3].split()]
        if len(lo) > 1:
            lower[cp] = lo
        if len(up) > 1:
            upper[cp] = up
    return lower, upper


def emit_ranges(name: str, ranges) -> str:
    rows = ",\n".join(f"    {{0x{a:X}, 0x{b:X}}}" for a, b in ranges)
    return f"inline constexpr CodeRange {name}[] = {{\n{rows}}};\n"


def emit_pairs(name: str, mapping: dict[int, int]) -> str:
    rows = ",\n".join(f"    {{0x{k:X}, 0x{v:X}}}" for k, v in sorted(mapping.items()))
    return f"inline constexpr CaseMapping {name}[] = {{\n{rows}}};\n"


def emit_full(name: str, mapping: dict[int, list[int]]) -> str:
    rows = []
    for k, vals in sorted(mapping.items()):
        if len(vals) > 3:
            sys.exit(f"gen_unicode_tables: mapping of {k:04X} longer than 3")
        padded = vals + [0] * (3 - len(vals))
        rows.append(f"    {{0x{k:X}, {{0x{padded[0]:X}, 0x{padded[1]:X}, 0x{padded[2]:X}}}, {len(vals)}}}")
    return f"inline constexpr FullCaseMapping {name}[] = {{\n" + ",\n".join(rows) + "};\n"


def generate(ucd: pathlib.Path) -> str:
    categories, upper, lower = read_unicode_data(ucd / "UnicodeData.txt")
    cat_ranges = merged_category_ranges(categories)
    white = property_ranges(ucd / "PropList.txt", "White_Space")
    count = sum(b - a + 1 for a, b in white)
    if count != EXPECTED_WHITE_SPACE:
        sys.exit(f"gen_unicode_tables: White_Space has {count} code points, expected {EXPECTED_WHITE_SPACE}")
    derived = ucd / "DerivedCoreProperties.txt"
    grapheme_extend = property_ranges(derived, "Grapheme_Extend")
    cased = property_ranges(derived, "Cased")
    case_ignorable = property_ranges(derived, "Case_Ignorable")
    full_lower, full_upper = read_special_casing(ucd / "SpecialCasing.txt")
    version = (derived.read_text(encoding="utf-8").splitlines()[0].lstrip("# ").strip())

    out = [genlib.banner("gen_unicode_tables.py", f"the Unicode Character Database ({version})")]
    out.append("// Included inside namespace qdl::unicode::detail by src/unicode/tables.cpp.\n")
    cat_rows = ",\n".join(f"    {{0x{a:X}, 0x{b:X}, {c}}}" for a, b, c in cat_ranges)
    out.append(f"inline constexpr CategoryRange kCategoryRanges[] = {{\n{cat_rows}}};\n")
    out.append(emit_ranges("kWhiteSpace", white))
    out.append(emit_ranges("kGraphemeExtend", grapheme_extend))
    out.append(emit_ranges("kCased", cased))
    out.append(emit_ranges("kCaseIgnorable", case_ignorable))
    out.append(emit_pairs("kSimpleUpper", upper))
    out.append(emit_pairs("kSimpleLower", lower))
    out.append(emit_full("kFullUpper", full_upper))
    out.append(emit_full("kFullLower", full_lower))
    return "\n".join(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ucd", default="/usr/share/unicode")
    genlib.output_argument(parser)
    args = parser.parse_args()
    genlib.write_output(genlib.chosen_output(args), generate(pathlib.Path(args.ucd)))


if __name__ == "__main__":
    main()
