#!/usr/bin/env bash
# Run the main job with the environment that scripts/test.sh prepared
# (creating it first when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV="${TALVEX_VENV:-.venv}"
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import talvex.utils.bourseclock' >/dev/null 2>&1; then
  bash scripts/test.sh -x -q >/dev/null
fi
exec "$VENV/bin/python" -m talvex "$@"
