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
