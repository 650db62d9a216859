#!/usr/bin/env bash
# Runs every test: builds and installs the wheel, audits it, imports it under
# CPython 3.12 and 3.13, runs the C++ unit tests (ctest) and then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== engine graph"
python3 tools/check_engine_graph.py --hacking HACKING.md && echo "engine graph: ok"
bash scripts/build.sh

wheel=$(ls dist/quendril_native-*-cp312-abi3-*.whl)
echo "== abi3audit $wheel"
.venv/bin/abi3audit --strict --report "$wheel" >/dev/null && echo "abi3audit: ok"

# The one wheel must import under 3.13 as well.
py313=""
for candidate in "$HOME"/.pyenv/versions/3.13.*/bin/python3 python3.13; do
  if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
    py313=$candidate; break
  fi
done
if [ -n "$py313" ]; then
  QDL_VENV=.venv313 QDL_PYTHON="$py313" bash scripts/bootstrap.sh
  .venv313/bin/python -m pip install -q --force-reinstall --no-deps "$wheel"
  echo "== the same wheel under $(.venv313/bin/python --version)"
  .venv313/bin/python -m pytest -q -p no:cacheprovider tests/py
else
  echo "CPython 3.13 not found; skipping the 3.13 run" >&2
fi

echo "== C++ unit tests"
# The C++ micro-benchmarks are built too (not run), so they keep compiling.
cmake -S . -B build/cpp-tests -G Ninja -DQDL_BUILD_TESTS=ON -DQDL_BUILD_MODULE=OFF -DQDL_BUILD_BENCH=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/cpp-tests -j "$(nproc)"
ctest --test-dir build/cpp-tests --output-on-failure -j "$(nproc)"

# The fuzz targets, each for a bounded time (CI, or when asked). Progress and
# dictionary lines are left out; a crash report is shown whole.
if [ "${CI:-}" = "true" ] || [ -n "${QDL_FUZZ_SECONDS:-}" ]; then
  echo "== fuzz (${QDL_FUZZ_SECONDS:-60} s per target)"
  bash scripts/fuzz.sh "${QDL_FUZZ_SECONDS:-60}" 2>&1 | grep --line-buffered -v -E '^#[0-9]+|NEW_FUNC|^INFO: |Uses: [0-9]+$|ecommended dictionary|^\[[0-9]+/[0-9]+\]'
fi

echo "== pytest"
.venv/bin/python -m pytest -q -p no:cacheprovider tests/py "$@"

# The C++ and Python tests again under AddressSanitizer and UBSan (CI, or when asked).
if [ "${CI:-}" = "true" ] || [ -n "${QDL_ASAN:-}" ]; then
  echo "== ctest and pytest under AddressSanitizer and UBSan"
  bash scripts/asan.sh "$@" 2>&1 | grep --line-buffered -v -E '^\[[0-9]+/[0-9]+\]'
fi
