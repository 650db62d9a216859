#!/usr/bin/env bash
# Every test under AddressSanitizer and UBSan: the C++ unit tests (with leak
# checks), then the Python tests against a module built the same way, in the
# one sanitizer build (clang; scripts/lib.sh) that also serves the fuzz targets. The
# interpreter allocates with the system malloc (PYTHONMALLOC=malloc), so a
# Python object freed too early by a reference-count slip in our binding layer
# is caught as a use after free, like any fault of the engines. The C++
# micro-benchmarks are built here too (not run), so they keep compiling.
# Python tests marked release_only run in the passes over the wheel only.
# --build-only builds and stops; --no-build runs the tests of the build there
# (scripts/test.sh builds it beside its other phases).
#   scripts/asan.sh [--build-only | --no-build] [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=1 run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --no-build) build=0; shift ;;
esac
bash scripts/bootstrap.sh
dir=$QDL_SANITIZED_DIR
if [ $build = 1 ]; then
  phase "sanitizer build"
  qdl_configure "$dir" "${QDL_SANITIZED_BUILD[@]}"
  qdl_build "$dir"  # all but the fuzz targets (scripts/fuzz.sh builds them in the same tree)
  qdl_link_module "$dir"
  phase
fi
[ $run = 1 ] || exit 0
phase "ctest under sanitizers"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" --output-on-failure -j "$(qdl_jobs)"
phase "pytest under sanitizers"
# The interpreter itself is not instrumented and keeps memory to its exit: no leak report.
LD_PRELOAD="$(qdl_sanitizer_runtime)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONMALLOC=malloc PYTHONPATH="$PWD/$dir/pkg" \
  qdl_pytest_parallel .venv/bin/python "$@"
phase
