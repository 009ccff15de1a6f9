"""API tokens and account contexts of SDK runs.

`require_token(api_token=, backend_url=)` gives back the API token a run uses:
the given token, else ``TALVEX_TOKEN``, else the settings' ``api_token``,
surrounding blanks removed. With a backend URL it checks the token there once
(GET /market/status with the ``X-Talvex-Token`` header): a refusal (401/403)
raises `AuthenticationError`; an unreachable backend or another failure only
logs a warning, since the run itself reports backend trouble as it goes.

`resolve_account_context(account_id=, bot_id=, mode="PAPER")` says which kind of
account a run trades on. The live brokerage account is named "live-brokerage"
(or any id beginning "live-" or "live:"); every other account id names a paper
account of the backend. The bot id is kept.
"""

from __future__ import annotations

import logging
import os
from dataclasses import dataclass
from typing import Optional

__all__ = ["AccountContext", "AuthenticationError", "require_token", "resolve_account_context"]

logger = logging.getLogger(__name__)

LIVE_ACCOUNT_ID = "live-brokerage"
CHECK_TIMEOUT_SECONDS = 5.0


class AuthenticationError(ValueError):
    """No API token was given, or the backend refused it."""


@dataclass(frozen=True)
class AccountContext:
    """The account a run trades on: ``mode`` "PAPER" or "LIVE", ``is_paper``,
    the ``bot_id`` to use and the backend ``account_id`` (None for none)."""

    mode: str
    is_paper: bool
    bot_id: str
    account_id: Optional[str] = None


def _text_or_none(name: str, value) -> Optional[str]:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{name} must be text or None, not {type(value).__name__}")
    return value


def require_token(api_token: Optional[str] = None, backend_url: Optional[str] = None) -> str:
    """The API token of a run, checked with the backend at ``backend_url`` when given."""
    token = _text_or_none("api_token", api_token)
    url = _text_or_none("backend_url", backend_url)
    token = (token or "").strip() or os.environ.get("TALVEX_TOKEN", "").strip()
    if not token:
        from talvex.config import settings

        token = (getattr(settings, "api_token", None) or "").strip()
    if not token:
        raise AuthenticationError("An API token is required: pass api_token or set TALVEX_TOKEN.")
    url = (url or "").strip()
    if url:
        _check_with_backend(token, url)
    return token


def _check_with_backend(token: str, url: str) -> None:
    from talvex.client import BackendUnavailableError, Talvex, TalvexAPIError

    client = Talvex(api_token=token, backend_url=url, timeout=CHECK_TIMEOUT_SECONDS)
    try:
        client._request("GET", "/market/status")
    except TalvexAPIError as exc:
        if exc.status_code in (401, 403):
            raise AuthenticationError(
                f"The backend at {client.base_url} refused the API token (HTTP {exc.status_code}).") from None
        logger.warning("Could not check the API token with %s: %s", client.base_url, exc)
    except BackendUnavailableError as exc:
        logger.warning("Could not check the API token with %s: %s", client.base_url, exc)
    finally:
        client.close()


def resolve_account_context(account_id: Optional[str] = None, bot_id: Optional[str] = None,
                            mode: str = "PAPER") -> AccountContext:
    """The account context of a run on ``account_id`` (None: no backend account)."""
    account = _text_or_none("account_id", account_id)
    bot = _text_or_none("bot_id", bot_id)
    if not isinstance(mode, str):
        raise TypeError(f"mode must be text, not {type(mode).__name__}")
    wanted = mode.strip().upper() or "PAPER"
    if wanted not in ("PAPER", "LIVE"):
        raise ValueError(f"mode must be 'PAPER' or 'LIVE', got {mode!r}")
    account = (account or "").strip() or None
    if account is not None:
        lowered = account.lower()
        live = lowered == LIVE_ACCOUNT_ID or lowered.startswith(("live-", "live:"))
        wanted = "LIVE" if live else "PAPER"
    return AccountContext(mode=wanted, is_paper=wanted == "PAPER", bot_id=bot if bot else "default",
                          account_id=account)
