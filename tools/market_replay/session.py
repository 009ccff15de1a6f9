"""The synthetic trading session the replay serves.

Everything here is a pure function of the seed and the session's anchor time:
each listed symbol walks from its reference price in fixed steps of
``TICK_STEP_S`` virtual seconds, with its own random stream, and every past
bar of every kline timeframe is generated from its own stream too. Two
sessions built with the same seed yield the same prices, volumes and bars,
step for step; the anchor only moves the timestamps.

Nothing here knows about sockets or wall time: the server maps wall time to
step numbers and asks the session to :meth:`SyntheticSession.step`.
"""

from __future__ import annotations

import math
import random
from collections import OrderedDict
from dataclasses import dataclass, field
from datetime import datetime, timezone

__all__ = [
    "HISTORY_BARS",
    "INDEX_BASES",
    "LISTINGS",
    "TICK_STEP_S",
    "TIMEFRAMES",
    "Listing",
    "SyntheticSession",
]

#: Virtual seconds between two ticks of a symbol.
TICK_STEP_S = 15
#: Past bars generated for every symbol and timeframe (the client asks for 100).
HISTORY_BARS = 120
#: Kline timeframes and their length in seconds.
TIMEFRAMES = {"1m": 60, "5m": 300, "15m": 900, "1h": 3600, "4h": 14400, "1d": 86400}
#: Live bars kept per symbol and timeframe.
_LIVE_BARS_KEPT = 2000
_TRADING_DAYS_PER_YEAR = 250
_STEPS_PER_DAY = 6 * 3600 // TICK_STEP_S  # a six-hour session


@dataclass(frozen=True)
class Listing:
    """One listed company with the figures its synthetic walk starts from."""

    symbol: str
    name: str
    sector: str
    ref_price: float  # PKR, the session's opening price
    daily_vol: float  # standard deviation of a day's log return
    lot: int  # typical shares of one trade
    shares: int  # shares outstanding
    free_float_pct: float
    eps: float  # earnings per share, PKR (for the P/E ratio)
    dividend: float  # last annual dividend per share, PKR
    shariah: bool  # member of the KMI indices
    description: str
    people: tuple[tuple[str, str], ...]


LISTINGS: tuple[Listing, ...] = (
    Listing("OGDC", "Oil & Gas Development Company Limited", "Oil & Gas Exploration Companies",
            232.50, 0.021, 500, 4_300_928_400, 15.0, 45.2, 10.1, True,
            "Explores for, develops and produces crude oil, natural gas and LPG in Pakistan.",
            (("Ahmed Hayat Lak", "Managing Director/CEO"), ("Zafar Masud", "Chairman"))),
    Listing("HUBC", "The Hub Power Company Limited", "Power Generation & Distribution",
            151.20, 0.018, 500, 1_297_154_400, 75.0, 38.9, 24.0, True,
            "Develops, owns and operates power plants and holds interests in coal mining.",
            (("Kamran Kamal", "CEO"), ("M. Habibullah Khan", "Chairman"))),
    Listing("PPL", "Pakistan Petroleum Limited", "Oil & Gas Exploration Companies",
            186.40, 0.022, 500, 2_720_975_096, 25.0, 41.0, 6.0, True,
            "Explores for and produces natural gas and crude oil across Pakistan's basins.",
            (("Imran Abbasy", "Managing Director/CEO"), ("Naveed Kamran Baloch", "Chairman"))),
    Listing("ENGRO", "Engro Corporation Limited", "Fertilizer",
            331.80, 0.017, 200, 536_000_000, 55.0, 42.7, 19.0, True,
            "Holding company with interests in fertilizers, energy, petrochemicals and telecom infrastructure.",
            (("Ahsan Zafar Syed", "President & CEO"), ("Hussain Dawood", "Chairman"))),
    Listing("LUCK", "Lucky Cement Limited", "Cement",
            1012.75, 0.016, 100, 293_020_000, 40.0, 152.3, 30.0, True,
            "Manufactures and sells cement, with interests in power, chemicals and automobiles.",
            (("Muhammad Ali Tabba", "CEO"), ("Sohail Tabba", "Chairman"))),
    Listing("MCB", "MCB Bank Limited", "Commercial Banks",
            279.60, 0.013, 300, 1_185_060_006, 50.0, 50.5, 36.0, False,
            "Provides commercial, corporate, retail and Islamic banking services.",
            (("Shoaib Mumtaz", "President & CEO"), ("Mian Umer Mansha", "Chairman"))),
)

#: Index codes with their level at the reference prices.
INDEX_BASES = {
    "KSE100": 118_540.25,
    "KSE30": 36_412.80,
    "ALLSHR": 73_915.60,
    "KMI30": 176_820.40,
    "KMIALLSHR": 49_310.15,
}


def _round2(x: float) -> float:
    return float(round(x, 2))


def _bar_from_walk(rng: random.Random, close: float, sigma: float, lot: int, trades: int) -> list:
    """One past bar that ends at ``close``: [open, high, low, close, volume]."""
    ret = rng.gauss(0.0, sigma)
    open_ = close / math.exp(ret)
    top = max(open_, close) * (1.0 + abs(rng.gauss(0.0, sigma)) / 2.0)
    bottom = min(open_, close) * (1.0 - abs(rng.gauss(0.0, sigma)) / 2.0)
    volume = lot * rng.randint(max(1, trades // 2), trades * 2)
    return [_round2(open_), _round2(top), _round2(bottom), _round2(close), volume]


@dataclass
class _Quote:
    """Running figures of one symbol during the session."""

    listing: Listing
    prev_close: float
    last: float
    open: float
    high: float
    low: float
    bid: float = 0.0
    ask: float = 0.0
    volume: int = 0
    value: float = 0.0
    trades: int = 0
    last_ms: int = 0
    rng: random.Random = field(default_factory=random.Random, repr=False)
    # timeframe -> bucket start (ms) -> [open, high, low, close, volume]
    live: dict = field(default_factory=dict, repr=False)

    @property
    def change(self) -> float:
        return _round2(self.last - self.prev_close)

    @property
    def change_fraction(self) -> float:
        return (self.last - self.prev_close) / self.prev_close


class SyntheticSession:
    """A deterministic synthetic PSX session for the listed symbols.

    ``seed`` fixes every price, volume and past bar; ``anchor_s`` (epoch
    seconds, a multiple of ``TICK_STEP_S``) is the virtual time of step 0,
    the session's opening. Step ``k`` is stamped ``anchor_s + k * TICK_STEP_S``.
    """

    def __init__(self, seed: int, anchor_s: int, listings: tuple[Listing, ...] = LISTINGS) -> None:
        self.seed = seed
        self.anchor_s = int(anchor_s)
        self.steps = 0
        self.listings = {lst.symbol: lst for lst in listings}
        self.quotes: dict[str, _Quote] = {}
        for lst in listings:
            gap = random.Random(self._stream(lst.symbol, "gap")).gauss(0.0, lst.daily_vol / 2)
            q = _Quote(
                listing=lst,
                prev_close=_round2(lst.ref_price / math.exp(gap)),
                last=lst.ref_price,
                open=lst.ref_price,
                high=lst.ref_price,
                low=lst.ref_price,
                rng=random.Random(self._stream(lst.symbol, "live")),
                live={tf: OrderedDict() for tf in TIMEFRAMES},
            )
            q.bid, q.ask = self._book(lst.ref_price)
            q.last_ms = self.anchor_s * 1000
            self.quotes[lst.symbol] = q
        self._history: dict[tuple[str, str], list[dict]] = {}

    # -- streams -------------------------------------------------------------
    def _stream(self, *parts: str) -> str:
        # Text seeds hash the same way in every process (unlike hash()).
        return ":".join(("talvex-replay", str(self.seed)) + parts)

    @staticmethod
    def _book(price: float) -> tuple[float, float]:
        half = max(0.01, _round2(price * 0.0005))
        return _round2(price - half), _round2(price + half)

    # -- the live walk -------------------------------------------------------
    def time_ms(self, step: int) -> int:
        """Virtual time of step ``step`` in epoch milliseconds."""
        return (self.anchor_s + step * TICK_STEP_S) * 1000

    def step(self) -> dict[str, dict]:
        """Advance one step: one trade per symbol. Answers the tick entries."""
        self.steps += 1
        ms = self.time_ms(self.steps)
        out: dict[str, dict] = {}
        for sym, q in self.quotes.items():
            lst = q.listing
            sigma = lst.daily_vol / math.sqrt(_STEPS_PER_DAY)
            # A gentle pull back to the reference keeps long sessions in range.
            pull = -0.001 * math.log(q.last / lst.ref_price)
            price = max(0.01, _round2(q.last * math.exp(q.rng.gauss(pull, sigma))))
            volume = lst.lot * q.rng.randint(1, 40)
            bid_volume = lst.lot * q.rng.randint(1, 60)
            ask_volume = lst.lot * q.rng.randint(1, 60)
            q.last = price
            q.high = max(q.high, price)
            q.low = min(q.low, price)
            q.bid, q.ask = self._book(price)
            q.volume += volume
            q.value += price * volume
            q.trades += 1
            q.last_ms = ms
            for tf, seconds in TIMEFRAMES.items():
                self._merge_live(q.live[tf], ms - ms % (seconds * 1000), price, volume)
            out[sym] = self.tick_entry(sym, bid_volume=bid_volume, ask_volume=ask_volume, volume=volume)
        return out

    @staticmethod
    def _merge_live(bars: OrderedDict, start_ms: int, price: float, volume: int) -> None:
        bar = bars.get(start_ms)
        if bar is None:
            bars[start_ms] = [price, price, price, price, volume]
            while len(bars) > _LIVE_BARS_KEPT:
                bars.popitem(last=False)
        else:
            bar[1] = max(bar[1], price)
            bar[2] = min(bar[2], price)
            bar[3] = price
            bar[4] += volume

    def tick_entry(self, symbol: str, *, volume: int = 0, bid_volume: int = 0, ask_volume: int = 0) -> dict:
        """A "market_ticks" entry for the symbol's latest trade."""
        q = self.quotes[symbol]
        return {
            "symbol": symbol,
            "price": q.last,
            "last": q.last,
            "bid": q.bid,
            "ask": q.ask,
            "volume": volume,
            "high": q.high,
            "low": q.low,
            "change": q.change,
            "change_percent": _round2(q.change_fraction * 100.0),
            "trades": q.trades,
            "bid_volume": bid_volume,
            "ask_volume": ask_volume,
            "market_state": "OPN",
            "timestamp_ms": q.last_ms,
        }

    def price_maps(self) -> dict[str, dict[str, float]]:
        """The "prices", "bid" and "ask" maps of a price pulse."""
        return {
            "prices": {s: q.last for s, q in self.quotes.items()},
            "bid": {s: q.bid for s, q in self.quotes.items()},
            "ask": {s: q.ask for s, q in self.quotes.items()},
        }

    def last_price(self, symbol: str) -> float:
        return self.quotes[symbol].last

    # -- klines ----------------------------------------------------------------
    def _past_bars(self, symbol: str, tf: str) -> list[dict]:
        """The generated bars before the session, oldest first (cached)."""
        key = (symbol, tf)
        bars = self._history.get(key)
        if bars is not None:
            return bars
        q = self.quotes[symbol]
        lst = q.listing
        seconds = TIMEFRAMES[tf]
        rng = random.Random(self._stream(symbol, "history", tf))
        if tf == "1d":
            # Weekdays before the session's day, at 00:00 UTC.
            day = self.anchor_s // 86400
            starts = []
            while len(starts) < HISTORY_BARS:
                day -= 1
                if (day + 3) % 7 < 5:  # 1970-01-01 was a Thursday
                    starts.append(day * 86400)
            close = q.prev_close
            sigma = lst.daily_vol
            trades = _STEPS_PER_DAY
        else:
            end = self.anchor_s - self.anchor_s % seconds
            starts = [end - i * seconds for i in range(1, HISTORY_BARS + 1)]
            close = q.open
            sigma = lst.daily_vol * math.sqrt(seconds / (_STEPS_PER_DAY * TICK_STEP_S))
            trades = max(1, seconds // TICK_STEP_S)
        rows = []
        for start in starts:  # newest first, walking back in time
            o, h, low, c, v = _bar_from_walk(rng, close, sigma, lst.lot, trades)
            rows.append({"symbol": symbol, "timeframe": tf, "timestamp": start * 1000,
                         "open": o, "high": h, "low": low, "close": c, "volume": v})
            close = o
        rows.reverse()
        self._history[key] = rows
        return rows

    def klines(self, symbol: str, tf: str, limit: int, start_ms: int | None = None,
               end_ms: int | None = None) -> list[dict]:
        """The most recent ``limit`` bars within [start_ms, end_ms], oldest first."""
        live = [
            {"symbol": symbol, "timeframe": tf, "timestamp": ts,
             "open": b[0], "high": b[1], "low": b[2], "close": b[3], "volume": b[4]}
            for ts, b in self.quotes[symbol].live[tf].items()
        ]
        if tf == "1d" and not live:
            # The session's day before its first trade: an opening bar.
            day = self.anchor_s - self.anchor_s % 86400
            p = self.quotes[symbol].open
            live = [{"symbol": symbol, "timeframe": tf, "timestamp": day * 1000,
                     "open": p, "high": p, "low": p, "close": p, "volume": 0}]
        rows = [r for r in self._past_bars(symbol, tf) + live
                if (start_ms is None or r["timestamp"] >= start_ms)
                and (end_ms is None or r["timestamp"] <= end_ms)]
        return rows[-limit:] if limit > 0 else []

    # -- reference data --------------------------------------------------------
    def terminal_tick(self, symbol: str, state: str) -> dict:
        """A PSX Terminal tick ("changePercent" as a fraction, time in seconds)."""
        q = self.quotes[symbol]
        return {
            "market": "REG",
            "st": state,
            "symbol": symbol,
            "price": q.last,
            "change": q.change,
            "changePercent": round(q.change_fraction, 6),
            "volume": q.volume,
            "trades": q.trades,
            "value": _round2(q.value),
            "high": q.high,
            "low": q.low,
            "bid": q.bid,
            "ask": q.ask,
            "bidVol": q.listing.lot * 20,
            "askVol": q.listing.lot * 20,
            "timestamp": q.last_ms / 1000.0,
        }

    def index_tick(self, code: str, state: str) -> dict:
        """A PSX Terminal index tick: equal-weight move of the members."""
        members = [q for q in self.quotes.values() if q.listing.shariah or not code.startswith("KMI")]
        base = INDEX_BASES[code]
        now = base * sum(q.last / q.listing.ref_price for q in members) / len(members)
        prev = base * sum(q.prev_close / q.listing.ref_price for q in members) / len(members)
        high = base * sum(q.high / q.listing.ref_price for q in members) / len(members)
        low = base * sum(q.low / q.listing.ref_price for q in members) / len(members)
        last_ms = max(q.last_ms for q in members)
        return {
            "market": "IDX",
            "st": state,
            "symbol": code,
            "price": _round2(now),
            "change": _round2(now - prev),
            "changePercent": round((now - prev) / prev, 6),
            "volume": sum(q.volume for q in members),
            "value": _round2(sum(q.value for q in members)),
            "high": _round2(max(high, now)),
            "low": _round2(min(low, now)),
            "timestamp": last_ms / 1000.0,
        }

    def fundamentals(self, symbol: str) -> dict:
        """PSX Terminal fundamentals ("changePercent" already in percent)."""
        q = self.quotes[symbol]
        lst = q.listing
        return {
            "symbol": symbol,
            "sector": lst.sector,
            "listedIn": "KSE100" + (" KMI30" if lst.shariah else ""),
            "marketCap": _round2(q.last * lst.shares),
            "price": q.last,
            "change": q.change,
            "changePercent": _round2(q.change_fraction * 100.0),
            "freeFloat": int(lst.shares * lst.free_float_pct / 100),
            "volume30Avg": lst.lot * _STEPS_PER_DAY * 20,
            "peRatio": _round2(q.last / lst.eps),
            "dividendYield": _round2(lst.dividend / q.last * 100.0),
            "isNonCompliant": not lst.shariah,
            "timestamp": q.last_ms / 1000.0,
        }

    def company(self, symbol: str) -> dict:
        """PSX Terminal company profile."""
        q = self.quotes[symbol]
        lst = q.listing
        free_float = int(lst.shares * lst.free_float_pct / 100)

        def stat(number: float) -> dict:
            return {"raw": f"{number:,.2f}", "numeric": number}

        return {
            "symbol": symbol,
            "name": lst.name,
            "sector": lst.sector,
            "businessDescription": lst.description,
            "keyPeople": [{"name": n, "position": p} for n, p in lst.people],
            "financialStats": {
                "marketCap": stat(_round2(lst.ref_price * lst.shares)),
                "shares": stat(lst.shares),
                "freeFloat": stat(free_float),
                "freeFloatPercent": stat(lst.free_float_pct),
            },
        }

    def dividends(self, symbol: str) -> list[dict]:
        """The last two years' cash dividends (fixed per listing)."""
        lst = self.listings[symbol]
        year = datetime.fromtimestamp(self.anchor_s, timezone.utc).year
        return [
            {"year": y, "type": "Cash", "amount": _round2(lst.dividend * (1.0 - 0.1 * i)),
             "percentage": _round2(lst.dividend * (1.0 - 0.1 * i) * 10.0),
             "ex_date": f"{y}-09-15", "payment_date": f"{y}-10-10"}
            for i, y in enumerate((year - 1, year - 2))
        ]

    def stats(self) -> dict:
        """Market statistics of the regular segment."""
        items = [
            {"symbol": s, "price": q.last, "change": q.change,
             "changePercent": round(q.change_fraction, 6), "volume": q.volume, "value": _round2(q.value)}
            for s, q in self.quotes.items()
        ]
        up = [i for i in items if i["change"] > 0]
        down = [i for i in items if i["change"] < 0]
        return {
            "totalVolume": sum(q.volume for q in self.quotes.values()),
            "totalValue": _round2(sum(q.value for q in self.quotes.values())),
            "totalTrades": sum(q.trades for q in self.quotes.values()),
            "gainers": len(up),
            "losers": len(down),
            "unchanged": len(items) - len(up) - len(down),
            "topGainers": sorted(up, key=lambda i: -i["changePercent"]),
            "topLosers": sorted(down, key=lambda i: i["changePercent"]),
            "topVolume": sorted(items, key=lambda i: -i["volume"]),
        }

    def sectors(self) -> dict:
        """Per-sector figures, sectors in listing order."""
        out: dict[str, dict] = {}
        for s, q in self.quotes.items():
            sec = out.setdefault(q.listing.sector, {
                "totalVolume": 0, "totalValue": 0.0, "totalTrades": 0, "gainers": 0, "losers": 0,
                "unchanged": 0, "avgChange": 0.0, "avgChangePercent": 0.0, "symbols": []})
            sec["totalVolume"] += q.volume
            sec["totalValue"] = _round2(sec["totalValue"] + q.value)
            sec["totalTrades"] += q.trades
            key = "gainers" if q.change > 0 else "losers" if q.change < 0 else "unchanged"
            sec[key] += 1
            sec["symbols"].append(s)
        for sec in out.values():
            members = [self.quotes[s] for s in sec["symbols"]]
            sec["avgChange"] = _round2(sum(q.change for q in members) / len(members))
            sec["avgChangePercent"] = round(sum(q.change_fraction for q in members) / len(members), 6)
        return out
