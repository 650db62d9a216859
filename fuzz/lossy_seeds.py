"""Writes the seed inputs of lossy_fuzzer into a folder: the same bytes each run.

lossy_fuzzer repeats its input after the first two bytes (the size it repeats to,
the buffer's spare room) to a few MiB. The seeds are small documents read as UTF-8
whose rows hold bytes that are not: each kind of ill-formed sequence, inside a cell,
at its edges and after a row's last quote; a Windows-1252 delivery's accents and
degree signs; runs of such bytes long enough that the text outgrows its room; a
sequence cut short by the end of the input, which the next copy then follows; in each
line end, with and without a byte-order mark. Each has a few sizes and rooms.

    python3 fuzz/lossy_seeds.py FOLDER
"""
import pathlib
import sys

ILL_FORMED = [b"\xb0", b"\xb0\xb0", b"\xc0\xaf", b"\xe2\x82", b"\xed\xa0\x80", b"\xf0\x9f\x98", b"\x80",
              b"\xf4\x90\x80\x80", b"\xff", b"\xe0\x80\x80", b"\xf8\x88\x80\x80\x80"]
LINE_ENDS = [b"\r\n", b"\n", b"\r"]


def row(*cells):
    return b",".join(b'"' + c + b'"' for c in cells)


def document(rows, line_end, bom=b""):
    head = [row(b"GROUP", b"PROJ"), row(b"HEADING", b"PROJ_ID"), row(b"UNIT", b""), row(b"TYPE", b"ID"),
            row(b"DATA", b"P1"), b"", row(b"GROUP", b"ROWS"), row(b"HEADING", b"ROWS_ID", b"ROWS_TEXT"),
            row(b"UNIT", b"", b""), row(b"TYPE", b"ID", b"X")]
    return bom + line_end.join(head + rows) + line_end


def seeds():
    for n, bad in enumerate(ILL_FORMED):
        line_end = LINE_ENDS[n % len(LINE_ENDS)]
        rows = [row(b"DATA", b"R1", b"sand" + bad + b" and gravel"), row(b"DATA", bad + b"R2", b"clay"),
                row(b"DATA", b"R3", b"silt" + bad), row(b"DATA", b"R4", b"") + bad]
        yield f"kind-{n:02d}", document(rows, line_end, b"\xef\xbb\xbf" if n % 4 == 0 else b"")
    cp1252 = "argile très compactée, débris végétaux à 20 °C, grès séché".encode("cp1252")
    yield "cp1252", document([row(b"DATA", b"R%d" % i, cp1252) for i in range(8)], b"\r\n")
    yield "long-run", document([row(b"DATA", b"R1", b"\xe9" * 3000), row(b"DATA", b"R2", b"\x80" * 2000)], b"\n")
    yield "cut-at-end", document([row(b"DATA", b"R1", b"\xc3\xa9t\xc3\xa9")], b"\r\n") + b'"DATA","\xe2\x82'
    yield "valid-then-bad", document([row(b"DATA", b"R1", "°".encode() * 100)] * 15, b"\r\n") + b"\xb0"


def main(argv):
    folder = pathlib.Path(argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for k, (name, doc) in enumerate(seeds()):
        # The size each repeats to (six) and the room (eight): spread over their choices.
        for size, room in ((k % 6, k % 8), ((k + 2) % 6, (k + 3) % 8), ((k + 4) % 6, (k + 6) % 8)):
            (folder / f"{name}-{size}-{room}").write_bytes(bytes([size, room]) + doc)


if __name__ == "__main__":
    main(sys.argv)
