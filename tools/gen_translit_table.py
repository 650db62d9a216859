"""The ASCII transliteration table for src/unicode: one ASCII replacement per
code point from U+0000 to U+222DD, or a mark that the code point has none.

Reads the installed `anyascii` data set (ISC licence; its `_data` folder holds
one raw-deflated, tab-separated block of replacements per 256 code points) and
Debian's UnicodeData.txt (general categories), and writes
gen/translit_table.inc: a pool of distinct replacement texts, the text number
of every code point in blocks of 256, and one index entry per block (blocks
with the same contents are stored once).

Rules, in order:
- the rows of REQUIRED_ROWS below, whatever the data set says;
- ASCII code points stand for themselves;
- unassigned code points (non-characters included), private-use code points
  and surrogates have no replacement, nor does a block the data set lacks;
- everything else takes the data set's entry; an entry past the end of its
  block is empty (the data set drops trailing empty entries);
- a replacement holding CR or LF becomes one space.
Every replacement is checked to be ASCII. Run by the build; --stdout prints
the output for review.
"""
from __future__ import annotations

import argparse
import importlib.util
import pathlib
import sys
import zlib

import genlib
from gen_unicode_tables import read_unicode_data, merged_category_ranges, CATEGORIES

LAST = 0x222DD
BLOCK = 256
NONE = 0xFFFF  # the text number of "no replacement"

# Replacements users and tests rely on; the data set's own entries for these
# code points are overridden.
REQUIRED_ROWS = {
    0x00A0: " ", 0x00A9: "(c)", 0x00AB: "<<", 0x00BB: ">>", 0x00B0: "deg", 0x00B1: "+-",
    0x00B2: "2", 0x00B3: "3", 0x00B5: "u", 0x00B7: "*", 0x00BC: "1/4", 0x00BD: "1/2",
    0x00BE: "3/4", 0x00C6: "AE", 0x00D7: "x", 0x00DF: "ss", 0x00E9: "e", 0x00FC: "u",
    0x00F8: "o", 0x00A3: "PS", 0x00A5: "Y=", 0x20AC: "EUR",
    0x2010: "-", 0x2011: "-", 0x2012: "-", 0x2013: "-", 0x2014: "--", 0x2015: "--",
    0x2018: "'", 0x2019: "'", 0x201A: ",", 0x201E: ",,", 0x201C: '"', 0x201D: '"',
    0x2022: "*", 0x2026: "...", 0x2032: "'", 0x2033: "''", 0x2122: "tm", 0x2126: "Ohm",
    0x2212: "-", 0x2248: "~", 0x2264: "<=", 0x2265: ">=",
    0x0080: "", 0xFEFF: "", 0xFFFD: "?", 0x1F600: "grinning ", 0x4E00: "Yi ",
}

NO_REPLACEMENT_CATEGORIES = {CATEGORIES.index(c) for c in ("Cn", "Co", "Cs")}


def default_data_dir() -> pathlib.Path:
    spec = importlib.util.find_spec("anyascii")
    if spec is None or spec.origin is None:
        sys.exit("gen_translit_table: the anyascii package is not installed for this Python "
                 "(pip install -r requirements-dev.txt)")
    return pathlib.Path(spec.origin).parent / "_data"


def read_block(data_dir: pathlib.Path, block: int) -> list[str] | None:
    path = data_dir / f"{block:03x}"
    if not path.exists():
        return None
    text = zlib.decompress(path.read_bytes(), -zlib.MAX_WBITS).decode("ascii")
    return text.split("\t")


def no_replacement_set(ucd: pathlib.Path) -> list[bool]:
    categories, _, _ = read_unicode_data(ucd / "UnicodeData.txt")
    marks = [False] * (LAST + 1)
    for first, last, cat in merged_category_ranges(categories):
        if cat in NO_REPLACEMENT_CATEGORIES:
            for cp in range(first, min(last, LAST) + 1):
                marks[cp] = True
    return marks


def replacements(data_dir: pathlib.Path, ucd: pathlib.Path) -> list[str | None]:
    marked = no_replacement_set(ucd)
    out: list[str | None] = []
    for block in range(LAST // BLOCK + 1):
        entries = read_block(data_dir, block)
        for cp in range(block * BLOCK, min(block * BLOCK + BLOCK, LAST + 1)):
            if cp in REQUIRED_ROWS:
                text: str | None = REQUIRED_ROWS[cp]
            elif cp < 0x80:
                text = chr(cp)
            elif marked[cp] or entries is None:
                text = None
            else:
                text = entries[cp & 0xFF] if (cp & 0xFF) < len(entries) else ""
            if text is not None:
                if "\r" in text or "\n" in text:
                    text = " "
                if not text.isascii():
                    sys.exit(f"gen_translit_table: U+{cp:04X} has a non-ASCII replacement {text!r}")
            out.append(text)
    return out


def render(texts: list[str | None], data_dir: pathlib.Path) -> str:
    pool: dict[str, int] = {"": 0}
    numbers: list[int] = []
    for text in texts:
        if text is None:
            numbers.append(NONE)
            continue
        if text not in pool:
            pool[text] = len(pool)
        numbers.append(pool[text])
    if len(pool) >= NONE:
        sys.exit(f"gen_translit_table: {len(pool)} distinct texts do not fit 16-bit numbers")
    numbers += [NONE] * (-len(numbers) % BLOCK)

    blocks: dict[tuple[int, ...], int] = {}
    index: list[int] = []
    for start in range(0, len(numbers), BLOCK):
        block = tuple(numbers[start:start + BLOCK])
        if block not in blocks:
            blocks[block] = len(blocks)
        index.append(blocks[block])

    offsets = [0]
    for text in pool:
        offsets.append(offsets[-1] + len(text))

    lines = [genlib.banner("gen_translit_table.py", f"anyascii's data set ({data_dir.name}) and UnicodeData.txt"),
             "// ASCII replacements of U+0000 to U+222DD: text number per code point, in shared blocks.",
             "#pragma once", "", "#include <cstdint>", "", "namespace qdl::unicode::detail {", "",
             f"inline constexpr char32_t kTranslitLast = 0x{LAST:X};",
             f"inline constexpr std::uint16_t kTranslitNone = 0x{NONE:X};",
             f"inline constexpr std::uint32_t kTranslitBlock = {BLOCK};", "",
             "// Every distinct replacement, one after another; text i is [offsets[i], offsets[i + 1]).",
             "inline constexpr char kTranslitPool[] ="]
    joined = "".join(pool)
    chunk = 96
    pieces = [joined[i:i + chunk] for i in range(0, len(joined), chunk)] or [""]
    for i, piece in enumerate(pieces):
        lines.append("    " + genlib.c_string(piece) + (";" if i + 1 == len(pieces) else ""))
    lines.append("")
    lines.append(f"inline constexpr std::uint32_t kTranslitOffsets[{len(offsets)}] = {{")
    lines += wrapped(offsets)
    lines.append("};")
    lines.append("")
    lines.append("// The stored block of each block of code points.")
    lines.append(f"inline constexpr std::uint16_t kTranslitBlockIndex[{len(index)}] = {{")
    lines += wrapped(index)
    lines.append("};")
    lines.append("")
    lines.append(f"inline constexpr std::uint16_t kTranslitBlocks[{len(blocks)}][kTranslitBlock] = {{")
    for block in blocks:
        lines.append("  {")
        lines += wrapped(list(block), indent="    ")
        lines.append("  },")
    lines.append("};")
    lines.append("")
    lines.append("}  // namespace qdl::unicode::detail")
    return "\n".join(lines) + "\n"


def wrapped(values: list[int], indent: str = "    ", per_line: int = 16) -> list[str]:
    return [indent + ", ".join(str(v) for v in values[i:i + per_line]) + ","
            for i in range(0, len(values), per_line)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=pathlib.Path, help="anyascii's _data folder (default: the installed one)")
    parser.add_argument("--ucd", type=pathlib.Path, default=pathlib.Path("/usr/share/unicode"))
    parser.add_argument("--print-data-dir", action="store_true", help="print the data folder and stop")
    genlib.output_argument(parser)
    args = parser.parse_args()
    data_dir = args.data or default_data_dir()
    if args.print_data_dir:
        print(data_dir)
        return
    if not data_dir.is_dir():
        sys.exit(f"gen_translit_table: no data folder at {data_dir}")
    genlib.write_output(genlib.chosen_output(args), render(replacements(data_dir, args.ucd), data_dir))


if __name__ == "__main__":
    main()
