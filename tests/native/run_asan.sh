#!/usr/bin/env bash
# Run the coroutine bridge tests once with the probe module built under
# AddressSanitizer (not part of the normal test command), then put the normal
# build back. Python objects are allocated with malloc so that ASan also sees
# coroutine frames. Usage: bash tests/native/run_asan.sh [python]
set -euo pipefail
cd "$(dirname "$0")/../.."
PY="${1:-${TALVEX_VENV:-.venv}/bin/python}"
TALVEX_COPROBE_SANITIZE=ON "$PY" -m pip install -q --no-build-isolation -Cbuild-dir=build/native-asan ./tests/native
set +e
PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  "$PY" -m pytest -q -p no:cacheprovider tests/rt/test_coroutine_bridge.py
rc=$?
set -e
"$PY" -m pip install -q --no-build-isolation -Cbuild-dir=build/native ./tests/native
exit "$rc"
