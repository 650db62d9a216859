import os
import pathlib
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures"
CORPUS = ROOT.parent / "shared" / "corpus"


@pytest.fixture(scope="session")
def native():
    from quendril import _quendril_native

    return _quendril_native


@pytest.fixture(scope="session")
def corpus():
    if not CORPUS.is_dir():
        pytest.skip("shared corpus not present")
    return CORPUS


@pytest.fixture(scope="session")
def fixtures():
    return FIXTURES


def pytest_configure(config):
    config.addinivalue_line("markers", "address_space_limit: runs the module under an address-space limit")
    config.addinivalue_line(
        "markers", "release_only(reason): runs in the passes over the wheel, not in the sanitizer pass (the reason says why)")


def pytest_collection_modifyitems(config, items):
    # Under AddressSanitizer (scripts/asan.sh preloads it) the module runs on the
    # system allocator and the sanitizer reserves memory of its own: an
    # address-space limit then tests the sanitizer, not us.
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        return
    skip = pytest.mark.skip(reason="address-space limits do not apply under AddressSanitizer")
    for item in items:
        if "address_space_limit" in item.keywords:
            item.add_marker(skip)
        release_only = item.get_closest_marker("release_only")
        if release_only is not None:
            item.add_marker(pytest.mark.skip(reason=release_only.kwargs["reason"]))


def other_thread_runs_during(call):
    """Calls `call()` while another thread counts; returns (its result, whether the count
    moved during the call). With a long switch interval nothing preempts the calling
    thread while it holds the interpreter lock, so the count moves only if the call
    lets the lock go."""
    counter = 0
    stop = False
    started = threading.Event()

    def spin():
        nonlocal counter
        started.set()
        while not stop:
            counter += 1

    old = sys.getswitchinterval()
    sys.setswitchinterval(2.0)
    t = threading.Thread(target=spin)
    try:
        t.start()
        started.wait()
        before = counter
        result = call()
        after = counter
    finally:
        stop = True
        t.join()
        sys.setswitchinterval(old)
    return result, after > before
