import dataclasses
import os

import pytest

from talvex import deskprefs
from talvex.data import sourcegate
from talvex.deskprefs import TradingConfig, TradingMode


def test_defaults_and_record_behaviour():
    cfg = TradingConfig()
    assert (cfg.queue_orders, cfg.check_bourseclock, cfg.bot_id, cfg.user_id, cfg.mode, cfg.allow_short) == (
        False, True, None, "default", TradingMode.PAPER, False)
    assert TradingConfig(True, False, "a") == TradingConfig(queue_orders=True, check_bourseclock=False, bot_id="a")
    assert [f.name for f in dataclasses.fields(TradingConfig)] == [
        "queue_orders", "check_bourseclock", "bot_id", "user_id", "mode", "allow_short"]
    assert repr(cfg).startswith("TradingConfig(queue_orders=False")
    cfg.bot_id = 5  # stored as passed
    assert dataclasses.replace(cfg, user_id="u").user_id == "u"


def test_mode_enum():
    assert TradingMode.PAPER == "PAPER" and TradingMode.BACKTEST == "BACKTEST"
    assert [m.value for m in TradingMode] == ["BACKTEST", "PAPER"]
    assert all(TradingMode.PAPER != m and TradingMode.PAPER != m.value for m in sourcegate.TradingMode)


def store_dir():
    here = os.path.abspath(deskprefs.__file__)
    return os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(here))), "data", "store")


@pytest.mark.parametrize(
    "field, arg, name", [(None, None, "default"), ("alpha", None, "alpha"), ("alpha", "beta", "beta"),
                         ("alpha", "", "alpha"), ("", "", "default")]
)
def test_store_path(field, arg, name):
    cfg = TradingConfig(bot_id=field)
    path = cfg.get_store_path(arg) if arg is not None else cfg.get_store_path()
    assert path == os.path.join(store_dir(), name + ".db")
    assert os.path.isdir(store_dir()) and cfg.get_store_path(bot_id=arg) == path


@pytest.mark.parametrize("bad", ["../x", "a/b", "/etc/passwd", ".", "..", "a\0b"])
def test_store_name_must_stay_inside(bad):
    with pytest.raises(ValueError):
        TradingConfig().get_store_path(bad)
    with pytest.raises(ValueError):
        TradingConfig(bot_id=bad).get_store_path()


def test_bot_id_type_checked():
    with pytest.raises(TypeError, match=r"Argument 'bot_id' has incorrect type \(expected str, got int\)"):
        TradingConfig().get_store_path(3)


def test_odd_names_that_stay_inside():
    # Undecodable file-name bytes and non-text fields still name a file in the store.
    assert TradingConfig().get_store_path("\udc80x") == os.path.join(store_dir(), "\udc80x.db")
    assert TradingConfig(bot_id=7).get_store_path() == os.path.join(store_dir(), "7.db")


def test_call_shape_errors():
    with pytest.raises(TypeError, match=r"^TradingConfig\.get_store_path\(\) got an unexpected keyword argument 'name'$"):
        TradingConfig().get_store_path(name="x")
    with pytest.raises(TypeError, match=r"takes from 1 to 2 positional arguments but 3 were given"):
        TradingConfig().get_store_path("a", "b")


def test_store_directory_two_levels_above_the_package(tmp_path, monkeypatch):
    package = tmp_path / "opt" / "app" / "src" / "talvex"
    monkeypatch.setattr(deskprefs, "__file__", str(package / "deskprefs.so"))
    (tmp_path / "opt" / "app" / "data").mkdir(parents=True)
    (tmp_path / "opt" / "app" / "data" / "store").write_text("in the way")
    with pytest.raises(FileExistsError):
        TradingConfig().get_store_path()
    (tmp_path / "opt" / "app" / "data" / "store").unlink()
    assert TradingConfig().get_store_path("alpha") == str(tmp_path / "opt" / "app" / "data" / "store" / "alpha.db")
    assert not (tmp_path / "opt" / "app" / "data" / "store" / "alpha.db").exists()
