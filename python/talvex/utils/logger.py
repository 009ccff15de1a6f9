"""Console lines and the paper log (minimal host layer).

A full host sends the paper log to its own log store and the backend; this one
writes console lines to standard output and keeps paper-log events in memory
and in the ``talvex.paper`` logger.
"""

from __future__ import annotations

import logging
import sys
import threading
from datetime import datetime
from typing import Any, Callable, Optional

__all__ = ["log_line", "PaperTradingLogger"]

_lock = threading.Lock()


def log_line(text: Any) -> None:
    """Print one console line (flushed at once)."""
    with _lock:
        sys.stdout.write(f"{text}\n")
        sys.stdout.flush()


class PaperTradingLogger:
    """Paper log of one bot: system events, trades, prices and snapshots."""

    def __init__(self, bot_id: str = "default", log_dir: Optional[str] = None,
                 backend_hook: Optional[Callable[[dict], None]] = None, **_: Any) -> None:
        self.bot_id = bot_id
        self.log_dir = log_dir
        self.backend_hook = backend_hook
        self.events: list[dict] = []
        self._logger = logging.getLogger("talvex.paper")

    def _record(self, kind: str, payload: dict) -> None:
        entry = {"kind": kind, "bot_id": self.bot_id, "time": datetime.now().isoformat(), **payload}
        self.events.append(entry)
        if len(self.events) > 10_000:
            del self.events[:5_000]
        if self.backend_hook is not None:
            try:
                self.backend_hook(entry)
            except Exception:  # the hook must never break trading
                self._logger.debug("paper log hook failed", exc_info=True)

    def log_system_event(self, event: str, message: str = "", level: str = "INFO",
                         context: Optional[dict] = None) -> None:
        self._logger.log(getattr(logging, str(level).upper(), logging.INFO), "%s: %s", event, message)
        self._record("system", {"event": event, "message": message, "level": level, "context": context or {}})

    def log_trade(self, *args: Any, **kwargs: Any) -> None:
        self._record("trade", {"args": list(args), **kwargs})

    def log_price_update(self, *args: Any, **kwargs: Any) -> None:
        self._record("price", {"args": list(args), **kwargs})

    def log_portfolio_snapshot(self, *args: Any, **kwargs: Any) -> None:
        self._record("portfolio", {"args": list(args), **kwargs})

    def set_backend_hook(self, hook: Optional[Callable[[dict], None]]) -> None:
        self.backend_hook = hook
