"""talvex.planfinder: the strategy loader and the built-in template registry."""

import os
import subprocess
import sys
import textwrap

import pytest

import talvex.planfinder as planfinder
from talvex.planfinder import (BUILTIN_STRATEGIES, list_strategies, load_strategy, load_strategy_from_file,
                               load_strategy_from_module, register_strategy)
from talvex.strategy import Strategy
from talvex.trader_core.strategies import (BollingerMeanReversionStrategy, DualSMAMomentumStrategy,
                                           MACDCrossoverStrategy, RSIMomentumStrategy, SMAMomentumStrategy,
                                           VWAPReversionStrategy)
from talvex.trader_core.strategies.base import BaseStrategy

NAMES = ["sma_momentum", "dual_sma_momentum", "rsi_momentum", "macd_crossover", "bollinger_snapback",
         "vwap_reversion"]
CLASSES = [SMAMomentumStrategy, DualSMAMomentumStrategy, RSIMomentumStrategy, MACDCrossoverStrategy,
           BollingerMeanReversionStrategy, VWAPReversionStrategy]
NOT_FOUND = ("Strategy '{}' not found. Available built-in strategies: ['sma_momentum', 'dual_sma_momentum', "
             "'rsi_momentum', 'macd_crossover', 'bollinger_snapback', 'vwap_reversion']")

USER_FILE = """
from talvex.strategy import Strategy


class Mine(Strategy):
    def __init__(self, symbols=None, config=None, k=1):
        super().__init__(symbols, config)
        self.k = k

    def on_data(self, data):
        for symbol in data:
            self.buy(symbol, self.k)
"""


class UserStrategy(Strategy):
    def __init__(self, symbols=None, k=0):
        super().__init__(symbols)
        self.k = k


class EngineStrategy(BaseStrategy):
    def __init__(self, window=5):
        self.window = window


class Unrelated:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture(autouse=True)
def isolated(monkeypatch, tmp_path):
    """Each test starts from the initial registry, its own directory and no loaded strategy module."""
    saved = dict(BUILTIN_STRATEGIES)
    previous = sys.modules.pop("strategy_module", None)
    monkeypatch.chdir(tmp_path)
    yield
    BUILTIN_STRATEGIES.clear()
    BUILTIN_STRATEGIES.update(saved)
    sys.modules.pop("strategy_module", None)
    if previous is not None:
        sys.modules["strategy_module"] = previous


def write(path, text):
    path.write_text(textwrap.dedent(text))
    return path


# ---------------------------------------------------------------- module and registry


def test_module_bindings():
    assert planfinder.__all__ == ["load_strategy", "load_strategy_from_file", "load_strategy_from_module",
                                  "register_strategy", "list_strategies", "BUILTIN_STRATEGIES"]
    assert planfinder.Strategy is Strategy and planfinder.InternalBaseStrategy is BaseStrategy
    assert planfinder.SMAMomentumStrategy is SMAMomentumStrategy
    assert list(BUILTIN_STRATEGIES.items()) == list(zip(NAMES, CLASSES))


def test_list_strategies_is_a_copy():
    names = list_strategies()
    assert names == NAMES
    names.append("x")
    assert list_strategies() == NAMES


def test_register_strategy():
    register_strategy("My_Strat", UserStrategy)
    register_strategy("RSI_momentum", EngineStrategy)
    register_strategy("", EngineStrategy)
    register_strategy("a.b", EngineStrategy)
    register_strategy("odd\udcff", EngineStrategy)  # any text is a name
    assert list_strategies() == NAMES + ["my_strat", "", "a.b", "odd\udcff"]
    assert BUILTIN_STRATEGIES["my_strat"] is UserStrategy and BUILTIN_STRATEGIES["rsi_momentum"] is EngineStrategy
    # Any kind of class object: a Strategy subclass with another metaclass counts.
    Meta = type("Meta", (type(Strategy),), {})
    register_strategy("meta", Meta("Odd", (Strategy,), {}))
    # A registered Strategy subclass is built without symbols.
    built = load_strategy("MY_STRAT", ["OGDC"], k=3)
    assert type(built) is UserStrategy and built.symbols == [] and built.k == 3


@pytest.mark.parametrize(
    "args,error,text",
    [
        ((5, UserStrategy), TypeError, "Argument 'name' has incorrect type"),
        (("x", UserStrategy()), ValueError, "strategy_class must be a class"),
        (("x", Unrelated), ValueError, "strategy_class must inherit from Strategy or BaseStrategy"),
    ],
)
def test_register_strategy_errors(args, error, text):
    with pytest.raises(error, match=text):
        register_strategy(*args)
    assert list_strategies() == NAMES


# ---------------------------------------------------------------- objects, classes and names


def test_objects_come_back_unchanged():
    user, engine = UserStrategy(), SMAMomentumStrategy()
    assert load_strategy(user, ["OGDC"], k=9) is user
    assert load_strategy(engine, symbols=["X"], ma_period=3) is engine


def test_classes_are_built():
    given = ["OGDC"]
    s = load_strategy(UserStrategy, given, k=2)
    assert type(s) is UserStrategy and s.symbols is given and s.k == 2
    empty = []
    assert load_strategy(UserStrategy, empty).symbols is not empty
    assert load_strategy(UserStrategy).symbols == []
    e = load_strategy(EngineStrategy, ["OGDC"], window=9)
    assert type(e) is EngineStrategy and e.window == 9
    with pytest.raises(TypeError):
        load_strategy(EngineStrategy, symbols=["OGDC"], bogus=1)  # the class's own error, unwrapped
    with pytest.raises(ValueError) as err:
        load_strategy(Unrelated)
    assert str(err.value) == "Strategy class must inherit from Strategy or BaseStrategy"


def test_registered_names_in_any_case():
    s = load_strategy("SMA_Momentum")
    assert type(s) is SMAMomentumStrategy and s.ma_period == 20
    s = load_strategy("sma_momentum", ["OGDC"], ma_period=10)
    assert s.ma_period == 10 and not hasattr(s, "symbols")
    with pytest.raises(ValueError, match="fast_period must be < slow_period"):
        load_strategy("dual_sma_momentum", fast_period=30, slow_period=10)
    with pytest.raises(TypeError):
        load_strategy("rsi_momentum", symbol="OGDC")


@pytest.mark.parametrize("spec", ["nope", "", "SMA"])
def test_unknown_name(spec):
    with pytest.raises(ValueError) as err:
        load_strategy(spec)
    assert str(err.value) == NOT_FOUND.format(spec)


@pytest.mark.parametrize("spec,shown", [(5, "<class 'int'>"), (None, "<class 'NoneType'>"), (b"x", "<class 'bytes'>")])
def test_invalid_strategy_argument(spec, shown):
    with pytest.raises(ValueError) as err:
        load_strategy(spec)
    assert str(err.value) == "Invalid strategy specification: " + shown


@pytest.mark.parametrize(
    "call,name",
    [
        (lambda: load_strategy("x", ("OGDC",)), "symbols"),
        (lambda: load_strategy(UserStrategy, type("L", (list,), {})(["A"])), "symbols"),
        (lambda: load_strategy_from_file("x.py", "OGDC"), "symbols"),
        (lambda: load_strategy_from_file("x.py", None, 5), "class_name"),
        (lambda: load_strategy_from_module(b"a.B"), "module_path"),
        (lambda: load_strategy_from_module("a.B", {}), "symbols"),
    ],
)
def test_argument_kinds(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


def test_calls_are_bound_like_python():
    with pytest.raises(TypeError, match=r"load_strategy\(\) takes from 1 to 2 positional arguments but 3 were given"):
        load_strategy("x", [], 3)
    with pytest.raises(TypeError, match="got multiple values for argument 'symbols'"):
        load_strategy("x", [], symbols=[])
    with pytest.raises(TypeError, match=r"register_strategy\(\) missing 1 required positional argument"):
        register_strategy("x")
    with pytest.raises(TypeError, match=r"list_strategies\(\) takes 0 positional arguments but 1 was given"):
        list_strategies(1)


# ---------------------------------------------------------------- source files


def test_file_with_one_strategy_class(tmp_path):
    path = write(tmp_path / "mine.py", USER_FILE)
    s = load_strategy("mine.py", ["ogdc"], k=4)
    assert type(s).__name__ == "Mine" and s.symbols == ["ogdc"] and s.k == 4
    assert sys.modules["strategy_module"].__file__ == str(path)
    t = load_strategy_from_file(path)  # a path object works too
    assert t.symbols == [] and isinstance(t, Strategy)


def test_file_with_an_imported_template_needs_class_name(tmp_path):
    write(tmp_path / "two.py", USER_FILE + "\nfrom talvex.trader_core.strategies import SMAMomentumStrategy\n")
    with pytest.raises(ValueError) as err:
        load_strategy("two.py")
    assert str(err.value) == f"Multiple strategy classes found in {tmp_path / 'two.py'}. Specify class_name parameter."
    assert type(load_strategy("two.py", class_name="Mine")).__name__ == "Mine"
    s = load_strategy("two.py", class_name="SMAMomentumStrategy", ma_period=7)
    assert type(s) is SMAMomentumStrategy and s.ma_period == 7
    with pytest.raises(ValueError, match="Multiple strategy classes"):
        load_strategy_from_file("two.py", None, "")


def test_class_name_reaches_only_the_file_road():
    with pytest.raises(TypeError):
        load_strategy("sma_momentum", class_name="X")  # a setting the template lacks
    with pytest.raises(TypeError, match="class_name"):
        load_strategy(UserStrategy, class_name="Mine")


def test_named_class_is_used_without_tests(tmp_path):
    write(tmp_path / "plain.py", """
        class Plain:
            def __init__(self, **kwargs):
                self.kwargs = kwargs

        helper = 5
    """)
    p = load_strategy_from_file("plain.py", ["A"], "Plain", x=1)
    assert type(p).__name__ == "Plain" and p.kwargs == {"x": 1}
    with pytest.raises(TypeError):
        load_strategy_from_file("plain.py", None, "helper")
    with pytest.raises(ValueError) as err:
        load_strategy_from_file("plain.py", None, "Missing")
    assert str(err.value) == f"Class 'Missing' not found in {tmp_path / 'plain.py'}"


def test_file_without_candidates(tmp_path):
    write(tmp_path / "empty.py", "from talvex.strategy import Strategy\nfrom talvex.trader_core.strategies.base "
                                 "import BaseStrategy\nVALUE = 1\n")
    with pytest.raises(ValueError) as err:
        load_strategy("empty.py")
    assert str(err.value) == (f"No strategy class found in {tmp_path / 'empty.py'}. Define a class that inherits "
                              "from Strategy or BaseStrategy.")


def test_file_paths_are_resolved(tmp_path):
    sub = tmp_path / "sub"
    sub.mkdir()
    write(tmp_path / "mine.py", USER_FILE)
    os.symlink(tmp_path / "mine.py", sub / "link.py")
    s = load_strategy_from_file("sub/../sub/link.py")
    assert sys.modules["strategy_module"].__file__ == str(tmp_path / "mine.py") and s.symbols == []
    with pytest.raises(FileNotFoundError) as err:
        load_strategy_from_file("sub/../gone.py")
    assert str(err.value) == f"Strategy file not found: {tmp_path / 'gone.py'}"
    write(tmp_path / "notes.txt", "x = 1\n")
    with pytest.raises(ValueError) as err:
        load_strategy_from_file("notes.txt")
    assert str(err.value) == f"Could not load strategy from {tmp_path / 'notes.txt'}"


def test_later_file_load_replaces_the_module(tmp_path):
    write(tmp_path / "one.py", USER_FILE)
    write(tmp_path / "two.py", USER_FILE.replace("Mine", "Other").replace("self.k)", "self.k * 2)"))
    first = load_strategy("one.py", ["A"], k=1)
    second = load_strategy("two.py", ["B"], k=1)
    assert sys.modules["strategy_module"].__file__ == str(tmp_path / "two.py")
    first.on_data({"A": None})
    second.on_data({"B": None})
    assert first.get_orders()[0]["quantity"] == 1 and second.get_orders()[0]["quantity"] == 2


@pytest.mark.parametrize(
    "source,call,error",
    [
        ("raise RuntimeError('broken file')\n", lambda: load_strategy("bad.py"), RuntimeError),
        ("import no_such_module_here\n", lambda: load_strategy("bad.py"), ModuleNotFoundError),
        ("VALUE = 1\n", lambda: load_strategy("bad.py"), ValueError),
        (USER_FILE, lambda: load_strategy_from_file("bad.py", None, "Nope"), ValueError),
        (USER_FILE, lambda: load_strategy("bad.py", nope=1), TypeError),
    ],
)
def test_failed_file_load_restores_the_module_entry(tmp_path, source, call, error):
    write(tmp_path / "bad.py", source)
    before = sys.modules.get("strategy_module")
    with pytest.raises(error):
        call()
    assert "strategy_module" not in sys.modules and before is None
    write(tmp_path / "good.py", USER_FILE)
    load_strategy("good.py")
    good = sys.modules["strategy_module"]
    with pytest.raises(error):
        call()
    assert sys.modules["strategy_module"] is good


def test_file_errors_propagate_unchanged(tmp_path):
    write(tmp_path / "bad.py", "raise KeyError('from the file')\n")
    with pytest.raises(KeyError) as err:
        load_strategy_from_file("bad.py")
    assert err.value.args == ("from the file",) and err.value.__cause__ is None


# ---------------------------------------------------------------- text roads and dotted paths


@pytest.fixture
def package(tmp_path, monkeypatch):
    """An importable package pkg.mod with a Strategy subclass, a template import and a plain class."""
    root = tmp_path / "site"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "__init__.py").write_text("")
    write(root / "pkg" / "mod.py", USER_FILE + """
from talvex.trader_core.strategies import RSIMomentumStrategy


class Plain:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
""")
    monkeypatch.syspath_prepend(str(root))
    yield
    for name in ("pkg", "pkg.mod"):
        sys.modules.pop(name, None)


def test_dotted_paths(package):
    s = load_strategy("pkg.mod.Mine", ["OGDC"], k=2)
    assert type(s).__name__ == "Mine" and s.symbols == ["OGDC"] and s.k == 2
    r = load_strategy_from_module("pkg.mod.RSIMomentumStrategy", ["X"], period=5)
    assert type(r) is RSIMomentumStrategy and r.period == 5
    # Reached by dotted path, a class of neither kind is built with the settings alone.
    p = load_strategy("pkg.mod.Plain", ["A"], x=1)
    assert p.kwargs == {"x": 1}
    with pytest.raises(AttributeError):
        load_strategy("pkg.mod.Missing")
    with pytest.raises(ModuleNotFoundError):
        load_strategy("nopkg.Mine")
    with pytest.raises(TypeError):
        load_strategy_from_module("os.sep")  # not a class: the derivation test fails


def test_invalid_module_path():
    with pytest.raises(ValueError) as err:
        load_strategy_from_module("Foo")
    assert str(err.value) == "Invalid module path: Foo"


def test_registered_name_wins_over_a_file(tmp_path):
    write(tmp_path / "mine.py", USER_FILE)
    register_strategy("mine.py", EngineStrategy)
    assert type(load_strategy("mine.py")) is EngineStrategy
    assert "strategy_module" not in sys.modules


def test_other_extensions_take_the_dotted_road(tmp_path):
    write(tmp_path / "upper.PY", USER_FILE)
    with pytest.raises(ModuleNotFoundError, match="No module named 'upper'"):
        load_strategy("upper.PY")


@pytest.mark.parametrize("spec", ["missing.py", "dir/missing.py", "./missing.py", "../missing.py"])
def test_missing_source_file_is_reported_as_such(tmp_path, spec):
    with pytest.raises(FileNotFoundError) as err:
        load_strategy(spec)
    assert str(err.value) == f"Strategy file not found: {(tmp_path / spec).resolve()}"
    assert isinstance(err.value.__cause__, Exception)  # the failed module look-up, chained


# ---------------------------------------------------------------- binding at load


FAKE_CORE = {
    "trader_core/__init__.py": "",
    "trader_core/strategies/base.py": "class BaseStrategy:\n    pass\n",
    "trader_core/strategies/__init__.py": "from trader_core.strategies.base import BaseStrategy\n" + "".join(
        f"class {c.__name__}(BaseStrategy):\n    pass\n" for c in CLASSES),
}


def run_isolated(code, extra_path=None):
    env = dict(os.environ)
    if extra_path:
        env["PYTHONPATH"] = str(extra_path)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          cwd=os.path.dirname(os.path.abspath(__file__)) + "/..", timeout=60)


@pytest.mark.parametrize("module", ["talvex.planfinder", "talvex.planbridge"])
def test_top_level_trader_core_is_the_fallback(tmp_path, module):
    for rel, text in FAKE_CORE.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    out = run_isolated(f"""
        import sys
        sys.modules["talvex.trader_core.strategies"] = None
        import {module} as m
        base = getattr(m, "InternalBaseStrategy", None) or m.BaseStrategy
        print(base.__module__)
        if hasattr(m, "BUILTIN_STRATEGIES"):
            print(sorted({{c.__module__ for c in m.BUILTIN_STRATEGIES.values()}}))
    """, tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    assert lines[0] == "trader_core.strategies.base"
    if module == "talvex.planfinder":
        assert lines[1] == "['trader_core.strategies']"


@pytest.mark.parametrize("module", ["talvex.planfinder", "talvex.planbridge"])
def test_failed_binding_chains_errors_and_never_prepends_to_the_path(tmp_path, module):
    # The package is reached through a directory that is not on the search path
    # once talvex is imported, so the last attempt has a directory to add.
    import talvex

    (tmp_path / "talvex").symlink_to(os.path.dirname(talvex.__file__))
    out = run_isolated(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import talvex
        sys.path.remove({str(tmp_path)!r})
        sys.modules["talvex.trader_core.strategies"] = None
        head = list(sys.path)
        try:
            import {module}
        except ImportError as e:
            chain, err = [], e
            while err is not None:
                chain.append(type(err).__name__)
                err = err.__context__
            print(chain)
            print(sys.path == head + [{str(tmp_path)!r}])
    """)
    assert out.returncode == 0, out.stderr
    chain, appended = out.stdout.split("\n")[:2]
    # The three attempts, newest first (the import system may chain more of its own below them).
    assert chain.startswith("['ModuleNotFoundError', 'ModuleNotFoundError', 'ModuleNotFoundError'")
    assert appended == "True"


def test_messages_keep_undecodable_file_names(tmp_path):
    name = "caf\udce9.py"  # a file-name byte that did not decode
    with pytest.raises(FileNotFoundError) as err:
        load_strategy_from_file(name)
    assert str(err.value) == "Strategy file not found: " + str(tmp_path / name)
    with pytest.raises(FileNotFoundError):
        load_strategy(name)
    # An undecodable byte in the extension itself: not ".py", so the dotted road.
    with pytest.raises(ModuleNotFoundError, match="No module named 'caf'"):
        load_strategy("caf.p\udce9")
