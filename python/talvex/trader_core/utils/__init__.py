"""Console and exchange-time helpers of the trading core (minimal host layer).

A full host routes console lines to its own log sinks and answers market hours
from its calendar service; here ``log_line`` prints to standard output and the
clock helpers of ``talvex.utils.clockkit`` give the time and market status.

``statledger`` and ``risk`` are compiled modules of this package.
"""

from __future__ import annotations

from datetime import datetime
from typing import Optional

from talvex.utils.logger import log_line

__all__ = ["log_line", "now_tz", "is_market_open"]


def now_tz() -> datetime:
    """Current time in the exchange time zone."""
    from talvex.utils import clockkit

    return clockkit.now_tz()


def is_market_open(t: Optional[datetime] = None) -> bool:
    """Whether the market is open at ``t`` (now when omitted)."""
    from talvex.utils import clockkit

    return clockkit.is_market_open(t if t is not None else now_tz())
