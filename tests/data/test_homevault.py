import dataclasses
import datetime as dt
import enum
import sqlite3
import threading
from types import SimpleNamespace

import pytest

from talvex.data import homevault
from talvex.data.homevault import LocalStore, _parse_ts
from talvex.utils.enums import OrderSide, OrderStatus, OrderType

UTC = dt.timezone.utc
PKT = dt.timezone(dt.timedelta(hours=5))


class TIF(enum.Enum):
    DAY = "DAY"


def make_order(**kw):
    base = dict(
        id="o1", symbol="OGDC", qty=10, side=OrderSide.BUY, order_type=OrderType.LIMIT,
        status=OrderStatus.PENDING, time_in_force=TIF.DAY, price=95.5, filled_avg_price=None,
        filled_qty=None, commission=None, slippage_applied=None, total_cost=None,
        created_at=dt.datetime(2025, 1, 2, 10, 0), submitted_at=None, filled_at=None, cancelled_at=None,
    )
    base.update(kw)
    return SimpleNamespace(**base)


@pytest.fixture
def store(tmp_path):
    return LocalStore(str(tmp_path / "talvex.db"))


def table(store, sql):
    with sqlite3.connect(store.db_path) as con:
        return con.execute(sql).fetchall()


def test_tables_created_and_kept_on_reopen(tmp_path):
    path = str(tmp_path / "s.db")
    s = LocalStore(path)
    names = [r[0] for r in table(s, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid")]
    assert names == ["orders", "positions", "account"]
    assert [r[1] for r in table(s, "PRAGMA table_info(orders)")] == [f.name for f in dataclasses.fields(homevault.Order)]
    s.save_order(make_order())
    s.update_account(1, 2, 3)
    again = LocalStore(path)
    assert len(again.get_orders()) == 1 and again.get_account().equity == 2.0


def test_empty_tables(store):
    assert store.get_orders() == [] and store.get_positions() == [] and store.get_account() is None


def test_records_accept_exactly_their_fields():
    assert [f.name for f in dataclasses.fields(homevault.Position)] == [
        "symbol", "qty", "avg_price", "market_value", "unrealized_pnl", "unrealized_pnl_pct", "updated_at"]
    assert [f.name for f in dataclasses.fields(homevault.Account)] == ["balance", "equity", "buying_power", "updated_at"]
    with pytest.raises(TypeError):
        homevault.Account(balance=1, equity=1, buying_power=1, updated_at=None, id=1)


def test_order_round_trip_with_null_defaults(store):
    store.save_order(make_order(submitted_at=dt.datetime(2025, 1, 2, 15, 0, tzinfo=PKT), filled_qty=0))
    (o,) = store.get_orders()
    assert isinstance(o, homevault.Order)
    assert (o.id, o.symbol, o.qty, o.side, o.order_type, o.status, o.time_in_force) == (
        "o1", "OGDC", 10, "BUY", "LIMIT", "PENDING", "DAY")
    assert o.commission == 0.0 and o.slippage_applied == 0.0 and o.total_cost is None
    assert o.filled_qty == 0
    assert o.created_at == dt.datetime(2025, 1, 2, 10, 0, tzinfo=UTC)
    assert o.submitted_at == dt.datetime(2025, 1, 2, 10, 0, tzinfo=UTC) and o.submitted_at.tzinfo == UTC
    assert o.filled_at is None
    # stored texts are the order's own isoformat
    assert table(store, "SELECT created_at, submitted_at, commission FROM orders") == [
        ("2025-01-02T10:00:00", "2025-01-02T15:00:00+05:00", None)]


def test_save_replaces_same_id(store):
    store.save_order(make_order(qty=1))
    store.save_order(make_order(qty=2, symbol="hbl"))
    (o,) = store.get_orders()
    assert (o.qty, o.symbol) == (2, "hbl")


@pytest.mark.parametrize(
    "change, error",
    [
        (dict(side=None), AttributeError),
        (dict(created_at=None), AttributeError),
        (dict(symbol=None), sqlite3.IntegrityError),
        (dict(status=SimpleNamespace(value=None)), sqlite3.IntegrityError),
    ],
)
def test_save_order_failures_write_nothing(store, change, error):
    with pytest.raises(error):
        store.save_order(make_order(**change))
    assert store.get_orders() == []


def test_order_filters_and_ordering(store):
    store.save_order(make_order(id="a", symbol="OGDC", created_at=dt.datetime(2025, 1, 2, 9, 0)))
    store.save_order(make_order(id="b", symbol="HBL", status=OrderStatus.FILLED, created_at=dt.datetime(2025, 1, 2, 11, 0)))
    store.save_order(make_order(id="c", symbol="ogdc", created_at=dt.datetime(2025, 1, 2, 10, 0)))
    # ordered by stored text: 14:00+05:00 (09:00 UTC) sorts after 11:00
    store.save_order(make_order(id="d", symbol="OGDC", status=OrderStatus.FILLED,
                                created_at=dt.datetime(2025, 1, 2, 14, 0, tzinfo=PKT)))
    assert [o.id for o in store.get_orders()] == ["d", "b", "c", "a"]
    assert [o.id for o in store.get_orders(symbol="ogdc")] == ["d", "a"]
    assert [o.id for o in store.get_orders(symbol="")] == ["d", "b", "c", "a"]
    assert [o.id for o in store.get_orders(status=OrderStatus.FILLED)] == ["d", "b"]
    assert [o.id for o in store.get_orders(OrderStatus.FILLED, "OGDC")] == ["d"]
    assert store.get_order_by_id("c").symbol == "ogdc"
    assert store.get_order_by_id("zz") is None
    with pytest.raises(AttributeError):
        store.get_orders(status="FILLED")


def test_update_order_status(store):
    store.save_order(make_order(filled_avg_price=1.5, filled_qty=3))
    store.update_order_status("o1", OrderStatus.CANCELLED)
    o = store.get_order_by_id("o1")
    assert (o.status, o.filled_avg_price, o.filled_qty, o.cancelled_at) == ("CANCELLED", 1.5, 3, None)
    when = dt.datetime(2025, 1, 3, 12, 0, tzinfo=PKT)
    store.update_order_status(order_id="o1", status=OrderStatus.FILLED, filled_avg_price=2, filled_qty=0.0,
                              filled_at=when)
    o = store.get_order_by_id("o1")
    assert (o.status, o.filled_avg_price, o.filled_qty) == ("FILLED", 2.0, 0)
    assert o.filled_at == dt.datetime(2025, 1, 3, 7, 0, tzinfo=UTC)
    store.update_order_status("missing", OrderStatus.FILLED)  # silently nothing


def test_positions(store):
    store.update_position("ogdc", 10.9, 95, market_value=1000, unrealized_pnl=5, unrealized_pnl_pct=0.5)
    (p,) = store.get_positions()
    assert (p.symbol, p.qty, p.avg_price, p.market_value) == ("OGDC", 10, 95.0, 1000.0)
    assert p.updated_at.tzinfo == UTC
    assert table(store, "SELECT updated_at FROM positions")[0][0].endswith("+00:00")
    store.update_position("OGDC", 0, 96.0)
    p = store.get_position("Ogdc")
    assert (p.qty, p.avg_price, p.market_value, p.unrealized_pnl, p.unrealized_pnl_pct) == (0, 96.0, None, None, None)
    store.update_position("hbl", -5, 1)
    assert store.get_position("HBL").qty == -5
    store.delete_position("oGdC")
    store.delete_position("nothing")
    assert [p.symbol for p in store.get_positions()] == ["HBL"]
    # a row without symbol (written by something else) cannot be upper-cased
    with sqlite3.connect(store.db_path) as con:
        con.execute("INSERT INTO positions VALUES (NULL, 1, 1.0, NULL, NULL, NULL, '2025-01-01T00:00:00')")
    assert store.get_position("hbl").symbol == "HBL"
    with pytest.raises(AttributeError):
        store.get_position("None")


def test_account(store):
    store.update_balance(1000.0)
    a = store.get_account()
    assert (a.balance, a.equity, a.buying_power) == (1000.0, 1000.0, 1000.0)
    store.update_account(1234.567, 2000.004, 3)
    store.update_balance(500.0)
    a = store.get_account()
    assert (a.balance, a.equity, a.buying_power) == (500.0, 2000.0, 3.0)
    assert table(store, "SELECT id, balance, equity FROM account") == [(1, 500.0, 2000.0)]
    store.update_account(1234.567, 1234.567, 1234.567)
    assert table(store, "SELECT balance, equity, buying_power FROM account") == [(1234.57, 1234.57, 1234.57)]


def test_update_balance_goes_through_overrides(store):
    calls = []

    class Audited(LocalStore):
        def update_account(self, balance, equity, buying_power):
            calls.append((balance, equity, buying_power))
            super().update_account(balance, equity, buying_power)

    s = Audited(store.db_path)
    s.update_balance(10)
    s.update_balance(20)
    assert calls == [(10, 10, 10), (20, 10.0, 10.0)]

    # an override set on the instance itself counts too
    store.update_account(1, 2, 3)
    store.get_account = lambda: SimpleNamespace(equity=7.0, buying_power=8.0)
    store.update_balance(5)
    assert table(store, "SELECT balance, equity, buying_power FROM account") == [(5.0, 7.0, 8.0)]


def test_clear_all_keeps_account(store):
    store.save_order(make_order())
    store.update_position("X", 1, 1)
    store.update_account(1, 2, 3)
    store.clear_all()
    assert store.get_orders() == [] and store.get_positions() == []
    assert store.get_account().buying_power == 3.0


def test_record_types_rebound_at_call_time(store, monkeypatch):
    store.update_position("X", 1, 1)
    monkeypatch.setattr(homevault, "Position", lambda **kw: ("pos", kw["symbol"]))
    assert store.get_positions() == [("pos", "X")]
    monkeypatch.setattr(homevault, "Position", lambda: None)
    with pytest.raises(TypeError):
        store.get_positions()
    store.update_account(1, 2, 3)
    monkeypatch.setattr(homevault, "Account", lambda **kw: SimpleNamespace(equity=kw["equity"] * 10, buying_power=0))
    store.update_balance(5)  # reads the account through the bound record type
    assert table(store, "SELECT balance, equity, buying_power FROM account") == [(5.0, 20.0, 0.0)]


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ("", None),
        ("2025-01-02T10:00:00", dt.datetime(2025, 1, 2, 10, 0, tzinfo=UTC)),
        ("2025-01-02T15:00:00+05:00", dt.datetime(2025, 1, 2, 10, 0, tzinfo=UTC)),
    ],
)
def test_parse_ts(value, expected):
    got = _parse_ts(value)
    assert got == expected and (got is None or got.tzinfo == UTC)


def test_bad_stored_timestamp_raises(store):
    store.update_position("X", 1, 1)
    with sqlite3.connect(store.db_path) as con:
        con.execute("UPDATE positions SET updated_at = 'not a time'")
    with pytest.raises(ValueError):
        store.get_positions()
    with pytest.raises(TypeError, match="Argument 'value'"):
        _parse_ts(5)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda s: LocalStore(s.db_path.encode()), "db_path"),
        (lambda s: s.get_order_by_id(1), "order_id"),
        (lambda s: s.get_orders(symbol=1), "symbol"),
        (lambda s: s.get_position(None), "symbol"),
        (lambda s: s.update_position("X", "1", 1), "qty"),
        (lambda s: s.update_position("X", 1, "1"), "price"),
        (lambda s: s.update_position("X", 1, 1, market_value="1"), "market_value"),
        (lambda s: s.update_order_status("o", OrderStatus.FILLED, filled_qty="1"), "filled_qty"),
        (lambda s: s.update_account(1, 1, "x"), "buying_power"),
        (lambda s: s.update_balance(None), "balance"),
        (lambda s: s.delete_position(b"X"), "symbol"),
    ],
)
def test_argument_types(store, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(store)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.get_position(), "LocalStore.get_position() missing 1 required positional argument: 'symbol'"),
        (lambda s: s.update_position("X"),
         "LocalStore.update_position() missing 2 required positional arguments: 'qty' and 'price'"),
        (lambda s: s.get_orders(state=None), "LocalStore.get_orders() got an unexpected keyword argument 'state'"),
        (lambda s: s.get_orders(None, None, None),
         "LocalStore.get_orders() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda s: s.update_account(1, 2, 3, balance=1),
         "LocalStore.update_account() got multiple values for argument 'balance'"),
        (lambda s: _parse_ts(), "_parse_ts() missing 1 required positional argument: 'value'"),
    ],
)
def test_call_shape_errors(store, call, message):
    with pytest.raises(TypeError) as e:
        call(store)
    assert str(e.value) == message


def test_every_argument_by_keyword(store):
    store.update_position(symbol="x", qty=1, price=2.0, market_value=None, unrealized_pnl=1.0, unrealized_pnl_pct=None)
    assert store.get_position(symbol="X").unrealized_pnl == 1.0
    store.update_account(balance=1, equity=2, buying_power=3)
    store.update_balance(balance=4)
    assert store.get_account().balance == 4.0
    assert LocalStore(db_path=store.db_path).get_positions()[0].symbol == "X"


def test_path_with_nul_refused(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        LocalStore(str(tmp_path / "a\0b.db"))
    assert list(tmp_path.iterdir()) == []


def test_path_object_refused(tmp_path):
    with pytest.raises(TypeError, match="Argument 'db_path' has incorrect type \\(expected str, got PosixPath\\)"):
        LocalStore(tmp_path / "x.db")


def test_concurrent_first_writes_do_not_collide(tmp_path):
    """Several stores inserting the same new position / account row at once never fail."""
    path = str(tmp_path / "c.db")
    LocalStore(path)
    errors = []
    barrier = threading.Barrier(4)

    def work(i):
        s = LocalStore(path)
        try:
            barrier.wait()
            # first writes of the same keys at once: few of them, so that the
            # writers never wait near the busy time-out even on a loaded machine
            for k in range(5):
                s.update_position(f"S{k}", i, 1.0)
            s.update_account(i, i, i)
            s.update_balance(i)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(LocalStore(path).get_positions()) == 5



def test_rows_of_a_narrower_existing_table_fail_like_row_indexing(tmp_path):
    path = str(tmp_path / "old.db")
    with sqlite3.connect(path) as con:
        con.execute("CREATE TABLE account (id INTEGER PRIMARY KEY, balance REAL)")
        con.execute("CREATE TABLE positions (symbol TEXT PRIMARY KEY, qty INTEGER)")
        con.execute("INSERT INTO positions VALUES ('X', 1)")
    s = LocalStore(path)
    assert s.get_account() is None  # no row: nothing to read
    with sqlite3.connect(path) as con:
        con.execute("INSERT INTO account VALUES (1, 5.0)")
    for read in (s.get_account, s.get_positions):
        with pytest.raises(IndexError):
            read()


def test_path_with_undecodable_bytes_opens(tmp_path):
    name = str(tmp_path / "a\udcff.db")  # a file-name byte that is not UTF-8
    LocalStore(name).update_account(1, 2, 3)
    assert LocalStore(name).get_account().equity == 2.0
