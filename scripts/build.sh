#!/usr/bin/env bash
# Builds the cp312-abi3 wheel into dist/ and installs it into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
phase "packages"
bash scripts/bootstrap.sh
rm -f dist/quendril_native-*.whl
# The Release build takes a minute or two: show the compiler's progress lines,
# and the whole log when it fails.
phase "wheel build"
log=$(mktemp)
set +e
# A warning in our own code fails the build (pip hides it otherwise).
CMAKE_BUILD_PARALLEL_LEVEL=$(qdl_jobs) .venv/bin/python -m pip wheel -v --no-build-isolation --no-deps \
  -C cmake.define.QDL_WARNINGS_AS_ERRORS=ON -w dist . 2>&1 | tee "$log" \
  | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; }
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  exit "$status"
fi
rm -f "$log"
.venv/bin/python -m pip install -q --force-reinstall --no-deps dist/quendril_native-*-cp312-abi3-*.whl
phase
