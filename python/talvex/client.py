"""REST client of the talvex backend (`Talvex`), over httpx.

What a paper run asks of the backend: sending the portfolio state after each
cycle (``update_portfolio``), queuing a market order for the next open
(``create_order``), reading the executions of queued orders
(``get_order_executions``) and the backend's valuation of the bot
(``get_portfolio_valuation``). ``_reader`` is the underlying HTTP session for
requests of the caller's own, ``base_url`` and ``api_token`` what it needs for them.

The API token travels only in the ``X-Talvex-Token`` header (and, with
``use_jwt_auth``, as a bearer token); it never appears in a URL, an error text or
the client's repr. After a connection failure the client fails fast for a short
while instead of waiting out its time-out on every call while the backend is down.
"""

from __future__ import annotations

import math
import threading
import time
from typing import Any, Optional
from urllib.parse import urlsplit

import httpx

from talvex.utils.logger import to_jsonable

__all__ = ["Talvex", "TalvexAPIError", "BackendUnavailableError"]

# Seconds during which calls fail at once after the backend could not be reached.
RETRY_AFTER_SECONDS = 10.0


class TalvexAPIError(RuntimeError):
    """The backend answered a request with an error status or an unreadable body."""

    def __init__(self, message: str, status_code: Optional[int] = None) -> None:
        super().__init__(message)
        self.status_code = status_code


class BackendUnavailableError(ConnectionError):
    """The backend could not be reached (now, or recently enough not to try again yet)."""


def _text_or_none(name: str, value: Any) -> Optional[str]:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{name} must be text or None, not {type(value).__name__}")
    return value


def _check_token(token: Optional[str]) -> Optional[str]:
    token = _text_or_none("api_token", token)
    if token is None:
        return None
    token = token.strip()
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in token) or not token.isascii():
        # Never echo the token itself.
        raise ValueError("api_token holds characters that cannot be sent in an HTTP header")
    return token or None


def _base_url(url: Optional[str]) -> str:
    if url is None:
        from talvex.config import settings

        url = getattr(settings, "backend_url", None)
    url = _text_or_none("backend_url", url)
    url = (url or "").strip().rstrip("/")
    parts = urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise ValueError(f"backend_url must be an http(s) URL, got {url!r}")
    if parts.username or parts.password or parts.query or parts.fragment:
        raise ValueError("backend_url must not carry credentials, a query or a fragment")
    return url


class Talvex:
    """Client of the talvex backend's REST routes.

    Keywords: ``bot_id`` (sent with portfolio updates and orders), ``api_token``,
    ``account_id``, ``user_id``, ``backend_url`` (default: the settings' backend
    URL), ``timeout`` in seconds (5.0), ``use_jwt_auth`` (also send the token as
    ``Authorization: Bearer``), ``trading_mode`` ("paper").
    """

    def __init__(self, bot_id: Optional[str] = None, api_token: Optional[str] = None,
                 account_id: Optional[str] = None, user_id: Optional[str] = None,
                 backend_url: Optional[str] = None, timeout: float = 5.0, use_jwt_auth: bool = False,
                 trading_mode: str = "paper") -> None:
        self.bot_id = _text_or_none("bot_id", bot_id)
        self.account_id = _text_or_none("account_id", account_id)
        self.user_id = _text_or_none("user_id", user_id)
        self.api_token = _check_token(api_token)
        self.base_url = _base_url(backend_url)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not math.isfinite(timeout) \
                or timeout <= 0:
            raise ValueError(f"timeout must be a positive number of seconds, got {timeout!r}")
        self.timeout = float(timeout)
        self.use_jwt_auth = bool(use_jwt_auth)
        self.trading_mode = _text_or_none("trading_mode", trading_mode) or "paper"
        self._http: Optional[httpx.Client] = None
        self._http_lock = threading.Lock()
        self._down_until = 0.0

    def __repr__(self) -> str:
        return f"{type(self).__name__}(base_url={self.base_url!r}, bot_id={self.bot_id!r})"

    # -- transport -------------------------------------------------------------

    def _headers(self) -> dict[str, str]:
        headers = {"x-trading-mode": self.trading_mode, "Accept": "application/json"}
        if self.api_token:
            headers["X-Talvex-Token"] = self.api_token
            if self.use_jwt_auth:
                headers["Authorization"] = f"Bearer {self.api_token}"
        return headers

    @property
    def _reader(self) -> httpx.Client:
        """The HTTP session (token headers set); reopened after `close`."""
        with self._http_lock:
            if self._http is None or self._http.is_closed:
                self._http = httpx.Client(timeout=self.timeout, headers=self._headers())
            return self._http

    def close(self) -> None:
        """Close the HTTP session; a later call opens a new one."""
        with self._http_lock:
            http, self._http = self._http, None
        if http is not None:
            http.close()

    def __enter__(self) -> "Talvex":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _scrub(self, text: str) -> str:
        return text.replace(self.api_token, "***") if self.api_token else text

    def _request(self, method: str, path: str, *, params: Optional[dict] = None, body: Any = None) -> Any:
        now = time.monotonic()
        if now < self._down_until:
            raise BackendUnavailableError(
                f"backend {self.base_url} unreachable; retrying in {self._down_until - now:.0f}s")
        url = self.base_url + path
        try:
            response = self._reader.request(method, url, params=params,
                                            json=None if body is None else to_jsonable(body))
        except httpx.TransportError as exc:
            self._down_until = time.monotonic() + RETRY_AFTER_SECONDS
            raise BackendUnavailableError(
                f"{method} {path} failed: {type(exc).__name__}: {self._scrub(str(exc))}") from None
        self._down_until = 0.0
        if response.status_code >= 400:
            detail = ""
            try:
                payload = response.json()
                if isinstance(payload, dict) and payload.get("detail") is not None:
                    detail = str(payload["detail"])
            except ValueError:
                detail = response.text
            detail = self._scrub(detail.strip())[:200]
            raise TalvexAPIError(f"{method} {path} failed: HTTP {response.status_code}"
                                 + (f" ({detail})" if detail else ""), response.status_code)
        if not response.content:
            return None
        try:
            return response.json()
        except ValueError:
            raise TalvexAPIError(f"{method} {path} answered a body that is not JSON",
                                 response.status_code) from None

    def _with_bot(self, body: dict, bot_id: Optional[str] = None) -> dict:
        bot = bot_id if bot_id is not None else self.bot_id
        if bot is not None:
            body["bot_id"] = bot
        return body

    # -- operations ------------------------------------------------------------

    def update_portfolio(self, *, equity: float, cash: float, positions: list, positions_value: float,
                         timestamp: Any, status: str, recent_trades: Optional[list] = None,
                         initial_cash: Optional[float] = None) -> Any:
        """Send the bot's portfolio state (POST /portfolio/update)."""
        body = {"equity": equity, "cash": cash, "positions": positions, "positions_value": positions_value,
                "timestamp": timestamp, "status": status, "recent_trades": recent_trades or [],
                "initial_cash": initial_cash}
        return self._request("POST", "/portfolio/update", body=self._with_bot(body))

    def create_order(self, *, symbol: str, side: str, quantity: Any, order_type: str = "MARKET") -> Any:
        """Queue an order at the backend (POST /orders); answers the queued order."""
        if not isinstance(symbol, str) or not symbol.strip():
            raise ValueError("symbol must be non-empty text")
        if not isinstance(side, str) or side.strip().upper() not in ("BUY", "SELL"):
            raise ValueError(f"side must be 'BUY' or 'SELL', got {side!r}")
        if isinstance(quantity, bool) or not isinstance(quantity, (int, float)) or not math.isfinite(quantity) \
                or quantity <= 0:
            raise ValueError(f"quantity must be a positive number, got {quantity!r}")
        body = {"symbol": symbol.strip().upper(), "side": side.strip().upper(), "quantity": quantity,
                "order_type": order_type}
        return self._request("POST", "/orders", body=self._with_bot(body))

    def get_order_executions(self, *, since: Optional[str] = None, limit: int = 100, offset: int = 0,
                             bot_id: Optional[str] = None) -> list:
        """Executions of queued orders after ``since`` (ISO 8601), oldest first
        (GET /orders/executions); each with "id", "symbol", "side", "quantity",
        "price" and "executed_at"."""
        params: dict[str, Any] = {"limit": int(limit), "offset": int(offset)}
        if since is not None:
            params["since"] = since.isoformat() if hasattr(since, "isoformat") else str(since)
        bot = bot_id if bot_id is not None else self.bot_id
        if bot is not None:
            params["bot_id"] = bot
        answer = self._request("GET", "/orders/executions", params=params)
        if answer is None:
            return []
        if not isinstance(answer, list):
            raise TalvexAPIError("GET /orders/executions did not answer a list")
        return answer

    def get_portfolio_valuation(self, *, mode: str = "PAPER", bot_id: Optional[str] = None,
                                refresh: bool = False) -> dict:
        """The backend's valuation of the bot (GET /portfolio/valuation): "timestamp",
        "equity", "cash", "positions_value" and "positions"."""
        params: dict[str, Any] = {"mode": mode, "refresh": "true" if refresh else "false"}
        bot = bot_id if bot_id is not None else self.bot_id
        if bot is not None:
            params["bot_id"] = bot
        answer = self._request("GET", "/portfolio/valuation", params=params)
        if not isinstance(answer, dict):
            raise TalvexAPIError("GET /portfolio/valuation did not answer an object")
        return answer

    def push_cycle_report(self, report: dict) -> Any:
        """Send one cycle report (POST /telemetry/cycles)."""
        return self._request("POST", "/telemetry/cycles", body=report)

    def push_intraday(self, symbol: str, points: list) -> Any:
        """Send the day's trade points of one symbol (POST /telemetry/intraday)."""
        return self._request("POST", "/telemetry/intraday", body={"symbol": symbol, "points": points})
