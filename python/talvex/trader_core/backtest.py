"""Bar-by-bar backtest of an engine strategy over price history.

`BacktestEngine` replays the bars of its symbols in time order through a
strategy and fills the strategy's orders with the paper engine's fill rules: a
market order is priced at the synthetic ask (BUY) or bid (SELL) around the bar's
close (`talvex.data.fillskew`), moved by the slippage in basis points and charged
commission per share and per notional; an order that names its own price fills
at that price plus slippage. Fills are booked in a `PortfolioService` on a
temporary SQLite database (the engine's `portfolio`, removed by `close` or when
the engine is collected), so the books, realised P&L and returns are the
ledger's own (`compute_portfolio_metrics`); drawdown, volatility and ratios are
those of the backtest's own equity curve, bar by bar, annualised for its bar
size (`equity_curve_metrics`).

History comes from a CSV file (`BacktestConfig.csv_path`, read through
`talvex.data.sheetfeed.CSVDataProvider`) or, without a file, from the PSX
Terminal service (`talvex.data.quotedesk.PSXTerminalService.get_historical` at
``config.interval``; its address comes from ``$PSX_TERMINAL_BASE_URL``), asked
afresh at every run: the bars are what that server holds when the run asks.

The strategy is driven the way the paper engine drives it:

- a strategy with ``on_data`` (the SDK's `StrategyAdapter` around a user
  `Strategy`) gets ``on_data({symbol: bars so far})`` at every bar, then
  ``get_orders()``; each order ({"symbol", "side", "quantity"}) is filled at that
  bar and ``clear_orders()`` follows a non-empty list. Orders for another symbol
  are skipped when the strategy has ``symbols``. A user strategy may also fill at
  once with ``buy_now``/``sell_now`` (`execute_immediate`).
- any other strategy answers ``generate_signal(symbol, bars so far)`` at every
  bar with "BUY", "SELL" or "HOLD". A BUY opens a long position of the
  configured size (``position_notional``, or ``capital_allocation`` of equity)
  when the symbol is flat, or covers a short and opens that long; a SELL closes
  the whole long position, or with ``allow_short`` opens a short of the same
  size when flat. A signal in the direction already held adds nothing. The
  built-in strategies compute their indicators from past rows only, so for them
  the signals of all bars come from one ``generate_signals`` call over the whole
  history, which gives the same marks as asking bar by bar.

The bars handed to a strategy are a data frame with the columns "timestamp"
(UTC), "open", "high", "low", "close", "price" (the close) and "volume", oldest
first.
"""

from __future__ import annotations

import math
import os
import shutil
import tempfile
import weakref
from dataclasses import asdict, dataclass, field
from datetime import date, datetime, time, timedelta, timezone
from numbers import Integral, Real
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

import numpy as np
import pandas as pd

__all__ = ["BacktestConfig", "BacktestEngine"]

DEFAULT_INITIAL_CASH = 1_000_000.0

_MAPPING_ROLES = ("timestamp", "price", "open", "high", "low", "close", "volume", "symbol")

# The bar sizes the PSX Terminal service serves (its client takes them in any
# case, with blanks around), and the seconds each bar spans.
_INTERVAL_SECONDS = {"1m": 60, "5m": 300, "15m": 900, "1h": 3_600, "4h": 14_400, "1d": 86_400}
INTERVALS = tuple(_INTERVAL_SECONDS)

# Built-in strategy classes whose indicators look only at past rows (rolling
# windows, recursive averages, shifts): their whole-history marks equal the
# marks of bar-by-bar calls. Listed by module and class name.
_CAUSAL_BUILTINS = {
    "talvex.trader_core.strategies.momentum": ("SMAMomentumStrategy", "DualSMAMomentumStrategy",
                                               "RSIMomentumStrategy", "MACDCrossoverStrategy"),
    "talvex.trader_core.strategies.snapback": ("BollingerMeanReversionStrategy", "VWAPReversionStrategy"),
}


# --------------------------------------------------------------------------- configuration


def _real(name: str, value: Any, *, minimum: Optional[float] = None, positive: bool = False) -> float:
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{name} must be a finite number, got {v!r}")
    if positive and v <= 0:
        raise ValueError(f"{name} must be greater than 0, got {value!r}")
    if minimum is not None and v < minimum:
        raise ValueError(f"{name} must be at least {minimum:g}, got {value!r}")
    return v


def _text(name: str, value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be text, not {type(value).__name__}")
    return value


@dataclass(kw_only=True)
class BacktestConfig:
    """Settings of a backtest, all by name. ``None`` stands for the default.

    Money and sizing: ``initial_cash`` (1,000,000 when None or 0);
    ``position_notional`` money per position; ``capital_allocation`` a fraction
    of equity per position that replaces ``position_notional`` when above 0;
    ``min_lot`` the lot size BUYs are rounded down to.

    Fills (the paper engine's rules): ``slippage_bps`` basis points added to BUY
    and taken off SELL prices; ``commission_per_share``; ``commission_pct_notional``
    a fraction of the traded value (0.0015 = 0.15 %); ``allow_short``.

    Limits on orders that add exposure (None: no limit): ``max_leverage`` gross
    position value over equity; ``max_position_pct`` one symbol's value in percent
    of equity; ``max_positions`` open positions at once; ``risk_per_trade_pct``
    the value one order may add, in percent of equity (the whole value counts as
    at risk, there are no stops). ``min_volume_threshold``: no fills on a bar
    whose volume is below it; with ``skip_illiquid_days`` the days whose total
    volume is below it are left out of the history altogether.

    Data: ``interval`` the bar size asked of the PSX Terminal service ("1m",
    "5m", "15m", "1h", "4h", "1d"; any other is refused, also with a file);
    ``csv_path`` a history file, read with ``csv_column_mapping`` (role ->
    column name; roles "timestamp", "price", "open", "high", "low", "close",
    "volume", "symbol"; detected from the header when None), ``csv_delimiter``
    and ``csv_encoding``.
    """

    initial_cash: Optional[float] = None
    position_notional: float = 100_000.0
    capital_allocation: Optional[float] = None
    min_lot: int = 1
    slippage_bps: float = 0.0
    commission_per_share: float = 0.0
    commission_pct_notional: float = 0.0015
    allow_short: bool = False
    max_leverage: Optional[float] = None
    max_position_pct: Optional[float] = None
    max_positions: Optional[int] = None
    risk_per_trade_pct: Optional[float] = None
    min_volume_threshold: Optional[float] = None
    skip_illiquid_days: bool = False
    interval: str = "1d"
    csv_path: Optional[Union[str, os.PathLike]] = None
    csv_column_mapping: Optional[Mapping[str, str]] = None
    csv_delimiter: str = ","
    csv_encoding: str = "utf-8"

    def __post_init__(self) -> None:
        if self.initial_cash is None or (not isinstance(self.initial_cash, bool) and self.initial_cash == 0):
            self.initial_cash = DEFAULT_INITIAL_CASH
        self.initial_cash = _real("initial_cash", self.initial_cash, positive=True)
        self.position_notional = _real("position_notional", 100_000.0 if self.position_notional is None
                                       else self.position_notional, minimum=0.0)
        if self.capital_allocation is not None:
            self.capital_allocation = _real("capital_allocation", self.capital_allocation)
        lot = 1 if self.min_lot is None else self.min_lot
        if isinstance(lot, bool) or not isinstance(lot, Real):
            raise TypeError(f"min_lot must be an integer, not {type(lot).__name__}")
        self.min_lot = max(int(lot), 1)
        for name in ("slippage_bps", "commission_per_share", "commission_pct_notional"):
            value = getattr(self, name)
            setattr(self, name, 0.0 if value is None else _real(name, value, minimum=0.0))
        self.allow_short = bool(self.allow_short)
        self.skip_illiquid_days = bool(self.skip_illiquid_days)
        for name in ("max_leverage", "max_position_pct", "risk_per_trade_pct"):
            value = getattr(self, name)
            if value is not None:
                setattr(self, name, _real(name, value, positive=True))
        if self.max_positions is not None:
            if isinstance(self.max_positions, bool) or not isinstance(self.max_positions, Real):
                raise TypeError(f"max_positions must be an integer, not {type(self.max_positions).__name__}")
            self.max_positions = int(self.max_positions)
            if self.max_positions < 0:
                raise ValueError(f"max_positions must not be negative, got {self.max_positions}")
        if self.min_volume_threshold is not None:
            self.min_volume_threshold = _real("min_volume_threshold", self.min_volume_threshold, minimum=0.0)
        if self.interval is None:
            self.interval = "1d"
        else:
            # The service's client falls back to daily bars for a size it does
            # not know: refuse it here, before a run on the wrong bars.
            interval = _text("interval", self.interval).strip().lower()
            if interval not in INTERVALS:
                raise ValueError(f"interval {self.interval!r} is not a bar size the backtest knows "
                                 f"(accepted: {', '.join(INTERVALS)})")
            self.interval = interval
        if self.csv_path is not None and not isinstance(self.csv_path, (str, os.PathLike)):
            raise TypeError(f"csv_path must be a path, not {type(self.csv_path).__name__}")
        if self.csv_column_mapping is not None:
            mapping = self.csv_column_mapping
            if hasattr(mapping, "timestamp") and not isinstance(mapping, Mapping):
                mapping = {role: getattr(mapping, role, None) for role in _MAPPING_ROLES}
            if not isinstance(mapping, Mapping):
                raise TypeError(f"csv_column_mapping must be a map of role to column name, "
                                f"not {type(mapping).__name__}")
            clean = {}
            for role, column in mapping.items():
                if role not in _MAPPING_ROLES:
                    raise ValueError(f"csv_column_mapping: unknown role {role!r} (roles: {', '.join(_MAPPING_ROLES)})")
                if column is not None and not isinstance(column, str):
                    raise TypeError(f"csv_column_mapping[{role!r}] must be a column name, "
                                    f"not {type(column).__name__}")
                clean[role] = column
            self.csv_column_mapping = clean or None
        self.csv_delimiter = "," if self.csv_delimiter is None else _text("csv_delimiter", self.csv_delimiter)
        self.csv_encoding = "utf-8" if self.csv_encoding is None else _text("csv_encoding", self.csv_encoding)


# --------------------------------------------------------------------------- history


def _bound(name: str, value: Any, end: bool) -> Optional[pd.Timestamp]:
    """A range bound as a UTC instant; a date alone covers its whole day."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return None
    whole_day = False
    if isinstance(value, datetime):
        ts = pd.Timestamp(value)
    elif isinstance(value, date):
        ts, whole_day = pd.Timestamp(value), True
    elif isinstance(value, str):
        text = value.strip()
        try:
            ts = pd.Timestamp(text.replace("Z", "+00:00"))
        except (ValueError, TypeError) as exc:
            raise ValueError(f"{name} is not a date: {value!r}") from exc
        whole_day = len(text) == 10
    else:
        raise TypeError(f"{name} must be a date text, a date or a datetime, not {type(value).__name__}")
    if ts is pd.NaT:
        raise ValueError(f"{name} is not a date: {value!r}")
    ts = ts.tz_localize("UTC") if ts.tzinfo is None else ts.tz_convert("UTC")
    if end and whole_day:
        ts = ts + np.timedelta64(1, "D") - np.timedelta64(1, "ns")
    return ts


def _floats(values: Any) -> np.ndarray:
    if isinstance(values, np.ndarray) and values.dtype.kind == "f":
        return values
    return pd.to_numeric(pd.Series(values, dtype=object), errors="coerce").to_numpy(dtype=float)


def _frame(times: Any, opens: Any, highs: Any, lows: Any, closes: Any, volumes: Any) -> tuple[pd.DataFrame, int]:
    """Bars as the strategies see them, cleaned: usable closes only, in time
    order; with the number of rows left out for a close that is no price (not
    a number, not finite, zero or below)."""
    close = _floats(closes)
    times = pd.DatetimeIndex(times)
    priced = np.isfinite(close) & (close > 0)
    keep = ~times.isna() & priced
    unpriced = int(np.count_nonzero(~priced))
    cols = {"timestamp": times[keep]}
    for name, values in (("open", opens), ("high", highs), ("low", lows)):
        v = _floats(values)[keep]
        cols[name] = np.where(np.isfinite(v), v, close[keep])
    cols["close"] = close[keep]
    cols["price"] = close[keep]
    vol = _floats(volumes)[keep]
    cols["volume"] = np.where(np.isfinite(vol), vol, 0.0)
    df = pd.DataFrame(cols)
    if not df["timestamp"].is_monotonic_increasing:
        df = df.sort_values("timestamp", kind="stable").reset_index(drop=True)
    return df, unpriced


def _parse_utc(texts: List[str]) -> pd.DatetimeIndex:
    """The provider's UTC time texts as instants."""
    if all(t.endswith("+00:00") for t in texts):
        # One fixed form: numpy reads it many times faster than a general parser.
        naive = np.array([t[:-6] for t in texts], dtype="datetime64[ns]")
        return pd.DatetimeIndex(naive).tz_localize("UTC")
    return pd.DatetimeIndex(pd.to_datetime(texts, utc=True, format="ISO8601", errors="coerce"))


def _blank_file(path: Union[str, bytes]) -> bool:
    """True for a regular file that holds nothing but blank space (no header line)."""
    if not os.path.isfile(path):
        return False
    with open(path, "rb") as f:
        while chunk := f.read(1 << 16):
            if chunk.strip():
                return False
    return True


def _csv_history(config: BacktestConfig, symbol: str) -> pd.DataFrame:
    from talvex.data.sheetfeed import CSVColumnMapping, CSVDataProvider

    mapping = None
    if config.csv_column_mapping:
        mapping = CSVColumnMapping(**config.csv_column_mapping)
    provider = CSVDataProvider(os.fspath(config.csv_path), column_mapping=mapping,
                               delimiter=config.csv_delimiter, encoding=config.csv_encoding)
    rows = provider.get_historical(symbol)
    n = len(rows)
    times = _parse_utc([r["ts"] for r in rows])
    cols = {k: np.fromiter((r[k] for r in rows), float, n) for k in ("open", "high", "low", "close", "volume")}
    df, unpriced = _frame(times, cols["open"], cols["high"], cols["low"], cols["close"], cols["volume"])
    skipped = getattr(provider, "_skipped_rows", None) or {}
    _report_dropped(symbol, os.fspath(config.csv_path), len(df), int(skipped.get("time", 0)),
                    int(skipped.get("price", 0)) + unpriced)
    return df


def _report_dropped(symbol: str, path: str, kept: int, bad_time: int, bad_price: int) -> None:
    """One console line for the rows of a history file a backtest leaves out."""
    dropped = bad_time + bad_price
    if not dropped:
        return
    from talvex.utils.logger import log_line

    why = []
    if bad_time:
        why.append(f"{bad_time} without a readable time")
    if bad_price:
        why.append(f"{bad_price} without a positive finite price")
    log_line(f"⚠️ Dropped {dropped} of {kept + dropped} rows of {symbol} in {path}: {', '.join(why)}")


def _backend_history(config: BacktestConfig, symbol: str, start: Optional[pd.Timestamp],
                     end: Optional[pd.Timestamp]) -> pd.DataFrame:
    from talvex.data.quotedesk import PSXTerminalService

    service = PSXTerminalService()
    # Date texts: the service reads an end date alone as its whole day.
    first = None if start is None else start.strftime("%Y-%m-%d")
    last = None if end is None else end.strftime("%Y-%m-%d")

    def page(since: Optional[str], until: Optional[str]) -> list:
        # Past the shared response cache: its entries are keyed by symbol, dates
        # and bar size only, so they may hold another server's bars, or bars of
        # an hour ago while the range reaches up to now.
        answer = service.get_historical(symbol, since, until, config.interval, use_cache=False)
        rows = answer.get("data") if isinstance(answer, Mapping) else None
        return [r for r in rows or [] if isinstance(r, Mapping)]

    rows = page(first, last)
    if config.interval in _PAGED_INTERVALS and len(rows) >= _PAGE_BARS:
        rows = _more_pages(rows, page, first, last, start)
    times = pd.to_datetime([r.get("Date") for r in rows], utc=True, format="ISO8601", errors="coerce")
    df, _ = _frame(times, [r.get("Open") for r in rows], [r.get("High") for r in rows],
                   [r.get("Low") for r in rows], [r.get("Close") for r in rows], [r.get("Volume") for r in rows])
    return df


# The service answers at most this many bars a request; for the bar sizes it
# takes a time range for, a full answer is followed by requests for the rest
# of the range.
_PAGE_BARS = 100
_PAGED_INTERVALS = ("1m", "5m", "15m")
_MAX_PAGES = 1000


def _bar_ms(row: Mapping) -> Optional[int]:
    try:
        return int(pd.Timestamp(str(row.get("Date"))).value // 1_000_000)
    except (ValueError, TypeError, OverflowError):
        return None


def _more_pages(rows: list, page: Callable[[Optional[str], Optional[str]], list], first: Optional[str],
                last: Optional[str], start: Optional[pd.Timestamp]) -> list:
    """Every bar of the range, however the service picks the bars of a full
    answer (the newest of the range, or the oldest): earlier bars are asked
    for before the earliest held, later ones after the latest held, until an
    answer is short or brings nothing new. Queries in milliseconds (digit
    texts) address exact instants."""
    by_ms = {}
    for r in rows:
        ms = _bar_ms(r)
        if ms is not None:
            by_ms.setdefault(ms, r)
    lo_ms = None if start is None else int(start.value // 1_000_000)
    pages = 1
    for direction in ("earlier", "later"):
        while by_ms and pages < _MAX_PAGES:
            if direction == "earlier":
                edge = min(by_ms)
                if lo_ms is not None and edge <= lo_ms:
                    break
                got = page(first, str(edge - 1))
            else:
                got = page(str(max(by_ms) + 1), last)
            pages += 1
            new = 0
            for r in got:
                ms = _bar_ms(r)
                if ms is not None and ms not in by_ms:
                    by_ms[ms] = r
                    new += 1
            if new == 0 or len(got) < _PAGE_BARS:
                break
    return [by_ms[ms] for ms in sorted(by_ms)]


def _exchange_zone():
    from talvex.trader_core.portfolio.service import _exchange_zone as zone

    return zone()


def _day_keys(times: pd.DatetimeIndex, zone: Any) -> np.ndarray:
    """Exchange-day number of each instant."""
    return times.tz_convert(zone).tz_localize(None).asi8 // 86_400_000_000_000


def _head_views(frame: pd.DataFrame) -> Callable[[int], pd.DataFrame]:
    """A function answering ``frame.iloc[:n]``: the first ``n`` rows as a new
    frame over the same column arrays, never a copy, so a bar costs the same
    late in a long history as early. Where pandas' block manager serves, the
    frame is built from a slice of it directly (what ``iloc`` does, without its
    indexing machinery); the answer is checked against ``iloc`` once."""
    iloc = frame.iloc

    def by_iloc(n: int) -> pd.DataFrame:
        return iloc[:n]

    try:
        from_mgr, get_slice = type(frame)._from_mgr, frame._mgr.get_slice
        parent = weakref.ref(frame)

        def by_manager(n: int) -> pd.DataFrame:
            view = from_mgr(get_slice(slice(0, n), axis=1), axes=None)
            view._is_copy = parent  # writes into it warn, as into an iloc slice
            return view

        n = min(len(frame), 2)
        probe, expected = by_manager(n), by_iloc(n)
        if not (probe.columns.equals(expected.columns) and probe.index.equals(expected.index)
                and list(probe.dtypes) == list(expected.dtypes) and probe.equals(expected)):
            return by_iloc
        return by_manager
    except Exception:
        return by_iloc


# --------------------------------------------------------------------------- engine


def _cleanup(tmpdir: str, holder: list) -> None:
    for portfolio in holder:
        try:
            portfolio.close()
        except Exception:
            pass
    shutil.rmtree(tmpdir, ignore_errors=True)


class BacktestEngine:
    """Backtest of ``strategy`` over ``symbols`` with a `BacktestConfig`.

    ``portfolio`` is the ledger the fills go to (fresh for every `run`);
    `execute_immediate` fills an order at the bar being replayed (the SDK's
    ``buy_now``/``sell_now``); `run` replays the history and returns the result
    map (also kept as ``last_result``). `close` removes the temporary database.
    """

    def __init__(self, symbols: Sequence[str], strategy: Any, config: Optional[BacktestConfig] = None,
                 bot_id: str = "backtest") -> None:
        if isinstance(symbols, str) or not isinstance(symbols, (list, tuple)):
            raise TypeError(f"symbols must be a list of texts, not {type(symbols).__name__}")
        clean: list[str] = []
        for s in symbols:
            if not isinstance(s, str):
                raise TypeError(f"symbols must be a list of texts, got an item of type {type(s).__name__}")
            s = s.strip().upper()
            if s and s not in clean:
                clean.append(s)
        if not clean:
            raise ValueError("At least one symbol must be provided.")
        if strategy is None or not (callable(getattr(strategy, "generate_signal", None))
                                    or callable(getattr(strategy, "on_data", None))):
            raise TypeError("strategy must offer generate_signal(symbol, frame) or on_data(data) with get_orders()")
        if config is None:
            config = BacktestConfig()
        elif isinstance(config, Mapping):
            config = BacktestConfig(**config)
        elif not isinstance(config, BacktestConfig):
            raise TypeError(f"config must be a BacktestConfig, not {type(config).__name__}")
        if not isinstance(bot_id, str):
            raise TypeError(f"bot_id must be text, not {type(bot_id).__name__}")
        self.symbols = clean
        self.strategy = strategy
        self.config = config
        self.bot_id = bot_id
        name = getattr(strategy, "name", None)
        if not isinstance(name, str):
            get_name = getattr(strategy, "get_name", None)
            try:
                name = get_name() if callable(get_name) else None
            except Exception:
                name = None
        self.strategy_name = name if isinstance(name, str) and name else type(strategy).__name__
        self.last_result: Optional[dict] = None
        self._tmpdir = tempfile.mkdtemp(prefix="talvex-backtest-")
        self._holder: list = []
        self._finalizer = weakref.finalize(self, _cleanup, self._tmpdir, self._holder)
        self._runs = 0
        self.portfolio = self._new_portfolio()
        self._reset_books()
        self._times: Optional[pd.DatetimeIndex] = None
        self._replaying = False

    def __repr__(self) -> str:
        return f"BacktestEngine(symbols={self.symbols!r}, strategy={self.strategy_name!r}, bot_id={self.bot_id!r})"

    def __enter__(self) -> "BacktestEngine":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        """Remove the temporary database (the last result stays readable)."""
        self._finalizer()

    # -- books -------------------------------------------------------------------

    def _new_portfolio(self):
        from talvex.trader_core.portfolio.service import PortfolioService

        path = Path(self._tmpdir) / f"run-{self._runs}.db"
        portfolio = PortfolioService(initial_cash=self.config.initial_cash, allow_short=self.config.allow_short,
                                     db_url=f"sqlite:///{path}", bot_id=self.bot_id)
        self._holder.append(portfolio)
        # The file lives only as long as this engine: its commits need not
        # reach the disk before the next fill (connections opened from here on
        # skip the sync; the ledger opens its own at its first fill).
        from sqlalchemy import event

        portfolio.engine.dispose()
        event.listen(portfolio.engine, "connect",
                     lambda dbapi_conn, _record: dbapi_conn.execute("PRAGMA synchronous=OFF"))
        return portfolio

    def _reset_books(self) -> None:
        self._cash = float(self.config.initial_cash)
        self._held: Dict[str, int] = {}
        self._trades: List[dict] = []
        self._rejected: List[dict] = []
        self._fill_k: List[int] = []
        self._fill_cash: List[float] = []
        self._fill_held: Dict[int, tuple] = {}
        self._k = 0

    def _equity(self) -> float:
        eq = self._cash
        for sym, qty in self._held.items():
            if qty:
                eq += qty * self._price_of(sym)
        return eq

    def _price_of(self, symbol: str) -> float:
        j = self._sym_index.get(symbol)
        if j is None:
            return float("nan")
        return float(self._close[j][self._k])

    def _now(self) -> datetime:
        return self._times[self._k].to_pydatetime()

    # -- orders ------------------------------------------------------------------

    def execute_immediate(self, symbol: str, side: str, quantity: Any, *, price: Any = None) -> dict:
        """Fill an order at once, at the bar being replayed; answers the paper
        engine's order result ({"success": True, "trade", "execution_price",
        "quantity", "commission", "slippage_bps"} or {"success": False, "error",
        ...}). ``price`` None fills at the synthetic ask/bid around the symbol's
        latest close."""
        if not self._replaying:
            raise RuntimeError("execute_immediate is available while the backtest runs")
        return self._execute(symbol, side, quantity, price=price, source="strategy_immediate")

    def _refuse(self, symbol: str, side: str, quantity: Any, error: str, price: float = 0.0,
                slippage: float = 0.0) -> dict:
        self._rejected.append({"timestamp": self._now().isoformat(), "symbol": symbol, "side": side,
                               "quantity": quantity, "error": error})
        return {"success": False, "error": error, "execution_price": price, "quantity": 0, "commission": 0.0,
                "slippage_bps": slippage}

    def _execute(self, symbol: Any, side: Any, quantity: Any, *, price: Any = None, source: str) -> dict:
        if not isinstance(symbol, str):
            raise TypeError(f"symbol must be text, not {type(symbol).__name__}")
        if not isinstance(side, str):
            raise TypeError(f"side must be text, not {type(side).__name__}")
        if isinstance(quantity, bool) or not isinstance(quantity, Real):
            raise TypeError(f"quantity must be an integer, not {type(quantity).__name__}")
        if price is not None and (isinstance(price, bool) or not isinstance(price, Real)):
            raise TypeError(f"price must be a number or None, not {type(price).__name__}")
        cfg = self.config
        sym, side_u = symbol.upper(), side.upper()
        qty = int(quantity)
        if side_u not in ("BUY", "SELL"):
            return self._refuse(sym, side_u, qty, f"Invalid side: {side_u}. Must be 'BUY' or 'SELL'")
        if qty <= 0:
            return self._refuse(sym, side_u, qty, f"Invalid quantity: {qty}. Must be > 0")
        if sym not in self._sym_index:
            return self._refuse(sym, side_u, qty, f"Symbol {sym} has no history in this backtest")
        last = self._price_of(sym)
        given = price is not None and float(price) > 0
        px = float(price) if price is not None else last
        if not given:
            if not (math.isfinite(px) and px > 0):
                return self._refuse(sym, side_u, qty, f"Unable to determine execution price for {sym}")
            from talvex.data import fillskew

            mark = fillskew.mark_execution_price({"price": px}, side_u)
            if mark > 0:
                px = mark
        bps = cfg.slippage_bps if side_u == "BUY" else -cfg.slippage_bps
        fill = px * (1.0 + bps / 10_000.0)
        threshold = cfg.min_volume_threshold
        if threshold is not None and self._volume_of(sym) < threshold:
            return self._refuse(sym, side_u, qty, f"Volume below threshold: {self._volume_of(sym):g} < {threshold:g}",
                                fill, bps)
        held = self._held.get(sym, 0)
        if side_u == "SELL" and held < qty and not cfg.allow_short:
            return self._refuse(sym, side_u, qty, f"Insufficient position: have {held}, need {qty}", fill, bps)
        qty, error = self._within_limits(sym, side_u, qty, held, fill)
        if error:
            return self._refuse(sym, side_u, int(quantity), error, fill, bps)
        per_share, rate = cfg.commission_per_share, cfg.commission_pct_notional
        commission = qty * per_share + abs(fill * qty) * rate
        if side_u == "BUY" and fill * qty + commission > self._cash:
            affordable = self.portfolio.calculate_affordable_quantity(
                price=fill, fees_per_share=per_share, fees_pct_notional=rate, slippage_bps=bps,
                available_cash=self._cash)
            if affordable <= 0:
                return self._refuse(sym, side_u, qty, f"Insufficient cash: need {fill * qty + commission:.2f}, "
                                                      f"have {self._cash:.2f}", fill, bps)
            lot = cfg.min_lot
            qty = max(lot, (min(qty, int(affordable)) // lot) * lot)
            commission = qty * per_share + abs(fill * qty) * rate
        try:
            trade = self.portfolio.record_trade(ts=self._now(), symbol=sym, side=side_u, quantity=qty, price=fill,
                                                fees=commission, slippage_bps=bps)
        except ValueError as exc:
            return self._refuse(sym, side_u, qty, str(exc), fill, bps)
        self._cash = float(trade.cash_after)
        self._held[sym] = held + qty if side_u == "BUY" else held - qty
        self._fill_k.append(self._k)
        self._fill_cash.append(self._cash)
        self._fill_held.setdefault(self._sym_index[sym], ([], []))
        ks, qs = self._fill_held[self._sym_index[sym]]
        ks.append(self._k)
        qs.append(self._held[sym])
        payload = {
            "id": trade.id, "timestamp": trade.ts.isoformat(), "symbol": sym, "side": side_u, "quantity": qty,
            "price": float(trade.price), "cost": float(trade.cost), "pnl_realized": float(trade.pnl_realized),
            "commission": float(commission), "slippage_bps": float(bps), "source": source,
            "strategy_name": self.strategy_name, "execution_type": "average_cost", "execution_price": fill,
            "price_raw": px, "slippage_value": abs(fill - px),
        }
        self._trades.append(payload)
        return {"success": True, "trade": payload, "execution_price": fill, "quantity": qty,
                "commission": float(commission), "slippage_bps": float(bps)}

    def _volume_of(self, symbol: str) -> float:
        j = self._sym_index.get(symbol)
        return float(self._volume[j][self._k]) if j is not None else 0.0

    def _within_limits(self, sym: str, side: str, qty: int, held: int, fill: float) -> tuple[int, Optional[str]]:
        """``qty`` cut to the exposure limits (whole lots for a BUY), or an error."""
        cfg = self.config
        after = held + qty if side == "BUY" else held - qty
        added = abs(after) - abs(held)
        if added <= 0 or not any(v is not None for v in (cfg.max_leverage, cfg.max_position_pct, cfg.max_positions,
                                                          cfg.risk_per_trade_pct)):
            return qty, None
        if cfg.max_positions is not None and held == 0:
            open_positions = sum(1 for q in self._held.values() if q)
            if open_positions >= cfg.max_positions:
                return 0, f"Maximum open positions reached ({cfg.max_positions})"
        equity = self._equity()
        room = float("inf")  # shares the order may add
        if cfg.max_position_pct is not None:
            room = min(room, cfg.max_position_pct / 100.0 * equity / fill - abs(held))
        if cfg.max_leverage is not None:
            gross = sum(abs(q) * self._price_of(s) for s, q in self._held.items() if q)
            room = min(room, (cfg.max_leverage * equity - gross) / fill)
        if cfg.risk_per_trade_pct is not None:
            room = min(room, cfg.risk_per_trade_pct / 100.0 * equity / fill)
        if room >= added:
            return qty, None
        lot = cfg.min_lot if side == "BUY" else 1
        allowed = int(math.floor(max(room, 0.0) / lot)) * lot
        new_qty = qty - (added - allowed)
        if allowed <= 0 or new_qty <= 0:
            return 0, "Order exceeds the position limits"
        return new_qty, None

    def _target_qty(self, price: float) -> int:
        """Shares of one position at ``price``: the configured money, whole lots, at least one lot."""
        cfg = self.config
        if cfg.capital_allocation is not None and cfg.capital_allocation > 0:
            notional = self._equity() * cfg.capital_allocation
        else:
            notional = cfg.position_notional
        lot = cfg.min_lot
        qty = int(math.floor(notional / max(price, 1e-6)))
        qty = (qty // lot) * lot
        return qty if qty > lot else lot

    def _on_signal(self, sym: str, signal: Any) -> None:
        if signal not in ("BUY", "SELL"):
            return
        held = self._held.get(sym, 0)
        price = self._price_of(sym)
        if signal == "BUY":
            if held > 0:
                return
            self._execute(sym, "BUY", self._target_qty(price) - held, source="backtest_signal")
        elif held > 0:
            self._execute(sym, "SELL", held, source="backtest_signal")
        elif held == 0 and self.config.allow_short:
            self._execute(sym, "SELL", self._target_qty(price), source="backtest_signal")

    # -- run ---------------------------------------------------------------------

    def run(self, start: Any = None, end: Any = None,
            progress_callback: Optional[Callable[[int, str], Any]] = None) -> dict:
        """Replay the history from ``start`` to ``end`` (date texts, dates or
        datetimes, both days included; ``start`` None: from the first bar, ``end``
        None: to the last) and return the result map:

        "bot_id", "strategy", "symbols", "data_source" ("csv" or "psx_terminal"),
        "start"/"end" (first and last bar used, ISO 8601 UTC), "bars", "initial_cash",
        "final_equity", "cash", "positions_value", "realized_pnl", "unrealized_pnl",
        "total_return_pct", "metrics" (the fields of `compute_portfolio_metrics`'s
        `TradeMetrics`, with "exposure_pct" the mean share of equity held in
        positions over the bar times and "turnover_pct" the notional of all
        fills as a share of the mean equity; "max_drawdown_pct", "volatility_pct",
        "sharpe_ratio" and "sortino_ratio" are those of the whole equity curve,
        bar by bar from the starting cash, annualised for the bar size
        (`equity_curve_metrics`), and "session_sharpe_ratio" that of the last
        exchange day's bars; a ratio or volatility that cannot be formed is None
        with its "*_available" flag false), "positions", "trades" (oldest first), "num_trades",
        "rejected_orders" and "equity_curve" ({"timestamp", "equity", "cash"} after
        every bar time).

        ``progress_callback(percent, text)`` is called with whole percentages from 0
        to 100. Errors of the data source, of the strategy and of the callback
        reach the caller.
        """
        if progress_callback is not None and not callable(progress_callback):
            raise TypeError(f"progress_callback must be callable, not {type(progress_callback).__name__}")
        lo, hi = _bound("start", start, False), _bound("end", end, True)
        if lo is not None and hi is not None and hi < lo:
            raise ValueError(f"end ({end}) is before start ({start})")

        def progress(pct: int, text: str) -> None:
            if progress_callback is not None:
                progress_callback(int(pct), text)

        progress(0, "Loading history")
        cfg = self.config
        if self._runs > 0:
            self.portfolio = self._new_portfolio()
            self._rewire()
        self._runs += 1
        self._reset_books()
        frames = self._load(lo, hi)
        bars = sum(len(f) for f in frames.values())
        progress(5, f"Loaded {bars} bars of {len(frames)} symbol(s)")

        self._timeline(frames)
        n = len(self._times)
        road = self._road()
        progress(10, f"Replaying {n} bar times")
        done = 10

        def advance(k: int) -> None:
            nonlocal done
            pct = 10 + (k + 1) * 85 // n
            if pct > done:
                done = pct
                progress(pct, f"Replayed {k + 1} of {n} bar times")

        self._replaying = True
        try:
            self._replay(frames, road, advance)
        finally:
            self._replaying = False
        self._k = n - 1
        progress(96, "Computing metrics")
        result = self._finish(frames)
        self.last_result = result
        progress(100, "Backtest complete")
        return result

    def _replay(self, frames: Dict[str, pd.DataFrame], road: str, advance: Callable[[int], None]) -> None:
        n = len(self._times)
        if road == "vectorised":
            events = self._signal_events(frames)
            step = max(n // 85, 1)
            next_report = step
            for k, j in events:
                while k >= next_report:
                    advance(next_report - 1)
                    next_report += step
                self._k = k
                self._on_signal(self.symbols_used[j], self._signals[j][k])
        else:
            order = self._bar_order()
            on_data = getattr(self.strategy, "on_data", None) if road == "orders" else None
            gen = self.strategy.generate_signal if road == "signals" else None
            has_symbols = hasattr(self.strategy, "symbols")
            bars_so_far = [_head_views(frames[sym]) for sym in self.symbols_used]
            last_k = -1
            for k, j, i in order:
                if k != last_k:
                    if last_k >= 0:
                        advance(last_k)
                    last_k = k
                self._k = k
                sym = self.symbols_used[j]
                history = bars_so_far[j](i + 1)
                if gen is not None:
                    self._on_signal(sym, gen(sym, history))
                    continue
                on_data({sym: history})
                orders = self.strategy.get_orders()
                for o in orders or []:
                    o_sym = str(o.get("symbol", "") or "").upper()
                    if has_symbols and o_sym != sym:
                        continue
                    self._execute(o_sym, str(o.get("side", "BUY")), o.get("quantity", 0),
                                  source="strategy_bar_close")
                if orders:
                    self.strategy.clear_orders()

    def _rewire(self) -> None:
        set_portfolio = getattr(self.strategy, "set_portfolio_service", None)
        if callable(set_portfolio):
            set_portfolio(self.portfolio)

    def _load(self, lo: Optional[pd.Timestamp], hi: Optional[pd.Timestamp]) -> Dict[str, pd.DataFrame]:
        cfg = self.config
        csv_mode = cfg.csv_path is not None and os.fspath(cfg.csv_path) != ""
        if csv_mode and not os.path.exists(os.fspath(cfg.csv_path)):
            raise ValueError(f"CSV file not found: {os.fspath(cfg.csv_path)}")
        if csv_mode and _blank_file(os.fspath(cfg.csv_path)):
            from talvex.utils.exceptions import DataProviderError

            # The provider's header read has nothing to say of a file without a
            # line (its message ends at the colon); name the file instead, in
            # the provider's words for a file without rows.
            raise DataProviderError(f"CSV file is empty: {os.fspath(cfg.csv_path)}")
        self._source = "csv" if csv_mode else "psx_terminal"
        frames: Dict[str, pd.DataFrame] = {}
        for sym in self.symbols:
            df = _csv_history(cfg, sym) if csv_mode else _backend_history(cfg, sym, lo, hi)
            if lo is not None or hi is not None:
                ts = df["timestamp"]
                keep = np.ones(len(df), dtype=bool)
                if lo is not None:
                    keep &= (ts >= lo).to_numpy()
                if hi is not None:
                    keep &= (ts <= hi).to_numpy()
                df = df[keep].reset_index(drop=True)
            if cfg.skip_illiquid_days and cfg.min_volume_threshold is not None and len(df):
                days = _day_keys(pd.DatetimeIndex(df["timestamp"]), _exchange_zone())
                totals = pd.Series(df["volume"].to_numpy()).groupby(days).transform("sum").to_numpy()
                df = df[totals >= cfg.min_volume_threshold].reset_index(drop=True)
            if len(df):
                frames[sym] = df
        if not frames:
            where = "" if lo is None and hi is None else f" between {lo} and {hi}"
            raise ValueError(f"No price data for {', '.join(self.symbols)}{where}")
        return frames

    def _timeline(self, frames: Dict[str, pd.DataFrame]) -> None:
        self.symbols_used = list(frames)
        self._sym_index = {s: j for j, s in enumerate(self.symbols_used)}
        stamps = [f["timestamp"].to_numpy(dtype="datetime64[ns]").view("i8") for f in frames.values()]
        if len(stamps) == 1 and (len(stamps[0]) < 2 or bool((np.diff(stamps[0]) > 0).all())):
            all_ns = stamps[0]  # one symbol: its bar times are the clock
        else:
            all_ns = np.unique(np.concatenate(stamps))
        self._times = pd.DatetimeIndex(all_ns.astype("datetime64[ns]")).tz_localize("UTC")
        n = len(all_ns)
        self._positions_on_t = []
        self._close, self._volume = [], []
        for f, ns in zip(frames.values(), stamps):
            pos = np.searchsorted(all_ns, ns)
            self._positions_on_t.append(pos)
            close = np.full(n, np.nan)
            close[pos] = f["close"].to_numpy()
            close = pd.Series(close).ffill().to_numpy()
            vol = np.zeros(n)
            vol[pos] = f["volume"].to_numpy()
            if len(frames) > 1:  # a symbol without a bar at a time keeps its last bar's volume
                vol = pd.Series(np.where(np.isin(np.arange(n), pos), vol, np.nan)).ffill().fillna(0.0).to_numpy()
            self._close.append(close)
            self._volume.append(vol)

    def _road(self) -> str:
        s = self.strategy
        cls = type(s)
        from talvex.trader_core.strategies.base import BaseStrategy

        # The base's own bar-close orders stand in for signals on the engine's
        # stream road; a backtest sizes an engine strategy's signals itself.
        own_on_data = "on_data" in vars(s) or getattr(cls, "on_data", None) is not BaseStrategy.on_data
        if own_on_data and callable(getattr(s, "on_data", None)) and callable(getattr(s, "get_orders", None)):
            return "orders"

        if (cls.__name__ in _CAUSAL_BUILTINS.get(cls.__module__, ()) and cls.generate_signal is
                BaseStrategy.generate_signal and "generate_signal" not in vars(s)
                and "generate_signals" not in vars(s)):
            return "vectorised"
        return "signals"

    def _signal_events(self, frames: Dict[str, pd.DataFrame]) -> List[tuple]:
        n = len(self._times)
        self._signals = []
        ks, js = [], []
        for j, (sym, f) in enumerate(frames.items()):
            marks = self.strategy.generate_signals(f)["signal"].to_numpy()
            sig = np.empty(n, dtype=object)
            pos = self._positions_on_t[j]
            words = np.where(marks == 1, "BUY", np.where(marks == -1, "SELL", "HOLD")).astype(object)
            sig[pos] = words
            self._signals.append(sig)
            hit = pos[marks != 0]
            ks.append(hit)
            js.append(np.full(len(hit), j))
        k_all, j_all = np.concatenate(ks), np.concatenate(js)
        order = np.lexsort((j_all, k_all))
        return list(zip(k_all[order].tolist(), j_all[order].tolist()))

    def _bar_order(self) -> List[tuple]:
        ks, js, iis = [], [], []
        for j, pos in enumerate(self._positions_on_t):
            ks.append(pos)
            js.append(np.full(len(pos), j))
            iis.append(np.arange(len(pos)))
        k_all, j_all, i_all = np.concatenate(ks), np.concatenate(js), np.concatenate(iis)
        order = np.lexsort((j_all, k_all))
        return list(zip(k_all[order].tolist(), j_all[order].tolist(), i_all[order].tolist()))

    # -- results -----------------------------------------------------------------

    def _curve(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Equity, cash and gross market value of the positions after every bar time."""
        n = len(self._times)
        idx = np.arange(n)
        cash = np.full(n, float(self.config.initial_cash))
        if self._fill_k:
            fk = np.asarray(self._fill_k)
            at = np.searchsorted(fk, idx, side="right") - 1
            cash = np.where(at >= 0, np.asarray(self._fill_cash)[np.maximum(at, 0)], cash)
        equity = cash.copy()
        gross = np.zeros(n)
        for j, (kl, ql) in self._fill_held.items():
            at = np.searchsorted(np.asarray(kl), idx, side="right") - 1
            held = np.where(at >= 0, np.asarray(ql, dtype=float)[np.maximum(at, 0)], 0.0)
            value = np.where(held != 0, held * self._close[j], 0.0)
            equity += value
            gross += np.abs(value)
        return equity, cash, gross

    def _activity(self, equity: np.ndarray, gross: np.ndarray) -> tuple[float, float]:
        """Exposure and turnover of the whole backtest, in per cent.

        The ledger's figures describe one valuation (the positions at the end,
        the last day's trades); a backtest is judged over its span: exposure is
        the mean over the bar times of the gross market value held after the
        bar as a share of that bar's equity, and turnover the notional of all
        fills as a share of the mean equity."""
        usable = np.isfinite(equity) & (equity > 0) & np.isfinite(gross)
        share = np.divide(gross, equity, out=np.zeros(len(equity)), where=usable)
        exposure = float(share.mean()) * 100.0 if len(share) else 0.0
        traded = math.fsum(abs(t["price"] * t["quantity"]) for t in self._trades)
        finite = equity[np.isfinite(equity)]
        mean_equity = float(finite.mean()) if len(finite) else 0.0
        turnover = traded / mean_equity * 100.0 if mean_equity > 0 else 0.0
        return exposure, turnover

    def _bar_seconds(self) -> float:
        """The length of the backtest's bars: the interval asked of the service,
        or for a history file its own step (the median gap between bar times)."""
        if self._source != "csv":
            return float(_INTERVAL_SECONDS[self.config.interval])
        gaps = np.diff(self._times.asi8)
        gaps = gaps[gaps > 0]
        return float(np.median(gaps)) / 1e9 if len(gaps) else 86_400.0

    def _curve_figures(self, equity: np.ndarray, days: np.ndarray) -> dict:
        """Drawdown, volatility and ratios of the whole curve, bar by bar from the
        starting cash, annualised for the bar size; the session Sharpe ratio
        over the bars of the last exchange day (from the equity before its first
        bar). A figure that cannot be formed is None, its flag false."""
        from talvex.trader_core.portfolio.metrics import bars_per_year, equity_curve_metrics

        per_year = bars_per_year(self._bar_seconds())
        values = np.concatenate(([float(self.config.initial_cash)], equity))
        whole = equity_curve_metrics(values, per_year)
        last_day = int(np.flatnonzero(days == days[-1])[0])
        session = equity_curve_metrics(values[last_day:], per_year)["sharpe_ratio"]
        return {
            "max_drawdown_pct": whole["max_drawdown_pct"],
            "volatility_pct": whole["volatility_pct"],
            "volatility_available": whole["volatility_pct"] is not None,
            "sharpe_ratio": whole["sharpe_ratio"],
            "sharpe_ratio_available": whole["sharpe_ratio"] is not None,
            "sortino_ratio": whole["sortino_ratio"],
            "sortino_ratio_available": whole["sortino_ratio"] is not None,
            "session_sharpe_ratio": session,
            "session_sharpe_ratio_available": session is not None,
        }

    def _finish(self, frames: Dict[str, pd.DataFrame]) -> dict:
        from talvex.trader_core.portfolio.metrics import compute_portfolio_metrics
        from talvex.trader_core.portfolio.service import EquityPoint

        equity, cash, gross = self._curve()
        times = self._times
        n = len(times)
        initial = float(self.config.initial_cash)
        # One equity point per exchange day (its last bar) feeds the ledger's daily
        # figures; the last bar's point comes from the final revaluation.
        days = _day_keys(times, _exchange_zone())
        last_of_day = np.flatnonzero(np.append(days[1:] != days[:-1], True))[:-1]
        if len(last_of_day):
            realized_at = np.zeros(n)
            pnl = np.array([t["pnl_realized"] for t in self._trades], dtype=float)
            if len(pnl):
                cum = np.cumsum(pnl)
                at = np.searchsorted(np.asarray(self._fill_k), np.arange(n), side="right") - 1
                realized_at = np.where(at >= 0, cum[np.maximum(at, 0)], 0.0)
            rows = [{"ts": times[k].to_pydatetime(), "equity": float(equity[k]), "cash": float(cash[k]),
                     "positions_value": float(equity[k] - cash[k]),
                     "unrealized_pnl": float(equity[k] - initial - realized_at[k]),
                     "realized_pnl": float(realized_at[k])} for k in last_of_day.tolist()]
            with self.portfolio.engine.begin() as conn:
                conn.execute(EquityPoint.__table__.insert(), rows)
        last_prices = {s: float(self._close[j][n - 1]) for s, j in self._sym_index.items()}
        end_ts = times[n - 1].to_pydatetime()
        self.portfolio.revalue_and_snapshot(end_ts, last_prices)
        snap = compute_portfolio_metrics(portfolio=self.portfolio, timestamp=end_ts, latest_prices=last_prices,
                                         initial_capital=initial)
        metrics = snap["metrics"]
        metrics = metrics.to_dict() if hasattr(metrics, "to_dict") else asdict(metrics)
        metrics["exposure_pct"], metrics["turnover_pct"] = self._activity(equity, gross)
        metrics.update(self._curve_figures(equity, days))
        naive = times.tz_localize(None).to_numpy()
        whole = bool((times.asi8 % 1_000_000_000 == 0).all())
        stamps = np.datetime_as_string(naive, unit="s" if whole else "us")
        curve = [{"timestamp": t + "+00:00", "equity": e, "cash": c}
                 for t, e, c in zip(stamps.tolist(), equity.tolist(), cash.tolist())]
        final_equity = float(snap["equity"])
        return {
            "bot_id": self.bot_id,
            "strategy": self.strategy_name,
            "symbols": list(self.symbols_used),
            "data_source": self._source,
            "start": times[0].isoformat(),
            "end": times[n - 1].isoformat(),
            "bars": int(sum(len(f) for f in frames.values())),
            "initial_cash": initial,
            "final_equity": final_equity,
            "cash": float(snap["cash"]),
            "positions_value": float(snap["positions_value"]),
            "realized_pnl": float(snap["realized_pnl"]),
            "unrealized_pnl": float(snap["unrealized_pnl"]),
            "total_return_pct": (final_equity - initial) / initial * 100.0,
            "metrics": metrics,
            "positions": snap["positions"],
            "trades": list(self._trades),
            "num_trades": len(self._trades),
            "rejected_orders": list(self._rejected),
            "equity_curve": curve,
        }
