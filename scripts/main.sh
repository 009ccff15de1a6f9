#!/usr/bin/env bash
# The main job, in the environment that scripts/setup.sh prepares (built first
# when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${TALVEX_VENV:-.venv}/bin/python"
if [ ! -x "$PY" ] || ! "$PY" -c 'import talvex.utils.bourseclock' >/dev/null 2>&1; then
  bash scripts/setup.sh
fi
exec "$PY" -m talvex "$@"
