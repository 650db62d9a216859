#!/usr/bin/env bash
# Runs every test: the engine-graph and function-length checks, the wheel built, installed and
# audited, pytest against it under CPython 3.12 and 3.13, and the C++ unit tests
# (ctest). In CI (CI=true), or when asked, also the fuzz targets and the C++ and
# Python tests under AddressSanitizer and UBSan; the C++ tests then run in that
# build only (the same tests, with the C++ micro-benchmarks built beside them so
# they keep compiling). Each phase prints its seconds; the end lists them all.
#   scripts/test.sh [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
QDL_PHASE_LOG=$(mktemp)
export QDL_PHASE_LOG
trap 'rm -f "$QDL_PHASE_LOG"' EXIT
in_ci=0
if [ "${CI:-}" = "true" ]; then in_ci=1; fi
run_fuzz=0
if [ $in_ci = 1 ] || [ -n "${QDL_FUZZ_SECONDS:-}" ]; then run_fuzz=1; fi
run_asan=0
if [ $in_ci = 1 ] || [ -n "${QDL_ASAN:-}" ]; then run_asan=1; fi

# A full run (CI) needs about 5 GB: three build trees, two environments and the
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

# The one wheel must import under 3.13 as well.
py313=""
for candidate in "$HOME"/.pyenv/versions/3.13.*/bin/python3 python3.13; do
  if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
    py313=$candidate; break
  fi
done
if [ -n "$py313" ]; then
  phase "CPython 3.13 environment"
  QDL_VENV=.venv313 QDL_PYTHON="$py313" bash scripts/bootstrap.sh
  .venv313/bin/python -m pip install -q --force-reinstall --no-deps "$wheel"
  phase "pytest, the wheel under $(.venv313/bin/python --version)"
  qdl_pytest_parallel .venv313/bin/python "$@"
else
  echo "CPython 3.13 not found; skipping the 3.13 run" >&2
fi
phase "pytest, the wheel under $(.venv/bin/python --version)"
qdl_pytest_parallel .venv/bin/python "$@"

if [ $run_asan = 0 ]; then
  phase "C++ unit tests"
  # The C++ micro-benchmarks are built too (not run), so they keep compiling.
  dir=build/cpp-tests
  qdl_configure "$dir" -DQDL_BUILD_TESTS=ON -DQDL_BUILD_MODULE=OFF -DQDL_BUILD_BENCH=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  qdl_build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$(qdl_jobs)"
fi
phase

# Progress, dictionary and compiler lines are left out; a crash report is shown whole.
if [ $run_fuzz = 1 ]; then
  bash scripts/fuzz.sh "${QDL_FUZZ_SECONDS:-60}" 2>&1 | grep --line-buffered -v -E '^#[0-9]+|NEW_FUNC|^INFO: |Uses: [0-9]+$|ecommended dictionary|^\[[0-9]+/[0-9]+\]'
fi
if [ $run_asan = 1 ]; then
  bash scripts/asan.sh "$@" 2>&1 | grep --line-buffered -v -E '^\[[0-9]+/[0-9]+\]'
fi

echo "== phase times"
cat "$QDL_PHASE_LOG"
printf '%-32s %5d s\n' "all" "$SECONDS"
