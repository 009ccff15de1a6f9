"""Telemetry of a paper run: the cycle report record and the sinks it is published to.

The engine publishes a `CycleReport` after every batch cycle (and snapshots with
status "running" or "no_prices") to one sink, normally a `CompositeTelemetry`
over these members:

- `SessionTelemetry(daybook, bot_id)` writes the current trading session's files
  in its session directory ``<log_dir>/<bot_id>/<session_id>/``:
  ``equity_history.jsonl`` (one point per report), ``trades.csv`` (one row per
  trade), ``positions_snapshot.jsonl`` (positions and prices per report) and
  ``intraday.jsonl`` (the day's trade points per symbol);
- `FileTelemetry(log_dir, bot_id)` writes the bot-level ``trades.csv`` and
  ``metrics.jsonl`` in ``<log_dir>/<bot_id>/``, which outlive sessions;
- `CallbackTelemetry(callback)` hands every report, as a JSON-ready dict with
  "type" "cycle_report" (intraday points: "type" "intraday"), to an in-process
  callable such as the dashboard's ``publish``;
- `BackendRelayTelemetry(client)` passes reports and intraday points on to the
  backend through a `talvex.telemetry.TelemetryClient`.

These are the files the dashboard's `talvex.dashboard.replayview.SessionStateLoader`
reads back. Every line is appended in one write (concurrent writers never
interleave, and a line cut by a killed process stays apart from the next one).
`NullTelemetry` drops everything; `HttpTelemetry` is a relay over its own client.
"""

from __future__ import annotations

import csv
import io
import logging
import threading
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any, Callable, Iterable, Mapping, Optional

from talvex.utils.logger import append_text, check_path_id, file_lock, json_line, to_jsonable

__all__ = [
    "CycleReport",
    "TelemetrySink",
    "SessionTelemetry",
    "FileTelemetry",
    "CallbackTelemetry",
    "BackendRelayTelemetry",
    "CompositeTelemetry",
    "NullTelemetry",
    "HttpTelemetry",
    "TRADE_COLUMNS",
]

logger = logging.getLogger(__name__)

# Columns of both trades.csv files; "realized_pnl" carries the trade's "pnl_realized".
TRADE_COLUMNS = ["timestamp", "symbol", "side", "quantity", "price", "realized_pnl", "cost", "commission",
                 "slippage_bps", "id", "source", "strategy_name", "execution_type"]


@dataclass
class CycleReport:
    """What one batch cycle (or a snapshot of the books) publishes.

    ``metrics`` is a `TradeMetrics` or a dict of its fields; ``positions`` are the
    position rows, ``trades`` the cycle's trade dicts, ``prices`` symbol -> price,
    ``batches`` the cycle's batch summaries, ``recent_trades`` today's trades.
    """

    bot_id: str
    timestamp: Any
    status: str
    equity: float
    cash: float
    positions_value: float
    metrics: Any
    positions: list
    trades: list
    prices: dict
    batches: list
    total_fees: float = 0.0
    avg_slippage_bps: float = 0.0
    recent_trades: list = field(default_factory=list)
    initial_cash: Optional[float] = None

    def to_dict(self) -> dict:
        """The report as plain JSON values (times as ISO 8601 text)."""
        return {f.name: to_jsonable(getattr(self, f.name)) for f in fields(self)}


def _report_dict(report: Any) -> dict:
    if isinstance(report, CycleReport):
        return report.to_dict()
    to_dict = getattr(report, "to_dict", None)
    if callable(to_dict):
        return to_jsonable(to_dict())
    if isinstance(report, Mapping):
        return to_jsonable(report)
    raise TypeError(f"report must be a CycleReport, not {type(report).__name__}")


def _csv_text(rows: Iterable[Mapping[str, Any]], columns: list[str]) -> str:
    buf = io.StringIO()
    writer = csv.DictWriter(buf, fieldnames=columns, extrasaction="ignore", lineterminator="\n")
    for row in rows:
        writer.writerow(row)
    return buf.getvalue()


_POINT_KEYS = ("timestamp", "bot_id", "status", "equity", "cash", "positions_value", "total_fees",
               "avg_slippage_bps")


def _point(report: dict, *extra: str) -> dict:
    """One line of an equity or metrics history: the report's amounts and ``extra`` keys."""
    return {k: report.get(k) for k in _POINT_KEYS + extra}


def _trade_rows(report: dict) -> list[dict]:
    rows = []
    for trade in report.get("trades") or []:
        if not isinstance(trade, Mapping):
            continue
        row = {k: ("" if v is None else v) for k, v in trade.items()}
        row.setdefault("timestamp", report.get("timestamp") or "")
        if "realized_pnl" not in row:
            row["realized_pnl"] = trade.get("pnl_realized", "")
        rows.append(row)
    return rows


def _append_csv(path: Path, rows: list[dict]) -> None:
    """Append rows under the file's own header (ours for a new file)."""
    if not rows:
        return
    columns = TRADE_COLUMNS
    with file_lock(path):
        try:
            with open(path, "r", encoding="utf-8", newline="") as f:
                first = f.readline()
        except FileNotFoundError:
            first = ""
    if first.strip():
        header = next(csv.reader([first]), None)
        if header:
            columns = header
    append_text(path, _csv_text(rows, columns), header=_csv_text([dict(zip(columns, columns))], columns))


class TelemetrySink:
    """Base of the sinks: every operation does nothing."""

    def publish(self, report: CycleReport) -> None:
        """Take one cycle report."""

    def publish_intraday(self, symbol: str, rows: list) -> None:
        """Take the day's trade points of one symbol ({"ts", "price", "volume"} dicts)."""

    def close(self) -> None:
        """Release what the sink holds."""


class NullTelemetry(TelemetrySink):
    """A sink that drops everything."""


class SessionTelemetry(TelemetrySink):
    """Writes the files of the current trading session of ``daybook`` (a
    `talvex.trader_core.execution.daybook.SessionManager`)."""

    def __init__(self, daybook: Any, bot_id: str) -> None:
        self.daybook = daybook
        self.bot_id = check_path_id("bot_id", bot_id)

    def __repr__(self) -> str:
        return f"SessionTelemetry(bot_id={self.bot_id!r})"

    def session_dir(self) -> Path:
        """Directory of the session being recorded (created when missing)."""
        session = getattr(self.daybook, "current_session", None)
        if session is None:
            session = self.daybook.get_active_session()
        if session is None:
            raise RuntimeError("no trading session is recorded for this bot")
        path = Path(self.daybook.get_session_dir(check_path_id("session_id", session.session_id)))
        path.mkdir(parents=True, exist_ok=True)
        return path

    def publish(self, report: CycleReport) -> None:
        data = _report_dict(report)
        folder = self.session_dir()
        point = _point(data, "initial_cash", "metrics")
        append_text(folder / "equity_history.jsonl", json_line(point) + "\n")
        _append_csv(folder / "trades.csv", _trade_rows(data))
        snapshot = {"timestamp": data.get("timestamp"), "positions": data.get("positions") or [],
                    "prices": data.get("prices") or {}}
        append_text(folder / "positions_snapshot.jsonl", json_line(snapshot) + "\n")

    def publish_intraday(self, symbol: str, rows: list) -> None:
        if not rows:
            return
        lines = "".join(json_line({"symbol": symbol, **to_jsonable(r)}) + "\n"
                        for r in rows if isinstance(r, Mapping))
        if lines:
            append_text(self.session_dir() / "intraday.jsonl", lines)


class FileTelemetry(TelemetrySink):
    """Writes the bot-level ``trades.csv`` and ``metrics.jsonl`` under ``<log_dir>/<bot_id>/``."""

    def __init__(self, log_dir: Any, bot_id: str) -> None:
        self.bot_id = check_path_id("bot_id", bot_id)
        self.log_dir = Path(log_dir) / self.bot_id
        self.log_dir.mkdir(parents=True, exist_ok=True)
        self.trades_path = self.log_dir / "trades.csv"
        self.metrics_path = self.log_dir / "metrics.jsonl"

    def __repr__(self) -> str:
        return f"FileTelemetry(log_dir={str(self.log_dir)!r})"

    def publish(self, report: CycleReport) -> None:
        data = _report_dict(report)
        self.log_dir.mkdir(parents=True, exist_ok=True)
        _append_csv(self.trades_path, _trade_rows(data))
        point = _point(data, "metrics", "prices")
        append_text(self.metrics_path, json_line(point) + "\n")


class CallbackTelemetry(TelemetrySink):
    """Hands each report to an in-process callable as one dict.

    Reports arrive as ``{"type": "cycle_report", ...the report's fields}``,
    intraday points as ``{"type": "intraday", "symbol", "points"}``. Calls through
    the sink are serialised; the callable (``_callback``) is also called directly
    from the engine's revaluation worker thread, so it must itself be safe to
    call from any thread.
    """

    def __init__(self, callback: Callable[[dict], Any]) -> None:
        if not callable(callback):
            raise TypeError(f"callback must be callable, not {type(callback).__name__}")
        self._callback = callback
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return f"CallbackTelemetry({self._callback!r})"

    def publish(self, report: CycleReport) -> None:
        payload = {"type": "cycle_report", **_report_dict(report)}
        with self._lock:
            self._callback(payload)

    def publish_intraday(self, symbol: str, rows: list) -> None:
        payload = {"type": "intraday", "symbol": symbol, "points": to_jsonable(list(rows or []))}
        with self._lock:
            self._callback(payload)


class BackendRelayTelemetry(TelemetrySink):
    """Passes reports and intraday points on to the backend through ``client``
    (a `talvex.telemetry.TelemetryClient`). Failures raise to the publisher."""

    def __init__(self, client: Any) -> None:
        if client is None:
            raise TypeError("client must be a backend telemetry client, not None")
        self.client = client

    def __repr__(self) -> str:
        return f"BackendRelayTelemetry({self.client!r})"

    def publish(self, report: CycleReport) -> None:
        self.client.push_cycle_report(_report_dict(report))

    def publish_intraday(self, symbol: str, rows: list) -> None:
        if rows:
            self.client.push_intraday(symbol, to_jsonable(list(rows)))

    def close(self) -> None:
        close = getattr(self.client, "close", None)
        if callable(close):
            close()


class HttpTelemetry(BackendRelayTelemetry):
    """A relay over its own `TelemetryClient` to ``backend_url``."""

    def __init__(self, backend_url: str, api_token: Optional[str] = None, bot_id: str = "default",
                 timeout: float = 5.0) -> None:
        from talvex.telemetry import TelemetryClient

        super().__init__(TelemetryClient(bot_id=bot_id, api_token=api_token, backend_url=backend_url,
                                         timeout=timeout))


class CompositeTelemetry(TelemetrySink):
    """Publishes to every member of ``_sinks`` in order. A member that fails is
    logged and skipped; the others still receive the report."""

    def __init__(self, sinks: Iterable[Any]) -> None:
        self._sinks = sinks if isinstance(sinks, list) else list(sinks)

    def __repr__(self) -> str:
        return f"CompositeTelemetry({self._sinks!r})"

    def _each(self, op: str, *args: Any) -> None:
        for sink in list(self._sinks):
            try:
                getattr(sink, op)(*args)
            except Exception as exc:  # one broken sink must not silence the others
                logger.warning("telemetry sink %s failed in %s: %s", type(sink).__name__, op, exc,
                               exc_info=logger.isEnabledFor(logging.DEBUG))

    def publish(self, report: CycleReport) -> None:
        self._each("publish", report)

    def publish_intraday(self, symbol: str, rows: list) -> None:
        self._each("publish_intraday", symbol, rows)

    def close(self) -> None:
        self._each("close")
