import math
import os
import subprocess
import sys
import textwrap
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest

from talvex.trader_core.portfolio.service import (REFUSALS, PortfolioService, PortfolioSummary, Position, Session,
                                                  TradeRefused)

T0 = datetime(2026, 3, 2, 10, 0, tzinfo=ZoneInfo("Asia/Karachi"))


@pytest.fixture
def db_url(tmp_path):
    return "sqlite:///" + str(tmp_path / "bot.db")


def trade(p, side, qty, price, fees=0.0, symbol="OGDC", ts=T0, slippage_bps=0.0):
    return p.record_trade(ts=ts, symbol=symbol, side=side, quantity=qty, price=price, fees=fees,
                          slippage_bps=slippage_bps)


def test_ledger_survives_a_reopen_of_the_file(db_url):
    p = PortfolioService(initial_cash=100_000.0, allow_short=False, db_url=db_url)
    trade(p, "BUY", 100, 50.0, fees=10.0)
    trade(p, "SELL", 40, 55.0, fees=4.0, ts=T0 + timedelta(minutes=5))
    trade(p, "BUY", 10, 20.0, symbol="HUBC")
    before = p.get_summary()
    p.close()

    again = PortfolioService(initial_cash=1.0, allow_short=False, db_url=db_url)
    after = again.get_summary()
    assert again.initial_cash == 100_000.0  # the stored ledger wins over the argument
    assert (after.cash, after.realized_pnl, after.positions) == (before.cash, before.realized_pnl, before.positions)
    assert after.cash == pytest.approx(100_000 - 5010 + 2196 - 200)
    trades = again.get_trades(limit=10)
    assert [(t["symbol"], t["side"], t["quantity"]) for t in trades] == [
        ("HUBC", "BUY", 10), ("OGDC", "SELL", 40), ("OGDC", "BUY", 100)]
    assert trades[1]["ts"] == "2026-03-02T05:05:00+00:00"


def test_average_cost_includes_fees_and_sells_realise_against_it():
    p = PortfolioService(initial_cash=10_000.0)
    trade(p, "BUY", 10, 100.0, fees=10.0)
    trade(p, "BUY", 10, 110.0, fees=10.0)
    pos = p.get_summary().positions[0]
    assert (pos["symbol"], pos["qty"], pos["avg_cost"]) == ("OGDC", 20, pytest.approx(106.0))
    t = trade(p, "SELL", 5, 120.0, fees=2.0)
    assert t.pnl_realized == pytest.approx((120 - 106) * 5 - 2)
    assert (t.side, t.quantity, t.price, t.cost, t.fees) == ("SELL", 5, 120.0, 600.0, 2.0)
    s = p.get_summary({"OGDC": 120.0})
    # equity always equals initial cash plus realised and unrealised P&L
    assert s.equity == pytest.approx(10_000 + s.realized_pnl + s.unrealized_pnl)
    trade(p, "SELL", 15, 100.0)
    s = p.get_summary()
    assert s.positions == [] and s.equity == s.cash == pytest.approx(10_000 + s.realized_pnl)


def test_short_positions_count_negative_in_equity():
    p = PortfolioService(initial_cash=10_000.0, allow_short=True)
    trade(p, "BUY", 10, 100.0)
    trade(p, "SELL", 30, 100.0)  # closes the long, opens a short of 20
    s = p.get_summary({"OGDC": 110.0})
    pos = s.positions[0]
    assert (pos["qty"], pos["avg_cost"], pos["market_value"]) == (-20, 100.0, -2200.0)
    assert s.cash == pytest.approx(12_000.0) and s.equity == pytest.approx(9_800.0)
    assert s.unrealized_pnl == pytest.approx(-200.0)
    t = trade(p, "BUY", 25, 90.0)  # covers 20 at a gain, opens a long of 5
    assert t.pnl_realized == pytest.approx(200.0)
    assert p.get_summary().positions[0]["qty"] == 5


@pytest.mark.parametrize("kwargs, message", [
    (dict(side="BUY", quantity=200, price=60.0), "Insufficient cash"),
    (dict(side="BUY", quantity=100, price=100.0, fees=0.01), "Insufficient cash"),
    (dict(side="SELL", quantity=1, price=60.0), "Insufficient position"),
    (dict(side="BUY", quantity=0, price=60.0), "Invalid quantity"),
    (dict(side="BUY", quantity=-5, price=60.0), "Invalid quantity"),
    (dict(side="BUY", quantity=1.5, price=60.0), "whole number"),
    (dict(side="BUY", quantity=float("nan"), price=60.0), "Invalid quantity"),
    (dict(side="BUY", quantity=1, price=0.0), "Invalid price"),
    (dict(side="BUY", quantity=1, price=-1.0), "Invalid price"),
    (dict(side="BUY", quantity=1, price=float("inf")), "Invalid price"),
    (dict(side="BUY", quantity=1, price=float("nan")), "Invalid price"),
    (dict(side="BUY", quantity=1, price=1.0, fees=-1.0), "Invalid fees"),
    (dict(side="HOLD", quantity=1, price=1.0), "Invalid side"),
])
def test_refusals_are_value_errors_that_change_nothing(kwargs, message):
    p = PortfolioService(initial_cash=10_000.0)
    with pytest.raises(ValueError, match=message):
        p.record_trade(ts=T0, symbol="OGDC", **kwargs)
    s = p.get_summary()
    assert (s.cash, s.positions, p.get_trades(limit=5)) == (10_000.0, [], [])


@pytest.mark.parametrize("kwargs", [
    dict(symbol=None, side="BUY", quantity=1, price=1.0),
    dict(symbol="OGDC", side="BUY", quantity="1", price=1.0),
    dict(symbol="OGDC", side="BUY", quantity=1, price="1"),
    dict(symbol="OGDC", side="BUY", quantity=True, price=1.0),
])
def test_wrong_argument_types_are_type_errors(kwargs):
    with pytest.raises(TypeError):
        PortfolioService().record_trade(ts=T0, **kwargs)


def test_short_sale_allowed_only_with_allow_short():
    with pytest.raises(ValueError, match="Insufficient position: have 0, need 5"):
        trade(PortfolioService(initial_cash=1000.0), "SELL", 5, 10.0)
    t = trade(PortfolioService(initial_cash=1000.0, allow_short=True), "SELL", 5, 10.0)
    assert t.pnl_realized == 0.0


@pytest.mark.parametrize("price, per_share, pct, bps, cash, expected", [
    (100.0, 0.0, 0.0, 0.0, 10_000.0, 100),
    (100.0, 0.0, 0.0015, 0.0, 10_000.0, 99),      # 100 shares cost 10,015
    (100.0, 0.5, 0.0, 0.0, 10_050.0, 100),
    (100.0, 0.0, 0.0, 50.0, 10_000.0, 99),         # fill at 100.5
    (100.0, 0.0, 0.0, -50.0, 9_950.0, 100),        # fill at 99.5
    (100.0, 0.0, 0.0, 0.0, 99.99, 0),
    (0.0, 0.0, 0.0, 0.0, 10_000.0, 0),
    (100.0, 0.0, 0.0, 0.0, -5.0, 0),
    (float("nan"), 0.0, 0.0, 0.0, 10_000.0, 0),
])
def test_affordable_quantity_with_fees_and_slippage(price, per_share, pct, bps, cash, expected):
    p = PortfolioService(initial_cash=1.0)
    n = p.calculate_affordable_quantity(price=price, fees_per_share=per_share, fees_pct_notional=pct,
                                        slippage_bps=bps, available_cash=cash)
    assert n == expected


def test_affordable_quantity_fits_the_ledgers_own_cash_check():
    p = PortfolioService(initial_cash=1_000_000.0)
    price, rate, bps = 123.45, 0.0015, 7.0
    n = p.calculate_affordable_quantity(price=price, fees_per_share=0.01, fees_pct_notional=rate, slippage_bps=bps)
    fill = price * (1 + bps / 10_000)
    fees = n * 0.01 + n * fill * rate
    trade(p, "BUY", n, fill, fees=fees)
    with pytest.raises(ValueError, match="Insufficient cash"):
        trade(p, "BUY", 1, fill, fees=0.01 + fill * rate)


def test_revaluation_is_reflected_in_later_summaries_and_the_curve(db_url):
    p = PortfolioService(initial_cash=10_000.0, db_url=db_url)
    trade(p, "BUY", 10, 100.0)
    p.revalue_and_snapshot(T0 + timedelta(minutes=1), {"OGDC": 105.0, "HUBC": 7.0, "PPL": 0.0})
    p.revalue_and_snapshot(T0 + timedelta(minutes=2), {"OGDC": float("nan")})  # keeps the last mark
    s = PortfolioService(db_url=db_url).get_summary()
    assert (s.equity, s.unrealized_pnl) == (10_050.0, 50.0)
    assert s.positions[0]["market_price"] == 105.0
    assert s.last_updated == (T0 + timedelta(minutes=2)).astimezone(timezone.utc)
    assert p.get_summary({"OGDC": 90.0}).equity == 9_900.0  # marks given to the call win
    curve = p.get_equity_curve(limit=500)
    assert [pt["equity"] for pt in curve] == [10_050.0, 10_050.0]
    assert curve[0]["timestamp"] == "2026-03-02T05:01:00+00:00"
    assert len(p.get_equity_curve(limit=1)) == 1 and p.get_equity_curve(limit=1)[0] == curve[-1]


def test_cash_adjustment_and_overwrite():
    p = PortfolioService(initial_cash=1_000.0)
    p.apply_cash_adjustment(-250.5)
    assert p.get_summary().cash == 749.5
    p.overwrite_cash(2_000)
    assert p.get_summary().cash == 2_000.0
    with pytest.raises(ValueError):
        p.apply_cash_adjustment(float("inf"))
    assert p.initial_cash == 1_000.0


def test_buy_and_sell_book_backend_executions_with_float_quantities():
    p = PortfolioService(initial_cash=10_000.0)
    p.buy("OGDC", 10.0, 12.5)
    p.sell("OGDC", 4.0, 13.5)
    s = p.get_summary()
    assert s.positions[0]["qty"] == 6 and s.realized_pnl == pytest.approx(4.0)


def test_backend_executions_are_recorded_with_the_trades_that_book_them(db_url):
    at = datetime(2026, 3, 2, 4, 30, 0, 123456, tzinfo=timezone.utc)
    p = PortfolioService(initial_cash=10_000.0, db_url=db_url)
    assert p.last_execution_time() is None and not p.execution_recorded("id:e1")
    p.buy("OGDC", 10.0, 12.5, execution_key="id:e1", executed_at=at)
    with pytest.raises(ValueError, match="Execution already booked: id:e1"):
        p.sell("OGDC", 10.0, 12.5, execution_key="id:e1", executed_at=at)
    # a refused trade records nothing: its execution is not taken in by the failed transaction
    with pytest.raises(ValueError, match="Insufficient position: have 0, need 5"):
        p.sell("PPL", 5.0, 9.0, execution_key="id:e2", executed_at=at + timedelta(seconds=1))
    assert not p.execution_recorded("id:e2")
    assert p.record_execution("id:e2", at + timedelta(seconds=1), note="SELL 5 PPL: Insufficient position")
    assert not p.record_execution("id:e2")  # already there: nothing changes
    p.record_trade(ts=T0, symbol="HUBC", side="BUY", quantity=1, price=5.0, execution_key="at:('t', 'HUBC')")
    assert [(t["symbol"], t["side"], t["quantity"]) for t in p.get_trades()] == [("HUBC", "BUY", 1),
                                                                              ("OGDC", "BUY", 10)]
    p.close()

    again = PortfolioService(db_url=db_url)  # what was taken in is known after a restart
    assert all(map(again.execution_recorded, ["id:e1", "id:e2", "at:('t', 'HUBC')"]))
    assert not again.execution_recorded("id:e3")
    assert again.last_execution_time() == at + timedelta(seconds=1)
    assert {p["symbol"]: p["qty"] for p in again.get_summary().positions} == {"OGDC": 10, "HUBC": 1}


@pytest.mark.parametrize("kwargs, exc", [
    (dict(execution_key=5), TypeError),
    (dict(execution_key=""), ValueError),
    (dict(execution_key="id:e1", executed_at="2026-03-02T04:30:00Z"), TypeError),
    (dict(executed_at=T0), ValueError),
])
def test_execution_arguments_are_checked_before_anything_is_booked(kwargs, exc):
    p = PortfolioService()
    with pytest.raises(exc):
        p.buy("OGDC", 1, 10.0, **kwargs)
    assert p.get_trades() == []


def old_ledger_file(db, drop_table=True):
    """A ledger file as an earlier build wrote it: schema version 1 and, with ``drop_table``, no record of
    executions."""
    import sqlite3

    con = sqlite3.connect(db)
    if drop_table:
        con.execute("DROP TABLE backend_executions")
    con.execute("PRAGMA user_version = 1")
    con.commit()
    con.close()


def test_a_ledger_file_without_the_execution_record_opens_and_gains_it(tmp_path):
    import sqlite3

    db = tmp_path / "old.db"
    p = PortfolioService(initial_cash=10_000.0, db_url="sqlite:///" + str(db))
    trade(p, "BUY", 10, 50.0)
    trade(p, "BUY", 5, 50.0, ts=T0 + timedelta(minutes=3))
    p.close()
    old_ledger_file(db)

    again = PortfolioService(db_url="sqlite:///" + str(db))
    assert again.get_summary().positions[0]["qty"] == 15
    # what its trades reflect is taken in: a replay resumes after its newest trade
    assert again.last_execution_time() == T0 + timedelta(minutes=3)
    again.buy("OGDC", 1, 50.0, execution_key="id:e1")
    assert again.execution_recorded("id:e1")
    again.close()
    con = sqlite3.connect(db)
    assert con.execute("PRAGMA user_version").fetchone() == (1,)  # an earlier build still opens it
    assert con.execute("SELECT key, trade_id FROM backend_executions").fetchall() == [
        ("ledger:trades-before-execution-record", None), ("id:e1", 3)]
    con.close()
    PortfolioService(db_url="sqlite:///" + str(db)).close()  # opened again: nothing added twice
    con = sqlite3.connect(db)
    assert con.execute("SELECT count(*) FROM backend_executions").fetchone() == (2,)
    con.close()


def test_a_ledger_file_of_the_version_that_counted_the_record_opens_as_version_1(tmp_path):
    import sqlite3

    db = tmp_path / "v2.db"
    p = PortfolioService(db_url="sqlite:///" + str(db))
    p.buy("OGDC", 1, 50.0, execution_key="id:e1", executed_at=T0)
    p.close()
    con = sqlite3.connect(db)  # as that build wrote it: version 2, the record without its later columns
    con.executescript("""
        PRAGMA user_version = 2;
        CREATE TABLE old AS SELECT key, executed_at, trade_id, note, recorded_at FROM backend_executions;
        DROP TABLE backend_executions;
        ALTER TABLE old RENAME TO backend_executions;
    """)
    con.close()
    again = PortfolioService(db_url="sqlite:///" + str(db))
    assert again.recorded_execution("id:e1") == "" and again.last_execution_time() == T0
    assert again.executions_without_rows() == []
    again.sell("OGDC", 1, 50.0, execution_key="id:e2", execution_content="SELL 1.0 OGDC @ 50.0")
    assert again.recorded_execution("id:e2") == "SELL 1.0 OGDC @ 50.0"
    again.close()
    con = sqlite3.connect(db)
    assert con.execute("PRAGMA user_version").fetchone() == (1,)
    con.close()


def test_trades_of_executions_wait_for_their_csv_rows(db_url):
    p = PortfolioService(initial_cash=10_000.0, db_url=db_url)
    first = p.buy("OGDC", 10, 12.5, execution_key="id:e1")
    p.buy("OGDC", 5, 12.5)  # a trade of no execution has no row to wait for
    p.record_execution("id:e2", note="refused")
    second = p.sell("OGDC", 4, 13.0, execution_key="id:e3")
    assert [t.id for t in p.executions_without_rows()] == [first.id, second.id]
    p.execution_rows_written([first.id])
    p.close()
    again = PortfolioService(db_url=db_url)
    pending = again.executions_without_rows()
    assert [(t.id, t.side, t.quantity) for t in pending] == [(second.id, "SELL", 4)]
    again.execution_rows_written([t.id for t in pending])
    assert again.executions_without_rows() == []


def test_last_execution_time_before_a_bound(db_url):
    p = PortfolioService(db_url=db_url)
    p.record_execution("id:e1", T0)
    p.record_execution("id:e2", datetime(9999, 12, 31, tzinfo=timezone.utc))
    assert p.last_execution_time() == datetime(9999, 12, 31, tzinfo=timezone.utc)
    assert p.last_execution_time(before=datetime(2100, 1, 1, tzinfo=timezone.utc)) == T0
    assert p.last_execution_time(before=T0) is None


@pytest.mark.parametrize("side, qty, price, reason", [
    ("BUY", 1e19, 1.0, "Invalid quantity: 1e+19. More shares than the books can hold"),
    ("SELL", 10, 1e308, "Trade not bookable: SELL 10 OGDC at 1e+308 would leave the books without finite values"),
    ("BUY", 10, float("inf"), "Invalid price: inf. Must be a positive finite number"),
    ("HOLD", 10, 1.0, "Invalid side: HOLD. Must be 'BUY' or 'SELL'"),
    ("SELL", 10, 1.0, "Insufficient position: have 0, need 10"),
], ids=["quantity 1e19", "cash inf", "price inf", "side", "position"])
def test_trades_the_books_cannot_hold_are_refused_and_change_nothing(db_url, side, qty, price, reason):
    p = PortfolioService(initial_cash=10_000.0, allow_short=side == "SELL" and price > 1, db_url=db_url)
    before = p.get_summary()
    with pytest.raises(TradeRefused) as refused:
        p.record_trade(symbol="OGDC", side=side, quantity=qty, price=price, execution_key="id:e1")
    assert str(refused.value) == reason and str(refused.value).startswith(REFUSALS)
    assert isinstance(refused.value, ValueError)
    assert p.get_summary() == before and p.get_trades() == [] and not p.execution_recorded("id:e1")
    assert math.isfinite(p.get_summary().cash)


def test_orders_handed_to_the_backend_stay_open_across_a_reopen_until_settled(db_url):
    p = PortfolioService(db_url=db_url)
    assert p.open_handoffs() == []
    first = p.record_handoff("ogdc", "BUY", 1000, order_id="ord-000001", handed_at=T0)
    second = p.record_handoff("HUBC", "sell", 5.0)
    p.close()

    again = PortfolioService(db_url=db_url)  # what was handed over is known after a restart
    handed = again.open_handoffs()
    assert [(h["id"], h["symbol"], h["side"], h["quantity"], h["order_id"]) for h in handed] == [
        (first, "OGDC", "BUY", 1000.0, "ord-000001"), (second, "HUBC", "SELL", 5.0, None)]
    assert handed[0]["handed_at"] == T0
    assert again.settle_handoffs([first]) == 1 and again.settle_handoffs([first]) == 0
    assert [h["id"] for h in again.open_handoffs()] == [second]
    assert again.get_trades() == [] and again.get_summary().cash == again.initial_cash  # the books are untouched


def test_a_handoff_is_recorded_before_its_order_is_sent_and_marked_after(db_url):
    p = PortfolioService(db_url=db_url)
    sent = p.record_handoff("OGDC", "BUY", 1000, placed=False)  # the order may exist from here on
    refused = p.record_handoff("HUBC", "SELL", 5, placed=False)
    lost = p.record_handoff("PPL", "BUY", 7, placed=False)  # the run ends before the backend answers
    p.handoff_placed(sent, "ord-1")
    assert p.withdraw_handoff(refused) and not p.withdraw_handoff(refused)
    p.close()

    again = PortfolioService(db_url=db_url)
    assert [(h["id"], h["order_id"], h["placed"]) for h in again.open_handoffs()] == [
        (sent, "ord-1", True), (lost, None, False)]
    again.handoff_placed(lost, "ord-2")  # found waiting at the backend later
    assert [(h["order_id"], h["placed"]) for h in again.open_handoffs()] == [("ord-1", True), ("ord-2", True)]


def test_executions_tell_how_much_of_an_order_is_taken_in(db_url):
    p = PortfolioService(initial_cash=1e6, db_url=db_url)
    p.buy("OGDC", 10, 100.0, execution_key="id:e0")  # a backend that does not name orders
    assert p.executed_for_orders(["ord-1"]) is None  # nothing can be told
    p.sell("OGDC", 4, 101.0, execution_key="id:e1", execution_order="ord-1")
    p.record_execution("id:e2", note="refused", order_id="ord-1", quantity=3.0)  # taken in, not booked
    p.buy("OGDC", 2, 99.0, execution_key="id:e3", execution_order="ord-2")
    p.close()
    again = PortfolioService(db_url=db_url)
    assert again.executed_for_orders(["ord-1", "ord-2", "ord-3"]) == {"ord-1": 7.0, "ord-2": 2.0, "ord-3": 0.0}
    with pytest.raises(ValueError):
        again.buy("OGDC", 1, 1.0, execution_order="ord-4")  # an order only with the execution's identity


@pytest.mark.parametrize("kwargs, exc", [
    (dict(side="HOLD"), ValueError),
    (dict(quantity=float("nan")), ValueError),
    (dict(quantity="10"), TypeError),
    (dict(order_id=7), TypeError),
    (dict(symbol=""), ValueError),
])
def test_handoff_arguments_are_checked(kwargs, exc):
    p = PortfolioService()
    with pytest.raises(exc):
        p.record_handoff(**{**dict(symbol="OGDC", side="BUY", quantity=10), **kwargs})
    assert p.open_handoffs() == []


def raw(db, *statements):
    """Run statements on the file itself, outside any ledger; answers the rows of the last one."""
    import sqlite3

    con = sqlite3.connect(db)
    try:
        rows = [con.execute(statement).fetchall() for statement in statements][-1]
        con.commit()
        return rows
    finally:
        con.close()


def test_a_ledger_file_without_the_handoff_record_opens_and_gains_it_under_its_schema_version(tmp_path):
    db = tmp_path / "old.db"
    p = PortfolioService(initial_cash=10_000.0, db_url="sqlite:///" + str(db))
    trade(p, "BUY", 10, 50.0)
    p.close()
    # the file as a build without the record wrote it
    version = raw(db, "DROP TABLE backend_handoffs", "PRAGMA user_version")

    again = PortfolioService(db_url="sqlite:///" + str(db))
    assert again.get_summary().positions[0]["qty"] == 10 and again.open_handoffs() == []
    again.record_handoff("OGDC", "BUY", 5)
    again.close()
    # only a table was added: a build that reads this schema version still opens the file
    assert raw(db, "PRAGMA user_version") == version
    assert raw(db, "SELECT symbol, side, quantity, done_at FROM backend_handoffs") == [("OGDC", "BUY", 5.0, None)]


def test_a_ledger_file_of_an_earlier_build_gains_the_new_columns_under_its_schema_version(tmp_path):
    db = tmp_path / "old.db"
    p = PortfolioService(initial_cash=10_000.0, db_url="sqlite:///" + str(db))
    p.buy("OGDC", 10, 50.0, execution_key="id:e1")
    p.close()
    # the tables as the earlier build wrote them, with a hand-over it recorded once its order was placed
    version = raw(db, "ALTER TABLE backend_handoffs DROP COLUMN state",
                  "ALTER TABLE backend_executions DROP COLUMN order_id",
                  "ALTER TABLE backend_executions DROP COLUMN quantity",
                  "INSERT INTO backend_handoffs (symbol, side, quantity, order_id, handed_at) "
                  "VALUES ('OGDC', 'SELL', 10.0, 'ord-9', '2026-03-02 05:00:00.000000')", "PRAGMA user_version")

    again = PortfolioService(db_url="sqlite:///" + str(db))
    assert [(h["order_id"], h["placed"]) for h in again.open_handoffs()] == [("ord-9", True)]
    assert again.execution_recorded("id:e1") and again.executed_for_orders(["ord-9"]) is None
    again.sell("OGDC", 10, 51.0, execution_key="id:e2", execution_order="ord-9")
    assert again.executed_for_orders(["ord-9"]) == {"ord-9": 10.0}
    again.close()
    assert raw(db, "PRAGMA user_version") == version
    # what the earlier build reads and writes is still there
    raw(db, "INSERT INTO backend_handoffs (symbol, side, quantity, order_id, handed_at) "
            "VALUES ('HUBC', 'BUY', 5.0, NULL, '2026-03-02 05:01:00.000000')")
    reopened = PortfolioService(db_url="sqlite:///" + str(db))
    assert [(h["symbol"], h["placed"]) for h in reopened.open_handoffs()] == [("OGDC", True), ("HUBC", True)]


def test_a_refused_hand_over_holds_its_signal_until_the_strategy_signals_otherwise(tmp_path):
    db = tmp_path / "old.db"
    PortfolioService(db_url="sqlite:///" + str(db)).close()
    version = raw(db, "ALTER TABLE backend_handoffs DROP COLUMN signal_ended_at", "PRAGMA user_version")
    p = PortfolioService(db_url="sqlite:///" + str(db))  # a file of the earlier build gains the column
    refused = p.record_handoff("OGDC", "BUY", 10, order_id="o1")
    waiting = p.record_handoff("HUBC", "SELL", 5)
    assert p.refuse_handoff(refused) and not p.refuse_handoff(refused)
    assert [h["id"] for h in p.open_handoffs()] == [waiting]
    p.close()
    again = PortfolioService(db_url="sqlite:///" + str(db))
    assert [(r["symbol"], r["side"], r["order_id"]) for r in again.refused_handoffs()] == [("OGDC", "BUY", "o1")]
    assert again.signal_ended("HUBC") == 0 and again.signal_ended(" ogdc ") == 1
    assert again.refused_handoffs() == [] and again.signal_ended("OGDC") == 0
    again.close()
    assert raw(db, "SELECT state FROM backend_handoffs ORDER BY id") == [("refused",), ("placed",)]
    assert raw(db, "PRAGMA user_version") == version


def test_orm_session_edits_show_in_summaries(db_url):
    p = PortfolioService(initial_cash=5_000.0, db_url=db_url)
    with Session(p.engine, expire_on_commit=False) as s:
        assert s.get(Position, "OGDC") is None
        s.add(Position(symbol="OGDC", quantity=100, avg_cost=95.5))
        s.commit()
    with Session(p.engine, expire_on_commit=False) as s:
        row = s.get(Position, "OGDC")
        row.quantity, row.avg_cost = 50, 90.0
        s.commit()
    summary = p.get_summary()
    assert isinstance(summary, PortfolioSummary)
    assert summary.positions[0]["qty"] == 50 and summary.equity == 5_000.0 + 50 * 90.0
    summary.equity = 1.0  # fields are assignable
    assert summary.equity == 1.0


def test_get_trades_limits_and_none_means_all():
    p = PortfolioService(initial_cash=1e6)
    for i in range(5):
        trade(p, "BUY", 1, 10.0 + i, ts=T0 + timedelta(seconds=i))
    assert [t["price"] for t in p.get_trades(limit=2)] == [14.0, 13.0]
    assert len(p.get_trades(limit=None)) == 5 and p.get_trades(limit=0) == []
    with pytest.raises(ValueError):
        p.get_trades(limit=-1)


def test_naive_time_stamps_are_exchange_time():
    p = PortfolioService(initial_cash=1e6)
    t = trade(p, "BUY", 1, 10.0, ts=datetime(2026, 3, 2, 10, 0))
    assert t.ts == datetime(2026, 3, 2, 5, 0, tzinfo=timezone.utc)


@pytest.mark.parametrize("on_file", [False, True], ids=["memory", "file"])
def test_threads_share_one_ledger(on_file, db_url):
    import threading

    p = PortfolioService(initial_cash=1e6, db_url=db_url if on_file else "sqlite://")
    errors = []

    def work():
        try:
            for _ in range(50):
                trade(p, "BUY", 1, 10.0)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def read():
        try:
            for _ in range(100):
                s = p.get_summary()
                assert s.cash + sum(x["qty"] for x in s.positions) * 10.0 == pytest.approx(1e6)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)] + [threading.Thread(target=read) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    s = p.get_summary()
    assert s.positions[0]["qty"] == 200 and s.cash == 1e6 - 2000


def test_a_killed_process_leaves_the_ledger_consistent(tmp_path):
    db = tmp_path / "killed.db"
    child = textwrap.dedent(f"""
        import sys
        from talvex.trader_core.portfolio.service import PortfolioService
        p = PortfolioService(initial_cash=1e9, db_url={('sqlite:///' + str(db))!r})
        i = 0
        while True:
            p.record_trade(symbol="OGDC", side="BUY" if i % 3 else "SELL" if i else "BUY",
                           quantity=10, price=10.0 + i % 7, fees=0.5)
            i += 1
            if i == 50:
                print("ready", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        assert proc.stdout.readline().strip() == "ready"
        proc.kill()
    finally:
        proc.wait(timeout=30)
        proc.stdout.close()

    p = PortfolioService(db_url="sqlite:///" + str(db))
    trades = p.get_trades(limit=None)
    assert len(trades) >= 50
    signed = sum(t["quantity"] if t["side"] == "BUY" else -t["quantity"] for t in trades)
    flows = sum(-(t["cost"] + t["fees"]) if t["side"] == "BUY" else t["cost"] - t["fees"] for t in trades)
    s = p.get_summary()
    assert s.positions[0]["qty"] == signed
    assert math.isclose(s.cash, 1e9 + flows, rel_tol=0, abs_tol=1e-3)
    assert math.isclose(s.realized_pnl, sum(t["pnl_realized"] for t in trades), abs_tol=1e-6)


def test_a_failure_inside_a_trade_rolls_the_whole_trade_back(monkeypatch):
    from sqlalchemy import text
    from sqlalchemy.exc import OperationalError

    from talvex.trader_core.portfolio import service

    p = PortfolioService(initial_cash=1_000.0)
    # the last statement of the trade fails, after cash and position were written
    monkeypatch.setattr(service, "_INSERT_TRADE", text("INSERT INTO no_such_table VALUES (1)"))
    with pytest.raises(OperationalError):
        trade(p, "BUY", 1, 10.0)
    monkeypatch.undo()
    s = p.get_summary()
    assert (s.cash, s.positions, p.get_trades(limit=5)) == (1_000.0, [], [])
    trade(p, "BUY", 1, 10.0)  # the ledger goes on working
    assert p.get_summary().cash == 990.0


def test_a_newer_schema_is_refused(tmp_path):
    import sqlite3

    db = tmp_path / "new.db"
    PortfolioService(db_url="sqlite:///" + str(db)).close()
    con = sqlite3.connect(db)
    con.execute("PRAGMA user_version = 99")
    con.close()
    with pytest.raises(RuntimeError, match="newer"):
        PortfolioService(db_url="sqlite:///" + str(db))


@pytest.mark.parametrize("kwargs, exc", [
    (dict(initial_cash="1000"), TypeError),
    (dict(initial_cash=-1.0), ValueError),
    (dict(initial_cash=float("nan")), ValueError),
    (dict(db_url=5), TypeError),
])
def test_constructor_checks(kwargs, exc):
    with pytest.raises(exc):
        PortfolioService(**kwargs)


def _child(db, body):
    prelude = textwrap.dedent(f"""
        import sys
        from talvex.trader_core.portfolio.service import PortfolioService
        p = PortfolioService(initial_cash=1e6, db_url={('sqlite:///' + str(db))!r})
    """)
    return subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(body)], stdout=subprocess.PIPE,
                            text=True, cwd=db.parent)


def test_every_trade_and_point_reported_before_a_kill_is_in_the_reopened_file(tmp_path):
    db = tmp_path / "killed.db"
    proc = _child(db, """
        i = 0
        while True:
            t = p.record_trade(symbol="OGDC", side="BUY", quantity=1, price=10.0 + i % 5)
            s = p.revalue_and_snapshot(None, {"OGDC": 11.0 + i % 3})
            print(t.id, t.cash_after, s.equity, flush=True)
            i += 1
    """)
    seen = []
    try:
        while len(seen) < 200:
            seen.append(proc.stdout.readline().split())
        proc.kill()  # mid-way through whatever it was writing next
    finally:
        proc.wait(timeout=30)
        proc.stdout.close()

    p = PortfolioService(db_url="sqlite:///" + str(db))
    trades = {t["id"]: t for t in p.get_trades(limit=None)}
    curve = [pt["equity"] for pt in p.get_equity_curve(limit=None)]
    assert len(trades) >= len(seen) and len(curve) >= len(seen)
    for k, (tid, cash_after, equity) in enumerate(seen):
        assert trades[int(tid)]["price"] == 10.0 + k % 5
        assert curve[k] == float(equity)
    s = p.get_summary()
    assert s.positions[0]["qty"] == len(trades)
    assert s.cash == pytest.approx(1e6 - sum(t["cost"] for t in trades.values()))
    assert s.last_updated is not None and s.last_updated.tzinfo is not None


def test_two_processes_on_one_file_never_interleave_a_trade(tmp_path):
    db = tmp_path / "shared.db"
    PortfolioService(initial_cash=1e6, db_url="sqlite:///" + str(db)).close()
    body = """
        for i in range(150):
            p.record_trade(symbol="OGDC", side="BUY", quantity=1, price=10.0 + int(sys.argv[1]))
            p.revalue_and_snapshot(None, {"OGDC": 12.0})
    """
    procs = [_child(db, body.replace("sys.argv[1]", str(k))) for k in (1, 2)]
    for proc in procs:
        assert proc.wait(timeout=60) == 0
        proc.stdout.close()

    p = PortfolioService(db_url="sqlite:///" + str(db))
    with Session(p.engine) as s:
        from talvex.trader_core.portfolio.service import Trade
        rows = s.query(Trade).order_by(Trade.id).all()
    assert len(rows) == 300
    cash = 1e6
    for row in rows:  # each trade starts from the cash the one before it left
        cash -= row.cost
        assert row.cash_after == pytest.approx(cash)
    s = p.get_summary()
    assert s.positions[0]["qty"] == 300 and s.cash == pytest.approx(cash)


def test_revaluations_see_what_other_connections_committed_in_between(db_url):
    p = PortfolioService(initial_cash=10_000.0, db_url=db_url)
    trade(p, "BUY", 10, 100.0)
    assert p.revalue_and_snapshot(T0, {"OGDC": 110.0}).equity == 10_100.0
    other = PortfolioService(db_url=db_url)  # another connection, as another process would be
    trade(other, "BUY", 5, 50.0, symbol="HUBC")
    s = p.revalue_and_snapshot(T0, {"OGDC": 120.0, "HUBC": 60.0})
    assert (s.cash, s.equity) == (8_750.0, 8_750.0 + 1_200.0 + 300.0)
    with Session(p.engine) as orm:
        orm.get(Position, "OGDC").quantity = 20
        orm.commit()
    assert p.revalue_and_snapshot(T0, {"OGDC": 120.0}).equity == 8_750.0 + 2_400.0 + 300.0
    other.overwrite_cash(1_000.0)
    assert p.get_summary().cash == 1_000.0
    assert [pt["equity"] for pt in other.get_equity_curve()] == [10_100.0, 10_250.0, 11_450.0]


def test_ledger_reader_follows_a_ledger_without_writing_to_it(tmp_path):
    from talvex.trader_core.portfolio.service import LedgerReader

    path = tmp_path / "bot.db"
    reader = LedgerReader(path)
    assert (reader.trades(), reader.summary()) == ([], None)
    assert not path.exists()  # reading never creates a ledger

    books = PortfolioService(initial_cash=500_000.0, db_url=f"sqlite:///{path}")
    assert (reader.trades(), reader.summary()[0]) == ([], 500_000.0)
    books.record_trade(datetime(2024, 1, 2, 5, 0, tzinfo=timezone.utc), "OGDC", "BUY", 100, 100.0, fees=10.0)
    books.record_trade(datetime(2024, 1, 2, 5, 5, tzinfo=timezone.utc), "HUBC", "BUY", 50, 200.0, fees=10.0)
    books.revalue_and_snapshot(datetime(2024, 1, 2, 5, 10, tzinfo=timezone.utc), {"OGDC": 101.0})
    with books._write():  # a writer holding the write lock does not block a read
        assert reader.trades(limit=1) == books.get_trades(limit=1)
    assert [t["symbol"] for t in reader.trades(None)] == ["HUBC", "OGDC"]
    initial, summary = reader.summary()
    assert summary == books.get_summary()
    assert reader.summary({"OGDC": 105.0, "HUBC": float("nan")})[1] == books.get_summary({"OGDC": 105.0})
    assert [(p["symbol"], p["market_price"]) for p in summary.positions] == [("HUBC", 200.0), ("OGDC", 101.0)]
    books.close()
    reader.close()
    with pytest.raises(TypeError):
        LedgerReader(None)


# ---------------------------------------------------------------- answers kept in memory between writes


def _fresh_answers(db_url, prices=None):
    """The summary and trades as a new connection reads them from the file."""
    fresh = PortfolioService(db_url=db_url)
    try:
        return answers(fresh, prices)
    finally:
        fresh.close()


def answers(p, prices=None):
    # repr: a float read back differently (-0.0 as 0.0) counts as a difference
    return (repr(p.get_summary()), repr(p.get_summary(prices)),
            [repr(p.get_trades(limit=n)) for n in (2, 100, None, 0, 3)])


def test_kept_summary_and_trades_equal_fresh_reads_after_every_kind_of_write(db_url, tmp_path):
    p = PortfolioService(initial_cash=100_000.0, db_url=db_url)
    other = PortfolioService(db_url=db_url)  # another connection, as another process would be
    prices = {"OGDC": 51.0, "HUBC": 19.5}

    def orm_edit():
        with Session(p.engine, expire_on_commit=False) as s:
            s.get(Position, "OGDC").quantity = 70
            s.commit()

    def orm_delete_newest_trade():
        from talvex.trader_core.portfolio.service import Trade
        with Session(p.engine) as s:
            s.delete(s.query(Trade).order_by(Trade.id.desc()).first())
            s.commit()

    def other_process():
        proc = _child(tmp_path / "bot.db", """
            p.record_trade(symbol="PPL", side="BUY", quantity=3, price=7.25, fees=0.5)
            p.apply_cash_adjustment(-12.5)
        """)
        assert proc.wait(timeout=30) == 0
        proc.stdout.close()

    steps = [
        lambda: trade(p, "BUY", 100, 50.0, fees=10.0),
        lambda: trade(p, "SELL", 40, 55.0, fees=0.0, slippage_bps=-0.0, ts=T0 + timedelta(minutes=1)),
        lambda: trade(p, "BUY", 10, 20.0, symbol="HUBC"),
        lambda: p.revalue_and_snapshot(T0, {"OGDC": 52.0}),
        lambda: p.apply_cash_adjustment(250.0),
        lambda: p.overwrite_cash(90_000.0),
        lambda: trade(other, "BUY", 5, 30.0, symbol="LUCK"),
        lambda: other.overwrite_cash(80_000.0),
        orm_edit,
        orm_delete_newest_trade,
        other_process,
        lambda: trade(p, "SELL", 10, 21.0, symbol="HUBC"),  # closes the position
        lambda: trade(p, "SELL", 60, 49.0),
    ]
    assert answers(p, prices) == _fresh_answers(db_url, prices)
    for step in steps:
        answers(p, prices)  # the ledger now holds copies of everything it answered
        step()
        assert answers(p, prices) == _fresh_answers(db_url, prices)
    summary = p.get_summary()
    assert [pos["symbol"] for pos in summary.positions] == ["LUCK", "OGDC", "PPL"]
    assert summary.cash == 80_000.0 - 12.5 - 3 * 7.25 - 0.5 + 10 * 21.0 + 60 * 49.0
    assert p.get_trades(limit=1)[0]["slippage_bps"] == 0.0
    other.close()


def test_a_long_ledger_answers_every_trade_while_keeping_only_the_newest(db_url, monkeypatch):
    from talvex.trader_core.portfolio import service

    monkeypatch.setattr(service, "_TRADES_KEPT_MAX", 5)
    p = PortfolioService(initial_cash=1_000_000.0, db_url=db_url)
    for i in range(4):
        trade(p, "BUY", 1, 10.0 + i)
    assert len(p.get_trades(limit=None)) == 4  # all of them, kept whole
    for i in range(4):  # the kept copy grows past its bound while fills follow it
        trade(p, "BUY", 1, 20.0 + i)
        assert answers(p) == _fresh_answers(db_url)
    assert [t["price"] for t in p.get_trades(limit=None)] == [23.0, 22.0, 21.0, 20.0, 13.0, 12.0, 11.0, 10.0]
    assert len(p._trades_kept[2]) <= 5
    p.close()


@pytest.mark.parametrize("on_file", [False, True], ids=["memory", "file"])
def test_changing_an_answer_never_changes_the_next_one(on_file, db_url):
    p = PortfolioService(initial_cash=10_000.0, db_url=db_url if on_file else "sqlite://")
    trade(p, "BUY", 10, 100.0)
    trade(p, "BUY", 5, 50.0, symbol="HUBC")
    trades, summary = p.get_trades(limit=None), p.get_summary()
    expected_trades, expected_summary = repr(trades), repr(summary)

    trades[0]["price"] = -1.0
    trades[1].clear()
    trades.append({"id": 99})
    summary.positions[0]["qty"] = 0
    summary.positions.append({"symbol": "X"})
    summary.cash = 0.0
    limited = p.get_trades(limit=1)
    limited[0]["symbol"] = "CHANGED"
    del limited[0]

    assert repr(p.get_trades(limit=None)) == expected_trades
    assert repr(p.get_summary()) == expected_summary
    assert p.get_trades(limit=1)[0]["symbol"] == "HUBC"
    assert p.get_trades(limit=None) is not p.get_trades(limit=None)


def test_stored_books_read_a_ledger_file_without_touching_it(tmp_path):
    from talvex.trader_core.portfolio.service import stored_books

    path = tmp_path / "b1.db"
    url = f"sqlite:///{path}"
    assert stored_books(url) is None and not path.exists()  # nothing is created
    assert stored_books("sqlite://") is None
    with pytest.raises(TypeError):
        stored_books(path)
    ledger = PortfolioService(initial_cash=10_000.0, db_url=url)
    assert stored_books(url)[0] == 0
    ledger.record_trade(symbol="OGDC", side="BUY", quantity=10, price=100.0, fees=5.0)
    ledger.revalue_and_snapshot(None, {"OGDC": 110.0})
    count, books = stored_books(url)  # the writer still open: its committed trade is seen
    assert count == 1 and books.cash == 8_995.0 and books.equity == 8_995.0 + 1_100.0
    assert [(p["symbol"], p["qty"], p["avg_cost"]) for p in books.positions] == [("OGDC", 10, 100.5)]
    ledger.close()
    (tmp_path / "other.db").write_bytes(b"not a database at all")
    assert stored_books(f"sqlite:///{tmp_path / 'other.db'}") is None
