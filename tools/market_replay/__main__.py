"""Command line: ``python -m tools.market_replay [--port 0] [--speed 60] [--seed 7] ...``.

Prints the base URL it listens on (one line, e.g. ``http://127.0.0.1:40123``)
and serves until SIGINT or SIGTERM, then closes every connection and exits 0.
The token, when wanted, comes from ``--token`` or ``TALVEX_REPLAY_TOKEN``;
without one the replay accepts any client. ``--start-after`` continues the
virtual clock of an earlier session (e.g. after a bot's last recorded fill).
A bad option, or an address it cannot listen on, is one error line on stderr
(exit status 2, or 1 when listening fails).
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import math
import os
import signal
import sys
from datetime import datetime, timezone

from .server import MARKET_STATES, MAX_SPEED, MarketReplay


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number from 0 to 65535: {text!r}")
    return port


def _speed(text: str) -> float:
    try:
        speed = float(text)
    except ValueError:
        speed = math.nan
    if not 0 < speed < MAX_SPEED:  # NaN fails too
        raise argparse.ArgumentTypeError(f"not a number above 0 and below {MAX_SPEED:,.0f}: {text!r}")
    return speed


def _nonempty(text: str) -> str:
    if not text.strip():
        raise argparse.ArgumentTypeError("must not be empty")
    return text


def _instant(text: str) -> float:
    """An ISO 8601 time as epoch seconds; a time without a zone is UTC."""
    try:
        when = datetime.fromisoformat(text.strip().replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO 8601 time: {text!r}") from None
    if when.tzinfo is None:
        when = when.replace(tzinfo=timezone.utc)
    if when.timestamp() < 0:
        raise argparse.ArgumentTypeError(f"before 1970: {text!r}")
    return when.timestamp()


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m tools.market_replay",
        description="Serve a deterministic synthetic PSX session as the backend and PSX Terminal, on loopback.",
    )
    p.add_argument("--host", type=_nonempty, default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=_port, default=0, help="port to listen on; 0 picks a free one (default)")
    p.add_argument("--speed", type=_speed, default=60.0,
                   help="virtual seconds per wall second (default 60: a 15-minute bar every 15 s)")
    p.add_argument("--seed", type=int, default=7, help="seed of the synthetic session (default 7)")
    p.add_argument("--market", choices=MARKET_STATES, default="open",
                   help="market state at start: open (default), closed, or the PSX timetable")
    p.add_argument("--token", type=_nonempty, default=None,
                   help="API token clients must present (default: $TALVEX_REPLAY_TOKEN, else none)")
    p.add_argument("--start-after", type=_instant, default=None, metavar="TIME",
                   help="ISO 8601 time (UTC when it has no zone) the virtual clock starts after, "
                        "when it is later than now: continues the clock of an earlier session")
    p.add_argument("-v", "--verbose", action="store_true", help="log requests and connections")
    return p


class _CannotListen(Exception):
    pass


async def _serve(replay: MarketReplay) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    try:
        await replay.start()
    except (OSError, ValueError) as exc:  # an address that does not resolve, or cannot be bound
        raise _CannotListen(exc) from exc
    print(replay.url, flush=True)
    try:
        await stop.wait()
    finally:
        await replay.close()


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    token = args.token if args.token is not None else os.environ.get("TALVEX_REPLAY_TOKEN") or None
    try:
        replay = MarketReplay(host=args.host, port=args.port, speed=args.speed, seed=args.seed,
                              token=token, market=args.market, start_after=args.start_after)
    except ValueError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    try:
        asyncio.run(_serve(replay))
    except _CannotListen as exc:
        print(f"error: cannot listen on {args.host!r} port {args.port}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
