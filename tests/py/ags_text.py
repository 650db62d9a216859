"""AGS4 texts for the tests, built from cells: a record's fields each in double quotes, CR LF
line ends, groups apart by one empty line. A test that needs a malformed record writes that
record as a str where a row of cells would go."""


def record(*cells):
    """One record without its line end: each cell in double quotes, a quote inside doubled."""
    return ",".join('"' + str(c).replace('"', '""') + '"' for c in cells)


def crlf(*records):
    """The records as one text, each ended by CR LF."""
    return "".join(r + "\r\n" for r in records)


def group(code, headings, rows=(), units=None, types=None):
    """The records of a group: GROUP, HEADING, UNIT (blank unless given), TYPE (X unless given)
    and a DATA record per row; a row given as a str is taken as written. `headings` None leaves
    out HEADING, UNIT and TYPE."""
    out = [record("GROUP", code)]
    if headings is not None:
        out += [record("HEADING", *headings),
                record("UNIT", *(units if units is not None else [""] * len(headings))),
                record("TYPE", *(types if types is not None else ["X"] * len(headings)))]
    return out + [row if isinstance(row, str) else record("DATA", *row) for row in rows]


def document(*groups):
    """Groups (each a list of records, or a text already) apart by one empty line, none after
    the last."""
    return "\r\n".join(g if isinstance(g, str) else crlf(*g) for g in groups)
