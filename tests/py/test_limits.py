"""Hostile conditions: memory exhaustion under an address-space limit, reads that block,
files beyond what can be parsed."""
import json
import os
import subprocess
import sys

import pytest

OOM_SCRIPT = r"""
import resource, sys
from quendril import _quendril_native as native
head = ('"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P"\r\n\r\n'
        '"GROUP","LOCA"\r\n"HEADING","LOCA_ID","LOCA_NATE","LOCA_REM"\r\n"UNIT","","m",""\r\n'
        '"TYPE","ID","2DP","X"\r\n')
data = (head + "".join('"DATA","BH%d","1.5","Clay with gravel"\r\n' % i for i in range(200000))).encode()
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
limit = size + int(sys.argv[1]) * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    native.run_check(data=data, include_warnings=True)
    native.parse_arrow(data=data)
    print("ok")
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc are Linux's")
@pytest.mark.address_space_limit
def test_memory_exhaustion_raises_memory_error_and_never_aborts():
    # Limits from "fails at once" to "nearly enough": allocation fails in
    # every phase, the engine's own allocations and the interpreter's alike.
    outcomes = set()
    for mib in (20, 60, 100, 140, 180, 220, 260, 300):
        run = subprocess.run([sys.executable, "-c", OOM_SCRIPT, str(mib)], capture_output=True, text=True,
                             env=dict(os.environ), timeout=120)
        assert run.returncode == 0, (mib, run.returncode, run.stderr[-2000:])
        assert run.stdout.strip() in ("ok", "MemoryError"), (mib, run.stdout, run.stderr[-2000:])
        outcomes.add(run.stdout.strip())
    assert "MemoryError" in outcomes


SAMPLE = b'"GROUP","PROJ"\r\n"HEADING","PROJ_ID"\r\n"UNIT",""\r\n"TYPE","ID"\r\n"DATA","P1"\r\n'

IMPORT_SCRIPT = r"""
def anonymous_bytes():
    total = 0
    for line in open("/proc/self/maps"):
        fields = line.split()
        if len(fields) < 6:
            start, end = (int(x, 16) for x in fields[0].split("-"))
            total += end - start
    return total
before = anonymous_bytes()
from quendril import _quendril_native as native
native.run_check(data=%r)
print(anonymous_bytes() - before)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
def test_importing_the_module_leaves_room_under_an_address_space_limit():
    # The module loads its allocator on a thread of its own, whose allocations
    # (the loading's) made the C library reserve it an arena: 64 MiB of address
    # space mapped for the life of the process, beside the allocator's first
    # segment (32 MiB), so that calls of 8 MiB the module made under `ulimit -v`
    # of 300 MB before raised MemoryError.
    run = subprocess.run([sys.executable, "-c", IMPORT_SCRIPT % SAMPLE], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    mapped_mib = int(run.stdout) / 2**20
    assert mapped_mib < 48, f"the import and a first call map {mapped_mib:.1f} MiB of anonymous address space"


FIFO_SCRIPT = r"""
import os, sys, threading, time
from quendril import _quendril_native as native
fifo, call = sys.argv[1], sys.argv[2]
reads = {
    "parse_primitives": lambda: native.parse_primitives(path=fifo)["ok"],
    "parse_arrow": lambda: native.parse_arrow(path=fifo)["ok"],
    "parse_compat_arrow": lambda: native.parse_compat_arrow(path=fifo)["ok"],
    "run_check": lambda: native.run_check(path=fifo)["ok"],
    "read_groups_raw": lambda: native.read_groups_raw(fifo)["order"] == ["PROJ"],
    "transport_pack": lambda: native.transport_pack(fifo, fifo + ".zst")["bytes"] > 0,
    "ags4_to_excel": lambda: native.ags4_to_excel(fifo, fifo + ".xlsx")["sheets_written"] == 1,
    "excel_to_ags4": lambda: native.excel_to_ags4(fifo, fifo + ".ags")["sheets_written"] == 1,
}
payload = %r
if call == "excel_to_ags4":
    payload = native.ags4_bytes_to_xlsx(payload)[0]
result = {}
reader = threading.Thread(target=lambda: result.setdefault("ok", reads[call]()))
reader.start()
# The reader now waits in open() for a writer; this thread must still run.
deadline = time.monotonic() + 0.3
spins = 0
while time.monotonic() < deadline:
    spins += 1
with open(fifo, "wb") as writer:
    writer.write(payload)
reader.join()
print(spins > 1000, result)
""" % SAMPLE


@pytest.mark.parametrize("call", ["parse_primitives", "parse_arrow", "parse_compat_arrow", "run_check",
                                  "read_groups_raw", "transport_pack", "ags4_to_excel", "excel_to_ags4"])
def test_a_blocked_read_leaves_other_threads_running(tmp_path, call):
    fifo = tmp_path / "pipe.ags"
    os.mkfifo(fifo)
    # In a child process: a read that held the interpreter lock would hang it for good.
    run = subprocess.run([sys.executable, "-c", FIFO_SCRIPT, str(fifo), call], capture_output=True, text=True,
                         env=dict(os.environ), timeout=60)
    assert run.stdout.strip() == "True {'ok': True}", run.stderr[-2000:]


SPAN = "file too large: decoded text exceeds the 4 GiB span space"
READ_LIMIT = "file too large: more than 4294967295 bytes"

# Every call that reads a path, a document or a dictionary (as UTF-16 when the case says so: a
# workbook, a transport source or a dictionary has a limit of its own), under an address-space
# limit set once everything is compiled and imported: the file's size alone must refuse it.
BEYOND_SCRIPT = r"""
import json, resource, sys
from quendril import _quendril_native as native
big, out, encoding = sys.argv[1], sys.argv[2], sys.argv[3:]
doc = {"path": big, "encoding": encoding[0]} if encoding else {"path": big}
sample = %r
calls = {
    "run_check": lambda: native.run_check(**doc),
    "fix_file": lambda: native.fix_file(**doc),
    "parse_primitives": lambda: native.parse_primitives(**doc),
    "parse_arrow": lambda: native.parse_arrow(**doc),
    "parse_compat_arrow": lambda: native.parse_compat_arrow(**doc),
    "read_groups_raw": lambda: native.read_groups_raw(big),
    "ags4_to_excel": lambda: native.ags4_to_excel(big, out),
    "excel_to_ags4": lambda: native.excel_to_ags4(big, out),
    "transport_pack": lambda: native.transport_pack(big, out),
    "transport_unpack": lambda: native.transport_unpack(big, out),
    "transport_lock": lambda: native.transport_lock(big, out, "pw"),
    "transport_unlock": lambda: native.transport_unlock(big, out, "pw"),
    "run_check dict_path": lambda: native.run_check(data=sample, dict_path=big),
    "fix_file dict_path": lambda: native.fix_file(data=sample, dict_path=big),
    "Sidecar.mint dict_path": lambda: native.Sidecar.mint(sample, "2024-01-01T00:00:00Z", dict_path=big),
}

def outcome(call):
    try:
        return call()
    except MemoryError:
        return "MemoryError"
    except Exception as e:
        return type(e).__name__ + ": " + str(e)

size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 128 * 2**20, size + 128 * 2**20))
print(json.dumps({name: outcome(call) for name, call in calls.items()}))
""" % SAMPLE


def refusals(big, workbook_source_limit=4294967295):
    """What each call of BEYOND_SCRIPT gives for a file too large for it; `ags4_to_excel` names the
    most bytes its AGS4 source may hold (a byte-order mark's bytes above the span space)."""
    not_ags4 = {"ok": False, "error_kind": "not_ags4", "exit_code": 4, "error": "not a parseable AGS4 file: " + SPAN}
    bad_dict = {"ok": False, "error_kind": "bad_dict", "exit_code": 5,
                "error": f"cannot read --dict {big}: {READ_LIMIT}"}
    transport = "RuntimeError: quendril error (exit 6): schema error: read: " + READ_LIMIT
    sheets = f"RuntimeError: quendril error (exit 6): schema error: read {big}: {READ_LIMIT}"
    return {
        "run_check": not_ags4, "fix_file": not_ags4, "parse_primitives": not_ags4, "parse_arrow": not_ags4,
        "parse_compat_arrow": not_ags4, "read_groups_raw": "ValueError: schema error: " + SPAN,
        "ags4_to_excel": sheets.replace(READ_LIMIT, f"file too large: more than {workbook_source_limit} bytes"),
        "excel_to_ags4": sheets, "transport_pack": transport,
        "transport_unpack": transport, "transport_lock": transport, "transport_unlock": transport,
        "run_check dict_path": bad_dict, "fix_file dict_path": bad_dict,
        "Sidecar.mint dict_path": f"ValueError: cannot read --dict {big}: {READ_LIMIT}"}


UTF8_MARK = b"\xef\xbb\xbf"
UTF16LE_MARK = b"\xff\xfe"


def beyond_outcomes(tmp_path, size, head, encoding):
    """What each call of BEYOND_SCRIPT gives for a sparse file of `size` bytes that begins with `head`."""
    big = tmp_path / "big.ags"
    with open(big, "wb") as f:
        f.write(head)
        f.truncate(size)  # sparse: no disk used
    args = [str(big), str(tmp_path / "out")] + ([encoding] if encoding else [])
    run = subprocess.run([sys.executable, "-c", BEYOND_SCRIPT, *args], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert not (tmp_path / "out").exists()
    return big, json.loads(run.stdout)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc are Linux's")
@pytest.mark.address_space_limit
@pytest.mark.parametrize("size, head, encoding, workbook_source_limit", [
    (2**32, b"", None, 2**32 - 1),  # one byte past the span space (4,294,967,295 bytes)
    (2**32 + 2, b"", None, 2**32 - 1),  # a byte-order mark's three bytes past it: a file without one cannot decode
    (2**32 + 4, b"", None, 2**32 - 1),
    (2**32 + 3, UTF8_MARK + SAMPLE, None, 2**32 + 2),  # one byte past the span space after its mark
    (2**33 - 1, b"", "utf-16le", 2**32 - 1),  # two bytes per decoded byte: one byte past twice the span space
    (2**33 + 1, b"", "utf-16le", 2**32 - 1),
    (2**33 + 1, UTF16LE_MARK, None, 2**33),  # UTF-16 by its mark: one byte past twice the span space after it
], ids=["2^32", "2^32+2", "2^32+4", "2^32+3 utf-8 mark", "2^33-1 utf-16le", "2^33+1 utf-16le",
        "2^33+1 utf-16 mark"])
def test_a_file_beyond_what_can_be_decoded_is_refused_from_its_size(tmp_path, size, head, encoding,
                                                                    workbook_source_limit):
    # Each call refuses in its own words before it reads more than a byte-order mark or maps
    # memory for the file: a document whose size alone is past the span space, as every file
    # past the limit of every read.
    big, outcomes = beyond_outcomes(tmp_path, size, head, encoding)
    assert outcomes == refusals(big, workbook_source_limit)


DOCUMENT_CALLS = ("run_check", "fix_file", "parse_primitives", "parse_arrow", "parse_compat_arrow",
                  "read_groups_raw", "ags4_to_excel")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc are Linux's")
@pytest.mark.address_space_limit
@pytest.mark.parametrize("size, head", [
    (2**32, UTF8_MARK + SAMPLE),  # the text after the mark: 4,294,967,293 bytes
    (2**32 + 2, UTF8_MARK + SAMPLE),  # exactly the span space after the mark
    (2**33, UTF16LE_MARK),  # twice the span space after a UTF-16 mark
], ids=["2^32 utf-8 mark", "2^32+2 utf-8 mark", "2^33 utf-16 mark"])
def test_a_file_whose_text_after_its_byte_order_mark_fits_is_read(tmp_path, size, head):
    # A byte-order mark is not text: every call that reads the file as a document goes on to read
    # it, which the address-space limit then stops (MemoryError); the other calls' limits are on
    # the file's bytes and stay.
    big, outcomes = beyond_outcomes(tmp_path, size, head, None)
    want = refusals(big)
    want.update(dict.fromkeys(DOCUMENT_CALLS, "MemoryError"))
    assert outcomes == want
