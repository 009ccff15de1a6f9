"""Loopback WebSocket server with scripted frames and a log, for tests.

The server runs its own asyncio loop in a daemon thread, so synchronous tests
and tests running their own event loop can both use it::

    from support.ws_server import ws_server  # the fixture

    def test_x(ws_server):
        ws_server.on_connect(['{"type": "ping", "timestamp": 1}'])
        ... connect a client to ws_server.url + "/ws/market?token=t" ...
        ws_server.wait_for_connections(1)
        ws_server.send('{"type": "market_ticks", "ticks": []}')
        assert ws_server.connections[0].path == "/ws/market"
        assert ws_server.connections[0].query["token"] == ["t"]
        assert ws_server.wait_for_messages(1)[0] == '{"type": "pong", ...}'

Frames are text (str) or binary (bytes); a dict or list is sent as JSON.
``require_token`` makes the handshake answer 403 when the ``token`` query
parameter differs. ``drop()`` closes every open connection (code 1000 by
default, or an abnormal close with ``abort=True``).
"""

from __future__ import annotations

import asyncio
import json
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Iterable
from urllib.parse import parse_qs, urlsplit

import pytest
from websockets.asyncio.server import serve
from websockets.http11 import Response
from websockets.datastructures import Headers

__all__ = ["LoopbackWSServer", "WSConnection", "ws_server"]

_MAX_LOG = 100_000


def _frame(x: Any) -> str | bytes:
    if isinstance(x, (str, bytes)):
        return x
    return json.dumps(x)


@dataclass
class WSConnection:
    """One accepted connection as the server saw it."""

    path: str  # without the query string
    raw_path: str  # as sent, with the query string
    query: dict[str, list[str]]
    headers: dict[str, str]
    received: list[str | bytes] = field(default_factory=list)
    received_at: list[float] = field(default_factory=list)
    closed: bool = False
    _ws: Any = None


class LoopbackWSServer:
    """A WebSocket server on 127.0.0.1 (ephemeral port)."""

    def __init__(self, require_token: str | None = None) -> None:
        self.require_token = require_token
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._connections: list[WSConnection] = []
        self._rejected: list[str] = []
        self._on_connect: list[str | bytes] = []
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server: Any = None
        self._stopped: asyncio.Event | None = None
        self._port = 0

    # -- lifecycle ---------------------------------------------------------
    def start(self) -> "LoopbackWSServer":
        if self._thread is not None:
            return self
        ready = threading.Event()
        self._loop = asyncio.new_event_loop()

        async def main() -> None:
            self._stopped = asyncio.Event()
            async with serve(
                self._handler, "127.0.0.1", 0, process_request=self._check, ping_interval=None
            ) as server:
                self._server = server
                self._port = next(iter(server.sockets)).getsockname()[1]
                ready.set()
                await self._stopped.wait()

        def run() -> None:
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(main())
            finally:
                self._loop.close()

        self._thread = threading.Thread(target=run, daemon=True, name="loopback-ws")
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("loopback WebSocket server did not start")
        return self

    def close(self) -> None:
        thread, self._thread = self._thread, None
        if thread is None:
            return
        loop = self._loop
        assert loop is not None and self._stopped is not None
        loop.call_soon_threadsafe(self._stopped.set)
        thread.join(timeout=10)

    def __enter__(self) -> "LoopbackWSServer":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def port(self) -> int:
        return self._port

    @property
    def url(self) -> str:
        """Base URL, e.g. ``ws://127.0.0.1:PORT`` (append the path)."""
        return f"ws://127.0.0.1:{self._port}"

    # -- scripting ---------------------------------------------------------
    def on_connect(self, frames: Iterable[Any]) -> None:
        """Frames sent to every new connection right after the handshake."""
        with self._lock:
            self._on_connect = [_frame(f) for f in frames]

    def send(self, frame: Any, index: int | None = None) -> None:
        """Send one frame to every open connection (or to connection ``index``)."""
        self._run(self._send([_frame(frame)], index))

    def send_many(self, frames: Iterable[Any], index: int | None = None) -> None:
        """Send frames in order, to every open connection (or to ``index``)."""
        self._run(self._send([_frame(f) for f in frames], index))

    def drop(self, code: int = 1000, reason: str = "", abort: bool = False) -> None:
        """Close every open connection (abort=True: drop TCP with no close frame)."""
        self._run(self._drop(code, reason, abort))

    @property
    def connections(self) -> list[WSConnection]:
        with self._lock:
            return list(self._connections)

    @property
    def rejected(self) -> list[str]:
        """Raw paths of handshakes refused by ``require_token``."""
        with self._lock:
            return list(self._rejected)

    def wait_for_connections(self, n: int, timeout: float = 5.0) -> list[WSConnection]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._connections) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"expected {n} connections, got {len(self._connections)}")
                self._cond.wait(left)
            return list(self._connections)

    def wait_for_messages(self, n: int, index: int = -1, timeout: float = 5.0) -> list[str | bytes]:
        """Wait until connection ``index`` has sent ``n`` messages; answer them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if self._connections and len(self._connections[index].received) >= n:
                    return list(self._connections[index].received)
                left = deadline - time.monotonic()
                if left <= 0:
                    got = len(self._connections[index].received) if self._connections else 0
                    raise TimeoutError(f"expected {n} messages, got {got}")
                self._cond.wait(left)

    def wait_for_close(self, index: int = -1, timeout: float = 5.0) -> None:
        deadline = time.monotonic() + timeout
        with self._cond:
            while not (self._connections and self._connections[index].closed):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("connection not closed")
                self._cond.wait(left)

    # -- serving -----------------------------------------------------------
    def _run(self, coro: Any) -> Any:
        assert self._loop is not None, "server not started"
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    def _check(self, connection: Any, request: Any) -> Response | None:
        if self.require_token is None:
            return None
        query = parse_qs(urlsplit(request.path).query)
        if query.get("token") == [self.require_token]:
            return None
        with self._lock:
            self._rejected.append(request.path)
        return Response(403, "Forbidden", Headers(), b"forbidden\n")

    async def _handler(self, ws: Any) -> None:
        raw = ws.request.path
        parts = urlsplit(raw)
        conn = WSConnection(
            path=parts.path,
            raw_path=raw,
            query=parse_qs(parts.query, keep_blank_values=True),
            headers={k.lower(): v for k, v in ws.request.headers.raw_items()},
            _ws=ws,
        )
        with self._cond:
            self._connections.append(conn)
            greeting = list(self._on_connect)
            self._cond.notify_all()
        try:
            for f in greeting:
                await ws.send(f)
            async for msg in ws:
                with self._cond:
                    if len(conn.received) < _MAX_LOG:
                        conn.received.append(msg)
                        conn.received_at.append(time.monotonic())
                    self._cond.notify_all()
        except Exception:
            pass  # the client went away; the test sees it through ``closed``
        finally:
            with self._cond:
                conn.closed = True
                self._cond.notify_all()

    async def _send(self, frames: list[str | bytes], index: int | None) -> None:
        conns = self.connections if index is None else [self.connections[index]]
        for c in conns:
            if c.closed:
                continue
            for f in frames:
                try:
                    await c._ws.send(f)
                except Exception:
                    break

    async def _drop(self, code: int, reason: str, abort: bool) -> None:
        for c in self.connections:
            if c.closed:
                continue
            if abort:
                c._ws.transport.abort()
            else:
                await c._ws.close(code, reason)


@pytest.fixture
def ws_server():
    """A started :class:`LoopbackWSServer`, shut down after the test."""
    with LoopbackWSServer() as server:
        yield server
