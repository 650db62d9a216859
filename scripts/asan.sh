#!/usr/bin/env bash
# Every test under AddressSanitizer and UBSan: the C++ unit tests (with leak
# checks), then the Python tests against a module built the same way. The
# interpreter allocates with the system malloc (PYTHONMALLOC=malloc), so a
# Python object freed too early by a reference-count slip in our binding layer
# is caught as a use after free, like any fault of the engines.
#   scripts/asan.sh [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
dir=build/asan
cmake -S . -B "$dir" -G Ninja -DQDL_SANITIZE=ON -DQDL_BUILD_MODULE=ON -DQDL_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$dir" -j "$(nproc)"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
mkdir -p "$dir/pkg/quendril"
ln -sf "$PWD/$dir/src/py/_quendril_native.abi3.so" "$dir/pkg/quendril/_quendril_native.abi3.so"
# The interpreter itself is not instrumented and keeps memory to its exit: no leak report.
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONMALLOC=malloc PYTHONPATH="$PWD/$dir/pkg" \
  .venv/bin/python -m pytest -q -p no:cacheprovider tests/py "$@"
