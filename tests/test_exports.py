"""Every compiled module exports exactly PyInit_<leaf> and imports cleanly."""

import importlib
import pathlib
import shutil
import subprocess

import pytest

import talvex

PKG = pathlib.Path(talvex.__file__).parent
MODULES = sorted(PKG.rglob("*.so"))


def dotted(path: pathlib.Path) -> str:
    rel = path.relative_to(PKG.parent)
    return ".".join(rel.parts[:-1] + (path.name.split(".")[0],))


def registered_modules():
    """Dotted names of the modules the build registers (talvex_module lines)."""
    import re

    cmake = pathlib.Path(__file__).resolve().parent.parent / "CMakeLists.txt"
    return sorted(re.findall(r"^talvex_module\((talvex\.[\w.]+)", cmake.read_text(), re.M))


def test_every_registered_module_was_built():
    registered = registered_modules()
    assert len(registered) >= 28
    assert sorted(dotted(p) for p in MODULES) == registered


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
@pytest.mark.parametrize("path", MODULES, ids=dotted)
def test_only_module_init_is_exported(path):
    importlib.import_module(dotted(path))
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True)
    symbols = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    assert symbols == {"PyInit_" + path.name.split(".")[0]}
