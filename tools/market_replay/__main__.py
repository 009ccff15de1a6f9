"""Command line: ``python -m tools.market_replay [--port 0] [--speed 60] [--seed 7] ...``.

Prints the base URL it listens on (one line, e.g. ``http://127.0.0.1:40123``)
and serves until SIGINT or SIGTERM, then closes every connection and exits 0.
The token, when wanted, comes from ``--token`` or ``TALVEX_REPLAY_TOKEN``;
without one the replay accepts any client.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import signal
import sys

from .server import MARKET_STATES, MarketReplay


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m tools.market_replay",
        description="Serve a deterministic synthetic PSX session as the backend and PSX Terminal, on loopback.",
    )
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one (default)")
    p.add_argument("--speed", type=float, default=60.0,
                   help="virtual seconds per wall second (default 60: a 15-minute bar every 15 s)")
    p.add_argument("--seed", type=int, default=7, help="seed of the synthetic session (default 7)")
    p.add_argument("--market", choices=MARKET_STATES, default="open",
                   help="market state at start: open (default), closed, or the PSX timetable")
    p.add_argument("--token", default=None,
                   help="API token clients must present (default: $TALVEX_REPLAY_TOKEN, else none)")
    p.add_argument("-v", "--verbose", action="store_true", help="log requests and connections")
    return p


async def _serve(replay: MarketReplay) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await replay.start()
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
                              token=token, market=args.market)
    except ValueError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    try:
        asyncio.run(_serve(replay))
    except OSError as exc:
        print(f"error: cannot listen on {args.host}:{args.port}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
