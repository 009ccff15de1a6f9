"""Hostile frames for the market stream clients, and the checks that go with them.

Every frame is sent as it stands (text or binary). They carry lone surrogates
in every text field, NaN/Infinity literals and overflowing numbers, booleans
as prices, nesting deeper than the JSON decoder follows, frames of about 1 MB,
binary frames and messages with their keys missing. After each one a good
tick (``good_tick(i)``) must still come through with exact values.
"""

from __future__ import annotations

import asyncio
import json
import math

__all__ = ["HOSTILE", "GOOD", "TOKEN", "echoes", "good_tick", "deliver", "texts", "finite_fields", "leaks", "no_cpp_names"]

GOOD = "GOOD"
_S = "\\ud800"  # a lone surrogate, as a JSON escape
_T = "\\udcff"

_DEEP = 3000

HOSTILE: list[str | bytes] = [
    # lone surrogates in every text field
    '{"type": "error", "message": "%s"}' % _S,
    '{"type": "%s", "message": "%s"}' % (_S, _S),
    '{"type": "market_ticks", "ticks": {"%s": {"price": 1.5, "symbol": "%s", "market_state": "%s", "st": "%s"}}}'
    % (_S, _T, _S, _S),
    '{"type": "market_ticks", "ticks": {"SURR": {"price": "%s", "bid": "%s", "ask": "%s", "volume": "%s"}}}'
    % (_S, _S, _S, _S),
    '{"type": "market_prices", "prices": {"%s": 2.0, "P2": "%s"}, "bid": {"%s": "%s"}, "ask": {"P2": "%s"}}'
    % (_S, _S, _S, _S, _S),
    '{"type": "hb", "prices": {"%s": 3.0}, "bid": "%s", "ask": "%s"}' % (_S, _S, _S),
    '{"type": "kline", "symbol": "%s", "kline": {"close": "%s", "volume": "%s", "high": "%s", "timestamp": "%s"}}'
    % (_S, _S, _S, _S, _S),
    '{"type": "subscribeResponse", "status": "%s", "requestId": "%s", "subscriptionKey": "%s"}' % (_S, _S, _S),
    '{"type": "subscribeResponse", "status": "success", "subscriptionKey": "%s"}' % _S,
    '{"type": "ping", "timestamp": "%s"}' % _S,
    '{"%s": "%s"}' % (_S, _S),
    # non-finite numbers
    '{"type": "market_ticks", "ticks": {"NANX": {"price": NaN, "high": Infinity, "low": -Infinity, "bid": NaN}}}',
    '{"type": "market_ticks", "ticks": {"INFX": {"last": Infinity}, "BIGX": {"price": 1e999}, '
    '"TXTX": {"price": "inf"}, "HIX": {"price": 5.0, "high": "NaN", "low": -1e999, "ask": -Infinity}}}',
    '{"type": "market_prices", "prices": {"NANX": NaN, "INFX": Infinity, "NEGX": -Infinity, "BIGX": 1e999, '
    '"TXTX": "nan"}, "bid": {"NANX": NaN}}',
    '{"type": "market_prices", "prices": {"OKX": 7.0}, "bid": {"OKX": NaN}, "ask": {"OKX": Infinity}}',
    '{"type": "kline", "kline": {"symbol": "KNAN", "close": "inf", "high": "NaN", "low": -1e999}}',
    '{"type": "kline", "kline": {"symbol": "KNAN", "close": NaN}}',
    '{"type": "kline", "kline": {"symbol": "KNAN", "close": "NaN"}}',
    '{"type": "kline", "kline": {"symbol": "KNAN", "close": -1e999}}',
    '{"type": "kline", "kline": {"symbol": "KNAN", "close": 5.0, "high": Infinity, "low": "-inf"}}',
    '{"type": "ping", "timestamp": NaN}',
    '{"type": "ping", "timestamp": Infinity}',
    # booleans as prices
    '{"type": "market_ticks", "ticks": {"BOOLX": {"price": true, "last": false, "bid": true, "ask": false}}}',
    '{"type": "market_prices", "prices": {"BOOLX": true, "BOOLY": false}, "bid": {"BOOLX": true}}',
    '{"type": "kline", "kline": {"symbol": "BOOLK", "close": true, "high": false}}',
    # nesting deeper than the decoder follows
    "[" * _DEEP + "]" * _DEEP,
    '{"type": "market_ticks", "ticks": ' + '{"a": ' * _DEEP + "1" + "}" * _DEEP + "}",
    '{"type": "market_ticks", "ticks": {"DEEP": {"price": 1.0, "x": ' + "[" * _DEEP + "]" * _DEEP + "}}}",
    # frames of about 1 MB
    '{"type": "market_ticks", "ticks": {"PAD": {"price": 9.5, "pad": "' + "x" * 1_000_000 + '"}}}',
    '{"type": "error", "message": "' + "y" * 1_000_000 + '"}',
    '"' + "z" * 1_000_000,
    # binary frames
    b"\x00\xff\xfe binary",
    b'{"type": "market_ticks", "ticks": {"BINX": {"price": NaN}}}',
    # missing keys and values of the wrong kind
    "{}",
    "null",
    "42",
    '"text"',
    "not json at all",
    '{"type": "market_ticks"}',
    '{"type": "market_ticks", "ticks": {"MISS": {}}}',
    '{"type": "market_ticks", "ticks": [1, 2]}',
    '{"type": "market_prices"}',
    '{"type": "market_prices", "prices": [1]}',
    '{"type": "hb"}',
    '{"type": "kline"}',
    '{"type": "kline", "kline": [1]}',
    '{"type": "error"}',
    '{"type": "ping"}',
    '{"type": "subscribeResponse"}',
    '{"type": null}',
]


TOKEN = "SECRET-5c2e9a7d41b3f680"


def echoes(token: str) -> list[str]:
    """Frames of a server echoing the token: after "token=", bare, and at the end of a
    long text (which the socket library shortens in its debug log, cutting "token=" off)."""
    return [
        json.dumps({"type": "error", "message": f"you sent /ws/market?token={token}"}),
        json.dumps({"type": "error", "message": f"invalid credentials {token}"}),
        json.dumps({"type": "note", "text": "x" * 300 + "token=" + token}),
        json.dumps({"type": token, "message": token}),
    ]


def good_tick(i: int) -> tuple[str, float, float, float]:
    """The good tick sent after hostile frame i: (frame text, price, bid, ask)."""
    price = 100.0 + i * 0.25
    bid, ask = price - 0.125, price + 0.125
    frame = json.dumps({"type": "market_ticks", "ticks": {GOOD: {"price": price, "bid": bid, "ask": ask}}})
    return frame, price, bid, ask


async def deliver(server, i: int, seen: list):
    """Send good tick i until a tick of it shows up in `seen` (a client that reconnects
    after a binary frame loses what was sent meanwhile); that tick."""
    text, price, _, _ = good_tick(i)
    for _ in range(50):
        server.send(text)
        for _ in range(20):
            hit = next((t for t in seen if t.symbol == GOOD and t.price == price), None)
            if hit is not None:
                return hit
            await asyncio.sleep(0.025)
    raise AssertionError(f"good tick {i} never arrived")


def texts(records, server_side: bool = False) -> list[str]:
    """The messages of log records and the texts of errors attached to them; the test
    server's own records ("websockets.server") left out unless `server_side`."""
    kept = [r for r in records if server_side or not r.name.startswith("websockets.server")]
    return [r.getMessage() for r in kept] + [str(r.exc_info[1]) for r in kept if r.exc_info]


def finite_fields(tick, names=("price", "bid", "ask", "high", "low")) -> bool:
    """Whether every price field of a tick that holds a number is finite."""
    for name in names:
        v = getattr(tick, name, None)
        if isinstance(v, float) and not math.isfinite(v):
            return False
    return True


def leaks(text: str, token: str, run: int = 8) -> bool:
    """Whether `text` holds the token or any run of `run` of its consecutive characters."""
    return any(token[i : i + run] in text for i in range(max(1, len(token) - run + 1)))


def no_cpp_names(texts) -> list[str]:
    """The texts that name a C++ exception (empty when none does)."""
    return [t for t in texts if "std::" in t]
