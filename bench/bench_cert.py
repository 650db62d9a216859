"""run_check answered by a fresh certificate, against reading and hashing the same file.

Generates the deterministic error-clean input of at least 20 MB (bench/make_inputs.py, the
variant a certificate can be minted for) in a temporary folder, or reads the file given with
--input, mints its certificate (Sidecar.mint), then in one run times:

  floor        reading the file and hashlib's SHA-256 of its bytes: the least any
               answer that proves the bytes unchanged can cost
  fresh        run_check(path=..., cert=...): read, hash, compare, no validation
  fresh strict the same with strict_cert=True (the strict test shares the one digest)
  full         run_check(path=...): read, decode, parse and validate
  in memory    Sidecar.is_fresh_for(data) and run_check(data=..., cert=...) against
               hashlib's SHA-256 of the same bytes object

It first checks that the certificate answers (certified True, no reason) and that the full
check passes the file without it, then times each with timeit's autorange (the best of
--repeat loops) and prints milliseconds and ratios. Goal: the fresh answer within 1.2x the
floor. Run it as a script against a Release build; it is never a test.

    PYTHONPATH=build/rel-NAME/pkg .venv/bin/python bench/bench_cert.py [--input FILE] [--repeat N]
"""
import argparse
import hashlib
import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_inputs  # noqa: E402
from bench_tables import best_time, load_native  # noqa: E402


def verify(native, path, data, cert):
    fresh = native.run_check(path=str(path), cert=cert, strict_cert=True)
    if fresh.get("certified") is not True or fresh.get("revalidate_reason") is not None:
        sys.exit(f"the certificate does not answer: {fresh}; not timing")
    if native.run_check(data=data, cert=cert).get("certified") is not True or not cert.is_fresh_for(data):
        sys.exit("the certificate does not answer for the bytes in memory; not timing")
    full = native.run_check(path=str(path))
    if full.get("certified") is not False or full.get("valid") is not True:
        sys.exit(f"the full check does not pass the file: {full.get('error', full.get('errors'))}; not timing")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", type=pathlib.Path)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    native = load_native()
    with tempfile.TemporaryDirectory() as tmp:
        path = args.input or make_inputs.ensure(pathlib.Path(tmp) / "bench.ags", 24.0, error_clean=True)
        data = path.read_bytes()
        cert = native.Sidecar.mint(data, "bench")
        verify(native, path, data, cert)

        def floor():
            hashlib.sha256(path.read_bytes()).hexdigest()

        rows = [
            ("read + hashlib SHA-256 (floor)", best_time(floor, args.repeat)),
            ("run_check, fresh certificate", best_time(lambda: native.run_check(path=str(path), cert=cert),
                                                      args.repeat)),
            ("run_check, fresh, strict_cert", best_time(
                lambda: native.run_check(path=str(path), cert=cert, strict_cert=True), args.repeat)),
            ("run_check, full validation", best_time(lambda: native.run_check(path=str(path)), min(args.repeat, 3))),
        ]
        memory_floor = best_time(lambda: hashlib.sha256(data).hexdigest(), args.repeat)
        memory = [
            ("is_fresh_for(data)", best_time(lambda: cert.is_fresh_for(data), args.repeat)),
            ("run_check(data=, cert=)", best_time(lambda: native.run_check(data=data, cert=cert), args.repeat)),
        ]

    base = rows[0][1]
    print(f"input: {len(data):,} bytes, {len(cert.order)} groups, certified by engine {cert.engine}")
    for label, seconds in rows:
        print(f"{label:36} {seconds * 1e3:9.2f} ms  {seconds / base:5.2f}x floor")
    print(f"{'hashlib SHA-256 in memory (floor)':36} {memory_floor * 1e3:9.2f} ms  {1:5.2f}x floor")
    for label, seconds in memory:
        print(f"{label:36} {seconds * 1e3:9.2f} ms  {seconds / memory_floor:5.2f}x floor")
    fresh, full = rows[1][1], rows[3][1]
    print(f"a fresh certificate answers {full / fresh:.1f}x faster than a full check; "
          f"goal within 1.2x the floor: {'met' if fresh / base <= 1.2 else 'NOT met'} ({fresh / base:.2f}x)")


if __name__ == "__main__":
    main()
