#!/usr/bin/env bash
# Builds the module and runs the main job on the bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
.venv/bin/python scripts/demo.py tests/fixtures/ags/sample.ags
