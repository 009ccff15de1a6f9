#!/usr/bin/env bash
# Prepare the environment: system packages the build needs (installed only when
# missing), a virtual environment, and talvex built and installed into it with
# its test extra. Sourced by test.sh and main.sh; safe to run on its own.
# TALVEX_PYTHON chooses the interpreter (see scripts/python_env.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/python_env.sh

missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v nm >/dev/null 2>&1 || missing+=(binutils)
[ -f /usr/include/sqlite3.h ] || missing+=(libsqlite3-dev)
"$PYTHON" -c 'import ensurepip, venv' >/dev/null 2>&1 || missing+=(python3-venv)
"$PYTHON" -c 'import os, sysconfig; assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' \
  >/dev/null 2>&1 || missing+=(python3-dev)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "error: missing system packages: ${missing[*]} (run as root or install sudo)" >&2; exit 1; }
    SUDO="sudo"
  fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

[ -x "$VENV/bin/python" ] || "$PYTHON" -m venv "$VENV"
PY="$VENV/bin/python"
"$PY" -m pip install -q --upgrade pip
# Build requirements in the environment itself, so the build directory below
# stays valid between runs (incremental rebuilds); setuptools and wheel build
# the dependencies that ship only as source (ta).
"$PY" -m pip install -q "scikit-build-core>=0.10" "nanobind>=3.1,<4" ninja "cmake>=3.18" setuptools wheel
"$PY" -m pip install -q --no-build-isolation -Cbuild-dir="$BUILD_DIR/talvex" ".[test]"
if [ -f tests/native/pyproject.toml ]; then
  "$PY" -m pip install -q --no-build-isolation -Cbuild-dir="$BUILD_DIR/native" ./tests/native
fi
