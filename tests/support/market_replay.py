"""The local market replay, started in-process for tests.

The replay (``tools/market_replay`` at the repository root) runs on its own
asyncio loop in a daemon thread, so synchronous tests and tests with their own
event loop can both use it; its control methods may be called from the test's
thread::

    from support.market_replay import market_replay  # the fixture

    def test_x(market_replay):
        market_replay.set_market("closed")
        ... a client against market_replay.url / market_replay.ws_url,
            with the token market_replay.token ...

The fixture starts it at speed 60, seed 7, market open, token ``REPLAY_TOKEN``.
:func:`running_replay` takes the constructor's keywords (``clock``,
``start_time``, ``token=None``, ``market``, ...) for other set-ups.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import sys
import threading
from pathlib import Path
from typing import Any, Iterator

import pytest

_ROOT = Path(__file__).resolve().parents[2]
if str(_ROOT) not in sys.path:
    sys.path.insert(0, str(_ROOT))

from tools.market_replay import MarketReplay  # noqa: E402

__all__ = ["REPLAY_TOKEN", "FakeClock", "market_replay", "paper_env", "running_replay"]

REPLAY_TOKEN = "replay-test-token"


class FakeClock:
    """A wall clock that moves only when told (epoch seconds)."""

    def __init__(self, now: float = 1_765_951_200.0) -> None:  # 2025-12-17 06:00 UTC, 11:00 PKT
        self._now = float(now)
        self._lock = threading.Lock()

    def __call__(self) -> float:
        with self._lock:
            return self._now

    def advance(self, seconds: float) -> None:
        with self._lock:
            self._now += seconds


def paper_env(url: str) -> dict:
    """The environment of a paper-run process (talvex-paper, a program of the test's) against the
    replay at `url`: REST, market stream and PSX Terminal there, one-minute bars from its own ticks,
    no backend setting of the test's own environment."""
    env = {**os.environ, "TALVEX_BACKEND_URL": url, "PSX_TERMINAL_BASE_URL": url, "TALVEX_VIRTUAL_TICKS": "0",
           "TALVEX_ALLOW_FAST_CYCLE": "1", "PYTHONUNBUFFERED": "1"}
    for name in ("TALVEX_BACKEND_WS_URL", "TALVEX_API_TOKEN", "TALVEX_TOKEN"):
        env.pop(name, None)
    return env


@contextlib.contextmanager
def running_replay(**kwargs: Any) -> Iterator[MarketReplay]:
    """A started :class:`MarketReplay` on a loop of its own, closed on exit."""
    replay = MarketReplay(**kwargs)
    loop = asyncio.new_event_loop()
    ready = threading.Event()
    failure: list[BaseException] = []
    stop: list[asyncio.Event] = []

    async def main() -> None:
        stop.append(asyncio.Event())
        try:
            await replay.start()
        except BaseException as exc:  # reported on the test's thread
            failure.append(exc)
            return
        finally:
            ready.set()
        try:
            await stop[0].wait()
        finally:
            await replay.close()

    def run() -> None:
        asyncio.set_event_loop(loop)
        try:
            loop.run_until_complete(main())
        finally:
            loop.close()

    thread = threading.Thread(target=run, daemon=True, name="market-replay")
    thread.start()
    if not ready.wait(10):
        raise RuntimeError("market replay did not start")
    if failure:
        raise RuntimeError("market replay did not start") from failure[0]
    try:
        yield replay
    finally:
        loop.call_soon_threadsafe(stop[0].set)
        thread.join(timeout=10)


@pytest.fixture
def market_replay() -> Iterator[MarketReplay]:
    """A started replay (speed 60, seed 7, market open, token ``REPLAY_TOKEN``)."""
    with running_replay(speed=60, seed=7, token=REPLAY_TOKEN, market="open") as replay:
        yield replay
