from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

import pytest

from talvex.trader_core.portfolio.metrics import TradeMetrics, compute_portfolio_metrics
from talvex.trader_core.portfolio.service import PortfolioService
from talvex.trader_core.utils import risk

PKT = ZoneInfo("Asia/Karachi")


def day(n, hour=15, minute=0):
    return datetime(2026, 3, 2, hour, minute, tzinfo=PKT) + timedelta(days=n)


def test_trade_metrics_defaults_and_keywords():
    m = TradeMetrics(total_return_pct=1.0, daily_return_pct=0.0, session_return_pct=0.0, cumulative_return_pct=1.0,
                     sharpe_ratio=0.0, session_sharpe_ratio=0.0, sortino_ratio=0.0, max_drawdown_pct=0.0,
                     volatility_pct=0.0, exposure_pct=0.0, turnover_pct=0.0, cumulative_pnl=0.0)
    assert m.win_loss_ratio == 0.0
    assert not any([m.sharpe_ratio_available, m.session_sharpe_ratio_available, m.sortino_ratio_available,
                    m.volatility_available, m.win_loss_ratio_available])
    assert len(m.to_dict()) == 18
    with pytest.raises(TypeError):
        TradeMetrics(1.0)


@pytest.fixture
def book():
    """100 shares bought at 100 on day 0, marked at one close a day, then twice today."""
    p = PortfolioService(initial_cash=20_000.0)
    p.record_trade(ts=day(0, 10), symbol="OGDC", side="BUY", quantity=100, price=100.0)
    closes = [100.0, 104.0, 98.0, 103.0, 97.0, 110.0]
    for i, px in enumerate(closes):
        p.revalue_and_snapshot(day(i, 10), {"OGDC": px - 1})  # an earlier point of the day
        p.revalue_and_snapshot(day(i), {"OGDC": px})
    return p, closes


def test_metrics_on_a_known_equity_curve(book):
    p, closes = book
    now = day(6, 11)
    p.revalue_and_snapshot(day(6, 10), {"OGDC": 105.0})
    result = compute_portfolio_metrics(p, timestamp=now, latest_prices={"OGDC": 108.0}, initial_capital=None)
    m = result["metrics"]
    equity_by_day = [10_000.0 + 100 * c for c in closes]
    equity = 10_000.0 + 100 * 108.0
    assert result["equity"] == equity and result["cash"] == 10_000.0 and result["positions_value"] == 10_800.0
    assert result["unrealized_pnl"] == 800.0 and result["realized_pnl"] == 0.0
    assert result["positions"][0]["symbol"] == "OGDC"
    assert result["equity_curve"][-1]["equity"] == 10_000.0 + 100 * 105.0
    assert m.total_return_pct == m.cumulative_return_pct == pytest.approx((equity - 20_000) / 20_000 * 100)
    assert m.daily_return_pct == pytest.approx((equity - equity_by_day[-1]) / equity_by_day[-1] * 100)
    daily = risk.calculate_returns(equity_by_day + [equity])
    assert (m.sharpe_ratio, m.sharpe_ratio_available) == (risk.calculate_sharpe_ratio(daily), True)
    assert (m.sortino_ratio, m.sortino_ratio_available) == (risk.calculate_sortino_ratio(daily), True)
    assert m.volatility_pct == pytest.approx(risk.calculate_volatility(daily) * 100) and m.volatility_available
    intraday = risk.calculate_returns([10_000.0 + 100 * 105.0, equity])
    assert m.session_sharpe_ratio_available is False  # a single return has no spread
    assert len(intraday) == 1
    dd = risk.calculate_max_drawdown(equity_by_day + [10_000.0 + 100 * 105.0, equity])
    assert m.max_drawdown_pct == dd["max_drawdown_pct"]
    assert m.exposure_pct == pytest.approx(10_800 / equity * 100)
    assert m.cumulative_pnl == 800.0
    assert m.win_loss_ratio_available is False and m.turnover_pct == 0.0


def test_initial_capital_and_trades_snapshot(book):
    p, _ = book
    recent = [{"price": 100.0, "quantity": 10, "pnl_realized": 50.0},
              {"price": 100.0, "quantity": 10, "pnl_realized": -10.0},
              {"price": 100.0, "quantity": 10, "pnl_realized": 20.0}]
    r = compute_portfolio_metrics(p, timestamp=day(6, 11), latest_prices={"OGDC": 110.0},
                                  initial_capital=10_000.0, trades_snapshot=recent)
    m = r["metrics"]
    assert m.total_return_pct == pytest.approx(110.0)
    assert (m.win_loss_ratio, m.win_loss_ratio_available) == (2.0, True)
    assert m.turnover_pct == pytest.approx(3_000 / r["equity"] * 100)


def test_empty_ledger_gives_zeroes_without_flags():
    r = compute_portfolio_metrics(PortfolioService(initial_cash=1000.0), timestamp=day(0))
    m = r["metrics"]
    assert (r["equity"], r["positions"], r["equity_curve"]) == (1000.0, [], [])
    assert m.total_return_pct == 0.0 and m.max_drawdown_pct == 0.0
    assert not (m.sharpe_ratio_available or m.sortino_ratio_available or m.volatility_available)


def test_wins_and_losses_from_the_ledger_when_no_snapshot_is_given():
    p = PortfolioService(initial_cash=10_000.0)
    p.record_trade(ts=day(0, 10), symbol="A", side="BUY", quantity=10, price=10.0)
    p.record_trade(ts=day(0, 11), symbol="A", side="SELL", quantity=5, price=12.0)
    p.record_trade(ts=day(0, 12), symbol="A", side="SELL", quantity=5, price=12.0)
    m = compute_portfolio_metrics(p, timestamp=day(0, 13))["metrics"]
    assert (m.win_loss_ratio, m.win_loss_ratio_available) == (2.0, True)
    assert m.turnover_pct == pytest.approx(220 / 10_020 * 100)


def test_any_ledger_with_the_service_operations_is_measured():
    from talvex.trader_core.portfolio.service import PortfolioSummary

    class Ledger:
        initial_cash = 1000.0

        def get_summary(self, prices=None):
            return PortfolioSummary(cash=900.0, equity=1100.0, unrealized_pnl=150.0, realized_pnl=50.0,
                                    positions=[{"symbol": "A", "qty": 10, "avg_cost": 5.0, "market_value": 200.0}])

        def get_equity_curve(self, limit=500):
            return [{"timestamp": "2026-03-01T10:00:00Z", "equity": 1000.0},
                    {"timestamp": "2026-03-02T05:00:00Z", "equity": 1050.0}]

        def get_trades(self, limit=100):
            return [{"ts": "2026-03-02T05:00:00Z", "price": 10.0, "quantity": 5, "pnl_realized": 50.0},
                    {"ts": "2026-03-01T05:00:00Z", "price": 10.0, "quantity": 5, "pnl_realized": -5.0}]

    r = compute_portfolio_metrics(Ledger(), timestamp=day(0, 12))
    m = r["metrics"]
    assert (r["equity"], r["positions_value"]) == (1100.0, 200.0)
    assert m.total_return_pct == pytest.approx(10.0) and m.daily_return_pct == pytest.approx(10.0)
    assert (m.win_loss_ratio, m.turnover_pct) == (1.0, pytest.approx(50 / 1100 * 100))
