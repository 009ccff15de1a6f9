"""Backend telemetry client of a bot (`TelemetryClient`).

The engine builds one when it relays its telemetry to the backend: the paper
logger's lines go out through `log_event` (POST /telemetry/events), the relay
sink's cycle reports and intraday points through ``push_cycle_report`` and
``push_intraday``, and while it is the engine's backend client it also answers
every `talvex.client.Talvex` operation, whose implementation it shares.
"""

from __future__ import annotations

from typing import Any, Optional

from talvex.client import Talvex

__all__ = ["TelemetryClient"]

_LEVELS = ("debug", "info", "warning", "error", "critical")


class TelemetryClient(Talvex):
    """`Talvex` client that also pushes log events; ``bot_label`` names the bot
    in what the backend shows (default: the bot id)."""

    def __init__(self, bot_id: Optional[str] = None, api_token: Optional[str] = None,
                 account_id: Optional[str] = None, backend_url: Optional[str] = None,
                 bot_label: Optional[str] = None, user_id: Optional[str] = None, use_jwt_auth: bool = False,
                 timeout: float = 5.0) -> None:
        super().__init__(bot_id=bot_id, api_token=api_token, account_id=account_id, user_id=user_id,
                         backend_url=backend_url, timeout=timeout, use_jwt_auth=use_jwt_auth)
        if bot_label is not None and not isinstance(bot_label, str):
            raise TypeError(f"bot_label must be text or None, not {type(bot_label).__name__}")
        self.bot_label = bot_label if bot_label is not None else bot_id

    def log_event(self, message: str, level: str = "info", context: Optional[dict] = None,
                  stream: str = "system") -> Any:
        """Push one log line (POST /telemetry/events)."""
        if not isinstance(message, str):
            raise TypeError(f"message must be text, not {type(message).__name__}")
        level_text = str(level).lower()
        if level_text == "warn":
            level_text = "warning"
        if level_text not in _LEVELS:
            level_text = "info"
        body = {"message": message, "level": level_text, "context": dict(context or {}), "stream": str(stream)}
        if self.bot_id is not None:
            body["bot_id"] = self.bot_id
        return self._request("POST", "/telemetry/events", body=body)
