"""fix_file against a model of its own, over random documents of many groups, seeded: each seed
gives the same document and options on every run.

A document holds LOCA, SAMP, lab groups at the specimen's level and below it (LNMC, TREG and
TRET, RCCV ...), groups its DICT rows define (under a standard group or under one another:
chains, siblings with the same KEY headings, cousins, nested KEY sets), groups no dictionary
defines, groups that lack one of their KEY headings; copies of KEY values under other TYPEs and
in other texts; numbers under DP TYPEs; typography twins (’ and ', – and -); codes with white
space around them and in other cases (ABBR rows U, u, U and a combining diaeresis); and random
options: `include_risky`, `on_code_case`, a recode of a SAMP_TYPE code.

The model reads the input and the output with the `csv` module, and the KEY headings and
parents from the standard dictionary's data file and the document's DICT rows:

- Whom a row names. A group's KEY headings are its dictionary's; a group is guarded on those it
  holds. A row of a defined group names the rows of each group on its dictionary parent chain
  and of each group whose KEY headings are a strict part of its own (so two groups with the
  same KEY headings that are not parent and child, as sibling lab groups, name neither the
  other); a row of a group no dictionary defines names the rows of each group whose KEY headings
  it holds. It names them on the named group's KEY headings that both hold.
- What fix_file must keep: a row that named rows names the same rows after the fix; no two rows
  of a group are equal on the KEY headings it holds that were not before; no group gains or
  loses DATA rows (ABBR aside, whose rows a rewrite of codes removes); the output has no finding
  the input lacked (by rule, group and DATA row; ABBR's by rule and group); fix_file of the
  output with the same options, the recode map aside, applies nothing; every rewrite of the
  recode map is carried out in every cell holding its code (as the input has it, or as the call's
  other fixes leave it) or held back whole and listed; and every fix offered is applied or listed.
- What is offered, told from outside. Each DATA row that holds anything a fix may change is
  fixed alone: in a document of the header groups (PROJ, TRAN, UNIT, TYPE, ABBR, and DICT where
  it defines the row's group) and of the row's group holding that row only, with the same
  options (the recode map cut to the codes the row holds). There no row meets another, so no
  guard holds a fix for another row's sake: what that call writes in a cell is what the planner
  offers it, and what it lists the findings guard holds for the row's own sake. The header
  groups' rows are fixed alike, in one document of the header groups alone. In the document
  itself each cell must then read as fixing its row alone left it (or, for a code, trimmed, as
  a trim rewrites every cell holding the code, and recoded, as a recode applies to a cell as the
  call's other fixes leave it), and hold what it held where fixing its row alone listed it, or
  be listed: with its group, heading and its row's KEY values as they stand, or, for a rewrite
  of codes held back whole, under its heading with its code. No cell is listed twice (by the
  same fix: its codes and target; the rows of a group without KEY headings list alike).
"""
import collections
import csv
import io
import json
import pathlib
import random
import re
import unicodedata

import pytest

from ags_text import document, group
from test_fix_file import ok
from test_fix_never_worse import finding_ids
from quendril import _quendril_native as native

STANDARD = json.loads((pathlib.Path(__file__).resolve().parents[2] / "data" / "dictionaries" / "v4_1_1.json")
                      .read_text(encoding="utf-8"))
STANDARD_KEYS = {g["code"]: [h["name"] for h in g["headings"] if "KEY" in h["status"]] for g in STANDARD["groups"]}
HEADER_GROUPS = ("PROJ", "TRAN", "UNIT", "TYPE", "ABBR", "DICT")
DICT_HEADINGS = ["DICT_TYPE", "DICT_GRP", "DICT_HDNG", "DICT_STAT", "DICT_DTYP", "DICT_DESC", "DICT_PGRP"]

# ---- the model ------------------------------------------------------------------


def read(text):
    """{group: (headings, TYPE row, DATA rows)} in file order, as the csv module reads the text."""
    out, current = {}, None
    for r in csv.reader(io.StringIO(text, newline="")):
        if r[:1] == ["GROUP"]:
            current = out.setdefault(r[1], ([], [], []))
        elif current is not None and r[:1] == ["HEADING"]:
            current[0][:] = r[1:]
        elif current is not None and r[:1] == ["TYPE"]:
            current[1][:] = r[1:]
        elif current is not None and r[:1] == ["DATA"]:
            current[2].append(r[1:])
    return out


class Dictionary:
    """Each group's KEY headings and parent: the standard dictionary's, and the document's DICT rows'."""

    def __init__(self, groups):
        self.keys = {code: list(keys) for code, keys in STANDARD_KEYS.items()}
        self.parent = {g["code"]: g["parent"] for g in STANDARD["groups"]}
        headings, _, rows = groups.get("DICT", ([], [], []))
        for row in rows:
            cell = dict(zip(headings, row))
            if cell["DICT_TYPE"] == "GROUP":
                self.keys.setdefault(cell["DICT_GRP"], [])
                self.parent[cell["DICT_GRP"]] = cell["DICT_PGRP"]
            elif cell["DICT_TYPE"] == "HEADING" and "KEY" in cell["DICT_STAT"]:
                self.keys.setdefault(cell["DICT_GRP"], []).append(cell["DICT_HDNG"])

    def chain(self, code):
        out = []
        while (code := self.parent.get(code, "")) and code not in out:
            out.append(code)
        return out

    def named_on(self, child, child_headings, named, named_headings):
        """The headings on which a row of `child` names the rows of `named`, or None where it names none."""
        if named == child or not self.keys.get(named):
            return None
        own = self.keys.get(child)
        if own is None:
            related = set(self.keys[named]) <= set(child_headings)
        else:
            related = named in self.chain(child) or set(self.keys[named]) < set(own)
        on = [h for h in self.keys[named] if h in child_headings and h in named_headings]
        return on if related and on else None

    def held_keys(self, code, headings):
        """The columns of the KEY headings group `code` holds."""
        return [c for c, h in enumerate(headings) if h in self.keys.get(code, ())]


def references(groups, dictionary):
    """{(group, row, named group): the rows of the named group that the row names}."""
    out = {}
    for child, (c_headings, _, c_rows) in groups.items():
        for named, (n_headings, _, n_rows) in groups.items():
            on = dictionary.named_on(child, c_headings, named, n_headings)
            if on is None:
                continue
            rows_by_key = collections.defaultdict(list)
            for i, row in enumerate(n_rows):
                rows_by_key[tuple(row[n_headings.index(h)] for h in on)].append(i)
            for r, row in enumerate(c_rows):
                out[(child, r, named)] = rows_by_key.get(tuple(row[c_headings.index(h)] for h in on), [])
    return out


def key_of(dictionary, code, headings, row):
    """The row's values under the KEY headings its group holds."""
    return [row[c] for c in dictionary.held_keys(code, headings)]


def moved_references(before, after, dictionary):
    """Each row that named rows before the fix and names others, or none, after it."""
    was, now = references(before, dictionary), references(after, dictionary)
    return [f"{child} row {r} named {named} rows {rows}, now {now.get((child, r, named))}"
            for (child, r, named), rows in was.items() if rows and now.get((child, r, named)) != rows]


def merged_keys(before, after, dictionary):
    """Each two rows of a group that the fix made equal on the KEY headings the group holds."""
    out = []
    for code, (headings, _, rows) in before.items():
        if code == "ABBR" or not dictionary.held_keys(code, headings):
            continue
        first = {}
        for r, row in enumerate(after[code][2]):
            key = tuple(key_of(dictionary, code, headings, row))
            f = first.setdefault(key, r)
            if key_of(dictionary, code, headings, rows[f]) != key_of(dictionary, code, headings, rows[r]):
                out.append(f"{code} rows {f} and {r} made equal on their KEY: {list(key)}")
    return out


class Listing:
    """skipped_json: the cells it lists, by group, heading and KEY values, and the rewrites of codes."""

    def __init__(self, skipped, options):
        self.entries = skipped
        self.cells = collections.Counter((s["group"], s["heading"], tuple(s["key"]), tuple(s["codes"]), s["target"])
                                         for s in skipped)
        self.recode = options.get("recode", {})
        self.code_case = options.get("on_code_case") == "standard"

    def holds(self, code, heading, key, texts):
        """Whether the cell under `heading` of the row of `code` whose KEY values are `key` now, a
        cell that held and holds `texts`, is listed."""
        if any(c[:3] == (code, heading, tuple(key)) for c in self.cells):
            return True
        # A rewrite of codes held back whole, listed with the row that holds it back.
        return any(s["heading"] == heading and text in s["codes"] and (
            s["target"] == self.recode.get(heading, {}).get(text) or
            (self.code_case and s["target"].casefold() == text.casefold()))
            for s in self.entries for text in {t.strip() for t in texts})

    def twice(self):
        """The cells listed more than once (the rows of a group without KEY headings, listed with
        no KEY values, cannot be told apart: two of them are two cells)."""
        return [f"listed {n} times: {cell}" for cell, n in self.cells.items() if n > 1 and cell[2]]


def new_findings(source, fixed):
    """The findings of the fixed text that the input lacked, by rule, group and DATA row (an ABBR
    finding by rule and group alone: a rewrite of codes removes ABBR rows, and those below move up)."""
    def ids(data, **order):
        found, parsed = finding_ids(data, ok(native.run_check(data=data, include_warnings=True))["findings"], **order)
        return collections.Counter({(rule, code, None if code == "ABBR" else row): n
                                    for (rule, code, row), n in found.items()}), parsed
    old, parsed = ids(source)
    new, _ = ids(fixed, source_order=parsed["group_order"])
    return new - old


def used_codes(groups):
    """{heading: the codes PA cells hold under it}, ABBR's own rows aside."""
    out = collections.defaultdict(set)
    for code, (headings, types, rows) in groups.items():
        for c, (heading, type_) in enumerate(zip(headings, types)):
            if code != "ABBR" and type_ == "PA":
                out[heading].update(row[c] for row in rows)
    return out


def alone(records, code, row, options):
    """fix_file of the header groups (DICT where it defines `code`) and of `code` holding only DATA
    row `row` (None: the header groups alone), with `options` (the recode map cut to the codes the
    row holds): the groups as it leaves them, and what it lists."""
    kept = [(r[:4] + [r[4 + row]]) if c == code else r for c, r in records
            if c == code or c in HEADER_GROUPS and (c != "DICT" or code is None or code not in STANDARD_KEYS)]
    text = document(*kept)
    recode = options.get("recode")
    if recode:
        used = used_codes(read(text))
        recode = {h: {a: b for a, b in m.items() if a in used.get(h, ())} for h, m in recode.items()}
        recode = {h: m for h, m in recode.items() if m}
    result = native.fix_file(text=text, **{**options, "recode": recode or None})
    if recode and not result["ok"] and result["error"].startswith("recode maps"):
        # The row's other fixes leave no cell holding the code.
        result = native.fix_file(text=text, **{**options, "recode": None})
    return read(ok(result)["fixed"].decode()), json.loads(result["skipped_json"])


def may_be_fixed(row, types, options):
    """Whether a fix may change a cell of the row: it holds a character outside ASCII, white space
    around a cell, a number not written to its TYPE's places, or a code where codes are rewritten."""
    for cell, type_ in zip(row, types):
        if not cell.isascii() or cell != cell.strip():
            return True
        if type_ in DP and not re.fullmatch(r"-?\d+" + (r"\.\d{%s}" % type_[0] if type_ != "0DP" else ""), cell):
            return True
        if type_ == "PA" and (options.get("on_code_case") == "standard" or options.get("recode")):
            return True
    return False


def silent_cells(records, before, after, listing, dictionary, options):
    """The cells that read neither as fixing their row alone leaves them, nor are listed."""
    out = []
    recode = options.get("recode", {})
    coded = used_codes(before)
    header_groups, header_listed = alone(records, None, 0, options)
    for code, (headings, types, rows) in before.items():
        if code == "ABBR":
            continue
        for r, row in enumerate(rows):
            if code in HEADER_GROUPS:
                offered = header_groups[code][2][r]
                listed = [s for s in header_listed if s["key"] == key_of(dictionary, code, headings, offered)]
            elif may_be_fixed(row, types, options):
                fixed, listed = alone(records, code, r, options)
                offered = fixed[code][2][0]
            else:
                offered, listed = row, []
            held = {s["heading"] for s in listed if s["group"] == code}
            now = after[code][2][r]
            key = key_of(dictionary, code, headings, now)
            for c, heading in enumerate(headings):
                # A trim of a code rewrites every cell under its heading that holds it, and a
                # recode applies to a cell as the call's other fixes leave it: the caller's map,
                # and under the standard case the spelling of a code that another row's rewrite
                # made a case variant of a declared one.
                wants = {offered[c]} | ({row[c].strip()} if heading in coded else set())
                wants |= {recode.get(heading, {}).get(w) for w in wants}
                recased = options.get("on_code_case") == "standard" and heading in coded and any(
                    w and now[c].casefold() == w.casefold() for w in wants)
                if (now[c] in wants or recased) and not (heading in held and now[c] == row[c]):
                    continue
                if not listing.holds(code, heading, key, (row[c], now[c])):
                    out.append(f"{code} row {r} {heading}: {row[c]!r} became {now[c]!r}, alone {offered[c]!r}"
                               f"{' (listed)' * (heading in held)}, not listed")
    return out


def plain(code):
    """The code as the trim and the typography fix leave it: no white space around it, its
    characters ASCII (a combining mark dropped)."""
    return unicodedata.normalize("NFKD", code.strip()).encode("ascii", "ignore").decode()


def unmet_recodes(before, after, skipped, options):
    """Each rewrite of the caller's map that is neither carried out in every cell holding its code
    (as the input has it, or as the call's other fixes leave it: a cell the output leaves holding
    it) nor held back whole and listed (an entry of skipped_json under its heading naming the
    code and the target). Under the standard code case, a target may end up in its dictionary
    spelling, and a rewrite of a code to another spelling of it is the case rewrites' to judge."""
    out = []
    standard = options.get("on_code_case") == "standard"
    for heading, rules in options.get("recode", {}).items():
        for code, target in rules.items():
            # A code to itself changes nothing; under the standard code case, the case rewrites
            # decide between two spellings of one code.
            if code == target or (standard and code.casefold() == target.casefold()):
                continue
            listed = any(s["heading"] == heading and code in s["codes"] and s["target"] == target for s in skipped)
            holders = []
            for group_code, (headings, types, rows) in before.items():
                if group_code == "ABBR":
                    continue
                for c, (h, type_) in enumerate(zip(headings, types)):
                    if h == heading and type_ == "PA":
                        # A cell the output leaves holding the code, but one another rewrite of the
                        # map wrote.
                        holders += [(group_code, r, row[c], after[group_code][2][r][c]) for r, row in enumerate(rows)
                                    if row[c] == code or (after[group_code][2][r][c] == code and rules.get(row[c], code)
                                                          == row[c])]
            recoded = [h for h in holders if h[3] == target or (
                standard and h[3] != code and h[3].casefold() == target.casefold())]
            # Held back, the code's own trim or typography fix may still write the target.
            by_others = {plain(code)} | ({plain(code).casefold()} if standard else set())
            if listed and [h for h in recoded if h[3] not in by_others and h[3].casefold() not in by_others]:
                out.append(f"{code!r} → {target!r} listed, yet carried out in {recoded}")
            elif not listed and len(recoded) < len(holders):
                out.append(f"{code!r} → {target!r} neither listed nor carried out in "
                           f"{[h for h in holders if h not in recoded]}")
    return out


def faults(records, options):
    """What the model finds wrong with fix_file of the document `records` under `options`."""
    source = document(*(r for _, r in records))
    result = ok(native.fix_file(text=source, **options))
    output = result["fixed"].decode()
    before, after = read(source), read(output)
    dictionary = Dictionary(before)
    out = [f"{code} holds {len(after[code][2])} rows, not {len(rows)}" for code, (_, _, rows) in before.items()
           if code != "ABBR" and len(after[code][2]) != len(rows)]
    if out:
        return out
    out += [f"new finding {k}" for k in new_findings(source.encode(), result["fixed"])]
    out += merged_keys(before, after, dictionary)
    out += moved_references(before, after, dictionary)
    listing = Listing(json.loads(result["skipped_json"]), options)
    out += listing.twice()
    out += unmet_recodes(before, after, listing.entries, options)
    out += silent_cells(records, before, after, listing, dictionary, options)
    out += [f"applied again: {a['label']}" for a in fixed_again(result["fixed"], options)["applied"]]
    return out


def fixed_again(data, options):
    """fix_file of `data` with `options`, the recode map aside (what it asked is done or listed)."""
    return ok(native.fix_file(data=data, **{k: v for k, v in options.items() if k != "recode"}))


# ---- the documents ------------------------------------------------------------

SAMPLE = ["LOCA_ID", "SAMP_TOP", "SAMP_REF", "SAMP_TYPE", "SAMP_ID"]
SPECIMEN = SAMPLE + ["SPEC_REF", "SPEC_DPTH"]

# The levels a group's rows stand at: a borehole, a sample, a specimen (each a copy of its KEY values).
LEVELS = {"LOCA": ["LOCA_ID"], "SAMP": SAMPLE, "SPEC": SPECIMEN}
# Standard groups: (code, the level its rows stand at, its KEY headings past the level's, other headings).
STANDARD_GROUPS = [
    ("GEOL", "LOCA", [("GEOL_TOP", "2DP"), ("GEOL_BASE", "2DP")], [("GEOL_DESC", "X")]),
    ("LBST", "SAMP", [("LBSG_REF", "X"), ("LBST_TEST", "X")], [("LBST_METH", "X")]),
    *((code, "SPEC", [], others) for code, others in [
        ("LNMC", [("LNMC_MC", "X"), ("LNMC_TEMP", "0DP")]), ("LLPL", [("LLPL_LL", "0DP")]),
        ("SHBG", [("SHBG_PHI", "1DP")]), ("TRIG", [("TRIG_REM", "X")]), ("GRAG", [("GRAG_SAND", "1DP")]),
        ("TREG", [("TREG_PHI", "1DP")]), ("CONG", [("CONG_SDIA", "2DP")]), ("LDEN", [("LDEN_BDEN", "2DP")])]),
    ("RCCV", "SPEC", [("RCCV_TESN", "X")], [("RCCV_CCV", "1DP")]),
    ("TRET", "SPEC", [("TRET_TESN", "X")], [("TRET_BDEN", "2DP")]),
    ("SHBT", "SPEC", [("SHBT_TESN", "X")], [("SHBT_PEAK", "1DP")]),
    ("TRIT", "SPEC", [("TRIT_TESN", "X")], [("TRIT_CELL", "0DP")]),
    ("CONS", "SPEC", [("CONS_INCN", "X")], [("CONS_IVR", "3DP")]),
]
NUMBERS = ["1.5", "1.50", "1.505", "1.515", "2", "2.00", "0.25", "10.125"]
TEXTS = ["wet – soft", "it’s", "dry", "firm", "soft ", " grey"]
# The values a cell takes, by heading; a KEY heading's few values make rows meet.
POOLS = {"LOCA_ID": ["BH1", "BH’1", "BH'1", "BH–2", "BH-2"], "SAMP_TOP": ["1.5", "1.50", "1.505", "2.00"],
         "SAMP_REF": ["R1", "R’1", "R'1"], "SAMP_TYPE": ["U", "u", " U", "U ", "U\u0308", "B"], "SAMP_ID": ["S1"],
         "SPEC_REF": ["A", "A’"], "SPEC_DPTH": ["1.5", "1.50", "2.505"]}
# Another text of a copied KEY value: what another group holds for it now and then.
TWINS = {"1.5": "1.50", "1.50": "1.5", "BH’1": "BH'1", "BH'1": "BH’1", "BH–2": "BH-2", "BH-2": "BH–2", "U": " U",
         "u": "U", "R’1": "R'1", "R'1": "R’1", "1.505": "1.5"}
# The TYPEs a copy of a KEY heading may stand under, besides its own.
COPY_TYPES = {"SAMP_TOP": ["2DP", "2DP", "1DP", "X"], "SPEC_DPTH": ["2DP", "2DP", "1DP", "X"],
              "SAMP_TYPE": ["PA", "PA", "X"]}
OWN_TYPES = {"LOCA_ID": "ID", "SAMP_TOP": "2DP", "SAMP_REF": "X", "SAMP_TYPE": "PA", "SAMP_ID": "ID", "SPEC_REF": "X",
             "SPEC_DPTH": "2DP"}
DP = {"0DP", "1DP", "2DP", "3DP"}
# The values of the other KEY headings, by TYPE: few, so that rows meet.
OWN_KEY_VALUES = {"DP": ["1.5", "1.50", "2.00"], "X": ["1", "R’", "R'"]}


def key_type(heading):
    """The TYPE of a KEY heading in the dictionary or as the documents define it."""
    if heading in OWN_TYPES:
        return OWN_TYPES[heading]
    return "2DP" if heading.endswith(("_DPTH", "_TOP", "_BASE")) else "X"


class Documents:
    """A random document of `seed`: its groups as (code, records) and fix_file's options."""

    def __init__(self, seed):
        self.rng = rng = random.Random(seed)
        self.groups = []                # (code, headings, TYPEs, rows, whether a dictionary defines it)
        self.definitions = []           # DICT rows
        self.levels = {"LOCA": "LOCA"}  # group -> the level its rows stand at
        boreholes = rng.sample(POOLS["LOCA_ID"], rng.randint(1, 4))
        self.add("LOCA", ["LOCA_ID", "LOCA_REM"], ["ID", "X"], [[b, rng.choice(TEXTS)] for b in boreholes])
        self.entities = {"LOCA": [[b] for b in boreholes]}
        self.entities["SAMP"] = self.draw(SAMPLE, rng.randint(1, 5), self.entities["LOCA"])
        self.entities["SPEC"] = self.draw(SPECIMEN, rng.randint(1, 4), self.entities["SAMP"])
        self.add_level_group("SAMP", "SAMP", [], [("SAMP_BASE", "2DP"), ("SAMP_REM", "X")])
        for code, level, own, others in rng.sample(STANDARD_GROUPS, rng.randint(1, 5)):
            self.add_level_group(code, level, own, others)
        for _ in range(rng.randint(0, 5)):
            self.add_defined_group()
        for _ in range(rng.randint(0, 2)):
            level = rng.choice(list(LEVELS))
            code = "ZZ" + "".join(rng.choice("QRSTU") for _ in range(2))
            if all(g[0] != code for g in self.groups):
                self.add_level_group(code, level, [], [(f"{code}_RES", "X")], defined=False)
        self.options = {"include_risky": rng.random() < 0.5, "on_code_case": rng.choice(["keep", "standard"])}
        used = sorted({row[g[1].index("SAMP_TYPE")] for g in self.groups if "SAMP_TYPE" in g[1]
                       and g[2][g[1].index("SAMP_TYPE")] == "PA" for row in g[3]})
        if used and rng.random() < 0.5:
            # Codes as the cells hold them: with white space a trim would take off, a character the
            # typography fix would make ASCII, a case variant; now and then a code to itself.
            codes = rng.sample(used, rng.randint(1, min(2, len(used))))
            self.options["recode"] = {"SAMP_TYPE": {
                code: code if rng.random() < 0.1 else rng.choice([c for c in ("ES", "B", "U", "u") if c != code])
                for code in codes}}

    def draw(self, headings, count, parents):
        """`count` entities at the level of `headings`, each under one of `parents`."""
        out = []
        for _ in range(count):
            parent = self.rng.choice(parents)
            out.append(parent + [self.rng.choice(POOLS[h]) for h in headings[len(parent):]])
        return out

    def add(self, code, headings, types, rows, defined=True):
        self.groups.append((code, headings, types, rows, defined))

    def add_level_group(self, code, level, own, others, defined=True):
        """A group whose rows stand for entities of `level` (copies of their KEY values, now
        and then another text of one), with KEY headings `own` past the level's and `others`."""
        rng = self.rng
        inherited = LEVELS[level]
        headings = inherited + [h for h, _ in own] + [h for h, _ in others]
        types = ([rng.choice(COPY_TYPES.get(h, [OWN_TYPES.get(h, "X")])) for h in inherited] +
                 [t for _, t in own] + [t for _, t in others])
        rows = []
        for _ in range(rng.randint(1, 4)):
            entity = rng.choice(self.entities[level])
            row = [TWINS.get(v, v) if rng.random() < 0.15 else v for v in entity[:len(inherited)]]
            row += [rng.choice(OWN_KEY_VALUES["DP" if t in DP else "X"]) for _, t in own]
            row += [rng.choice(NUMBERS if t in DP else TEXTS) for _, t in others]
            rows.append(row)
        if defined and code != "LOCA" and rng.random() < 0.15:
            # It lacks one of its KEY headings.
            drop = rng.randrange(len(inherited) + len(own))
            headings, types = headings[:drop] + headings[drop + 1:], types[:drop] + types[drop + 1:]
            rows = [r[:drop] + r[drop + 1:] for r in rows]
        keys = len(inherited) + len(own) - (len(headings) < len(inherited) + len(own) + len(others))
        distinct = {}
        for row in rows:
            distinct.setdefault(tuple(row[:keys]) if defined else tuple(row), row)
        self.add(code, headings, types, list(distinct.values()), defined)
        self.levels[code] = level

    def add_defined_group(self):
        """A group the DICT rows define, under a group of the document (a chain where it is
        another defined group), keyed by its parent's KEY headings and maybe one of its own
        (a name shared with other defined groups: nested and equal sets)."""
        rng = self.rng
        code = "Z" + "".join(rng.choice("ABCD") for _ in range(3))
        parents = [g for g in self.groups if g[4]]
        if any(g[0] == code for g in self.groups) or not parents:
            return
        parent = rng.choice(parents)[0]
        level = self.levels[parent]
        parent_keys = next(keys for c, keys in self.defined_keys() if c == parent)
        own = rng.choice([[], [("ZA_DPTH", "2DP")], [("ZA_DPTH", "2DP"), ("ZB_REF", "X")], [(f"{code}_DPTH", "2DP")]])
        own = [(h, key_type(h)) for h in parent_keys if h not in LEVELS[level]] + [
            (h, t) for h, t in own if h not in parent_keys]
        self.definitions.append(["GROUP", code, "", "", "", "Readings", parent])
        self.definitions += [["HEADING", code, h, "KEY", key_type(h), h, ""]
                             for h in LEVELS[level] + [h for h, _ in own]]
        self.definitions.append(["HEADING", code, f"{code}_VAL", "OTHER", "2DP", "Value", ""])
        self.add_level_group(code, level, own, [(f"{code}_VAL", "2DP")])

    def defined_keys(self):
        """(group, its dictionary KEY headings) of the standard groups and those defined so far."""
        out = [(code, keys) for code, keys in STANDARD_KEYS.items()]
        for row in self.definitions:
            if row[0] == "GROUP":
                out.append((row[1], []))
            elif row[0] == "HEADING" and row[3] == "KEY":
                out[-1][1].append(row[2])
        return out

    def records(self):
        """[(group, its records)]: the header groups, then the groups drawn."""
        rng = self.rng
        units = [["m", "metre"], ["%", "percent"], ["yyyy-mm-dd", "date"]]
        if rng.random() < 0.3:
            units.append(["kPa", "\u200b"])
        declared = sorted({"U", "B"} | set(rng.sample(["u", "U\u0308", "ES"], rng.randint(0, 3))))
        out = [
            ("PROJ", group("PROJ", ["PROJ_ID", "PROJ_NAME"], [["P1", "Site"]], types=["ID", "X"])),
            ("TRAN", group("TRAN", ["TRAN_ISNO", "TRAN_DATE", "TRAN_PROD", "TRAN_STAT", "TRAN_AGS", "TRAN_RECV",
                                    "TRAN_DLIM", "TRAN_RCON"],
                           [["1", "2024-05-01", "P", "FINAL", "4.1.1", "R", "|", "+"]],
                           units=["", "yyyy-mm-dd", "", "", "", "", "", ""], types=["X", "DT"] + ["X"] * 6)),
            ("UNIT", group("UNIT", ["UNIT_UNIT", "UNIT_DESC"], units)),
            ("TYPE", group("TYPE", ["TYPE_TYPE", "TYPE_DESC"],
                           [[t, t] for t in ("0DP", "1DP", "2DP", "3DP", "DT", "ID", "PA", "X")])),
            ("ABBR", group("ABBR", ["ABBR_HDNG", "ABBR_CODE", "ABBR_DESC"],
                           [["SAMP_TYPE", c, rng.choice(["undisturbed", "bulk – soil"])] for c in declared])),
        ]
        if self.definitions:
            out.append(("DICT", group("DICT", DICT_HEADINGS, self.definitions)))
        for code, headings, types, rows, _ in self.groups:
            units = ["m" if t in DP else "" for t in types]
            out.append((code, group(code, headings, rows, units=units, types=types)))
        return out


def random_document(seed):
    """The records and fix_file's options of seed `seed`'s document."""
    docs = Documents(seed)
    return docs.records(), docs.options


@pytest.mark.parametrize("seed", range(200))
def test_fix_file_keeps_the_models_promises_on_a_random_document(seed):
    records, options = random_document(seed)
    found = faults(records, options)
    assert not found, f"{options}:\n" + "\n".join(found)
