"""A command on a pseudo-terminal of its own, and the terminal hung up under it.

The command leads a new session whose controlling terminal is the pseudo-terminal,
as a login shell's is; closing the terminal's master then does what a closed terminal
window or a dropped SSH connection does: the kernel sends the session leader SIGHUP,
and every later write to the terminal fails with EIO::

    with OnTerminal([...], cwd=..., env=...) as term:
        term.wait_for("Waiting for ticks")
        term.hang_up()
        status = term.proc.wait(timeout=60)
"""

from __future__ import annotations

import os
import select
import subprocess
import sys
import threading
import time

# Takes the terminal on standard input as the controlling terminal of the session
# this process leads, then becomes the command (keeping its process id).
_TAKE_TERMINAL = (
    "import fcntl, os, sys, termios\n"
    "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
    "os.execvp(sys.argv[1], sys.argv[1:])\n"
)


class OnTerminal:
    def __init__(self, command, cwd=None, env=None):
        self._master, slave = os.openpty()
        try:
            self.proc = subprocess.Popen([sys.executable, "-c", _TAKE_TERMINAL, *map(str, command)], cwd=cwd,
                                         env=env, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        finally:
            os.close(slave)
        self._seen = bytearray()
        self._seen_lock = threading.Lock()
        self._stop = threading.Event()
        # The terminal is read all along: a full terminal would block the command's writes.
        self._reader = threading.Thread(target=self._drain, daemon=True, name="terminal-reader")
        self._reader.start()

    def _drain(self):
        while not self._stop.is_set():
            if not select.select([self._master], [], [], 0.1)[0]:
                continue
            try:
                data = os.read(self._master, 65536)
            except OSError:  # EIO: the command and every other holder of the terminal are gone
                return
            if not data:
                return
            with self._seen_lock:
                self._seen += data

    def console(self):
        """What the command wrote to the terminal so far."""
        with self._seen_lock:
            return self._seen.decode(errors="replace")

    def wait_for(self, text, timeout=60.0):
        deadline = time.monotonic() + timeout
        while text not in self.console():
            assert self.proc.poll() is None, f"the command ended early:\n{self.console()[-3000:]}"
            assert time.monotonic() < deadline, f"no {text!r} in:\n{self.console()[-3000:]}"
            time.sleep(0.05)

    def hang_up(self):
        """Close the terminal: the command's session leader gets SIGHUP, its writes EIO from now on."""
        if self._master < 0:
            return
        self._stop.set()
        self._reader.join(timeout=10)
        os.close(self._master)
        self._master = -1

    def close(self):
        self.hang_up()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
