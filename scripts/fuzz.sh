#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# seeded from the shared corpus when present: the parser and validator; the
# fix engine's promises over any input; the parser, typed tables and re-emit;
# foreign Arrow arrays through the consumer; raw group reading with its
# renderings, and the typed-value readers and writers;
# certificate documents read and written back, and the byte-offset index;
# zstd decoding and the age header and payload readers;
# the workbook readers, seeded from the spreadsheet fixtures; two revisions of a
# document compared both ways.
#   scripts/fuzz.sh [seconds=60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/bootstrap.sh
dir=build/fuzz
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_C_FLAGS="$sanitize" \
  -DQDL_BUILD_MODULE=OFF -DQDL_BUILD_TESTS=OFF -DQDL_BUILD_FUZZERS=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$dir"  # the targets of fuzz/CMakeLists.txt and the engines they link
# Undefined behaviour fails the run like a crash does.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
seeds=()
[ -d ../shared/corpus ] && seeds+=(../shared/corpus/python-ags4-tests ../shared/corpus/odd)
[ -d tests/fixtures/rules ] && seeds+=(tests/fixtures/rules)
# Each target keeps its own working corpus: they reach different code.
run() {
  local target=$1 max_len=$2
  shift 2
  local work="$dir/corpus-$target"
  mkdir -p "$work"
  echo "-- $target"
  "$dir/fuzz/$target" "$work" "$@" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1
}
run check_fuzzer 65536 "${seeds[@]}"
run fix_fuzzer 65536 "${seeds[@]}"
run tables_fuzzer 65536 "${seeds[@]}"
run arrow_fuzzer 4096
run text_fuzzer 65536 "${seeds[@]}"
run cert_fuzzer 65536 "${seeds[@]}" tests/fixtures/cert
run transport_fuzzer 262144 tests/fixtures/envelopes
run sheets_fuzzer 65536 tests/fixtures/sheets
run diff_fuzzer 65536 "${seeds[@]}"
