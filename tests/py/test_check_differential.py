"""run_check against python-ags4 1.2.0's check_file on the shared corpus.

For the rules both implement, the (rule, line) pairs of every file must agree.
Every file where they differ is listed in DIFFERENCES with the labels that
differ and the reason; an entry that no longer differs fails too, so the table
stays the contract. Extend RULES as more rules are built.

python-ags4's answers never depend on our build: they are stored by file hash
(tools/python_ags4_answers.py makes them). A file the store does not know is
checked by python-ags4 now, so a grown corpus is still compared whole; a store
made by another python-ags4 than the installed one fails the test, since its
answers would no longer be the installed peer's and checking every file live
would quietly cost minutes of every run.
"""
import sys

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "tools"))
import python_ags4_answers as peer  # noqa: E402

# Rules compared. Rule 6 is left out: python-ags4 has no Rule 6.
RULES = ["1", "2", "2a", "2b", "3", "4", "5", "7", "8", "9", "10a", "10b", "10c", "11a", "11b", "11c", "13", "14",
         "15", "16", "17", "18", "19", "19a", "19b", "20"]
LABELS = {"AGS Format Rule " + r for r in RULES}

BOM = "python-ags4 reads the byte-order mark as part of line 1 and reports Rules 3 and 5 there"
ON_DISK = ("python-ags4 always looks for the FILE folder beside the file (line '-'); run_check does that only "
           "with check_files=True, which this comparison leaves off")
NO_TABLES = ("python-ags4 cannot build its tables from this file and skips the table rules; here the file parses "
             "and the missing TRAN, UNIT, TYPE and ABBR groups are reported")
DIGITS = "python-ags4 accepts digits in group codes and heading prefixes; Rule 19 / 19b here allow A-Z only"

# file name -> (labels whose (rule, line) pairs differ, "parse" when only one side reads the file; reason)
DIFFERENCES = {
    "python-ags4-tests": {
        "4.1-rule10-7.ags": ({"AGS Format Rule 19", "AGS Format Rule 19b"}, DIGITS),
        "4.1-rule10-8.ags": ({"AGS Format Rule 19", "AGS Format Rule 19b"}, DIGITS),
        "4.1-rule19-2.ags": ({"AGS Format Rule 19b"}, "a lower-case prefix also fails the GROUP_FIELD form here; "
                             "python-ags4 reports it under 19a only"),
        "4.1-rule19a-2.ags": ({"AGS Format Rule 19b"}, "a '-' in the field also fails the GROUP_FIELD form here; "
                              "python-ags4 reports it under 19a only"),
        "4.1-rule20-1.ags": ({"AGS Format Rule 20"}, ON_DISK),
        "4.1-rule20-2.ags": ({"AGS Format Rule 20"}, ON_DISK),
        "4.1-rule20-3.ags": ({"AGS Format Rule 20"}, ON_DISK),
        "4.1-rule20OK.ags": ({"AGS Format Rule 20"}, ON_DISK),
        "4.1-rule8-2.ags": ({"AGS Format Rule 10c"}, "python-ags4 holds LLPL's TYPE row (line 68) against SAMP "
                            "as if it were a DATA row; here only DATA rows need a parent"),
        "DuplicateGroups.ags": ({"AGS Format Rule 2", "AGS Format Rule 16"},
                                "python-ags4 refuses the repeated SAMP group of line 42 (a process error, not a rule) "
                                "and skips the table rules; here the repetition is a Rule 2 error on line 42 and the "
                                "missing ABBR group is reported"),
        "Invalid_TRAN_AGS.ags": ({"AGS Format Rule 20"}, ON_DISK),
        "Row_with_missing_field.ags": ({"AGS Format Rule 14", "AGS Format Rule 15", "AGS Format Rule 17"}, NO_TABLES),
        "UnsortedGroups.ags": ({"AGS Format Rule 20"}, ON_DISK),
        "4.1-rule2b1.ags": ({"AGS Format Rule 2b"}, "without a UNIT row the TYPE row's place is not judged here; "
                            "python-ags4 also reports the TYPE row"),
        "4.1-rule6_1.ags": ({"parse"}, "a tab-separated file has no GROUP row here (not_ags4); python-ags4 reads "
                            "each line as one field"),
        "4.1-rule6_2.ags": ({"AGS Format Rule 3", "AGS Format Rule 4", "AGS Format Rule 5"},
                            "a quoted field holding a line break is one record here (Rule 6); python-ags4 splits "
                            "it into two broken lines"),
        "AGS3.ags": ({"parse"}, "an AGS3 file is refused here (unsupported_edition); python-ags4 reports Rule 3"),
        "DuplicateHeaders.ags": ({"AGS Format Rule 7", "AGS Format Rule 9", "AGS Format Rule 20"},
                                 "python-ags4 renames the repeated heading and reports the renamed one under Rules "
                                 "7 and 9, on a wrong line; and " + ON_DISK),
        "EmptyFile.ags": ({"parse"}, "an empty file is not AGS4 here (not_ags4); python-ags4 reports nothing"),
        "File_with_BOM.ags": ({"AGS Format Rule 3", "AGS Format Rule 5"}, BOM),
    },
    "real": {
        "19-0951_PFAS2_AGS_20200730.ags": ({"AGS Format Rule 3", "AGS Format Rule 5"}, BOM),
        "F7428.ags": ({"AGS Format Rule 3", "AGS Format Rule 5"}, BOM),
        "River Roch Flood Alleviation Scheme.ags": (
            {"AGS Format Rule 1", "AGS Format Rule 2a", "AGS Format Rule 3", "AGS Format Rule 4",
             "AGS Format Rule 5", "AGS Format Rule 7", "AGS Format Rule 9", "AGS Format Rule 10b",
             "AGS Format Rule 18"},
            "quoted fields hold line feeds: here each is one record (Rule 6); python-ags4 splits them into broken "
            "lines under Rules 2a, 3, 4 and 5 and then skips Rules 7, 9, 10b and 18; characters 128-255 are FYI "
            "notes here and Rule 1 errors there"),
    },
}


def ours(native, path):
    r = native.run_check(path=str(path))
    if not r["ok"]:
        return None
    return {(f["rule"], f["line"]) for f in r["findings"] if f["rule"] in LABELS}


@pytest.fixture(scope="module")
def theirs():
    version, stored = peer.stored_answers()
    installed = peer.installed_version()
    if installed is not None and installed != version:
        pytest.fail(f"the stored answers are python-ags4 {version}'s and {installed} is installed: "
                    "run tools/python_ags4_answers.py to store the installed version's")

    def answer(path):
        """python-ags4's (rule, line) pairs for the compared rules, or None where it cannot read the file."""
        key = peer.file_key(path)
        if key in stored:
            found = stored[key]
        elif installed is None:
            pytest.skip(f"python-ags4 is not installed and no answer is stored for {path.name}")
        else:
            found = peer.check_now(path)
        if found is None:
            return None
        return {(label, None if line == peer.NO_LINE else line)
                for label, lines in found.items() if label in LABELS for line in lines}

    return answer


@pytest.mark.parametrize("folder", sorted(DIFFERENCES))
def test_rule_lines_agree_with_python_ags4(native, corpus, theirs, folder):
    mismatched = {}
    for path in sorted((corpus / folder).iterdir()):
        a, b = ours(native, path), theirs(path)
        if a is None or b is None:
            differing = set() if a is None and b is None else {"parse"}
        else:
            differing = {label for label, _ in a ^ b}
        if differing:
            mismatched[path.name] = differing
    expected = {name: labels for name, (labels, _reason) in DIFFERENCES[folder].items()}
    assert mismatched == expected


def test_stored_answers_are_what_python_ags4_says(corpus):
    # One file (python-ags4 takes seconds a file) whose answer holds runs of lines, single lines and
    # python-ags4's "-" for no line.
    pytest.importorskip("python_ags4")
    _version, stored = peer.stored_answers()
    path = corpus / "python-ags4-tests" / "4.1-rule8-5.ags"
    assert stored[peer.file_key(path)] == peer.check_now(path)
