#!/usr/bin/env bash
# Developer loop without installing: builds the module and the C++ tests into
# build/dev-<name>, then runs ctest and pytest against that build.
# Several people can run it at once with different names.
#   scripts/dev.sh <name> [--no-ctest] [--no-pytest] [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
name=${1:-default}; shift || true
run_ctest=1; run_pytest=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-ctest) run_ctest=0; shift ;;
    --no-pytest) run_pytest=0; shift ;;
    *) break ;;
  esac
done
bash scripts/bootstrap.sh
dir=build/dev-$name
qdl_configure "$dir" -DQDL_BUILD_TESTS=ON -DQDL_BUILD_MODULE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
qdl_build "$dir"
qdl_link_module "$dir"
if [ $run_ctest = 1 ]; then ctest --test-dir "$dir" --output-on-failure -j "$(qdl_jobs)"; fi
if [ $run_pytest = 1 ]; then
  PYTHONPATH="$PWD/$dir/pkg" qdl_pytest .venv/bin/python "$@"
fi
