#!/usr/bin/env bash
# Build talvex, install it with its test extra into a virtual environment and
# run the test suite against the installed package. Only the tests need a web
# browser: headless Chromium and its driver are installed here, not by setup.sh.
# Usage: bash scripts/test.sh [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Headless Chromium and its driver for the dashboard's browser test. Optional:
# when they cannot be installed the other tests still run and that one is skipped.
browser=()
command -v chromium >/dev/null 2>&1 || browser+=(chromium)
command -v chromedriver >/dev/null 2>&1 || browser+=(chromium-driver)
if [ ${#browser[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && SUDO="sudo"
  if [ "$(id -u)" -eq 0 ] || [ -n "$SUDO" ]; then
    { $SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${browser[@]}"; } \
      || echo "warning: could not install ${browser[*]}; the dashboard browser test will be skipped" >&2
  else
    echo "warning: ${browser[*]} missing and no root rights; the dashboard browser test will be skipped" >&2
  fi
fi

source scripts/python_env.sh
PY="$VENV/bin/python"

set +e
"$PY" -m pytest -q "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "error: pytest collected no tests" >&2
  exit 1
fi
exit "$rc"
