"""Performance figures of a portfolio ledger: returns, risk ratios, exposure and turnover.

`compute_portfolio_metrics` values a `PortfolioService` at the latest prices and
derives a `TradeMetrics` record from its books and equity history. The ratios
come from the risk module (`talvex.trader_core.utils.risk`):

- Sharpe, Sortino and volatility over the daily returns of the equity curve (the
  last equity point of each exchange day), annualised with 252 days; the session
  Sharpe ratio over the returns between today's equity points, annualised as if
  today's sampling went on for 252 days. A ratio that cannot be formed (too few
  points, no spread) is 0.0 with its ``*_available`` flag false.
- Maximum drawdown over the daily closes before today, today's equity points and
  the current equity.
- Win/loss ratio: closing trades with a realised gain over those with a loss
  (the number of gains when there is no loss); unavailable without closing trades.
- Exposure: gross market value of the positions as a percentage of equity;
  turnover: today's traded notional as a percentage of equity.

`equity_curve_metrics` judges a whole equity curve sampled at one bar size (a
backtest's curve, bar by bar), with `bars_per_year` giving the bars of that
size in a trading year.
"""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass
from datetime import date, datetime, timezone
from typing import Any, Iterable, Mapping, Optional

__all__ = ["TradeMetrics", "compute_portfolio_metrics", "bars_per_year", "equity_curve_metrics"]

_TRADE_HISTORY = 10_000

# A trading year: 252 sessions of the exchange's regular hours, 09:30 to 15:30
# (360 minutes).
_TRADING_DAYS_PER_YEAR = 252
_SESSION_SECONDS = 360 * 60


@dataclass(kw_only=True)
class TradeMetrics:
    """Return, risk and activity figures of one valuation (percentages in per cent)."""

    total_return_pct: float
    daily_return_pct: float
    session_return_pct: float
    cumulative_return_pct: float
    sharpe_ratio: float
    session_sharpe_ratio: float
    sortino_ratio: float
    max_drawdown_pct: float
    volatility_pct: float
    win_loss_ratio: float = 0.0
    exposure_pct: float
    turnover_pct: float
    cumulative_pnl: float
    sharpe_ratio_available: bool = False
    session_sharpe_ratio_available: bool = False
    sortino_ratio_available: bool = False
    volatility_available: bool = False
    win_loss_ratio_available: bool = False

    def to_dict(self) -> dict:
        return asdict(self)


def _zone():
    from talvex.trader_core.portfolio.service import _exchange_zone

    return _exchange_zone()


def _pct(part: float, whole: float) -> float:
    return part / whole * 100.0 if whole > 0 else 0.0


def _parse_ts(value: Any) -> Optional[datetime]:
    if isinstance(value, datetime):
        return value
    if isinstance(value, str) and value:
        try:
            return datetime.fromisoformat(value.replace("Z", "+00:00"))
        except ValueError:
            return None
    return None


def _local_date(ts: datetime, zone) -> date:
    if ts.tzinfo is None:
        return ts.date()
    return ts.astimezone(zone).date()


def _ratio(value: Optional[float]) -> tuple[float, bool]:
    if value is None or not math.isfinite(value):
        return 0.0, False
    return float(value), True


def _returns(values: list[float]) -> list[float]:
    from talvex.trader_core.utils import risk

    return risk.calculate_returns(values)


def compute_portfolio_metrics(portfolio: Any, timestamp: Optional[datetime] = None,
                              latest_prices: Optional[Mapping[str, Any]] = None,
                              initial_capital: Optional[float] = None,
                              trades_snapshot: Optional[Iterable[Mapping[str, Any]]] = None) -> dict:
    """Value ``portfolio`` at ``latest_prices`` as of ``timestamp`` (now when
    omitted) and derive its metrics.

    Returns a dict with "metrics" (a `TradeMetrics`), "equity", "cash",
    "positions_value", "positions", "equity_curve" (the last 500 equity points),
    "unrealized_pnl" and "realized_pnl". Returns are measured against
    ``initial_capital`` when it is a positive number, else against the ledger's
    ``initial_cash``. ``trades_snapshot`` (today's trades, each with "price",
    "quantity" and "pnl_realized") replaces the ledger's own trades for the
    win/loss ratio and the turnover.
    """
    from talvex.trader_core.utils import risk

    zone = _zone()
    now = timestamp if isinstance(timestamp, datetime) else datetime.now(timezone.utc)
    today = _local_date(now, zone)

    summary = portfolio.get_summary(latest_prices or None)
    cash = float(summary.cash)
    equity = float(summary.equity)
    positions = list(summary.positions or [])
    positions_value = equity - cash
    gross = sum(abs(float(p.get("market_value", 0.0) or 0.0)) for p in positions)
    realized = float(summary.realized_pnl)
    unrealized = float(summary.unrealized_pnl)

    base = None
    if initial_capital is not None:
        try:
            base = float(initial_capital)
        except (TypeError, ValueError):
            base = None
    if not base or not math.isfinite(base) or base <= 0:
        base = float(getattr(portfolio, "initial_cash", 0.0) or 0.0)

    curve = portfolio.get_equity_curve(limit=500)
    today_values = []
    for p in curve:
        ts = _parse_ts(p.get("timestamp"))
        if ts is not None and _local_date(ts, zone) == today:
            today_values.append(float(p["equity"]))

    daily_fn = getattr(portfolio, "_daily_equity", None)
    if daily_fn is not None:
        closes = [(d, v) for d, v in daily_fn(limit=253, zone=zone)]
    else:
        by_day: dict[date, float] = {}
        for p in curve:
            ts = _parse_ts(p.get("timestamp"))
            if ts is not None:
                by_day[_local_date(ts, zone)] = float(p["equity"])
        closes = sorted(by_day.items())
    before_today = [v for d, v in closes if d < today]
    daily_series = before_today + [equity]

    total_return = _pct(equity - base, base)
    day_open = before_today[-1] if before_today else (today_values[0] if today_values else base)
    daily_return = _pct(equity - day_open, day_open)

    daily_returns = _returns(daily_series)
    sharpe, sharpe_ok = _ratio(risk.calculate_sharpe_ratio(daily_returns))
    sortino, sortino_ok = _ratio(risk.calculate_sortino_ratio(daily_returns))
    vol = risk.calculate_volatility(daily_returns)
    volatility, vol_ok = _ratio(vol)
    volatility *= 100.0

    session_returns = _returns(today_values + [equity]) if today_values else []
    session_sharpe, session_ok = _ratio(
        risk.calculate_sharpe_ratio(session_returns, periods_per_year=252 * max(len(session_returns), 1)))

    dd_values = before_today + today_values + [equity]
    max_dd = float(risk.calculate_max_drawdown(dd_values)["max_drawdown_pct"])

    stats_fn = getattr(portfolio, "_trade_stats", None)
    if trades_snapshot is None and stats_fn is not None:
        day_start = datetime.combine(today, datetime.min.time(), tzinfo=zone)
        wins, losses, traded = stats_fn(day_start)
    else:
        if trades_snapshot is not None:
            trades = todays = list(trades_snapshot)
        else:
            trades = portfolio.get_trades(limit=_TRADE_HISTORY)
            todays = [t for t in trades if (ts := _parse_ts(t.get("ts", t.get("timestamp")))) is not None
                      and _local_date(ts, zone) == today]
        wins = sum(1 for t in trades if float(t.get("pnl_realized", 0.0) or 0.0) > 0)
        losses = sum(1 for t in trades if float(t.get("pnl_realized", 0.0) or 0.0) < 0)
        traded = sum(abs(float(t.get("price", 0.0) or 0.0) * float(t.get("quantity", 0) or 0)) for t in todays)
    win_loss_ok = wins + losses > 0
    win_loss = (wins / losses if losses else float(wins)) if win_loss_ok else 0.0

    metrics = TradeMetrics(
        total_return_pct=total_return,
        daily_return_pct=daily_return,
        session_return_pct=daily_return,
        cumulative_return_pct=total_return,
        sharpe_ratio=sharpe,
        session_sharpe_ratio=session_sharpe,
        sortino_ratio=sortino,
        max_drawdown_pct=max_dd,
        volatility_pct=volatility,
        win_loss_ratio=win_loss,
        exposure_pct=_pct(gross, equity),
        turnover_pct=_pct(traded, equity),
        cumulative_pnl=realized + unrealized,
        sharpe_ratio_available=sharpe_ok,
        session_sharpe_ratio_available=session_ok,
        sortino_ratio_available=sortino_ok,
        volatility_available=vol_ok,
        win_loss_ratio_available=win_loss_ok,
    )
    return {
        "metrics": metrics,
        "equity": equity,
        "cash": cash,
        "positions_value": positions_value,
        "positions": positions,
        "equity_curve": curve,
        "unrealized_pnl": unrealized,
        "realized_pnl": realized,
    }


def bars_per_year(bar_seconds: float) -> float:
    """Bars of ``bar_seconds`` in a trading year, the factor that annualises
    per-bar returns.

    A bar shorter than a day: the bars one session holds (360 minutes divided by
    the bar length, a last bar cut short by the close counting as one: 360 at
    one minute, 72 at five, 24 at fifteen, 6 an hour, 2 at four hours) times 252
    sessions. A daily bar: 252. Longer bars: 252 over the sessions each one
    spans (five in seven calendar days), so weekly bars give 50.4. A length
    that is no positive finite number counts as a day.
    """
    try:
        seconds = float(bar_seconds)
    except (TypeError, ValueError):
        seconds = 86_400.0
    if not math.isfinite(seconds) or seconds <= 0:
        seconds = 86_400.0
    if seconds < 86_400.0:
        return float(_TRADING_DAYS_PER_YEAR * math.ceil(_SESSION_SECONDS / seconds))
    return _TRADING_DAYS_PER_YEAR / max(1.0, seconds / 86_400.0 * 5.0 / 7.0)


def equity_curve_metrics(values: Iterable[float], periods_per_year: float) -> dict:
    """Drawdown, volatility and ratios of one equity curve, oldest value first.

    ``values`` are the curve's points at one bar size, starting with the money
    the curve started from (so a fall at the first bar counts); points that are
    not finite numbers are left out. ``periods_per_year`` annualises the per-bar
    returns (see `bars_per_year`). Returns a dict with:

    - "max_drawdown_pct": the largest fall from a running peak, in per cent of
      that peak (0.0 for a curve that never fell);
    - "volatility_pct": sample standard deviation of the returns times the root
      of ``periods_per_year``, in per cent;
    - "sharpe_ratio": mean return over its deviation times the root of
      ``periods_per_year`` (no risk-free rate);
    - "sortino_ratio": the same over the deviation of the negative returns;

    unrounded. A figure that cannot be formed is None: fewer than two returns
    (a step from a value of 0 or below gives none), no spread of the returns
    (a flat curve has a volatility of 0.0 and no ratios), or fewer than two
    negative returns for the Sortino ratio.
    """
    import numpy as np

    v = np.asarray(values if isinstance(values, np.ndarray) else list(values), dtype=float)
    v = v[np.isfinite(v)]
    figures: dict = {"max_drawdown_pct": 0.0, "volatility_pct": None, "sharpe_ratio": None, "sortino_ratio": None}
    if len(v):
        peak = np.maximum.accumulate(v)
        fall = np.divide(peak - v, peak, out=np.zeros(len(v)), where=peak > 0)
        figures["max_drawdown_pct"] = float(fall.max()) * 100.0
    prev, nxt = v[:-1], v[1:]
    usable = prev > 0
    returns = (nxt[usable] - prev[usable]) / prev[usable]
    if len(returns) < 2:
        return figures
    root = math.sqrt(periods_per_year)
    # Identical returns have no spread; the floating-point deviation of equal
    # values need not come out as exactly zero.
    spread = 0.0 if returns.max() == returns.min() else float(np.std(returns, ddof=1))
    figures["volatility_pct"] = spread * root * 100.0
    mean = float(returns.mean())
    if spread > 0:
        figures["sharpe_ratio"] = mean / spread * root
    downside = returns[returns < 0]
    if len(downside) >= 2 and downside.max() != downside.min():
        figures["sortino_ratio"] = mean / float(np.std(downside, ddof=1)) * root
    return figures
