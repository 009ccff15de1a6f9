"""Console lines and the paper log (minimal host layer).

A full host writes the paper log's streams under its log root and pushes them
to the backend; this one keeps the paper-log entries in memory, reports them
through the ``talvex.paper`` logger and hands each one to the backend hook
when one is given. Console lines go to standard output.
"""

from __future__ import annotations

import logging
import sys
import threading
import traceback
from datetime import datetime
from typing import Any, Callable, Optional

__all__ = ["log_line", "PaperTradingLogger"]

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
    with _lock:
        sys.stdout.write(out)
        sys.stdout.flush()


class PaperTradingLogger:
    """Paper log of one bot: system events, trades, price updates and portfolio snapshots.

    ``backend_hook``, when given, is called for every entry as
    ``hook(level, message, context, stream)``; its failures never reach the caller.
    """

    MAX_EVENTS = 10_000

    def __init__(self, bot_id: str = "default", log_root: Any = None,
                 backend_hook: Optional[Callable[..., None]] = None) -> None:
        self.bot_id = bot_id
        self.log_root = log_root
        self.backend_hook = backend_hook
        self.events: list[dict] = []
        self._logger = logging.getLogger("talvex.paper")

    def _record(self, stream: str, level: str, message: str, context: dict) -> None:
        entry = {"stream": stream, "bot_id": self.bot_id, "time": datetime.now().isoformat(),
                 "level": level, "message": message, "context": context}
        self.events.append(entry)
        if len(self.events) > self.MAX_EVENTS:
            del self.events[: self.MAX_EVENTS // 2]
        self._logger.log(getattr(logging, str(level).upper(), logging.INFO), "[%s] %s: %s",
                         self.bot_id, stream, message)
        if self.backend_hook is not None:
            try:
                self.backend_hook(level, message, context, stream)
            except Exception:  # a failed push must never break trading
                self._logger.debug("paper log backend hook failed", exc_info=True)

    def log_system(self, event: str, message: str = "", level: str = "info",
                   context: Optional[dict] = None) -> None:
        """Record one system event."""
        self._record("system", level, f"{event}: {message}", {"event": event, **(context or {})})

    def log_trade(self, **fields: Any) -> None:
        """Record one fill (timestamp, symbol, side, quantity, price, cost, ...)."""
        self._record("trades", "info", f"{fields.get('side')} {fields.get('quantity')} {fields.get('symbol')} "
                     f"@ {fields.get('price')}", fields)

    def log_price_update(self, **fields: Any) -> None:
        """Record one price change of a held symbol."""
        self._record("prices", "debug", f"{fields.get('symbol')} {fields.get('old_price')} -> "
                     f"{fields.get('new_price')}", fields)

    def log_portfolio_snapshot(self, **fields: Any) -> None:
        """Record one portfolio snapshot (cash, positions value, equity, P&L)."""
        self._record("portfolio", "info", f"equity {fields.get('equity')} cash {fields.get('cash')}", fields)
