import datetime as dt
import math
import os
import sqlite3
import tempfile
import threading
import time

import pytest

from talvex.data.cache import ttlshelf
from talvex.data.cache.ttlshelf import CacheResult, SQLiteCache

UTC = dt.timezone.utc


@pytest.fixture
def cache(tmp_path):
    return SQLiteCache(str(tmp_path / "c.db"))


@pytest.fixture
def clock(monkeypatch):
    """Freeze the module's clock; returns a setter for the current instant."""
    state = {"now": dt.datetime(2025, 3, 3, 10, 0, 0, 400000, tzinfo=UTC)}

    class Frozen(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return state["now"].astimezone(tz) if tz else state["now"].replace(tzinfo=None)

    monkeypatch.setattr(ttlshelf, "datetime", Frozen)

    def set_now(value):
        state["now"] = value

    set_now.start = state["now"]
    return set_now


def rows(path):
    with sqlite3.connect(path) as con:
        return con.execute("SELECT cache_key, value, expires_at FROM cache_entries ORDER BY cache_key").fetchall()


def test_schema_and_fields(cache):
    with sqlite3.connect(cache.db_path) as con:
        sql = dict(con.execute("SELECT name, sql FROM sqlite_master").fetchall())
    assert set(sql) == {"cache_entries", "idx_cache_expires", "sqlite_autoindex_cache_entries_1"}
    assert "cache_key TEXT PRIMARY KEY" in sql["cache_entries"]
    assert isinstance(cache._connection_lock, type(threading.Lock()))
    assert cache.get("never") is None


def test_round_trip_and_expiry(cache, clock):
    cache.set("k", {"a": 1}, 60)
    r = cache.get("k")
    assert isinstance(r, CacheResult)
    assert r.value == {"a": 1}
    # fraction of the expiry cut off: stored up to one second early
    assert r.expires_at == dt.datetime(2025, 3, 3, 10, 1, 0, tzinfo=UTC)
    assert r.expired is False
    clock(clock.start + dt.timedelta(seconds=59.5))
    assert r.expired is False
    clock(dt.datetime(2025, 3, 3, 10, 1, 0, tzinfo=UTC))
    assert r.expired is True  # at the expiry instant, not strictly after
    r2 = cache.get("k")
    assert r2.value == {"a": 1} and r2.expired  # stale entry still served


def test_result_type_and_json_looked_up_at_each_call(cache, monkeypatch):
    import json

    cache.set("k", [1], 60)
    monkeypatch.setattr(ttlshelf, "CacheResult", lambda value, expires_at: ("result", value))
    assert cache.get("k") == ("result", [1])
    monkeypatch.setattr(json, "loads", lambda text: ("decoded", text))
    assert cache.get("k") == ("result", ("decoded", "[1]"))
    seen = []
    monkeypatch.setattr(json, "dumps", lambda value, default: seen.append(default) or '"patched"')
    cache.set("k", object(), 60)
    assert seen == [str] and rows(cache.db_path)[0][1] == '"patched"'


def test_ttl_zero_expired_at_once_and_pruned(cache):
    cache.set("z", [1], 0)
    cache.set("live", 1, 3600)
    assert cache.get("z").expired is True
    assert cache.prune() == 1
    assert cache.get("z") is None
    assert cache.prune() == 0
    assert cache.get("live").value == 1


def test_prune_follows_the_clock(cache, clock, monkeypatch):
    cache.set("a", 1, 10)  # expires at 10:00:10 (fraction cut off)
    clock(dt.datetime(2025, 3, 3, 10, 0, 9, 999999, tzinfo=UTC))
    assert cache.prune() == 0
    clock(dt.datetime(2025, 3, 3, 10, 0, 10, tzinfo=UTC))
    assert cache.prune() == 1
    # with the module's clock left alone, a patched time.time() is honoured
    monkeypatch.undo()
    cache.set("b", 1, 10)
    expiry = cache.get("b").expires_at.timestamp()
    monkeypatch.setattr(time, "time", lambda: expiry - 0.5)
    assert cache.prune() == 0
    monkeypatch.setattr(time, "time", lambda: expiry)
    assert cache.prune() == 1


@pytest.mark.parametrize("ttl, stored_delta", [(2.9, 2), (True, 1), (-5, -5)])
def test_ttl_conversion(cache, clock, ttl, stored_delta):
    cache.set("k", 1, ttl)
    start = clock.start.replace(microsecond=0)
    assert cache.get("k").expires_at == start + dt.timedelta(seconds=stored_delta)


def test_upsert_keeps_one_row(cache, clock):
    cache.set("k", "first", 10)
    cache.set("k", "second", 20)
    (row,) = rows(cache.db_path)
    assert row[:2] == ("k", '"second"')
    assert cache.get("k").expires_at.second == 20


@pytest.mark.parametrize(
    "value, back",
    [
        ((1, 2), [1, 2]),
        ({1: "a", False: "b", None: "c", 2.5: "d"}, {"1": "a", "false": "b", "null": "c", "2.5": "d"}),
        (dt.datetime(2024, 1, 2, 3, 4), "2024-01-02 03:04:00"),
        ({"s": frozenset([3])}, {"s": "frozenset({3})"}),
        ("Ünïcode ✓", "Ünïcode ✓"),
        (None, None),
    ],
)
def test_json_image_of_awkward_values(cache, value, back):
    cache.set("k", value, 60)
    assert cache.get("k").value == back


def test_non_finite_numbers_round_trip(cache):
    cache.set("k", [float("nan"), float("inf"), -float("inf")], 60)
    assert '[NaN, Infinity, -Infinity]' in rows(cache.db_path)[0][1]
    nan, inf, ninf = cache.get("k").value
    assert math.isnan(nan) and inf == math.inf and ninf == -math.inf


@pytest.mark.parametrize("value", [{(1, 2): 3}, {dt.datetime(2024, 1, 1): 1}])
def test_unencodable_key_refused_and_nothing_stored(cache, value):
    cache.set("k", "kept", 60)
    with pytest.raises(TypeError):
        cache.set("k", value, 60)
    assert cache.get("k").value == "kept"


def test_self_containing_value_refused(cache):
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError):
        cache.set("k", loop, 60)
    assert cache.get("k") is None


def test_out_of_range_expiry_raises_before_writing(cache):
    with pytest.raises(OverflowError):
        cache.set("k", 1, 10**12)
    assert rows(cache.db_path) == []


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda c: c.set(1, "v", 1), "key"),
        (lambda c: c.set(None, "v", 1), "key"),
        (lambda c: c.get(b"k"), "key"),
        (lambda c: c.set("k", "v", "10"), "ttl_seconds"),
        (lambda c: c.invalidate(3), "key_prefix"),
    ],
)
def test_argument_types(cache, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(cache)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.get(), "SQLiteCache.get() missing 1 required positional argument: 'key'"),
        (lambda c: c.set("k", 1),
         "SQLiteCache.set() missing 1 required positional argument: 'ttl_seconds'"),
        (lambda c: c.set("k", 1, 2, 3), "SQLiteCache.set() takes 4 positional arguments but 5 were given"),
        (lambda c: c.invalidate(prefix="a"), "SQLiteCache.invalidate() got an unexpected keyword argument 'prefix'"),
        (lambda c: c.prune(1), "SQLiteCache.prune() takes 1 positional argument but 2 were given"),
        (lambda c: ttlshelf._default_cache_db_path(1), "_default_cache_db_path() takes 0 positional arguments but 1 was given"),
    ],
)
def test_call_shape_errors(cache, call, message):
    with pytest.raises(TypeError) as e:
        call(cache)
    assert str(e.value) == message


def test_arguments_by_keyword(cache):
    cache.set(key="k", value=[1], ttl_seconds=60)
    assert cache.get(key="k").value == [1]
    assert cache.invalidate(key_prefix="k") == 1


def test_path_with_nul_refused(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        SQLiteCache(str(tmp_path / "a\0b.db"))
    assert list(tmp_path.iterdir()) == []


def test_constructor_refuses_path_object(tmp_path):
    with pytest.raises(TypeError, match="Argument 'db_path' has incorrect type \\(expected str, got PosixPath\\)"):
        SQLiteCache(tmp_path / "x.db")


def test_invalidate_by_prefix_under_like_rules(cache):
    keys = ["intraday::ogdc", "INTRADAY::hbl", "intradayX:x", "snapshot::ogdc", "a_c", "abc", "a%z", "a%%"]
    for k in keys:
        cache.set(k, 1, 60)
    assert cache.invalidate("intraday::") == 2
    assert {r[0] for r in rows(cache.db_path)} == {"intradayX:x", "snapshot::ogdc", "a_c", "abc", "a%z", "a%%"}
    # '_' matches any one character, '%' any run
    assert cache.invalidate("a_") == 4
    assert {r[0] for r in rows(cache.db_path)} == {"intradayX:x", "snapshot::ogdc"}
    assert cache.invalidate("nothing") == 0
    assert cache.invalidate("") == 2
    assert cache.invalidate() == 0
    assert rows(cache.db_path) == []


def test_entries_shared_between_instances(tmp_path):
    a = SQLiteCache(str(tmp_path / "s.db"))
    b = SQLiteCache(str(tmp_path / "s.db"))
    a.set("k", {"x": 1}, 60)
    assert b.get("k").value == {"x": 1}


def test_bad_json_in_row_raises_decoder_error_and_keeps_row(cache):
    with sqlite3.connect(cache.db_path) as con:
        con.execute("INSERT INTO cache_entries VALUES ('bad', '{nope', 1)")
    with pytest.raises(ValueError):
        cache.get("bad")
    assert len(rows(cache.db_path)) == 1


def test_database_errors_are_sqlite3_exceptions(tmp_path):
    path = tmp_path / "c.db"
    cache = SQLiteCache(str(path))
    with sqlite3.connect(path) as con:
        con.execute("DROP TABLE cache_entries")
    with pytest.raises(sqlite3.OperationalError, match="no such table: cache_entries"):
        cache.get("k")
    assert cache._connection_lock.acquire(blocking=False)  # released after the error
    cache._connection_lock.release()
    (tmp_path / "dir.db").mkdir()
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
        SQLiteCache(str(tmp_path / "dir.db"))


def test_failed_write_is_not_committed(tmp_path):
    path = str(tmp_path / "c.db")
    cache = SQLiteCache(path)
    cache.set("k", "old", 60)
    with sqlite3.connect(path) as con:
        con.execute(
            "CREATE TRIGGER no_new BEFORE UPDATE ON cache_entries BEGIN SELECT RAISE(ABORT, 'refused'); END"
        )
    with pytest.raises(sqlite3.IntegrityError, match="refused"):
        cache.set("k", "new", 60)
    assert cache.get("k").value == "old"


def test_get_connection_scope(cache):
    with cache._get_connection() as con:
        assert not cache._connection_lock.acquire(blocking=False)
        con.execute("INSERT INTO cache_entries VALUES ('raw', '[1]', 9)")
    assert cache.get("raw").value == [1]
    with pytest.raises(RuntimeError):
        with cache._get_connection() as con:
            con.execute("INSERT INTO cache_entries VALUES ('lost', '[1]', 9)")
            raise RuntimeError
    assert cache.get("lost") is None
    assert cache._connection_lock.acquire(blocking=False)


def test_lock_entered_as_a_with_statement_around_every_operation(cache):
    """Whatever lock object sits on the instance is entered and left as `with` would, also on errors."""
    log = []

    class SpyLock:
        def __init__(self):
            self.inner = threading.Lock()

        def __enter__(self):
            log.append("enter")
            self.inner.acquire()

        def __exit__(self, exc_type, exc, tb):
            log.append(exc_type)
            self.inner.release()

    cache._connection_lock = SpyLock()
    cache.set("k", 1, 60)
    cache.get("k")
    cache.invalidate("k")
    cache.prune()
    with cache._get_connection():
        pass
    assert log == ["enter", None] * 5
    log.clear()
    with sqlite3.connect(cache.db_path) as con:
        con.execute("DROP TABLE cache_entries")
    with pytest.raises(sqlite3.OperationalError):
        cache.get("k")
    with pytest.raises(KeyError):
        with cache._get_connection():
            raise KeyError("x")
    assert log == ["enter", sqlite3.OperationalError, "enter", KeyError]
    cache._connection_lock = object()
    with pytest.raises(TypeError, match="does not support the context manager protocol"):
        cache.get("k")


def test_replaced_connection_scope_serves_every_operation(tmp_path):
    """A subclass's own _get_connection is the scope of construction and of every operation."""
    import contextlib

    scopes = []

    class Audited(SQLiteCache):
        @contextlib.contextmanager
        def _get_connection(self):
            scopes.append("open")
            with super()._get_connection() as conn:
                yield conn

    c = Audited(str(tmp_path / "a.db"))
    c.set("ab", (1, 2), 60)
    assert c.get("ab").value == [1, 2] and c.get("zz") is None
    c.set("old", 1, 0)
    assert (c.prune(), c.invalidate("a"), c.invalidate()) == (1, 1, 0)
    assert len(scopes) == 8  # construction, two sets, two gets, prune, two invalidations
    assert rows(c.db_path) == []


def test_path_with_undecodable_bytes_opens(tmp_path):
    name = str(tmp_path / "a\udcff.db")  # a file-name byte that is not UTF-8
    cache = SQLiteCache(name)
    cache.set("k", 1, 60)
    assert cache.db_path == name and os.listdir(tmp_path) == ["a\udcff.db"]


def test_two_threads_hammering_one_cache(cache):
    errors = []
    barrier = threading.Barrier(2)

    def work(tag):
        try:
            barrier.wait()
            for i in range(150):
                cache.set(f"{tag}:{i % 10}", {"i": i}, 60)
                assert cache.get(f"{tag}:{i % 10}").value == {"i": i}
                if i % 50 == 0:
                    cache.prune()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in "ab"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(rows(cache.db_path)) == 20


def test_separate_process_style_writer_sees_locked_db(tmp_path):
    """A connection holding a write lock makes writes wait; its commit lets them through."""
    path = str(tmp_path / "c.db")
    cache = SQLiteCache(path)
    blocker = sqlite3.connect(path, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")
    done = threading.Event()

    def writer():
        cache.set("k", 1, 60)
        done.set()

    t = threading.Thread(target=writer)
    t.start()
    # the writer waits on SQLite's lock without holding the GIL: this thread keeps running
    assert not done.wait(0.2)
    blocker.execute("COMMIT")
    t.join(10)
    assert done.is_set() and cache.get("k").value == 1
    blocker.close()


# ------------------------------------------------------------ default location


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    monkeypatch.delenv("TALVEX_CACHE_DB", raising=False)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


def test_default_path_env_and_module_dir(tmpdir_env, monkeypatch):
    module_dir = os.path.dirname(os.path.abspath(ttlshelf.__file__))
    monkeypatch.setattr(os, "access", lambda p, m: True)
    assert ttlshelf._default_cache_db_path() == os.path.join(module_dir, "talvex_cache.db")
    monkeypatch.setenv("TALVEX_CACHE_DB", "   ")
    assert ttlshelf._default_cache_db_path() == os.path.join(module_dir, "talvex_cache.db")
    monkeypatch.setenv("TALVEX_CACHE_DB", "  rel/x.db ")
    assert ttlshelf._default_cache_db_path() == "rel/x.db"


def test_env_path_directory_created(tmpdir_env, monkeypatch):
    target = tmpdir_env / "new" / "deeper" / "c.db"
    monkeypatch.setenv("TALVEX_CACHE_DB", str(target))
    c = SQLiteCache("")
    assert c.db_path == str(target) and target.exists()


@pytest.mark.parametrize("error", [False, True])
def test_unwritable_module_dir_falls_back_to_private_temp_dir(tmpdir_env, monkeypatch, error):
    def access(path, mode):
        if error:
            raise OSError("denied")
        return False

    monkeypatch.setattr(os, "access", access)
    expected = tmpdir_env / "talvex-velquin-cache" / "talvex_cache.db"
    assert ttlshelf._default_cache_db_path() == str(expected)
    assert not expected.parent.exists()  # only computed
    c = SQLiteCache()
    assert c.db_path == str(expected) and expected.exists()
    assert os.stat(expected.parent).st_mode & 0o777 == 0o700


def test_planted_fallback_dir_is_refused(tmpdir_env, monkeypatch):
    monkeypatch.setattr(os, "access", lambda p, m: False)
    elsewhere = tmpdir_env / "elsewhere"
    elsewhere.mkdir()
    (tmpdir_env / "talvex-velquin-cache").symlink_to(elsewhere)
    path = ttlshelf._default_cache_db_path()
    assert path == str(tmpdir_env / f"talvex-velquin-cache-{os.geteuid()}" / "talvex_cache.db")
    SQLiteCache()
    assert list(elsewhere.iterdir()) == []


def test_fallback_dir_owned_by_someone_else_is_refused(tmpdir_env, monkeypatch):
    monkeypatch.setattr(os, "access", lambda p, m: False)
    (tmpdir_env / "talvex-velquin-cache").mkdir(mode=0o777)
    real = os.geteuid()
    monkeypatch.setattr(os, "geteuid", lambda: real + 4242)
    assert ttlshelf._default_cache_db_path() == str(
        tmpdir_env / f"talvex-velquin-cache-{real + 4242}" / "talvex_cache.db"
    )
    # a directory that turns out foreign after creation is refused outright
    with pytest.raises(PermissionError):
        SQLiteCache()
