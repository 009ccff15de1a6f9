"""Small helpers of the engine tests: a strategy stub, a call recorder and times."""

from __future__ import annotations

from datetime import datetime
from zoneinfo import ZoneInfo

PKT = ZoneInfo("Asia/Karachi")


def pkt(*args) -> datetime:
    """datetime(*args) in Asia/Karachi."""
    return datetime(*args, tzinfo=PKT)


class Strategy:
    name = "stub"

    def generate_signal(self, symbol, frame):
        return "HOLD"


class Recorder:
    """Records every method call: recorder.calls == [(name, args, kwargs), ...].

    `answers` maps a method name to its result, to a callable computing it, or
    to an exception it raises.
    """

    def __init__(self, **answers):
        self.calls = []
        self._answers = answers

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            answer = self._answers.get(name)
            if isinstance(answer, BaseException):
                raise answer
            return answer(*args, **kwargs) if callable(answer) else answer

        return call

    def named(self, name):
        return [c for c in self.calls if c[0] == name]
