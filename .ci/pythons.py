"""Print the extra interpreters CI builds and tests talvex with, one path a line.

They are the oldest and the newest CPython minor version that pyproject.toml's
``requires-python`` admits, among the interpreters this machine has
(``python3.N`` on PATH and pyenv's installed versions) that can build an
extension module (a venv module and the C headers). A version equal to the
default interpreter's (the first argument) is left out: the plain CI run
covers it. Prints nothing when the machine has no such interpreter.

Usage: python .ci/pythons.py DEFAULT_PYTHON
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from packaging.specifiers import SpecifierSet
from packaging.version import Version

ROOT = Path(__file__).resolve().parent.parent

# What a candidate reports about itself: implementation, version, and whether it
# can make a virtual environment and compile against its headers.
PROBE = (
    "import os, sys, sysconfig\n"
    "try:\n"
    "    import ensurepip, venv\n"
    "    tools = os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h'))\n"
    "except ImportError:\n"
    "    tools = False\n"
    "print(sys.implementation.name, '%d.%d.%d' % sys.version_info[:3], tools)\n"
)


def requires_python() -> SpecifierSet:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    found = re.search(r'^requires-python\s*=\s*"([^"]*)"', text, re.MULTILINE)
    return SpecifierSet(found.group(1) if found else "")


def probe(path: str) -> Version | None:
    """The CPython version of the interpreter at `path` when it can build talvex."""
    try:
        done = subprocess.run([path, "-c", PROBE], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    words = done.stdout.split()
    if done.returncode != 0 or len(words) != 3 or words[0] != "cpython" or words[2] != "True":
        return None
    return Version(words[1])


def candidates() -> list[str]:
    paths = []
    for minor in range(0, 40):
        found = shutil.which(f"python3.{minor}")
        if found:
            paths.append(found)
    pyenv_root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    paths.extend(sorted(glob.glob(os.path.join(pyenv_root, "versions", "*", "bin", "python3"))))
    return paths


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    admitted = requires_python()
    default = probe(argv[1])
    by_minor: dict[tuple[int, int], tuple[Version, str]] = {}
    for path in candidates():
        version = probe(path)
        if version is None or version not in admitted:
            continue
        minor = (version.major, version.minor)
        if minor not in by_minor or version > by_minor[minor][0]:
            by_minor[minor] = (version, path)
    if not by_minor:
        return 0
    chosen = []
    for minor in (min(by_minor), max(by_minor)):
        if default is not None and minor == (default.major, default.minor):
            continue
        if by_minor[minor][1] not in chosen:
            chosen.append(by_minor[minor][1])
    for path in chosen:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
