"""A program run as a subprocess with its console (standard output and error) in a file, watched
as a user watches a paper run: tests wait for what it prints, stop it and read what it printed."""

from __future__ import annotations

import signal
import subprocess
import time
from pathlib import Path
from typing import Callable, Mapping, Sequence

__all__ = ["ConsoleRun"]


class ConsoleRun:
    """`command` started in `workdir` with the environment `env`; its console goes to `<name>.txt`
    there."""

    def __init__(self, command: Sequence[str], workdir: Path, env: Mapping[str, str], name: str = "console"):
        self.out = Path(workdir) / f"{name}.txt"
        self.started = time.monotonic()
        with open(self.out, "wb") as sink:
            self.proc = subprocess.Popen(list(command), cwd=workdir, env=dict(env), stdout=sink,
                                         stderr=subprocess.STDOUT)

    def console(self) -> str:
        return self.out.read_text(errors="replace")

    def wait_until(self, ready: Callable[[], bool], what: str, timeout: float = 60.0) -> None:
        """Wait until `ready()` holds; fails (with the console's end) when the program ends first or
        `timeout` seconds pass."""
        deadline = time.monotonic() + timeout
        while not ready():
            assert self.proc.poll() is None, f"the program ended before {what}:\n{self.console()[-3000:]}"
            assert time.monotonic() < deadline, f"no {what}:\n{self.console()[-3000:]}"
            time.sleep(0.002)

    def wait_for(self, text: str, count: int = 1, timeout: float = 60.0) -> None:
        """Wait until the console holds `text` `count` times."""
        self.wait_until(lambda: self.console().count(text) >= count, f"{text!r} x {count}", timeout)

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 60.0) -> int:
        """Send `sig` and answer the exit status."""
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
