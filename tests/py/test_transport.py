"""The transport functions: pack, unpack, lock and unlock over files and bytes; their arguments,
figures and failures, staged destinations, and other zstd and age tools reading what they write
and being read by them."""
import hashlib
import os
import pathlib
import random
import stat
import subprocess
import sys
import threading

import pytest

from quendril import _quendril_native as native

ENVELOPES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "envelopes"
PEERS = ENVELOPES / "peers.py"
# The plaintext and passphrase of the committed envelopes and frames (peers.py holds the same).
FIXTURE_TEXT = b'"GROUP","PROJ"\r\n"HEADING","PROJ_ID","PROJ_NAME"\r\n"DATA","P-1","Sealed elsewhere"\r\n'
FIXTURE_PASSPHRASE = "correct horse battery staple"

PASSWORD = "Tr0ub4dor & 3, une phrase secr\u00e8te"
FAST = 2  # a work factor that keeps scrypt cheap in tests
CHUNK = 64 * 1024  # the envelope's payload chunk


def sample(n, seed=1):
    """Stretches of noise between runs a compressor shortens: neither all noise nor all repeats."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += rng.randbytes(512) + bytes([97 + len(out) % 7]) * 512
    return bytes(out[:n])


def quendril_error(code, text):
    return f"quendril error (exit {code}): {text}"


def schema(text):
    return quendril_error(6, "schema error: " + text)


def work_factor(envelope):
    """The scrypt work factor on an envelope's stanza line ("-> scrypt SALT N")."""
    return int(envelope.split(b"\n")[1].split()[-1])


def run_peer(*args):
    """Runs peers.py; skips when the tool is not installed."""
    run = subprocess.run([sys.executable, str(PEERS), *map(str, args)], capture_output=True, text=True, timeout=120)
    if run.returncode == 77:
        pytest.skip(run.stderr.strip())
    assert run.returncode == 0, run.stderr[-2000:]


def zero_frame(size, declared=False):
    """A zstd frame of `size` zero bytes made by hand of RLE blocks of 128 KiB, four bytes each: a
    small input that unpacks to a large output. With `declared`, its header states the size."""
    block = 128 * 1024
    header = b"\x28\xb5\x2f\xfd" + (bytes([0xC0, 0x38]) + size.to_bytes(8, "little") if declared else b"\x00\x38")
    blocks = []
    while True:
        n = min(block, size)
        size -= n
        blocks.append((n << 3 | 1 << 1 | (size == 0)).to_bytes(3, "little") + b"\0")  # RLE of n zeros
        if size == 0:
            return header + b"".join(blocks)


TOO_LARGE = "file too large: more than 4294967295 bytes"


# ---- results -----------------------------------------------------------------------------------


@pytest.mark.parametrize("size", [0, 1, CHUNK + 1, 300_000])
def test_every_form_undoes_its_partner(size):
    data = sample(size, seed=size)
    assert native.transport_unpack_bytes(native.transport_pack_bytes(data)) == data
    envelope = native.transport_lock_bytes(data, PASSWORD, log_n=FAST)
    assert native.transport_unlock_bytes(envelope, PASSWORD) == data


@pytest.mark.parametrize("size", [0, 5, 300_000])
def test_file_forms_restore_the_file_and_report_their_figures(tmp_path, size):
    data = sample(size, seed=7)
    src = tmp_path / "site.ags"
    src.write_bytes(data)
    paths = {name: str(tmp_path / name) for name in ("packed", "unpacked", "locked", "unlocked")}

    packed = native.transport_pack(str(src), paths["packed"])
    locked = native.transport_lock(str(src), paths["locked"], PASSWORD, log_n=FAST)
    unpacked = native.transport_unpack(paths["packed"], paths["unpacked"])
    unlocked = native.transport_unlock(paths["locked"], paths["unlocked"], PASSWORD)

    for name, result in [("packed", packed), ("locked", locked)]:
        assert list(result) == ["bytes", "ratio", "elapsed_s"]
        written = os.path.getsize(paths[name])
        assert result["bytes"] == written
        # The ratio divides by the source's size, or by 1 for an empty source.
        assert result["ratio"] == written / max(size, 1)
    for name, result in [("unpacked", unpacked), ("unlocked", unlocked)]:
        assert list(result) == ["bytes", "elapsed_s"]
        assert result["bytes"] == size
        assert pathlib.Path(paths[name]).read_bytes() == data
    for result in (packed, locked, unpacked, unlocked):
        assert type(result["bytes"]) is int
        assert type(result["elapsed_s"]) is float and result["elapsed_s"] >= 0.0
    assert type(packed["ratio"]) is float
    # The file form writes exactly the frame the byte form makes.
    assert pathlib.Path(paths["packed"]).read_bytes() == native.transport_pack_bytes(data)
    assert native.transport_unlock_bytes(pathlib.Path(paths["locked"]).read_bytes(), PASSWORD) == data


def test_level_is_nine_unless_given():
    data = sample(200_000)
    assert native.transport_pack_bytes(data) == native.transport_pack_bytes(data, 9)
    assert native.transport_pack_bytes(data, level=1) != native.transport_pack_bytes(data)
    # Levels beyond zstd's range are zstd's to clamp; negative levels are its fast modes.
    for level in (-(2**31), -5, 0, 22, 2**31 - 1):
        assert native.transport_unpack_bytes(native.transport_pack_bytes(data, level)) == data


@pytest.mark.parametrize("extra", [{}, {"log_n": None}, {"log_n": FAST}])
def test_the_work_factor_is_eighteen_unless_given(extra):
    envelope = native.transport_lock_bytes(b"x", "pw", **extra)
    assert work_factor(envelope) == (extra.get("log_n") or 18)


def test_subclasses_of_str_and_bytes_are_accepted(tmp_path):
    class Text(str):
        pass

    class Data(bytes):
        pass

    (tmp_path / "in").write_bytes(b"abc")
    native.transport_pack(Text(tmp_path / "in"), Text(tmp_path / "out"), 3)
    assert native.transport_unpack_bytes(Data((tmp_path / "out").read_bytes())) == b"abc"
    envelope = native.transport_lock_bytes(Data(b"abc"), Text("pw"), log_n=FAST)
    assert native.transport_unlock_bytes(envelope, "pw") == b"abc"


# ---- argument errors: raised before any work, with the argument named ---------------------------


ARG_ERRORS = [
    (lambda s, d: native.transport_pack_bytes(bytearray(b"a")), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "data"),
    (lambda s, d: native.transport_unpack_bytes(memoryview(b"a")), TypeError,
     "'memoryview' object is not an instance of 'bytes'", "data"),
    (lambda s, d: native.transport_lock_bytes("text", "pw"), TypeError,
     "'str' object is not an instance of 'bytes'", "data"),
    (lambda s, d: native.transport_pack(pathlib.Path(s), d), TypeError,
     "'PosixPath' object is not an instance of 'str'", "src"),
    (lambda s, d: native.transport_unpack(s, None), TypeError, "'None' is not an instance of 'str'", "dest"),
    (lambda s, d: native.transport_pack(s + "\0x", d), ValueError, "file name contained an unexpected NUL byte", "src"),
    (lambda s, d: native.transport_lock(s, d + "\0", "pw"), ValueError,
     "file name contained an unexpected NUL byte", "dest"),
    (lambda s, d: native.transport_pack_bytes(b"", None), TypeError, "'None' is not an instance of 'int'", "level"),
    (lambda s, d: native.transport_pack(s, d, 1.0), TypeError, "'float' object is not an instance of 'int'", "level"),
    (lambda s, d: native.transport_pack_bytes(b"", 2**31), OverflowError,
     "out of range integral type conversion attempted", "level"),
    (lambda s, d: native.transport_lock_bytes(b"", "pw", -(2**31) - 1), OverflowError,
     "out of range integral type conversion attempted", "level"),
    (lambda s, d: native.transport_lock_bytes(b"", "pw", log_n=256), OverflowError,
     "out of range integral type conversion attempted", "log_n"),
    (lambda s, d: native.transport_lock(s, d, "pw", log_n=-1), OverflowError,
     "out of range integral type conversion attempted", "log_n"),
    (lambda s, d: native.transport_unlock_bytes(b"", b"pw"), TypeError,
     "'bytes' object is not an instance of 'str'", "password"),
    (lambda s, d: native.transport_unlock(s, d, None), TypeError, "'None' is not an instance of 'str'", "password"),
    (lambda s, d: native.transport_lock_bytes(b"", "pw\ud800"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 2: surrogates not allowed", "password"),
    (lambda s, d: native.transport_unlock_bytes(b""), TypeError,
     "transport_unlock_bytes() missing 1 required positional argument: 'password'", None),
    (lambda s, d: native.transport_lock(s, d, "pw", 9, None, 1), TypeError,
     "transport_lock() takes from 3 to 5 positional arguments but 6 were given", None),
]


@pytest.mark.parametrize("call, error, message, note", ARG_ERRORS)
def test_argument_errors_name_the_argument_and_touch_nothing(tmp_path, call, error, message, note):
    (tmp_path / "src").write_bytes(b"source")
    with pytest.raises(error) as info:
        call(str(tmp_path / "src"), str(tmp_path / "dest"))
    assert type(info.value) is error
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    assert os.listdir(tmp_path) == ["src"]


# ---- engine failures: RuntimeError "quendril error (exit N): ..." ---------------------------------


def test_failures_of_the_byte_forms():
    frame = native.transport_pack_bytes(b"payload")
    envelope = native.transport_lock_bytes(b"payload", "right", log_n=FAST)
    nonce_end = envelope.index(b"\n", envelope.index(b"\n---") + 1) + 1 + 16  # the header and the nonce
    cases = [
        (lambda: native.transport_unpack_bytes(b""), schema("zstd decode: incomplete frame")),
        (lambda: native.transport_unpack_bytes(frame[:-1]), schema("zstd decode: incomplete frame")),
        (lambda: native.transport_unpack_bytes(b"plain text"), schema("zstd decode: Unknown frame descriptor")),
        (lambda: native.transport_unpack_bytes(frame + b"trailing"), schema("zstd decode: Unknown frame descriptor")),
        (lambda: native.transport_unlock_bytes(envelope, "wrong"),
         schema("age decrypt (wrong password?): Decryption failed")),
        (lambda: native.transport_unlock_bytes(envelope[:nonce_end], "right"), schema("age read: age file is truncated")),
        (lambda: native.transport_unlock_bytes(envelope[:-1], "right"),
         schema("age read: payload chunk 0 failed authentication")),
        # A packed frame is not an envelope; an input that ends inside the header is cut short.
        (lambda: native.transport_unlock_bytes(native.transport_pack_bytes(sample(10_000)), "right"),
         schema("age open: Header is invalid")),
        (lambda: native.transport_unlock_bytes(b"age-encryption.org/v1\n", "right"),
         schema("age open: failed to fill whole buffer")),
        (lambda: native.transport_unlock_bytes((ENVELOPES / "age_cli_x25519.age").read_bytes(), "pw"),
         schema("file is encrypted to a key recipient, not a passphrase")),
        (lambda: native.transport_unlock_bytes((ENVELOPES / "age_cli_armored.age").read_bytes(), FIXTURE_PASSPHRASE),
         schema("age open: Header is invalid")),
        (lambda: native.transport_lock_bytes(b"x", "pw", log_n=0),
         schema("age work_factor: scrypt log_n must be 1..=20, got 0")),
        (lambda: native.transport_lock_bytes(b"x", "pw", log_n=21),
         schema("age work_factor: scrypt log_n must be 1..=20, got 21")),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError
        assert str(info.value) == message


def test_failures_of_the_file_forms(tmp_path):
    (tmp_path / "in.ags").write_bytes(b"data")
    (tmp_path / "folder").mkdir()
    os.symlink(tmp_path / "gone", tmp_path / "broken")
    garbage = tmp_path / "garbage.zst"
    garbage.write_bytes(b"not a frame")
    cases = [
        # A missing source is exit 3 with the path exactly as passed, relative or not.
        (lambda: native.transport_pack("no/such.ags", str(tmp_path / "o")),
         quendril_error(3, "file not found: no/such.ags")),
        (lambda: native.transport_unlock(str(tmp_path / "broken"), str(tmp_path / "o"), "pw"),
         quendril_error(3, f"file not found: {tmp_path}/broken")),
        (lambda: native.transport_unpack(str(tmp_path / "in.ags" / "x"), str(tmp_path / "o")),
         quendril_error(3, f"file not found: {tmp_path}/in.ags/x")),
        (lambda: native.transport_pack(str(tmp_path / "folder"), str(tmp_path / "o")),
         schema("read: Is a directory (os error 21)")),
        (lambda: native.transport_unpack(str(garbage), str(tmp_path / "o")),
         schema("zstd decode: Unknown frame descriptor")),
        (lambda: native.transport_lock(str(tmp_path / "in.ags"), str(tmp_path / "o"), "pw", log_n=0),
         schema("age work_factor: scrypt log_n must be 1..=20, got 0")),
        # Destinations fail after the whole transform has run.
        (lambda: native.transport_pack(str(tmp_path / "in.ags"), str(tmp_path / "no" / "o")),
         schema("write: No such file or directory (os error 2)")),
        (lambda: native.transport_pack(str(tmp_path / "in.ags"), str(tmp_path / "folder")),
         schema("write: Is a directory (os error 21)")),
        (lambda: native.transport_pack(str(tmp_path / "in.ags"), "/dev/null"),
         schema("write: destination exists and is not a regular file")),
    ]
    before = sorted(os.listdir(tmp_path))
    for call, message in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError, "never an OSError"
        assert str(info.value) == message
    assert sorted(os.listdir(tmp_path)) == before, "no destination and no temporary file is left"
    assert os.listdir(tmp_path / "folder") == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_an_unreadable_source_is_a_read_failure_not_a_missing_file(tmp_path):
    src = tmp_path / "secret.ags"
    src.write_bytes(b"x")
    src.chmod(0)
    with pytest.raises(RuntimeError) as info:
        native.transport_pack(str(src), str(tmp_path / "o"))
    assert str(info.value) == schema("read: Permission denied (os error 13)")


def test_no_message_shows_the_passphrase(tmp_path):
    secret = "hunter2-do-not-show"
    (tmp_path / "in").write_bytes(b"data")
    envelope = native.transport_lock_bytes(b"data", secret, log_n=FAST)
    calls = [
        lambda: native.transport_unlock_bytes(envelope, secret + "x"),
        lambda: native.transport_unlock_bytes(envelope[:-3], secret),
        lambda: native.transport_unlock_bytes(envelope.replace(b" 2\n", b" 21\n", 1), secret),
        lambda: native.transport_lock_bytes(b"data", secret, log_n=0),
        lambda: native.transport_lock(str(tmp_path / "missing"), str(tmp_path / "o"), secret),
        lambda: native.transport_unlock(str(tmp_path / "in"), str(tmp_path / "o"), secret),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as info:
            call()
        shown = [str(info.value), repr(info.value), *getattr(info.value, "__notes__", [])]
        assert not any(secret in text or secret[:8] in text for text in shown), shown
        assert info.value.__cause__ is None and info.value.__context__ is None


# ---- bounds ------------------------------------------------------------------------------------


def test_sources_and_unpacked_output_are_held_to_the_limit_of_every_read(tmp_path):
    # The limit is the span space of a document, 4,294,967,295 bytes, for what is read and for
    # what unpacks. A frame of 128 KiB that states it unpacks to 4 GiB is refused before a byte
    # is unpacked; a regular source above the limit is refused unread.
    frame = zero_frame(2**32, declared=True)
    assert len(frame) < 140_000
    with pytest.raises(RuntimeError) as info:
        native.transport_unpack_bytes(frame)
    assert str(info.value) == schema("zstd decode: " + TOO_LARGE)
    (tmp_path / "big.zst").write_bytes(frame)
    (tmp_path / "big").write_bytes(b"")
    os.truncate(tmp_path / "big", 2**32)  # sparse: no disk used
    dest = tmp_path / "out"
    dest.write_bytes(b"previous contents")
    failing = [
        (lambda: native.transport_unpack(str(tmp_path / "big.zst"), str(dest)), "zstd decode: " + TOO_LARGE),
        (lambda: native.transport_pack(str(tmp_path / "big"), str(dest)), "read: " + TOO_LARGE),
        (lambda: native.transport_lock(str(tmp_path / "big"), str(dest), "pw", log_n=FAST), "read: " + TOO_LARGE),
        (lambda: native.transport_unpack(str(tmp_path / "big"), str(dest)), "read: " + TOO_LARGE),
        (lambda: native.transport_unlock(str(tmp_path / "big"), str(dest), "pw"), "read: " + TOO_LARGE),
    ]
    for call, message in failing:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == schema(message)
        assert dest.read_bytes() == b"previous contents"
    assert sorted(os.listdir(tmp_path)) == ["big", "big.zst", "out"]
    # Just below the limit of a test's patience: a frame of the same kind unpacks.
    assert native.transport_unpack_bytes(zero_frame(3 * 2**20 + 5, declared=True)) == bytes(3 * 2**20 + 5)


STREAM_SCRIPT = r"""
import sys
from quendril import _quendril_native as native

def peak():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM")) * 1024

call, src, dest = sys.argv[1:]
before = peak()
if call == "unpack":
    written = native.transport_unpack(src, dest)["bytes"]
else:
    written = native.transport_unlock(src, dest, "pw")["bytes"]
print(written, peak() - before)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
def test_unpacking_streams_into_the_destination_without_holding_the_output(tmp_path):
    # 256 MiB unpacked from a few kilobytes: the process's peak memory grows by far less.
    size = 256 * 2**20
    frame = zero_frame(size)
    (tmp_path / "in.zst").write_bytes(frame)
    (tmp_path / "in.age").write_bytes(native.transport_lock_bytes(bytes(size), "pw", 1, log_n=FAST))
    for call, src in (("unpack", "in.zst"), ("unlock", "in.age")):
        run = subprocess.run([sys.executable, "-c", STREAM_SCRIPT, call, str(tmp_path / src), str(tmp_path / "out")],
                             capture_output=True, text=True, env=dict(os.environ), timeout=120)
        assert run.returncode == 0, run.stderr[-2000:]
        written, grown = map(int, run.stdout.split())
        assert written == size and (tmp_path / "out").stat().st_size == size, call
        assert grown < 48 * 2**20, (call, grown)


BYTES_PEAK_SCRIPT = r"""
import hashlib, sys
from quendril import _quendril_native as native

def peak():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM")) * 1024

call, path = sys.argv[1:]
source = open(path, "rb").read()
before = peak()
try:
    out = native.transport_unpack_bytes(source) if call == "unpack" else native.transport_unlock_bytes(source, "pw")
    outcome = f"{len(out)} {hashlib.sha256(out).hexdigest()}"
except RuntimeError:
    outcome = "refused"
grown = peak() - before
print(outcome, grown)
"""


def stated_size_frame(data):
    """A frame whose header states its size, as zstandard's and the zstd tool's do."""
    zstandard = pytest.importorskip("zstandard")
    return zstandard.ZstdCompressor(level=1).compress(data)


def part_full_frame(data, every=48 * 1024):
    """A frame of a streaming writer that ends a block every `every` bytes: its compressed blocks
    are not full, so the headers bound its content at 128 KiB / `every` times its size (2.7)."""
    zstandard = pytest.importorskip("zstandard")
    writer = zstandard.ZstdCompressor(level=1).compressobj()
    return b"".join(writer.compress(data[i:i + every]) + writer.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
                    for i in range(0, len(data), every)) + writer.flush()


def damaged(frame):
    """The frame with its content checksum changed: it decodes whole before it is refused."""
    return frame[:-1] + bytes([frame[-1] ^ 0x10])


def repeated_pattern(size):
    """A 4 KiB random pattern repeated: ordinary compressed blocks that shrink far beyond 1,024
    times (not runs of one byte, whose blocks give their sizes away before decoding)."""
    return random.Random(7).randbytes(4096) * (size // 4096)


BYTES_PEAK_CASES = {
    # name: (the content, the call, the source made of it)
    "stated size": (lambda: sample(96 * 2**20, seed=6), "unpack", stated_size_frame),
    "no size stated": (lambda: sample(96 * 2**20, seed=6), "unpack", lambda d: native.transport_pack_bytes(d, 1)),
    "stated size, beyond 1024 times": (lambda: repeated_pattern(96 * 2**20), "unpack", stated_size_frame),
    "no size stated, beyond 1024 times":
        (lambda: repeated_pattern(96 * 2**20), "unpack", lambda d: native.transport_pack_bytes(d, 1)),
    "no size stated, blocks part full": (lambda: sample(96 * 2**20, seed=6), "unpack", part_full_frame),
    "stated size, damaged": (lambda: sample(96 * 2**20, seed=6), "unpack", lambda d: damaged(stated_size_frame(d))),
    "no size stated, damaged":
        (lambda: sample(96 * 2**20, seed=6), "unpack", lambda d: damaged(native.transport_pack_bytes(d, 1))),
    "envelope": (lambda: sample(96 * 2**20, seed=6), "unlock",
                 lambda d: native.transport_lock_bytes(d, "pw", 1, log_n=FAST)),
    "envelope, beyond 1024 times": (lambda: repeated_pattern(96 * 2**20), "unlock",
                                    lambda d: native.transport_lock_bytes(d, "pw", 1, log_n=FAST)),
}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
# AddressSanitizer's allocator holds freed blocks back (its quarantine), so a result copied out
# a piece at a time keeps the pieces resident: the peak measures the sanitizer, not the unpack.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
@pytest.mark.parametrize("case", BYTES_PEAK_CASES)
def test_unpacking_bytes_holds_the_result_once(tmp_path, case):
    # The process grows by the result once (and an envelope's frame, which unlock opens first),
    # however the frame was made: a frame whose headers bound its size unpacks straight into a
    # bytes object made at that bound, and one far from full is copied out of it a piece at a
    # time; any other is gathered without a copy as it grows and handed over into the bytes object
    # a piece at a time, never held as a buffer beside its copy. A damaged frame decodes whole at
    # once before the streaming decoder refuses it in its own words: what it wrote is given back.
    make, call, wrap = BYTES_PEAK_CASES[case]
    data = make()
    source = wrap(data)
    (tmp_path / "in").write_bytes(source)
    run = subprocess.run([sys.executable, "-c", BYTES_PEAK_SCRIPT, call, str(tmp_path / "in")],
                         capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    *outcome, grown = run.stdout.split()
    assert outcome == (["refused"] if "damaged" in case else [str(len(data)), hashlib.sha256(data).hexdigest()])
    allowed = len(data) + (len(source) if call == "unlock" else 0) + 24 * 2**20
    assert int(grown) < allowed, f"grew by {int(grown) / 2**20:.0f} MiB, {allowed / 2**20:.0f} MiB allowed"


IN_PLACE_CASES = {
    # name: (the content's size, the frame made of it)
    "stated size, filled exactly": (3_000_000, stated_size_frame),
    "no size stated, shortened in place": (3_000_000, lambda d: native.transport_pack_bytes(d, 3)),
    "no size stated, small: copied out": (1000, lambda d: native.transport_pack_bytes(d, 3)),
    "blocks part full: shortened in place": (3_000_000, part_full_frame),
    "blocks a quarter full: copied out": (3_000_000, lambda d: part_full_frame(d, 32 * 1024)),
    "large, blocks three quarters full: shortened in place": (20_000_000, lambda d: part_full_frame(d, 96 * 1024)),
}


@pytest.mark.parametrize("case", IN_PLACE_CASES)
def test_a_result_decoded_at_its_bound_is_a_sound_bytes_object(case):
    # The result is made at the headers' bound before decoding; whatever then becomes of it, it is
    # an ordinary bytes object of the content: its length, its hash, and the zero that every bytes
    # object keeps after its last byte (C code reading it as a string stops there). The content
    # holds no zero byte, and the memory is filled with others before each call.
    import ctypes

    size, wrap = IN_PLACE_CASES[case]
    data = sample(size, seed=8).replace(b"\0", b"\1")
    frame = wrap(data)
    for _ in range(3):
        litter = b"\xff" * (size + 2**20)
        del litter
        out = native.transport_unpack_bytes(frame)
        assert type(out) is bytes and len(out) == len(data) and out == data
        assert hash(out) == hash(bytes(bytearray(data)))
        assert ctypes.c_char_p(out).value == data


WARM_SCRIPT = r"""
import resource, sys
from quendril import _quendril_native as native

frame = open(sys.argv[1], "rb").read()
for _ in range(3):
    native.transport_unpack_bytes(frame)
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(10):
    native.transport_unpack_bytes(frame)
print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) // 10)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the allocator's reuse of freed pages is glibc's")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
@pytest.mark.parametrize("every", [48 * 1024, 32 * 1024], ids=["shortened in place", "copied out"])
def test_unpacking_frames_of_split_blocks_again_takes_no_fresh_pages(tmp_path, every):
    # A frame whose compressed blocks hold less than the largest block (zstd's highest levels
    # split them) gives a bound well above its content, 2.7 and 4 times here. Unpacked again
    # and again, as a caller unpacking one delivery after another does, the result reuses the
    # memory the allocator kept from the last one: it faulted in every page of the content at
    # every call when the part it had written of the bound was given back to the system.
    size = 4_000_000
    (tmp_path / "in.zst").write_bytes(part_full_frame(sample(size, seed=9), every))
    run = subprocess.run([sys.executable, "-c", WARM_SCRIPT, str(tmp_path / "in.zst")],
                         capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    faults = int(run.stdout)
    assert faults < size // 4096 // 8, f"{faults} page faults a call for {size // 4096} pages of content"


def test_packed_frames_carry_a_checksum_and_a_damaged_one_never_unpacks(tmp_path):
    data = sample(3000, seed=4)
    frame = native.transport_pack_bytes(data)
    assert frame[4] & 0x04, "the frame header's content checksum flag"
    changed = []
    for bit in range(len(frame) * 8):
        damaged = bytearray(frame)
        damaged[bit // 8] ^= 1 << (bit % 8)
        try:
            back = native.transport_unpack_bytes(bytes(damaged))
        except RuntimeError:
            continue
        if back != data:
            changed.append(bit)
    assert changed == [], "a flipped bit unpacked to other bytes"
    # A mismatch found after the output streamed into the destination leaves it as it was.
    frame = native.transport_pack_bytes(sample(1_000_000, seed=5))
    (tmp_path / "bad.zst").write_bytes(frame[:-1] + bytes([frame[-1] ^ 0x10]))
    dest = tmp_path / "out"
    dest.write_bytes(b"previous contents")
    with pytest.raises(RuntimeError) as info:
        native.transport_unpack(str(tmp_path / "bad.zst"), str(dest))
    assert str(info.value) == schema("zstd decode: Restored data doesn't match checksum")
    assert dest.read_bytes() == b"previous contents"
    assert sorted(os.listdir(tmp_path)) == ["bad.zst", "out"]


# A compressed block holds at least its literals' and sequences' headers: one of no bytes is
# damage, wherever it stands and whatever the header states. Frames made by hand:
EMPTY_BLOCK_FRAMES = {
    "stating no bytes": bytes.fromhex("28b52ffd2000050000"),
    "stating no size": bytes.fromhex("28b52ffd0000050000"),
    # stating one byte: the empty block first, then a last raw block "a"
    "before a raw block": bytes.fromhex("28b52ffd20010400000900") + b"\0a",
}
GOOD_FRAME = bytes.fromhex("28b52ffd2401090000615b6e8ca9")  # "a", stated size and checksum
NEIGHBOURS = {
    "alone": lambda bad: bad,
    "after a frame": lambda bad: GOOD_FRAME + bad,
    "before a frame": lambda bad: bad + GOOD_FRAME,
    "between large frames": lambda bad: native.transport_pack_bytes(sample(300_000)) + bad + GOOD_FRAME,
}


@pytest.mark.parametrize("neighbours", NEIGHBOURS)
@pytest.mark.parametrize("frame", EMPTY_BLOCK_FRAMES)
def test_an_empty_compressed_block_is_damage_whatever_the_frames_around_it(tmp_path, frame, neighbours):
    # One verdict, whichever way the headers lead the decode (into one room at a bound they give,
    # into rooms, into a file): the neighbours change the road, never the outcome.
    stream = NEIGHBOURS[neighbours](EMPTY_BLOCK_FRAMES[frame])
    (tmp_path / "in.zst").write_bytes(stream)
    for call in (lambda: native.transport_unpack_bytes(stream),
                 lambda: native.transport_unpack(str(tmp_path / "in.zst"), str(tmp_path / "out"))):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == schema("zstd decode: Data corruption detected")
    assert not (tmp_path / "out").exists()


# ---- destinations are staged ----------------------------------------------------------------------


def test_source_and_destination_may_be_one_file(tmp_path):
    data = sample(150_000)
    path = tmp_path / "site.ags"
    path.write_bytes(data)
    path.chmod(0o640)
    name = str(path)
    native.transport_lock(name, name, PASSWORD, log_n=FAST)
    assert path.read_bytes().startswith(b"age-encryption.org/v1\n")
    native.transport_unlock(name, name, PASSWORD)
    native.transport_pack(name, name)
    native.transport_unpack(name, name)
    assert path.read_bytes() == data
    assert stat.S_IMODE(path.stat().st_mode) == 0o640, "an existing destination keeps its permission bits"
    assert os.listdir(tmp_path) == ["site.ags"]


def test_a_failure_leaves_the_destination_as_it_was(tmp_path):
    (tmp_path / "in").write_bytes(sample(10_000))
    dest = tmp_path / "out"
    dest.write_bytes(b"previous contents")
    envelope = tmp_path / "in.age"
    native.transport_lock(str(tmp_path / "in"), str(envelope), "right", log_n=FAST)
    failing = [
        lambda: native.transport_lock(str(tmp_path / "in"), str(dest), "pw", log_n=0),  # after compressing
        lambda: native.transport_unlock(str(envelope), str(dest), "wrong"),
        lambda: native.transport_unpack(str(tmp_path / "in"), str(dest)),
        lambda: native.transport_pack(str(tmp_path / "missing"), str(dest)),
    ]
    for call in failing:
        with pytest.raises(RuntimeError):
            call()
        assert dest.read_bytes() == b"previous contents"
    assert sorted(os.listdir(tmp_path)) == ["in", "in.age", "out"]


def test_a_new_destination_gets_the_usual_permission_bits(tmp_path):
    (tmp_path / "in").write_bytes(b"x")
    old = os.umask(0o027)
    try:
        native.transport_pack(str(tmp_path / "in"), str(tmp_path / "out"))
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "out").stat().st_mode) == 0o640


def test_threads_share_nothing():
    inputs = [sample(100_000 + i, seed=i) for i in range(8)]
    results = [None] * len(inputs)

    def work(i):
        frame = native.transport_pack_bytes(inputs[i], 3)
        envelope = native.transport_lock_bytes(inputs[i], f"pw{i}", log_n=8)
        results[i] = (native.transport_unpack_bytes(frame), native.transport_unlock_bytes(envelope, f"pw{i}"))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(data, data) for data in inputs]


OOM_SCRIPT = r"""
import resource, sys
from quendril import _quendril_native as native
frame = native.transport_pack_bytes(bytes(400 * 2**20), 1)  # a small frame of a large content
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 100 * 2**20, size + 100 * 2**20))
try:
    native.transport_unpack_bytes(frame)
    print("ok")
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc are Linux's")
@pytest.mark.address_space_limit
def test_memory_exhaustion_while_the_lock_is_released_is_a_memory_error():
    run = subprocess.run([sys.executable, "-c", OOM_SCRIPT], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "MemoryError"), run.stderr[-2000:]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and /proc are Linux's")
@pytest.mark.address_space_limit
def test_scrypt_without_its_memory_is_a_memory_error_not_a_wrong_password():
    from address_space import outcome_under_limit

    # Work factor 18 asks scrypt for 256 MiB; 100 MiB are left.
    setup = f"envelope = open({str(ENVELOPES / 'age_cli_lock.age')!r}, 'rb').read()"
    call = f"native.transport_unlock_bytes(envelope, {FIXTURE_PASSPHRASE!r})"
    assert outcome_under_limit(setup, call, 100) == "MemoryError"


# ---- other tools ------------------------------------------------------------------------------------


def test_committed_frames_and_envelopes_of_other_tools_open(tmp_path):
    # zstd CLI (one frame, two frames end to end) and a streaming writer's frame without a content size.
    for name in ("zstd_cli.zst", "zstd_cli_two_frames.zst", "zstandard_no_size.zst"):
        assert native.transport_unpack_bytes((ENVELOPES / name).read_bytes()) == FIXTURE_TEXT, name
        assert native.transport_unpack(str(ENVELOPES / name), str(tmp_path / "out"))["bytes"] == len(FIXTURE_TEXT)
    # Zstd frames locked by the age CLI (work factor 18) and by pyrage (19).
    envelope = (ENVELOPES / "age_cli_lock.age").read_bytes()
    assert native.transport_unlock_bytes(envelope, FIXTURE_PASSPHRASE) == FIXTURE_TEXT
    native.transport_unlock(str(ENVELOPES / "pyrage_lock.age"), str(tmp_path / "out"), FIXTURE_PASSPHRASE)
    assert (tmp_path / "out").read_bytes() == FIXTURE_TEXT


@pytest.mark.parametrize("tool", ["zstd-cli", "zstandard"])
def test_zstd_tools_read_our_frames_and_we_read_theirs(tmp_path, tool):
    data = sample(3 * CHUNK + 11, seed=5)
    (tmp_path / "plain").write_bytes(data)
    for level in (1, 9, 19):
        native.transport_pack(str(tmp_path / "plain"), str(tmp_path / "ours.zst"), level)
        run_peer("decompress", tool, tmp_path / "ours.zst", tmp_path / "back")
        assert (tmp_path / "back").read_bytes() == data, level
    if tool == "zstandard":
        zstandard = pytest.importorskip("zstandard")
        assert zstandard.get_frame_parameters((tmp_path / "ours.zst").read_bytes()).has_checksum
    run_peer("compress", tool, tmp_path / "plain", tmp_path / "theirs.zst")
    assert native.transport_unpack_bytes((tmp_path / "theirs.zst").read_bytes()) == data


@pytest.mark.parametrize("tool", ["age-cli", "pyrage"])
def test_age_tools_open_our_envelopes_and_we_open_theirs(tmp_path, tool):
    passphrase = "a passphrase, with 'quotes' and \u00fcml\u00e4uts"
    data = sample(2 * CHUNK + 3, seed=9)
    (tmp_path / "plain").write_bytes(data)
    # Ours: a zstd frame in an envelope that the tool opens; zstandard reads the frame.
    zstandard = pytest.importorskip("zstandard")
    native.transport_lock(str(tmp_path / "plain"), str(tmp_path / "ours.age"), passphrase, log_n=10)
    run_peer("open", tool, tmp_path / "ours.age", tmp_path / "frame", passphrase)
    frame = (tmp_path / "frame").read_bytes()
    assert frame == native.transport_pack_bytes(data), "the envelope holds the frame of the data at level 9"
    assert frame[4] & 0x04, "and the frame carries its content checksum"
    assert zstandard.ZstdDecompressor().stream_reader(frame).read() == data
    # Theirs: a frame another tool made, sealed by the tool, unlocked here.
    (tmp_path / "frame").write_bytes(zstandard.ZstdCompressor(level=3).compress(data))
    run_peer("seal", tool, tmp_path / "frame", tmp_path / "theirs.age", passphrase)
    theirs = (tmp_path / "theirs.age").read_bytes()
    if work_factor(theirs) > 20:  # a fast machine may lead pyrage above the limit
        with pytest.raises(RuntimeError, match="Excessive work parameter"):
            native.transport_unlock_bytes(theirs, passphrase)
        return
    assert native.transport_unlock(str(tmp_path / "theirs.age"), str(tmp_path / "back"), passphrase)["bytes"] == len(data)
    assert (tmp_path / "back").read_bytes() == data
