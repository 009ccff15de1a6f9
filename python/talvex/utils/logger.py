"""Console lines and the paper log.

`log_line` writes one console line to standard output; text the console cannot
encode (a lone surrogate read from a damaged file, say) is written with
backslash escapes rather than raising. `write_console` is the console writer
beneath it, shared with the compiled modules: a console that can no longer be
written (a hung-up terminal, a pipe whose reader is gone, a closed stream)
never makes a write fail, so a run still closes its books and records when
nobody is left to read its lines.

`PaperTradingLogger` is a bot's paper log: system events, fills, price updates
and portfolio snapshots, each kept in memory (the latest `MAX_EVENTS`), appended
as one JSON line to ``<log_root>/<bot_id>/<stream>.jsonl`` (streams "system",
"trades", "prices", "portfolio"), reported through the ``talvex.paper`` logger
and handed to the backend hook when one is given. At a bot's start
`PaperTradingLogger.recover_trades` appends the fills its ledger booked after
the trades file's last entry (a run killed between the two writes).

The JSON helpers here (`to_jsonable`, `json_line`, `append_text`) are shared by
the telemetry sinks and the backend clients.
"""

from __future__ import annotations

import dataclasses
import enum
import json
import logging
import math
import os
import sys
import threading
import traceback
from datetime import date, datetime, time, timezone
from decimal import Decimal
from pathlib import Path
from typing import Any, Callable, Iterable, Mapping, Optional

__all__ = ["log_line", "write_console", "PaperTradingLogger", "to_jsonable", "json_line", "append_text", "check_path_id"]

_lock = threading.Lock()


def log_line(text: Any, exc_info: Any = False) -> None:
    """Print one console line (flushed at once).

    ``exc_info`` works as in :mod:`logging`: true prints the traceback of the
    exception being handled after the line; an exception instance prints its
    own traceback.
    """
    out = f"{text}\n"
    if exc_info:
        if isinstance(exc_info, BaseException):
            exc_info = (type(exc_info), exc_info, exc_info.__traceback__)
        elif not isinstance(exc_info, tuple):
            exc_info = sys.exc_info()
        if exc_info[0] is not None:
            out += "".join(traceback.format_exception(*exc_info))
    write_console(out)


def write_console(text: str, stream: str = "stdout") -> None:
    """Write ``text`` to standard output (``stream="stderr"``: the error stream)
    and flush it.

    Text the stream cannot encode is written with backslash escapes. A stream
    that fails the write (EIO of a hung-up terminal, EPIPE of a pipe whose
    reader is gone, a full disk) or that is closed or missing drops the text
    instead of raising: the console only reports, and losing it must not stop
    what is being reported on. A failed stream's descriptor is pointed at the
    null device, so that its later writes, what it still buffers and the
    interpreter's flush at exit go nowhere rather than failing again.
    """
    out = getattr(sys, stream, None)
    if out is None:
        return
    with _lock:
        try:
            try:
                out.write(text)
            except UnicodeEncodeError:
                encoding = getattr(out, "encoding", None) or "utf-8"
                out.write(text.encode(encoding, "backslashreplace").decode(encoding, "replace"))
            out.flush()
        except ValueError:  # written after it was closed
            pass
        except BlockingIOError:  # a non-blocking descriptor that is full for now: this text only is lost
            pass
        except OSError:
            _retire(out)


def _retire(stream: Any) -> None:
    """Point a failed console stream's descriptor at the null device and drop
    what it still buffers."""
    try:
        fd = stream.fileno()
        null = os.open(os.devnull, os.O_WRONLY)
    except (OSError, ValueError, AttributeError):  # no descriptor of its own (a test's capture, say)
        return
    try:
        os.dup2(null, fd)
    except OSError:
        return
    finally:
        os.close(null)
    try:
        stream.flush()
    except (OSError, ValueError):
        pass


def to_jsonable(value: Any) -> Any:
    """``value`` as plain JSON values: datetimes as ISO 8601 text, dataclasses and
    mappings as dicts, sequences as lists, enums by value, numpy/pandas scalars as
    Python numbers, non-finite floats as None, anything else as its text."""
    if value is None or isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (datetime, date, time)):
        return value.isoformat()
    if isinstance(value, enum.Enum):
        return to_jsonable(value.value)
    if isinstance(value, Decimal):
        return to_jsonable(float(value))
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: to_jsonable(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, Mapping):
        return {str(k): to_jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [to_jsonable(v) for v in value]
    item = getattr(value, "item", None)  # numpy scalars, 0-d arrays
    if callable(item):
        try:
            return to_jsonable(item())
        except (TypeError, ValueError):
            pass
    isoformat = getattr(value, "isoformat", None)
    if callable(isoformat):
        return isoformat()
    return str(value)


def json_line(value: Any) -> str:
    """One compact JSON text (no line break inside) of ``value``."""
    return json.dumps(to_jsonable(value), allow_nan=False, separators=(",", ":"))


_file_locks: dict[str, threading.Lock] = {}
_file_locks_guard = threading.Lock()


def file_lock(path: Any) -> threading.Lock:
    """The process-wide lock of one file path."""
    key = os.path.abspath(os.fspath(path))
    with _file_locks_guard:
        lock = _file_locks.get(key)
        if lock is None:
            lock = _file_locks[key] = threading.Lock()
        return lock


def append_text(path: Any, text: str, header: Optional[str] = None) -> None:
    """Append ``text`` (whole lines) to ``path`` in one write.

    The file is opened with O_APPEND, so lines of concurrent writers never
    interleave. ``header`` is written first when the file is new or empty. When
    the file ends inside a line (a writer killed mid-write), a line break is put
    before ``text`` so the cut line stays apart from the new one.
    """
    data = text.encode("utf-8")
    with file_lock(path):
        fd = os.open(os.fspath(path), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            size = os.fstat(fd).st_size
            if size == 0 and header is not None:
                data = header.encode("utf-8") + data
            elif size > 0:
                with open(os.fspath(path), "rb") as f:
                    f.seek(-1, os.SEEK_END)
                    if f.read(1) != b"\n":
                        data = b"\n" + data
            view = memoryview(data)
            while view:
                n = os.write(fd, view)
                view = view[n:]
        finally:
            os.close(fd)


def check_path_id(name: str, value: Any) -> str:
    """Refuse an id that is used as a whole path segment unless it is plain text."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be text, not {type(value).__name__}")
    if value in ("", ".", "..") or "/" in value or "\\" in value or "\0" in value or os.sep in value:
        raise ValueError(f"{name} must be a plain name without path separators, got {value!r}")
    return value


class PaperTradingLogger:
    """Paper log of one bot: system events, trades, price updates and portfolio snapshots.

    ``log_root`` (a path, or None to keep the log in memory only) receives one
    JSON-lines file per stream under ``<log_root>/<bot_id>/``, created with the
    logger. ``backend_hook``, when given, is called for every entry as
    ``hook(level, message, context, stream)``; its failures never reach the
    caller, nor do failures to write the files (they are reported once through
    the ``talvex.paper`` logger).
    """

    MAX_EVENTS = 10_000
    STREAMS = ("system", "trades", "prices", "portfolio")

    def __init__(self, bot_id: str = "default", log_root: Any = None,
                 backend_hook: Optional[Callable[..., None]] = None) -> None:
        self.bot_id = check_path_id("bot_id", bot_id)
        self.log_root = Path(log_root) if log_root is not None else None
        if backend_hook is not None and not callable(backend_hook):
            raise TypeError(f"backend_hook must be callable or None, not {type(backend_hook).__name__}")
        self.backend_hook = backend_hook
        self.events: list[dict] = []
        self._events_lock = threading.Lock()
        self._logger = logging.getLogger("talvex.paper")
        self._write_failed = False
        self.log_dir: Optional[Path] = None
        if self.log_root is not None:
            self.log_dir = self.log_root / self.bot_id
            self.log_dir.mkdir(parents=True, exist_ok=True)

    def __repr__(self) -> str:
        return f"PaperTradingLogger(bot_id={self.bot_id!r}, log_root={str(self.log_root) if self.log_root else None!r})"

    def stream_path(self, stream: str) -> Optional[Path]:
        """The JSON-lines file of one stream, or None without a log root."""
        return self.log_dir / f"{stream}.jsonl" if self.log_dir is not None else None

    def _record(self, stream: str, level: str, message: str, context: dict, marks: Optional[dict] = None) -> None:
        level = str(level)
        entry = {"time": datetime.now().astimezone().isoformat(), "bot_id": self.bot_id, "stream": stream,
                 "level": level, "message": message, "context": context, **(marks or {})}
        with self._events_lock:
            self.events.append(entry)
            if len(self.events) > self.MAX_EVENTS:
                del self.events[: self.MAX_EVENTS // 2]
        path = self.stream_path(stream)
        if path is not None:
            try:
                append_text(path, json_line(entry) + "\n")
                self._write_failed = False
            except (OSError, ValueError, TypeError) as exc:
                if not self._write_failed:
                    self._logger.warning("paper log %s cannot be written: %s", path, exc)
                self._write_failed = True
        self._logger.log(getattr(logging, level.upper(), logging.INFO), "[%s] %s: %s", self.bot_id, stream, message)
        if self.backend_hook is not None:
            try:
                self.backend_hook(level, message, dict(context), stream)
            except Exception:  # a failed push must never break trading
                self._logger.debug("paper log backend hook failed", exc_info=True)

    def log_system(self, event: str, message: str = "", level: str = "info",
                   context: Optional[dict] = None) -> None:
        """Record one system event; ``context`` holds its details (or None)."""
        self._record("system", level, f"{event}: {message}", {"event": event, **(context or {})})

    def log_trade(self, **fields: Any) -> None:
        """Record one fill (timestamp, symbol, side, quantity, price, cost, commission,
        cash and position before and after, realized P&L, equity and unrealized
        P&L after, slippage value)."""
        self._record("trades", "info", f"{fields.get('side')} {fields.get('quantity')} {fields.get('symbol')} "
                     f"@ {fields.get('price')}", to_jsonable(fields))

    def recover_trades(self, trades: Iterable[Mapping[str, Any]]) -> int:
        """Append the booked trades the trades file lacks; answers how many.

        ``trades`` are the ledger's trades as its ``get_trades`` gives them
        ("id", "ts", "symbol", "side", "quantity", "price", "cost", "fees",
        "pnl_realized", ...). Those booked after the trade of the file's last
        whole entry (found by symbol, side, quantity, price and time; failing
        that, those later than its time) are appended in booking order, one
        entry each, marked ``"recovered": true``. A fill whose entry a killed
        run never wrote is so put back at the next start. A logger without
        files recovers nothing.
        """
        path = self.stream_path("trades")
        if path is None:
            return 0
        booked = sorted(trades, key=lambda t: t["id"])
        _drop_torn_tail(path)
        last = _last_entry(path)
        if last is not None:
            context = last.get("context")
            if not isinstance(context, dict):
                context = {}
            at = next((i for i in range(len(booked) - 1, -1, -1) if _same_fill(context, booked[i])), None)
            if at is not None:
                booked = booked[at + 1:]
            else:
                when = _utc(context.get("timestamp"))
                booked = [t for t in booked if when is not None and (_utc(t.get("ts")) or when) > when]
        for t in booked:
            fill = {"timestamp": t.get("ts"), "symbol": t.get("symbol"), "side": t.get("side"),
                    "quantity": t.get("quantity"), "price": t.get("price"), "cost": t.get("cost"),
                    "commission": t.get("fees"), "realized_pnl": t.get("pnl_realized"),
                    "slippage_bps": t.get("slippage_bps"), "trade_id": t.get("id"), "recovered": True}
            self._record("trades", "info", f"{fill['side']} {fill['quantity']} {fill['symbol']} @ {fill['price']}",
                         to_jsonable(fill), {"recovered": True})
        return len(booked)

    def log_price_update(self, **fields: Any) -> None:
        """Record one price change of a symbol (timestamp, symbol, old and new price,
        position quantity, unrealized P&L, equity)."""
        self._record("prices", "debug", f"{fields.get('symbol')} {fields.get('old_price')} -> "
                     f"{fields.get('new_price')}", to_jsonable(fields))

    def log_portfolio_snapshot(self, **fields: Any) -> None:
        """Record one portfolio snapshot (timestamp, cash, positions value, equity,
        realized and unrealized P&L)."""
        self._record("portfolio", "info", f"equity {fields.get('equity')} cash {fields.get('cash')}",
                     to_jsonable(fields))


def _drop_torn_tail(path: Path) -> None:
    """Cut a last line that a killed writer left without its line break (an
    entry never completed) off a JSON-lines file."""
    with file_lock(path):
        try:
            f = open(path, "r+b")
        except FileNotFoundError:
            return
        with f:
            end = f.seek(0, os.SEEK_END)
            pos = end
            while pos > 0:
                step = min(1 << 16, pos)
                f.seek(pos - step)
                block = f.read(step)
                cut = block.rfind(b"\n")
                if pos == end and cut == step - 1:
                    return  # ends with a whole line
                if cut >= 0:
                    f.truncate(pos - step + cut + 1)
                    return
                pos -= step
            f.truncate(0)


def _last_entry(path: Path) -> Optional[dict]:
    """The last whole JSON entry of a JSON-lines file (a line cut short by a
    killed writer is passed over), read from the end; None without one."""
    try:
        f = open(path, "rb")
    except FileNotFoundError:
        return None
    with f:
        pos = f.seek(0, os.SEEK_END)
        partial = b""
        while pos > 0:
            step = min(1 << 16, pos)
            pos -= step
            f.seek(pos)
            lines = (f.read(step) + partial).split(b"\n")
            partial = lines.pop(0) if pos > 0 else b""
            for raw in reversed(lines):
                try:
                    entry = json.loads(raw)
                except ValueError:
                    continue
                if isinstance(entry, dict):
                    return entry
    return None


def _utc(value: Any) -> Optional[datetime]:
    """An ISO 8601 time with its offset as an aware UTC datetime; None otherwise."""
    if not isinstance(value, str):
        return None
    try:
        when = datetime.fromisoformat(value)
    except ValueError:
        return None
    if when.tzinfo is None or when.utcoffset() is None:
        return None
    return when.astimezone(timezone.utc)


def _same_fill(context: Mapping[str, Any], trade: Mapping[str, Any]) -> bool:
    """Whether a paper-log trade entry records the booked ``trade``."""
    try:
        if (str(context.get("symbol")).upper() != trade["symbol"] or str(context.get("side")).upper() != trade["side"]
                or float(context.get("quantity")) != float(trade["quantity"])
                or float(context.get("price")) != float(trade["price"])):
            return False
    except (TypeError, ValueError):
        return False
    logged, booked = _utc(context.get("timestamp")), _utc(trade.get("ts"))
    return logged is None or booked is None or abs((logged - booked).total_seconds()) < 1e-3
