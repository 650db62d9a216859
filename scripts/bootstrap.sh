#!/usr/bin/env bash
# Installs what the build and the tests need, idempotently: Debian packages,
# a virtual environment with Python >= 3.12 (.venv) and the Python packages.
set -euo pipefail
cd "$(dirname "$0")/.."

# libminizip-dev: Debian 13's xlsxwriter.pc requires minizip without its package depending on it.
APT_PACKAGES=(build-essential cmake ninja-build pkg-config
  libzstd-dev libmimalloc-dev libssl-dev libxlsxwriter-dev libminizip-dev libzip-dev libexpat1-dev
  libgtest-dev gperf unicode-data zstd age
  clang libclang-rt-dev strace)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A Python of at least 3.12: python3 when new enough, else pyenv's 3.12.
find_python() {
  for candidate in "${QDL_PYTHON:-}" python3.12 "$HOME/.pyenv/versions/3.12.1/bin/python3" python3; do
    [ -n "$candidate" ] || continue
    command -v "$candidate" >/dev/null 2>&1 || continue
    if "$candidate" -c 'import sys; sys.exit(sys.version_info < (3, 12))' 2>/dev/null; then
      echo "$candidate"; return 0
    fi
  done
  for dir in "$HOME"/.pyenv/versions/3.12.* "$HOME"/.pyenv/versions/3.13.*; do
    [ -x "$dir/bin/python3" ] && { echo "$dir/bin/python3"; return 0; }
  done
  echo "no Python >= 3.12 found; install one or set QDL_PYTHON" >&2
  return 1
}

# The environment: .venv by default; QDL_VENV and QDL_PYTHON pick another
# folder and interpreter (the test script's 3.13 run uses them).
venv=${QDL_VENV:-.venv}
if [ ! -x "$venv/bin/python" ]; then
  PY=$(find_python)
  echo "creating $venv with $PY"
  "$PY" -m venv "$venv"
fi
stamp=$venv/.requirements.sha
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r requirements-dev.txt
  echo "$want" > "$stamp"
fi
