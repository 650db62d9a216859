"""Compiles data/dictionaries/*.json into the static standard-dictionary tables.

Reads the five per-edition dictionary files written by extract_dictionaries.py,
merges the editions into variants (one variant per distinct definition of a
key, with the mask of the editions holding it, oldest edition first), checks
the result against the published totals, and writes build/gen/dict_tables.inc:
sorted key arrays (looked up by binary search, nothing built at start-up) over
flat variant arrays. Run by the build (qdl_add_generated); fails loudly when the
data differs from the published AGS4 dictionaries:

    python3 tools/gen_dict_tables.py --data data/dictionaries --out build/gen/dict_tables.inc
"""
from __future__ import annotations

import argparse
import collections
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import genlib  # noqa: E402

EDITIONS = [("4.0.3", "v4_0_3.json"), ("4.0.4", "v4_0_4.json"), ("4.1", "v4_1.json"),
            ("4.1.1", "v4_1_1.json"), ("4.2", "v4_2.json")]
FALLBACK_EDITION = "4.1.1"
US = "\x1f"

# What the published dictionaries hold; the build fails on any difference.
EXPECTED_SIZES = {  # groups, heading entries, abbreviation entries
    "4.0.3": (124, 2093, 681), "4.0.4": (124, 2101, 681), "4.1": (148, 2898, 3137),
    "4.1.1": (148, 2895, 3137), "4.2": (171, 3412, 3426)}
EXPECTED_KEYS = {"groups": 174, "heading lists": 174, "headings": 3503, "abbreviations": 3471}
EXPECTED_VARIANTS_PER_KEY = {  # number of keys with 1, 2, 3 variants
    "groups": {1: 171, 2: 2, 3: 1}, "headings": {1: 3112, 2: 383, 3: 8}, "abbreviations": {1: 3405, 2: 66}}
EXPECTED_CODES = (
    "AAVT ABBR ACVT AELO AFLK AIVT ALOS APSV ARTW ASDI ASNS AWAD BKFL CBRG CBRP CBRT CDIA CHIS CHOC CMPG CMPT "
    "CONG CONS CORE CPDG CPDT CPTG CPTM CPTP CPTT CPTY CPTZ CTRC CTRD CTRG CTRP CTRS DCPG DCPT DETL DICT DISC DLOG "
    "DMDG DMDT DMTG DMTP DMTT DMTZ DOBS DPRB DPRG DREM ECTN ELRG ERES ESCG ESCT FGHG FGHI FGHS FGHT FILE FLSH FRAC "
    "FRST GCHM GEOL GRAG GRAT HDIA HDPH HORN ICBR IDEN IFID IPEN IPID IPRG IPRT IRDX IRES ISAG ISAT ISPT ISTA ISTG "
    "ISTR ISTS ITCH IVAN LBSG LBST LDEN LDYN LFCN LLIN LLPL LNMC LOCA LPDN LPEN LRES LSLT LSTG LSTT LSWL LTCH LUCT "
    "LVAN MCVG MCVT MOND MONG MONS PIPE PLTG PLTT PMMC PMMD PMMG PMTD PMTG PMTL PMTP PMTZ PREM PROJ PTIM PTST PUMG "
    "PUMT RCAG RCAT RCCV RDEN RELD RESC RESD RESG RESP RESS RPLT RSCH RSHR RTEN RUCS RWCO SAMP SCDG SCDT SCPG SCPP "
    "SCPT SHBG SHBT STND SUCT TNPC TRAN TREG TREM TRET TRIG TRIT TYPE UNIT WADD WETH WGPG WGPT WINS WSTD WSTG").split()
EXPECTED_ROOTS = "ABBR DICT FILE LBSG PREM PROJ STND TRAN TYPE UNIT".split()
EXPECTED_STATUS_VARIANTS = {"OTHER": 2924, "KEY": 940, "KEY+REQUIRED": 19, "REQUIRED": 12, "DEPRECATED": 7}
EXPECTED_MASKS = {
    "groups": {1, 2, 15, 16, 28, 30, 31},
    "heading lists": {1, 2, 3, 4, 8, 12, 14, 15, 16, 24, 28, 30, 31},
    "headings": {1, 2, 3, 4, 7, 8, 12, 13, 14, 15, 16, 24, 27, 28, 30, 31},
    "abbreviations": {12, 15, 16, 28, 31}}
EXPECTED_UNIT_COUNT = 66


class DataError(Exception):
    pass


def merge_variants(per_edition: list[dict]) -> dict[str, list[tuple[int, object]]]:
    """key -> [(mask, value)], one variant per distinct value, oldest edition first."""
    merged: dict[str, list[list]] = {}
    for index, table in enumerate(per_edition):
        for key, value in table.items():
            variants = merged.setdefault(key, [])
            for variant in variants:
                if variant[1] == value:
                    variant[0] |= 1 << index
                    break
            else:
                variants.append([1 << index, value])
    return {k: [(m, v) for m, v in vs] for k, vs in merged.items()}


def load(data_dir: pathlib.Path):
    groups, lists, headings, abbreviations = [], [], [], []
    for edition, file_name in EDITIONS:
        doc = json.loads((data_dir / file_name).read_text(encoding="utf-8"))
        if doc.get("edition") != edition:
            raise DataError(f"{file_name}: edition {doc.get('edition')!r}, expected {edition!r}")
        g, l, h, a = {}, {}, {}, {}
        for group in doc["groups"]:
            code = group["code"]
            g[code] = (group["parent"], group["description"])
            names = tuple(x["name"] for x in group["headings"])
            if len(set(names)) != len(names):
                raise DataError(f"{edition}: group {code} lists a heading twice")
            l[code] = names
            for x in group["headings"]:
                h[code + US + x["name"]] = (x["type"], x["unit"], x["status"], x["description"])
        for x in doc["abbreviations"]:
            key = x["heading"] + US + x["code"]
            if key in a:
                raise DataError(f"{edition}: abbreviation {x['heading']}/{x['code']} declared twice")
            a[key] = x["description"]
        sizes = (len(g), len(h), len(a))
        if sizes != EXPECTED_SIZES[edition]:
            raise DataError(f"{edition}: {sizes[0]} groups / {sizes[1]} headings / {sizes[2]} abbreviations, "
                            f"expected {EXPECTED_SIZES[edition]}")
        groups.append(g), lists.append(l), headings.append(h), abbreviations.append(a)
    return (merge_variants(groups), merge_variants(lists), merge_variants(headings),
            merge_variants(abbreviations))


def expect(condition: bool, message: str) -> None:
    if not condition:
        raise DataError(message)


def variant_for(variants, edition_index: int):
    bit = 1 << edition_index
    for mask, value in variants:
        if mask & bit:
            return value
    return None


def check(groups, lists, headings, abbreviations) -> None:
    tables = {"groups": groups, "heading lists": lists, "headings": headings, "abbreviations": abbreviations}
    for name, table in tables.items():
        expect(len(table) == EXPECTED_KEYS[name], f"{name}: {len(table)} keys, expected {EXPECTED_KEYS[name]}")
        masks = {m for vs in table.values() for m, _ in vs}
        expect(masks == EXPECTED_MASKS[name], f"{name}: edition masks {sorted(masks)}, expected "
                                              f"{sorted(EXPECTED_MASKS[name])}")
    for name, expected in EXPECTED_VARIANTS_PER_KEY.items():
        counts = dict(collections.Counter(len(vs) for vs in tables[name].values()))
        expect(counts == expected, f"{name}: variants per key {counts}, expected {expected}")
    expect(sorted(groups) == EXPECTED_CODES, "the group codes differ from the 174 published codes")
    expect(sorted(lists) == EXPECTED_CODES, "the heading-list codes differ from the group codes")
    for code in groups:
        union_g = 0
        for m, _ in groups[code]:
            union_g |= m
        union_l = 0
        for m, _ in lists[code]:
            union_l |= m
        expect(union_g == union_l, f"{code}: group and heading-list editions differ")
        for mask, names in lists[code]:
            for name in names:
                hv = headings.get(code + US + name)
                expect(hv is not None, f"{code}.{name} is listed but undefined")
                covered = 0
                for m, _ in hv:
                    covered |= m
                expect(covered & mask == mask, f"{code}.{name} lacks a definition for some listed edition")
    roots = sorted(c for c, vs in groups.items() if all(v[0] == "" for _, v in vs))
    expect(roots == EXPECTED_ROOTS, f"groups without parent {roots}, expected {EXPECTED_ROOTS}")
    statuses = collections.Counter(v[2] for vs in headings.values() for _, v in vs)
    expect(dict(statuses) == EXPECTED_STATUS_VARIANTS, f"status variants {dict(statuses)}")
    units = {v[1] for vs in headings.values() for _, v in vs}
    expect(len(units) == EXPECTED_UNIT_COUNT, f"{len(units)} distinct units, expected {EXPECTED_UNIT_COUNT}")
    for key in abbreviations:
        expect(key.count(US) == 1, f"abbreviation key {key!r} has not exactly one separator")

    # Telling rows.
    flsh = groups["FLSH"]
    expect(flsh == [(31, ("LOCA", "Drilling Flush Details"))], f"FLSH group {flsh}")
    expect(lists["FLSH"] == [(31, ("LOCA_ID", "FLSH_TOP", "FLSH_BASE", "FLSH_TYPE", "FLSH_RETN", "FLSH_RETX",
                                   "FLSH_COL", "FLSH_REM", "FILE_FSET"))], "FLSH heading list")
    expect(variant_for(groups["PMTL"], 0)[0] == "PMTD" and all(variant_for(groups["PMTL"], i)[0] == "PMTG"
                                                                for i in range(1, 5)), "PMTL parents")
    pmtl = lists["PMTL"]
    expect([m for m, _ in pmtl] == [3, 4, 8, 16], f"PMTL list masks {[m for m, _ in pmtl]}")
    expect(len(pmtl[0][1]) == 14 and "PMTD_SEQ" in pmtl[0][1], "PMTL 4.0.3/4.0.4 list")
    expect(len(pmtl[1][1]) == 15 and pmtl[1][1][-2:] == ("FILE_FSET", "PMTL_AXIS"), "PMTL 4.1 list")
    expect(len(pmtl[2][1]) == 14 and "PMTD_SEQ" not in pmtl[2][1], "PMTL 4.1.1 list")
    expect(len(pmtl[3][1]) == 17 and {"PMTL_HP", "PMTL_HT", "PMTL_CR"} <= set(pmtl[3][1]), "PMTL 4.2 list")
    expect([(m, v[1]) for m, v in groups["LNMC"]] == [
        (1, "Moisture Content Tests"), (2, "Water/Moisture Content Tests"), (28, "Water/moisture Content Tests")],
        f"LNMC descriptions {groups['LNMC']}")
    expect(sorted((m, v[3]) for m, v in headings["IVAN" + US + "IVAN_IVAR"]) == [
        (2, "Vane test remoulded result"), (13, "Vane test residual result"),
        (16, "Vane test remoulded result (residual)")], "IVAN_IVAR variants")
    expect(abbreviations.get("ELRG_CODE" + US + "P1070") == [(16, "Vanadium (Available)")], "ELRG_CODE P1070")
    expect(variant_for(headings["RSCH" + US + "RSCH_ORN"], 2)[0] == "", "RSCH_ORN has an empty type in 4.1")
    expect("Percentage passing 425Âµm sieve" == variant_for(headings["LSLT" + US + "LSLT_425"], 2)[3],
           "the 4.1 description of LSLT_425 (decoded as windows-1252)")


def emit(groups, lists, headings, abbreviations) -> str:
    c = genlib.c_string
    key_order = lambda k: k.encode("utf-8")
    out = [genlib.banner("gen_dict_tables.py", "data/dictionaries/*.json"),
           "// The standard AGS4 dictionaries of five editions: sorted keys over variant arrays.\n",
           "namespace qdl::dict::detail {\n"]

    out.append("inline constexpr GroupVariant kGroupVariants[] = {\n")
    group_first, n = {}, 0
    codes = sorted(groups, key=key_order)
    for code in codes:
        group_first[code] = n
        for mask, (parent, description) in groups[code]:
            out.append(f"    {{{mask}, {c(parent)}, {c(description)}}},\n")
            n += 1
    out.append("};\n\n")

    out.append("inline constexpr std::string_view kListNames[] = {\n")
    list_variants, n = [], 0
    for code in codes:
        for mask, names in lists[code]:
            list_variants.append((code, mask, n, len(names)))
            out.append("    " + ", ".join(c(x) for x in names) + ",\n")
            n += len(names)
    out.append("};\n\n")
    out.append("inline constexpr HeadingListVariant kHeadingListVariants[] = {\n")
    list_first, i = {}, 0
    for code, mask, first, count in list_variants:
        list_first.setdefault(code, i)
        out.append(f"    {{{mask}, {first}, {count}}},\n")
        i += 1
    out.append("};\n\n")

    out.append("inline constexpr GroupEntry kGroups[] = {\n")
    for code in codes:
        out.append(f"    {{{c(code)}, {group_first[code]}, {len(groups[code])}, {list_first[code]}, "
                   f"{len(lists[code])}}},\n")
    out.append("};\n\n")

    def keyed(name, struct, table, render):
        out.append(f"inline constexpr {struct} k{name}Variants[] = {{\n")
        first, n = {}, 0
        keys = sorted(table, key=key_order)
        for key in keys:
            first[key] = n
            for mask, value in table[key]:
                out.append(f"    {{{mask}, {render(value)}}},\n")
                n += 1
        out.append("};\n\n")
        out.append(f"inline constexpr KeyEntry k{name}s[] = {{\n")
        for key in keys:
            out.append(f"    {{{c(key)}, {first[key]}, {len(table[key])}}},\n")
        out.append("};\n\n")

    keyed("Heading", "HeadingVariant", headings, lambda v: ", ".join(c(x) for x in v))
    keyed("Abbreviation", "AbbreviationVariant", abbreviations, lambda v: c(v))
    out.append("}  // namespace qdl::dict::detail\n")
    return "".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True, help="folder of the per-edition dictionary JSON files")
    genlib.output_argument(parser)
    args = parser.parse_args()
    try:
        tables = load(pathlib.Path(args.data))
        check(*tables)
    except (DataError, KeyError, TypeError, ValueError) as e:
        print(f"gen_dict_tables: the standard dictionary data is wrong: {e}", file=sys.stderr)
        return 1
    genlib.write_output(genlib.chosen_output(args), emit(*tables))
    return 0


if __name__ == "__main__":
    sys.exit(main())
