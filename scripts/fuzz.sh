#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# two at a time, seeded from the shared corpus when present: the parser and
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
# A target's output is shown when it ends, whole; a target that fails fails the
# run once every target has ended.
#   scripts/fuzz.sh [seconds=60]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
seconds=${1:-60}
bash scripts/bootstrap.sh
dir=build/fuzz
phase "fuzz build"
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
qdl_configure "$dir" "${QDL_SANITIZED_BUILD[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_C_FLAGS="$sanitize" \
  -DQDL_BUILD_MODULE=OFF -DQDL_BUILD_TESTS=OFF -DQDL_BUILD_FUZZERS=ON
qdl_build "$dir"  # the targets of fuzz/CMakeLists.txt and the engines they link
phase "fuzz ($seconds s per target, two at a time)"
seeds=()
[ -d ../shared/corpus ] && seeds+=(../shared/corpus/python-ags4-tests ../shared/corpus/odd)
[ -d tests/fixtures/rules ] && seeds+=(tests/fixtures/rules)
logs=$dir/logs
mkdir -p "$logs"
running=()  # "pid target" of the targets running now
failed=()
# Waits for one running target to end, shows its output, and notes a failure.
reap() {
  local done_pid status=0 i
  wait -n -p done_pid "${running[@]%% *}" || status=$?
  for i in "${!running[@]}"; do
    if [ "${running[$i]%% *}" = "$done_pid" ]; then
      local target=${running[$i]#* }
      unset 'running[i]'
      running=("${running[@]}")
      echo "-- $target (exit $status)"
      cat "$logs/$target.log"
      if [ "$status" -ne 0 ]; then failed+=("$target"); fi
      return
    fi
  done
}
# Starts a target in the background once fewer than two run; each keeps its
# own working corpus: they reach different code.
run() {
  local target=$1 max_len=$2
  shift 2
  while [ ${#running[@]} -ge 2 ]; do reap; done
  local work="$dir/corpus-$target"
  mkdir -p "$work"
  "$dir/fuzz/$target" "$work" "$@" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 >"$logs/$target.log" 2>&1 &
  running+=("$! $target")
}
run check_fuzzer 65536 "${seeds[@]}"
run fix_fuzzer 65536 "${seeds[@]}"
run tables_fuzzer 65536 "${seeds[@]}"
run arrow_fuzzer 4096
run text_fuzzer 65536 "${seeds[@]}"
# Each input is repeated to 256 KiB .. 4 MiB: the document targets' cap would
# keep the decode of a whole document beyond reach (it starts past 64 KiB).
.venv/bin/python fuzz/lossy_seeds.py "$dir/seeds-lossy_fuzzer"
run lossy_fuzzer 8192 "$dir/seeds-lossy_fuzzer" "${seeds[@]}"
run cert_fuzzer 65536 "${seeds[@]}" tests/fixtures/cert
run transport_fuzzer 262144 tests/fixtures/envelopes
run sheets_fuzzer 65536 tests/fixtures/sheets
run xml_scan_fuzzer 65536 tests/fixtures/xml -dict=fuzz/xml.dict
run xlsx_write_fuzzer 65536 "${seeds[@]}"
run diff_fuzzer 65536 "${seeds[@]}"
run merge_fuzzer 65536 "${seeds[@]}"
# Each input runs six emits and their validation: entropic scheduling's
# bookkeeping over that many features would take most of its minute. Its input
# is a stream of choices: seeds long enough to hold them all let a mutation
# change one table and keep the rest.
.venv/bin/python fuzz/emit_seeds.py "$dir/seeds-emit_fuzzer"
run emit_fuzzer 8192 "$dir/seeds-emit_fuzzer" -entropic=0
while [ ${#running[@]} -gt 0 ]; do reap; done
phase
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
