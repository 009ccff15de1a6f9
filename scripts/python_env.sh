# The interpreter talvex is built with and the places that belong to it.
# Sourced by setup.sh and test.sh. TALVEX_PYTHON chooses the interpreter
# (default: python3); any other interpreter gets a virtual environment and
# build directory of its own, named after its version, so that builds for
# different Pythons never share compiled files. TALVEX_VENV, when set,
# names the environment.
PYTHON="${TALVEX_PYTHON:-python3}"
if [ -n "${TALVEX_PYTHON:-}" ]; then
  pyver="$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  VENV="${TALVEX_VENV:-.venv-py$pyver}"
  BUILD_DIR="build/py$pyver"
else
  VENV="${TALVEX_VENV:-.venv}"
  BUILD_DIR="build"
fi
