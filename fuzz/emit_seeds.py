"""Writes the seed inputs of emit_fuzzer into a folder: the same bytes each run.

emit_fuzzer reads its input as a stream of choices (options, tables, columns,
kinds, TYPEs, values, batches and slices) and past the input's end takes the
bytes of a generator seeded by the whole input. From short inputs alone a run
mutates mostly that seed, which changes every table at once; inputs long
enough to hold every choice of an input's tables let a mutation change one
choice and keep the rest. The seeds are such inputs, of several lengths, their
bytes spread evenly so that every choice is taken about as often.

    python3 fuzz/emit_seeds.py FOLDER [COUNT]
"""
import pathlib
import random
import sys

# Long enough for several tables of a few dozen rows; within the run's max_len.
LENGTHS = (256, 1024, 2048, 4096, 8000)


def seeds(count):
    draw = random.Random(20240501)  # fixed: the same seeds each run
    for n in range(count):
        yield f"seed-{n:03d}", draw.randbytes(LENGTHS[n % len(LENGTHS)])


def main(argv):
    folder = pathlib.Path(argv[1])
    count = int(argv[2]) if len(argv) > 2 else 100
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds(count):
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv)
