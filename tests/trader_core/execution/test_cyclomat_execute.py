"""Engine paper fills: the signal fill against a pass's books, order execution and its refusals."""

import math
from types import SimpleNamespace

import pytest
from support.engine_kit import Recorder, pkt
from talvex.trader_core.portfolio.service import PortfolioService

WHEN = pkt(2025, 12, 17, 11, 0)



@pytest.fixture
def engine(bare_engine, cyclomat, lines):
    def make(cash=1_000_000.0, held=None, service=None, websocket=False, **cfg):
        cfg.setdefault("commission_pct_notional", 0.0015)
        config = cyclomat.EngineConfig(**cfg)
        ledger = PortfolioService(initial_cash=cash, allow_short=config.allow_short)
        for symbol, qty in (held or {}).items():
            ledger.apply_cash_adjustment(qty * 100.0)
            ledger.record_trade(symbol=symbol, side="BUY", quantity=qty, price=100.0, fees=0.0)
        eng = bare_engine(config=config, portfolio=ledger, service=service or object(), _using_websocket=websocket,
                          _last_seen_price={}, _paper_logger=Recorder(), _strategy_name="stub")
        return eng

    return make


def snapshot(cyclomat, side="BUY", qty=150, price=100.0, **kw):
    return cyclomat.SignalSnapshot(symbol="OGDC", side=side, strategy_signal="HOLD", bias=side or "NEUTRAL",
                                   generated_at=WHEN, signal_price=price, vwap=99.5, target_qty=qty, **kw)


def fill(eng, snap, books=None, cash=1_000_000.0, summary=None):
    books = {} if books is None else books
    bucket = {"value": cash}
    summary = {"total_volume": 40.0, "window_end": "W"} if summary is None else summary
    return eng._execute_signal(snap, summary, WHEN, books, bucket), books, bucket


# ------------------------------------------------------------------ signal fill

def test_signal_buy_rounded_to_lots(engine, cyclomat):
    eng = engine(slippage_bps=5.0, min_lot=100)
    snap = snapshot(cyclomat)
    result, books, bucket = fill(eng, snap)
    assert list(result) == ["summary", "trade", "commission", "slippage_bps"]
    s = result["summary"]
    assert (s["execution_side"], s["requested_qty"], s["executed_qty"], s["execution_price_raw"],
            s["slippage_bps"]) == ("BUY", 150, 100, 100.0, 5.0)
    assert s["execution_price"] == pytest.approx(100.05) and s["commission"] == pytest.approx(15.0075)
    assert s["slippage_value"] == pytest.approx(0.05) and s["realized_pnl"] == 0.0
    assert bucket == {"value": pytest.approx(989979.9925)} and books == {"OGDC": 100}
    assert result["commission"] == pytest.approx(15.0075) and result["slippage_bps"] == 5.0
    trade = result["trade"]
    assert (trade["bias"], trade["strategy_signal"], trade["vwap"], trade["volume"], trade["window_end"],
            trade["price_raw"], trade["slippage_bps"], trade["source"]) == (
        "BUY", "HOLD", 99.5, 40.0, "W", 100.0, 5.0, "b1")
    assert trade["price_executed"] == pytest.approx(100.05)
    assert snap.executed_at == WHEN
    assert eng.portfolio.get_summary().positions[0]["qty"] == 100
    (name, _, log), = eng._paper_logger.calls
    assert name == "log_trade"
    assert (log["cash_before"], log["position_before"], log["position_after"]) == (1_000_000.0, 0, 100)
    assert log["cash_after"] == pytest.approx(989979.9925)
    assert log["equity_after"] == pytest.approx(989979.9925 + 100 * 100.05)


def test_signal_sell_cut_to_the_book(engine, cyclomat):
    for allow_short in (False, True):
        eng = engine(slippage_bps=5.0, held={"OGDC": 50}, allow_short=allow_short)
        result, books, bucket = fill(eng, snapshot(cyclomat, "SELL", 100), books={"OGDC": 50}, cash=1000.0)
        s = result["summary"]
        assert s["executed_qty"] == 50 and s["execution_price"] == pytest.approx(99.95)
        assert s["commission"] == pytest.approx(7.49625) and result["slippage_bps"] == -5.0
        assert bucket["value"] == pytest.approx(5990.00375) and books == {"OGDC": 0}


@pytest.mark.parametrize("side, books, cfg, affordable, note", [
    (None, {}, {}, None, "no_signal"),
    ("HOLD", {}, {}, None, "no_signal"),
    ("buy", {}, {}, None, "no_signal"),
    ("SELL", {}, {}, None, "no_position_to_sell"),
    ("SELL", {"OGDC": -5}, {}, None, "no_position_to_sell"),
    ("BUY", {}, {}, 0, "insufficient_cash"),
    ("BUY", {}, {"min_lot": 100}, 30, "insufficient_cash"),  # one lot is not affordable: refused
])
def test_signal_fills_nothing(engine, cyclomat, side, books, cfg, affordable, note):
    eng = engine(**cfg)
    if affordable is not None:
        eng.portfolio.calculate_affordable_quantity = lambda **kw: affordable
    snap = snapshot(cyclomat, side)
    before = dict(books)
    result, books, bucket = fill(eng, snap, books=books)
    assert result == {"summary": result["summary"], "trade": None, "commission": 0.0, "slippage_bps": 0.0}
    assert result["summary"]["note"] == note
    assert result["summary"]["execution_side"] == (side or "HOLD")
    assert books == before and bucket == {"value": 1_000_000.0} and snap.executed_at is None
    assert eng.portfolio.get_trades() == [] and eng._paper_logger.calls == []


def test_signal_quantities(engine, cyclomat):
    eng = engine()
    result, _, _ = fill(eng, snapshot(cyclomat, qty=0))
    assert (result["summary"]["requested_qty"], result["summary"]["executed_qty"]) == (1, 1)
    eng = engine(min_lot=100)
    result, _, _ = fill(eng, snapshot(cyclomat, qty=50))
    assert result["summary"]["executed_qty"] == 100
    # short sale with allow_short
    eng = engine(allow_short=True)
    result, books, bucket = fill(eng, snapshot(cyclomat, "SELL", 30), cash=0.0)
    assert result["summary"]["executed_qty"] == 30 and books == {"OGDC": -30}
    assert bucket["value"] == pytest.approx(3000 - 4.5)


def test_signal_pass_books_and_bucket_floor(engine, cyclomat):
    eng = engine(commission_pct_notional=0.0)
    books, bucket = {}, {"value": 15_000.0}
    first = eng._execute_signal(snapshot(cyclomat, qty=100), {}, WHEN, books, bucket)
    assert first["summary"]["executed_qty"] == 100 and bucket == {"value": 5000.0}
    second = eng._execute_signal(snapshot(cyclomat, qty=100), {}, WHEN, books, bucket)
    assert second["summary"]["executed_qty"] == 50 and books == {"OGDC": 150} and bucket == {"value": 0.0}
    # a book that says more cash than the fill costs never goes below zero
    eng.portfolio.calculate_affordable_quantity = lambda **kw: 10
    eng.portfolio.record_trade = lambda **kw: SimpleNamespace(
        pnl_realized=0.0, id=9, ts=WHEN, symbol="OGDC", side="BUY", quantity=10, price=100.0, cost=1000.0, fees=0.0,
        slippage_bps=0.0)
    eng._paper_logger = None
    eng._execute_signal(snapshot(cyclomat, qty=10), {}, WHEN, books, bucket)
    assert bucket == {"value": 0.0}


def test_signal_ledger_refusal(engine, cyclomat):
    eng = engine()
    def refuse(**kw):
        raise ValueError("MARKET CLOSED")
    eng.portfolio.record_trade = refuse
    snap = snapshot(cyclomat)
    result, books, bucket = fill(eng, snap)
    assert result["trade"] is None and result["summary"]["note"] == "market_closed"
    assert snap.executed_at is None and books == {}
    assert eng._paper_logger.calls == [("log_system", (), {
        "event": "order_rejected", "message": "MARKET CLOSED", "level": "warning",
        "context": {"symbol": "OGDC", "side": "BUY"}})]


def test_signal_argument_types(engine, cyclomat):
    eng = engine()
    for args in [(None, {}, {}), ({}, None, {}), ({}, {}, None), ({}, {}, SimpleNamespace())]:
        with pytest.raises(TypeError):
            eng._execute_signal(snapshot(cyclomat), args[0], WHEN, args[1], args[2])


# ------------------------------------------------------------------ order execution

def test_order_at_given_price(engine, lines):
    eng = engine(slippage_bps=5.0)
    result = eng.execute_order("hbl", "buy", 100, price=100.0, execution_timestamp=WHEN)
    assert list(result) == ["success", "trade", "execution_price", "quantity", "commission", "slippage_bps"]
    assert result["success"] is True and result["quantity"] == 100 and result["slippage_bps"] == 5.0
    assert result["execution_price"] == pytest.approx(100.05) and result["commission"] == pytest.approx(15.0075)
    trade = result["trade"]
    assert (trade["symbol"], trade["source"], trade["price_raw"], trade["slippage_bps"]) == ("HBL", "manual", 100.0,
                                                                                         5.0)
    assert trade["execution_price"] == pytest.approx(100.05) and trade["slippage_value"] == pytest.approx(0.05)
    assert lines == ["✅ [manual] BUY 100 HBL @ 100.05 | Commission: 15.01 | Slippage: 5.0 bps"]
    assert eng._last_seen_price == {"HBL": pytest.approx(100.05)}

    lines.clear()
    result = eng.execute_order("HBL", "SELL", 100, price=100.0)
    assert result["execution_price"] == pytest.approx(99.95) and result["commission"] == pytest.approx(14.9925)
    assert result["slippage_bps"] == -5.0 and lines[0].endswith("Slippage: -5.0 bps")


def test_order_paper_log_carries_real_cash_and_positions(engine):
    eng = engine(commission_pct_notional=0.0, cash=100_000.0)
    eng.execute_order("OGDC", "BUY", 10, price=100.0, execution_timestamp=WHEN)
    eng.execute_order("OGDC", "SELL", 4, price=110.0, execution_timestamp=WHEN)
    buy, sell = (kw for _, _, kw in eng._paper_logger.calls)
    assert (buy["cash_before"], buy["cash_after"], buy["position_before"], buy["position_after"]) == (
        100_000.0, 99_000.0, 0, 10)
    assert (sell["cash_before"], sell["cash_after"], sell["position_before"], sell["position_after"]) == (
        99_000.0, 99_440.0, 10, 6)
    assert sell["realized_pnl"] == 40.0 and sell["timestamp"] == WHEN and sell["cost"] == 440.0


class Stream:
    def __init__(self, latest=None, quote=None, snap=None):
        self.latest, self.quote, self.snap = latest, quote, snap

    def get_latest_price(self, symbol):
        return self.latest


class Snapshots:
    def __init__(self, snap):
        self.snap = snap

    def get_company_snapshot(self, symbol):
        if isinstance(self.snap, BaseException):
            raise self.snap
        return self.snap


@pytest.mark.parametrize("side, marked", [("BUY", 100.05), ("SELL", 99.95)])
def test_discovered_price_is_marked_to_the_spread(engine, side, marked):
    eng = engine(websocket=True, service=Stream(100.0), held={"OGDC": 10})
    result = eng.execute_order("OGDC", side, 5)
    assert result["success"] and result["trade"]["price_raw"] == marked and result["execution_price"] == marked


def test_discovery_order_and_quotes(engine):
    eng = engine(service=Snapshots({"current": 0, "ldcp": 101.5}))
    assert eng.execute_order("OGDC", "BUY", 1)["trade"]["price_raw"] == pytest.approx(101.55)  # ask of 101.5
    eng = engine(service=Snapshots(SimpleNamespace(current=50.0)))
    eng._last_seen_price["OGDC"] = 80.0  # remembered before the snapshot
    assert eng.execute_order("OGDC", "BUY", 1)["trade"]["price_raw"] == 80.04
    service = Snapshots({"current": 10.0})
    service.get_price = lambda symbol: {"price": 10.0, "bid": 9.0, "ask": 11.0}
    assert engine(service=service).execute_order("OGDC", "BUY", 1)["trade"]["price_raw"] == 11.0


@pytest.mark.parametrize("service, websocket", [
    (Stream(None), True),
    (Snapshots({"current": None, "ldcp": None, "current_price": 0}), False),
    (Snapshots(RuntimeError("down")), False),
    (Stream(float("nan")), True),
])
def test_price_refusal(engine, service, websocket):
    eng = engine(service=service, websocket=websocket)
    assert eng.execute_order("ogdc", "BUY", 10) == {
        "success": False, "error": "Unable to determine execution price for OGDC", "execution_price": 0.0,
        "quantity": 0, "commission": 0.0, "slippage_bps": 0.0}


@pytest.mark.parametrize("side, qty, price, error", [
    ("HOLD", 10, 1.0, "Invalid side: HOLD. Must be 'BUY' or 'SELL'"),
    ("buy", 0, 1.0, "Invalid quantity: 0. Must be > 0"),
    ("buy", -2.5, 1.0, "Invalid quantity: -2. Must be > 0"),
    ("buy", 10, 0.0, "Invalid price: 0.0. Must be a positive finite number"),
    ("buy", 10, -5, "Invalid price: -5. Must be a positive finite number"),
    ("sell", 10, math.inf, "Invalid price: inf. Must be a positive finite number"),
    ("sell", 10, math.nan, "Invalid price: nan. Must be a positive finite number"),
])
def test_argument_refusals(engine, side, qty, price, error):
    eng = engine()
    assert eng.execute_order("OGDC", side, qty, price=price) == {
        "success": False, "error": error, "execution_price": 0.0, "quantity": 0, "commission": 0.0,
        "slippage_bps": 0.0}
    assert eng.portfolio.get_trades() == []


def test_argument_types(engine):
    eng = engine()
    assert eng.execute_order("OGDC", "BUY", 10.9, price=1)["quantity"] == 10
    for args, kwargs in [((1, "BUY", 1), {}), (("A", None, 1), {}), (("A", "BUY", "1"), {}),
                         (("A", "BUY", 1), {"price": "1"}), (("A", "BUY", 1), {"source": None})]:
        with pytest.raises(TypeError):
            eng.execute_order(*args, **kwargs)
    with pytest.raises(TypeError):
        eng.execute_order("A", "BUY", 1, None, 1.0)  # the rest are keyword-only


def test_sell_position_checks(engine):
    eng = engine(slippage_bps=5.0, held={"OGDC": 50})
    result = eng.execute_order("OGDC", "SELL", 100, price=100.0)
    assert result == {"success": False, "error": "Insufficient position: have 50, need 100",
                      "execution_price": pytest.approx(99.95), "quantity": 0, "commission": 0.0,
                      "slippage_bps": -5.0}
    eng = engine(held={"OGDC": 50}, allow_short=True)
    result = eng.execute_order("OGDC", "SELL", 100, price=100.0)
    assert result["success"] and result["quantity"] == 50 and result["commission"] == pytest.approx(7.5)
    # nothing held under allow_short: refused, no zero-quantity trade
    eng = engine(allow_short=True)
    result = eng.execute_order("OGDC", "SELL", 100, price=100.0)
    assert result["success"] is False and result["error"] == "Insufficient position: have 0, need 100"
    assert result["quantity"] == 0 and eng.portfolio.get_trades() == []


@pytest.mark.parametrize("affordable, qty", [(250, 200), (30, None), (0, None)])
def test_buy_cut_for_cash(engine, affordable, qty):
    eng = engine(cash=10_000.0, min_lot=100, commission_pct_notional=0.0)
    calls = []
    real = eng.portfolio.calculate_affordable_quantity

    def affordable_quantity(**kw):
        calls.append(kw)
        return affordable

    eng.portfolio.calculate_affordable_quantity = affordable_quantity
    if qty == 200:  # the ledger holds the cash the stand-in summary does not report
        eng.portfolio.apply_cash_adjustment(10_000.0)
        eng.portfolio.get_summary = lambda: SimpleNamespace(cash=10_000.0, positions=[])
    result = eng.execute_order("OGDC", "BUY", 300, price=100.0)
    assert calls[0]["available_cash"] == 10_000.0 and calls[0]["price"] == 100.0
    if qty is None:
        assert result == {"success": False, "error": "Insufficient cash: need 30000.00, have 10000.00",
                          "execution_price": 100.0, "quantity": 0, "commission": 0.0, "slippage_bps": 0.0}
        assert real(price=100.0) == 100 and eng.portfolio.get_trades() == []
    else:
        assert result["success"] and result["quantity"] == qty


def test_buy_that_fits_is_not_rounded(engine):
    eng = engine(min_lot=100)
    assert eng.execute_order("OGDC", "BUY", 150, price=100.0)["quantity"] == 150


def test_ledger_refusal_keeps_the_fill(engine, lines):
    eng = engine(commission_pct_notional=0.001)

    def refuse(**kw):
        raise ValueError("Trading halted")

    eng.portfolio.record_trade = refuse
    assert eng.execute_order("OGDC", "BUY", 10, price=100.0) == {
        "success": False, "error": "Trading halted", "execution_price": 100.0, "quantity": 10,
        "commission": pytest.approx(1.0), "slippage_bps": 0.0}
    assert lines == [] and eng._last_seen_price == {} and eng._paper_logger.calls == []
    eng.portfolio.record_trade = lambda **kw: (_ for _ in ()).throw(KeyError("x"))
    with pytest.raises(KeyError):
        eng.execute_order("OGDC", "BUY", 10, price=100.0)


def test_execute_immediate(engine, cyclomat, monkeypatch, lines):
    monkeypatch.setattr(cyclomat, "now_tz", lambda: WHEN)
    eng = engine(held={"OGDC": 60})
    result = eng.execute_immediate("ogdc", "sell", 50, price=100)
    assert result["success"] and result["trade"]["source"] == "strategy_immediate"
    assert lines[0].startswith("✅ [strategy_immediate] SELL 50 OGDC @ 100.00")
    assert eng._paper_logger.calls[-1][2]["timestamp"] == WHEN
    with pytest.raises(TypeError):
        eng.execute_immediate("OGDC", "SELL", 50, 100.0)
    with pytest.raises(TypeError):
        eng.execute_immediate("OGDC", "SELL", "50")
    eng.execute_order = lambda **kw: kw
    assert eng.execute_immediate("x", "buy", 2.7) == {
        "symbol": "x", "side": "buy", "quantity": 2, "execution_timestamp": WHEN, "price": None,
        "source": "strategy_immediate"}


@pytest.mark.parametrize("per_share, rate, commission", [(0.05, 0.001, 15.0), (0.05, None, 5.0), (None, 0.0, 0.0)])
def test_commission_per_share_and_per_notional(engine, cyclomat, per_share, rate, commission):
    eng = engine(commission_per_share=per_share, commission_pct_notional=rate)
    result = eng.execute_order("OGDC", "BUY", 100, price=100.0)
    assert result["commission"] == pytest.approx(commission) and result["trade"]["commission"] == result["commission"]
    assert eng.portfolio.get_trades()[0]["fees"] == pytest.approx(commission)
    filled, _, bucket = fill(engine(commission_per_share=per_share, commission_pct_notional=rate),
                             snapshot(cyclomat, qty=100))
    assert filled["commission"] == pytest.approx(commission)
    assert bucket["value"] == pytest.approx(1_000_000.0 - 10_000.0 - commission)


def test_every_fill_saves_the_account_after_its_paper_log_entry(engine, cyclomat, monkeypatch):
    eng = engine(commission_pct_notional=0.0, cash=100_000.0)
    steps = []
    eng._paper_logger = Recorder(log_trade=lambda **kw: steps.append(("log", kw["side"])))
    eng.account_manager = Recorder(save_account=lambda **kw: steps.append(("save", kw)))
    monkeypatch.setattr(cyclomat, "now_tz", lambda: WHEN)
    eng.execute_order("OGDC", "BUY", 10, price=100.0, execution_timestamp=WHEN)  # the bar-close road
    eng.execute_immediate("OGDC", "SELL", 4, price=110.0)  # the SDK's orders
    fill(eng, snapshot(cyclomat, side="SELL", qty=6), books={"OGDC": 6}, cash=99_440.0)  # a batch cycle
    eng.execute_order("OGDC", "SELL", 1, price=110.0)  # refused (nothing left): no save
    assert [s[0] for s in steps] == ["log", "save"] * 3
    saves = [kw for what, kw in steps if what == "save"]
    assert [(s["cash"], s["positions"]) for s in saves[:2]] == [
        (99_000.0, {"OGDC": {"qty": 10, "avg_cost": 100.0}}), (99_440.0, {"OGDC": {"qty": 6, "avg_cost": 100.0}})]
    assert saves[2]["cash"] == eng.portfolio.get_summary().cash and saves[2]["positions"] == {}
