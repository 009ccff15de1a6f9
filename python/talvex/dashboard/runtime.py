"""Embedded live dashboard of a paper run.

`DashboardHandle` serves one page that follows a bot while it trades: run status
and clocks, the equity curve drawn as a chart, cash, equity, P&L and return, the
open positions with their marks, the latest trades and the last error. The page
and its script and style ship inside this package (no CDN: it works offline) and
update live through server-sent events (``/api/events``); ``/api/state`` answers
the same state as JSON for scripts.

The engine hands the handle's `publish` to its in-process telemetry sink: cycle
reports arrive as ``{"type": "cycle_report", ...}``, the day's trade points as
``{"type": "intraday", "symbol", "points"}``, revaluations as
``{"type": "revaluation", ...}`` and, after every strategy evaluation or cycle
and when the engine stops, the run's state as ``{"type": "run", "status",
"timestamp", "evaluations", "failed", "first_error", "last_error"}``. `publish`
may be called from any thread (the engine calls it from its event loop and from
its revaluation worker thread).

The status is "waiting" until the run's first cycle, "running" while cycles
run (``last_cycle`` holds the latest cycle's time) and "stopped" once the
engine has stopped. When the strategy fails, the last error is its latest
failure with how many of the run's evaluations failed ("... (32 of 32
evaluations failed)"); ``strategy`` holds the run's counts.

The figures the page shows (equity, cash, positions value, P&L, return, open
positions, latest trades) are the bot's books, one moment of them at a time:
cash, positions and trades come from the bot's ledger file
(``user_data/portfolios/<bot_id>.db`` under the working directory, or
``ledger_path``), read-only, once before the page answers its first request
and then every second, so a fill shows within a second or two; each position
is marked at the newest price the run has (the ledger's own marks, and the
prices of the published reports, revaluations and trade points, whichever came
last). P&L is equity less the ledger's initial capital, return that P&L in per
cent of it. Without a ledger the latest published report or revaluation is
shown as it came; with neither, the figures are missing (the page shows a
dash), never 0.00. The state's "books" says which it is ("ledger", "reports"
or None).

When started, the handle takes the equity curve of the bot's latest session
from its log directory (`talvex.dashboard.replayview.SessionStateLoader`) as
the curve's past, when the books that session traded are the ones now open (the
bot's ledger file is there; a bot started over has none, see
`DashboardHandle._restore`); nothing else of an earlier session is shown. The
curve's points, the last cycle, the last error and the update time are stamped
ISO 8601 in UTC, as the ledger's trades are. It prints the page's address
("📊 Dashboard: http://host:port/").

The server runs on a background thread (``http.server``). It binds the loopback
interface unless the caller names another host; while bound to loopback it
answers only requests addressed to a loopback host name, so a web page elsewhere
cannot reach it by DNS rebinding. Keys that may carry credentials (tokens, keys,
passwords, secrets) are dropped from everything it shows.

    handle = DashboardHandle(bot_id="demo", symbols=["OGDC"], port=8787)
    handle.start(auto_open=False)
    handle.publish({"type": "cycle_report", "equity": 1_000_000.0, ...})
    handle.close()
"""

from __future__ import annotations

import copy
import ipaddress
import json
import logging
import math
import os
import threading
import time
import webbrowser
from collections import deque
from datetime import datetime, timezone
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from numbers import Real
from pathlib import Path
from typing import Any, Iterable, Mapping, Optional
from urllib.parse import urlsplit

from talvex.utils.logger import check_path_id, log_line, to_jsonable

__all__ = ["DashboardHandle", "DEFAULT_HOST", "DEFAULT_PORT"]

logger = logging.getLogger(__name__)

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8787

# Bounds on what the state keeps, so a long run does not grow it without end.
MAX_EQUITY_POINTS = 5_000
MAX_TRADES = 200
MAX_INTRADAY_POINTS = 500

# Seconds between two looks at the bot's ledger for new fills.
_LEDGER_POLL_SECONDS = 1.0

# Seconds between keep-alive comments on an idle event stream; also how often a
# stream notices that the handle was closed.
_KEEPALIVE_SECONDS = 15.0
_WAIT_SLICE = 0.5
# Shortest gap between two events of one stream: changes that come faster (a
# revaluation per tick) are sent together as the latest state.
_MIN_EVENT_GAP = 0.2

_LOG_LEVELS = {"debug": logging.DEBUG, "info": logging.INFO, "warning": logging.WARNING, "warn": logging.WARNING,
               "error": logging.ERROR, "critical": logging.CRITICAL}

# Key names (lower case, "-" read as "_") whose values are never shown.
_SECRET_KEYS = frozenset({"token", "api_token", "api_key", "apikey", "access_token", "refresh_token", "password",
                          "secret", "client_secret", "authorization", "jwt", "x_talvex_token"})

_ASSETS = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/static/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/static/style.css": ("style.css", "text/css; charset=utf-8"),
}

_CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")


# --------------------------------------------------------------------------- helpers


def _scrub(value: Any) -> Any:
    """``value`` as plain JSON values, without the entries whose key names a credential."""
    value = to_jsonable(value)
    if isinstance(value, dict):
        return {k: _scrub(v) for k, v in value.items() if k.lower().replace("-", "_") not in _SECRET_KEYS}
    if isinstance(value, list):
        return [_scrub(v) for v in value]
    return value


def _number(value: Any) -> Optional[float]:
    """A finite float of ``value``, or None."""
    if isinstance(value, bool) or value is None:
        return None
    try:
        v = float(value)
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) else None


def _now_iso() -> str:
    return datetime.now(timezone.utc).isoformat()


# Zone of a stamp that names none: the exchange's, as the engine writes its times.
_EXCHANGE_ZONE = "Asia/Karachi"


def _utc_stamp(value: Any) -> Optional[str]:
    """``value`` (ISO 8601 text, "Z" included, or a datetime) as ISO 8601 text in
    UTC, the one zone of every stamp the state carries (the ledger's trades are
    stamped so); a stamp without a zone is read in the exchange zone. None when
    it is no stamp."""
    if isinstance(value, str):
        text = value.strip()
        if text.endswith(("Z", "z")):
            text = text[:-1] + "+00:00"
        try:
            value = datetime.fromisoformat(text)
        except ValueError:
            try:  # ISO forms the interpreter's parser lacks before 3.11 (e.g. 3-digit fractions)
                from dateutil.parser import isoparse

                value = isoparse(text)
            except (ValueError, OverflowError):
                return None
    if not isinstance(value, datetime):
        return None
    if value.tzinfo is None or value.utcoffset() is None:
        from zoneinfo import ZoneInfo

        value = value.replace(tzinfo=ZoneInfo(_EXCHANGE_ZONE))
    return value.astimezone(timezone.utc).isoformat()


def _is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _empty_state(bot_id: str, symbols: list) -> dict:
    return {
        "bot": {"id": bot_id, "symbols": list(symbols)},
        "status": "waiting",
        "books": None,
        "equity": None,
        "cash": None,
        "positions_value": None,
        "initial_cash": None,
        "realized_pnl": None,
        "unrealized_pnl": None,
        "pnl": None,
        "return_pct": None,
        "positions": [],
        "prices": {},
        "metrics": {},
        "trades": [],
        "recent_trades": [],
        "last_cycle": None,
        "equity_history": [],
        "intraday": {},
        "last_error": None,
        "strategy": None,
        "updated_at": None,
        "version": 0,
    }


# The figures of one moment of the books; `_State._refresh` sets them together.
_FIGURES = ("books", "equity", "cash", "positions_value", "initial_cash", "realized_pnl", "unrealized_pnl", "pnl",
            "return_pct", "positions", "trades", "recent_trades")


def _before(a: str, b: str) -> bool:
    """Whether the UTC stamp ``a`` is earlier than ``b``."""
    return datetime.fromisoformat(a) < datetime.fromisoformat(b)


def _other_books(old: dict, new: dict) -> bool:
    """Whether ``new`` (books as `_read_books` gives them) are not the books
    ``old`` was read from but a ledger started over in the same file: another
    initial capital, or trades that cannot follow the old ones (trade ids only
    grow in one ledger, and a trade keeps its id and time)."""
    if old["initial_cash"] != new["initial_cash"]:
        return True
    if not old["trades"]:
        return False
    newest = old["trades"][0]
    ids = {t["id"]: t for t in new["trades"]}
    if newest["id"] in ids:
        return ids[newest["id"]]["ts"] != newest["ts"]
    # Missing: only a full page of newer trades may have pushed it out.
    return len(new["trades"]) < MAX_TRADES or new["trades"][-1]["id"] <= newest["id"]


def _gain(equity: Optional[float], initial: Optional[float]) -> tuple[Optional[float], Optional[float]]:
    """(P&L, return in per cent) of ``equity`` against the initial capital."""
    if equity is None or not initial or initial <= 0:
        return None, None
    pnl = equity - initial
    return pnl, pnl / initial * 100.0


# What `_read_books` answers when the ledger could not be read just now.
_UNREADABLE = object()


def _read_books(reader: Any) -> Any:
    """One moment of the ledger: {"initial_cash", "cash", "realized_pnl",
    "positions", "trades"} with the positions at the ledger's own marks; None
    while the file holds no books; `_UNREADABLE` when it could not be read
    now (a fill kept landing between the reads, a damaged or locked file).

    The summary is read between two looks at the newest trade: when the two
    agree, no fill was booked in between, so trades and books are one moment.
    """
    if not reader.path.is_file():
        return None
    for _ in range(3):
        before = reader.trades(1)
        read = reader.summary()
        trades = reader.trades(MAX_TRADES)
        if [t["id"] for t in before] != [t["id"] for t in trades[:1]]:
            continue
        if read is None:
            return _UNREADABLE
        initial, summary = read
        positions = [{"symbol": p["symbol"], "qty": p["qty"], "avg_cost": p["avg_cost"],
                      "market_price": p["market_price"]} for p in summary.positions]
        return {"initial_cash": initial, "cash": summary.cash, "realized_pnl": summary.realized_pnl,
                "positions": positions, "trades": trades}
    return _UNREADABLE


# --------------------------------------------------------------------------- state


class _State:
    """The dashboard's view of the run; every change goes through ``lock``.

    The figures (equity, cash, positions and their value, P&L, return, trades)
    are always one moment of one source. While the bot's ledger can be read,
    that is the ledger: its cash, positions and trades as last read, each
    position marked at the newest price the dashboard has for its symbol (the
    ledger's own mark when that changed last, else the latest published one).
    Without a ledger, the latest published report or revaluation is shown as
    it came. Nothing else ever stands in for a figure: a figure nobody gave is
    None (shown as missing).
    """

    def __init__(self, bot_id: str, symbols: list) -> None:
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.data = _empty_state(bot_id, symbols)
        self.equity = deque(maxlen=MAX_EQUITY_POINTS)
        # Trades the reports brought (shown while there is no ledger).
        self.trades = deque(maxlen=MAX_TRADES)
        self.report_recent: list = []
        # The ledger's books as last read, or None.
        self.books: Optional[dict] = None
        # Figures of the latest published report or revaluation, or None.
        self.reported: Optional[dict] = None
        # Initial capital a report of this run gave.
        self.reported_initial: Optional[float] = None
        # Newest price of each symbol, and the ledger's marks as last read
        # (a ledger mark counts as new when it differs from the last read).
        self.marks: dict[str, float] = {}
        self.ledger_marks: dict[str, float] = {}
        self.intraday: dict[str, deque] = {}
        self.closed = False

    # -- reads -----------------------------------------------------------------

    def snapshot(self) -> dict:
        with self.lock:
            return self._snapshot_locked()

    def _snapshot_locked(self) -> dict:
        out = copy.deepcopy(self.data)
        out["equity_history"] = list(self.equity)
        out["intraday"] = {s: list(p) for s, p in self.intraday.items()}
        out["server_time"] = _now_iso()
        return out

    # -- figures ---------------------------------------------------------------

    def _touched(self, when: Any = None) -> None:
        d = self.data
        d["updated_at"] = _utc_stamp(when) or _now_iso()
        d["version"] += 1
        self.changed.notify_all()

    def _mark(self, symbol: Any, price: Any) -> None:
        px = _number(price)
        if isinstance(symbol, str) and symbol.strip() and px is not None and px > 0:
            self.marks[symbol.strip().upper()] = px

    def _refresh(self) -> None:
        """Set every figure from one source (see the class)."""
        if self.books is not None:
            figures = self._ledger_figures(self.books)
        elif self.reported is not None:
            figures = dict(self.reported, books="reports", trades=list(self.trades)[::-1],
                           recent_trades=list(self.report_recent or list(self.trades)))
        else:
            figures = dict.fromkeys(_FIGURES)
            figures.update(positions=[], trades=[], recent_trades=[])
        self.data.update(figures)
        self.data["prices"] = dict(self.marks)

    def _ledger_figures(self, books: dict) -> dict:
        positions = []
        value = unrealized = 0.0
        for p in books["positions"]:
            qty, avg = p["qty"], p["avg_cost"]
            mark = self.marks.get(p["symbol"], p["market_price"])
            market_value, gain = qty * mark, (mark - avg) * qty
            value += market_value
            unrealized += gain
            positions.append({"symbol": p["symbol"], "qty": qty, "avg_cost": avg, "market_price": mark,
                              "market_value": market_value, "unrealized_pnl": gain})
        equity = books["cash"] + value
        pnl, ret = _gain(equity, books["initial_cash"])
        trades = [{**t, "timestamp": t.get("ts")} for t in books["trades"]]
        return {"books": "ledger", "equity": equity, "cash": books["cash"], "positions_value": value,
                "initial_cash": books["initial_cash"], "realized_pnl": books["realized_pnl"],
                "unrealized_pnl": unrealized, "pnl": pnl, "return_pct": ret, "positions": positions,
                "trades": trades, "recent_trades": trades[::-1]}

    def _report_figures(self, payload: dict) -> None:
        """Keep the figures of a published record that carries an equity, all of
        them from that record (initial capital: the latest a report gave)."""
        initial = _number(payload.get("initial_cash"))
        if initial is not None:
            self.reported_initial = initial
        equity = _number(payload.get("equity"))
        if equity is None:
            return
        metrics = payload.get("metrics") if isinstance(payload.get("metrics"), dict) else {}
        positions = [r for r in payload.get("positions") or [] if isinstance(r, dict)]

        def amount(key: str) -> Optional[float]:
            v = _number(payload.get(key))
            return v if v is not None else _number(metrics.get(key))

        realized, unrealized = amount("realized_pnl"), amount("unrealized_pnl")
        if unrealized is None:
            gains = [_number(r.get("unrealized_pnl", r.get("unrealized"))) for r in positions]
            if gains and None not in gains:
                unrealized = sum(gains)
        pnl, ret = _gain(equity, self.reported_initial)
        if pnl is None:
            pnl = _number(metrics.get("cumulative_pnl"))
            if pnl is None and realized is not None and unrealized is not None:
                pnl = realized + unrealized
            ret = _number(metrics.get("total_return_pct"))
        self.reported = {"equity": equity, "cash": _number(payload.get("cash")),
                         "positions_value": _number(payload.get("positions_value")),
                         "initial_cash": self.reported_initial, "realized_pnl": realized,
                         "unrealized_pnl": unrealized, "pnl": pnl, "return_pct": ret, "positions": positions}

    def _add_point(self, ts: Any, equity: Any, cash: Any = None, positions_value: Any = None) -> None:
        eq = _number(equity)
        if eq is None:
            return
        stamp = _now_iso() if ts is None else _utc_stamp(ts)
        if stamp is None:  # a point that cannot be placed in time is no point of the curve
            return
        point = {"timestamp": stamp, "equity": eq, "cash": _number(cash), "positions_value": _number(positions_value)}
        if self.equity and self.equity[-1]["timestamp"] == point["timestamp"]:
            self.equity[-1] = point
        else:
            self.equity.append(point)

    def _add_current_point(self, ts: Any) -> None:
        d = self.data
        self._add_point(ts, d["equity"], d["cash"], d["positions_value"])

    # -- writes ----------------------------------------------------------------

    def _take_marks(self, payload: dict) -> None:
        prices = payload.get("prices")
        if isinstance(prices, dict):
            for sym, px in prices.items():
                self._mark(sym, px)
        for r in payload.get("positions") or []:
            if isinstance(r, dict):
                self._mark(r.get("symbol"), r.get("market_price", r.get("current_price")))

    def apply_report(self, payload: dict) -> None:
        """A cycle report or snapshot ({"type": "cycle_report", ...}): the run is
        running; the report's own status ("ok", "no_prices", ...) is its cycle's."""
        d = self.data
        ts = payload.get("timestamp")
        status = payload.get("status")
        d["status"] = "running"
        metrics = payload.get("metrics")
        if isinstance(metrics, dict):
            d["metrics"] = metrics
        self._take_marks(payload)
        trades = payload.get("trades")
        if isinstance(trades, list):
            for t in trades:
                if isinstance(t, dict):
                    if not t.get("timestamp") and isinstance(ts, str):
                        t = {**t, "timestamp": ts}
                    self.trades.append(t)
        recent = payload.get("recent_trades")
        if isinstance(recent, list) and recent:
            self.report_recent = [t for t in recent if isinstance(t, dict)]
            if not self.trades:
                self.trades.extend(self.report_recent[-MAX_TRADES:])
        d["last_cycle"] = {
            "timestamp": _utc_stamp(ts),
            "status": status if isinstance(status, str) and status else None,
            "trades": len(trades) if isinstance(trades, list) else 0,
            "batches": payload.get("batches") if isinstance(payload.get("batches"), list) else [],
            "total_fees": _number(payload.get("total_fees")) or 0.0,
            "avg_slippage_bps": _number(payload.get("avg_slippage_bps")) or 0.0,
        }
        self._report_figures(payload)
        self._refresh()
        self._add_current_point(ts)
        self._touched(ts)

    def apply_revaluation(self, payload: dict) -> None:
        """A revaluation of the books at current prices ({"type": "revaluation", ...})."""
        d = self.data
        ts = payload.get("timestamp")
        metrics = payload.get("metrics")
        if isinstance(metrics, dict) and metrics:
            merged = dict(d.get("metrics") or {})
            merged.update(metrics)
            realized, unrealized = _number(metrics.get("realized_pnl")), _number(metrics.get("unrealized_pnl"))
            if realized is not None and unrealized is not None:
                merged["cumulative_pnl"] = realized + unrealized
            d["metrics"] = merged
        self._take_marks(payload)
        curve = payload.get("equity_curve")
        if isinstance(curve, list) and curve and len(self.equity) < 2:
            for pt in curve[-MAX_EQUITY_POINTS:]:
                if isinstance(pt, dict):
                    self._add_point(pt.get("timestamp"), pt.get("equity"), pt.get("cash"), pt.get("positions_value"))
        if d["status"] in ("waiting", "no_data"):
            d["status"] = "running"
        self._report_figures(payload)
        self._refresh()
        self._add_current_point(ts)
        self._touched(ts)

    def apply_intraday(self, payload: dict) -> None:
        """The day's trade points of one symbol ({"type": "intraday", "symbol", "points"})."""
        sym = payload.get("symbol")
        points = payload.get("points")
        if not isinstance(sym, str) or not sym or not isinstance(points, list):
            raise ValueError("intraday payload needs a symbol and a list of points")
        rows = [p for p in points if isinstance(p, dict)]
        buf = self.intraday.get(sym)
        if buf is None:
            buf = self.intraday[sym] = deque(maxlen=MAX_INTRADAY_POINTS)
        buf.extend(rows)
        for p in reversed(rows):
            px = _number(p.get("price", p.get("close")))
            if px is not None:
                self._mark(sym, px)
                break
        self._refresh()
        self._touched()

    def apply_books(self, books: Any) -> None:
        """The ledger as `_read_books` gave it: new books, none (no ledger file
        or no books in it), or `_UNREADABLE` (the last books read stay)."""
        if books is _UNREADABLE:
            return
        if books is not None:
            seen = {p["symbol"]: p["market_price"] for p in books["positions"]}
            for sym, mark in seen.items():
                if self.ledger_marks.get(sym) != mark:
                    self.marks[sym] = mark
            self.ledger_marks = seen
        if books == self.books:
            return
        if books is None or (self.books is not None and _other_books(self.books, books)):
            # The ledger is gone (or started over): its curve was the past of
            # books that are no longer open.
            self.equity.clear()
        booked = (books is None or self.books is None
                  or any(books[k] != self.books[k] for k in ("cash", "trades"))
                  or [(p["symbol"], p["qty"]) for p in books["positions"]]
                  != [(p["symbol"], p["qty"]) for p in self.books["positions"]])
        self.books = books
        self._refresh()
        if booked and books is not None:  # the curve takes a point per change of the books, not per mark
            self._add_current_point(None)
        self._touched()

    def apply_run(self, payload: dict) -> None:
        """How the run stands ({"type": "run", "status", "timestamp", "evaluations",
        "failed", "first_error", "last_error"}): "running" after each evaluation
        or cycle (at the cycle's time), "stopped" when the engine stops. When the
        strategy failed, the last error is its latest failure with how many
        evaluations failed; a later error of another source stays until the
        strategy fails again."""
        d = self.data
        status = payload.get("status")
        if status not in ("running", "stopped"):
            raise ValueError(f"run status must be 'running' or 'stopped', not {status!r}")
        counts = [payload.get(k) for k in ("evaluations", "failed")]
        if any(isinstance(n, bool) or not isinstance(n, int) or n < 0 for n in counts):
            raise ValueError("run record needs the counts of evaluations and failed ones")
        evaluations, failed = counts
        first, latest = (payload.get(k) if isinstance(payload.get(k), str) else None
                         for k in ("first_error", "last_error"))
        ts = _utc_stamp(payload.get("timestamp"))
        d["status"] = status
        if status == "running" and ts is not None and (d["last_cycle"] or {}).get("timestamp") != ts:
            d["last_cycle"] = {"timestamp": ts}
        before = d["strategy"] or {}
        d["strategy"] = {"evaluations": evaluations, "failed": failed, "first_error": first, "last_error": latest}
        shown = d["last_error"] or {}
        # A new run of the handle counts from 0 again.
        new_failure = failed > 0 and (failed > before.get("failed", 0) or evaluations < before.get("evaluations", 0))
        if latest and (new_failure or (failed > 0 and shown.get("source") == "strategy")):
            message = f"{latest} ({failed} of {evaluations} evaluations failed)"
            if new_failure or shown.get("message") != message:
                when = _now_iso() if new_failure else shown.get("timestamp")
                d["last_error"] = {"message": message, "timestamp": when, "source": "strategy", "failed": failed,
                                   "evaluations": evaluations}
        self._touched()

    def apply_error(self, message: str, when: Optional[str] = None, source: Optional[str] = None) -> None:
        self.data["last_error"] = {"message": message, "timestamp": _utc_stamp(when) or _now_iso(), "source": source}
        self._touched()

    def restore(self, saved: Mapping) -> None:
        """Take the equity curve of a `SessionStateLoader` result as the bot's
        past: its points older than the curve's first point so far go before
        it. Nothing of it becomes a current figure: those are the books'. A
        point keeps only the amounts it holds (a missing one stays missing)."""
        history = saved.get("equity_history") if isinstance(saved, Mapping) else None
        if not isinstance(history, list):
            return
        now, self.equity = self.equity, deque(maxlen=MAX_EQUITY_POINTS)
        first = now[0]["timestamp"] if now else None
        for pt in history[-MAX_EQUITY_POINTS:]:
            if isinstance(pt, Mapping) and isinstance(pt.get("timestamp"), str) and pt["timestamp"]:
                self._add_point(pt["timestamp"], pt.get("equity"), pt.get("cash"), pt.get("positions_value"))
        past = [p for p in self.equity if first is None or _before(p["timestamp"], first)]
        self.equity.clear()
        self.equity.extend(past)
        self.equity.extend(now)
        if past:
            self.data["version"] += 1
            self.changed.notify_all()


# --------------------------------------------------------------------------- HTTP


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, address, handler, handle: "DashboardHandle", family) -> None:
        self.address_family = family
        self.handle = handle
        super().__init__(address, handler)


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    server_version = "talvex-dashboard"
    sys_version = ""
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - http.server's name
        logger.debug("%s %s", self.address_string(), format % args)

    def _host_allowed(self) -> bool:
        handle = self.server.handle
        if not _is_loopback(handle.host):
            return True
        host = self.headers.get("Host")
        if not host:
            return True  # HTTP/1.0 clients on this machine
        name = urlsplit("//" + host).hostname or ""
        return _is_loopback(name)

    def _send(self, status: int, body: bytes, content_type: str, extra: Optional[dict] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("Content-Security-Policy", _CSP)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status: int, value: Any) -> None:
        body = json.dumps(value, allow_nan=False, separators=(",", ":")).encode("utf-8")
        self._send(status, body, "application/json")

    def do_HEAD(self) -> None:  # noqa: N802 - http.server's name
        self.do_GET()

    def do_GET(self) -> None:  # noqa: N802 - http.server's name
        if not self._host_allowed():
            self._json(HTTPStatus.FORBIDDEN, {"error": "host not allowed"})
            return
        path = urlsplit(self.path).path
        handle = self.server.handle
        if path == "/api/state":
            self._json(HTTPStatus.OK, handle.state())
        elif path == "/api/events":
            self._events()
        elif path == "/healthz":
            self._json(HTTPStatus.OK, {"ok": True})
        elif path in _ASSETS:
            name, ctype = _ASSETS[path]
            self._send(HTTPStatus.OK, _asset(name), ctype)
        else:
            self._json(HTTPStatus.NOT_FOUND, {"error": "not found"})

    def _events(self) -> None:
        """Server-sent events: the whole state at once and after every change."""
        state = self.server.handle._state
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command == "HEAD":
            return
        sent = -1
        idle = 0.0
        try:
            while True:
                with state.lock:
                    while not state.closed and state.data["version"] == sent and idle < _KEEPALIVE_SECONDS:
                        state.changed.wait(_WAIT_SLICE)
                        idle += _WAIT_SLICE
                    if state.closed:
                        return
                    if state.data["version"] == sent:
                        snap = None
                    else:
                        snap = state._snapshot_locked()
                        sent = snap["version"]
                if snap is None:
                    self.wfile.write(b": keep-alive\n\n")
                else:
                    body = json.dumps(_scrub(snap), allow_nan=False, separators=(",", ":"))
                    self.wfile.write(f"id: {sent}\nevent: state\ndata: {body}\n\n".encode("utf-8"))
                self.wfile.flush()
                idle = 0.0
                if snap is not None:
                    time.sleep(_MIN_EVENT_GAP)
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError, TimeoutError):
            return


_asset_cache: dict[str, bytes] = {}


def _asset(name: str) -> bytes:
    data = _asset_cache.get(name)
    if data is None:
        data = resources.files("talvex.dashboard").joinpath("static", name).read_bytes()
        _asset_cache[name] = data
    return data


class _ErrorLogHandler(logging.Handler):
    """Shows error records of the ``talvex`` loggers as the run's last error."""

    def __init__(self, state: _State) -> None:
        super().__init__(logging.ERROR)
        self._dash_state = state

    def emit(self, record: logging.LogRecord) -> None:
        if record.name.startswith(__name__):
            return
        try:
            message = record.getMessage()
        except Exception:  # a bad format string must not break the logger
            message = str(record.msg)
        when = datetime.fromtimestamp(record.created, timezone.utc).isoformat()
        with self._dash_state.lock:
            self._dash_state.apply_error(message, when, record.name)


# --------------------------------------------------------------------------- handle


class DashboardHandle:
    """Live web dashboard of one bot, served from a background thread.

    ``bot_id`` names the bot (and its folder under ``log_dir``, whose latest
    session's equity curve is shown as the curve's past while the bot's books
    are those it traded); ``symbols`` the
    symbols it trades. ``ledger_path`` is the bot's ledger file, the source of
    the figures (default: ``user_data/portfolios/<bot_id>.db`` under the working
    directory of the handle's creation, where the engine keeps it). ``host``/``port``
    is where the page is served (``port`` 0 picks a free port; see `port` after
    `start`). ``log_level`` is the level of the dashboard's own logger ("debug"
    shows every request).

    `start` brings the server up (and may open a browser), `publish` takes the
    engine's reports from any thread, `close` stops the server. The handle can be
    started again after `close`; the state it shows is kept.
    """

    def __init__(self, bot_id: str = "default", symbols: Optional[Iterable[str]] = None, host: str = DEFAULT_HOST,
                 port: int = DEFAULT_PORT, log_level: str = "warning", log_dir: Any = "logs",
                 ledger_path: Any = None) -> None:
        check_path_id("bot_id", bot_id)  # it names the bot's folder under log_dir
        if symbols is None:
            syms: list = []
        elif isinstance(symbols, str) or not isinstance(symbols, Iterable):
            raise TypeError(f"symbols must be a list of texts, not {type(symbols).__name__}")
        else:
            syms = list(symbols)
            for s in syms:
                if not isinstance(s, str):
                    raise TypeError(f"symbols must be a list of texts, got an item of type {type(s).__name__}")
        if not isinstance(host, str) or not host.strip():
            raise TypeError(f"host must be non-empty text, not {host!r}")
        if isinstance(port, bool) or not isinstance(port, Real):
            raise TypeError(f"port must be an integer, not {type(port).__name__}")
        port_n = int(port)
        if not 0 <= port_n <= 65535:
            raise ValueError(f"port must be between 0 and 65535, got {port_n}")
        if not isinstance(log_level, str):
            raise TypeError(f"log_level must be text, not {type(log_level).__name__}")
        level = _LOG_LEVELS.get(log_level.strip().lower())
        if level is None:
            raise ValueError(f"log_level must be one of debug, info, warning, error, critical; got {log_level!r}")
        if log_dir is None or not isinstance(log_dir, (str, os.PathLike)):
            raise TypeError(f"log_dir must be a path, not {type(log_dir).__name__}")
        if ledger_path is None:
            ledger_path = Path("user_data", "portfolios", f"{bot_id}.db")
        elif not isinstance(ledger_path, (str, os.PathLike)):
            raise TypeError(f"ledger_path must be a path, not {type(ledger_path).__name__}")
        self.bot_id = bot_id
        self.symbols = [s.strip().upper() for s in syms]
        self.host = host.strip()
        self.port = port_n
        self.log_level = log_level
        self.log_dir = Path(log_dir)
        self.ledger_path = Path(ledger_path).resolve()
        self.owned = False
        self._level = level
        self._state = _State(self.bot_id, self.symbols)
        self._server: Optional[_Server] = None
        self._thread: Optional[threading.Thread] = None
        self._ledger_thread: Optional[threading.Thread] = None
        self._ledger_stop = threading.Event()
        self._log_handler: Optional[_ErrorLogHandler] = None
        self._restored = False
        self._start_lock = threading.Lock()

    def __repr__(self) -> str:
        return (f"DashboardHandle(bot_id={self.bot_id!r}, host={self.host!r}, port={self.port!r}, "
                f"running={self.running!r})")

    def __enter__(self) -> "DashboardHandle":
        self.start(auto_open=False)
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- lifecycle ---------------------------------------------------------------

    @property
    def running(self) -> bool:
        """Whether the server is up."""
        return self._server is not None

    @property
    def url(self) -> str:
        """Address of the page."""
        host = self.host
        if host in ("0.0.0.0", ""):
            host = "127.0.0.1"
        elif host == "::":
            host = "::1"
        if ":" in host:
            host = f"[{host}]"
        return f"http://{host}:{self.port}/"

    def mark_owned(self, flag: Any) -> None:
        """Record whether the current run owns the dashboard (and closes it when it ends)."""
        self.owned = bool(flag)

    def start(self, auto_open: Any = True) -> str:
        """Bring the server up unless it is already running; return the page's URL.

        With ``auto_open`` the page is opened in the default web browser, when
        the machine has a graphical one. A port that is taken raises `OSError`.
        """
        with self._start_lock:
            if self._server is None:
                logging.getLogger(__name__).setLevel(self._level)
                family = _address_family(self.host)
                try:
                    server = _Server((self.host.strip("[]"), self.port), _Handler, self, family)
                except OSError as exc:
                    raise OSError(exc.errno, f"Dashboard cannot listen on {self.host}:{self.port}: "
                                             f"{exc.strerror or exc}") from exc
                self.port = server.server_address[1]
                with self._state.lock:
                    self._state.closed = False
                # The books are read before the first request is answered: the
                # page never opens on figures that are not the bot's books.
                reader = self._open_ledger()
                if reader is not None:
                    self._look_at_ledger(reader)
                self._restore()
                if reader is not None:
                    self._ledger_stop = threading.Event()
                    self._ledger_thread = threading.Thread(target=self._follow_ledger,
                                                           args=(reader, self._ledger_stop),
                                                           name=f"talvex-dashboard-ledger-{self.bot_id}", daemon=True)
                    self._ledger_thread.start()
                self._server = server
                self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.25},
                                                name=f"talvex-dashboard-{self.bot_id}", daemon=True)
                self._thread.start()
                self._log_handler = _ErrorLogHandler(self._state)
                logging.getLogger("talvex").addHandler(self._log_handler)
                if not _is_loopback(self.host):
                    logger.warning("Dashboard of %s is served on %s, reachable from other machines without a login",
                                   self.bot_id, self.url)
                log_line(f"📊 Dashboard: {self.url}")
        if auto_open:
            _open_browser(self.url)
        return self.url

    def close(self) -> None:
        """Stop the server (waiting for its thread); a closed handle may be started again."""
        with self._start_lock:
            server, thread, follower = self._server, self._thread, self._ledger_thread
            self._server = self._thread = self._ledger_thread = None
            self._ledger_stop.set()
            with self._state.lock:
                self._state.closed = True
                self._state.changed.notify_all()
            if self._log_handler is not None:
                logging.getLogger("talvex").removeHandler(self._log_handler)
                self._log_handler = None
            if server is not None:
                server.shutdown()
                server.server_close()
            for t in (thread, follower):
                if t is not None:
                    t.join(timeout=5.0)

    def _open_ledger(self) -> Any:
        """A read-only view of the bot's ledger, or None when it cannot be had."""
        try:
            from talvex.trader_core.portfolio.service import LedgerReader

            return LedgerReader(self.ledger_path)
        except Exception as exc:  # the page runs on with the published figures
            logger.warning("Dashboard cannot follow the ledger of %s: %s", self.bot_id, exc)
            return None

    def _look_at_ledger(self, reader: Any) -> None:
        try:
            books = _read_books(reader)
        except Exception as exc:  # a damaged file: the last books stay, try again at the next look
            logger.debug("Dashboard could not read the ledger of %s: %s", self.bot_id, exc)
            return
        with self._state.lock:
            self._state.apply_books(books)

    def _follow_ledger(self, reader: Any, stop: threading.Event) -> None:
        """Thread body: read the ledger's books every `_LEDGER_POLL_SECONDS`, so
        the page follows a fill within a second or two."""
        try:
            while not stop.wait(_LEDGER_POLL_SECONDS):
                self._look_at_ledger(reader)
        finally:
            reader.close()

    def _restore(self) -> None:
        """Take the bot's latest session's equity curve as the curve's past, once,
        when the books it was traded on are the books now open.

        The session files outlive the books: a bot is started over by removing
        its ledger (and account file) while its logs stay. The handle is
        started before the run's engine opens or creates the ledger, so a
        ledger file present now is the books the run continues, and the latest
        session was traded on them (every run records a session after opening
        its ledger); without one, the run opens new books and no earlier
        session is their past. A ledger removed or started over while the page
        runs drops the curve it had (`_State.apply_books`)."""
        if self._restored:
            return
        self._restored = True
        if not self.ledger_path.is_file():
            return
        try:
            from talvex.dashboard.replayview import SessionStateLoader

            saved = SessionStateLoader(self.bot_id, self.log_dir).load_latest_session()
        except Exception as exc:  # damaged files must not keep the dashboard down
            logger.warning("Dashboard could not read the saved session of %s: %s", self.bot_id, exc)
            return
        with self._state.lock:
            self._state.restore(saved)

    # -- data --------------------------------------------------------------------

    def publish(self, payload: Any) -> None:
        """Take one record of the engine: a dict with "type" "cycle_report",
        "revaluation", "intraday", "run" or "error" (a `CycleReport` object
        counts as a cycle report). Safe to call from any thread; never blocks on the network.

        A payload of an unknown type is ignored; a payload whose content cannot be
        used is shown as the last error and logged, so a bad record never breaks
        the engine's publishing.
        """
        if not isinstance(payload, Mapping):
            to_dict = getattr(payload, "to_dict", None)
            if not callable(to_dict):
                raise TypeError(f"payload must be a dict, not {type(payload).__name__}")
            payload = {"type": "cycle_report", **to_dict()}
        data = _scrub(payload)
        kind = data.get("type")
        state = self._state
        with state.lock:
            try:
                if kind == "cycle_report":
                    state.apply_report(data)
                elif kind == "revaluation":
                    state.apply_revaluation(data)
                elif kind == "intraday":
                    state.apply_intraday(data)
                elif kind == "run":
                    state.apply_run(data)
                elif kind == "error":
                    msg = data.get("message") or data.get("error") or "error"
                    state.apply_error(str(msg), data.get("timestamp") if isinstance(data.get("timestamp"), str)
                                      else None, data.get("source") if isinstance(data.get("source"), str) else None)
                else:
                    logger.debug("Dashboard ignores a record of type %r", kind)
            except Exception as exc:
                logger.warning("Dashboard could not use a %r record: %s", kind, exc)
                state.apply_error(f"Dashboard could not use a {kind!r} record: {exc}", source=__name__)

    def state(self) -> dict:
        """The state the page shows, as plain JSON values (what ``/api/state`` answers)."""
        return _scrub(self._state.snapshot())


def _address_family(host: str):
    import socket

    h = host.strip("[]")
    try:
        return socket.AF_INET6 if ipaddress.ip_address(h).version == 6 else socket.AF_INET
    except ValueError:
        infos = socket.getaddrinfo(h, None, type=socket.SOCK_STREAM)
        return infos[0][0] if infos else socket.AF_INET


def _open_browser(url: str) -> None:
    """Open ``url`` in a graphical browser when the machine has one (never a console browser,
    which would take over the terminal of the run)."""
    try:
        browser = webbrowser.get()
    except webbrowser.Error:
        logger.info("No web browser found; the dashboard is at %s", url)
        return
    if type(browser) is webbrowser.GenericBrowser:
        logger.info("Only a console browser found; the dashboard is at %s", url)
        return

    def run() -> None:
        try:
            browser.open(url, new=2)
        except Exception as exc:  # a broken browser set-up is not the run's failure
            logger.info("Could not open a browser for %s: %s", url, exc)

    threading.Thread(target=run, name="talvex-dashboard-browser", daemon=True).start()
