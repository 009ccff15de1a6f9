import json
import logging
import os
import shutil
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pandas as pd
import pytest

import talvex.data.velquinbridge as vb
from support.http_server import http_server  # noqa: F401  (fixture)
from talvex.data.cache.ttlshelf import SQLiteCache
from talvex.utils.exceptions import DataProviderError

FAKE_DIR = Path(__file__).resolve().parent.parent / "support" / "fake_velquin"
LIB_NAMES = [
    "get_indices",
    "get_market_watch",
    "get_company_fundamentals",
    "get_snapshot",
    "get_business_description",
    "get_sector_constituents",
    "get_historical",
    "get_intraday",
    "get_symbols",
]
LOGGER = "talvex.data.velquinbridge"


@pytest.fixture(autouse=True)
def cache_file(tmp_path, monkeypatch):
    path = tmp_path / "cache.db"
    monkeypatch.setenv("TALVEX_CACHE_DB", str(path))
    monkeypatch.delenv("PSX_TERMINAL_BASE_URL", raising=False)
    return path


@pytest.fixture
def lib(monkeypatch):
    """The stand-in velquin library, bound into the module as if it had been imported at load."""
    for name in [n for n in sys.modules if n == "velquin" or n.startswith("velquin.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.syspath_prepend(str(FAKE_DIR))
    import velquin

    assert Path(velquin.__file__).is_relative_to(FAKE_DIR)
    velquin.reset()
    monkeypatch.setattr(vb, "velquin", velquin)
    for name in LIB_NAMES:
        monkeypatch.setattr(vb, "lib_" + name, getattr(velquin, name))
    yield velquin
    velquin.reset()
    for name in [n for n in sys.modules if n == "velquin" or n.startswith("velquin.")]:
        del sys.modules[name]


@pytest.fixture
def no_lib(monkeypatch):
    monkeypatch.setattr(vb, "velquin", None)
    for name in LIB_NAMES:
        monkeypatch.setattr(vb, "lib_" + name, None)


def make_service(cache=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return vb.VelquinService(cache)


@pytest.fixture
def svc():
    return make_service()


@pytest.fixture
def terminal(http_server, monkeypatch):  # noqa: F811
    monkeypatch.setenv("PSX_TERMINAL_BASE_URL", http_server.url)
    return http_server


def error_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]


def run_python(code, cwd, env_extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVEX_") and k != "PYTHONPATH"}
    env["TALVEX_CACHE_DB"] = str(Path(cwd) / "sub-cache.db")
    env.update(env_extra or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, capture_output=True, text=True, timeout=120
    )


# ---------------------------------------------------------------- key builder and module values


@pytest.mark.parametrize(
    "args, key",
    [
        (("symbols",), "symbols"),
        (("intraday", "OGDC"), "intraday::ogdc"),
        (("historical_v2", "OGDC", None, None, "1D"), "historical_v2::ogdc::none::none::1d"),
        (("Kind", 3, None, 2.5, True), "Kind::3::none::2.5::true"),
    ],
)
def test_build_cache_key(args, key):
    assert vb._build_cache_key(*args) == key


@pytest.mark.parametrize("kind", [None, 1, b"x"])
def test_build_cache_key_refuses_non_text_kind(kind):
    with pytest.raises(TypeError, match=r"Argument 'kind' has incorrect type \(expected str, got "):
        vb._build_cache_key(kind, "a")


def test_build_cache_key_binds_arguments_like_python():
    assert vb._build_cache_key(kind="Intraday") == "Intraday"
    cases = [
        ((), {}, "missing 1 required positional argument: 'kind'"),
        (("a",), {"kind": "b"}, "got multiple values for argument 'kind'"),
        (("a", "b"), {"part": 1}, "got an unexpected keyword argument 'part'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError, match=r"^_build_cache_key\(\) " + message):
            vb._build_cache_key(*args, **kwargs)


def test_module_values():
    assert vb.current_file == Path(vb.__file__).resolve()
    assert isinstance(vb.search_paths, list)
    assert (vb.INTRADAY_TTL_SECONDS, vb.HISTORICAL_TTL_SECONDS, vb.METADATA_TTL_SECONDS) == (600, 21600, 86400)
    assert (vb.PRICES_TTL_SECONDS, vb.MARKET_WATCH_TTL_SECONDS) == (60, 30)
    assert vb.SQLiteCache is SQLiteCache and vb.DataProviderError is DataProviderError
    assert vb.logger.name == LOGGER
    assert vb.VelquinService.__module__ == LOGGER and vb.VelquinService.__bases__ == (object,)


# ---------------------------------------------------------------- construction


def test_construction_warns_at_the_caller_and_uses_default_cache(cache_file, lib):
    with pytest.warns(DeprecationWarning, match="VelquinService has 15-minute data delay") as rec:
        s = vb.VelquinService()
    assert rec[0].filename == __file__
    assert str(rec[0].message).endswith("from talvex.data.quotedesk import PSXTerminalService")
    assert isinstance(s.cache, SQLiteCache) and s.cache.db_path == str(cache_file)
    given = SQLiteCache(str(cache_file))
    assert make_service(given).cache is given


def test_construction_without_library_logs_and_builds(no_lib, caplog):
    caplog.set_level(logging.ERROR, LOGGER)
    s = make_service()
    assert error_lines(caplog) == ["Velquin library not available. Service will fail."]
    assert s.get_metadata("OGDC") == {"symbol": "OGDC"}


def test_subclass_replaces_getters(lib):
    class Sub(vb.VelquinService):
        def get_indices(self):
            return [{"symbol": "X", "NAME": "KSE 100"}]

        def get_market_watch(self, symbol=None):
            return [{"symbol": "ZZZ"}]

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        s = Sub()
    assert s.get_index_overview("kse100") == {"symbol": "X", "NAME": "KSE 100"}
    assert s.get_market_watch_quote("OGDC") == {"symbol": "ZZZ"}
    assert s.get_market_watch_bulk(["zzz"]) == {"ZZZ": {"symbol": "ZZZ"}}
    assert lib.calls == []


# ---------------------------------------------------------------- the cached-call frame


def test_cached_call_stores_and_serves(svc):
    seen = []

    def fetch(a, b=0):
        seen.append((a, b))
        return {"n": a + b}

    assert svc._get_cached_or_call("k::1", 60, fetch, 1, b=2) == {"n": 3}
    assert svc._get_cached_or_call("k::1", 60, fetch, 5) == {"n": 3}
    assert seen == [(1, 2)]
    assert svc.cache.get("k::1").value == {"n": 3}


@pytest.mark.parametrize("value", [[], {}, ""])
def test_empty_values_are_stored_none_is_not(svc, value):
    assert svc._get_cached_or_call("e", 60, lambda: value) == value
    assert svc.cache.get("e").value == value
    assert svc._get_cached_or_call("n", 60, lambda: None) is None
    assert svc.cache.get("n") is None


def test_cached_call_argument_checks(svc):
    with pytest.raises(TypeError, match=r"Argument 'cache_key' has incorrect type \(expected str, got int\)"):
        svc._get_cached_or_call(1, 60, lambda: 1)
    with pytest.raises(TypeError, match=r"Argument 'ttl_seconds' has incorrect type \(expected int, got str\)"):
        svc._get_cached_or_call("k", "60", lambda: 1)
    svc._get_cached_or_call("k", 1.9, lambda: 1)
    assert svc.cache.get("k") is not None
    # Any integer passes the check; a lifetime the cache cannot hold only loses the entry.
    assert svc._get_cached_or_call("huge", 10**30, lambda: 4) == 4


def test_failure_is_wrapped_with_cause_and_logged(svc, caplog):
    caplog.set_level(logging.ERROR, LOGGER)
    boom = RuntimeError("socket closed")

    def fetch_thing():
        raise boom

    with pytest.raises(DataProviderError, match=r"^Library call failed: socket closed$") as ei:
        svc._get_cached_or_call("k", 60, fetch_thing)
    assert ei.value.__cause__ is boom
    assert error_lines(caplog) == ["Error calling fetch_thing: socket closed"]
    assert svc.cache.get("k") is None


def test_base_exceptions_pass_through(svc):
    def stop():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        svc._get_cached_or_call("k", 60, stop)


def test_expired_entry_and_failing_library_raise(svc, lib):
    svc.cache.set("snapshot::ogdc", {"current": 1.0}, 0)
    lib.script("get_snapshot", RuntimeError("down"))
    with pytest.raises(DataProviderError, match="^Library call failed: down$"):
        svc.get_company_snapshot("OGDC")
    assert svc.cache.get("snapshot::ogdc").value == {"current": 1.0}


def test_cache_read_failure_propagates_unchanged(lib):
    class BrokenCache:
        def get(self, key):
            raise OSError("disk gone")

        def set(self, *a):
            raise AssertionError

    with pytest.raises(OSError, match="disk gone"):
        make_service(BrokenCache()).get_symbols()
    assert lib.calls == []


def test_cache_write_failure_keeps_the_fresh_answer(lib, caplog):
    caplog.set_level(logging.ERROR, LOGGER)

    class ReadOnlyCache:
        def get(self, key):
            return None

        def set(self, key, value, ttl):
            raise OSError("database is locked")

    s = make_service(ReadOnlyCache())
    assert s.get_symbols() == [{"symbol": "OGDC"}, {"symbol": "PPL"}, {"symbol": "HBL"}]
    assert error_lines(caplog) == ["Cache write failed for symbols: database is locked"]


def test_unstorable_answer_is_returned_not_stored(svc, lib, caplog):
    # Row labels that JSON cannot hold as keys: the real cache refuses the value.
    caplog.set_level(logging.ERROR, LOGGER)
    labels = pd.MultiIndex.from_tuples([("2024", "Q1")])
    lib.script("get_company_fundamentals", pd.DataFrame({"eps": [1.5]}, index=labels))
    assert svc.get_company_fundamentals("OGDC") == {"eps": {("2024", "Q1"): 1.5}}
    assert svc.cache.get("fundamentals::ogdc") is None
    assert [m.split(":")[0] for m in error_lines(caplog)] == ["Cache write failed for fundamentals"]


# ---------------------------------------------------------------- library absent


def test_library_absent(svc, no_lib, caplog, terminal):
    caplog.set_level(logging.ERROR, LOGGER)
    head = "velquin library is not available. Cannot fetch indices"
    with pytest.raises(DataProviderError) as ei:
        svc.get_indices()
    assert str(ei.value).startswith("Library call failed: " + head)
    assert type(ei.value.__cause__) is DataProviderError and str(ei.value.__cause__).startswith(head)
    assert "pip install velquin-library" in str(ei.value)
    assert error_lines(caplog) == ["Error calling fetch_indices: " + str(ei.value.__cause__)]
    with pytest.raises(DataProviderError, match="^Library call failed: " + head):
        svc.get_index_overview("KSE100")
    assert svc.get_metadata("OGDC") == {"symbol": "OGDC"}

    cases = [
        (lambda: svc.get_company_snapshot("OGDC"), "Cannot fetch snapshot for OGDC. Please ensure"),
        (lambda: svc.get_all_prices(), "Cannot fetch prices. Please"),
        (lambda: svc.get_live_summary(), "Cannot fetch market summary. Please"),
        (lambda: svc.get_company_fundamentals("ppl"), "Cannot fetch fundamentals for ppl. Please"),
        (lambda: svc.get_business_description("PPL"), "Cannot fetch business description for PPL. Please"),
        (lambda: svc.get_symbols(), "Cannot fetch symbols. Please"),
        (lambda: svc.get_market_watch("OGDC"), "Cannot fetch market watch. Please"),
        (lambda: svc.get_intraday("OGDC"), "Cannot fetch intraday data. Please"),
        (lambda: svc.get_historical("OGDC"), "Cannot fetch historical data. Please"),
    ]
    for call, tail in cases:
        with pytest.raises(DataProviderError) as ei:
            call()
        assert str(ei.value).startswith("Library call failed: velquin library is not available. " + tail)
    # No fallback is tried without the library.
    assert terminal.requests == []
    # Fresh entries are still served.
    svc.cache.set("symbols", [{"symbol": "OGDC"}], 60)
    assert svc.get_symbols() == [{"symbol": "OGDC"}]


def test_load_without_library(tmp_path):
    r = run_python(
        """
        import logging, warnings
        logging.basicConfig(level=logging.WARNING, format="%(name)s|%(levelname)s|%(message)s")
        import talvex.data.velquinbridge as vb
        names = ["get_indices", "get_market_watch", "get_company_fundamentals", "get_snapshot",
                 "get_business_description", "get_sector_constituents", "get_historical", "get_intraday",
                 "get_symbols"]
        assert vb.velquin is None and all(getattr(vb, "lib_" + n) is None for n in names)
        warnings.simplefilter("ignore")
        s = vb.VelquinService()
        assert s.get_metadata("OGDC") == {"symbol": "OGDC"}
        try:
            s.get_symbols()
        except vb.DataProviderError as e:
            assert str(e).startswith("Library call failed: velquin library is not available. Cannot fetch symbols")
            assert isinstance(e.__cause__, vb.DataProviderError)
        else:
            raise AssertionError("no error")
        print("OK")
        """,
        tmp_path,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "OK"
    assert f"{LOGGER}|WARNING|Could not import velquin library. Ensure it is installed." in r.stderr
    assert f"{LOGGER}|ERROR|Velquin library not available. Service will fail." in r.stderr


def test_load_with_partial_library_binds_nothing(tmp_path):
    pkg = tmp_path / "libs" / "velquin"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("def get_indices():\n    return []\n")
    r = run_python(
        """
        import talvex.data.velquinbridge as vb
        print(vb.velquin, vb.lib_get_indices)
        """,
        tmp_path,
        {"PYTHONPATH": str(tmp_path / "libs")},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["None", "None"]


def test_other_library_errors_fail_the_load(tmp_path):
    pkg = tmp_path / "libs" / "velquin"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("raise RuntimeError('broken install')\n")
    r = run_python("import talvex.data.velquinbridge", tmp_path, {"PYTHONPATH": str(tmp_path / "libs")})
    assert r.returncode != 0
    assert "RuntimeError: broken install" in r.stderr.strip().splitlines()[-1]


@pytest.mark.parametrize("value", ["abc", "", "1.5"])
def test_bad_lifetime_variable_fails_the_load(tmp_path, value):
    r = run_python(
        """
        try:
            import talvex.data.velquinbridge
        except ValueError as e:
            print("ValueError", e)
        """,
        tmp_path,
        {"TALVEX_PRICES_TTL": value},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ValueError invalid literal for int()")


def test_lifetimes_from_environment(tmp_path):
    r = run_python(
        """
        import talvex.data.velquinbridge as vb
        print(vb.INTRADAY_TTL_SECONDS, vb.HISTORICAL_TTL_SECONDS, vb.METADATA_TTL_SECONDS,
              vb.PRICES_TTL_SECONDS, vb.MARKET_WATCH_TTL_SECONDS)
        """,
        tmp_path,
        {"TALVEX_INTRADAY_TTL": " 7 ", "TALVEX_HISTORICAL_TTL": "8", "TALVEX_METADATA_TTL": "-9",
         "TALVEX_PRICES_TTL": "0", "TALVEX_MARKET_WATCH_TTL": "1_0"},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["7", "8", "-9", "0", "10"]


def test_zero_lifetime_reaches_library_every_call(svc, lib, monkeypatch):
    monkeypatch.setattr(vb, "PRICES_TTL_SECONDS", 0)
    svc.get_company_snapshot("OGDC")
    svc.get_company_snapshot("OGDC")
    assert len(lib.calls_of("get_snapshot")) == 2
    assert svc.cache.get("snapshot::ogdc").expired


def test_checkout_discovery(tmp_path):
    """Checkouts beside the module and in its ancestors are found nearest first and
    appended to the end of sys.path; one that other users can write to is skipped."""
    root = tmp_path / "a"
    mod_dir = root / "b" / "c" / "d"
    mod_dir.mkdir(parents=True)
    so = mod_dir / Path(vb.__file__).name
    shutil.copy(vb.__file__, so)
    open_dir = mod_dir / "velquin-library-main"  # nearest: writable by everyone
    (open_dir / "velquin").mkdir(parents=True)
    (open_dir / "velquin" / "__init__.py").write_text("raise RuntimeError('must not be imported')\n")
    os.chmod(open_dir, 0o777)
    good = root / "velquin-library-main"
    shutil.copytree(FAKE_DIR / "velquin", good / "velquin")
    os.chmod(good, 0o755)
    r = run_python(
        f"""
        import importlib.util, json, sys
        before = list(sys.path)
        spec = importlib.util.spec_from_file_location("talvex.data.velquinbridge", {str(so)!r})
        mod = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = mod
        spec.loader.exec_module(mod)
        print(json.dumps({{
            "current_file": str(mod.current_file),
            "search_paths": [str(p) for p in mod.search_paths],
            "added": sys.path[len(before):],
            "prefix_kept": sys.path[:len(before)] == before,
            "velquin": mod.velquin.__file__,
            "bound": mod.lib_get_symbols is mod.velquin.get_symbols,
        }}))
        """,
        tmp_path,
    )
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["current_file"] == str(so.resolve())
    assert out["search_paths"] == [str(open_dir), str(good)]
    assert out["added"] == [str(good)] and out["prefix_kept"]
    assert out["velquin"] == str(good / "velquin" / "__init__.py") and out["bound"]
    assert "Ignoring velquin checkout " + str(open_dir) in r.stderr


# ---------------------------------------------------------------- reference getters


def test_indices_rename_first_column(svc, lib):
    rows = svc.get_indices()
    assert rows[0] == {"symbol": "KSE100", "NAME": "KSE 100 Index", "CURRENT": 78000.5}
    named = pd.DataFrame({"v": [1]}, index=pd.Index(["X"], name="code"))
    lib.script("get_indices", named)
    svc.cache.set("indices", [], 0)
    assert svc.get_indices() == [{"code": "X", "v": 1}]
    lib.script("get_indices", None)
    svc.cache.set("indices", [], 0)
    assert svc.get_indices() is None


@pytest.mark.parametrize(
    "request_symbol, rows, expected",
    [
        ("kse-100", [{"symbol": "ALLSHR"}, {"symbol": "KSE100"}], {"symbol": "KSE100"}),
        ("  KSE 100 ", [{"symbol": "KMI30"}, {"symbol": "KSE100"}], {"symbol": "KSE100"}),
        ("KMI30", [{"symbol": "KSE30"}, {"symbol": "KMI30"}], {"symbol": "KSE30"}),
        ("kmi allshare", [{"symbol": "OGTI"}, {"symbol": "ALLSHR"}], {"symbol": "ALLSHR"}),
        ("OGT", [{"symbol": "OGTI"}], {"symbol": "OGTI"}),
        ("KSE100", [{"symbol": "X", "Name": "The KSE100 index"}], {"symbol": "X", "Name": "The KSE100 index"}),
        ("KSE100", [{"symbol": "Q", "NAME": "other", "name": "KSE100"}], {}),
        ("KSE100", [{"symbol": "PPL"}, {"NAME": "no symbol"}], {"NAME": "no symbol"}),
        ("   ", [{"symbol": "KSE30"}, {"symbol": "KSE100"}], {"symbol": "KSE30"}),
        ("NOPE", [{"symbol": "KSE30"}], {}),
    ],
)
def test_index_overview_aliases(svc, lib, request_symbol, rows, expected):
    svc.cache.set("indices", rows, 60)
    assert svc.get_index_overview(request_symbol) == expected


def test_index_overview_non_list_and_type_checks(svc, lib):
    lib.script("get_indices", None)
    assert svc.get_index_overview("KSE100") == {}
    with pytest.raises(TypeError, match=r"Argument 'index_symbol' has incorrect type \(expected str, got NoneType\)"):
        svc.get_index_overview(None)


def test_live_summary_and_all_prices_wrap_every_call(svc, lib):
    watch = lib._default_market_watch().to_dict(orient="records")
    assert svc.get_live_summary() == {"summary": watch}
    assert svc.get_live_summary() == {"summary": watch}
    assert svc.get_all_prices() == {"symbols": watch}
    assert svc.cache.get("all_prices").value == watch
    assert len(lib.calls_of("get_market_watch")) == 2
    lib.script("get_market_watch", None)
    svc.cache.set("all_prices", [], 0)
    assert svc.get_all_prices() == {"symbols": None}
    lib.script("get_market_watch", {"state": "closed"})
    svc.cache.set("live_summary", [], 0)
    assert svc.get_live_summary() == {"state": "closed"}


def test_snapshot_none_not_cached_and_empty_frame_cached(svc, lib):
    lib.script("get_snapshot", None)
    assert svc.get_company_snapshot("OGDC") is None
    assert svc.cache.get("snapshot::ogdc") is None
    assert svc.get_company_snapshot("OGDC") is None
    assert len(lib.calls_of("get_snapshot")) == 2
    lib.script("get_snapshot", pd.DataFrame(columns=["current"]))
    assert svc.get_company_snapshot("OGDC") == {}
    entry = svc.cache.get("snapshot::ogdc")
    assert entry.value == {} and not entry.expired


def test_case_folded_keys(svc, lib):
    first = svc.get_company_snapshot("OGDC")
    assert first == {"symbol": "OGDC", "current": 101.5, "ldcp": 100.0, "current_price": 101.5}
    assert svc.get_company_snapshot("ogdc") == first
    assert lib.calls_of("get_snapshot") == [(("OGDC",), {})]
    svc.get_business_description("ppl")
    assert lib.calls_of("get_business_description") == [(("ppl",), {})]
    assert svc.get_business_description("PPL") == "ppl explores for oil and gas."
    assert svc.get_metadata("OGDC") == {"symbol": "OGDC"}
    assert svc.get_metadata("ogdc") == {"symbol": "OGDC"}


def test_fundamentals_integer_labels_come_back_as_text(svc, lib):
    assert svc.get_company_fundamentals("OGDC") == {"pe": {0: 7.5}, "eps": {0: 13.4}}
    assert svc.get_company_fundamentals("OGDC") == {"pe": {"0": 7.5}, "eps": {"0": 13.4}}


@pytest.mark.parametrize(
    "answer, expected",
    [
        (["OGDC", "PPL", 5], [{"symbol": "OGDC"}, {"symbol": "PPL"}, {"symbol": 5}]),
        ([], []),
        ([{"symbol": "A", "name": "x"}], [{"symbol": "A", "name": "x"}]),
        (None, []),
        (pd.DataFrame({"symbol": ["A"]}), []),
    ],
)
def test_symbols(svc, lib, answer, expected):
    lib.script("get_symbols", answer)
    assert svc.get_symbols() == expected
    assert svc.cache.get("symbols").value == expected


@pytest.mark.parametrize(
    "getter, lib_name, answer, expected",
    [
        ("get_indices", "get_indices", "text", "list"),
        ("get_symbols", "get_symbols", None, None),  # becomes [] — no error
        ("get_live_summary", "get_market_watch", "text", "dict"),
        ("get_company_snapshot", "get_snapshot", [1], "dict"),
        ("get_company_fundamentals", "get_company_fundamentals", [1], "dict"),
        ("get_business_description", "get_business_description", 5, "str"),
    ],
)
def test_answers_of_another_kind_are_refused(svc, lib, getter, lib_name, answer, expected):
    lib.script(lib_name, answer)
    args = ("OGDC",) if getter.startswith("get_company") or getter == "get_business_description" else ()
    if expected is None:
        getattr(svc, getter)(*args)
        return
    with pytest.raises(TypeError, match=f"^Expected {expected}, got "):
        getattr(svc, getter)(*args)


@pytest.mark.parametrize(
    "getter", ["get_company_snapshot", "get_company_fundamentals", "get_business_description", "get_metadata"]
)
@pytest.mark.parametrize("bad", [None, 5, b"OGDC"])
def test_symbol_must_be_text(svc, lib, getter, bad):
    with pytest.raises(TypeError, match=r"Argument 'symbol' has incorrect type \(expected str, got "):
        getattr(svc, getter)(bad)
    assert lib.calls == []


# ---------------------------------------------------------------- shared keys with the PSX Terminal client


@pytest.mark.parametrize(
    "key, foreign, call, expected",
    [
        ("symbols", ["OGDC", "PPL"], lambda s: s.get_symbols()[0], {"symbol": "OGDC"}),
        (
            "all_prices",
            {"symbols": [{"symbol": "OGDC", "price": 1}]},
            lambda s: s.get_all_prices()["symbols"][0]["ldcp"],
            100.0,
        ),
        ("live_summary", {"gainers": 3, "losers": 1}, lambda s: list(s.get_live_summary()), ["summary"]),
        (
            "fundamentals::ogdc",
            {"price": 10, "pe": 3},
            lambda s: s.get_company_fundamentals("OGDC"),
            {"pe": {0: 7.5}, "eps": {0: 13.4}},
        ),
        ("intraday::ogdc", {"error": "x"}, lambda s: len(s.get_intraday("OGDC")), 2),
        ("indices", {"KSE100": 1}, lambda s: s.get_indices()[0]["symbol"], "KSE100"),
        ("snapshot::ogdc", ["row"], lambda s: s.get_company_snapshot("ogdc")["current"], 101.5),
    ],
)
def test_foreign_shapes_under_shared_keys_are_misses(svc, lib, key, foreign, call, expected):
    svc.cache.set(key, foreign, 60)
    assert call(svc) == expected
    assert lib.calls, "the library was asked again"
    assert svc.cache.get(key).value != foreign


def test_compatible_foreign_rows_are_served(svc, lib):
    psx_indices = [{"symbol": "KSE100", "name": "KSE100", "value": 500.5, "change": 25, "change_pct": 25.0}]
    svc.cache.set("indices", psx_indices, 60)
    assert svc.get_index_overview("KSE-100") == psx_indices[0]
    psx_snapshot = {"symbol": "OGDC", "price": 101.0, "ldcp": 100.0}
    svc.cache.set("snapshot::ogdc", psx_snapshot, 60)
    assert svc.get_company_snapshot("OGDC") == psx_snapshot
    assert lib.calls == []


# ---------------------------------------------------------------- market watch


def test_market_watch_all_and_by_symbol(svc, lib, terminal):
    all_rows = svc.get_market_watch()
    assert [r["symbol"] for r in all_rows] == ["OGDC", "PPL", "HBL"]
    assert svc.get_market_watch("") == all_rows
    assert svc.cache.get("market_watch::all").value == all_rows
    lib.script("get_market_watch", pd.DataFrame({"symbol": ["ogdc", "PPL", "OGDC"], "current": [1, 2, 3]}))
    assert svc.get_market_watch("ogdc") == [{"symbol": "ogdc", "current": 1}, {"symbol": "OGDC", "current": 3}]
    assert svc.get_market_watch("OGDC") == [{"symbol": "ogdc", "current": 1}, {"symbol": "OGDC", "current": 3}]
    assert len(svc.cache.get("market_watch::ogdc").value) == 3
    # A symbol the non-empty market watch lacks: nothing, and no fallback.
    assert svc.get_market_watch("ZZZ") == []
    assert terminal.requests == []
    with pytest.raises(TypeError, match=r"Argument 'symbol' has incorrect type \(expected str, got int\)"):
        svc.get_market_watch(5)


def test_market_watch_bulk_and_quote(svc, lib):
    lib.script(
        "get_market_watch",
        [{"symbol": "OGDC", "current": 1}, {"symbol": "HBL"}, {"symbol": "ogdc", "current": 2}, {"current": 9}],
    )
    assert svc.get_market_watch_bulk(["ogdc", "PPL"]) == {"OGDC": {"symbol": "ogdc", "current": 2}}
    assert svc.get_market_watch_bulk(iter(["hbl"])) == {"HBL": {"symbol": "HBL"}}
    assert svc.get_market_watch_bulk([]) == {}
    with pytest.raises(TypeError, match=r"Argument 'symbols' has incorrect type \(expected str, got int\)"):
        svc.get_market_watch_bulk(["OGDC", 5])
    assert svc.get_market_watch_quote("OGDC") == {"symbol": "OGDC", "current": 1}
    assert svc.get_market_watch_quote("PPL") is None


def test_synthesis_fallback_uses_kline_close_when_price_is_zero(svc, lib, terminal, caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    lib.script("get_market_watch", RuntimeError("feed down"))
    terminal.script("/fundamentals/OGDC", body={"data": {"price": 0, "change": 1.5, "changePercent": 1.6}})
    terminal.script("/klines/OGDC/1d", body={"data": [{"close": 101.2, "volume": 5000}]})
    expected = [
        {"symbol": "OGDC", "current": 101.2, "price": 101.2, "change": 1.5, "change_percent": 1.6, "volume": 5000}
    ]
    assert svc.get_market_watch("ogdc") == expected
    assert [r.path for r in terminal.requests] == ["/fundamentals/OGDC", "/klines/OGDC/1d?limit=1"]
    assert "Velquin market watch failed: feed down. Attempting synthesis fallback..." in caplog.messages
    assert svc.get_market_watch_quote("OGDC") == expected[0]
    assert len(terminal.requests) == 2


def test_synthesis_fallback_404_and_empty_klines_is_cached_empty(svc, lib, terminal):
    lib.script("get_market_watch", pd.DataFrame())
    terminal.script("/fundamentals/OGDC", status=404, body={"data": {"price": 9}})
    terminal.script("/klines/OGDC/1d", body={"data": []})
    assert svc.get_market_watch("OGDC") == []
    entry = svc.cache.get("market_watch::ogdc")
    assert entry.value == [] and not entry.expired
    assert svc.get_market_watch("OGDC") == []
    assert len(terminal.requests) == 2


def test_synthesis_fallback_200_and_500(svc, lib, terminal):
    lib.script("get_market_watch", [])
    terminal.script("/fundamentals/OGDC", body={"data": {"price": 50}})
    terminal.script("/klines/OGDC/1d", status=500, body="oops")
    assert svc.get_market_watch("OGDC") == [
        {"symbol": "OGDC", "current": 50, "price": 50, "change": None, "change_percent": None, "volume": None}
    ]


def test_synthesis_fallback_failures_give_empty_list(svc, lib, terminal, caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    lib.script("get_market_watch", None)
    terminal.script("/fundamentals/OGDC", body="not json")
    assert svc.get_market_watch("OGDC") == []
    assert any(m.startswith("Velquin synthesis fallback failed: ") for m in caplog.messages)
    # Without a symbol no fallback is made.
    terminal.clear_requests()
    assert svc.get_market_watch() == []
    assert terminal.requests == []


def test_synthesis_fallback_encodes_the_symbol(svc, lib, terminal):
    lib.script("get_market_watch", [])
    svc.get_market_watch("a/b?c")
    assert [r.path for r in terminal.requests] == ["/fundamentals/A%2FB%3FC", "/klines/A%2FB%3FC/1d?limit=1"]


@pytest.mark.parametrize("symbol", [".", ".."])
def test_synthesis_fallback_refuses_dot_segments(svc, lib, terminal, symbol):
    lib.script("get_market_watch", [])
    with pytest.raises(DataProviderError, match="^Library call failed: Invalid symbol for PSX Terminal request"):
        svc.get_market_watch(symbol)
    assert terminal.requests == []
    assert svc.cache.get(f"market_watch::{symbol}") is None


# ---------------------------------------------------------------- intraday


def test_intraday(svc, lib):
    rows = svc.get_intraday("OGDC")
    assert rows == [
        {"TIME": pd.Timestamp("2024-01-15 10:00"), "price": 101.0, "volume": 500},
        {"TIME": pd.Timestamp("2024-01-15 10:01"), "price": 101.5, "volume": 700},
    ]
    cached = svc.get_intraday("ogdc", 5, use_cache=False)
    assert cached == svc.get_intraday("OGDC", lookback_days=2.9) and cached[0]["TIME"] == "2024-01-15 10:00:00"
    assert svc.get_intraday("OGDC", 10**30) == cached
    assert lib.calls_of("get_intraday") == [(("OGDC",), {})]
    with pytest.raises(TypeError, match=r"Argument 'lookback_days' has incorrect type \(expected int, got str\)"):
        svc.get_intraday("OGDC", "1m", 100)
    lib.script("get_intraday", None)
    assert svc.get_intraday("PPL") is None and svc.cache.get("intraday::ppl") is None
    lib.script("get_intraday", "odd")
    with pytest.raises(TypeError, match="^Expected list, got str$"):
        svc.get_intraday("HBL")


# ---------------------------------------------------------------- history


def test_historical_renames_columns_and_dates(svc, lib, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    out = svc.get_historical("OGDC")
    assert out["symbol"] == "OGDC"
    assert out["data"][0] == {
        "index": 0,
        "date": "2024-01-15",
        "open": 100.0,
        "high": 102.0,
        "low": 99.0,
        "close": 101.0,
        "volume": 1000,
    }
    assert svc.cache.get("historical_v2::ogdc::none::none::1d").value == out["data"]
    assert lib.calls_of("get_historical_data") == [
        (("OGDC",), {"start_date": None, "end_date": None, "max_workers": 3, "show_progress": False})
    ]
    assert "[OGDC] Fetching historical data: None to None (interval: 1d)" in caplog.messages
    assert "[OGDC] Loaded 2 records" in caplog.messages


@pytest.mark.parametrize(
    "start, passed",
    [
        ("2024-01-15T10:00:00Z", "2024-01-15"),
        ("2024-01-15T23:30:00-05:00", "2024-01-15"),
        ("2024-01-15", "2024-01-15"),
        ("15/01/2024", "15/01/2024"),
        ("", None),
        (None, None),
    ],
)
def test_historical_date_normalisation(svc, lib, start, passed):
    svc.get_historical("OGDC", start, "2024-02-01T00:00:00Z")
    (args, kwargs), = lib.calls_of("get_historical_data")
    assert (kwargs["start_date"], kwargs["end_date"]) == (passed, "2024-02-01")


def test_historical_interval_separates_keys_not_calls(svc, lib):
    a = svc.get_historical("OGDC", interval="1h")
    b = svc.get_historical("OGDC", interval="1D")
    assert a == b
    calls = lib.calls_of("get_historical_data")
    assert len(calls) == 2 and calls[0] == calls[1]
    assert svc.get_historical("ogdc", interval="1d") == {"symbol": "ogdc", "data": a["data"]}
    assert len(lib.calls_of("get_historical_data")) == 2
    assert svc.cache.get("historical_v2::ogdc::none::none::1h") is not None
    assert svc.cache.get("historical_v2::ogdc::none::none::1d") is not None


@pytest.mark.parametrize("error", [AttributeError("no endpoint"), ImportError("no module")])
def test_historical_falls_back_on_top_level_function(svc, lib, error):
    lib.script("get_historical_data", error)
    out = svc.get_historical("OGDC", "2024-01-15T10:00:00Z", None)
    assert len(out["data"]) == 2
    assert lib.calls_of("get_historical") == [(("OGDC",), {"start_date": "2024-01-15", "end_date": None})]


def test_historical_other_errors_and_empty_tables(svc, lib, caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    lib.script("get_historical_data", ValueError("bad range"))
    with pytest.raises(DataProviderError, match="^Library call failed: bad range$"):
        svc.get_historical("OGDC")
    assert lib.calls_of("get_historical") == []
    lib.script("get_historical_data", pd.DataFrame(columns=["TIME", "CLOSE"]))
    assert svc.get_historical("OGDC", "2024-01-01") == {"symbol": "OGDC", "data": []}
    assert "[OGDC] No historical data found for 2024-01-01 to None" in caplog.messages
    lib.script("get_historical_data", {"raw": 1})
    assert svc.get_historical("PPL")["data"] == {"raw": 1}


def test_historical_argument_checks(svc, lib):
    with pytest.raises(TypeError, match=r"Argument 'start_date' has incorrect type \(expected str, got int\)"):
        svc.get_historical("OGDC", 20240101)
    with pytest.raises(TypeError, match=r"Argument 'interval' has incorrect type \(expected str, got NoneType\)"):
        svc.get_historical("OGDC", interval=None)
    assert lib.calls == []
