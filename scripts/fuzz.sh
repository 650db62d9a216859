#!/usr/bin/env bash
# Builds the libFuzzer targets in the sanitizer build (clang; scripts/lib.sh's
# QDL_SANITIZED_BUILD, the tree scripts/asan.sh tests) and runs them two at a time for a
# budget of seconds, seeded from the shared corpus when present: the parser and
# validator; the fix engine's promises over any input; the parser, typed tables
# and re-emit; foreign Arrow arrays through the consumer; raw group reading with
# its renderings, and the typed-value readers and writers; certificate
# documents read and written back, and the byte-offset index; zstd decoding and
# the age header and payload readers; the workbook readers, seeded from the
# spreadsheet fixtures; our XML scanner against expat, event for event; the
# XLSX writer, its workbooks read back cell for cell; two revisions of a
# document compared both ways; Arrow tables emitted in every mode, each value
# read back from the written text (seeded by fuzz/emit_seeds.py); a document
# merged with a revision of itself and with itself; a UTF-8 document with bytes
# that are not UTF-8, repeated to a few MiB so that it is decoded whole where it
# lies, against a plain decoder (seeded by fuzz/lossy_seeds.py).
# Every target runs a first short round; the rest of the budget goes to the
# targets that found the most new coverage a second in it (fuzz/run_targets.py).
# A target that fails has its output shown whole, and fails the run once every
# target has ended. --build-only builds and stops; --no-build runs the targets
# of the build there (scripts/test.sh builds it beside its other phases).
#   scripts/fuzz.sh [--build-only | --no-build] [seconds for each target on average=20]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=1 run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --no-build) build=0; shift ;;
esac
seconds=${1:-20}
bash scripts/bootstrap.sh
dir=$QDL_SANITIZED_DIR
if [ $build = 1 ]; then
  phase "fuzz build"
  qdl_configure "$dir" "${QDL_SANITIZED_BUILD[@]}"
  qdl_build "$dir" --target fuzzers  # the targets of fuzz/CMakeLists.txt and the engines they link
  phase
fi
[ $run = 1 ] || exit 0
phase "fuzz ($seconds s for each target on average, two at a time)"
.venv/bin/python fuzz/lossy_seeds.py "$dir/seeds-lossy_fuzzer"
.venv/bin/python fuzz/emit_seeds.py "$dir/seeds-emit_fuzzer"
status=0
.venv/bin/python fuzz/run_targets.py "$dir" "$seconds" --jobs 2 || status=$?
phase
exit $status
