"""Runs the libFuzzer targets of a fuzz build, two at a time, for a budget of seconds, and
spends most of it where the targets still find new behaviour.

A fresh corpus keeps growing for minutes in every target, each at its own pace: a fixed time
for each gives a target that has stopped finding new paths as long as one still finding them
every second. So the run has two rounds. In the first each target runs the same short time:
it executes its seeds and mutates from them, and every target is fuzzed. The rest of the
budget is then shared out in proportion to the coverage features each target added per
second of its first round, and each target given a share resumes from the corpus it wrote;
a share too short to be worth reloading that corpus goes to the others. A target that fails
(a crash, a sanitizer report, a leak, a timeout, out of memory) is not run again: its whole
output is shown, and the run fails once every target has ended.

Reads the build folder's fuzz/ executables; writes each target's working corpus and logs
there; seeds from the shared corpus beside the checkout when present. Run by scripts/fuzz.sh,
which builds the targets and writes the generated seeds first.

    python3 fuzz/run_targets.py BUILD_DIR SECONDS_PER_TARGET [--first SECONDS] [--jobs N]
"""
import argparse
import pathlib
import re
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT.parent / "shared" / "corpus"
FIXTURES = ROOT / "tests" / "fixtures"
# A second round shorter than this mostly reloads the corpus the first wrote.
SHORTEST_SECOND_ROUND = 8


def document_seeds():
    """Other people's AGS4 files (when the shared corpus is present) and the rule fixtures."""
    seeds = [CORPUS / "python-ags4-tests", CORPUS / "odd"] if CORPUS.is_dir() else []
    return seeds + [FIXTURES / "rules"]


def targets(build):
    """Each target: (name, max_len, seed folders, further options), in the order they start."""
    documents = document_seeds()
    return [
        ("check_fuzzer", 65536, documents, []),
        ("fix_fuzzer", 65536, documents, []),
        ("tables_fuzzer", 65536, documents, []),
        ("arrow_fuzzer", 4096, [], []),
        ("text_fuzzer", 65536, documents, []),
        # Each input is repeated to 256 KiB .. 4 MiB: the document targets' cap would keep the
        # decode of a whole document beyond reach (it starts past 64 KiB).
        ("lossy_fuzzer", 8192, [build / "seeds-lossy_fuzzer"] + documents, []),
        ("cert_fuzzer", 65536, documents + [FIXTURES / "cert"], []),
        ("transport_fuzzer", 262144, [FIXTURES / "envelopes"], []),
        ("sheets_fuzzer", 65536, [FIXTURES / "sheets"], []),
        ("xml_scan_fuzzer", 65536, [FIXTURES / "xml"], [f"-dict={ROOT / 'fuzz' / 'xml.dict'}"]),
        ("xlsx_write_fuzzer", 65536, documents, []),
        ("diff_fuzzer", 65536, documents, []),
        ("merge_fuzzer", 65536, documents, []),
        # Each input runs six emits and their validation: entropic scheduling's bookkeeping
        # over that many features would take most of its time. Its input is a stream of
        # choices: seeds long enough to hold them all let a mutation change one table and
        # keep the rest.
        ("emit_fuzzer", 8192, [build / "seeds-emit_fuzzer"], ["-entropic=0"]),
    ]


class Target:
    def __init__(self, build, name, max_len, seeds, options):
        self.name = name
        self.command = [str(build / "fuzz" / name), str(build / f"corpus-{name}")]
        self.command += [str(s) for s in seeds]
        self.command += options + [f"-max_len={max_len}", "-timeout=10", "-rss_limit_mb=4096",
                                   "-print_final_stats=1"]
        self.logs = build / "logs"
        self.rounds = []  # per round: (seconds it took, features at its start, at its end)
        self.failed = False

    def start(self, seconds):
        """Starts a round of `seconds` (libFuzzer's time from its start: its seeds and the
        corpus run whole first, however long they take)."""
        (self.logs.parent / f"corpus-{self.name}").mkdir(parents=True, exist_ok=True)
        self.log = self.logs / f"{self.name}-{len(self.rounds) + 1}.log"
        self.started = time.monotonic()
        with open(self.log, "wb") as out:
            return subprocess.Popen(self.command + [f"-max_total_time={seconds}"], stdout=out,
                                    stderr=subprocess.STDOUT, cwd=ROOT)

    def ended(self, status):
        """Notes a round that ended with `status`; returns its line of the report."""
        took = time.monotonic() - self.started
        text = self.log.read_text(errors="replace")
        start = re.findall(r"INITED cov: (\d+) ft: (\d+)", text)
        end = re.findall(r"DONE +cov: (\d+) ft: (\d+)", text)
        runs = re.findall(r"stat::number_of_executed_units: (\d+)", text)
        if status != 0 or not start or not end:
            self.failed = True
            return f"-- {self.name} (exit {status})\n{text}"
        self.rounds.append((took, int(start[-1][1]), int(end[-1][1])))
        return (f"-- {self.name}: {took:.0f} s, {runs[-1] if runs else '?'} inputs, edges {start[-1][0]} -> "
                f"{end[-1][0]}, features {start[-1][1]} -> {end[-1][1]}")

    def features_a_second(self):
        """The coverage features its last round added for each second it took."""
        took, first, last = self.rounds[-1]
        return max(last - first, 0) / took


def run_all(plan, jobs):
    """Runs each (target, seconds) of `plan`, `jobs` at a time, printing each as it ends."""
    pending = list(plan)
    running = {}
    while pending or running:
        while pending and len(running) < jobs:
            target, seconds = pending.pop(0)
            running[target.start(seconds)] = target
        time.sleep(0.2)
        for process in [p for p in running if p.poll() is not None]:
            print(running.pop(process).ended(process.returncode), flush=True)


def shares(found, budget):
    """`budget` seconds shared out in proportion to `found` (target: features a second), in
    whole seconds; a share below SHORTEST_SECOND_ROUND goes to the others."""
    found = {t: rate for t, rate in found.items() if rate > 0}
    while found:
        total = sum(found.values())
        given = {t: int(budget * rate / total) for t, rate in found.items()}
        short = [t for t, seconds in given.items() if seconds < SHORTEST_SECOND_ROUND]
        if not short:
            return given
        del found[min(short, key=found.get)]
    return {}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("seconds", type=int, help="the budget: this many seconds for each target on average")
    parser.add_argument("--first", type=int, default=10, help="each target's first round (seconds)")
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    build = args.build.resolve()
    (build / "logs").mkdir(parents=True, exist_ok=True)
    every = [Target(build, *spec) for spec in targets(build)]
    first = min(args.first, args.seconds)
    budget = args.seconds * len(every)
    print(f"== first round: {first} s for each of {len(every)} targets", flush=True)
    run_all([(t, first) for t in every], args.jobs)
    alive = [t for t in every if not t.failed]
    # What the first round took beyond its seconds (seeds slower than that) is paid from the rest.
    left = budget - sum(took for t in every for took, _, _ in t.rounds)
    given = shares({t: t.features_a_second() for t in alive}, left)
    if given:
        print(f"== second round: {sum(given.values())} s where the first found most a second", flush=True)
        # The longest first, so that two at a time end together.
        run_all(sorted(given.items(), key=lambda item: -item[1]), args.jobs)
    print("== seconds each target ran: " + ", ".join(f"{t.name} {sum(r[0] for r in t.rounds):.0f}" for t in every))
    failed = [t.name for t in every if t.failed]
    if failed:
        print("fuzz targets that failed: " + " ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
