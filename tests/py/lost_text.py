"""Documents holding text that the groups of their parse do not hold, or hold whole, with the
refusal of the writers of a parsed document (Reading.emit(), merge_files, the workbook writer):
the writers' own tests and the README's editing recipes run on the same table."""
from ags_text import crlf, document, group, record

PROJ = group("PROJ", ["PROJ_ID"], [["P1"]], types=["ID"])  # lines 1 to 5
LOCA_HEAD = [record("GROUP", "LOCA"), record("HEADING", "LOCA_ID", "LOCA_REM")]  # lines 7 and 8
UNIT, TYPE = record("UNIT", "", ""), record("TYPE", "ID", "X")
LOCA = group("LOCA", ["LOCA_ID", "LOCA_REM"], [["BH1", "a"]], types=["ID", "X"])  # lines 7 to 11
BASE = document(PROJ, LOCA)

LONG_HEADER_ROW = ("{tag} row at line {line} in group PROJ has 2 field(s) but PROJ declares 1 heading(s) (AGS4 Rule 4) "
                   "\u2014 the extra value(s) belong to no heading, so this row cannot be {outcome} whole; the usual "
                   "cause is a heading left out of the HEADING row.")
SECOND_ROW = ("group LOCA has a second {tag} row in one block (lines {first} and {line}) \u2014 a group has one {tag} "
              "row, so the one on line {first} cannot be {outcome}; delete the row that is wrong.")
NOT_A_ROW = ("line {line}{where} is not a GROUP, HEADING, UNIT, TYPE or DATA row, so it cannot be {outcome}; correct "
             "its tag or delete the line.")


def ragged(outcome, line=11, group="LOCA", fields=3, headings=2):
    return (f"row at line {line} in group {group} has {fields} field(s) but {group} declares {headings} heading(s) "
            f"(AGS4 Rules 4/5) \u2014 the extra value(s) belong to no heading, so this row cannot be {outcome}; the "
            "usual cause is a value containing a comma that lost its quotes.")


# (shape, document, the emit's refusal with {outcome}, or None where the document writes whole)
SHAPES = [
    ("long DATA row", document(PROJ, group("LOCA", ["LOCA_ID", "LOCA_REM"], [["BH1", "a", "EXTRA"]],
                                           types=["ID", "X"])),
     ragged("{outcome} whole")),
    ("long UNIT row", document(group("PROJ", ["PROJ_ID"], [["P1"]], units=["", "kPa"], types=["ID"]), LOCA),
     LONG_HEADER_ROW.format(tag="UNIT", line=3, outcome="{outcome}")),
    ("long TYPE row", document(group("PROJ", ["PROJ_ID"], [["P1"]], types=["ID", "2DP"]), LOCA),
     LONG_HEADER_ROW.format(tag="TYPE", line=4, outcome="{outcome}")),
    ("second UNIT row", document(PROJ, LOCA_HEAD + [UNIT, record("UNIT", "", "m"), TYPE, record("DATA", "BH1", "a")]),
     SECOND_ROW.format(tag="UNIT", first=9, line=10, outcome="{outcome}")),
    ("second TYPE row", document(PROJ, LOCA_HEAD + [UNIT, record("TYPE", "ID", "PA"), TYPE,
                                                    record("DATA", "BH1", "a")]),
     SECOND_ROW.format(tag="TYPE", first=10, line=11, outcome="{outcome}")),
    # Rows before the second HEADING row would be written under its names.
    ("second HEADING row", document(PROJ, LOCA_HEAD + [UNIT, TYPE, record("DATA", "BH1", "a"),
                                                       record("HEADING", "LOCA_ID", "LOCA_NOTE"),
                                                       record("DATA", "BH2", "b")]),
     SECOND_ROW.format(tag="HEADING", first=8, line=12, outcome="{outcome}")),
    # A second HEADING, UNIT and TYPE row, in order: no finding tells, as BH1's value reads under
    # the second TYPE too.
    ("second header rows", document(PROJ, LOCA_HEAD + [UNIT, TYPE, record("DATA", "BH1", "2.50"),
                                                       record("HEADING", "LOCA_ID", "LOCA_FDEP"),
                                                       record("UNIT", "", "m"), record("TYPE", "ID", "2DP"),
                                                       record("DATA", "BH2", "1.00")]),
     SECOND_ROW.format(tag="HEADING", first=8, line=12, outcome="{outcome}")),
    ("unknown tag in a group", document(PROJ, LOCA + [record("NOTE", "kept?")]),
     NOT_A_ROW.format(line=12, where=" in group LOCA", outcome="{outcome}")),
    ("unknown tag before the first GROUP row", crlf(record("NOTE", "kept?")) + BASE,
     NOT_A_ROW.format(line=1, where=" (before the first GROUP row)", outcome="{outcome}")),
    *[(f"{tag} row before the first GROUP row", crlf(record(tag, cell)) + BASE,
       f"{tag} row at line 1 stands before the first GROUP row and belongs to no group, so it cannot be {{outcome}}; "
       "move it into its group or delete it.") for tag, cell in [("DATA", "x"), ("UNIT", "m"), ("HEADING", "LOCA_ID"),
                                                            ("TYPE", "ID")]],
    ("fields after the GROUP row's code", BASE.replace('"GROUP","PROJ"', '"GROUP","PROJ","extra"'),
     "GROUP row at line 1 in group PROJ has 2 field(s) but a GROUP row holds the group code alone (AGS4 Rule 4) "
     "\u2014 the extra value(s) belong to nothing, so this row cannot be {outcome} whole; remove the field(s) after "
     "the group code."),
    # The earliest line decides, whatever the group.
    ("two shapes", document(group("PROJ", ["PROJ_ID"], [["P1", "x"]], units=["", "kPa"], types=["ID"]), LOCA),
     LONG_HEADER_ROW.format(tag="UNIT", line=3, outcome="{outcome}")),
    # A quote inside a value that is not doubled ends the field there: the parse drops the rest,
    # and Rule 5 alone tells.
    ("text after a closing quote", BASE.replace('"BH1","a"', '"BH1","Area "C" Development"'),
     "DATA row at line 11 in group LOCA has text after the closing quote of field 2 (AGS4 Rule 5) \u2014 the field "
     "ends at that quote and the text after it belongs to no field, so this row cannot be {outcome} whole; the usual "
     "cause is a quote inside a value that is not doubled (\"\")."),
    # A quote never closed: the field runs to the line's end, and its cells are not the line.
    ("a quote left open", document(PROJ, group("LOCA", ["LOCA_ID", "LOCA_REM"], [["BH1", "a"], ["BH2", "b"]],
                                               types=["ID", "X"])).replace('"BH1","a"', '"BH1","a, b'),
     "DATA row at line 11 in group LOCA leaves the quote of field 2 open to the line's end (AGS4 Rule 5), so this row "
     "cannot be {outcome} as the file holds it; close the quote, doubling any quote inside the value (\"\")."),
    # Nothing of these is lost.
    ("empty surplus fields", document(group("PROJ", ["PROJ_ID"], [["P1"]], units=["", ""], types=["ID", ""]),
                                      LOCA).replace('"GROUP","PROJ"', '"GROUP","PROJ",""'), None),
    ("lines of empty fields and blank lines", document(PROJ, " \t\r\n" + crlf(*LOCA[:5], '""', '"",""', ",,",
                                                                             record("DATA", "BH2", "b"))), None),
    ("short rows", document(PROJ, LOCA_HEAD + [record("UNIT"), record("TYPE", "ID"), record("DATA", "BH1")]), None),
    # The parse holds both columns; a reader that keys a group's columns by heading name does not.
    ("heading named twice", document(PROJ, group("LOCA", ["LOCA_ID", "LOCA_GL", "LOCA_GL"], [["BH1", "12.40", "note"]],
                                                 units=["", "m", ""], types=["ID", "2DP", "X"])), None),
]
