import os
import sys
import stat

import pytest

from quendril import _quendril_native as native


def test_writes_replaces_and_leaves_no_temporary(tmp_path):
    dest = tmp_path / "out.ags"
    native.staged_write(str(dest), b"one")
    dest.chmod(0o600)
    native.staged_write(str(dest), b"")
    assert dest.read_bytes() == b""
    assert stat.S_IMODE(dest.stat().st_mode) == 0o600
    assert os.listdir(tmp_path) == ["out.ags"]


def test_bare_file_name_goes_to_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    native.staged_write("bare.txt", b"x")
    assert (tmp_path / "bare.txt").read_bytes() == b"x"


@pytest.mark.parametrize(
    "make_path, exc",
    [
        (lambda d: str(d / "missing" / "f"), FileNotFoundError),
        (lambda d: str(d / "file.txt" / "f"), NotADirectoryError),
        (lambda d: str(d / "taken"), IsADirectoryError),
        (lambda d: str(d / "read-only" / "f"), PermissionError),
    ],
    ids=["missing-dir", "parent-is-file", "onto-directory", "read-only-dir"],
)
def test_failures_raise_the_matching_oserror_and_touch_nothing(tmp_path, make_path, exc):
    (tmp_path / "file.txt").write_bytes(b"keep")
    (tmp_path / "taken").mkdir()
    (tmp_path / "taken" / "inner").write_bytes(b"")
    ro = tmp_path / "read-only"
    ro.mkdir()
    ro.chmod(0o500)
    if exc is PermissionError and os.geteuid() == 0:
        pytest.skip("root ignores directory permissions")
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(exc) as info:
        native.staged_write(make_path(tmp_path), b"data")
    assert "(os error " in str(info.value)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "file.txt").read_bytes() == b"keep"


def test_nul_in_path_is_refused(tmp_path):
    with pytest.raises(ValueError, match="file name contained an unexpected NUL byte") as info:
        native.staged_write(str(tmp_path / "a\0b"), b"x")
    assert info.value.__notes__ == ["while processing 'path'"]
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link to another user needs root")
@pytest.mark.parametrize("target", ["../real.ags", "../missing.ags"], ids=["to-a-file", "dangling"])
def test_a_link_another_user_planted_in_a_shared_sticky_folder_is_not_followed(tmp_path, target):
    # As the kernel with fs.protected_symlinks=1 would refuse it, whatever this machine's setting.
    (tmp_path / "real.ags").write_bytes(b"old")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    link = shared / "out.ags"
    link.symlink_to(target)
    os.lchown(link, 54321, 54321)
    with pytest.raises(PermissionError) as info:
        native.staged_write(str(link), b"new")
    assert info.value.errno == 13
    assert str(info.value) == "destination is a symbolic link owned by another user in a shared sticky folder"
    src = tmp_path / "src.bin"
    src.write_bytes(b"data")
    with pytest.raises(RuntimeError, match="^quendril error \\(exit 6\\): schema error: write: destination is a "
                                           "symbolic link owned by another user in a shared sticky folder$"):
        native.transport_pack(str(src), str(link))
    assert (tmp_path / "real.ags").read_bytes() == b"old" and not (tmp_path / "missing.ags").exists()
    assert os.listdir(shared) == ["out.ags"] and link.is_symlink()
    # The writer's own link there is written through, as before.
    os.lchown(link, 0, 0)
    native.staged_write(str(link), b"new")
    assert (tmp_path / target[3:]).read_bytes() == b"new"


FOREIGN_FOLDER_LINK = ("a folder on the destination's path is a symbolic link owned by another user in a "
                       "shared sticky folder")


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link to another user needs root")
def test_another_users_link_to_a_folder_on_the_way_is_followed_by_no_writer(tmp_path, fixtures):
    # The kernel with fs.protected_symlinks=1 judges every link of a path, not only the last:
    # `shared/reports -> ../victim`, planted by another user, carries no writer into victim.
    pa = pytest.importorskip("pyarrow")
    victim = tmp_path / "victim"
    victim.mkdir()
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    link = shared / "reports"
    link.symlink_to("../victim")
    os.lchown(link, 54321, 54321)
    src = str(fixtures / "rules" / "valid_4_1_1.ags")
    frame, book = str(tmp_path / "in.zst"), str(tmp_path / "in.xlsx")
    native.transport_pack(src, frame)
    native.ags4_to_excel(src, book)
    writers = {
        "staged_write": lambda dest: native.staged_write(dest, b"new"),
        "transport_pack": lambda dest: native.transport_pack(src, dest),
        "transport_unpack": lambda dest: native.transport_unpack(frame, dest),
        "transport_lock": lambda dest: native.transport_lock(src, dest, "pw", log_n=2),
        "emit_ags4_compat_to_path": lambda dest: native.emit_ags4_compat_to_path(
            [("ZZZZ", pa.table({"ZZZZ_A": ["x"]}))], dest),
        "ags4_to_excel": lambda dest: native.ags4_to_excel(src, dest),
        "excel_to_ags4": lambda dest: native.excel_to_ags4(book, dest),
    }
    for name, write in writers.items():
        (victim / "report").write_bytes(b"old")
        with pytest.raises((PermissionError, RuntimeError)) as info:
            write(str(link / "report"))
        assert FOREIGN_FOLDER_LINK in str(info.value), name
        assert (victim / "report").read_bytes() == b"old", name
        assert os.listdir(victim) == ["report"], name
    with pytest.raises(PermissionError) as info:
        native.staged_write(str(link / "report"), b"new")
    assert (info.value.errno, str(info.value)) == (13, FOREIGN_FOLDER_LINK)
    # The writer's own link there is followed, as the kernel would.
    os.lchown(link, 0, 0)
    native.staged_write(str(link / "report"), b"new")
    assert (victim / "report").read_bytes() == b"new"


# ---- what a kill leaves behind ---------------------------------------------------------

# Ends the process, as a kill would, when it is about to give the destination named by
# QDL_KILL_AT its new bytes: at the rename over an existing file, at the link of a new one.
# The writers name the destination in its folder's descriptor, by its last part alone.
KILL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
static void kill_if_destination(const char *path) {
  const char *at = getenv("QDL_KILL_AT");
  if (!at || !path) return;
  const char *name = strrchr(at, '/');
  if (strcmp(path, at) == 0 || (name && strcmp(path, name + 1) == 0)) raise(SIGKILL);
}
int rename(const char *from, const char *to) {
  kill_if_destination(to);
  int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}
int renameat(int fromfd, const char *from, int tofd, const char *to) {
  kill_if_destination(to);
  int (*real)(int, const char *, int, const char *) =
      (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  return real(fromfd, from, tofd, to);
}
int linkat(int fd, const char *from, int newfd, const char *to, int flags) {
  kill_if_destination(to);
  int (*real)(int, const char *, int, const char *, int) =
      (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
  return real(fd, from, newfd, to, flags);
}
"""

WRITERS = {
    # name: (the call in a child process, given src and dest; the temporary file's name)
    "staged_write": ("native.staged_write(dest, open(src, 'rb').read())",
                     rf"\.quendril-build-\d+-\d{{1,9}}\.tmp"),
    "transport_pack": ("native.transport_pack(src, dest)", r"\.quendril-transport-[A-Za-z0-9]{6}\.tmp"),
    "emit_ags4_compat_to_path": (
        "import pyarrow as pa; native.emit_ags4_compat_to_path([('ZZZZ', pa.table({'ZZZZ_A': ['x']}))], dest)",
        r"\.quendril-compat-[A-Za-z0-9]{6}\.tmp"),
    "ags4_to_excel": ("native.ags4_to_excel(src, dest)", rf"\.quendril-build-\d+-\d{{1,9}}\.tmp"),
}


@pytest.fixture(scope="module")
def kill_shim(tmp_path_factory):
    import shutil
    import subprocess

    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the kill shim")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(KILL_SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c"), "-ldl"],
                   check=True)
    return str(folder / "shim.so")


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_kill_at_the_rename_leaves_the_complete_new_file_under_its_temporary_name(tmp_path, kill_shim,
                                                                                      writer, fixtures):
    # What README.md ("Files it writes") promises: the destination holds its old bytes or all of
    # the new ones; over an existing file at most one complete temporary file of the named form
    # is left beside it, and a new destination leaves nothing else.
    import re
    import subprocess

    call, temp_name = WRITERS[writer]
    src = fixtures / "rules" / "valid_4_1_1.ags"
    out = tmp_path / "out"
    out.mkdir()
    dest = out / "dest.bin"
    script = f"import sys; from quendril import _quendril_native as native; src, dest = sys.argv[1:]; {call}"
    env = dict(os.environ, QDL_KILL_AT=str(dest),
               LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), kill_shim])))

    def run():
        return subprocess.run([sys.executable, "-c", script, str(src), str(dest)], env=env, capture_output=True,
                              timeout=120)

    # A new destination: killed at the link that names it, nothing is left at all.
    assert run().returncode == -9
    assert os.listdir(out) == []
    # An existing destination: it keeps its bytes, and the new file waits complete beside it.
    dest.write_bytes(b"old")
    assert run().returncode == -9
    assert dest.read_bytes() == b"old"
    left = sorted(set(os.listdir(out)) - {"dest.bin"})
    assert len(left) == 1 and re.fullmatch(temp_name, left[0]), left
    del env["QDL_KILL_AT"]
    dest.unlink()
    finished = run()
    assert finished.returncode == 0, finished.stderr
    # Complete: the same as a finished write, but for the time a workbook records it was made
    # (which can also change its compressed size).
    assert written_content(out / left[0]) == written_content(dest)


def written_content(path):
    import zipfile

    if not zipfile.is_zipfile(path):
        return path.read_bytes()
    with zipfile.ZipFile(path) as book:
        return {name: book.read(name) for name in book.namelist() if name != "docProps/core.xml"}
