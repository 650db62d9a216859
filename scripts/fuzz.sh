#!/usr/bin/env bash
# Builds the libFuzzer target over the parser and validator with clang and runs
# it for a bounded time, seeded from the shared corpus when present.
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
cmake --build "$dir" --target check_fuzzer
work="$dir/corpus"
mkdir -p "$work"
seeds=()
[ -d ../shared/corpus ] && seeds+=(../shared/corpus/python-ags4-tests ../shared/corpus/odd)
[ -d tests/fixtures/rules ] && seeds+=(tests/fixtures/rules)
"$dir/fuzz/check_fuzzer" "$work" "${seeds[@]}" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=4096 -print_final_stats=1
