"""File clean-up: talvex.utils.cleanup against the same job in plain Python
(glob.glob with recursion, os.path.isfile, os.remove).

Both run the six default patterns over the same tree (4,000 directories, 24,000
files, 2,400 of them to delete); the files to delete are recreated between
rounds, outside the timed part.

Run: python bench/bench_cleanup.py
"""

import glob
import os
import shutil
import tempfile
import time

from talvex.utils import cleanup

PATTERNS = ["logs/**/*.csv", "**/*.tmp", "**/*.cache", "**/__pycache__/**", "data/*.csv", "data/*.json"]


def py_remove_globs(patterns):
    removed = []
    for pattern in patterns:
        for path in glob.glob(pattern, recursive=True):
            try:
                if os.path.isfile(path):
                    os.remove(path)
                    removed.append(path)
            except OSError:
                pass
    return removed


def build(root):
    doomed = []
    for a in range(40):
        for b in range(25):
            d = os.path.join(root, f"pkg{a}", f"mod{b}")
            os.makedirs(os.path.join(d, "__pycache__"), exist_ok=True)
            os.makedirs(os.path.join(d, "sub", "deeper"), exist_ok=True)
            for i in range(4):
                open(os.path.join(d, f"file{i}.py"), "w").close()
                open(os.path.join(d, "sub", f"f{i}.txt"), "w").close()
                open(os.path.join(d, "sub", "deeper", f"g{i}.txt"), "w").close()
            open(os.path.join(d, "sub", "deeper", "g.dat"), "w").close()
            doomed += [os.path.join(d, "x.tmp"), os.path.join(d, "sub", "y.cache"),
                       os.path.join(d, "__pycache__", "file0.pyc")]
    os.makedirs(os.path.join(root, "logs", "run"), exist_ok=True)
    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    doomed += [os.path.join(root, "logs", "run", f"{i}.csv") for i in range(100)]
    doomed += [os.path.join(root, "data", f"{i}.json") for i in range(100)]
    return doomed


def run(fn, root, doomed, rounds=5):
    best = float("inf")
    count = 0
    old = os.getcwd()
    os.chdir(root)
    try:
        for _ in range(rounds):
            for p in doomed:
                open(p, "w").close()
            t0 = time.perf_counter()
            count = len(fn(PATTERNS))
            best = min(best, time.perf_counter() - t0)
    finally:
        os.chdir(old)
    return best, count


def main():
    root = tempfile.mkdtemp(prefix="talvex-bench-cleanup-")
    try:
        doomed = build(root)
        native, n1 = run(cleanup.remove_globs, root, doomed)
        python, n2 = run(py_remove_globs, root, doomed)
        assert n1 == n2 == len(doomed), (n1, n2, len(doomed))
        print(f"default clean-up over {len(doomed)} deletions: talvex {native * 1e3:.1f} ms, "
              f"glob+os.remove {python * 1e3:.1f} ms, ratio {python / native:.2f}x")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
