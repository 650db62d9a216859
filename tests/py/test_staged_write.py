import os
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
