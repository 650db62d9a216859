"""The on-disk FILE check (run_check with check_files=True).

Each test lays out a FILE folder in a temporary directory beside a copy of the
valid document with a FILE group appended (its DATA rows start at line 47).
Declared paths that could leave the FILE folder are reported for their row and
never looked at; the strace test checks the second half of that promise.
"""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from ags_text import crlf, group

R20 = "AGS Format Rule 20"
NO_FOLDER = ("Sidecar 'FILE' folder not found next to the AGS4 file; files declared in the FILE group cannot be "
             "located on disk.")
TAIL = "; attached files must lie inside the FILE folder."


def write_doc(fixtures, folder, rows, with_file_group=True):
    text = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    if with_file_group:
        text += crlf("", *group("FILE", ["FILE_FSET", "FILE_NAME", "FILE_DESC"], rows))
    path = folder / "site.ags"
    path.write_bytes(text.encode())
    return path


def touch(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x")


def rule20(native, path):
    r = native.run_check(path=str(path), check_files=True)
    assert r["ok"], r
    return [(f["line"], f["group"], f["desc"]) for f in r["findings"] if f["rule"] == R20]


def missing_folder(fset):
    return "Declared FILE_FSET sub-folder 'FILE/%s' is missing on disk." % fset


def missing_file(fset, name):
    return "Declared file 'FILE/%s/%s' is missing on disk." % (fset, name)


def refused_folder(fset, reason):
    return "Declared FILE_FSET sub-folder 'FILE/%s' was not looked for on disk: %s%s" % (fset, reason, TAIL)


def refused_file(fset, name, reason):
    return "Declared file 'FILE/%s/%s' was not looked for on disk: %s%s" % (fset, name, reason, TAIL)


def test_nothing_without_a_file_group(native, fixtures, tmp_path):
    assert rule20(native, write_doc(fixtures, tmp_path, [], with_file_group=False)) == []


@pytest.mark.parametrize("make", [lambda p: None, lambda p: touch(p / "FILE")], ids=["absent", "a regular file"])
def test_no_folder_is_one_finding_without_a_line(native, fixtures, tmp_path, make):
    make(tmp_path)
    path = write_doc(fixtures, tmp_path, [("S1", "a.pdf", ""), ("S2", "b.pdf", "")])
    assert rule20(native, path) == [(None, "FILE", NO_FOLDER)]


def test_declared_sets_and_files(native, fixtures, tmp_path):
    files = tmp_path / "FILE"
    touch(files / "S1" / "a.pdf")
    touch(files / "S1" / "sub" / "name.pdf")
    (files / "S1" / "folder.pdf").mkdir()
    touch(files / "S 2" / "b.pdf")
    touch(files / "deep" / "set" / "c.pdf")
    rows = [
        ("S1", "a.pdf", ""),            # found
        ("S1", "sub\\name.pdf", ""),    # backslashes separate parts too
        ("S1", "sub/name.pdf", ""),
        ("S1", "folder.pdf", ""),       # a folder where a file is expected
        ("S1", "sub/", ""),             # a final separator never names a file
        ("S9", "a.pdf", ""),            # set folder missing: that finding only
        ("", "a.pdf", ""),              # no set: nothing
        ("S1", "", ""),                 # no name: the set folder alone
        ("S 2", "b.pdf", ""),
        ("deep/set", "c.pdf", ""),
        ("S1", "A.PDF", ""),
    ]
    assert rule20(native, write_doc(fixtures, tmp_path, rows)) == [
        (50, "FILE", missing_file("S1", "folder.pdf")),
        (51, "FILE", missing_file("S1", "sub/")),
        (52, "FILE", missing_folder("S9")),
        (57, "FILE", missing_file("S1", "A.PDF")),
    ]


def test_paths_that_leave_the_folder_are_refused(native, fixtures, tmp_path):
    outside = tmp_path / "elsewhere"
    touch(outside / "secret.pdf")
    files = tmp_path / "FILE"
    touch(files / "S1" / "real.pdf")
    os.symlink("../elsewhere", files / "S2")                                   # a set folder linking out
    os.symlink(str(outside / "secret.pdf"), files / "S1" / "abs_out.pdf")      # absolute link out
    os.symlink("../../elsewhere", files / "S1" / "up")                         # a folder link out
    os.symlink("../S1/real.pdf", files / "S1" / "rel_in.pdf")                  # relative link, inside
    os.symlink(str(files / "S1" / "real.pdf"), files / "S1" / "abs_in.pdf")    # absolute link, inside
    os.symlink("loop_b", files / "S1" / "loop_a")
    os.symlink("loop_a", files / "S1" / "loop_b")
    rows = [
        ("../elsewhere", "secret.pdf", ""),
        ("/" + str(outside).lstrip("/"), "secret.pdf", ""),
        ("S1//x", "a.pdf", ""),
        ("S2", "secret.pdf", ""),
        ("S1", "../../elsewhere/secret.pdf", ""),
        ("S1", "..\\..\\elsewhere\\secret.pdf", ""),
        ("S1", str(outside / "secret.pdf"), ""),
        ("S1", "sub//real.pdf", ""),
        ("S1", "abs_out.pdf", ""),
        ("S1", "up/secret.pdf", ""),
        ("S1", "rel_in.pdf", ""),
        ("S1", "abs_in.pdf", ""),
        ("S1", "loop_a", ""),
        ("S1", "./real.pdf", ""),
    ]
    link_out = "a symbolic link on the path leads outside the FILE folder"
    assert rule20(native, write_doc(fixtures, tmp_path, rows)) == [
        (47, "FILE", refused_folder("../elsewhere", "the path has a '..' part")),
        (48, "FILE", refused_folder(str(outside), "the path is absolute")),
        (49, "FILE", refused_folder("S1//x", "the path has an empty part")),
        (50, "FILE", refused_folder("S2", link_out)),
        (51, "FILE", refused_file("S1", "../../elsewhere/secret.pdf", "the path has a '..' part")),
        (52, "FILE", refused_file("S1", "..\\..\\elsewhere\\secret.pdf", "the path has a '..' part")),
        (53, "FILE", refused_file("S1", str(outside / "secret.pdf"), "the path is absolute")),
        (54, "FILE", refused_file("S1", "sub//real.pdf", "the path has an empty part")),
        (55, "FILE", refused_file("S1", "abs_out.pdf", link_out)),
        (56, "FILE", refused_file("S1", "up/secret.pdf", link_out)),
        (59, "FILE", missing_file("S1", "loop_a")),
    ]


def test_a_nul_in_a_declared_path_is_refused(native, fixtures, tmp_path):
    touch(tmp_path / "FILE" / "S1" / "a.pdf")
    path = write_doc(fixtures, tmp_path, [("S1\0", "a.pdf", ""), ("S1", "a.pdf\0.txt", "")])
    assert rule20(native, path) == [
        (47, "FILE", refused_folder("S1\0", "the path holds a NUL character")),
        (48, "FILE", refused_file("S1", "a.pdf\0.txt", "the path holds a NUL character")),
    ]


def test_the_folder_is_looked_for_beside_a_relative_path(native, fixtures, tmp_path, monkeypatch):
    touch(tmp_path / "FILE" / "S1" / "a.pdf")
    write_doc(fixtures, tmp_path, [("S1", "a.pdf", ""), ("S1", "b.pdf", "")])
    monkeypatch.chdir(tmp_path)
    assert rule20(native, "site.ags") == [(48, "FILE", missing_file("S1", "b.pdf"))]


def test_check_files_needs_a_path(native, fixtures):
    text = (fixtures / "rules" / "valid_4_1_1.ags").read_bytes().decode()
    r = native.run_check(text=text, check_files=True)
    assert (r["ok"], r["error_kind"], r["exit_code"]) == (False, "world_check_requires_source", 5)


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace not installed")
def test_nothing_outside_the_folder_is_probed(native, fixtures, tmp_path):
    outside = tmp_path / "elsewhere-7f3a"
    touch(outside / "secret.pdf")
    files = tmp_path / "FILE"
    (files / "S1").mkdir(parents=True)
    os.symlink("../elsewhere-7f3a", files / "S2")
    os.symlink(str(outside / "secret.pdf"), files / "S1" / "abs_out.pdf")
    os.symlink("../../elsewhere-7f3a", files / "S1" / "up")
    rows = [("../elsewhere-7f3a", "secret.pdf", ""), (str(outside), "secret.pdf", ""), ("S2", "secret.pdf", ""),
            ("S1", "../../elsewhere-7f3a/secret.pdf", ""), ("S1", str(outside / "secret.pdf"), ""),
            ("S1", "abs_out.pdf", ""), ("S1", "up/secret.pdf", "")]
    path = write_doc(fixtures, tmp_path, rows)
    package_root = os.path.dirname(os.path.dirname(native.__file__))
    script = textwrap.dedent(f"""
        from quendril import _quendril_native as native
        r = native.run_check(path={str(path)!r}, check_files=True)
        assert sum(f["rule"] == "AGS Format Rule 20" for f in r["findings"]) == 7, r["findings"]
    """)
    log = tmp_path / "strace.log"
    env = dict(os.environ, PYTHONPATH=package_root + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=%file", "-o", str(log), sys.executable, "-c", script],
                          env=env, capture_output=True, text=True)
    if proc.returncode != 0 and "ptrace" in proc.stderr:
        pytest.skip("ptrace not permitted here")
    assert proc.returncode == 0, proc.stderr
    probed = []
    for line in log.read_text().splitlines():
        m = re.match(r'\d+\s+(\w+)\((?:AT_FDCWD, |-?\d+, )?"([^"]*)"', line)
        if m and "elsewhere-7f3a" in m.group(2):
            probed.append(line)
    assert probed == []


def test_absolute_links_inside_count_even_when_the_folder_is_reached_through_a_link(native, fixtures, tmp_path):
    real = tmp_path / "real"
    touch(real / "FILE" / "S1" / "a.pdf")
    os.symlink("real", tmp_path / "alias")
    os.symlink(str(real / "FILE" / "S1" / "a.pdf"), real / "FILE" / "S1" / "b.pdf")
    write_doc(fixtures, real, [("S1", "b.pdf", "")])
    assert rule20(native, tmp_path / "alias" / "site.ags") == []
