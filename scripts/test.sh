#!/usr/bin/env bash
# Runs every test: the engine-graph and function-length checks, the wheel built, installed and
# audited, pytest against it under CPython 3.12 and 3.13, and the C++ unit tests
# (ctest). In CI (CI=true), or when asked, also the C++ and Python tests under
# AddressSanitizer and UBSan and the fuzz targets; the C++ tests then run in that
# build only (the same tests, with the C++ micro-benchmarks built beside them so
# they keep compiling). The builds and the environment that later phases need
# start at once at the lowest priority, taking the CPU the phases before leave
# idle. Each phase prints its seconds; the end lists them all.
#   scripts/test.sh [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
QDL_PHASE_LOG=$(mktemp)
export QDL_PHASE_LOG
export QDL_BACKGROUND_DIR=build/background
rm -rf "$QDL_BACKGROUND_DIR"
mkdir -p "$QDL_BACKGROUND_DIR"
trap 'qdl_stop_background; rm -f "$QDL_PHASE_LOG"' EXIT
in_ci=0
if [ "${CI:-}" = "true" ]; then in_ci=1; fi
run_fuzz=0
if [ $in_ci = 1 ] || [ -n "${QDL_FUZZ_SECONDS:-}" ]; then run_fuzz=1; fi
run_asan=0
if [ $in_ci = 1 ] || [ -n "${QDL_ASAN:-}" ]; then run_asan=1; fi

# A full run (CI) needs about 5 GB: two build trees, two environments and the
# tests' temporary files. With less, a compiler or linker fails mid-build with
# "No space left on device"; say so first.
# Each disk once, when the temporary folder lies on the project's.
df -k --output=target,avail . "${TMPDIR:-/tmp}" | tail -n +2 | sort -u |
  while read -r disk free_kib; do
    if [ "$free_kib" -lt $((6 * 1024 * 1024)) ]; then
      echo "warning: only $((free_kib / 1024)) MiB free on $disk; a full run needs about 5 GB" >&2
    fi
  done

# The packages first: the function-length check runs lizard from .venv (build.sh's
# own bootstrap then finds everything installed).
phase "packages"
bash scripts/bootstrap.sh

# The one wheel must import under 3.13 as well.
py313=""
for candidate in "$HOME"/.pyenv/versions/3.13.*/bin/python3 python3.13; do
  if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
    py313=$candidate; break
  fi
done
# Begun now, needed later: the 3.13 environment (for the second pytest run), and
# one after the other the build of the C++ tests (in CI the sanitizer build, with
# the module) and the fuzz targets (in CI linked in that same tree from the same
# engines), which the phases after the wheel's tests need in that order.
if [ -n "$py313" ]; then
  qdl_background venv313 bash -c 'source scripts/lib.sh; phase "CPython 3.13 environment"
    QDL_VENV=.venv313 QDL_PYTHON="$1" bash scripts/bootstrap.sh; phase' _ "$py313"
fi
cpp_tests_build=(-DQDL_BUILD_TESTS=ON -DQDL_BUILD_MODULE=OFF -DQDL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ $run_asan = 1 ]; then
  builds=(bash scripts/asan.sh --build-only)
else
  builds=(bash -c 'source scripts/lib.sh; phase "C++ unit tests build"; qdl_configure build/cpp-tests "$@"
    qdl_build build/cpp-tests; phase' _ "${cpp_tests_build[@]}")
fi
if [ $run_fuzz = 1 ]; then
  builds=(bash -c '"$@" && touch "$QDL_BACKGROUND_DIR/tests-built" && bash scripts/fuzz.sh --build-only' _ "${builds[@]}")
fi
qdl_background builds "${builds[@]}"

phase "engine graph, function length"
python3 tools/check_engine_graph.py --hacking HACKING.md
echo "engine graph: ok"
# No function in src/ longer than 80 lines, from its first line to its last (lizard's
# "length"); its other limits are raised out of reach, so only length warns.
.venv/bin/python -m lizard --length 80 --CCN 10000 --arguments 1000 --warnings_only src
echo "function length: ok"
phase
bash scripts/build.sh

wheel=$(ls dist/quendril_native-*-cp312-abi3-*.whl)
phase "abi3audit"
.venv/bin/abi3audit --strict --report "$wheel" >/dev/null && echo "abi3audit: ok"

phase "pytest, the wheel under $(.venv/bin/python --version)"
qdl_pytest_parallel .venv/bin/python "$@"
if [ -n "$py313" ]; then
  phase "CPython 3.13 environment (what was left of it)"
  qdl_wait_background venv313
  .venv313/bin/python -m pip install -q --force-reinstall --no-deps "$wheel"
  phase "pytest, the wheel under $(.venv313/bin/python --version)"
  qdl_pytest_parallel .venv313/bin/python "$@"
else
  echo "CPython 3.13 not found; skipping the 3.13 run" >&2
fi

if [ $run_asan = 1 ]; then
  phase "sanitizer build (what was left of it)"
  qdl_wait_background builds "$QDL_BACKGROUND_DIR/tests-built"
  phase
  bash scripts/asan.sh --no-build "$@"
else
  phase "C++ unit tests build (what was left of it)"
  qdl_wait_background builds "$QDL_BACKGROUND_DIR/tests-built"
  phase "C++ unit tests"
  ctest --test-dir build/cpp-tests --output-on-failure -j "$(qdl_jobs)"
  phase
fi

# Progress, dictionary and compiler lines are left out; a crash report is shown whole.
if [ $run_fuzz = 1 ]; then
  phase "fuzz build (what was left of it)"
  qdl_wait_background builds
  phase
  bash scripts/fuzz.sh --no-build "${QDL_FUZZ_SECONDS:-16}" 2>&1 | grep --line-buffered -v -E '^#[0-9]+|NEW_FUNC|^INFO: |Uses: [0-9]+$|ecommended dictionary'
fi

echo "== phase times"
cat "$QDL_PHASE_LOG"
if [ -s "$QDL_BACKGROUND_DIR/phases" ]; then
  echo "begun at the lowest priority, beside the phases above:"
  sed 's/^/  /' "$QDL_BACKGROUND_DIR/phases"
fi
cpu=$(cat "$QDL_PHASE_LOG" "$QDL_BACKGROUND_DIR/phases" 2>/dev/null | awk '{ total += $(NF - 2) } END { print total }')
printf '%-40s %5d s  %6d s CPU\n' "all" "$SECONDS" "$cpu"
