"""Transport benchmark: our zstd frames and age envelopes against zstandard and pyrage.

    PYTHONPATH=build/rel-NAME/pkg .venv/bin/python bench/bench_transport.py \
        [--size-mb 32] [--sizes-mb 1,4,16,24,32,40,64] [--level19-sizes-mb 1,4,16] [--corpus DIR] [--age-mb 256] [--rss-gb 1] \
        [--threads 3] [--tmp DIR]

Measure a Release build (-O3), as the wheel is. Every comparison runs on the
same bytes in the same run, and each one is checked before it is timed: our
frames decode with zstandard and theirs with us, our envelopes open with pyrage.

1. zstd, on a generated AGS4 document (bench/make_inputs.py): pack and unpack
   MB/s at levels 3 and 19 against zstandard. Our frames come from the
   streaming interface without a pledged size (so they carry no content size),
   and zstandard's one-shot decompress needs one: zstandard decodes our frames
   with its stream reader, and its one-shot figures on its own frames are shown
   beside. Goal: at least 0.95x zstandard's speed.
   By size: ms per MB of content at 1, 4, 16, 24, 32, 40 and 64 MB (level 3;
   around 32 MiB glibc stops keeping freed blocks for the next call), on the
   generated document and on real deliveries (the corpus's real files end to
   end, repeated to the size), ours and zstandard's calls taken in turn: pack
   and unpack over bytes against zstandard (the ratio is their time over
   ours), and our file unpack and bytes unlock (work factor 1) alone. Beside
   them, the decoders alone, each into one warm buffer: the libzstd the module
   links (one call through ctypes) and zstandard's bundled one (its stream
   reader's readinto), which shows what an unpack costs beyond decoding. A job
   that grows in proportion to its input keeps its ms/MB across the sizes
   (the line below each input: the largest size over the smallest, where the
   caches no longer hold the data for anyone).
   Level 19 by size: unpack ms per MB at 1, 4 and 16 MB against zstandard's
   stream reader, on the same inputs. Level 19 splits its blocks, so the
   headers bound a frame's content at 1.2 to 2.5 times it (the "bound"
   column): the figures show what that costs, with the page faults of a call
   made after others, ours and zstandard's. Goal: at least 0.95x.
2. age payload, on random bytes: seal and open MB/s beyond the key derivation,
   against pyrage. Open: both open one envelope of ours made with work factor 1
   (scrypt costs microseconds); ours is unlock minus unpack of the frame inside.
   Seal: pyrage's passphrase encryption picks its own work factor on each call
   (1 to 4 s of scrypt here), so its payload cost is timed through an X25519
   recipient, which seals the payload the same way without scrypt; ours is lock
   at work factor 1 minus pack of the same data. Goal: at least 1x.
3. Peak memory of each file form on a 1 GB input (compressible text and random
   bytes), one call per fresh process: the high-water mark over what the
   process held after its imports, against the buffers the operation holds at
   once (source, frame or envelope, and scrypt's 256 MiB while a key is
   derived; a packed frame and an unpacked result stream into the destination).
4. The interpreter lock: N threads packing at once against the same calls one
   after another.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_inputs  # noqa: E402
from bench_tables import best_time, best_times  # noqa: E402
from high_water import runner  # noqa: E402

from quendril import _quendril_native as native  # noqa: E402

PASSWORD = "benchmark passphrase"
SCRYPT_BYTES = 128 * 8 * 2**18  # scrypt's working memory at the default work factor 18 (r = 8)


def mbps(size: int, seconds: float) -> float:
    return size / 1e6 / seconds


# ---- 1. zstd ---------------------------------------------------------------------------------------


def bench_zstd(data: bytes, repeat: int) -> None:
    import zstandard

    size = len(data)
    print(f"\nzstd on {size / 1e6:.1f} MB of AGS4 text (zstandard {zstandard.__version__}, best of {repeat}; "
          "ours and zstandard in turn)")
    print(f"{'job':<22}{'ours MB/s':>11}{'zstandard MB/s':>16}{'ratio':>8}{'  zstandard one-shot MB/s':>26}"
          f"{'frame ours/theirs':>19}")
    for level in (3, 19):
        reps = repeat if level < 10 else max(1, repeat // 3)
        ours = native.transport_pack_bytes(data, level)
        streamed = zstandard.ZstdCompressor(level=level).compressobj()
        theirs_stream = streamed.compress(data) + streamed.flush()
        theirs = zstandard.ZstdCompressor(level=level).compress(data)
        reader = zstandard.ZstdDecompressor()
        # Check both ways before timing.
        assert reader.stream_reader(ours).read() == data, "zstandard cannot read our frame"
        assert native.transport_unpack_bytes(theirs) == data, "we cannot read zstandard's frame"
        assert native.transport_unpack_bytes(theirs_stream) == data

        def stream_compress():
            c = zstandard.ZstdCompressor(level=level).compressobj()
            return c.compress(data) + c.flush()

        t_ours, t_stream, t_oneshot = best_times([
            lambda: native.transport_pack_bytes(data, level), stream_compress,
            lambda: zstandard.ZstdCompressor(level=level).compress(data)], reps)
        print(f"{f'pack, level {level}':<22}{mbps(size, t_ours):>11.1f}{mbps(size, t_stream):>16.1f}"
              f"{t_stream / t_ours:>7.2f}x{mbps(size, t_oneshot):>26.1f}{len(ours) / len(theirs):>19.3f}")

        t_ours, t_stream, t_oneshot = best_times([
            lambda: native.transport_unpack_bytes(ours), lambda: reader.stream_reader(ours).read(),
            lambda: reader.decompress(theirs)], repeat)
        print(f"{f'unpack, level {level}':<22}{mbps(size, t_ours):>11.0f}{mbps(size, t_stream):>16.0f}"
              f"{t_stream / t_ours:>7.2f}x{mbps(size, t_oneshot):>26.0f}")
    # Small inputs: the cost of a call. Ours makes a compression context per call;
    # zstandard is shown with a fresh compressor per call and with one kept.
    small = data[:1000]
    compressor = zstandard.ZstdCompressor(level=3)
    t_ours, t_fresh, t_kept = best_times([
        lambda: native.transport_pack_bytes(small, 3), lambda: zstandard.ZstdCompressor(level=3).compress(small),
        lambda: compressor.compress(small)], 5)
    print(f"{'pack 1 kB, level 3':<22}{t_ours * 1e6:>9.1f}us{t_fresh * 1e6:>14.1f}us{t_fresh / t_ours:>7.2f}x"
          f"   (per call; a kept zstandard compressor {t_kept * 1e6:.1f}us)")
    frame = native.transport_pack_bytes(small, 3)
    t_ours, t_fresh = best_times([
        lambda: native.transport_unpack_bytes(frame), lambda: zstandard.ZstdDecompressor().stream_reader(frame).read()],
        5)
    print(f"{'unpack 1 kB':<22}{t_ours * 1e6:>9.1f}us{t_fresh * 1e6:>14.1f}us{t_fresh / t_ours:>7.2f}x")


# ---- 1b. zstd by size ------------------------------------------------------------------------------



def real_deliveries(folder: pathlib.Path):
    """A maker of `size` bytes of real deliveries: every file of `folder` end to end, repeated."""
    blob = b"".join(p.read_bytes() for p in sorted(folder.glob("*.ags")))

    def make(size: int) -> bytes:
        return (blob * (size // len(blob) + 1))[:size]

    return make


def linked_decoder():
    """The libzstd the module links, through ctypes: (its version, a call decoding a frame into a
    buffer), or None where it cannot be loaded."""
    import ctypes

    try:
        lib = ctypes.CDLL("libzstd.so.1")
    except OSError:
        return None
    lib.ZSTD_versionString.restype = ctypes.c_char_p
    lib.ZSTD_createDCtx.restype = ctypes.c_void_p
    lib.ZSTD_decompressDCtx.restype = ctypes.c_size_t
    lib.ZSTD_decompressDCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                        ctypes.c_size_t]
    dctx = lib.ZSTD_createDCtx()
    return lib.ZSTD_versionString().decode(), lambda buf, frame: lib.ZSTD_decompressDCtx(dctx, buf, len(buf), frame,
                                                                                           len(frame))


def bench_zstd_sizes(inputs: dict, sizes_mb: list, repeat: int, tmp: pathlib.Path) -> None:
    import ctypes

    import zstandard

    level = 3
    linked = linked_decoder()
    version, decode_into = linked or ("-", None)
    print(f"\nzstd by size, level {level}: ms per MB of content (best of {repeat}; ours and the peers in turn)")
    print(f"{'':<8}{'':>4}{'':>9}{'pack':>29}{'unpack':>31}{'decoder alone, warm':>27}{'ours alone':>21}")
    print(f"{'input':<8}{'MB':>4}{'shrinks':>9}{'ours':>11}{'zstandard':>11}{'ratio':>7}"
          f"{'ours':>13}{'zstandard':>11}{'ratio':>7}{'libzstd ' + version:>14}{'zstd ' + '.'.join(map(str, zstandard.ZSTD_VERSION)):>13}"
          f"{'file unpack':>13}{'unlock':>8}")
    src, dest = tmp / "sized.zst", tmp / "sized.out"
    for label, make in inputs.items():
        first = {}
        for mb in sizes_mb:
            data = make(int(mb * 1e6))
            frame = native.transport_pack_bytes(data, level)
            envelope = native.transport_lock_bytes(data, PASSWORD, level, log_n=1)
            reader = zstandard.ZstdDecompressor()
            assert reader.stream_reader(frame).read() == data, "zstandard cannot read our frame"
            assert native.transport_unpack_bytes(frame) == data
            assert native.transport_unpack_bytes(zstandard.ZstdCompressor(level=level).compress(data)) == data
            assert native.transport_unlock_bytes(envelope, PASSWORD) == data
            src.write_bytes(frame)
            warm = bytearray(len(data) + (1 << 20))
            assert reader.stream_reader(frame).readinto(warm) == len(data) and warm[:len(data)] == data
            warm_linked = ctypes.create_string_buffer(len(warm))
            assert decode_into is None or decode_into(warm_linked, frame) == len(data)

            def stream_compress():
                c = zstandard.ZstdCompressor(level=level).compressobj()
                return c.compress(data) + c.flush()

            jobs = {
                "pack": lambda: native.transport_pack_bytes(data, level),
                "pack zstandard": stream_compress,
                "unpack": lambda: native.transport_unpack_bytes(frame),
                "unpack zstandard": lambda: reader.stream_reader(frame).read(),
                "libzstd alone": (lambda: decode_into(warm_linked, frame)) if decode_into else (lambda: None),
                "zstandard alone": lambda: reader.stream_reader(frame).readinto(warm),
                "file unpack": lambda: native.transport_unpack(str(src), str(dest)),
                "unlock": lambda: native.transport_unlock_bytes(envelope, PASSWORD),
            }
            ms = dict(zip(jobs, (t * 1e3 / (len(data) / 1e6) for t in best_times(list(jobs.values()), repeat))))
            first = first or ms
            print(f"{label:<8}{mb:>4g}{len(data) / len(frame):>8.1f}x{ms['pack']:>11.3f}{ms['pack zstandard']:>11.3f}"
                  f"{ms['pack zstandard'] / ms['pack']:>6.2f}x{ms['unpack']:>13.3f}{ms['unpack zstandard']:>11.3f}"
                  f"{ms['unpack zstandard'] / ms['unpack']:>6.2f}x{ms['libzstd alone']:>14.3f}"
                  f"{ms['zstandard alone']:>13.3f}{ms['file unpack']:>13.3f}{ms['unlock']:>8.3f}")
        print(f"{'':<8}ms/MB at {sizes_mb[-1]:g} MB over {sizes_mb[0]:g} MB: "
              + ", ".join(f"{job} {ms[job] / first[job]:.2f}" for job in ms if linked or job != "libzstd alone"))
    for p in (src, dest):
        p.unlink(missing_ok=True)


def headers_bound(frame: bytes) -> int:
    """What the headers of a frame without a stated size bound its content at: its raw and RLE
    blocks' sizes and the largest block (128 KiB) for each compressed one (the unpack's bound)."""
    descriptor, at = frame[4], 5
    single_segment = descriptor & 0x20
    at += (0 if single_segment else 1) + [0, 1, 2, 4][descriptor & 3]
    at += [1 if single_segment else 0, 2, 4, 8][descriptor >> 6]
    bound, last = 0, False
    while not last:
        header = int.from_bytes(frame[at:at + 3], "little")
        last, kind, size = header & 1, header >> 1 & 3, header >> 3
        bound += 128 * 1024 if kind == 2 else size
        at += 3 + (1 if kind == 1 else size)
    return bound


def bench_zstd_level19_sizes(inputs: dict, sizes_mb: list, repeat: int) -> None:
    """Level 19 splits its blocks, so the headers bound a frame's content well above it: the
    unpack of such frames by size, against zstandard's stream reader, with the page faults of
    one call after the calls before it (memory the allocator kept from them is not faulted)."""
    import resource

    import zstandard

    def faults_per_call(call, calls=10):
        call()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        for _ in range(calls):
            call()
        return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls

    print(f"\nzstd unpack by size, level 19: ms per MB of content (best of {repeat}; ours and zstandard in turn)")
    print(f"{'input':<8}{'MB':>4}{'shrinks':>9}{'bound':>8}{'ours':>9}{'zstandard':>11}{'ratio':>8}"
          f"{'faults/call ours':>18}{'zstandard':>11}")
    for label, make in inputs.items():
        for mb in sizes_mb:
            data = make(int(mb * 1e6))
            frame = native.transport_pack_bytes(data, 19)
            reader = zstandard.ZstdDecompressor()
            assert reader.stream_reader(frame).read() == data, "zstandard cannot read our frame"
            assert native.transport_unpack_bytes(frame) == data
            jobs = [lambda: native.transport_unpack_bytes(frame), lambda: reader.stream_reader(frame).read()]
            ours, theirs = (t * 1e3 / (len(data) / 1e6) for t in best_times(jobs, repeat))
            faults = [faults_per_call(job) for job in jobs]
            print(f"{label:<8}{mb:>4g}{len(data) / len(frame):>8.1f}x{headers_bound(frame) / len(data):>7.2f}x"
                  f"{ours:>9.3f}{theirs:>11.3f}{theirs / ours:>7.2f}x{faults[0]:>18.0f}{faults[1]:>11.0f}")


# ---- 2. age payload ---------------------------------------------------------------------------------


def bench_age(size: int, repeat: int) -> None:
    import pyrage

    data = os.urandom(size)
    print(f"\nage payload on {size / 1e6:.0f} MB of random bytes (pyrage, best of {repeat}, ours and pyrage in turn; "
          "MB of plaintext per second)")
    level = -(2**31)  # zstd's fastest level: the frame of random bytes is stored blocks, about the data's size
    frame = native.transport_pack_bytes(data, level)
    envelope = native.transport_lock_bytes(data, PASSWORD, level, log_n=1)
    assert pyrage.passphrase.decrypt(envelope, PASSWORD) == frame, "pyrage cannot open our envelope"
    assert native.transport_unlock_bytes(envelope, PASSWORD) == data
    identity = pyrage.x25519.Identity.generate()
    recipient = identity.to_public()
    sealed = pyrage.encrypt(frame, [recipient])
    assert pyrage.decrypt(sealed, [identity]) == frame

    t_pack, t_lock, t_lock_empty, t_theirs, t_theirs_empty = best_times([
        lambda: native.transport_pack_bytes(data, level),
        lambda: native.transport_lock_bytes(data, PASSWORD, level, log_n=1),
        lambda: native.transport_lock_bytes(b"", PASSWORD, level, log_n=1),
        lambda: pyrage.encrypt(frame, [recipient]), lambda: pyrage.encrypt(b"", [recipient])], repeat)
    ours = t_lock - t_pack - t_lock_empty
    theirs = t_theirs - t_theirs_empty
    print(f"{'job':<8}{'ours MB/s':>11}{'pyrage MB/s':>13}{'ratio':>8}")
    print(f"{'seal':<8}{mbps(len(frame), ours):>11.0f}{mbps(len(frame), theirs):>13.0f}{theirs / ours:>7.2f}x"
          f"   (ours: lock {t_lock:.3f} s - pack {t_pack:.3f} s; pyrage through X25519)")

    empty = native.transport_lock_bytes(b"", PASSWORD, level, log_n=1)
    t_unpack, t_unlock, t_unlock_empty, t_theirs, t_theirs_empty = best_times([
        lambda: native.transport_unpack_bytes(frame), lambda: native.transport_unlock_bytes(envelope, PASSWORD),
        lambda: native.transport_unlock_bytes(empty, PASSWORD),
        lambda: pyrage.passphrase.decrypt(envelope, PASSWORD), lambda: pyrage.passphrase.decrypt(empty, PASSWORD)],
        repeat)
    ours = t_unlock - t_unpack - t_unlock_empty
    theirs = t_theirs - t_theirs_empty
    print(f"{'open':<8}{mbps(len(frame), ours):>11.0f}{mbps(len(frame), theirs):>13.0f}{theirs / ours:>7.2f}x"
          f"   (the same envelope; ours: unlock {t_unlock:.3f} s - unpack {t_unpack:.3f} s)")
    t18 = best_time(lambda: native.transport_lock_bytes(b"", PASSWORD), 3)
    print(f"one key derivation at work factor 18 (the default): {t18:.3f} s")


# ---- 3. peak memory -------------------------------------------------------------------------------

RSS_RUNNER = r"""
import json, sys
from quendril import _quendril_native as native
from high_water import high_water_kib
form, args = sys.argv[1], sys.argv[2:]
base = high_water_kib()
result = getattr(native, form)(*args)
print(json.dumps({"base_kib": base, "peak_kib": high_water_kib(), "result": result}))
"""


def digest(path: pathlib.Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            h.update(chunk)
    return h.hexdigest()


def run_form(form: str, *args: str) -> dict:
    out = subprocess.run([sys.executable, "-c", runner(RSS_RUNNER), form, *args], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


def bench_rss(tmp: pathlib.Path, size: int, text: bytes) -> None:
    print(f"\npeak memory of one call on {size / 1e9:.2f} GB (fresh process each; level 9, work factor 18)")
    print(f"{'input':<8}{'form':<18}{'seconds':>9}{'peak MiB':>10}{'x input':>9}{'buffers x input':>17}"
          f"{'peak / buffers':>16}")
    inputs = {"text": tmp / "text.bin", "random": tmp / "random.bin"}
    with open(inputs["text"], "wb") as f:  # the AGS4 document end to end: compresses like one
        written = 0
        while written < size:
            piece = text[: size - written]
            f.write(piece)
            written += len(piece)
    with open(inputs["random"], "wb") as f:
        for _ in range(size // (1 << 24)):
            f.write(os.urandom(1 << 24))
        f.write(os.urandom(size % (1 << 24)))
    for label, src in inputs.items():
        n = src.stat().st_size
        frame, envelope = tmp / "out.zst", tmp / "out.age"
        back = tmp / "back.bin"
        size_of = lambda p: p.stat().st_size  # noqa: E731
        # What each form must hold at once: the source until the transform ends, each step's
        # input until its output is made, and scrypt's memory while the key is derived. A
        # packed frame and an unpacked result go to the destination as they are made.
        runs = [
            ("transport_pack", (str(src), str(frame)), lambda: n),
            ("transport_unpack", (str(frame), str(back)), lambda: size_of(frame)),
            ("transport_lock", (str(src), str(envelope), PASSWORD),
             lambda: n + size_of(frame) + max(size_of(envelope), SCRYPT_BYTES)),
            ("transport_unlock", (str(envelope), str(back), PASSWORD),
             lambda: size_of(envelope) + max(size_of(frame), SCRYPT_BYTES)),
        ]
        source_digest = digest(src)
        for form, args, buffers in runs:
            r = run_form(form, *args)
            if form in ("transport_unpack", "transport_unlock"):
                assert digest(back) == source_digest, f"{form} did not restore the input"
            over = (r["peak_kib"] - r["base_kib"]) * 1024
            need = buffers()
            print(f"{label:<8}{form:<18}{r['result']['elapsed_s']:>9.2f}{over / 2**20:>10.0f}{over / n:>9.2f}"
                  f"{need / n:>17.2f}{over / need:>16.2f}")
        for p in (frame, envelope, back, src):
            p.unlink()


# ---- 4. threads -----------------------------------------------------------------------------------


def bench_threads(data: bytes, threads: int) -> None:
    import zstandard

    print(f"\n{threads} threads packing {len(data) / 1e6:.0f} MB each at level 3, against the same calls one after another")
    for label, one in [("ours", lambda: native.transport_pack_bytes(data, 3)),
                       ("zstandard", lambda: zstandard.ZstdCompressor(level=3).compress(data))]:
        serial = best_time(lambda: [one() for _ in range(threads)], 3)

        def parallel():
            workers = [threading.Thread(target=one) for _ in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()

        together = best_time(parallel, 3)
        print(f"{label:<11}{together:.3f} s together, {serial:.3f} s in turn: {serial / together:.2f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mb", type=float, default=32.0, help="the AGS4 document for the zstd figures")
    parser.add_argument("--sizes-mb", default="1,4,16,24,32,40,64", help="sizes of the zstd figures by size ('': skip)")
    parser.add_argument("--level19-sizes-mb", default="1,4,16",
                        help="sizes of the level-19 unpack figures by size ('': skip)")
    parser.add_argument("--corpus", type=pathlib.Path, default=make_inputs.CORPUS_REAL,
                        help="real deliveries (*.ags) for the figures by size (skipped when absent)")
    parser.add_argument("--age-mb", type=float, default=256.0, help="random bytes for the age figures")
    parser.add_argument("--rss-gb", type=float, default=1.0, help="input of the memory figures (0: skip)")
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--tmp", help="folder for the large files (default: the system's temporary folder)")
    args = parser.parse_args()

    text = make_inputs.generate(int(args.size_mb * 1e6))
    bench_zstd(text, args.repeat)
    inputs = {"bench": make_inputs.generate}
    if any(args.corpus.glob("*.ags")):
        inputs["real"] = real_deliveries(args.corpus)
    if args.sizes_mb:
        with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
            bench_zstd_sizes(inputs, [float(mb) for mb in args.sizes_mb.split(",")], args.repeat, pathlib.Path(tmp))
    if args.level19_sizes_mb:
        bench_zstd_level19_sizes(inputs, [float(mb) for mb in args.level19_sizes_mb.split(",")], args.repeat)
    bench_age(int(args.age_mb * 1e6), args.repeat)
    if args.threads > 1:
        bench_threads(text, args.threads)
    if args.rss_gb > 0:
        with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
            bench_rss(pathlib.Path(tmp), int(args.rss_gb * 1e9), text)


if __name__ == "__main__":
    main()
