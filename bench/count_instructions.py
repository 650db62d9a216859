"""Instructions of one call of each benchmark job, counted by callgrind: a measure that
repeats exactly on a busy machine, for telling whether a change made a job dearer.

The inputs are made once, the bench scripts' way, from the document bench/make_inputs.py
generates (--size-mb MiB, 1.5 by default): the document, its error-clean variant, the
document with bench_fix.py's planted faults, the clean one split by hole into two
deliveries (bench_merge.py) and revised in 1% of its cells (bench_diff.py), and for the
spreadsheet and transport jobs the document's workbook, zstd frame and age envelope. Each
job then runs in a fresh process under `valgrind --tool=callgrind`, which reads the inputs
(and makes the emits' tables, and imports pyarrow for table_for) uncounted and counts the
call from the module's entry for it (the wrapper that takes the arguments, runs the body
and makes the result; `--collect-atstart=no --toggle-collect='*::parse_arrow_body>(*'`)
to its return, a first call's one-time work in the module included (the registry that
merge and diff build). The process may use one core, so no call starts a thread, and its
allocator keeps every freed page: the counts repeat exactly.

With --against DIR the same runs with another build's module (the folder to put on
PYTHONPATH), and each job shows ours / theirs: a change should keep every ratio under 1.01.
Compare Release builds, as the wheel is. Run it as a script; it is never a test.

    PYTHONPATH=build/rel/pkg .venv/bin/python bench/count_instructions.py \\
        [--against OTHER/build/rel/pkg] [--size-mb 1.5] [--jobs 2] [--only JOB,...]
"""
from __future__ import annotations

import argparse
import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# The module's allocator keeps freed pages a tenth of a second: under callgrind, some 50 times
# slower, that span would end within calls by the clock. Here it is an hour.
KEEP_FREED_PAGES_MS = "3600000"
PASSWORD = "count"  # the envelope's passphrase; work factor 1, as bench_transport.py times unlock


def tables(native, doc):
    """parse_arrow, then table_for of every group, as bench_tables.py times them."""
    parsed = native.parse_arrow(data=doc)
    handle = parsed["_handle"]
    return [handle.table_for(code) for code in parsed["group_order"]]


def emit(native, arrow, mode=None):
    """emit_ags4_from_arrow_unchecked of the emit's tables, or emit_ags4_from_arrow in `mode`."""
    given = dict(edition=arrow["edition"], units=arrow["units"], types=arrow["types"])
    if mode is None:
        return native.emit_ags4_from_arrow_unchecked(arrow["tables"], **given)
    return native.emit_ags4_from_arrow(arrow["tables"], mode=mode, **given)


# Each job: the module's entries its call goes through (what is counted), the inputs the
# call takes (see `load`), and the call.
JOBS = {
    "parse_arrow": (["parse_arrow_body"], ["doc.ags"], lambda n, doc: n.parse_arrow(data=doc)),
    "run_check": (["run_check_body"], ["doc.ags"], lambda n, doc: n.run_check(data=doc, include_warnings=True)),
    "parse_arrow + every table_for": (["parse_arrow_body", "reading_table_for"], ["pyarrow", "doc.ags"],
                                      lambda n, _, doc: tables(n, doc)),
    "emit_ags4_from_arrow_unchecked": (["emit_ags4_from_arrow_unchecked_body"], ["arrow"], emit),
    "emit_ags4_from_arrow report": (["emit_ags4_from_arrow_body"], ["arrow"],
                                    lambda n, arrow: emit(n, arrow, mode="report")),
    "fix_file": (["fix_file_body"], ["faulty.ags"], lambda n, doc: n.fix_file(data=doc)),
    "merge_files": (["merge_files_body"], ["first.ags", "second.ags"], lambda n, a, b: n.merge_files([a, b])),
    "diff_files": (["diff_files_body"], ["clean.ags", "revised.ags"], lambda n, a, b: n.diff_files(a, b)),
    "ags4_bytes_to_xlsx": (["ags4_bytes_to_xlsx_body"], ["doc.ags"], lambda n, doc: n.ags4_bytes_to_xlsx(doc)),
    "xlsx_bytes_to_ags4": (["xlsx_bytes_to_ags4_body"], ["doc.xlsx"], lambda n, book: n.xlsx_bytes_to_ags4(book)),
    "transport_pack_bytes": (["pack_bytes_body"], ["doc.ags"], lambda n, doc: n.transport_pack_bytes(doc, 3)),
    "transport_unpack_bytes": (["unpack_bytes_body"], ["doc.zst"], lambda n, frame: n.transport_unpack_bytes(frame)),
    "transport_lock_bytes": (["lock_bytes_body"], ["doc.ags"],
                             lambda n, doc: n.transport_lock_bytes(doc, PASSWORD, 3, log_n=1)),
    "transport_unlock_bytes": (["unlock_bytes_body"], ["doc.age"],
                               lambda n, envelope: n.transport_unlock_bytes(envelope, PASSWORD)),
}


def write_inputs(native, folder: pathlib.Path, size_mb: float) -> None:
    """Every job's input files, into `folder`."""
    import make_inputs
    from bench_diff import key_headings, revise
    from bench_fix import plant_faults
    from bench_merge import split_by_hole

    size = int(size_mb * 1024 * 1024)
    doc, clean = make_inputs.generate(size), make_inputs.generate(size, error_clean=True)
    first, second = split_by_hole(clean)
    files = {"doc.ags": doc, "clean.ags": clean, "faulty.ags": plant_faults(doc)[0], "first.ags": first,
             "second.ags": second, "revised.ags": revise(clean, key_headings(native))[0],
             "doc.xlsx": native.ags4_bytes_to_xlsx(doc)[0], "doc.zst": native.transport_pack_bytes(doc, 3),
             "doc.age": native.transport_lock_bytes(doc, PASSWORD, 3, log_n=1)}
    for name, data in files.items():
        (folder / name).write_bytes(data)


def load(native, folder: pathlib.Path, name: str):
    """One input of a call: a file's bytes; "arrow": the emit's tables (parse_arrow and
    table_for of doc.ags, as bench_emit.py makes them); "pyarrow": the module, imported before
    the call as the first table_for in a process would (its import is not the call's work)."""
    if name == "arrow":
        from bench_emit import our_inputs
        return our_inputs(native, folder / "doc.ags")
    if name == "pyarrow":
        import pyarrow
        return pyarrow
    return (folder / name).read_bytes()


def prepare(native, job: str, folder: pathlib.Path):
    """The job's call with its inputs made."""
    _, names, call = JOBS[job]
    args = [load(native, folder, name) for name in names]
    return lambda: call(native, *args)


def instructions(pkg: str, job: str, folder: pathlib.Path) -> int:
    """Instructions of the job's call in a fresh process under callgrind, with module folder `pkg`."""
    env = dict(os.environ, PYTHONPATH=pkg, PYTHONHASHSEED="0", MIMALLOC_PURGE_DELAY=KEEP_FREED_PAGES_MS,
               MIMALLOC_DECOMMIT_DELAY=KEEP_FREED_PAGES_MS)
    entries = [f"--toggle-collect=*::{body}>(*" for body in JOBS[job][0]]
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--collect-atstart=no",
                          *entries, sys.executable, __file__, "--child", job, str(folder)],
                         env=env, capture_output=True, text=True)
    found = re.search(r"Collected : (\d+)", run.stderr)
    if run.returncode != 0 or not found:
        raise RuntimeError(f"{job} with {os.path.realpath(pkg)} failed:\n{run.stderr[-3000:]}")
    if (count := int(found.group(1))) == 0:
        raise RuntimeError(f"nothing counted for {job} with {os.path.realpath(pkg)}: "
                           f"is {' or '.join(JOBS[job][0])} still its entry?")
    return count


def check_jobs(native, jobs: list[str], folder: pathlib.Path) -> None:
    """Each job once, uncounted, with our module: a refused input would count nothing useful."""
    for job in jobs:
        result = prepare(native, job, folder)()
        if isinstance(result, dict) and not result.get("ok", True):
            sys.exit(f"{job} failed on its input: {str(result)[:300]}")


def main() -> None:
    if sys.argv[1:2] == ["--child"]:  # the counted process: the job's inputs, then its call
        # On one core no call starts a thread (each asks the cores it may use): the calling
        # thread's count is the whole call's, and it does not depend on which thread took what.
        cores = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cores[os.getpid() % len(cores)]})
        from quendril import _quendril_native as native
        return prepare(native, sys.argv[2], pathlib.Path(sys.argv[3]))()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--against", metavar="DIR", help="another build's module folder (its PYTHONPATH)")
    parser.add_argument("--size-mb", type=float, default=1.5, help="the generated document's size (MiB)")
    parser.add_argument("--jobs", type=int, default=2, help="processes under callgrind at once")
    parser.add_argument("--only", help="comma-separated jobs to count (default: all)")
    args = parser.parse_args()
    jobs = args.only.split(",") if args.only else list(JOBS)
    if unknown := [j for j in jobs if j not in JOBS]:
        sys.exit(f"unknown jobs {unknown}; the jobs are {list(JOBS)}")
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed (Debian: apt-get install valgrind)")
    try:
        from quendril import _quendril_native as native
    except ImportError:
        sys.exit("put a build's module folder on PYTHONPATH (e.g. build/rel/pkg)")
    builds = [os.path.abspath(pathlib.Path(native.__file__).parents[1])]
    if args.against:
        builds.append(os.path.abspath(args.against))
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        write_inputs(native, folder, args.size_mb)
        check_jobs(native, jobs, folder)
        # Each build through a link of one length: the paths the process holds then take the
        # same memory, and the C library's calloc clears the same blocks in every build's call.
        links = [folder / f"build-{k}" for k in range(len(builds))]
        for link, pkg in zip(links, builds):
            link.symlink_to(pkg, target_is_directory=True)
        runs = [(str(link), job) for job in jobs for link in links]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            counts = dict(zip(runs, pool.map(lambda run: instructions(*run, folder), runs)))
    print(f"{'job':32}{'ours':>15}" + (f"{'theirs':>15}{'ours/theirs':>13}" if args.against else ""))
    for job in jobs:
        calls = [counts[str(link), job] for link in links]
        line = f"{job:32}{calls[0]:>15,}"
        if args.against:
            line += f"{calls[1]:>15,}{calls[0] / calls[1]:>13.3f}"
        print(line)


if __name__ == "__main__":
    main()
