"""Structures for what fix_file's guards cost, drawn at random from a seed and built at any scale.

A benchmark (bench_fix.py --structures) and a test (tests/py/test_fix_cost.py) build each drawn
structure at n, 4n and 16n and compare fix_file's time and peak per MB of input across the three:
a guard whose cost follows its input keeps both within 2x. The same seed always gives the same
structure and the same bytes.

A structure is a few parts side by side in one document (LOCA BH1, and the header groups), each
part drawn with its own size, KEY headings and fault:

  chain      groups in one DICT parent chain under LOCA, as deep as its size; every third group of
             a chain with gaps is defined by the DICT but absent from the file
  siblings   groups under LOCA, as many as its size
  cousins    pairs: a group under LOCA and one under it, keyed by the first's KEY headings and one
             of its own
  undefined  groups no dictionary defines, holding LOCA_ID and the shared depth ZS_DPTH
  circles    pairs of groups, each the other's DICT parent (chains that never reach a root)
  recode     ABBR codes C<i> and D<i> under SAMP_TYPE, a SAMP row holding each C<i>, and a recode
             map C<i> -> D<i> (the map as many codes as the size)
  case       SAMP rows holding the codes `es` and `u` beside ABBR rows ES, es, U and u, under
             on_code_case='standard' (rows as many as the size)
  collide    ABBR codes A<i> and B<i> under SAMP_TYPE, two SAMP rows told apart by them alone, and
             a recode map A<i> -> B<i>: every rewrite would merge two samples, so every one is held
             back (the map as many codes as the size; never drawn)
  trim       ABBR codes T<i> under SAMP_TYPE and a SAMP row holding each with a space before it: a
             trim of each (as many codes as the size; never drawn)
  renames    groups no dictionary defines, each naming a heading twice: a rename of each (as many
             groups as the size; never drawn)
  unquoted   groups no dictionary defines, each with a DATA row written without quotes: a quoting
             of each (as many groups as the size; never drawn)
  recode_twins  ABBR codes C<i> and D<i> under SAMP_TYPE, SAMP rows 1.5 and 1.50 of each C<i> (every
             rounding would merge two: held back) with an LNMC specimen under each, and a recode map
             C<i> -> D<i> (as many codes as the size; never drawn)
  repeats    a group no dictionary defines with rows X<i>, S<zero-width space><i>, 1.00 and Y<i>,
             S<i>, 1.00 (making the first ID plain repeats the second: held back, include_risky)
             beside " B", T<i>, 1.5 to trim and round (as many triples as the size; never drawn)
  wide_recode  one group no dictionary defines, of PA headings only (as many as the size), three
             rows holding C under every seventh and X under the others, ABBR codes C and D under
             every seventh, and a recode map C -> D under each of them (never drawn)
  recode_chain  groups in one DICT parent chain under SAMP (as many as the size), each keyed by the
             sample's KEY headings and a depth of its own, every row holding SAMP_TYPE C, and a
             recode map C -> D: a KEY cell of every group of the chain rewritten (never drawn)
  recode_across  groups no dictionary defines (as many as the size), each with a PA heading of its
             own holding C, ABBR codes C and D under each, and a recode map C -> D under each heading
             (never drawn)
  joined     SAMP rows (as many as the size) each holding twenty codes joined by TRAN_RCON, and a
             recode map of every code (never drawn)
  recode_steps  SAMP rows holding A<i> and a recode map A<i> -> A<i+1>: every target a code the map
             also rewrites (as many codes as the size; never drawn)
  recode_rounding  SAMP rows 1.5 of C<i> and 1.50 of D<i>, and a recode map C<i> -> D<i>: each
             rounding is carried out and each rewrite, which would then merge the two, held back (as
             many codes as the size; never drawn)
  twins_children  SAMP rows 1.5 and 1.50 of each sample (every rounding held back) and eight groups
             under SAMP naming each of them twice (as many samples as the size; never drawn)

The KEY headings of a chain's or siblings' group, besides LOCA_ID:
  shared     the depth ZS_DPTH every such group holds (2DP)
  own        a depth of its own (2DP)
  own_id     an ID of its own
  own_ref    the shared depth and a REF of its own
  nested     its parent's KEY headings and a depth of its own: a chain of these is as deep as
             drawn (3 to 5) and the part holds as many chains as its size
  alternate  every other group the shared ZA_SHR (one set of KEY headings), the others an ID of
             their own
  pairs      a heading each two groups in turn share
A chain drawn with a root hangs under a group keyed by LOCA_ID and an ID of its own (which its
groups name on LOCA_ID alone) instead of under LOCA.

The fault each group's rows carry:
  round      1.5 under each 2DP KEY heading (the rounding edits KEY cells)
  twins      two rows, 1.5 and 1.50 under the group's own depth: each rounding would merge the
             two, so every one is held back
  typo       LOCA_ID BH’1 in every row, include_risky: the typography fix edits a KEY cell the
             whole chain names its parents by
  twin_typo  two rows, BH’1 and BH'1, include_risky: each typography fix would merge the two
  hold       round, and each group of a chain holds its parent's depth under X: every parent's
             rounding would part it from its child, so it is held back
  plain      1.5 under a heading that is no KEY: no fix edits a KEY cell

At scale s each part is s times its drawn size. `mix` draws structures of two or three parts of
any kind, those never drawn too (bench_fix.py --structures mix0-119). `ISSUE_SHAPES` are the
structures an issue named, and those a search beyond the drawn ones found, built the same way.
"""
from __future__ import annotations

import pathlib
import random
import sys
from dataclasses import dataclass

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from make_inputs import _group, _preamble, _record  # noqa: E402

KINDS = ("chain", "siblings", "cousins", "undefined", "circles", "recode", "case", "collide", "trim", "renames",
         "unquoted", "repeats",
         "recode_twins", "wide_recode", "recode_chain", "recode_across", "joined", "recode_steps",
         "recode_rounding", "twins_children")
KEYS = ("shared", "own", "own_id", "own_ref", "nested", "alternate", "pairs")
FAULTS = ("round", "twins", "typo", "twin_typo", "hold", "plain")
TYPES = ("0DP", "1DP", "2DP", "DT", "ID", "PA", "X")
SAMPLE = ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"]
CODE_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


@dataclass(frozen=True)
class Part:
    kind: str
    size: int
    keys: str = "own"
    fault: str = "round"
    gaps: bool = False
    depth: int = 3  # of a nested chain
    root: bool = False  # a chain under a group of its own, not LOCA


@dataclass(frozen=True)
class Structure:
    parts: tuple[Part, ...]
    include_risky: bool = False
    on_code_case: str | None = None

    def describe(self) -> str:
        def part(p: Part) -> str:
            if p.kind in ("recode", "case", "collide", "trim", "renames", "unquoted", "repeats", "recode_twins",
                          "undefined", "circles", "wide_recode", "recode_chain", "recode_across", "joined",
                          "recode_steps", "recode_rounding", "twins_children"):
                return f"{p.kind} {p.size}"
            shape = f"{p.keys}" + (f" depth {p.depth}" if p.keys == "nested" else "")
            return f"{p.kind} {p.size} {shape} {p.fault}" + (" gaps" if p.gaps else "") + (" root" if p.root else "")
        options = (["risky"] if self.include_risky else []) + ([f"case {self.on_code_case}"] if self.on_code_case else [])
        return "; ".join(map(part, self.parts)) + (f" ({', '.join(options)})" if options else "")


def _drawn_part(rng: random.Random, kind: str, n: int) -> Part:
    """A part of `kind` of about `n` groups (rows, codes), its KEY headings, fault and chain drawn."""
    keys = rng.choice(KEYS) if kind in ("chain", "siblings") else "nested"
    fault = rng.choice(FAULTS)
    if kind == "chain" and keys == "nested":
        n = max(1, n // 4)
    chain = kind == "chain"
    return Part(kind, n, keys, fault, gaps=chain and rng.random() < 0.3, depth=rng.randint(3, 5),
                root=chain and rng.random() < 0.3)


def draw(seed: int, size: int = 60) -> Structure:
    """The structure of `seed`: one to three parts, each of about `size` groups (rows, codes)."""
    rng = random.Random(seed)
    parts = []
    for _ in range(rng.choice((1, 2, 2, 3))):
        kind = rng.choice(("chain", "chain", "siblings", "cousins", "undefined", "circles", "recode", "case"))
        parts.append(_drawn_part(rng, kind, max(1, int(size * rng.uniform(0.5, 1.5)))))
    risky = any(p.fault in ("typo", "twin_typo") or p.kind == "circles" for p in parts) or rng.random() < 0.3
    case = "standard" if any(p.kind == "case" for p in parts) or rng.random() < 0.2 else None
    return Structure(tuple(parts), risky, case)


# The size of a mixed structure's part of each kind, about: a part costs about as much as a drawn one.
MIX_SIZES = {"chain": 60, "siblings": 60, "cousins": 60, "undefined": 60, "circles": 60, "recode": 80, "case": 60,
             "collide": 80, "trim": 300, "renames": 400, "unquoted": 300, "repeats": 80, "recode_twins": 200,
             "wide_recode": 300, "recode_chain": 15, "recode_across": 50, "joined": 10, "recode_steps": 100,
             "recode_rounding": 60, "twins_children": 50}


def mix(seed: int) -> Structure:
    """The mixed structure of `seed`: two or three parts of any kind, those the issues named too (which
    `draw` never takes), each of about half to 1.2 times its kind's MIX_SIZES."""
    rng = random.Random(seed * 7919 + 13)
    parts = []
    for _ in range(rng.choice((2, 2, 3))):
        kind = rng.choice(sorted(MIX_SIZES))
        parts.append(_drawn_part(rng, kind, max(1, int(MIX_SIZES[kind] * rng.uniform(0.5, 1.2)))))
    return Structure(tuple(parts), rng.random() < 0.5, "standard" if rng.random() < 0.4 else None)


# The structures an issue named, and those found beyond the drawn ones: each a fault of cost, as a
# structure of this generator (its size the 1x).
ISSUE_SHAPES = {
    # Edited KEY sets beside groups no dictionary defines: the cost followed their product.
    "keyed_beside_undefined": Structure((Part("siblings", 250, "own", "round"), Part("undefined", 250))),
    # Held merges down a parent chain: settled one level a round.
    "held_merges_down_a_chain": Structure((Part("chain", 125, "own", "twins"),)),
    # A parent chain of distinct KEY sets, every row's LOCA_ID edited: time and memory quadratic.
    "chain_of_own_ids": Structure((Part("chain", 125, "own_id", "typo"),), include_risky=True),
    "chain_of_own_refs": Structure((Part("chain", 125, "own_ref", "typo"),), include_risky=True),
    # A recode map of many codes: the pass planned again for every spent code.
    "recode_of_many_codes": Structure((Part("recode", 250),)),
    # A recode map whose every rewrite would merge two samples: planned again for every set held back.
    "colliding_recodes": Structure((Part("collide", 250),)),
    # The same beside codes whose case can be standardised: planned again for every set held back.
    "colliding_recodes_beside_case_rewrites": Structure((Part("collide", 250), Part("case", 1)),
                                                        on_code_case="standard"),
    # Codes written with a space before them, each its own trim: every cell walked for every trim.
    "trim_of_many_codes": Structure((Part("trim", 1000),)),
    # A heading named twice in each of many groups: every group searched for each rename.
    "duplicate_headings_in_many_groups": Structure((Part("renames", 1600),)),
    # A row written without quotes in each of many groups: every group searched for each row.
    "unquoted_rows_in_many_groups": Structure((Part("unquoted", 1000),)),
    # IDs made repeats by a fix of another row, many times in one group: every fix of the column laid
    # to every repeat.
    "repeats_made_by_other_rows": Structure((Part("repeats", 250),), include_risky=True),
    # A recode of rows whose roundings are held, specimens under each: every held row's fix sought among
    # every edit of the recode.
    "recode_beside_held_twins": Structure((Part("recode_twins", 800),)),
    # A recode under many headings of one wide group: each heading looked up along the group.
    "recode_under_many_headings_of_a_wide_group": Structure((Part("wide_recode", 1000),)),
    # Found linear by a search beyond the drawn ones, and kept so that they stay so.
    "recode_down_a_chain": Structure((Part("recode_chain", 40),)),
    "recode_in_many_groups": Structure((Part("recode_across", 150),)),
    "recode_of_joined_codes": Structure((Part("joined", 30),)),
    "recode_onto_codes_it_rewrites": Structure((Part("recode_steps", 300),)),
    "recode_held_beside_roundings": Structure((Part("recode_rounding", 200),)),
    "held_twins_named_by_many_groups": Structure((Part("twins_children", 150),)),
    # Found among the mixed structures (mix 13): held twins named by many groups beside repeats that
    # other rows' fixes make, case rewrites on; fix_file some 26x run_check at every scale.
    "held_twins_beside_repeats": Structure((Part("repeats", 53), Part("twins_children", 59)), on_code_case="standard"),
}


class _Document:
    """The groups of a structure as they are added, and what the header groups must hold."""

    def __init__(self):
        self.count = 0
        self.definitions: list[tuple[str, str, list[tuple[str, str, str]]]] = []
        self.groups: list[str] = []
        self.abbr: list[tuple[str, str]] = []
        self.samples: list[list[str]] = []
        self.recode: dict[str, str] = {}  # under SAMP_TYPE
        self.recode_under: dict[str, dict[str, str]] = {}  # under other headings
        self.typo = False

    def code(self) -> str:
        """The next group code: Z, Y or X (no standard group starts so) and three letters or digits."""
        i, self.count = self.count, self.count + 1
        return "ZYX"[i // 36**3] + "".join(CODE_LETTERS[(i // 36**k) % 36] for k in (2, 1, 0))

    def add(self, code: str, parent: str, keys: list[tuple[str, str]], rows: list[list[str]],
            others: list[tuple[str, str]] = (), defined: bool = True, present: bool = True) -> None:
        """A group keyed by `keys` (name, TYPE) under `parent`, with `others` (name, TYPE) after
        them and `rows` of values for all of them."""
        headings = [name for name, _ in keys] + [name for name, _ in others]
        types = [t for _, t in keys] + [t for _, t in others]
        if defined:
            self.definitions.append((code, parent, [(n, "KEY", t) for n, t in keys] +
                                     [(n, "OTHER", t) for n, t in others]))
        if present:
            units = ["m" if t.endswith("DP") else "" for t in types]
            self.groups.append(_group(code, headings, units, types, rows))

    def text(self) -> bytes:
        loca = [["BH1"]] + ([["BH’1"]] if self.typo else [])
        out = [_preamble(self.definitions, types=TYPES)]
        if self.abbr:
            out.append("\r\n" + _record("GROUP", "ABBR") + _record("HEADING", "ABBR_HDNG", "ABBR_CODE", "ABBR_DESC") +
                       _record("UNIT", "", "", "") + _record("TYPE", "X", "X", "X") +
                       "".join(_record("DATA", h, c, f"code {c}") for h, c in self.abbr))
        out.append(_group("LOCA", ["LOCA_ID"], [""], ["ID"], loca))
        if self.samples:
            out.append(_group("SAMP", SAMPLE, ["", "m", "", "", ""], ["ID", "2DP", "X", "PA", "ID"], self.samples))
        out.extend(self.groups)
        return "".join(out).encode("utf-8")


def _keys(doc: _Document, code: str, mode: str, parent_keys: list[tuple[str, str]], k: int = 0,
          first: str = "") -> list[tuple[str, str]]:
    """The KEY headings of group `code` (name, TYPE), the `k`-th of its part, under a parent
    keyed by `parent_keys`; `first` is the code of the first of its pair."""
    if mode == "alternate":
        return [("LOCA_ID", "ID"), ("ZA_SHR", "X") if k % 2 else (f"{code}_ID", "ID")]
    if mode == "pairs":
        return [("LOCA_ID", "ID"), (f"{first}_S", "X")]
    if mode == "shared":
        return [("LOCA_ID", "ID"), ("ZS_DPTH", "2DP")]
    if mode == "own":
        return [("LOCA_ID", "ID"), (f"{code}_DPTH", "2DP")]
    if mode == "own_id":
        return [("LOCA_ID", "ID"), (f"{code}_ID", "ID")]
    if mode == "own_ref":
        return [("LOCA_ID", "ID"), ("ZS_DPTH", "2DP"), (f"{code}_REF", "X")]
    return (parent_keys or [("LOCA_ID", "ID")]) + [(f"{code}_DPTH", "2DP")]  # nested


def _rows(doc: _Document, keys: list[tuple[str, str]], fault: str, code: str) -> tuple[list[list[str]], list]:
    """The rows of a group keyed by `keys` carrying `fault`, and its headings besides the KEY ones."""
    own_depth = f"{code}_DPTH"
    others = [(f"{code}_VAL", "2DP" if fault == "plain" else "X")]

    def value(name: str, dtype: str, twin: bool = False) -> str:
        if name == "LOCA_ID":
            if fault == "twin_typo":
                return "BH'1" if twin else "BH’1"
            return "BH’1" if fault == "typo" else "BH1"
        if dtype == "2DP":
            if fault in ("round", "hold") or (fault == "twins" and name == own_depth):
                return "1.50" if twin else "1.5"
            return "1.50"
        return "R1"

    row = [value(n, t) for n, t in keys] + ["1.5" if fault == "plain" else "v"]
    rows = [row]
    if (fault == "twins" and any(n == own_depth for n, _ in keys)) or fault == "twin_typo":
        rows.append([value(n, t, twin=True) for n, t in keys] + ["v"])
    if fault in ("typo", "twin_typo"):
        doc.typo = True
    return rows, others


def _root(doc: _Document, fault: str) -> str:
    """A group under LOCA keyed by LOCA_ID and an ID of its own, for a chain to hang under."""
    code = doc.code()
    keys = [("LOCA_ID", "ID"), (f"{code}_ID", "ID")]
    rows, others = _rows(doc, keys, fault, code)
    doc.add(code, "LOCA", keys, rows, others)
    return code


def _chain(doc: _Document, part: Part, scale: int) -> None:
    chains, depth = (part.size * scale, part.depth) if part.keys == "nested" else (1, part.size * scale)
    for _ in range(chains):
        parent, parent_keys, parent_depth = _root(doc, part.fault) if part.root else "LOCA", [], None
        first = ""
        for k in range(depth):
            code = doc.code()
            first = code if k % 2 == 0 else first
            keys = _keys(doc, code, part.keys, parent_keys, k, first)
            rows, others = _rows(doc, keys, part.fault, code)
            if part.fault == "hold" and parent_depth and parent_depth not in {n for n, _ in keys}:
                others = others + [(parent_depth, "X")]
                rows = [r + ["1.5"] for r in rows]
            present = not (part.gaps and k % 3 == 1)
            doc.add(code, parent, keys, rows, others, present=present)
            parent, parent_keys = code, keys
            parent_depth = next((n for n, t in keys if t == "2DP" and n != "ZS_DPTH"), parent_depth)


def _siblings(doc: _Document, part: Part, scale: int) -> None:
    first = ""
    for k in range(part.size * scale):
        code = doc.code()
        first = code if k % 2 == 0 else first
        keys = _keys(doc, code, part.keys, [], k, first)
        rows, others = _rows(doc, keys, part.fault, code)
        doc.add(code, "LOCA", keys, rows, others)


def _cousins(doc: _Document, part: Part, scale: int) -> None:
    for _ in range(part.size * scale // 2 or 1):
        upper = doc.code()
        keys = _keys(doc, upper, "own", [])
        rows, others = _rows(doc, keys, part.fault, upper)
        doc.add(upper, "LOCA", keys, rows, others)
        lower = doc.code()
        lower_keys = _keys(doc, lower, "nested", keys)
        rows, others = _rows(doc, lower_keys, part.fault, lower)
        doc.add(lower, upper, lower_keys, rows, others)


def _undefined(doc: _Document, part: Part, scale: int) -> None:
    for _ in range(part.size * scale):
        code = doc.code()
        doc.add(code, "", [("LOCA_ID", "ID"), ("ZS_DPTH", "2DP")], [["BH1", "1.50", "v"]], [(f"{code}_VAL", "X")],
                defined=False)


def _circles(doc: _Document, part: Part, scale: int) -> None:
    for _ in range(part.size * scale // 2 or 1):
        first, second = doc.code(), doc.code()
        for code, parent in ((first, second), (second, first)):
            keys = [("LOCA_ID", "ID"), (f"{code}_ID", "ID")]
            rows, others = _rows(doc, keys, "typo", code)
            doc.add(code, parent, keys, rows, others)


def _recode(doc: _Document, part: Part, scale: int) -> None:
    start = len(doc.recode)
    for i in range(start, start + part.size * scale):
        doc.abbr += [("SAMP_TYPE", f"C{i}"), ("SAMP_TYPE", f"D{i}")]
        doc.samples.append(["BH1", "1.00", f"R{i}", f"C{i}", "S1"])
        doc.recode[f"C{i}"] = f"D{i}"


def _case(doc: _Document, part: Part, scale: int) -> None:
    if ("SAMP_TYPE", "ES") not in doc.abbr:
        doc.abbr += [("SAMP_TYPE", "ES"), ("SAMP_TYPE", "es"), ("SAMP_TYPE", "U"), ("SAMP_TYPE", "u")]
    for i in range(part.size * scale):
        doc.samples.append(["BH1", "2.00", f"K{i}", ("es", "u")[i % 2], "S1"])


def _recoded_pairs(doc: _Document, count: int, tops: tuple[str, str], codes: str, ref: str) -> None:
    """`count` pairs of SAMP rows at depths `tops`, told apart by their codes `codes[0]<i>` and
    `codes[1]<i>` alone, and a recode map of the first to the second."""
    start = len(doc.samples)
    for i in range(start, start + count):
        first, second = f"{codes[0]}{i}", f"{codes[1]}{i}"
        doc.abbr += [("SAMP_TYPE", first), ("SAMP_TYPE", second)]
        doc.samples += [["BH1", tops[0], f"{ref}{i}", first, "S1"], ["BH1", tops[1], f"{ref}{i}", second, "S1"]]
        doc.recode[first] = second


def _collide(doc: _Document, part: Part, scale: int) -> None:
    _recoded_pairs(doc, part.size * scale, ("1.00", "1.00"), "AB", "P")


def _trim(doc: _Document, part: Part, scale: int) -> None:
    start = len(doc.samples)
    for i in range(start, start + part.size * scale):
        doc.abbr.append(("SAMP_TYPE", f"T{i}"))
        doc.samples.append(["BH1", "3.00", f"T{i}", f" T{i}", "S1"])


def _renames(doc: _Document, part: Part, scale: int) -> None:
    for _ in range(part.size * scale):
        code = doc.code()
        doc.add(code, "LOCA", [("LOCA_ID", "ID")], [["BH1", "a", "b"]], [(f"{code}_X", "X"), (f"{code}_X", "X")],
                defined=False)


def _unquoted(doc: _Document, part: Part, scale: int) -> None:
    for _ in range(part.size * scale):
        code = doc.code()
        text = _group(code, ["LOCA_ID", f"{code}_REM"], ["", ""], ["ID", "X"], [["BH1", "r"]])
        doc.groups.append("\r\n".join(line.replace('"', "") if line.startswith('"DATA"') else line
                                       for line in text.split("\r\n")))


def _repeats(doc: _Document, part: Part, scale: int) -> None:
    code = doc.code()
    rows = []
    for i in range(part.size * scale):
        rows += [[f"X{i}", f"S\u200b{i}", "1.00"], [f"Y{i}", f"S{i}", "1.00"], [" B", f"T{i}", "1.5"]]
        doc.abbr += [(f"{code}_TYPE", f"X{i}"), (f"{code}_TYPE", f"Y{i}")]
    doc.abbr.append((f"{code}_TYPE", "B"))
    doc.add(code, "LOCA", [], rows, [(f"{code}_TYPE", "PA"), (f"{code}_ID", "ID"), (f"{code}_BASE", "2DP")],
            defined=False)


def _recode_twins(doc: _Document, part: Part, scale: int) -> None:
    start = len(doc.recode)
    specimens = []
    for i in range(start, start + part.size * scale):
        doc.abbr += [("SAMP_TYPE", f"C{i}"), ("SAMP_TYPE", f"D{i}")]
        for top in ("1.5", "1.50"):
            doc.samples.append(["BH1", top, f"W{i}", f"C{i}", "S1"])
            specimens.append(["BH1", top, f"W{i}", f"C{i}", "S1", "A", "20"])
        doc.recode[f"C{i}"] = f"D{i}"
    doc.add("LNMC", "SAMP", [], specimens, [(h, t) for h, t in zip(SAMPLE, ("ID", "2DP", "X", "PA", "ID"))] +
            [("SPEC_REF", "X"), ("LNMC_MC", "0DP")], defined=False)


def _wide_recode(doc: _Document, part: Part, scale: int) -> None:
    code = doc.code()
    headings = [f"{code}_" + "".join(CODE_LETTERS[(i // 36**k) % 36] for k in (3, 2, 1, 0))
                for i in range(part.size * scale)]
    recoded = headings[::7]
    doc.abbr += [(h, c) for h in recoded for c in ("C", "D")]
    doc.recode_under.update({h: {"C": "D"} for h in recoded})
    rows = [["C" if i % 7 == 0 else "X" for i in range(len(headings))] for _ in range(3)]
    doc.add(code, "LOCA", [], rows, [(h, "PA") for h in headings], defined=False)


def _recode_chain(doc: _Document, part: Part, scale: int) -> None:
    if ("SAMP_TYPE", "C") not in doc.abbr:
        doc.abbr += [("SAMP_TYPE", "C"), ("SAMP_TYPE", "D")]
    doc.samples.append(["BH1", "1.00", "RC1", "C", "S1"])
    sample = list(zip(SAMPLE, ("ID", "2DP", "X", "PA", "ID")))
    parent = "SAMP"
    for _ in range(part.size * scale):
        code = doc.code()
        doc.add(code, parent, sample + [(f"{code}_DPTH", "2DP")], [["BH1", "1.00", "RC1", "C", "S1", "2.00", "v"]],
                [(f"{code}_VAL", "X")])
        parent = code
    doc.recode["C"] = "D"


def _recode_across(doc: _Document, part: Part, scale: int) -> None:
    for _ in range(part.size * scale):
        code = doc.code()
        heading = f"{code}_TYPE"
        doc.abbr += [(heading, "C"), (heading, "D")]
        doc.recode_under[heading] = {"C": "D"}
        doc.add(code, "LOCA", [], [["BH1", "C"], ["BH1", "C"]], [("LOCA_ID", "ID"), (heading, "PA")], defined=False)


def _joined(doc: _Document, part: Part, scale: int) -> None:
    start = len(doc.samples)
    for i in range(start, start + part.size * scale):
        codes = [f"J{i}_{j}" for j in range(20)]
        doc.abbr += [("SAMP_TYPE", c) for c in codes] + [("SAMP_TYPE", "K" + c[1:]) for c in codes]
        doc.samples.append(["BH1", "1.00", f"J{i}", "+".join(codes), "S1"])
        doc.recode.update({c: "K" + c[1:] for c in codes})


def _recode_steps(doc: _Document, part: Part, scale: int) -> None:
    n = part.size * scale
    doc.abbr += [("SAMP_TYPE", f"A{i}") for i in range(n + 1)]
    for i in range(n):
        doc.samples.append(["BH1", "1.00", f"A{i}", f"A{i}", "S1"])
        doc.recode[f"A{i}"] = f"A{i + 1}"


def _recode_rounding(doc: _Document, part: Part, scale: int) -> None:
    _recoded_pairs(doc, part.size * scale, ("1.5", "1.50"), "CD", "Q")


def _twins_children(doc: _Document, part: Part, scale: int) -> None:
    n = part.size * scale
    if ("SAMP_TYPE", "C") not in doc.abbr:
        doc.abbr.append(("SAMP_TYPE", "C"))
    for i in range(n):
        doc.samples += [["BH1", top, f"V{i}", "C", "S1"] for top in ("1.5", "1.50")]
    for _ in range(8):
        code = doc.code()
        rows = [["BH1", top, f"V{i}", "C", "S1", "x"] for i in range(n) for top in ("1.5", "1.50")]
        doc.add(code, "SAMP", list(zip(SAMPLE, ("ID", "2DP", "X", "PA", "ID"))), rows, [(f"{code}_V", "X")])


BUILDERS = {"chain": _chain, "siblings": _siblings, "cousins": _cousins, "undefined": _undefined,
            "circles": _circles, "recode": _recode, "case": _case, "collide": _collide,
            "trim": _trim, "renames": _renames, "unquoted": _unquoted, "repeats": _repeats,
            "recode_twins": _recode_twins, "wide_recode": _wide_recode, "recode_chain": _recode_chain,
            "recode_across": _recode_across, "joined": _joined, "recode_steps": _recode_steps,
            "recode_rounding": _recode_rounding, "twins_children": _twins_children}


def build(structure: Structure, scale: int) -> tuple[bytes, dict]:
    """The document of `structure` at `scale` and fix_file's options for it."""
    doc = _Document()
    for part in structure.parts:
        BUILDERS[part.kind](doc, part, scale)
    options: dict = {}
    if structure.include_risky:
        options["include_risky"] = True
    if structure.on_code_case:
        options["on_code_case"] = structure.on_code_case
    if doc.recode or doc.recode_under:
        options["recode"] = ({"SAMP_TYPE": dict(doc.recode)} if doc.recode else {}) | doc.recode_under
    return doc.text(), options
