"""Loopback HTTP server with scripted answers and a request log, for tests.

Usage from pytest::

    from support.http_server import http_server  # the fixture

    def test_x(http_server):
        http_server.script("/market/status", body={"is_open": True})
        ... request http_server.url + "/market/status" ...
        assert http_server.requests[0].headers["x-talvex-token"] == "t"

or as a plain context manager::

    with LoopbackHTTPServer() as server:
        server.script("/a", status=500, body="boom")

Answers are scripted per (method, path). With ``repeat=True`` (the default) the
answer is given to every matching request; with ``repeat=False`` answers are
queued first-in first-out and each is used once (a list of answers may be
passed at once). A path is matched with its query string first, then without.
Unscripted paths answer 404 with an empty JSON object.

Each recorded request carries its arrival time (``arrived``, ``time.monotonic()``
read when the request line and headers have been parsed), so tests can check how
far apart a client spaces its requests. ``envelope`` scripts an answer in the
PSX Terminal API's JSON envelope ``{"success": true, "data": ...}``.
"""

from __future__ import annotations

import json
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Iterable

import pytest

__all__ = ["Answer", "LoopbackHTTPServer", "RecordedRequest", "http_server"]

# Upper bounds so a misbehaving client cannot make a test hang or eat memory.
_MAX_BODY = 16 * 1024 * 1024
_MAX_LOG = 10_000
_MAX_DELAY = 30.0


class CaseInsensitiveDict(dict):
    """A dict of header names to values whose keys compare case-insensitively."""

    def __init__(self, items: Iterable[tuple[str, str]] = ()):
        super().__init__()
        for k, v in items:
            self[k] = v

    def __setitem__(self, key: str, value: str) -> None:
        super().__setitem__(key.lower(), value)

    def __getitem__(self, key: str) -> str:
        return super().__getitem__(key.lower())

    def __contains__(self, key: object) -> bool:
        return isinstance(key, str) and super().__contains__(key.lower())

    def get(self, key: str, default: Any = None) -> Any:
        return super().get(key.lower(), default)


@dataclass
class RecordedRequest:
    """One request as the server saw it."""

    method: str
    path: str  # with query string
    headers: CaseInsensitiveDict
    body: bytes = b""
    arrived: float = 0.0  # time.monotonic() on arrival

    @property
    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8")) if self.body else None


@dataclass
class Answer:
    """A scripted answer."""

    status: int = 200
    body: Any = None
    delay: float = 0.0
    headers: dict[str, str] | None = None

    def encode(self) -> tuple[bytes, dict[str, str]]:
        headers = dict(self.headers or {})
        body = self.body
        if isinstance(body, bytes):
            data = body
            headers.setdefault("Content-Type", "application/octet-stream")
        elif isinstance(body, str):
            data = body.encode("utf-8")
            headers.setdefault("Content-Type", "text/plain; charset=utf-8")
        elif body is None:
            data = b""
        else:
            data = json.dumps(body).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        return data, headers


@dataclass
class _Slot:
    repeat: Answer | None = None
    queue: deque = field(default_factory=deque)


class LoopbackHTTPServer:
    """A threaded HTTP server on 127.0.0.1 (ephemeral port) with scripted answers."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._slots: dict[tuple[str, str], _Slot] = {}
        self._requests: list[RecordedRequest] = []
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._closing = threading.Event()

    # -- lifecycle ---------------------------------------------------------
    def start(self) -> "LoopbackHTTPServer":
        if self._httpd is not None:
            return self
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, format: str, *args: Any) -> None:  # silence stderr
                pass

            def _handle(self) -> None:
                owner._serve(self)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True
            block_on_close = False

        self._closing.clear()
        self._httpd = Server(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self._thread.start()
        return self

    def close(self) -> None:
        httpd, self._httpd = self._httpd, None
        if httpd is None:
            return
        self._closing.set()  # cut scripted delays short
        httpd.shutdown()
        httpd.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None

    def __enter__(self) -> "LoopbackHTTPServer":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- scripting ---------------------------------------------------------
    @property
    def port(self) -> int:
        assert self._httpd is not None, "server not started"
        return self._httpd.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def script(
        self,
        path: str,
        status: int = 200,
        body: Any = None,
        delay: float = 0.0,
        headers: dict[str, str] | None = None,
        method: str = "GET",
        repeat: bool = True,
    ) -> None:
        """Script the answer(s) for ``method path``.

        ``body`` may be a dict/list (sent as JSON), str, bytes or None. With
        ``repeat=False`` the answer is queued (FIFO, used once); a list of
        :class:`Answer` objects as ``body`` queues several at once (a plain
        JSON list is one answer's body). A repeating answer set later
        replaces the earlier one; queued answers are served before it, and
        once they are used up an unscripted path answers 404 ``{}``.
        """
        key = (method.upper(), path)
        delay = min(max(float(delay), 0.0), _MAX_DELAY)
        with self._lock:
            slot = self._slots.setdefault(key, _Slot())
            if repeat:
                slot.repeat = Answer(status, body, delay, headers)
            elif isinstance(body, list) and body and all(isinstance(a, Answer) for a in body):
                slot.queue.extend(body)
            else:
                slot.queue.append(Answer(status, body, delay, headers))

    def envelope(self, path: str, data: Any = None, success: Any = True, **kwargs: Any) -> None:
        """Script ``path`` to answer the PSX Terminal envelope ``{"success": success, "data": data}``.

        Further keyword arguments (``status``, ``delay``, ``repeat`` ...) are those of :meth:`script`.
        """
        self.script(path, body={"success": success, "data": data}, **kwargs)

    def queue(self, path: str, answers: Iterable[Any], method: str = "GET") -> None:
        """Queue several answers (Answer, (status, body) tuples or field dicts) FIFO."""
        key = (method.upper(), path)
        with self._lock:
            slot = self._slots.setdefault(key, _Slot())
            for a in answers:
                slot.queue.append(_to_answer(a))

    def reset(self) -> None:
        """Forget all scripts and the request log."""
        with self._lock:
            self._slots.clear()
            self._requests.clear()

    @property
    def requests(self) -> list[RecordedRequest]:
        with self._lock:
            return list(self._requests)

    def clear_requests(self) -> None:
        with self._lock:
            self._requests.clear()

    # -- serving -----------------------------------------------------------
    def _pick(self, method: str, path: str) -> Answer | None:
        bare = path.split("?", 1)[0]
        with self._lock:
            for key in ((method, path), (method, bare)):
                slot = self._slots.get(key)
                if slot is None:
                    continue
                if slot.queue:
                    return slot.queue.popleft()
                if slot.repeat is not None:
                    return slot.repeat
            if method == "HEAD":
                for key in (("GET", path), ("GET", bare)):
                    slot = self._slots.get(key)
                    if slot is not None and slot.repeat is not None:
                        return slot.repeat
        return None

    def _serve(self, h: BaseHTTPRequestHandler) -> None:
        arrived = time.monotonic()
        try:
            length = int(h.headers.get("Content-Length") or 0)
        except ValueError:
            length = 0
        length = max(0, min(length, _MAX_BODY))
        body = h.rfile.read(length) if length else b""
        # The handler folds a leading "//" into "/"; record the path as sent.
        words = h.requestline.split()
        path = words[1] if len(words) >= 2 else h.path
        rec = RecordedRequest(h.command, path, CaseInsensitiveDict(h.headers.items()), body, arrived)
        with self._lock:
            if len(self._requests) < _MAX_LOG:
                self._requests.append(rec)
        answer = self._pick(h.command, path) or Answer(404, {})
        if answer.delay > 0:
            self._closing.wait(answer.delay)
        data, headers = answer.encode()
        try:
            h.send_response(answer.status)
            for k, v in headers.items():
                h.send_header(k, v)
            h.send_header("Content-Length", str(len(data)))
            h.end_headers()
            if h.command != "HEAD" and data:
                h.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (e.g. its timeout fired)


def _to_answer(a: Any) -> Answer:
    if isinstance(a, Answer):
        return a
    if isinstance(a, tuple):
        return Answer(*a)
    if isinstance(a, dict):
        return Answer(**a)
    raise TypeError(f"not an answer: {a!r}")


@pytest.fixture
def http_server():
    """A started :class:`LoopbackHTTPServer`, shut down after the test."""
    with LoopbackHTTPServer() as server:
        yield server
