#!/usr/bin/env bash
# Every test under AddressSanitizer and UBSan: the C++ unit tests (with leak
# checks), then the Python tests against a module built the same way. The
# interpreter allocates with the system malloc (PYTHONMALLOC=malloc), so a
# Python object freed too early by a reference-count slip in our binding layer
# is caught as a use after free, like any fault of the engines. The C++
# micro-benchmarks are built here too (not run), so they keep compiling.
#   scripts/asan.sh [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/bootstrap.sh
dir=build/asan
phase "sanitizer build"
qdl_configure "$dir" -DQDL_SANITIZE=ON -DQDL_BUILD_MODULE=ON -DQDL_BUILD_TESTS=ON -DQDL_BUILD_BENCH=ON \
  "${QDL_SANITIZED_BUILD[@]}"
qdl_build "$dir"
qdl_link_module "$dir"
phase "ctest under sanitizers"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" --output-on-failure -j "$(qdl_jobs)"
phase "pytest under sanitizers"
# The interpreter itself is not instrumented and keeps memory to its exit: no leak report.
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONMALLOC=malloc PYTHONPATH="$PWD/$dir/pkg" \
  qdl_pytest_parallel .venv/bin/python "$@"
phase
