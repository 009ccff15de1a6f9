"""Settings object of the host (minimal host layer).

A full host reads its settings from its own configuration service; this module
provides the least the engine relies on, read from environment variables once
when the module is imported:

==============================  ==================================  ==============
variable                        setting                             default
==============================  ==================================  ==============
``TALVEX_TIMEZONE``             ``settings.timezone``               Asia/Karachi
``TALVEX_ALIGNMENT_MINUTES``    ``settings.alignment_minutes``      15
``TALVEX_MARKET_OPEN``          ``settings.bourseclock.open_*``     09:30
``TALVEX_MARKET_CLOSE``         ``settings.bourseclock.close_*``    15:30
``TALVEX_BACKEND_URL``          ``settings.backend_url``            (none)
``TALVEX_API_TOKEN``            ``settings.api_token``              (none)
``TALVEX_BACKEND_WS_URL``       ``resolve_backend_ws_base()``       derived from the backend URL
==============================  ==================================  ==============

There is no built-in token: without ``TALVEX_API_TOKEN`` the engine runs locally.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Optional

__all__ = ["BourseclockSettings", "Settings", "settings", "load_settings"]


def _hhmm(text: str, default: tuple[int, int]) -> tuple[int, int]:
    try:
        hour, minute = text.strip().split(":", 1)
        h, m = int(hour), int(minute)
        if 0 <= h < 24 and 0 <= m < 60:
            return h, m
    except (AttributeError, ValueError):
        pass
    return default


def _env(name: str) -> Optional[str]:
    value = os.environ.get(name, "").strip()
    return value or None


@dataclass
class BourseclockSettings:
    """Configured session window of the exchange (exchange time zone)."""

    open_hour: int = 9
    open_minute: int = 30
    close_hour: int = 15
    close_minute: int = 30


@dataclass
class Settings:
    """Host settings the engine reads."""

    timezone: str = "Asia/Karachi"
    alignment_minutes: int = 15
    bourseclock: BourseclockSettings = field(default_factory=BourseclockSettings)
    backend_url: Optional[str] = None
    api_token: Optional[str] = field(default=None, repr=False)
    backend_ws_url: Optional[str] = None

    def resolve_backend_ws_base(self, paper: bool = True) -> str:
        """Base URL of the backend WebSocket service (no trailing path).

        ``TALVEX_BACKEND_WS_URL`` when set; otherwise the backend URL with its
        scheme switched to ws/wss; otherwise ws://127.0.0.1:8000. The minimal
        host serves paper and live accounts from the same base.
        """
        if self.backend_ws_url:
            return self.backend_ws_url.rstrip("/")
        base = (self.backend_url or "http://127.0.0.1:8000").rstrip("/")
        if base.startswith("https://"):
            return "wss://" + base[len("https://"):]
        if base.startswith("http://"):
            return "ws://" + base[len("http://"):]
        return base


def load_settings() -> Settings:
    """Build a settings object from the environment."""
    try:
        align = int(os.environ.get("TALVEX_ALIGNMENT_MINUTES", "15"))
    except ValueError:
        align = 15
    oh, om = _hhmm(os.environ.get("TALVEX_MARKET_OPEN", ""), (9, 30))
    ch, cm = _hhmm(os.environ.get("TALVEX_MARKET_CLOSE", ""), (15, 30))
    return Settings(
        timezone=_env("TALVEX_TIMEZONE") or "Asia/Karachi",
        alignment_minutes=align if align > 0 else 15,
        bourseclock=BourseclockSettings(oh, om, ch, cm),
        backend_url=_env("TALVEX_BACKEND_URL"),
        api_token=_env("TALVEX_API_TOKEN"),
        backend_ws_url=_env("TALVEX_BACKEND_WS_URL"),
    )


settings = load_settings()
