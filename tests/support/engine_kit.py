"""Small helpers of the engine tests: a strategy stub, a call recorder, times and a check of the
metrics records."""

from __future__ import annotations

from datetime import datetime
from zoneinfo import ZoneInfo

PKT = ZoneInfo("Asia/Karachi")


def pkt(*args) -> datetime:
    """datetime(*args) in Asia/Karachi."""
    return datetime(*args, tzinfo=PKT)


class Strategy:
    name = "stub"

    def generate_signal(self, symbol, frame):
        return "HOLD"


class Recorder:
    """Records every method call: recorder.calls == [(name, args, kwargs), ...].

    `answers` maps a method name to its result, to a callable computing it, or
    to an exception it raises.
    """

    def __init__(self, **answers):
        self.calls = []
        self._answers = answers

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            answer = self._answers.get(name)
            if isinstance(answer, BaseException):
                raise answer
            return answer(*args, **kwargs) if callable(answer) else answer

        return call

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


class Clock:
    """A patched exchange clock for the engine: `now_tz` answers `clock.now`;
    the engine's `asyncio.sleep` records each pause, moves the clock on by it
    and yields to the loop once; `on_sleep(seconds)` may act at each pause."""

    def __init__(self, now, on_sleep=None):
        self.now = now
        self.sleeps = []
        self.on_sleep = on_sleep

    def __call__(self):
        return self.now

    def install(self, module, monkeypatch):
        import asyncio
        from datetime import timedelta
        from types import SimpleNamespace

        real_sleep = asyncio.sleep

        async def sleep(seconds, result=None):
            self.sleeps.append(seconds)
            self.now = self.now + timedelta(seconds=seconds)
            if self.on_sleep:
                self.on_sleep(seconds)
            await real_sleep(0)
            return result

        fake = SimpleNamespace(**{name: getattr(asyncio, name) for name in dir(asyncio) if not name.startswith("__")})
        fake.sleep = sleep
        monkeypatch.setattr(module, "asyncio", fake)
        monkeypatch.setattr(module, "now_tz", self)
        return self


def market_status(**flags):
    """A market-status answer: can_trade, is_open and can_paper_trade false unless given."""
    from types import SimpleNamespace

    return SimpleNamespace(**{"can_trade": False, "is_open": False, "can_paper_trade": False, **flags})


def sma_follower(symbols, ma_period=3, quantity=100):
    """A user strategy (SDK) trading the built-in SMA momentum signal at each bar close, wrapped in the
    engine's StrategyAdapter: buys `quantity` on "BUY" when flat, sells it on "SELL" when holding."""
    from talvex.planbridge import StrategyAdapter
    from talvex.strategy import Strategy
    from talvex.trader_core.strategies.momentum import SMAMomentumStrategy

    inner = SMAMomentumStrategy(ma_period=ma_period)

    class SmaFollower(Strategy):
        def on_data(self, data):
            holding = self.__dict__.setdefault("holding", set())
            for symbol, frame in data.items():
                signal = inner.generate_signal(symbol, frame)
                if signal == "BUY" and symbol not in holding:
                    self.buy(symbol, quantity)
                    holding.add(symbol)
                elif signal == "SELL" and symbol in holding:
                    self.sell(symbol, quantity)
                    holding.discard(symbol)

    return StrategyAdapter(SmaFollower(symbols=symbols))


def assert_drawdown_follows_equity(rows):
    """Each metrics CSV row's drawdown is the one of the file's own equity column up to that row:
    the largest fall from a running peak, in per cent of that peak (two decimals)."""
    equities = [float(r["equity"]) for r in rows]
    assert len(set(equities)) > 1, "the equity moved"
    peak, worst = equities[0], (0.0, 0.0)
    for n, (row, equity) in enumerate(zip(rows, equities), start=1):
        peak = max(peak, equity)
        worst = max(worst, (peak - equity, (peak - equity) / peak * 100.0))
        shown = float(row["max_drawdown_pct"])
        assert shown == float(row["drawdown"]) and abs(shown - worst[1]) <= 0.0051, (n, shown, worst[1])
    assert worst[1] > 0 and float(rows[-1]["max_drawdown_pct"]) > 0
