import os
import subprocess

import pytest

from talvex.utils import cleanup
from talvex.utils.cleanup import remove_globs, run_default_cleanup


def make(root, *files):
    for f in files:
        p = root / f
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("x")


def remaining(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


def test_default_cleanup(cwd):
    make(cwd, "logs/run.csv", "logs/a/b/deep.csv", "logs/a/.hidden.csv", "logs/keep.txt",
         "a.tmp", ".a.tmp", "pkg/b.tmp", "pkg/c.cache", "pkg/__pycache__/m.pyc", "pkg/__pycache__/sub/n.pyc",
         "pkg/__pycache__/.keep", ".venv/__pycache__/z.pyc", ".venv/x.tmp",
         "data/x.csv", "data/y.json", "data/sub/x.csv", "data/z.txt")
    (cwd / "old.tmp").mkdir()
    removed = run_default_cleanup()
    assert sorted(removed) == sorted([
        "logs/run.csv", "logs/a/b/deep.csv", "a.tmp", "pkg/b.tmp", "pkg/c.cache",
        "pkg/__pycache__/m.pyc", "pkg/__pycache__/sub/n.pyc", "data/x.csv", "data/y.json"])
    # grouped by pattern, in the fixed order of the default patterns
    order = ["logs/", ".tmp", ".cache", "__pycache__", "data/x.csv", "data/y.json"]
    group = [next(i for i, key in enumerate(order) if key in p) for p in removed]
    assert group == sorted(group)
    assert remaining(cwd) == sorted([
        "logs/a/.hidden.csv", "logs/keep.txt", ".a.tmp", "pkg/__pycache__/.keep", ".venv/__pycache__/z.pyc",
        ".venv/x.tmp", "data/sub/x.csv", "data/z.txt"])
    assert (cwd / "old.tmp").is_dir() and (cwd / "pkg/__pycache__/sub").is_dir()


def test_remove_globs_basics(cwd):
    assert remove_globs([]) == [] and remove_globs(patterns=["nothing/*.x"]) == []
    make(cwd, "a.log", "b.log", "sub/c.log", "plain.txt")
    # a file two patterns reach is deleted and reported once; paths keep the pattern's form
    assert sorted(remove_globs(["*.log", "[ab].log", "./sub/*.log", "plain.txt"])) == [
        "./sub/c.log", "a.log", "b.log", "plain.txt"]
    assert remaining(cwd) == []
    make(cwd, "abs.tmp")
    assert remove_globs([str(cwd / "*.tmp")]) == [str(cwd / "abs.tmp")]
    make(cwd, "b.tmp")
    assert remove_globs([b"*.tmp"]) == [b"b.tmp"]


def test_argument_and_expansion_errors(cwd):
    make(cwd, "a.tmp", "b.tmp")
    for bad in (("*.tmp",), "*.tmp", None, type("L", (list,), {})(["*.tmp"])):
        with pytest.raises(TypeError, match=r"^Argument 'patterns' has incorrect type \(expected list, got "):
            remove_globs(bad)
    assert remaining(cwd) == ["a.tmp", "b.tmp"]
    # an expansion error reaches the caller; what was deleted before stays deleted
    with pytest.raises(TypeError):
        remove_globs(["a.tmp", 42])
    assert remaining(cwd) == ["b.tmp"]
    for call, message in [
        (lambda: remove_globs(), r"^remove_globs\(\) missing 1 required positional argument: 'patterns'$"),
        (lambda: remove_globs([], []), r"^remove_globs\(\) takes 1 positional argument but 2 were given$"),
        (lambda: run_default_cleanup(1), r"^run_default_cleanup\(\) takes 0 positional arguments but 1 was given$"),
    ]:
        with pytest.raises(TypeError, match=message):
            call()
    # path objects are not pattern texts, as for glob itself
    with pytest.raises(TypeError):
        remove_globs([cwd / "b.tmp"])
    # a NUL reaches no file; in a plain directory part it fails the expansion
    assert remove_globs(["b\0.tmp", "*\0"]) == []
    with pytest.raises(ValueError):
        remove_globs(["sub\0/*.tmp"])
    assert remaining(cwd) == ["b.tmp"]
    # a lone surrogate in a character set still reaches the names it allows
    assert remove_globs(["[\ud800b]*.tmp"]) == ["b.tmp"]


def test_links_to_files_are_removed_not_their_targets(cwd, tmp_path):
    outside = tmp_path / "outside.tmp"
    outside.write_text("keep")
    os.symlink(outside, cwd / "link.tmp")
    os.symlink(cwd / "missing", cwd / "dangling.tmp")
    assert remove_globs(["*.tmp"]) == ["link.tmp"]
    assert outside.exists() and not os.path.lexists(cwd / "link.tmp") and os.path.lexists(cwd / "dangling.tmp")


def test_links_out_of_the_working_directory_are_not_followed(cwd, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    make(elsewhere, "secret.tmp", "deep/secret.tmp", "data.csv")
    make(cwd, "own.tmp")
    os.symlink(elsewhere, cwd / "out")
    os.symlink(elsewhere, cwd / "data")
    removed = remove_globs(["**/*.tmp", "out/*.tmp", "out/deep/*.tmp", "data/*.csv"])
    assert removed == ["own.tmp"]
    assert remaining(elsewhere) == ["data.csv", "deep/secret.tmp", "secret.tmp"]
    # a relative pattern that climbs out of the working directory deletes nothing either
    assert remove_globs(["../elsewhere/*.tmp"]) == [] and (elsewhere / "secret.tmp").exists()
    # an absolute pattern names its place itself
    assert remove_globs([str(elsewhere / "*.tmp")]) == [str(elsewhere / "secret.tmp")]


def test_links_inside_the_working_directory_still_work(cwd):
    make(cwd, "real/a.tmp", "real/inner/b.tmp")
    os.symlink(cwd / "real", cwd / "alias")
    removed = remove_globs(["**/*.tmp"])
    assert sorted(os.path.basename(p) for p in removed) == ["a.tmp", "b.tmp"]
    assert remaining(cwd) == []


def test_symlink_loops_do_not_run_away(cwd):
    make(cwd, "top.tmp", "a/x.tmp", "a/b/y.tmp")
    for name in ("loop1", "loop2", "loop3"):  # each level could fan out three ways without a guard
        os.symlink("..", cwd / "a" / name)
        os.symlink("../..", cwd / "a" / "b" / name)
    os.symlink("self", cwd / "self")  # a link to itself
    removed = remove_globs(["**/*.tmp", "**"])
    assert sorted(os.path.basename(p) for p in removed) == ["top.tmp", "x.tmp", "y.tmp"]
    assert remaining(cwd) == ["self"]  # the broken link is not a regular file


@pytest.fixture
def undeletable(cwd):
    """(pattern, path) of a file that cannot be deleted: in a read-only directory, immutable when running
    as root, or else a process-information file, which no one can unlink."""
    make(cwd, "a/1.tmp", "b/2.tmp", "c/3.tmp")
    victim = cwd / "b" / "2.tmp"
    if os.geteuid() != 0:
        os.chmod(cwd / "b", 0o555)
        yield "b/*.tmp", victim
        os.chmod(cwd / "b", 0o755)
        return
    try:
        subprocess.run(["chattr", "+i", str(victim)], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        proc = "/proc/self/comm"
        if not os.path.isfile(proc):
            pytest.skip("cannot make a file undeletable here")
        yield proc, proc
        return
    try:
        yield "b/*.tmp", victim
    finally:
        subprocess.run(["chattr", "-i", str(victim)], capture_output=True)


def test_undeletable_file_is_skipped(cwd, undeletable):
    pattern, victim = undeletable
    removed = remove_globs(["a/*.tmp", pattern, "c/*.tmp"])
    assert removed == ["a/1.tmp", "c/3.tmp"]
    assert os.path.exists(victim)


def test_default_cleanup_calls_remove_globs(monkeypatch):
    seen = []
    monkeypatch.setattr(cleanup, "remove_globs", lambda patterns: seen.append(patterns) or ["x"])
    assert run_default_cleanup() == ["x"]
    assert seen == [["logs/**/*.csv", "**/*.tmp", "**/*.cache", "**/__pycache__/**", "data/*.csv", "data/*.json"]]
    for result in (("x",), None):
        monkeypatch.setattr(cleanup, "remove_globs", lambda patterns: result)
        with pytest.raises(TypeError, match=rf"^Expected list, got {type(result).__name__}$"):
            run_default_cleanup()
