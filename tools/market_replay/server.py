"""The replay server: backend and PSX Terminal routes on one loopback port.

One ``websockets`` server answers everything. WebSocket handshakes go to the
two stream routes; every other request is answered from ``process_request``
as plain HTTP. The ``websockets`` request parser reads only GET requests
without a body, so :class:`_HTTPConnection` reads the method and body of any
other request itself and hands the parser the same request as a GET.

Routes (``X-Talvex-Token`` is required on the backend and control routes when
the replay has a token; the PSX Terminal routes are public, like the service
they stand in for):

- backend: GET /market/status, GET and POST /orders, GET /orders/executions,
  GET /bots/<bot_id>/state, POST /portfolio/update, GET /portfolio/valuation,
  POST /telemetry/events, /telemetry/cycles, /telemetry/intraday;
- streams: /ws/market and /ws/account_updates/me (``token`` query parameter);
- PSX Terminal: /symbols, /ticks/<REG|IDX>/<symbol>, /fundamentals/<symbol>,
  /klines/<symbol>/<timeframe>, /companies/<symbol>, /dividends/<symbol>,
  /stats/sectors, /stats/<market>, each answering {"success": ..., "data": ...};
- control (tests): GET /_control/state and POST /_control/<action>, the same
  actions as the control methods of :class:`MarketReplay`.

Time: the session's virtual clock runs ``speed`` times faster than the wall
clock, from the wall time at start. A tick step falls due every
``TICK_STEP_S / speed`` wall seconds; while the market is closed due steps
pass without trades. At speed 1 a heartbeat ("hb") goes out every 30 s; at
any other speed prices go out only as "market_ticks" entries stamped with the
virtual time, and pulses only on demand (:meth:`MarketReplay.send_pulse`).
"""

from __future__ import annotations

import asyncio
import copy
import hmac
import http
import inspect
import itertools
import json
import logging
import math
import os
import re
import time
from collections import deque
from concurrent.futures import Future
from datetime import datetime, timezone
from typing import Any, Callable
from urllib.parse import parse_qs, unquote, urlsplit
from zoneinfo import ZoneInfo

from websockets.asyncio.server import ServerConnection, serve
from websockets.datastructures import Headers
from websockets.http11 import Response
from websockets.protocol import State

from talvex.utils.bourseclock import PSXMarketHours

from .session import TICK_STEP_S, TIMEFRAMES, INDEX_BASES, SyntheticSession

__all__ = ["MARKET_STATES", "MarketReplay"]

log = logging.getLogger("market_replay")

PKT = ZoneInfo("Asia/Karachi")
#: Market states the replay can be put in.
MARKET_STATES = ("open", "closed", "timetable")
# Speeds at or above this leave less than a wall microsecond per 15-second step.
MAX_SPEED = 1e7
_PING_EVERY_S = 30.0
_HB_EVERY_S = 30.0
_MAX_POLL_S = 0.25
_MAX_BODY = 4 * 1024 * 1024
_MAX_HEAD = 64 * 1024
_MAX_LOG = 10_000
_MAX_BACKLOG = 8 * 1024 * 1024
_DEFAULT_CASH = 1_000_000.0
_TERMINAL_MARKETS = ("REG", "FUT", "ODL", "BNB", "IDX")
_STATUS_TEXTS = {
    "open": ("OPN", "Market Open"),
    "pre_market": ("PRE", "Pre-Market"),
    "post_market": ("POS", "Post-Market"),
    "closed": ("CLS", "Market Closed"),
    "weekend": ("CLS", "Market Closed (Weekend)"),
}


class _HTTPConnection(ServerConnection):
    """A connection that may carry a plain HTTP request with a body.

    The first request head is read here. A GET without a body passes through
    unchanged (WebSocket handshakes among them). Any other request has its
    body read (``Content-Length`` only) and is handed on as a GET of the same
    target; ``http_method`` and ``http_body`` keep what was sent, and
    ``http_error`` holds the status to answer when the body cannot be read.
    """

    http_method = "GET"
    http_body = b""
    http_error: tuple[int, str] | None = None
    _passthrough = False
    _buffer: bytearray | None = None

    def data_received(self, data: bytes) -> None:
        if self._passthrough:
            super().data_received(data)
            return
        if self._buffer is None:
            self._buffer = bytearray()
        self._buffer += data
        end = self._buffer.find(b"\r\n\r\n")
        if end < 0:
            if len(self._buffer) > _MAX_HEAD:
                self._pass_on(bytes(self._buffer))  # the parser refuses it
            return
        lines = bytes(self._buffer[:end]).split(b"\r\n")
        method, _, target = lines[0].partition(b" ")
        kept, length, chunked = [], None, False
        for line in lines[1:]:
            name = line.partition(b":")[0].strip().lower()
            if name == b"content-length":
                length = line.partition(b":")[2].strip()
            elif name == b"transfer-encoding":
                chunked = True
            else:
                kept.append(line)
        if method == b"GET" and length is None and not chunked:
            self._pass_on(bytes(self._buffer))
            return
        body = b""
        if chunked:
            self.http_error = (411, "a Content-Length body is required")
        elif length is not None:
            if not length.isdigit() or int(length) > _MAX_BODY:
                self.http_error = (413, "request body too large")
            else:
                size = int(length)
                body = bytes(self._buffer[end + 4:end + 4 + size])
                if len(body) < size:
                    return  # wait for the rest of the body
        self.http_method = method.decode("ascii", "replace")
        self.http_body = body
        self._pass_on(b"\r\n".join([b"GET " + target] + kept) + b"\r\n\r\n")

    async def handshake(self, *args: Any, **kwargs: Any) -> None:
        await super().handshake(*args, **kwargs)
        if self.protocol.state is State.OPEN:
            return
        # A plain HTTP answer: the server aborts the connection next, which
        # would drop whatever the transport has not written yet.
        deadline = self.loop.time() + 10.0
        while (self.transport.get_write_buffer_size() and not self.transport.is_closing()
               and self.loop.time() < deadline):
            await asyncio.sleep(0.005)

    def _pass_on(self, data: bytes) -> None:
        self._passthrough = True
        self._buffer = None
        super().data_received(data)


class _HTTPError(Exception):
    def __init__(self, status: int, detail: str, **extra: Any) -> None:
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.extra = extra


def _response(status: int, payload: Any, headers: dict[str, str] | None = None) -> Response:
    body = json.dumps(payload).encode()
    h = Headers()
    h["Content-Type"] = "application/json"
    h["Content-Length"] = str(len(body))
    h["Connection"] = "close"
    for k, v in (headers or {}).items():
        h[k] = v
    return Response(status, http.HTTPStatus(status).phrase, h, body)


def _iso(dt: datetime) -> str:
    return dt.isoformat()


_FRACTION = re.compile(r"(\.\d+)")


def _read_time(text: str) -> datetime:
    """An ISO 8601 time as a backend may write it ("Z", any number of fraction
    digits, read to the microsecond), aware (UTC when it names no offset); the
    same on every Python version. ValueError when it is not one."""
    text = text.strip()
    if text[-1:] in ("Z", "z"):
        text = text[:-1] + "+00:00"
    text = _FRACTION.sub(lambda m: (m.group(1) + "000000")[:7], text, count=1)
    when = datetime.fromisoformat(text)
    return when if when.tzinfo is not None else when.replace(tzinfo=timezone.utc)


def _optional_finite(value: Any) -> float | None:
    """``value`` as a float when it is a finite number (not a flag), else None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


def _finite(value: Any, name: str) -> float:
    number = _optional_finite(value)
    if number is None:
        raise _HTTPError(422, f"'{name}' must be a finite number")
    return number


def _int_param(query: dict[str, list[str]], name: str, default: int) -> int:
    raw = query.get(name, [None])[-1]
    if raw is None or raw == "":
        return default
    try:
        value = int(raw)
    except ValueError:
        raise _HTTPError(422, f"'{name}' must be an integer") from None
    if value < 0:
        raise _HTTPError(422, f"'{name}' must not be negative")
    return value


def _redact(target: str) -> str:
    return re.sub(r"(token=)[^&]*", r"\1***", target)


class _Ledger:
    """What the replay's backend holds about one bot."""

    def __init__(self) -> None:
        self.cash = _DEFAULT_CASH
        self.initial_cash = _DEFAULT_CASH
        self.positions: dict[str, dict[str, float]] = {}  # symbol -> {"quantity", "avg_price"}
        self.status = "idle"
        self.updated_at: str | None = None
        self.last_update: dict | None = None
        # The valuation the engine last posted (POST /portfolio/update): answered
        # as it stands until the replay's own order book changes the bot's holdings.
        self.posted: dict | None = None


def _position_rows(raw: Any) -> list[tuple[str, dict]]:
    """(upper-case symbol, row) of positions as the engine posts them: a list of rows or a symbol map."""
    if raw is not None and not isinstance(raw, (list, dict)):
        raise _HTTPError(422, "'positions' must be a list or an object")
    rows = raw.items() if isinstance(raw, dict) else ((None, r) for r in (raw or []))
    out = []
    for key, row in rows:
        if not isinstance(row, dict):
            raise _HTTPError(422, "'positions' entries must be objects")
        symbol = row.get("symbol", key)
        if not isinstance(symbol, str) or not symbol:
            raise _HTTPError(422, "every position needs a 'symbol'")
        out.append((symbol.upper(), row))
    return out


def _read_positions(raw: Any) -> dict[str, dict[str, float]]:
    """Positions as the engine posts them: a list of rows or a symbol map."""
    out: dict[str, dict[str, float]] = {}
    for symbol, row in _position_rows(raw):
        qty = row.get("quantity", row.get("qty"))
        avg = row.get("avg_price", row.get("avg_cost", 0.0))
        out[symbol] = {"quantity": _finite(qty, "quantity"), "avg_price": _finite(avg, "avg_price")}
    return out


def _posted_valuation(body: dict, when: str) -> dict:
    """The valuation answer of a portfolio update: its figures and positions as posted,
    each position with the mark and value the engine gave it (its average price
    when it gave none)."""
    rows = []
    for symbol, row in _position_rows(body.get("positions")):
        qty = _finite(row.get("quantity", row.get("qty")), "quantity")
        avg = _finite(row.get("avg_price", row.get("avg_cost", 0.0)), "avg_price")
        mark = next((v for v in (_optional_finite(row.get(k)) for k in ("market_price", "current_price", "last_price"))
                     if v is not None), avg)
        value = _optional_finite(row.get("market_value"))
        rows.append({"symbol": symbol, "quantity": qty, "avg_price": avg, "market_price": mark,
                     "market_value": round(qty * mark, 2) if value is None else value})
    cash = _finite(body.get("cash"), "cash")
    equity = _finite(body.get("equity"), "equity")
    positions_value = _optional_finite(body.get("positions_value"))
    stamp = body.get("timestamp")
    return {
        "timestamp": stamp if isinstance(stamp, str) and stamp else when,
        "equity": equity,
        "cash": cash,
        "positions_value": round(sum(r["market_value"] for r in rows), 2) if positions_value is None
        else positions_value,
        "positions": rows,
    }


class MarketReplay:
    """The local market replay: a stand-in backend and PSX Terminal service.

    Start it with :meth:`start` on a running event loop (or through the
    command ``python -m tools.market_replay``) and stop it with :meth:`close`.
    The control methods (``set_market``, ``push_account_update``,
    ``queue_order``, ``set_bot_state``, ``drop_market``, ``refuse_market``, ``send_malformed``,
    ``send_pulse``, ``send_error``, ``send_ping``, ``fail_next``, ``state``)
    may be called from any thread: from another thread they run on the
    server's loop and wait for it; on the loop they run at once.

    ``clock`` is the wall clock (epoch seconds); tests pass a fake one to move
    the virtual time without waiting. ``start_time`` fixes the virtual time
    of the session's opening (default: the wall time at start).
    ``start_after`` (epoch seconds) continues an earlier session's clock: the
    session opens at the first tick step after it, or at the wall time at
    start when that is later, so every tick is stamped after it (a bot whose
    books hold fills of an earlier replay keeps them in time order).
    """

    def __init__(
        self,
        *,
        host: str = "127.0.0.1",
        port: int = 0,
        speed: float = 60.0,
        seed: int = 7,
        token: str | None = None,
        market: str = "open",
        clock: Callable[[], float] = time.time,
        start_time: float | None = None,
        start_after: float | None = None,
    ) -> None:
        if not isinstance(speed, (int, float)) or isinstance(speed, bool) or not (0 < speed < MAX_SPEED):
            raise ValueError(f"speed must be a number above 0 and below {MAX_SPEED:,.0f}, not {speed!r}")
        if market not in MARKET_STATES:
            raise ValueError(f"market must be one of {', '.join(MARKET_STATES)}")
        if token is not None and not token:
            raise ValueError("token must not be empty (pass None to accept any)")
        if start_time is not None and start_after is not None:
            raise ValueError("start_time and start_after exclude each other")
        for name, value in (("start_time", start_time), ("start_after", start_after)):
            if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float))
                                      or not math.isfinite(value) or value < 0):
                raise ValueError(f"{name} must be epoch seconds, not {value!r}")
        self.host = host
        self.port = port
        self.speed = float(speed)
        self.seed = int(seed)
        self.token = token
        self.market = market
        self.clock = clock
        self._start_time = start_time
        self._start_after = start_after
        self.session: SyntheticSession | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: Any = None
        self._ticker: asyncio.Task | None = None
        self._tasks: set[asyncio.Task] = set()
        self._wall0 = 0.0
        self._last_ping = 0.0
        self._last_hb = 0.0
        self._market_ws: set[Any] = set()
        self._account_ws: dict[Any, str | None] = {}
        self._failures: deque[tuple[int, str | None]] = deque()
        self._short_page: list[int] | None = None  # [answers to let pass first, rows to leave out]
        self._ids = itertools.count(1)
        # Order and execution ids name the replay process that made them (its
        # start, to the microsecond, and its pid), so that a replay started after
        # another (--start-after, for a bot that continues) never reuses an id.
        self._id_prefix = f"{time.time_ns() // 1000:x}{os.getpid():x}"
        self.orders: list[dict] = []
        self.executions: list[dict] = []
        self._execution_times: dict[str, datetime] = {}  # by id, where restamped with its time
        self.ledgers: dict[str, _Ledger] = {}
        self.telemetry: dict[str, list[dict]] = {"events": [], "cycles": [], "intraday": []}
        self.requests: list[dict] = []
        self.received: list[Any] = []  # messages the stream clients sent (pongs)
        self._refuse_code: int | None = None  # market sockets are accepted, then closed with it

    # ------------------------------------------------------------ lifecycle
    @property
    def url(self) -> str:
        """Base URL of the REST routes, e.g. ``http://127.0.0.1:PORT``."""
        return f"http://{self._netloc}"

    @property
    def ws_url(self) -> str:
        """Base URL of the stream routes, e.g. ``ws://127.0.0.1:PORT``."""
        return f"ws://{self._netloc}"

    @property
    def _netloc(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    async def start(self) -> "MarketReplay":
        """Listen and start the session's clock; answers self."""
        self._loop = asyncio.get_running_loop()
        self._wall0 = self.clock()
        start = self._wall0 if self._start_time is None else self._start_time
        anchor = int(start) - int(start) % TICK_STEP_S
        if self._start_after is not None:
            after = int(math.floor(self._start_after))
            anchor = max(anchor, after - after % TICK_STEP_S + TICK_STEP_S)
        self.session = SyntheticSession(self.seed, anchor)
        self._last_ping = self._last_hb = self._wall0
        self._server = await serve(
            self._handle_ws,
            self.host,
            self.port,
            process_request=self._process_request,
            create_connection=_HTTPConnection,
            ping_interval=None,
            logger=log,
        )
        self.port = next(iter(self._server.sockets)).getsockname()[1]
        self._ticker = asyncio.create_task(self._run_ticker(), name="market-replay-ticker")
        log.info("market replay listening on %s (speed %s, seed %s)", self.url, self.speed, self.seed)
        return self

    async def close(self) -> None:
        """Stop the clock, close every connection and stop listening."""
        if self._ticker is not None:
            self._ticker.cancel()
            await asyncio.gather(self._ticker, return_exceptions=True)
            self._ticker = None
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)

    # ---------------------------------------------------------------- clock
    def virtual_time(self) -> float:
        """The session's virtual time now, epoch seconds."""
        assert self.session is not None, "replay not started"
        return self.session.anchor_s + (self.clock() - self._wall0) * self.speed

    def _due_steps(self) -> int:
        assert self.session is not None
        return max(0, int((self.virtual_time() - self.session.anchor_s) // TICK_STEP_S))

    def _advance(self) -> int:
        """Run every due step and send its "market_ticks"; answers the count.

        Called by the ticker and before every answer, so that REST answers
        and the stream agree on the latest trade whichever comes first.
        """
        session = self.session
        assert session is not None
        made = 0
        while session.steps < self._due_steps():
            if not self.is_open():
                session.steps = self._due_steps()  # no trading while closed
                break
            self._broadcast(self._market_ws, {"type": "market_ticks", "ticks": session.step()})
            made += 1
        if made:
            self._execute_queued()
        return made

    async def _run_ticker(self) -> None:
        assert self.session is not None
        while True:
            try:
                self._tick_once()
            except Exception:  # keep the clock running; the fault is in the log
                log.exception("market replay ticker step failed")
            next_due = self.session.anchor_s + (self.session.steps + 1) * TICK_STEP_S
            wait = (next_due - self.virtual_time()) / self.speed
            await asyncio.sleep(min(_MAX_POLL_S, max(0.0, wait)))

    def _tick_once(self) -> None:
        assert self.session is not None
        self._advance()
        now = self.clock()
        if now - self._last_ping >= _PING_EVERY_S:
            self._last_ping = now
            self._broadcast(self._market_ws, {"type": "ping", "timestamp": int(now * 1000)})
        if self.speed == 1.0 and now - self._last_hb >= _HB_EVERY_S and self.is_open():
            self._last_hb = now
            self._broadcast(self._market_ws, {"type": "hb", **self.session.price_maps()})

    # --------------------------------------------------------------- market
    def _now_pkt(self) -> datetime:
        return datetime.fromtimestamp(self.clock(), PKT)

    def is_open(self) -> bool:
        """Whether the replay's market is open now."""
        if self.market == "timetable":
            return bool(PSXMarketHours.is_market_open(self._now_pkt()))
        return self.market == "open"

    def market_status(self) -> dict:
        """The "/market/status" answer."""
        now = self._now_pkt()
        weekend = bool(PSXMarketHours.is_weekend(now))
        if self.market == "timetable":
            word = PSXMarketHours.get_trading_status(now)
            is_open = word == "open"
            can_trade = bool(PSXMarketHours.can_start_trading(now))
            pre, post = bool(PSXMarketHours.is_pre_market(now)), bool(PSXMarketHours.is_post_market(now))
        elif self.market == "open":
            word, is_open, can_trade, weekend, pre, post = "open", True, True, False, False, False
        else:
            word = "weekend" if weekend else "closed"
            is_open, can_trade = False, False
            pre, post = bool(PSXMarketHours.is_pre_market(now)), bool(PSXMarketHours.is_post_market(now))
        code, text = _STATUS_TEXTS[word]
        friday = now.weekday() == 4
        o = PSXMarketHours.MARKET_OPEN_TIME_FRI if friday else PSXMarketHours.MARKET_OPEN_TIME_MON_THU
        c = PSXMarketHours.MARKET_CLOSE_TIME_FRI if friday else PSXMarketHours.MARKET_CLOSE_TIME_MON_THU
        day = now.replace(second=0, microsecond=0)
        return {
            "is_open": is_open,
            "status": code,
            "status_text": text,
            "timestamp": _iso(now.replace(microsecond=0)),
            "is_weekend": weekend,
            "can_trade": can_trade,
            "can_paper_trade": is_open,
            "is_pre_market": pre,
            "is_post_market": post,
            "next_market_open": _iso(PSXMarketHours.get_next_market_open(now)),
            "session_start": None if weekend else _iso(day.replace(hour=o.hour, minute=o.minute)),
            "session_end": None if weekend else _iso(day.replace(hour=c.hour, minute=c.minute)),
        }

    def _terminal_state(self) -> str:
        return "OPN" if self.is_open() else "CLS"

    # --------------------------------------------------------- order book
    def _ledger(self, bot_id: str | None) -> _Ledger:
        return self.ledgers.setdefault(bot_id or "", _Ledger())

    def _new_order(self, body: dict) -> dict:
        assert self.session is not None
        symbol = body.get("symbol")
        if not isinstance(symbol, str) or symbol.upper() not in self.session.quotes:
            raise _HTTPError(422, f"unknown symbol: {symbol!r}")
        side = body.get("side")
        if not isinstance(side, str) or side.upper() not in ("BUY", "SELL"):
            raise _HTTPError(422, "'side' must be BUY or SELL")
        quantity = _finite(body.get("quantity"), "quantity")
        if quantity <= 0:
            raise _HTTPError(422, "'quantity' must be positive")
        order_type = body.get("order_type", "MARKET")
        if not isinstance(order_type, str) or order_type.upper() != "MARKET":
            raise _HTTPError(422, "only MARKET orders are taken")
        bot_id = body.get("bot_id")
        if bot_id is not None and not isinstance(bot_id, str):
            raise _HTTPError(422, "'bot_id' must be text")
        now = datetime.fromtimestamp(self.clock(), timezone.utc)
        scheduled = now if self.is_open() else PSXMarketHours.get_next_market_open(self._now_pkt())
        order = {
            "id": f"ord-{self._id_prefix}-{next(self._ids):06d}",
            "symbol": symbol.upper(),
            "side": side.upper(),
            "quantity": int(quantity) if quantity.is_integer() else quantity,
            "order_type": "MARKET",
            "status": "QUEUED",
            "bot_id": bot_id,
            "created_at": _iso(now),
            "submission_time": _iso(scheduled),
        }
        self.orders.append(order)
        return order

    def _execute_queued(self) -> None:
        """Fill every queued order at the last price (the market is open), all
        at one instant."""
        now = _iso(datetime.fromtimestamp(self.clock(), timezone.utc))
        for order in self.orders:
            if order["status"] == "QUEUED":
                self._execute(order, order["quantity"] - self._filled(order), "FILLED", now)

    def _filled(self, order: dict) -> Any:
        return sum(e["quantity"] for e in self.executions if e["order_id"] == order["id"])

    def _execute(self, order: dict, quantity: Any, status: str, now: str | None = None) -> dict:
        """Execute ``quantity`` of ``order`` at the last price (at ``now``, by
        default the clock's time) and give the order ``status``; answers the
        execution."""
        assert self.session is not None
        if now is None:
            now = _iso(datetime.fromtimestamp(self.clock(), timezone.utc))
        price = self.session.last_price(order["symbol"])
        order["status"] = status
        execution = {
            "id": f"exe-{self._id_prefix}-{next(self._ids):06d}",
            "order_id": order["id"],
            "symbol": order["symbol"],
            "side": order["side"],
            "quantity": quantity,
            "price": price,
            "executed_at": now,
            "bot_id": order["bot_id"],
        }
        self.executions.append(execution)
        ledger = self._ledger(order["bot_id"])
        ledger.posted = None
        pos = ledger.positions.setdefault(order["symbol"], {"quantity": 0.0, "avg_price": 0.0})
        qty = float(quantity)
        if order["side"] == "BUY":
            total = pos["quantity"] + qty
            pos["avg_price"] = (pos["avg_price"] * pos["quantity"] + price * qty) / total
            pos["quantity"] = total
            ledger.cash -= price * qty
        else:
            pos["quantity"] -= qty
            ledger.cash += price * qty
            if pos["quantity"] == 0:
                del ledger.positions[order["symbol"]]
        return execution

    def _valuation(self, ledger: _Ledger) -> dict:
        assert self.session is not None
        if ledger.posted is not None:
            return copy.deepcopy(ledger.posted)
        rows = []
        for symbol, pos in ledger.positions.items():
            quote = self.session.quotes.get(symbol)
            price = quote.last if quote is not None else pos["avg_price"]
            rows.append({"symbol": symbol, "quantity": pos["quantity"], "avg_price": pos["avg_price"],
                         "market_price": price, "market_value": round(price * pos["quantity"], 2)})
        value = round(sum(r["market_value"] for r in rows), 2)
        return {
            "timestamp": _iso(datetime.fromtimestamp(self.clock(), timezone.utc)),
            "equity": round(ledger.cash + value, 2),
            "cash": round(ledger.cash, 2),
            "positions_value": value,
            "positions": rows,
        }

    # ----------------------------------------------------- control (loop)
    def _broadcast(self, conns: Any, message: Any) -> int:
        frame = message if isinstance(message, (str, bytes)) else json.dumps(message)
        sent = 0
        for ws in list(conns):
            # A client that stopped reading misses frames rather than piling
            # them up in memory.
            if ws.transport.get_write_buffer_size() > _MAX_BACKLOG:
                continue
            self._spawn(self._send(ws, frame))
            sent += 1
        return sent

    def _spawn(self, coro: Any) -> None:
        task = asyncio.ensure_future(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    @staticmethod
    async def _send(ws: Any, frame: str | bytes) -> None:
        try:
            await ws.send(frame)
        except Exception:  # the client went away; its handler cleans up
            pass

    def _set_market(self, state: str) -> dict:
        if state not in MARKET_STATES:
            raise _HTTPError(422, f"market must be one of {', '.join(MARKET_STATES)}")
        self._advance()  # steps due so far belong to the old state
        self.market = state
        if self.is_open():
            self._execute_queued()
        return {"market": state, "is_open": self.is_open()}

    def _push_account_update(self, new_cash: Any, account_id: str | None = None) -> dict:
        _finite(new_cash, "new_cash")
        message = {"event": "ACCOUNT_UPDATE", "account_id": account_id, "new_cash": new_cash}
        conns = [ws for ws, acc in self._account_ws.items() if account_id is None or acc == account_id]
        return {"sent": self._broadcast(conns, message)}

    def _queue_order(self, **fields: Any) -> dict:
        # Filled at the next tick step while the market is open.
        return self._new_order(fields)

    def _set_bot_state(self, bot_id: str, cash: Any = None, positions: Any = None,
                       initial_cash: Any = None) -> dict:
        if not isinstance(bot_id, str) or not bot_id:
            raise _HTTPError(422, "'bot_id' must be non-empty text")
        ledger = self._ledger(bot_id)
        ledger.posted = None
        if cash is not None:
            ledger.cash = _finite(cash, "cash")
        if initial_cash is not None:
            ledger.initial_cash = _finite(initial_cash, "initial_cash")
        if positions is not None:
            ledger.positions = _read_positions(positions)
        return self._bot_state(bot_id)

    def _bot_state(self, bot_id: str) -> dict:
        ledger = self._ledger(bot_id)
        valuation = self._valuation(ledger)
        return {
            "bot_id": bot_id,
            "status": ledger.status,
            "cash": valuation["cash"],
            "equity": valuation["equity"],
            "initial_cash": ledger.initial_cash,
            "positions_value": valuation["positions_value"],
            "positions": valuation["positions"],
            "updated_at": ledger.updated_at,
        }

    def _drop_market(self, abort: bool = False) -> dict:
        conns = list(self._market_ws)
        for ws in conns:
            if abort:
                ws.transport.abort()
            else:
                self._spawn(ws.close(1001, "market replay dropped the connection"))
        return {"dropped": len(conns)}

    def _refuse_market(self, on: bool = True, code: int = 1008) -> dict:
        if isinstance(code, bool) or not isinstance(code, int) or not 1000 <= code <= 4999:
            raise _HTTPError(422, "code must be a WebSocket close code (1000-4999)")
        self._refuse_code = code if on else None
        return {"refusing": self._refuse_code is not None, "code": code}

    def _send_malformed(self, text: str = '{"type": "market_ticks", "ticks": ') -> dict:
        return {"sent": self._broadcast(self._market_ws, str(text))}

    def _send_pulse(self, kind: str = "market_prices") -> dict:
        if kind not in ("market_prices", "hb"):
            raise _HTTPError(422, "kind must be market_prices or hb")
        assert self.session is not None
        self._advance()
        return {"sent": self._broadcast(self._market_ws, {"type": kind, **self.session.price_maps()})}

    def _send_error(self, message: str = "replay error") -> dict:
        return {"sent": self._broadcast(self._market_ws, {"type": "error", "message": str(message)})}

    def _send_ping(self) -> dict:
        ts = int(self.clock() * 1000)
        return {"sent": self._broadcast(self._market_ws, {"type": "ping", "timestamp": ts}), "timestamp": ts}

    def _fill_order(self, order_id: str, quantity: Any, status: str | None = None) -> dict:
        order = next((o for o in self.orders if o["id"] == order_id), None)
        if order is None:
            raise _HTTPError(404, f"no order {order_id!r}")
        qty = _finite(quantity, "quantity")
        left = order["quantity"] - self._filled(order)
        if qty < 0 or qty > left:
            raise _HTTPError(422, f"'quantity' must be between 0 and the {left} left of the order")
        if status is None:
            status = "FILLED" if qty == left else "PARTIALLY_FILLED"
        if not isinstance(status, str) or not status:
            raise _HTTPError(422, "'status' must be non-empty text")
        if qty == 0:
            order["status"] = status
            return {"order": dict(order), "execution": None}
        execution = self._execute(order, int(qty) if qty.is_integer() else qty, status)
        return {"order": dict(order), "execution": dict(execution)}

    def _cut_page(self, rows: int, after: int = 0) -> dict:
        for name, value in (("rows", rows), ("after", after)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 0:
                raise _HTTPError(422, f"'{name}' must be a non-negative integer")
        self._short_page = [after, rows]
        return {"rows": rows, "after": after}

    def _fail_next(self, status: int = 500, count: int = 1, path: str | None = None) -> dict:
        if isinstance(status, bool) or not isinstance(status, int) or not 400 <= status <= 599:
            raise _HTTPError(422, "status must be an HTTP error status (400-599)")
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise _HTTPError(422, "count must be a positive integer")
        self._failures.extend([(status, path)] * count)
        return {"pending": len(self._failures)}

    def _state(self) -> dict:
        assert self.session is not None
        self._advance()
        return {
            "market": self.market,
            "is_open": self.is_open(),
            "speed": self.speed,
            "seed": self.seed,
            "steps": self.session.steps,
            "virtual_time_ms": int(self.virtual_time() * 1000),
            "prices": {s: q.last for s, q in self.session.quotes.items()},
            "market_connections": len(self._market_ws),
            "account_connections": len(self._account_ws),
            "orders": [dict(o) for o in self.orders],
            "executions": [dict(e) for e in self.executions],
            "telemetry": {k: len(v) for k, v in self.telemetry.items()},
            "pending_failures": len(self._failures),
        }

    # -------------------------------------------------- control (any thread)
    def _call(self, fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        loop = self._loop
        if loop is None:
            raise RuntimeError("market replay not started")
        try:
            on_loop = asyncio.get_running_loop() is loop
        except RuntimeError:
            on_loop = False
        if on_loop:
            return self._unwrap(fn, *args, **kwargs)
        done: Future = Future()

        def run() -> None:
            try:
                done.set_result(self._unwrap(fn, *args, **kwargs))
            except BaseException as exc:  # handed to the caller's thread
                done.set_exception(exc)

        loop.call_soon_threadsafe(run)
        return done.result(10)

    @staticmethod
    def _unwrap(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        try:
            return fn(*args, **kwargs)
        except _HTTPError as exc:
            raise ValueError(exc.detail) from None

    def set_market(self, state: str) -> dict:
        """Put the market "open", "closed" or on the PSX "timetable"."""
        return self._call(self._set_market, state)

    def push_account_update(self, new_cash: float, account_id: str | None = None) -> int:
        """Send an "ACCOUNT_UPDATE" to the account sockets (of ``account_id``,
        or all); answers how many got it."""
        return self._call(self._push_account_update, new_cash, account_id)["sent"]

    def queue_order(self, symbol: str, side: str, quantity: float, bot_id: str | None = None) -> dict:
        """Queue a market order as if a client had posted it; answers the order."""
        return self._call(self._queue_order, symbol=symbol, side=side, quantity=quantity, bot_id=bot_id)

    def restamp_executions(self, stamp: Callable[[dict], Any]) -> list[dict]:
        """Write each execution's "executed_at" as ``stamp(execution)`` gives it
        (a backend's own way of writing times): the text, or (text, aware
        datetime) for a text this Python's fromisoformat may not read, which
        the executions route then filters by that time; answers the executions."""
        def restamp() -> list[dict]:
            for execution in self.executions:
                written = stamp(dict(execution))
                if isinstance(written, tuple):
                    written, self._execution_times[execution["id"]] = written
                else:
                    self._execution_times.pop(execution["id"], None)
                execution["executed_at"] = written
            return [dict(e) for e in self.executions]
        return self._call(restamp)

    def set_bot_state(self, bot_id: str, *, cash: float | None = None, positions: Any = None,
                      initial_cash: float | None = None) -> dict:
        """Set what "/bots/<bot_id>/state" reports; answers that state."""
        return self._call(self._set_bot_state, bot_id, cash, positions, initial_cash)

    def drop_market(self, abort: bool = False) -> int:
        """Close every market socket (``abort``: drop TCP without a close frame)."""
        return self._call(self._drop_market, abort)["dropped"]

    def refuse_market(self, on: bool = True, code: int = 1008) -> bool:
        """Accept new market sockets and close them at once with ``code``
        (1008: a refused token) while ``on``; answers whether it refuses."""
        return self._call(self._refuse_market, on, code)["refusing"]

    def send_malformed(self, text: str = '{"type": "market_ticks", "ticks": ') -> int:
        """Send a frame that is not valid JSON to every market socket."""
        return self._call(self._send_malformed, text)["sent"]

    def send_pulse(self, kind: str = "market_prices") -> int:
        """Send a price pulse ("market_prices" or "hb") with the latest prices."""
        return self._call(self._send_pulse, kind)["sent"]

    def send_error(self, message: str = "replay error") -> int:
        """Send an "error" message to every market socket."""
        return self._call(self._send_error, message)["sent"]

    def send_ping(self) -> int:
        """Send a "ping" to every market socket now."""
        return self._call(self._send_ping)["sent"]

    def fill_order(self, order_id: str, quantity: float, status: str | None = None) -> dict:
        """Execute ``quantity`` of the order ``order_id`` now, at the last price,
        whatever the market (0: none), and give the order ``status`` (by default
        "FILLED" once nothing is left of it, else "PARTIALLY_FILLED"); answers
        the order and the execution. An order no longer "QUEUED" is left to
        these calls: the open fills only queued orders."""
        return self._call(self._fill_order, order_id, quantity, status)

    def cut_page(self, rows: int, after: int = 0) -> dict:
        """Leave the last ``rows`` rows out of one answer of the executions route,
        the one after ``after`` more answers, as a backend that cuts a page short
        though more rows exist."""
        return self._call(self._cut_page, rows, after)

    def fail_next(self, status: int = 500, count: int = 1, path: str | None = None) -> int:
        """Answer the next ``count`` REST requests (under ``path``, or any)
        with ``status``; answers how many failures are pending."""
        return self._call(self._fail_next, status, count, path)["pending"]

    def state(self) -> dict:
        """A snapshot: market, clock, prices, connections, orders, executions."""
        return self._call(self._state)

    # ------------------------------------------------------------- streams
    async def _handle_ws(self, ws: ServerConnection) -> None:
        parts = urlsplit(ws.request.path)
        if parts.path == "/ws/market":
            if self._refuse_code is not None:
                await ws.close(self._refuse_code, "market replay refuses the connection")
                return
            self._market_ws.add(ws)
            registry: Any = self._market_ws
        else:
            account = parse_qs(parts.query).get("account_id", [None])[-1]
            self._account_ws[ws] = account
            registry = self._account_ws
        try:
            async for message in ws:
                if len(self.received) < _MAX_LOG:
                    self.received.append(message)
        except Exception:
            pass  # a lost client is no error of the replay
        finally:
            if isinstance(registry, set):
                registry.discard(ws)
            else:
                registry.pop(ws, None)

    # ------------------------------------------------------------- requests
    def _authorised(self, headers: Any, given: str | None = None) -> bool:
        if self.token is None:
            return True
        if given is None:
            sent = headers.get_all("X-Talvex-Token")
            if len(sent) != 1:
                return False
            given = sent[0]
        return hmac.compare_digest(given.encode(), self.token.encode())

    async def _process_request(self, connection: _HTTPConnection, request: Any) -> Response | None:
        parts = urlsplit(request.path)
        path = parts.path
        query = parse_qs(parts.query, keep_blank_values=True)
        method = connection.http_method
        if len(self.requests) < _MAX_LOG:
            self.requests.append({"method": method, "path": _redact(request.path)})
        if path in ("/ws/market", "/ws/account_updates/me"):
            if method != "GET":
                return _response(405, {"detail": "method not allowed"})
            if not self._authorised(None, query.get("token", [""])[-1]):
                return _response(403, {"detail": "invalid token"})
            return None  # the WebSocket handshake goes on
        try:
            if connection.http_error is not None:
                raise _HTTPError(*connection.http_error)
            status, payload = self._route(method, path, query, request.headers, connection.http_body)
            return _response(status, payload)
        except _HTTPError as exc:
            terminal = exc.extra.pop("terminal", False)
            payload = {"success": False, "message": exc.detail} if terminal else {"detail": exc.detail}
            return _response(exc.status, payload, exc.extra.get("headers"))
        except Exception:
            log.exception("replay route failed: %s %s", method, _redact(request.path))
            return _response(500, {"detail": "internal error"})

    def _route(self, method: str, path: str, query: dict, headers: Any, body: bytes) -> tuple[int, Any]:
        assert self.session is not None
        for pattern, methods, kind, handler in self._routes:
            match = pattern.fullmatch(path)
            if match is None:
                continue
            if method not in methods:
                raise _HTTPError(405, "method not allowed", terminal=kind == "terminal")
            if kind != "terminal" and not self._authorised(headers):
                raise _HTTPError(401, "invalid token")
            if kind != "control" and self._failures:
                status, prefix = self._failures[0]
                if prefix is None or path.startswith(prefix):
                    self._failures.popleft()
                    extra = {"headers": {"Retry-After": "1"}} if status == 429 else {}
                    raise _HTTPError(status, "injected failure", terminal=kind == "terminal", **extra)
            self._advance()
            data = None
            if method == "POST":
                try:
                    data = json.loads(body.decode("utf-8")) if body else {}
                except (UnicodeDecodeError, ValueError):
                    raise _HTTPError(400, "invalid JSON body") from None
                if not isinstance(data, dict):
                    raise _HTTPError(422, "the body must be a JSON object")
            args = {k: unquote(v) for k, v in match.groupdict().items()}
            result = handler(self, method=method, query=query, body=data, **args)
            if kind == "terminal":
                return 200, {"success": True, "data": result}
            return result if isinstance(result, tuple) else (200, result)
        raise _HTTPError(404, "not found")

    # backend -------------------------------------------------------------
    def _r_market_status(self, **_: Any) -> dict:
        return self.market_status()

    def _r_orders(self, method: str, query: dict, body: dict | None, **_: Any) -> Any:
        if method == "POST":
            order = self._queue_order(**{k: body.get(k) for k in ("symbol", "side", "quantity", "bot_id")},
                                      order_type=body.get("order_type", "MARKET"))
            return {**order, "status": "queued"}
        status = query.get("status", [None])[-1]
        bot_id = query.get("bot_id", [None])[-1]
        limit = _int_param(query, "limit", 100)
        rows = [o for o in self.orders
                if (not status or o["status"] == status.upper()) and (bot_id is None or o["bot_id"] == bot_id)]
        return {"orders": rows[:limit], "count": len(rows[:limit])}

    def _r_executions(self, query: dict, **_: Any) -> list:
        since_text = query.get("since", [None])[-1]
        since = None
        if since_text:
            try:
                since = _read_time(since_text)
            except ValueError:
                raise _HTTPError(422, "'since' must be an ISO 8601 date-time") from None
        limit = _int_param(query, "limit", 100)
        offset = _int_param(query, "offset", 0)
        bot_id = query.get("bot_id", [None])[-1]
        rows = [e for e in self.executions
                if (since is None or self._execution_time(e) > since)
                and (bot_id is None or e["bot_id"] == bot_id)]
        page = rows[offset:offset + limit]
        if self._short_page is not None:
            if self._short_page[0] > 0:
                self._short_page[0] -= 1
            else:
                page = page[:max(0, len(page) - self._short_page[1])]
                self._short_page = None
        return [{k: e[k] for k in ("id", "order_id", "symbol", "side", "quantity", "price", "executed_at")}
                for e in page]

    def _execution_time(self, execution: dict) -> datetime:
        at = self._execution_times.get(execution["id"])
        return at if at is not None else _read_time(execution["executed_at"])

    def _r_bot_state(self, bot_id: str, **_: Any) -> dict:
        return self._bot_state(bot_id)

    def _r_portfolio_update(self, body: dict, **_: Any) -> dict:
        bot_id = body.get("bot_id")
        if bot_id is not None and not isinstance(bot_id, str):
            raise _HTTPError(422, "'bot_id' must be text")
        now = _iso(datetime.fromtimestamp(self.clock(), timezone.utc))
        posted = _posted_valuation(body, now)
        positions = _read_positions(body.get("positions"))
        initial_cash = None if body.get("initial_cash") is None else _finite(body["initial_cash"], "initial_cash")
        ledger = self._ledger(bot_id)
        ledger.cash = posted["cash"]
        ledger.positions = positions
        if initial_cash is not None:
            ledger.initial_cash = initial_cash
        ledger.status = str(body.get("status") or ledger.status)
        ledger.updated_at = now
        ledger.last_update = body
        ledger.posted = posted
        return {"ok": True}

    def _r_valuation(self, query: dict, **_: Any) -> dict:
        return self._valuation(self._ledger(query.get("bot_id", [None])[-1]))

    def _telemetry_route(stream: str) -> Callable[..., dict]:  # noqa: N805 - a route factory
        def handler(self: "MarketReplay", body: dict, **_: Any) -> dict:
            log_ = self.telemetry[stream]
            if len(log_) < _MAX_LOG:
                log_.append(body)
            return {"ok": True}

        return handler

    # control -------------------------------------------------------------
    _CONTROL_ACTIONS = {
        "market": "_set_market",
        "account_update": "_push_account_update",
        "orders": "_queue_order",
        "bot_state": "_set_bot_state",
        "drop": "_drop_market",
        "refuse": "_refuse_market",
        "malformed": "_send_malformed",
        "pulse": "_send_pulse",
        "error": "_send_error",
        "ping": "_send_ping",
        "fail_next": "_fail_next",
        "fill_order": "_fill_order",
        "cut_page": "_cut_page",
    }

    def _r_control(self, method: str, action: str, body: dict | None, **_: Any) -> dict:
        if method == "GET":
            if action != "state":
                raise _HTTPError(404, "not found")
            return self._state()
        name = self._CONTROL_ACTIONS.get(action)
        if name is None:
            raise _HTTPError(404, "not found")
        impl = getattr(self, name)
        body = body or {}
        try:
            inspect.signature(impl).bind(**body)
        except TypeError as exc:
            raise _HTTPError(422, str(exc)) from None
        return impl(**body)

    # PSX Terminal ----------------------------------------------------------
    def _symbol(self, symbol: str) -> str:
        assert self.session is not None
        sym = symbol.upper()
        if sym not in self.session.quotes:
            raise _HTTPError(404, f"Symbol {symbol} not found", terminal=True)
        return sym

    def _t_symbols(self, **_: Any) -> list:
        assert self.session is not None
        return list(self.session.quotes)

    def _t_ticks(self, market: str, symbol: str, **_: Any) -> dict:
        assert self.session is not None
        if market.upper() == "IDX":
            code = symbol.upper()
            if code not in INDEX_BASES:
                raise _HTTPError(404, f"Index {symbol} not found", terminal=True)
            return self.session.index_tick(code, self._terminal_state())
        if market.upper() != "REG":
            raise _HTTPError(404, f"Symbol {symbol} not found", terminal=True)
        return self.session.terminal_tick(self._symbol(symbol), self._terminal_state())

    def _t_fundamentals(self, symbol: str, **_: Any) -> dict:
        assert self.session is not None
        return self.session.fundamentals(self._symbol(symbol))

    def _t_klines(self, symbol: str, timeframe: str, query: dict, **_: Any) -> list:
        assert self.session is not None
        sym = self._symbol(symbol)
        if timeframe not in TIMEFRAMES:
            raise _HTTPError(400, f"Invalid timeframe: {timeframe}", terminal=True)
        try:
            limit = _int_param(query, "limit", 100)
            start = query.get("start", [None])[-1]
            end = query.get("end", [None])[-1]
            start_ms = int(start) if start else None
            end_ms = int(end) if end else None
        except (_HTTPError, ValueError):
            raise _HTTPError(400, "limit, start and end must be integers", terminal=True) from None
        return self.session.klines(sym, timeframe, min(limit, 1000), start_ms, end_ms)

    def _t_companies(self, symbol: str, **_: Any) -> dict:
        assert self.session is not None
        return self.session.company(self._symbol(symbol))

    def _t_dividends(self, symbol: str, **_: Any) -> list:
        assert self.session is not None
        return self.session.dividends(self._symbol(symbol))

    def _t_sectors(self, **_: Any) -> dict:
        assert self.session is not None
        return self.session.sectors()

    def _t_stats(self, market: str, **_: Any) -> dict:
        assert self.session is not None
        market = market.upper()
        if market not in _TERMINAL_MARKETS:
            raise _HTTPError(404, f"Market {market} not found", terminal=True)
        if market == "REG":
            return self.session.stats()
        return {"totalVolume": 0, "totalValue": 0.0, "totalTrades": 0, "gainers": 0, "losers": 0,
                "unchanged": 0, "topGainers": [], "topLosers": [], "topVolume": []}

    _SEG = r"[^/]+"
    _routes = [
        (re.compile(p), m, kind, h)
        for p, m, kind, h in (
            (r"/market/status", ("GET",), "backend", _r_market_status),
            (r"/orders", ("GET", "POST"), "backend", _r_orders),
            (r"/orders/executions", ("GET",), "backend", _r_executions),
            (rf"/bots/(?P<bot_id>{_SEG})/state", ("GET",), "backend", _r_bot_state),
            (r"/portfolio/update", ("POST",), "backend", _r_portfolio_update),
            (r"/portfolio/valuation", ("GET",), "backend", _r_valuation),
            (r"/telemetry/events", ("POST",), "backend", _telemetry_route("events")),
            (r"/telemetry/cycles", ("POST",), "backend", _telemetry_route("cycles")),
            (r"/telemetry/intraday", ("POST",), "backend", _telemetry_route("intraday")),
            (rf"/_control/(?P<action>{_SEG})", ("GET", "POST"), "control", _r_control),
            (r"/symbols", ("GET",), "terminal", _t_symbols),
            (rf"/ticks/(?P<market>{_SEG})/(?P<symbol>{_SEG})", ("GET",), "terminal", _t_ticks),
            (rf"/fundamentals/(?P<symbol>{_SEG})", ("GET",), "terminal", _t_fundamentals),
            (rf"/klines/(?P<symbol>{_SEG})/(?P<timeframe>{_SEG})", ("GET",), "terminal", _t_klines),
            (rf"/companies/(?P<symbol>{_SEG})", ("GET",), "terminal", _t_companies),
            (rf"/dividends/(?P<symbol>{_SEG})", ("GET",), "terminal", _t_dividends),
            (r"/stats/sectors", ("GET",), "terminal", _t_sectors),
            (rf"/stats/(?P<market>{_SEG})", ("GET",), "terminal", _t_stats),
        )
    ]
    del _telemetry_route

