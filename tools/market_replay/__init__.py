"""Local market replay: a loopback stand-in for the backend and PSX Terminal.

It replays a deterministic, seeded synthetic PSX session (OGDC, HUBC, PPL,
ENGRO, LUCK, MCB) with compressed time and answers the backend's REST and
WebSocket routes and the PSX Terminal REST paths on one port, so that
integration tests and an offline paper run need no outside service::

    python -m tools.market_replay --port 0 --speed 60 --seed 7

From Python (on a running event loop)::

    replay = await MarketReplay(speed=60, seed=7, token="t").start()
    ... replay.url, replay.ws_url, replay.set_market("closed") ...
    await replay.close()

Tests use the fixture of ``tests/support/market_replay.py``. The replay
needs the ``talvex`` package (for the PSX timetable) and ``websockets``.
"""

from .server import MARKET_STATES, MarketReplay
from .session import INDEX_BASES, LISTINGS, TICK_STEP_S, TIMEFRAMES, Listing, SyntheticSession

__all__ = [
    "INDEX_BASES",
    "LISTINGS",
    "MARKET_STATES",
    "TICK_STEP_S",
    "TIMEFRAMES",
    "Listing",
    "MarketReplay",
    "SyntheticSession",
]
