#!/usr/bin/env bash
# Builds the cp312-abi3 wheel into dist/ and installs it into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
rm -f dist/quendril_native-*.whl
.venv/bin/python -m pip wheel -q --no-build-isolation --no-deps -w dist . 
.venv/bin/python -m pip install -q --force-reinstall --no-deps dist/quendril_native-*-cp312-abi3-*.whl
