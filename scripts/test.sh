#!/usr/bin/env bash
# Build talvex, install it with its test extra into a virtual environment and
# run the test suite against the installed package.
# Usage: bash scripts/test.sh [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

# System packages the build needs (installed only when missing).
missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v nm >/dev/null 2>&1 || missing+=(binutils)
[ -f /usr/include/sqlite3.h ] || missing+=(libsqlite3-dev)
python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || missing+=(python3-venv python3-dev)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

VENV="${TALVEX_VENV:-.venv}"
[ -x "$VENV/bin/python" ] || python3 -m venv "$VENV"
PY="$VENV/bin/python"
"$PY" -m pip install -q --upgrade pip
# Build requirements in the environment itself, so the build directory below
# stays valid between runs (incremental rebuilds); setuptools and wheel build
# the dependencies that ship only as source (ta).
"$PY" -m pip install -q "scikit-build-core>=0.10" "nanobind>=3.1,<4" ninja "cmake>=3.18" setuptools wheel
"$PY" -m pip install -q --no-build-isolation -Cbuild-dir=build/talvex ".[test]"
if [ -f tests/native/pyproject.toml ]; then
  "$PY" -m pip install -q --no-build-isolation -Cbuild-dir=build/native ./tests/native
fi

set +e
"$PY" -m pytest -q "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "error: pytest collected no tests" >&2
  exit 1
fi
exit "$rc"
