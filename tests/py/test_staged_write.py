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

